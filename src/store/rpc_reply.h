// Replies of the router RPC: one JSON object per call, written as the web
// interface expects every reply of this plugin:
//   - the keys of every object built as a map (each reply, its status
//     tables) sorted bytewise;
//   - records (the configuration, its lists, a LAN client) in the key order
//     and with the omission rules of their field tables, never through the
//     generic value;
//   - "<", ">", "&", U+2028 and U+2029 escaped (\u003c ...), compact, then
//     one newline;
//   - a failure as {"error": <text>}.
// The methods build an rpcReply and leave the bytes to this writer.
//
// Module store (floor 8).
#pragma once

#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace ovelix::store {

// JSON text written by our own encoders (a record, a list of records, a
// nested reply): placed into a reply byte for byte. Only the helpers below
// make one, so its bytes are always compact and escaped.
struct encodedJSON {
    std::string bytes;
};

// One member of a reply: a generic value (maps sorted, numbers as Go writes
// float64) or encoded JSON.
struct replyValue {
    std::variant<json::Value, encodedJSON> v;

    replyValue() = default;
    replyValue(encodedJSON e) : v(std::move(e)) {}
    template <class T>
        requires(std::constructible_from<json::Value, T> && !std::same_as<std::remove_cvref_t<T>, encodedJSON> &&
                 !std::same_as<std::remove_cvref_t<T>, replyValue>)
    replyValue(T&& x) : v(std::in_place_type<json::Value>, std::forward<T>(x)) {}
};

// A reply object; std::map keeps its keys in bytewise order.
using rpcReply = std::map<std::string, replyValue>;

// A record (or a list of records) in its field table's form; a std::vector
// is written [] when empty.
template <class T>
encodedJSON recordJSON(const T& r) {
    return {json::marshal(r)};
}
// A list that replies as Go writes a nil slice: null when it has no elements.
template <class T>
encodedJSON listOrNull(const std::vector<T>& list) {
    if (list.empty()) return {"null"};
    return {json::marshal(list)};
}
// A record whose members are the reply's own (the records that other parts
// reply, whose keys are already in bytewise order): each member written by
// its field table, an omitted one left out.
template <json::record R>
rpcReply recordReply(const R& r) {
    rpcReply out;
    for (const auto& f : json::codec<R>::table().fields) {
        if (f.omitEmpty && f.empty(r)) continue;
        encodedJSON member;
        f.encode(member.bytes, r);
        out.insert_or_assign(f.key, std::move(member));
    }
    return out;
}

// A reply nested as a member of another (sorted the same way).
encodedJSON nestedReply(const rpcReply& r);

// Compact bytes of a reply (no newline).
std::string encodeReply(const rpcReply& r);
void appendReply(std::string& out, const rpcReply& r);

// {"error": text}
rpcReply errorReply(std::string_view text);

// A reply built elsewhere as a generic JSON object, member by member (a
// value that is not an object gives an empty reply); a failure passes.
Result<rpcReply> objectReply(Result<json::Value> built);

// What a call writes: the reply, or {"error": <text>} for a failure, then a
// newline.
std::string replyLine(const Result<rpcReply>& r);

// Writes all bytes to standard output (a short write is retried; a broken
// pipe is an error, never a signal).
Status writeStandardOutput(std::string_view bytes);

}  // namespace ovelix::store
