// Replies of the HTTP management API: one CGI reply per request, the header
// lines ended by CR LF, an empty line, then the body.
//
// JSON replies: "Status: N Reason", "Content-Type: application/json",
// "Cache-Control: no-store", "WWW-Authenticate: Bearer" with a 401 and
// "Allow: ..." with a 405; then the value as compact JSON (objects built as
// maps with their keys in byte order, records in their own field order, the
// HTML characters and U+2028/9 escaped, as the router RPC writes them) and a
// line feed. Every status carries its reason phrase: uhttpd ignores a status
// line without one and sends 200.
//
// Module api (floor 8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/rpc_reply.h"

namespace ovelix::api {

// A reply object (the router RPC's reply record: std::map keys in byte
// order, records encoded by their field tables).
using apiValue = store::rpcReply;

// One whole CGI reply, header and body, as written to standard output.
struct apiResponse {
    std::string bytes;
    friend bool operator==(const apiResponse&, const apiResponse&) = default;
};

// Go's http.StatusText of the statuses the API writes ("Conflict", ...);
// "" for others.
std::string_view reasonPhrase(int status);

// `value` as the reply of `status`; `allow` is the Allow header of a 405.
apiResponse apiReply(int status, std::string_view allow, const apiValue& value);
// A reply whose value is encoded already (a record in its field order).
apiResponse apiEncodedReply(int status, const store::encodedJSON& value);
// {"error": message}
apiResponse apiError(int status, std::string_view message);
// 409 {"error": <text>} when `error` is set, else `status` with `value`.
apiResponse apiOutcome(int status, const apiValue& value, const std::optional<Error>& error);
apiResponse apiOutcome(int status, const apiValue& value, const Status& done);
apiResponse apiOutcome(int status, const Result<apiValue>& outcome);

// The list text download: status 200, text/tab-separated-values, the file
// name ovelix-<resource>.txt, X-Config-Revision, then the text unchanged.
apiResponse textDownload(std::string_view resource, std::string_view revision, std::string_view text);

}  // namespace ovelix::api
