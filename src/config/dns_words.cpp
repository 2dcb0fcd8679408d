#include "config/dns_words.h"

namespace ovelix::config {

std::optional<dnsWord> parseDNSWord(std::string_view word) {
    if (word.empty() || word == "default") return dnsWord{dnsWordKind::none};
    if (word == "proxy") return dnsWord{dnsWordKind::proxy};
    if (word == "direct" || word == "system") return dnsWord{dnsWordKind::local};
    for (const resolver& r : resolvers) {
        if (!word.starts_with(r.name) || word.size() <= r.name.size() || word[r.name.size()] != '_') continue;
        // The transport names the literals, not the caller's text.
        const std::string_view transport = word.substr(r.name.size() + 1);
        if (transport == "udp") return dnsWord{dnsWordKind::resolver, &r, "udp"};
        if (transport == "https") return dnsWord{dnsWordKind::resolver, &r, "https"};
    }
    return std::nullopt;
}

}  // namespace ovelix::config
