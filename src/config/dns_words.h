// The DNS words a row may name ("DNS" of access rules and forwards): which
// ones exist is a configuration check; the servers they stand for are built
// by the renderer (render/sing_box.h).
#pragma once

#include <optional>
#include <string_view>

namespace ovelix::config {

// The public resolvers a DNS word can name, with their DNS-over-HTTPS names.
struct resolver {
    std::string_view name;
    std::string_view address;
    std::string_view tlsName;
};
inline constexpr resolver resolvers[] = {
    {"ali", "223.5.5.5", "dns.alidns.com"},
    {"google", "8.8.8.8", "dns.google"},
    {"cloudflare", "1.1.1.1", "cloudflare-dns.com"},
};

enum class dnsWordKind {
    none,      // "" or "default": no server of the row's own
    proxy,     // "proxy": the encrypted resolver through the row's exit
    local,     // "direct" or "system": the router's own resolver
    resolver,  // "<resolver>_udp" or "<resolver>_https"
};

struct dnsWord {
    dnsWordKind kind = dnsWordKind::none;
    const resolver* via = nullptr;  // kind resolver
    std::string_view transport;     // kind resolver: "udp" or "https"
};

// The meaning of a DNS word; none for a word that names nothing (words are
// case-sensitive).
std::optional<dnsWord> parseDNSWord(std::string_view word);

}  // namespace ovelix::config
