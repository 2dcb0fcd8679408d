// The request of the HTTP management API as the web server hands it to the
// CGI program, and the checks made before anything is read or locked.
//
// Module api (floor 8).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_reply.h"
#include "base/error.h"
#include "base/json_record.h"

namespace ovelix::api {

// The request's body: member name -> the member's JSON text as sent.
using apiBody = std::map<std::string, json::rawMessage>;

// The CGI variables the API reads; absent ones are nullopt.
struct cgiVariables {
    std::optional<std::string> query;          // QUERY_STRING
    std::optional<std::string> method;         // REQUEST_METHOD
    std::optional<std::string> contentLength;  // CONTENT_LENGTH
    std::optional<std::string> authorization;  // HTTP_AUTHORIZATION
};
cgiVariables cgiEnvironment();

// A request that passed the checks of its query and method.
struct apiRequest {
    std::string method;    // as received
    std::string resource;  // "status" when none was given
    std::string id;
    std::string action;
    std::string allow;     // the allowed methods, as written in Allow
};

// The query and the method, checked in this order: the query parses, holds
// only resource, id and action, each once; the resource exists; the action
// is one it takes; no id with an action that refuses one; the method is
// allowed. The first failure is its reply.
std::expected<apiRequest, apiResponse> checkRequest(std::string_view query, std::string_view method);

// True when `header` is "Bearer <token>" for the configured, non-empty
// token: the scheme in any case, blanks before the credential skipped, the
// SHA-256 of both sides compared in constant time.
bool apiAuthenticated(std::string_view token, std::string_view header);

// A body stalled longer than this is a short one.
inline constexpr std::chrono::seconds bodyStallLimit{15};

// "expected a JSON object of at most %d bytes"
std::string bodyLimitText(long limit);
inline constexpr const char* badBodyText = "expected one nonempty JSON object";

// CONTENT_LENGTH as strconv.Atoi reads it, from 1 to `limit`; else the
// 400 reply naming the limit.
std::expected<std::size_t, apiResponse> announcedLength(const std::optional<std::string>& contentLength, long limit);

// Exactly `length` bytes of `fd`, never more, each read waiting at most
// `stall`: a read error, an early end or a stall is the 400 reply.
std::expected<std::string, apiResponse> readBody(int fd, std::size_t length,
                                                 std::chrono::milliseconds stall = bodyStallLimit);

// The body text as one JSON object with at least one member; anything else
// (an array, a scalar, null, text after the object, no members) is the 400
// reply.
std::expected<apiBody, apiResponse> decodeBody(std::string_view text);

}  // namespace ovelix::api
