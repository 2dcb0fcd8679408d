// The HTTP management API: `ovelix api` runs one request as a CGI program.
// The web server starts it per request with QUERY_STRING, REQUEST_METHOD,
// CONTENT_LENGTH and HTTP_AUTHORIZATION set and the body on standard input;
// it writes one CGI reply on standard output and exits with status 0
// whatever the outcome.
//
// Reads (GET) take no lock. A write reads its body, then hands the rest of
// the request to a child in a session of its own (system/own_session.h),
// which takes the configuration lock, reads and authenticates again and
// dispatches: uhttpd kills a CGI program that has sent no header within
// its script timeout, and a write cut off between commit and rollback would
// leave the router half-changed.
//
// Module api (floor 8).
#pragma once

#include <string_view>

#include "api/api_reply.h"
#include "api/api_request.h"
#include "config/records.h"

namespace ovelix::api {

// Without PATH the program looks for nft and uci here (lighttpd passes
// none).
inline constexpr const char* defaultPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The whole request; returns the exit status, 0.
int apiMain();

// The reply of a request whose variables and body descriptor are given (what
// apiMain does after preparing its environment).
apiResponse apiHandle(const cgiVariables& cgi, int input);

// The steps of a write from the lock on: lock, read and authenticate again,
// credentials and ports prepared, dispatch. Runs in the child of its own
// session.
apiResponse apiLockedWrite(const apiRequest& request, const apiBody& body, std::string_view authorization);

// GET without action on the prepared configuration (revision computed on
// it). Replies itself.
apiResponse apiRead(const apiRequest& request, const config::config& config);

// The reply of the status resource and of the schema (exposed for tests).
apiValue statusReply(const config::config& config);
apiValue schemaReply();

// The configuration as every request works on it: the L2TP credentials
// refreshed from UCI (failure: 503 with its text), the L2TP ports assigned
// (failure: 409 with its text). Every revision replied, sent or compared is
// of the configuration so prepared.
std::optional<apiResponse> prepareConfiguration(config::config& config);

}  // namespace ovelix::api
