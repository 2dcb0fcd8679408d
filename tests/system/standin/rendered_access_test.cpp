// The runtime table and the proxy-core document that ovelix renders, loaded
// into a real router namespace and the stand-in core: a socks rule's client
// goes through the core (its lists applied), a direct rule's client passes
// untouched.
#include <gtest/gtest.h>

#include "config/records.h"
#include "render/nft_rules.h"
#include "render/sing_box.h"
#include "system/standin/network.h"

namespace standin {
namespace config = ovelix::config;
namespace render = ovelix::render;
namespace {

using nlohmann::json;

// A socks rule whose listed destinations (a rule set) go direct and whose
// block list rejects a name, and a direct rule.
config::config accessConfig() {
    config::config c;
    c.LAN = "br-lan";
    c.BlockList = {"blocked.example"};
    config::destinationSet lan;
    lan.ID = "lan";
    lan.Name = "lan";
    lan.Format = "text";
    // Only .20 is listed, so the tests use .10 for traffic that must take the socks exit.
    lan.Content = "203.0.113.20\n";
    c.RuleSets = {lan};
    config::rule socks;
    socks.Source = "198.51.100.10";
    socks.Mode = "socks";
    // This is the upstream host's own address; SetUp starts the node there on the same port.
    socks.Server = "192.0.2.2";
    socks.Port = 1081;
    // The rule refers to the set by its ID, "lan", which the tests later meet in the core's events
    // as "dest-lan".
    socks.Lists = config::listSelection{.Direct = false, .Block = true, .Rules = {{"lan", "direct"}}};
    config::rule direct;
    direct.Source = "198.51.100.11";
    direct.Mode = "direct";
    // The socks rule comes first, and the tests expect its inbound and outbound under index 0.
    c.Rules = std::vector<config::rule>{socks, direct};
    return c;
}

class RenderedAccess : public ::testing::Test {
protected:
    // Prepares the packet path first, then the servers and the node, and the router's core last,
    // so that all it depends on is up before a test sends traffic. A failed ASSERT ends SetUp, and
    // gtest then skips the test body.
    void SetUp() override {
        ASSERT_TRUE(net.ok) << net.failure;
        socksClient = net.addClient("c", "198.51.100.10");
        directClient = net.addClient("d", "198.51.100.11");
        // addClient returns the name even when it fails, so ok has to be checked again.
        ASSERT_TRUE(net.ok) << net.failure;
        // nft reads the rendered table from standard input, so no file is needed.
        auto loaded = net.in(router, {"nft", "-f", "-"}, {}, render::nftRules(accessConfig()));
        ASSERT_EQ(loaded.status, 0) << loaded.output;
        // The tproxy policy of slot 0: its mark, table and preference.
        auto routed = net.in(router, {"/bin/sh", "-c",
                                      "ip -4 rule add fwmark 0x53420000 lookup 46000 pref 10100 && "
                                      "ip -4 route add local 0.0.0.0/0 dev lo table 46000"});
        ASSERT_EQ(routed.status, 0) << routed.output;
        ASSERT_TRUE(net.startServers());

        // The core receives this name table through SINGBOX_STANDIN_DNS below.
        net.write("/tmp/dns.json", R"({"web.example":"203.0.113.10"})");
        // The node plays the proxy server of the socks rule: it accepts on the rule's address and
        // port and connects onwards directly from the upstream host.
        net.write("/tmp/node.json", R"({"inbounds":[{"tag":"node-in","type":"mixed","listen":"192.0.2.2",
          "listen_port":1081}],"outbounds":[{"tag":"direct","type":"direct"}],
          "route":{"rules":[{"inbound":["node-in"],"outbound":"direct"}]}})");
        auto document = render::singBox(accessConfig());
        // Two outcomes are refused here: a rendering error, and a document saying that the
        // configuration needs no core.
        ASSERT_TRUE(document && document->needed) << (document ? "not needed" : document.error().text());
        net.write("/tmp/core.json", document->json);
        // Checking first reports a rejected document with its own message, not as a listener that
        // never came up.
        auto checked = net.in(router, {routerCore, "check", "-c", "/tmp/core.json"});
        ASSERT_EQ(checked.status, 0) << checked.output;
        net.background(upstream, {routerCore, "run", "-c", "/tmp/node.json"}, "/tmp/node.log",
                       {"SINGBOX_STANDIN_EVENTS=" + nodeEvents});
        ASSERT_TRUE(net.listening(upstream, 1081)) << net.read("/tmp/node.log");
        net.background(router, {routerCore, "run", "-c", "/tmp/core.json"}, "/tmp/core.log",
                       {"SINGBOX_STANDIN_EVENTS=" + coreEvents, "SINGBOX_STANDIN_DNS=/tmp/dns.json"});
        ASSERT_TRUE(net.listening(router, 41000)) << net.read("/tmp/core.log");
    }

    std::vector<json> coreConnectionsFrom(const std::string& address) {
        std::vector<json> out;
        for (auto& e : net.events(coreEvents, "connection"))
            if (e["source"].get<std::string>().starts_with(address + ":")) out.push_back(e);
        return out;
    }

    testNetwork net;
    std::string socksClient, directClient;
    const std::string coreEvents = "/tmp/core.jsonl", nodeEvents = "/tmp/node.jsonl";
};

TEST_F(RenderedAccess, SocksRuleClientGoesThroughTheCoreAndDirectRuleClientDoesNot) {
    struct clientCase {
        const char* name;
        std::string ns;
        const char* address;
        const char* peerSeenUpstream;  // the HTTP server's view of who connected
        bool throughCore;
    };
    std::vector<clientCase> cases = {
        {"socks rule", socksClient, "198.51.100.10", "203.0.113.10:", true},
        {"direct rule", directClient, "198.51.100.11", "198.51.100.11:", false},
    };
    for (const auto& c : cases) {
        auto echo = net.in(c.ns, {hostsDir + "/probe", "tcp", "203.0.113.10", "7", "hello"});
        EXPECT_EQ(echo.output, "hello\n") << c.name;
        auto http = net.in(c.ns, {"/usr/bin/curl", "-sS", "-m", "10", "http://203.0.113.10/"});
        ASSERT_EQ(http.status, 0) << c.name << ": " << http.output;
        EXPECT_TRUE(json::parse(http.output)["peer"].get<std::string>().starts_with(c.peerSeenUpstream))
            << c.name << ": " << http.output;
        auto seen = coreConnectionsFrom(c.address);
        if (!c.throughCore) {
            // Both requests have succeeded by now, so an empty list means that the traffic
            // bypassed the core, not that there was none.
            EXPECT_TRUE(seen.empty()) << c.name;
            continue;
        }
        // One connection is the echo and one the HTTP request, in that order.
        ASSERT_EQ(seen.size(), 2u) << c.name;
        for (auto& e : seen) {
            EXPECT_EQ(e["inbound"], "client-in-0");
            EXPECT_EQ(e["outbound"], "client-out-0");
            EXPECT_EQ(e["mark"], 255);
        }
        EXPECT_EQ(seen[0]["destination"], "203.0.113.10:7");
        EXPECT_EQ(seen[1]["destination"], "203.0.113.10:80");
        EXPECT_EQ(seen[1]["domain"], "203.0.113.10") << "the Host header was sniffed";
    }
    // UDP of the socks client is relayed by the node (SOCKS5 UDP ASSOCIATE).
    auto udp = net.in(socksClient, {hostsDir + "/probe", "udp", "203.0.113.10", "7", "hello-udp"});
    EXPECT_EQ(udp.output, "hello-udp\n");
    auto udpSeen = coreConnectionsFrom("198.51.100.10");
    // The filter also returns the two earlier TCP connections, so the UDP flow is the third event.
    ASSERT_EQ(udpSeen.size(), 3u);
    EXPECT_EQ(udpSeen[2]["network"], "udp");
    EXPECT_EQ(udpSeen[2]["destination"], "203.0.113.10:7");
    EXPECT_EQ(udpSeen[2]["outbound"], "client-out-0");
    // The node behind the socks exit carried the socks client's flows only.
    std::vector<std::string> carried;
    // This log is not filtered by client: a flow of the direct client through the node would show
    // up as an extra entry.
    for (auto& e : net.events(nodeEvents, "connection"))
        carried.push_back(e["network"].get<std::string>() + " " + e["destination"].get<std::string>());
    EXPECT_EQ(carried, (std::vector<std::string>{"tcp 203.0.113.10:7", "tcp 203.0.113.10:80", "udp 203.0.113.10:7"}));
    // The kernel tracked the diverted flow under slot 0's connection mark.
    auto tracked = net.in(router, {"conntrack", "-L", "-s", "198.51.100.10", "-d", "203.0.113.10"});
    // conntrack prints marks in decimal, so the text searched for is "mark=2768240640".
    EXPECT_NE(tracked.output.find("mark=" + std::to_string(0xa5000000u)), std::string::npos) << tracked.output;
}

TEST_F(RenderedAccess, SocksRuleListsSendListedDestinationsDirectAndRejectBlockedNames) {
    // The echo would also succeed through the node, so the reply alone proves little; the outbound
    // and the empty node log below show the route.
    auto direct = net.in(socksClient, {hostsDir + "/probe", "tcp", "203.0.113.20", "7", "listed"});
    EXPECT_EQ(direct.output, "listed\n");
    // --resolve fixes the address, so curl sends no DNS query. That address is not in the list,
    // which leaves the blocked name as the reason for a refusal.
    auto blocked = net.in(socksClient, {"/usr/bin/curl", "-sS", "-m", "10", "--resolve",
                                        "blocked.example:80:203.0.113.10", "http://blocked.example/"});
    EXPECT_NE(blocked.status, 0) << blocked.output;
    auto seen = coreConnectionsFrom("198.51.100.10");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["destination"], "203.0.113.20:7");
    EXPECT_EQ(seen[0]["outbound"], "list-direct");
    EXPECT_EQ(seen[0]["rule_set"], "dest-lan");
    // The client connected to an address, so the core can know the name only from the request
    // itself.
    EXPECT_EQ(seen[1]["domain"], "blocked.example");
    EXPECT_EQ(seen[1]["action"], "reject");
    EXPECT_TRUE(net.events(nodeEvents, "connection").empty()) << "neither went through the node";
}

TEST_F(RenderedAccess, SocksRuleClientDnsIsRedirectedToItsDnsInboundAndAnsweredFromTheFixture) {
    // startServers runs only echo and HTTP servers, so nothing started here answers DNS at
    // 203.0.113.53. A reply shows that the query was redirected to the core.
    auto answer = net.in(socksClient, {hostsDir + "/probe", "dns", "203.0.113.53", "53", "web.example"});
    EXPECT_EQ(answer.output, "203.0.113.10\n");
    auto queries = net.events(coreEvents, "dns");
    // A single query, so one lookup by the client causes exactly one event.
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["inbound"], "dns-in-client-in-0-v4");
    EXPECT_EQ(queries[0]["server"], "dns-client-in-0-v4");
    EXPECT_EQ(queries[0]["name"], "web.example");
}

}  // namespace
}  // namespace standin
