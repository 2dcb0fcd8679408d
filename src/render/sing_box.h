// The proxy core's configuration: transparent and DNS inbounds of the access
// rules, mixed listeners of the forwards, the outbound chain of every row, DNS
// servers and rules, and route rules built from each row's destination lists.
// Every object is a generic JSON object, so the document is written with its
// keys in bytewise order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/records.h"

namespace ovelix::render {

// A rendered proxy-core document. `needed` is false (and `json` empty) when no
// access rule and no forward needs a proxy core.
struct singBoxDocument {
    std::string json;
    bool needed = false;
};

// The document for the configuration's effective access rules and forwards.
// accessSlots[k] is the slot of the k-th effective access rule, forwardSlots[m]
// that of the m-th forward; an absent list means slot = index. probeMark is the
// routing mark of a forward chain whose pre-node is not a PPP tunnel (0 outside
// probes).
Result<singBoxDocument> singBoxConfig(const std::optional<std::vector<int>>& accessSlots,
                                      const std::optional<std::vector<int>>& forwardSlots,
                                      std::uint32_t probeMark, const config::config& c);
// singBoxConfig with slot = index everywhere and no probe mark.
Result<singBoxDocument> singBox(const config::config& c);

// Checks and normalises a node's outbound JSON: at most 32768 bytes, one
// object of a supported type with a server and a whole port; the members that
// bind it to this router (tag, marks, detours, namespaces, interfaces,
// resolvers) are dropped, and so are empty or placeholder credentials.
Result<json::Object> parseOutbound(std::string_view text);

// The outbound of one exit (a socks exit, or an sbp exit's outbound JSON) with
// the given tag.
Result<json::Object> proxyOutbound(std::string_view tag, const config::rule& r);
// The outbounds of an exit behind an optional pre-node: [out] or [pre, out].
// A non-zero mark becomes the exit's routing mark; a PPP pre-node is reached
// through that mark alone.
Result<json::Array> proxyChain(std::string_view outTag, std::string_view preTag, std::uint32_t mark,
                               const config::rule& r, const config::rule* preNode);

// The DNS server a forward's DNS word asks for (tag "dns-" + the forward's
// id). ok is false for an unknown word; an empty or "default" word is ok and
// has no server. This is also the validity test of DNS settings.
struct dnsServerChoice {
    std::optional<json::Object> server;
    bool ok = false;
};
dnsServerChoice forwardDNSServer(std::string_view detour, const config::forward& f);
// The DNS server (tag "dns-" + id) of a proxied row: an empty or "default"
// word means "proxy"; the server always goes through `detour`; ipv6 picks the
// provider's IPv6 address. None for an unknown word.
std::optional<json::Object> sbpDNSServer(std::string_view id, std::string_view word,
                                         std::string_view detour, bool ipv6);

}  // namespace ovelix::render
