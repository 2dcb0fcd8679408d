// The transparent access path for real: a LAN client behind the router's
// bridge, an nft tproxy rule with its fwmark route in the router, the
// stand-in core there, and an upstream host with echo and HTTP servers and a
// second stand-in acting as the SOCKS node, all inside a sandboxed router.
#include <regex>

#include <gtest/gtest.h>

#include "system/standin/network.h"

namespace standin {
namespace {

using nlohmann::json;

const std::string& hosts = hostsDir;
const std::string client = "lan";
const std::string ruleSetPath = "/run/ovelix-rule-sets/dest-direct.json";
const std::string routerEvents = "/tmp/router.jsonl";
const std::string upstreamEvents = "/tmp/upstream.jsonl";

class TransparentPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net.ok) << net.failure;
        net.addClient(client, "198.51.100.10");
        ASSERT_TRUE(net.ok) << net.failure;
        auto loaded = net.in(router, {"nft", "-f", "-"}, {}, R"(table inet standin_test {
  chain pre {
    type filter hook prerouting priority mangle; policy accept;
    iifname "br-lan" ip daddr 203.0.113.0/24 meta l4proto { tcp, udp } counter tproxy ip to :41001 meta mark set 0x53420001 accept
    iifname "br-lan" ip6 daddr 2001:db8:2::/64 meta l4proto { tcp, udp } counter tproxy ip6 to :41001 meta mark set 0x53420001 accept
  }
  chain out {
    type route hook output priority mangle; policy accept;
    meta mark 0xff ip daddr 203.0.113.20 counter
  }
}
)");
        ASSERT_EQ(loaded.status, 0) << loaded.output;
        auto routed = net.in(router, {"/bin/sh", "-c",
                                      "ip -4 rule add fwmark 0x53420001 lookup 46001 pref 10101 && "
                                      "ip -4 route add local 0.0.0.0/0 dev lo table 46001 && "
                                      "ip -6 rule add fwmark 0x53420001 lookup 46001 pref 10101 && "
                                      "ip -6 route add local ::/0 dev lo table 46001"});
        ASSERT_EQ(routed.status, 0) << routed.output;

        net.write(ruleSetPath, R"({"version":3,"rules":[{"ip_cidr":["203.0.113.20/32","2001:db8:2::20/128"]}]})");
        net.write("/tmp/dns.json", R"({"web.example":["203.0.113.10"],"direct.example":"203.0.113.20"})");
        net.write("/tmp/router.json", routerDocument().dump());
        net.write("/tmp/upstream.json", upstreamDocument().dump());

        ASSERT_TRUE(net.startServers());
        net.background(upstream, {routerCore, "run", "-c", "/tmp/upstream.json"}, "/tmp/upstream.log",
                       {"SINGBOX_STANDIN_EVENTS=" + upstreamEvents, "SINGBOX_STANDIN_DNS=/tmp/dns.json"});
        ASSERT_TRUE(net.listening(upstream, 1081)) << net.read("/tmp/upstream.log");
        net.background(router, {routerCore, "run", "-c", "/tmp/router.json"}, "/tmp/router.log",
                       {"SINGBOX_STANDIN_EVENTS=" + routerEvents, "SINGBOX_STANDIN_DNS=/tmp/dns.json"});
        ASSERT_TRUE(net.listening(router, 41001)) << net.read("/tmp/router.log");
    }

    // A socks access row of slot 1 whose node is reached through a pre-node,
    // with its DNS inbound and a local rule set sending listed hosts direct.
    json routerDocument() {
        return json::parse(R"({
  "log": {"timestamp": true},
  "inbounds": [
    {"tag": "client-in-1", "type": "tproxy", "listen": "::", "listen_port": 41001},
    {"tag": "dns-in-client-in-1-v4", "type": "direct", "listen": "0.0.0.0", "listen_port": 42002}
  ],
  "outbounds": [
    {"tag": "client-pre-1", "type": "socks", "version": "5", "server": "192.0.2.2", "server_port": 1080,
     "username": "u", "password": "p"},
    {"tag": "client-out-1", "type": "socks", "version": "5", "server": "192.0.2.2", "server_port": 1081,
     "detour": "client-pre-1"},
    {"tag": "list-direct", "type": "direct", "domain_resolver": "system"}
  ],
  "dns": {
    "servers": [{"type": "local", "tag": "system"},
                {"type": "https", "tag": "dns-client-in-1-v4", "server": "1.1.1.1",
                 "tls": {"server_name": "cloudflare-dns.com"}, "detour": "client-out-1"}],
    "rules": [{"inbound": ["dns-in-client-in-1-v4"], "action": "route", "server": "dns-client-in-1-v4"},
              {"inbound": ["client-in-1"], "action": "route", "server": "dns-client-in-1-v4"}],
    "final": "system", "strategy": "prefer_ipv4", "reverse_mapping": true
  },
  "route": {
    "default_mark": 255, "default_domain_resolver": "system",
    "rule_set": [{"type": "local", "tag": "dest-direct", "format": "source", "path": ")" +
                           ruleSetPath + R"("}],
    "rules": [
      {"action": "sniff", "timeout": "1s"},
      {"inbound": ["dns-in-client-in-1-v4"], "action": "hijack-dns"},
      {"inbound": ["client-in-1"], "action": "hijack-dns", "protocol": "dns"},
      {"inbound": ["client-in-1", "dns-in-client-in-1-v4"], "rule_set": ["dest-direct"], "outbound": "list-direct"},
      {"inbound": ["client-in-1"], "outbound": "client-out-1"}
    ]
  }
})");
    }

    // The node: two SOCKS5 servers, the pre-node with an account and the node behind it.
    json upstreamDocument() {
        return json::parse(R"({
  "inbounds": [
    {"tag": "pre-in", "type": "mixed", "listen": "192.0.2.2", "listen_port": 1080,
     "users": [{"username": "u", "password": "p"}]},
    {"tag": "node-in", "type": "mixed", "listen": "192.0.2.2", "listen_port": 1081}
  ],
  "outbounds": [{"tag": "direct", "type": "direct"}],
  "route": {"rules": [{"inbound": ["pre-in", "node-in"], "outbound": "direct"}]}
})");
    }

    finished fromClient(const std::vector<std::string>& argv) { return net.in(client, argv); }
    // Connection events of the router's core to one destination.
    std::vector<json> connectionsTo(const std::string& destination, const std::string& network = "tcp") {
        std::vector<json> out;
        for (auto& e : net.events(routerEvents, "connection"))
            if (e["destination"] == destination && e["network"] == network) out.push_back(e);
        return out;
    }
    long markedPacketsToDirectHost() {
        auto listing = net.in(router, {"nft", "list", "chain", "inet", "standin_test", "out"}).output;
        std::smatch m;
        if (!std::regex_search(listing, m, std::regex("counter packets (\\d+)"))) return -1;
        return std::stol(m[1]);
    }

    testNetwork net;
};

TEST_F(TransparentPath, ClientTrafficReachesUpstreamThroughTheCoreWithOriginalDestinationAndMark) {
    // HTTP to a proxied destination: sniffed name, socks node reached through the pre-node.
    auto http = fromClient({"/usr/bin/curl", "-sS", "-m", "10", "--resolve", "web.example:80:203.0.113.10",
                            "http://web.example/page"});
    ASSERT_EQ(http.status, 0) << http.output;
    auto body = json::parse(http.output);
    EXPECT_EQ(body["host"], "web.example");
    EXPECT_EQ(body["path"], "/page");
    auto viaNode = connectionsTo("203.0.113.10:80");
    ASSERT_EQ(viaNode.size(), 1u);
    EXPECT_EQ(viaNode[0]["inbound"], "client-in-1");
    EXPECT_EQ(viaNode[0]["source"].get<std::string>().rfind("198.51.100.10:", 0), 0u);
    EXPECT_EQ(viaNode[0]["domain"], "web.example");
    EXPECT_EQ(viaNode[0]["outbound"], "client-out-1");
    EXPECT_EQ(viaNode[0]["rule"], 4);
    EXPECT_EQ(viaNode[0]["mark"], 255);
    // The node saw the pre-node hop first, then the request for the original destination.
    std::vector<std::pair<std::string, std::string>> hops;
    for (auto& e : net.events(upstreamEvents, "connection")) hops.emplace_back(e["inbound"], e["destination"]);
    EXPECT_EQ(hops, (std::vector<std::pair<std::string, std::string>>{{"pre-in", "192.0.2.2:1081"},
                                                                     {"node-in", "203.0.113.10:80"}}));

    // TLS: the name comes from the ClientHello (nothing answers on 443 upstream).
    fromClient({"/usr/bin/curl", "-sS", "-m", "10", "--resolve", "tls.example:443:203.0.113.10",
                "https://tls.example/"});
    auto tls = connectionsTo("203.0.113.10:443");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(tls[0]["domain"], "tls.example");
    EXPECT_EQ(tls[0]["protocol"], "tls");

    // TCP and UDP to a listed destination leave directly with the default mark.
    auto tcp = fromClient({hosts + "/probe", "tcp", "203.0.113.20", "7", "hello"});
    EXPECT_EQ(tcp.output, "hello\n");
    auto udp = fromClient({hosts + "/probe", "udp", "203.0.113.20", "7", "hello-udp"});
    EXPECT_EQ(udp.output, "hello-udp\n") << "the reply comes from the original destination";
    for (const char* network : {"tcp", "udp"}) {
        auto direct = connectionsTo("203.0.113.20:7", network);
        ASSERT_EQ(direct.size(), 1u) << network;
        EXPECT_EQ(direct[0]["outbound"], "list-direct");
        EXPECT_EQ(direct[0]["rule_set"], "dest-direct");
        EXPECT_EQ(direct[0]["mark"], 255);
    }
    EXPECT_GT(markedPacketsToDirectHost(), 0) << "the kernel saw SO_MARK 255 on the direct sockets";

    // DNS to any address is answered by the core from the fixture, with the row's server.
    auto dns = fromClient({hosts + "/probe", "dns", "203.0.113.53", "53", "web.example"});
    EXPECT_EQ(dns.output, "203.0.113.10\n") << dns.output;
    auto queries = net.events(routerEvents, "dns");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["server"], "dns-client-in-1-v4");
    EXPECT_EQ(queries[0]["inbound"], "client-in-1");
    auto missing = fromClient({hosts + "/probe", "dns", "203.0.113.53", "53", "unknown.example"});
    EXPECT_EQ(missing.output, "NXDOMAIN\n");
}

TEST_F(TransparentPath, IPv6ClientTrafficIsDivertedWithItsOriginalDestination) {
    struct flowCase {
        const char* network;
        const char* destination;
        const char* outbound;
    };
    std::vector<flowCase> cases = {
        {"tcp", "[2001:db8:2::10]:7", "client-out-1"},
        {"tcp", "[2001:db8:2::20]:7", "list-direct"},
        {"udp", "[2001:db8:2::20]:7", "list-direct"},
    };
    for (const auto& c : cases) {
        std::string d = c.destination;
        std::string host = d.substr(1, d.find(']') - 1);
        auto r = fromClient({hosts + "/probe", c.network, host, "7", "six"});
        EXPECT_EQ(r.output, "six\n") << c.network << " " << d;
        auto seen = connectionsTo(d, c.network);
        ASSERT_EQ(seen.size(), 1u) << c.network << " " << d;
        EXPECT_EQ(seen[0]["inbound"], "client-in-1");
        EXPECT_TRUE(seen[0]["source"].get<std::string>().starts_with("[2001:db8:1::10]:"));
        EXPECT_EQ(seen[0]["outbound"], c.outbound);
        EXPECT_EQ(seen[0]["mark"], 255);
    }
}

TEST_F(TransparentPath, ReplacedRuleSetFileChangesNewConnectionsButNotOpenOnes) {
    const std::string gate = "/tmp/gate", held = "/tmp/held.out";
    net.background(client, {hosts + "/probe", "tcp-hold", "203.0.113.10", "7", gate}, held);
    ASSERT_TRUE(pollUntil([&] { return net.read(held) == "one\n" || net.box.exists(held + ".status"); }))
        << net.read(held);
    ASSERT_EQ(connectionsTo("203.0.113.10:7").size(), 1u);
    EXPECT_EQ(connectionsTo("203.0.113.10:7")[0]["outbound"], "client-out-1");

    // Key order other than version-first, as the controller writes it.
    // A logical rule: only the echo port of 203.0.113.10 is listed now.
    net.replace(ruleSetPath, R"({"rules":[{"type":"logical","mode":"and","rules":[{"ip_cidr":["203.0.113.10/32"]},
      {"port":[7]}]},{"ip_cidr":["203.0.113.20/32"]}],"version":3})");
    ASSERT_TRUE(pollUntil([&] {
        for (auto& e : net.events(routerEvents, "rule-set"))
            if (!e.value("initial", false) && e["rules"] == 2 && !e.contains("error")) return true;
        return false;
    }));
    auto fresh = fromClient({hosts + "/probe", "tcp", "203.0.113.10", "7", "fresh"});
    EXPECT_EQ(fresh.output, "fresh\n");
    auto after = connectionsTo("203.0.113.10:7");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]["outbound"], "list-direct");
    EXPECT_EQ(after[1]["rule_set"], "dest-direct");
    EXPECT_EQ(fromClient({"/usr/bin/curl", "-sS", "-m", "10", "http://203.0.113.10/"}).status, 0);
    EXPECT_EQ(connectionsTo("203.0.113.10:80").at(0)["outbound"], "client-out-1") << "another port is not listed";

    // The open connection keeps its path through the node.
    net.write(gate, "");
    ASSERT_TRUE(pollUntil([&] { return net.box.exists(held + ".status"); }));
    EXPECT_EQ(net.read(held + ".status"), "0\n");
    EXPECT_EQ(net.read(held), "one\ntwo\n");
    size_t nodeHops = 0;
    for (auto& e : net.events(upstreamEvents, "connection")) nodeHops += e["destination"] == "203.0.113.10:7";
    EXPECT_EQ(nodeHops, 1u);

    // A broken replacement is refused and the last good rules stay.
    net.replace(ruleSetPath, R"({"rules":[{"ip_cidr":["not-a-prefix"]}],"version":3})");
    ASSERT_TRUE(pollUntil([&] {
        for (auto& e : net.events(routerEvents, "rule-set"))
            if (e.contains("error")) return true;
        return false;
    }));
    EXPECT_NE(net.read("/tmp/router.log").find("reload rule-set[dest-direct]"), std::string::npos) << "and says so";
    EXPECT_EQ(fromClient({hosts + "/probe", "tcp", "203.0.113.10", "7", "still"}).output, "still\n");
    EXPECT_EQ(connectionsTo("203.0.113.10:7").back()["outbound"], "list-direct");
    // The placeholder empties the set: the next connection goes through the node again.
    net.replace(ruleSetPath, R"({"version":3,"rules":[]})");
    ASSERT_TRUE(pollUntil([&] {
        for (auto& e : net.events(routerEvents, "rule-set"))
            if (e["rules"] == 0) return true;
        return false;
    }));
    EXPECT_EQ(fromClient({hosts + "/probe", "tcp", "203.0.113.10", "7", "again"}).output, "again\n");
    EXPECT_EQ(connectionsTo("203.0.113.10:7").back()["outbound"], "client-out-1");
}

TEST_F(TransparentPath, MixedInboundServesSocksAndHttpProxyClientsWithAccounts) {
    struct proxyCase {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* expect;  // in the output
    };
    std::vector<proxyCase> cases = {
        {"socks5 with the account", {"--proxy", "socks5h://u:p@192.0.2.2:1080"}, 0, "\"host\": \"web.example\""},
        {"http proxy with the account", {"--proxy", "http://u:p@192.0.2.2:1080"}, 0, "\"path\": \"/x\""},
        {"http CONNECT with the account", {"-p", "--proxy", "http://u:p@192.0.2.2:1080"}, 0, "\"path\": \"/x\""},
        {"socks5 without an account needed", {"--proxy", "socks5h://192.0.2.2:1081"}, 0, "web.example"},
        {"socks5 with a wrong password", {"--proxy", "socks5h://u:x@192.0.2.2:1080"}, 97, ""},
        {"http proxy with a wrong password", {"-w", "%{http_code}", "--proxy", "http://u:x@192.0.2.2:1080"}, 0, "407"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-m", "10"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("http://web.example/x");
        auto r = fromClient(argv);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.name << ": " << r.output;
    }
}

}  // namespace
}  // namespace standin
