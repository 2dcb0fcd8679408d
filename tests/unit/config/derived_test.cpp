#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/derived.h"
#include "config/mark_plan.h"

namespace ovelix::config {
namespace {

node makeNode(std::string id, rule r) {
    node n;
    static_cast<rule&>(n) = std::move(r);
    n.ID = std::move(id);
    return n;
}

config withRules(std::vector<rule> rules, std::vector<node> nodes = {}) {
    config c;
    c.Rules = std::move(rules);
    c.Nodes = std::move(nodes);
    return c;
}

std::vector<std::string> sources(const std::vector<rule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.Source);
    return out;
}

TEST(Derived, ModePredicates) {
    struct {
        const char* mode;
        bool proxy, managedPPP, ppp, transparent;
    } cases[] = {
        {"direct", false, false, false, false}, {"socks", true, false, false, true},
        {"sbp", true, false, false, true},      {"ppp", false, false, true, true},
        {"pptp", false, true, true, true},      {"l2tp", false, true, true, true},
        {"node", false, false, false, false},   {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        rule r{.Mode = c.mode};
        EXPECT_EQ(proxy(r), c.proxy) << c.mode;
        EXPECT_EQ(managedPPP(r), c.managedPPP) << c.mode;
        EXPECT_EQ(ppp(r), c.ppp) << c.mode;
        EXPECT_EQ(transparentAccess(r), c.transparent) << c.mode;
        EXPECT_EQ(transparentAccess(makeNode("n", r)), c.transparent) << c.mode;
    }
    const std::pair<const char*, bool> dnsCases[] = {
        {"direct", false}, {"system", false}, {"", true}, {"default", true}, {"cloudflare_https", true}};
    for (auto [dns, intercept] : dnsCases) {
        rule r{.DNS = dns};
        EXPECT_EQ(dnsIntercept(r), intercept) << dns;
    }
}

TEST(Derived, SelectorOfEachSourceForm) {
    struct {
        const char* source;
        const char* match;
    } cases[] = {
        {"192.0.2.10", "ip saddr 192.0.2.10"},
        {"::ffff:192.168.1.2", "ip saddr 192.168.1.2"},
        {"::ffff:c000:20a", "ip saddr 192.0.2.10"},
        {"2001:DB8:0:0::10", "ip6 saddr 2001:db8::10"},
        {"::1.2.3.4", "ip6 saddr ::102:304"},
        {"AA-BB-CC-DD-EE-FF", "ether saddr aa:bb:cc:dd:ee:ff"},
        {"02:00:00:00:00:01", "ether saddr 02:00:00:00:00:01"},
        {"0200.0000.00AB", "ether saddr 02:00:00:00:00:ab"},
        // eight colon groups are not a 6-byte MAC but an IPv6 literal
        {"02:00:5e:10:00:00:00:01", "ip6 saddr 2:0:5e:10::1"},
        {"wifi:guest", "meta mark & 0xfffff000 == 0x72bf3000"},
        {"wifi:A_9", "meta mark & 0xfffff000 == 0x728f0000"},
        {"wifi:abcdefghijklmno", "meta mark & 0xfffff000 == 0x72327000"},
        {"wifi:ap59ccaf12", "meta mark & 0xfffff000 == 0x72e6c000"},
    };
    for (const auto& c : cases) {
        auto s = selector(c.source);
        ASSERT_TRUE(s) << c.source << ": " << s.error().text();
        EXPECT_EQ(*s, c.match) << c.source;
    }
}

TEST(Derived, SelectorRefusesZonesMulticastAndOtherText) {
    const char* refused[] = {
        "",
        "fe80::1%eth0",
        "::ffff:192.0.2.1%eth0",
        "01:00:5e:00:00:01",
        "ff:ff:ff:ff:ff:ff",
        "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
        "192.0.2.0/24",
        " 192.0.2.1",
        "wifi:",
        "wifi:abcdefghijklmnop",
        "wifi:a-b",
        "wifi:192.0.2.1",
        "lan",
    };
    for (const char* source : refused) {
        auto s = selector(source);
        ASSERT_FALSE(s) << source << " gave " << *s;
        EXPECT_EQ(s.error().text(), "expected IPv4, IPv6 or unicast MAC");
    }
}

// Generated names live on in UCI: these values must never change. A node's
// exit hashes "node:" + its ID, an access rule's own exit the bare selector.
TEST(Derived, NetworkNamesAreFixedForFixedInputs) {
    struct {
        rule r;
        const char* name;
    } cases[] = {
        {nodeRule(makeNode("n1", {.Mode = "pptp"})), "ov72f765b6"},
        {nodeRule(makeNode("vpn_hk", {.Source = "192.0.2.10", .Mode = "l2tp"})), "ov2ae8cfdf"},
        {{.Source = "192.0.2.10", .Mode = "pptp"}, "ov638b0eb5"},
        {{.Source = "::ffff:192.0.2.10", .Mode = "l2tp"}, "ov638b0eb5"},
        {{.Source = "2001:db8::10", .Mode = "pptp"}, "ov0789df26"},
        {{.Source = "02-00-00-00-00-01", .Mode = "pptp"}, "ovcdc479ff"},
        {{.Source = "wifi:guest", .Mode = "l2tp"}, "ove6d7fee8"},
        // a source without a selector hashes the empty text
        {{.Source = "not a source", .Mode = "pptp"}, "ove3b0c442"},
        {{.Source = "192.0.2.10", .Mode = "pptp", .Network = "vpn1"}, "vpn1"},
        {{.Source = "192.0.2.10", .Mode = "ppp", .Network = "wan"}, "wan"},
        {{.Source = "192.0.2.10", .Mode = "ppp"}, ""},
        {{.Source = "192.0.2.10", .Mode = "socks"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(networkName(c.r), c.name) << c.r.Source << " " << c.r.Mode;
}

TEST(Derived, DialAddressReachesTheListener) {
    struct {
        const char* listen;
        int port;
        const char* address;
    } cases[] = {
        {"", 1080, "127.0.0.1:1080"},
        {"0.0.0.0", 1080, "127.0.0.1:1080"},
        {"::", 8080, "[::1]:8080"},
        {"192.168.1.1", 3128, "192.168.1.1:3128"},
        {"2001:db8::1", 1, "[2001:db8::1]:1"},
        {"fe80::1%br-lan", 1080, "[fe80::1%br-lan]:1080"},
    };
    for (const auto& c : cases) {
        forward f{.Listen = c.listen, .Port = c.port};
        EXPECT_EQ(dialAddress(f), c.address) << c.listen;
    }
}

TEST(Derived, AccessRulesPutWirelessSourcesLast) {
    config c = withRules({{.Source = "wifi:b"}, {.Source = "192.0.2.1"}, {.Source = "wifi:a"}, {.Source = "2001:db8::1"}});
    EXPECT_EQ(sources(accessRules(c)), (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "wifi:b", "wifi:a"}));
    EXPECT_TRUE(accessRules(config{}).empty());
}

TEST(Derived, EffectiveRulesResolveNodesAndDirectRules) {
    listSelection blockOnly{.Rules = {{"r1", "block"}}};
    node n1 = makeNode("n1", {.Remark = "node remark", .Lists = listSelection{.Direct = true}, .DNS = "node dns",
                              .Mode = "socks", .IPv6 = true, .Server = "198.51.100.1", .Port = 1080});
    config c = withRules(
        {
            {.Remark = "bypassed", .DNS = "google", .Bypass = true, .Source = "192.0.2.1", .Mode = "socks", .Server = "x"},
            {.Lists = blockOnly, .Source = "192.0.2.2", .Mode = "direct"},
            {.Remark = "rule remark", .Lists = blockOnly, .PreNode = "p1", .DNS = "google", .Source = "192.0.2.3",
             .Mode = "node", .Node = "n1", .Server = "ignored"},
            {.Source = "192.0.2.4", .Mode = "node", .Node = "missing"},
            {.DNS = "google", .Source = "192.0.2.5", .Mode = "pptp", .Server = "203.0.113.1"},
        },
        {n1});
    auto e = effectiveRules(c);
    ASSERT_EQ(e.size(), 5u);

    rule direct1{.Lists = listSelection{}, .DNS = "system", .Source = "192.0.2.1", .Mode = "direct"};
    EXPECT_EQ(e[0], direct1);
    rule direct2{.Lists = listSelection{}, .DNS = "system", .Source = "192.0.2.2", .Mode = "direct"};
    EXPECT_EQ(e[1], direct2);

    rule resolved = n1;
    resolved.Source = "192.0.2.3";
    resolved.Node = "n1";
    resolved.PreNode = "p1";
    resolved.DNS = "google";
    resolved.Lists = blockOnly;
    EXPECT_EQ(e[2], resolved);

    EXPECT_EQ(e[3], (rule{.Source = "192.0.2.4", .Node = "missing"}));
    EXPECT_EQ(e[4], c.rules()[4]);
}

TEST(Derived, EffectiveRulesGiveProxyListsAnInterceptingDNS) {
    listSelection withProxy{.Rules = {{"r1", "block"}, {"r2", "proxy"}}};
    struct {
        const char* dns;
        std::optional<listSelection> lists;
        const char* effective;
    } cases[] = {
        {"", withProxy, "cloudflare_https"},
        {"default", withProxy, "cloudflare_https"},
        {"direct", withProxy, "cloudflare_https"},
        {"system", withProxy, "cloudflare_https"},
        {"google_https", withProxy, "google_https"},
        {"system", listSelection{.Direct = true, .Block = true, .Rules = {{"r1", "direct"}}}, "system"},
        {"system", std::nullopt, "system"},
    };
    for (const auto& c : cases) {
        config cfg = withRules({{.Lists = c.lists, .DNS = c.dns, .Source = "192.0.2.1", .Mode = "socks"}});
        EXPECT_EQ(effectiveRules(cfg).at(0).DNS, c.effective) << c.dns;
    }
}

TEST(Derived, TunnelsByNetworkNameLaterEntriesReplaceEarlier) {
    rule viaSource{.Source = "192.0.2.20", .Mode = "pptp", .Server = "203.0.113.1"};
    rule named{.Source = "192.0.2.21", .Mode = "l2tp", .Network = "vpn1", .Server = "203.0.113.2"};
    node p1 = makeNode("p1", {.Mode = "pptp", .Server = "203.0.113.3"});
    node sameName = makeNode("l9", {.Mode = "l2tp", .Network = "vpn1", .Server = "203.0.113.4"});
    node socks = makeNode("s1", {.Mode = "socks", .Server = "198.51.100.1"});
    config c = withRules({viaSource, named, {.Source = "192.0.2.22", .Mode = "socks"},
                          {.Source = "192.0.2.23", .Mode = "ppp", .Network = "wan"}},
                         {p1, sameName, socks});
    auto t = tunnels(c);
    std::map<std::string, rule> want{
        {"ov88423a5e", viaSource},
        {"ovc07fd2c3", nodeRule(p1)},
        {"vpn1", nodeRule(sameName)},
    };
    EXPECT_EQ(t, want);
}

TEST(Derived, ExitReferencesFollowEnforcementOrderThenForwards) {
    config c = withRules({
        {.PreNode = "p1", .Source = "wifi:guest", .Mode = "node", .Node = "n1"},
        {.Source = "192.0.2.20", .Mode = "pptp"},
        {.Source = "192.0.2.21", .Mode = "socks"},
        {.Source = "192.0.2.22", .Mode = "ppp", .Network = "wan"},
        {.Source = "192.0.2.23", .Mode = "direct"},
        {.Source = "192.0.2.24", .Mode = "node", .Node = "n2"},
    });
    c.Forwards = {{.ID = "f1", .Node = "n3", .PreNode = "p2", .Disabled = true}, {.ID = "f2", .Node = "n1"}};
    std::vector<exitReference> want{
        {"", "", "ov88423a5e"}, {"", "", "wan"}, {"n2", "", ""}, {"n1", "p1", ""}, {"n3", "p2", ""}, {"n1", "", ""},
    };
    EXPECT_EQ(exitReferences(c), want);
}

TEST(Derived, NestedBindingsPairPPPInnersWithPPPOuters) {
    node inner1 = makeNode("inner1", {.Mode = "pptp", .Server = "203.0.113.1"});
    node inner2 = makeNode("inner2", {.Mode = "l2tp", .Server = "203.0.113.2"});
    node inner3 = makeNode("inner3", {.Mode = "l2tp", .Server = "203.0.113.3", .PSK = "k"});
    node inner4 = makeNode("inner4", {.Mode = "pptp", .Server = "203.0.113.4"});
    node outer = makeNode("outer", {.Mode = "l2tp", .Server = "198.51.100.1"});
    node outer2 = makeNode("outer2", {.Mode = "pptp", .Server = "198.51.100.2"});
    node socks = makeNode("sock", {.Mode = "socks", .Server = "198.51.100.3"});
    config c = withRules(
        {
            {.PreNode = "outer", .Source = "192.0.2.1", .Mode = "node", .Node = "inner1"},
            {.PreNode = "outer", .Source = "192.0.2.2", .Mode = "node", .Node = "inner3"},  // IPsec inner
            {.PreNode = "sock", .Source = "192.0.2.3", .Mode = "node", .Node = "inner4"},   // outer not PPP
            {.PreNode = "gone", .Source = "192.0.2.4", .Mode = "node", .Node = "inner4"},   // outer missing
            {.Source = "192.0.2.5", .Mode = "node", .Node = "inner4"},                      // no pre-node
            {.PreNode = "outer", .Source = "192.0.2.6", .Mode = "node", .Node = "sock"},    // inner not PPP
        },
        {inner1, inner2, inner3, inner4, outer, outer2, socks});
    c.Forwards = {{.ID = "f1", .Node = "inner2", .PreNode = "outer"},
                  {.ID = "f2", .Node = "inner1", .PreNode = "outer2"},
                  {.ID = "f3", .Node = "missing", .PreNode = "outer"}};
    std::map<std::string, nestedAccess> want{
        {networkName(nodeRule(inner1)), {nodeRule(inner1), nodeRule(outer2)}},  // f2 replaced the rule's binding
        {networkName(nodeRule(inner2)), {nodeRule(inner2), nodeRule(outer)}},
    };
    EXPECT_EQ(nestedBindings(c), want);
}

std::vector<std::int64_t> nodePorts(const config& c) {
    std::vector<std::int64_t> out;
    for (const auto& n : c.Nodes) out.push_back(n.LocalPort);
    return out;
}

TEST(Derived, AssignL2TPPortsGivesEachTunnelAPortOfItsOwnRange) {
    struct {
        const char* name;
        std::vector<node> nodes;
        std::vector<std::int64_t> ports;
    } cases[] = {
        {"keys sort bytewise",
         {makeNode("b", {.Mode = "l2tp"}), makeNode("a", {.Mode = "l2tp"}), makeNode("B", {.Mode = "l2tp"})},
         {31703, 31702, 31701}},
        {"kept ports are skipped",
         {makeNode("a", {.Mode = "l2tp"}), makeNode("b", {.Mode = "l2tp", .LocalPort = 31701})},
         {31702, 31701}},
        {"plain port one past its range moves",
         {makeNode("a", {.Mode = "l2tp", .LocalPort = 32213})},
         {31701}},
        {"plain port in the IPsec range moves",
         {makeNode("a", {.Mode = "l2tp", .LocalPort = 32300})},
         {31701}},
        {"IPsec port in the plain range moves",
         {makeNode("a", {.Mode = "l2tp", .LocalPort = 31750, .PSK = "k"})},
         {32213}},
        {"IPsec port kept in its range",
         {makeNode("a", {.Mode = "l2tp", .LocalPort = 32300, .PSK = "k"}), makeNode("b", {.Mode = "l2tp", .PSK = "k"})},
         {32300, 32213}},
        {"other modes have none",
         {makeNode("a", {.Mode = "pptp", .LocalPort = 31701}), makeNode("b", {.Mode = "socks", .LocalPort = 5000})},
         {0, 0}},
    };
    for (auto& c : cases) {
        config cfg = withRules({}, c.nodes);
        ASSERT_TRUE(assignL2TPPorts(cfg)) << c.name;
        EXPECT_EQ(nodePorts(cfg), c.ports) << c.name;
    }
}

TEST(Derived, AssignL2TPPortsKeysAccessRulesByNetworkName) {
    // "ov1258f630" (192.0.2.21) < "ov88423a5e" (192.0.2.20) < "vpn" < node "x"
    config c = withRules({{.Source = "192.0.2.20", .Mode = "l2tp"},
                          {.Source = "192.0.2.21", .Mode = "l2tp"},
                          {.Source = "192.0.2.22", .Mode = "l2tp", .Network = "vpn"},
                          {.Source = "192.0.2.23", .Mode = "socks", .LocalPort = 31999}},
                         {makeNode("x", {.Mode = "l2tp"})});
    ASSERT_TRUE(assignL2TPPorts(c));
    std::vector<std::int64_t> rulePorts;
    for (const auto& r : c.rules()) rulePorts.push_back(r.LocalPort);
    EXPECT_EQ(rulePorts, (std::vector<std::int64_t>{31702, 31701, 31703, 0}));
    EXPECT_EQ(nodePorts(c), (std::vector<std::int64_t>{31704}));

    config absent;
    absent.Nodes = {makeNode("a", {.Mode = "l2tp"})};
    ASSERT_TRUE(assignL2TPPorts(absent));
    EXPECT_FALSE(absent.Rules.has_value());
}

TEST(Derived, AssignL2TPPortsRefusesBadPortsAndLeavesTheConfigurationAlone) {
    std::vector<node> full;
    for (int i = 0; i < 513; ++i) full.push_back(makeNode(fmt::format("n{:03}", i), {.Mode = "l2tp"}));
    struct {
        const char* name;
        std::vector<node> nodes;
        const char* error;
    } cases[] = {
        {"outside every range", {makeNode("a", {.Mode = "l2tp", .LocalPort = 5000})},
         "invalid or duplicate L2TP local port 5000"},
        {"asked twice",
         {makeNode("b", {.Mode = "l2tp", .LocalPort = 31710}), makeNode("a", {.Mode = "l2tp", .LocalPort = 31710}),
          makeNode("c", {.Mode = "l2tp", .LocalPort = 31711})},
         "invalid or duplicate L2TP local port 31710"},
        {"513 plain tunnels", full, "no local port available for L2TP"},
    };
    for (auto& c : cases) {
        config cfg = withRules({{.Source = "192.0.2.1", .Mode = "pptp", .LocalPort = 31701}}, c.nodes);
        config before = cfg;
        auto st = assignL2TPPorts(cfg);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().text(), c.error) << c.name;
        EXPECT_EQ(cfg.rules(), before.rules()) << c.name;
        EXPECT_EQ(cfg.Nodes, before.Nodes) << c.name;
    }
    full.pop_back();
    config fits = withRules({}, full);
    ASSERT_TRUE(assignL2TPPorts(fits));
    EXPECT_EQ(fits.Nodes.back().LocalPort, l2tpPortLast);
}

TEST(Derived, WirelessMarksAndNamesComeFromFNV1a) {
    struct {
        const char* id;
        std::uint32_t mark;
        const char* network;
    } cases[] = {
        {"", 0x72dc5000, "ow811c9dc5"},
        {"a", 0x7292c000, "owe40c292c"},
        {"guest", 0x72bf3000, "owbe5cdbf3"},
        {"ovw_guest", 0x72f12000, "ow59ccaf12"},
        {"default_radio0", 0x72982000, "owf372c982"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wirelessMark(c.id), c.mark) << c.id;
        EXPECT_EQ(wirelessMark(c.id) & wirelessClassMask, wirelessMarkClass) << c.id;
        EXPECT_EQ(wirelessMark(c.id) & ~wirelessSourceMask, 0u) << c.id;
        EXPECT_EQ(wirelessNetwork(c.id), c.network) << c.id;
    }
}

TEST(Derived, AccessSourceNamesAccessPointsByTheirSection) {
    config c;
    c.Wireless = {{.ID = "guest", .Section = "ovw_guest"}, {.ID = "lab"}};
    struct {
        const char* source;
        const char* canonical;
    } cases[] = {
        {"wifi:guest", "wifi:ap59ccaf12"},
        {"wifi:lab", "wifi:lab"},
        {"wifi:none", "wifi:none"},
        {"192.0.2.1", "192.0.2.1"},
        {"guest", "guest"},
    };
    for (const auto& k : cases) EXPECT_EQ(accessSource(k.source, c), k.canonical) << k.source;
}

TEST(Derived, ChangedAccessRulesListOnlyExitChanges) {
    rule socks{.Source = "192.0.2.1", .Mode = "socks", .Server = "198.51.100.1", .Port = 1080};
    rule viaNode{.PreNode = "p1", .Source = "192.0.2.1", .Mode = "node", .Node = "n1"};
    auto with = [](rule r, auto change) {
        change(r);
        return r;
    };
    struct {
        const char* name;
        rule before, after;
        bool changed;
    } cases[] = {
        {"same", socks, socks, false},
        {"remark, dns, lists, ipv6", socks,
         with(socks, [](rule& r) {
             r.Remark = "x";
             r.DNS = "google";
             r.Lists = listSelection{.Direct = true};
             r.IPv6 = true;
             r.LocalPort = 5;
             r.Encryption = "e";
             r.Peer = "p";
             r.Auto = true;
         }),
         false},
        {"same selector written differently", with(socks, [](rule& r) { r.Source = "::ffff:192.0.2.1"; }), socks, false},
        {"server", socks, with(socks, [](rule& r) { r.Server = "198.51.100.2"; }), true},
        {"port", socks, with(socks, [](rule& r) { r.Port = 1081; }), true},
        {"outbound", socks, with(socks, [](rule& r) { r.Outbound = "{}"; }), true},
        {"username", socks, with(socks, [](rule& r) { r.Username = "u"; }), true},
        {"password", socks, with(socks, [](rule& r) { r.Password = "p"; }), true},
        {"psk", socks, with(socks, [](rule& r) { r.PSK = "k"; }), true},
        {"network", socks, with(socks, [](rule& r) { r.Network = "wan"; }), true},
        {"bypass", socks, with(socks, [](rule& r) { r.Bypass = true; }), true},
        {"mode", socks, with(socks, [](rule& r) { r.Mode = "sbp"; }), true},
        {"node", viaNode, with(viaNode, [](rule& r) { r.Node = "n2"; }), true},
        {"pre-node", viaNode, with(viaNode, [](rule& r) { r.PreNode = ""; }), true},
        {"server of a node rule", viaNode, with(viaNode, [](rule& r) { r.Server = "x"; }), false},
    };
    for (const auto& c : cases) {
        auto changed = changedAccessRules(withRules({c.before}), withRules({c.after}));
        std::set<std::string> want;
        if (c.changed) want.insert("ip saddr 192.0.2.1");
        EXPECT_EQ(changed, want) << c.name;
    }
}

TEST(Derived, ChangedAccessRulesListGoneSourcesButNotNewOnes) {
    config before = withRules({{.Source = "192.0.2.1", .Mode = "direct"},
                               {.Source = "wifi:guest", .Mode = "direct"},
                               {.Source = "nonsense", .Mode = "direct"}});
    config after = withRules({{.Source = "192.0.2.1", .Mode = "direct"}, {.Source = "2001:db8::1", .Mode = "direct"}});
    EXPECT_EQ(changedAccessRules(before, after), (std::set<std::string>{"meta mark & 0xfffff000 == 0x72bf3000"}));
    EXPECT_TRUE(changedAccessRules(after, after).empty());
}

}  // namespace
}  // namespace ovelix::config
