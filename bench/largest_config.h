// The largest configuration that passes: every list at its limit, two rule
// sets holding the 8 MiB of contents, secrets and texts in every record.
// What the management processes read, encode and reply at worst.
#pragma once

#include <fmt/format.h>

#include "config/config.h"

namespace ovelix::bench {

// Builds one configuration from fixed strings and loop indexes, so each call returns the same
// content, assembled anew with its megabytes of text. The records point at each other by IDs
// derived from those indexes: rules name the sets rs0 and rs1 and the nodes n0 to n255, nodes name
// sub0 to sub31, and a forward names the node and the user of its own index. A change to an ID
// format or a loop bound has to be carried through to the records that refer to it.
inline config::config largestConfig() {
    using config::listSelection, config::node, config::rule;
    config::config c;
    c.TestSite = "ipinfo";
    c.TestHost = "probe.example";
    c.Token = std::string(256, 't');
    c.LAN = "br-lan";
    for (int i = 0; i < 256; ++i) {
        c.BlockList.push_back(fmt::format("block{}.example", i));
        c.DirectList.push_back(fmt::format("198.51.{}.0/24", i));
    }
    // Two rule sets of 4 MiB each: the total limit of 8 MiB.
    for (int s = 0; s < 2; ++s) {
        std::string content;
        // The size is tested before each append, and a line of up to 59 bytes is longer than the
        // 40 spared, so the fit depends on the line lengths: 71278 lines end at 4194292 bytes, 12
        // short of 4 MiB. Recompute this when the text changes.
        for (int i = 0; content.size() < 4 * 1024 * 1024 - 40; ++i) content += fmt::format("domain-{}-{}.a-longer-name-for-fewer-entries.example.com\n", s, i);
        c.RuleSets.push_back({fmt::format("rs{}", s), fmt::format("Set {}", s), "text", content, "", "https://example.com/list?a=1&b=2", true, "0330", 1700000000});
    }
    for (int i = 0; i < 32; ++i)
        c.Subscriptions.push_back({fmt::format("sub{}", i), fmt::format("订阅 {}", i), fmt::format("https://example.com/sub/{}?token=secret", i), true, "0400", 1700000000 + i});
    auto& rules = c.mutableRules();
    for (int i = 0; i < 256; ++i) {
        rule r;
        r.Remark = fmt::format("客户端 {} <room>", i);
        r.Lists = listSelection{true, true, {{"rs0", "proxy"}, {"rs1", "direct"}}};
        r.Source = fmt::format("192.0.2.{}", i);
        // Odd rules get node and even ones l2tp, but the fields below are filled in for both.
        r.Mode = i % 2 ? "node" : "l2tp";
        r.Node = fmt::format("n{}", i);
        r.DNS = "proxy";
        r.Server = "203.0.113.1";
        r.Port = 1701;
        r.LocalPort = 31701 + i;
        r.Username = "user";
        r.Password = "password";
        r.PSK = "pre-shared key";
        rules.push_back(r);
    }
    for (int i = 0; i < 256; ++i) {
        node n;
        // 256 nodes over 32 subscriptions give eight each: sub0 has n0, n32, up to n224.
        n.Subscription = fmt::format("sub{}", i % 32);
        n.ID = fmt::format("n{}", i);
        n.Name = fmt::format("节点 {}", i);
        n.Mode = "sbp";
        n.Outbound = R"({"type":"vless","server":"203.0.113.9","server_port":443,"uuid":"00000000-0000-4000-8000-000000000000","tls":{"enabled":true,"server_name":"a.example"}})";
        c.Nodes.push_back(n);
        c.Forwards.push_back({listSelection{false, true, {}}, false, fmt::format("f{}", i), fmt::format("Forward {}", i), "", 20000 + i, n.ID, "", "proxy", fmt::format("u{}", i), false});
        c.Users.push_back({fmt::format("u{}", i), fmt::format("user{}", i), "password", false});
        c.Wireless.push_back({fmt::format("w{}", i), fmt::format("SSID {}", i), "radio0", "br-lan", true, fmt::format("10.{}.{}.1/24", 100 + i / 256, i % 256), "", "psk2", "wireless key", fmt::format("wifinet{}", i), fmt::format("ow{:08x}", i), false});
    }
    return c;
}

}  // namespace ovelix::bench
