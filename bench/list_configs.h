// Every list of the configuration at its limit of 256 records, for the
// benchmarks of list text transfer: the nodes carry vless outbounds with a
// pinned certificate so that their text nears the 4 MiB file limit.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace ovelix::bench {

using config::listSelection, config::node, config::rule;

// A vless outbound whose certificate (an array of PEM lines) makes its line
// about 15 KiB.
inline std::string vlessOutbound(int i) {
    std::string lines;
    for (int l = 0; l < 240; ++l) {
        if (l) lines += ',';
        lines += fmt::format(R"("{:0>64}")", fmt::format("MIIC{}x{}", i, l));
    }
    return fmt::format(
        R"({{"flow":"xtls-rprx-vision","server":"203.0.113.{}","server_port":443,"tls":{{"alpn":["h2","http/1.1"],"certificate":[{}],"enabled":true,"server_name":"n{}.example"}},"type":"vless","uuid":"00000000-0000-4000-8000-{:012}"}})",
        i % 250 + 1, lines, i, i);
}

inline config::config fullConfig() {
    config::config c;
    c.LAN = "br-lan";
    for (int i = 0; i < 32; ++i)
        c.Subscriptions.push_back({fmt::format("sub{}", i), fmt::format("订阅 {}", i),
                                   fmt::format("https://203.0.113.7/sub/{}?token=secret", i), true, "0400", 1700000000 + i});
    for (int i = 32; i < 256; ++i)
        c.Subscriptions.push_back({fmt::format("sub{}", i), fmt::format("订阅 {}", i),
                                   fmt::format("https://203.0.113.7/sub/{}", i), false, "0400", 0});
    auto& rules = c.mutableRules();
    for (int i = 0; i < 256; ++i) {
        rule r;
        r.Remark = fmt::format("客户端 {}", i);
        r.Lists = listSelection{true, true, {{"rs0", "proxy"}, {"rs1", "direct"}}};
        r.Source = i % 2 ? fmt::format("192.0.2.{}", i) : fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256);
        r.Mode = "node";
        r.Node = fmt::format("n{}", i);
        r.DNS = "remote";
        rules.push_back(r);
    }
    for (int i = 0; i < 256; ++i) {
        node n;
        n.Subscription = i < 32 ? fmt::format("sub{}", i) : "";
        n.ID = fmt::format("n{}", i);
        n.Name = fmt::format("节点 {}", i);
        n.Mode = "sbp";
        n.Outbound = vlessOutbound(i);
        c.Nodes.push_back(n);
        node v;
        v.ID = fmt::format("v{}", i);
        v.Name = fmt::format("VPN {}", i);
        v.Mode = i % 2 ? "pptp" : "l2tp";
        v.Server = "198.51.100.1";
        v.Username = "user";
        v.Password = "password";
        v.PSK = i % 2 ? "" : "pre-shared key";
        c.Nodes.push_back(v);
        c.Forwards.push_back({listSelection{false, true, {}}, false, fmt::format("f{}", i), fmt::format("Forward {}", i),
                              "", 20000 + i, n.ID, "", "remote", fmt::format("u{}", i), false});
        c.Users.push_back({fmt::format("u{}", i), fmt::format("user{}", i), "password", false});
        c.Wireless.push_back({fmt::format("w{}", i), fmt::format("SSID {}", i), "radio0", "br-lan", true,
                              "192.0.2.1/24", "", "psk2", "wireless key", fmt::format("wifinet{}", i),
                              fmt::format("ow{:08x}", i), false});
    }
    return c;
}

inline const config::config& full() {
    static const config::config c = fullConfig();
    return c;
}

// The 256 proxy nodes alone, disabled: the save checks and writes, starts nothing.
inline config::config nodesOnly() {
    config::config c;
    c.LAN = "br-lan";
    c.Disabled = true;
    c.Rules = std::vector<rule>{};
    // The subscriptions its nodes name, as many as a configuration may hold.
    c.Subscriptions.assign(full().Subscriptions.begin(), full().Subscriptions.begin() + 32);
    for (const node& n : full().Nodes)
        if (n.Mode == "sbp") c.Nodes.push_back(n);
    return c;
}

}  // namespace ovelix::bench
