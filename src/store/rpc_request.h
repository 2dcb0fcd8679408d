// Requests of the router RPC: one JSON object on standard input per call.
//
// Each method reads at most its limit; a longer request is cut there, so its
// JSON no longer parses. Only the first JSON value counts (what follows is
// ignored); it must be an object (null, an array or a text is refused like
// any undecodable request); keys match without regard to letter case and
// keys the record does not name are ignored (rpcd's gateway adds
// "ubus_rpc_session"). Each method answers any of these failures with its
// own text ("invalid dial request", ...).
//
// Module store (floor 8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace ovelix::store {

inline constexpr std::size_t saveRequestLimit = 16777216;
inline constexpr std::size_t smallRequestLimit = 4096;   // dial, reset, management, refresh_subscription, logs
inline constexpr std::size_t importRequestLimit = 262144;
inline constexpr std::size_t probeRequestLimit = 65536;  // probe, inspect_uri

// Reads the descriptor to its end, at most `limit` bytes (the rest is left
// unread). A read error is "read request: <errno text>".
Result<std::string> readLimited(int fd, std::size_t limit);

// Decodes the first JSON value of `text` into `out`: syntax errors, a value
// that is not an object (requestNotObject) and type errors of the record fail.
inline constexpr const char* requestNotObject = "request is not a JSON object";
Status decodeFirstObject(std::string_view text, std::string_view& object);
template <json::record T>
Status decodeRequest(std::string_view text, T& out) {
    std::string_view object;
    if (auto ok = decodeFirstObject(text, object); !ok) return ok;
    return json::decodeChecked(object, out);
}

// Both steps, from descriptor `fd`: any failure becomes `invalid`.
template <json::record T>
Status readRequest(int fd, std::size_t limit, T& out, std::string_view invalid) {
    auto text = readLimited(fd, limit);
    if (!text || !decodeRequest(*text, out)) return fail(std::string(invalid));
    return {};
}

// The request records of the methods that this module reads itself.
struct saveRequest {
    std::string Config;
    std::string Revision;
    std::string Section;
    std::string Apply;
};
struct dialRequest {
    std::string Source;
    std::string Node;
    std::string Action;
};
struct resetRequest {
    std::string Revision;
    std::string Confirm;
};
struct managementRequest {
    std::string Section;
};
struct importRequest {
    std::string Text;
};
struct subscriptionRequest {
    std::string ID;
};
struct logRequest {
    std::string Scope;
};
struct probeRequest {  // probe and inspect_uri
    std::string URI;
    std::string Kind;
    std::string ID;
};

const json::recordTable<saveRequest>& jsonTable(const saveRequest*);
const json::recordTable<dialRequest>& jsonTable(const dialRequest*);
const json::recordTable<resetRequest>& jsonTable(const resetRequest*);
const json::recordTable<managementRequest>& jsonTable(const managementRequest*);
const json::recordTable<importRequest>& jsonTable(const importRequest*);
const json::recordTable<subscriptionRequest>& jsonTable(const subscriptionRequest*);
const json::recordTable<logRequest>& jsonTable(const logRequest*);
const json::recordTable<probeRequest>& jsonTable(const probeRequest*);

}  // namespace ovelix::store
