// Node import: pasted text (one share link or SOCKS shorthand per line, or one
// JSON outbound object, pretty-printed or not) turned into new manual proxy
// nodes, and a batch committed into the configuration's node list whole or
// not at all. The router RPC's import_nodes and inspect_uri and the HTTP
// API's import on nodes are its callers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/records.h"

namespace ovelix::sources {

inline constexpr std::size_t maxNodeBatchBytes = 65536;
inline constexpr std::size_t maxBatchNodes = 256;
inline constexpr std::size_t maxNodeNameBytes = 120;
inline constexpr std::size_t maxConfigNodes = 256;

// One node description, normalised.
struct nodeOutbound {
    json::Object outbound;     // as config::parseOutbound left it
    std::string outboundJSON;  // its compact JSON (keys in byte order)
    std::string name;          // the link's fragment, the object's tag, else the server;
                               // valid UTF-8 (each invalid byte as U+FFFD)
};

// One text, trimmed of white space: a share link or SOCKS shorthand, or a
// JSON object ("invalid outbound JSON" when a text starting with "{" is not
// one). Neither: "unsupported node input"; an outbound that does not
// normalise: config::parseOutbound's error.
Result<nodeOutbound> nodeInput(std::string_view text);

// A pasted batch (at most 64 KiB, at most 256 nodes) to new manual "sbp"
// nodes with fresh random ids ("n" and 14 hexadecimal digits), in input
// order. Nothing is stored. A line's failure names its number (blank lines
// count).
Result<std::vector<config::node>> parseNodeBatch(std::string_view text);

// The batch appended to a copy of `current`'s nodes and committed through
// the save pipeline (config::commitSection, section "nodes"); the caller
// holds the configuration lock. The reply: {"count": n, "items": [{"id",
// "label", "outbound_json"}...]}. Any failure stores nothing.
Result<json::Value> importNodes(std::string_view text, const config::config& current);

// The reply of importNodes for these new nodes.
json::Value importReply(const std::vector<config::node>& nodes);

}  // namespace ovelix::sources
