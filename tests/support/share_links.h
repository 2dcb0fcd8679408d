// Share links for tests of the proxy sources (node import, subscriptions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovelix::test {

inline const std::string socksLink = "socks5://u:p@192.0.2.1:1080#first";
inline const std::string trojanLink = "trojan://secret@proxy.example.com:8443?sni=cdn.example.com#Trojan%20One";

inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// n distinct SOCKS links (each its own port), one per line.
inline std::string links(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += "socks5://192.0.2." + std::to_string(i % 250 + 1) + ":" + std::to_string(1000 + i) + "#node" +
               std::to_string(i) + "\n";
    return out;
}

}  // namespace ovelix::test
