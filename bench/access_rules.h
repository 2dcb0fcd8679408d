// Configurations of `count` access rules on br-lan, one LAN address each, of
// the three kinds whose costs differ: direct rules (policies only, no
// worker), proxied rules (a SOCKS exit: a tproxy policy and a proxy-core
// worker) and PPP rules (a PPTP exit of a network of its own, "vpn<i>": a
// worker, a tproxy policy and the tunnel's policy routes, IPv6 off).
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/records.h"
#include "direct_rules.h"

namespace ovelix::bench {

enum class ruleKind { direct, proxied, ppp };

inline const char* kindName(ruleKind k) {
    switch (k) {
    case ruleKind::direct: return "direct";
    case ruleKind::proxied: return "proxied";
    case ruleKind::ppp: return "ppp";
    }
    return "";
}

// The PPP network of rule i of a PPP configuration, and its device.
inline std::string pppNetwork(int i) { return fmt::format("vpn{}", i); }
inline std::string pppDevice(int i) { return "pptp-" + pppNetwork(i); }

inline config::config accessRules(ruleKind kind, int count) {
    if (kind == ruleKind::direct) return directRules(count);
    config::config c = directRules(count);
    std::vector<config::rule> rules = c.rules();
    for (int i = 0; i < count; ++i) {
        config::rule& r = rules[std::size_t(i)];
        if (kind == ruleKind::proxied) {
            r.Mode = "socks";
            r.DNS = "system";
            r.Server = "192.0.2.2";
            r.Port = 1081;
        } else {
            r.Mode = "pptp";
            r.Network = pppNetwork(i);
            r.Server = "192.0.2.2";
            r.Peer = "192.0.2.2";
            r.Username = "user";
            r.Password = "secret";
        }
    }
    c.Rules = rules;
    return c;
}

}  // namespace ovelix::bench
