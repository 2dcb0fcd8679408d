// Probes of proxy and PPP exits: each goes exactly the way its exit does
// (through a temporary core, through the tunnel's device, or through the
// tunnel under the core's probe mark) and leaves nothing of it behind.
#include "system/probe/fixture.h"

namespace ovelix::test::probetest {
namespace {

// GoogleTest builds a new fixture object, and so a new router, for each test. The exact connection
// counts below rely on the node's event log starting empty.
class Exits : public probeRouter {};

TEST_F(Exits, AProxyNodeIsProbedThroughATemporaryCoreAlsoAsKindVPN) {
    startNode();
    // An ASSERT inside a helper only leaves that helper, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    install(configuration({}, {socksNode("n1")}));
    for (const char* kind : {"node", "vpn"}) {
        auto r = probe(kind, "n1");
        // The whole key set is compared: a successful result carries no "error", and a newly added
        // field fails here until it is listed.
        EXPECT_EQ(keysOf(r), (std::set<std::string>{"exit_code", "http_code", "id", "kind", "latency_ms", "ok",
                                                    "output_b64", "tool", "url"}))
            << r.dump();
        EXPECT_EQ(r["ok"], true) << kind;
        EXPECT_EQ(r["kind"], kind);
        EXPECT_EQ(r["id"], "n1");
        EXPECT_EQ(r["url"], plainSite);
        // The node fetched the site (it runs beside it), reached from the router.
        EXPECT_EQ(decoded(r, "output_b64"), "203.0.113.80\n") << kind;
        // Checked inside the loop, so that a remnant is blamed on the kind that left it and not on
        // the next probe.
        EXPECT_EQ(leftovers(), "") << kind;
    }
    auto sources = nodeSources();
    ASSERT_EQ(sources.size(), 2u);
    // rfind(prefix, 0) == 0 is a "starts with" test; the source port after the colon differs from
    // run to run.
    for (const auto& s : sources) EXPECT_EQ(s.rfind("203.0.113.249:", 0), 0u) << s;
}

TEST_F(Exits, AnSbpNodeGoesThroughItsOutboundAndTheJSONSiteThroughCONNECT) {
    startNode();
    if (HasFatalFailure()) return;
    // The outbound is JSON held in a JSON string, hence the backslashes that the raw literal
    // keeps. The extra part starts with a comma because configuration() puts it right after
    // "br-lan".
    install(configuration(
        {}, {R"({"id":"s1","name":"s1","mode":"sbp","dns":"system",)"
             R"("outbound":"{\"type\":\"socks\",\"server\":\"203.0.113.80\",\"server_port\":1080}"})"},
        R"(,"test_site":"ipinfo")"));
    auto r = probe("node", "s1");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["url"], jsonSite);
    EXPECT_EQ(decoded(r, "output_b64"), R"({"ip": "203.0.113.80"})");
    EXPECT_EQ(nodeSources().size(), 1u);
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Exits, AProxyExitWhoseCoreNeverListensStillTriesTheSitesAndCleansUp) {
    install(configuration({}, {socksNode("n1")}));
    // Run by hand because probe() has no way to pass the fault variable.
    auto r = router.run(fmt::format("SINGBOX_STANDIN_FAULTS='*:never-listen' {} node n1", runProbeTool), 60s);
    auto j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out << r.err;
    EXPECT_EQ(j["ok"], false);
    // 7 is curl's code for a failed connection, which shows that the request was still tried
    // although nothing listened.
    EXPECT_EQ(j["exit_code"], 7);
    EXPECT_EQ(j["error"], "测试站请求失败");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Exits, APPPExitIsProbedThroughItsDeviceAndTheSiteSeesTheTunnelsAddress) {
    tunnelUp();
    if (HasFatalFailure()) return;
    install(configuration({R"({"source":"198.51.100.30","mode":"ppp","network":"vpn"})"}, {pptpNode("v1", "vpn")}));
    // The rule and node v1 both name the network "vpn", so the two kinds must leave through the
    // same device.
    for (auto [kind, id] : {std::pair{"access", "198.51.100.30"}, {"vpn", "v1"}}) {
        auto r = probe(kind, id);
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(decoded(r, "output_b64"), "100.64.5.1\n") << kind;
        EXPECT_EQ(leftovers(), "") << kind;
    }
}

TEST_F(Exits, APPPDeviceWithoutIPv6IsProbedOverIPv4) {
    tunnelUp();
    if (HasFatalFailure()) return;
    // This must follow tunnelUp(): the sysctl key exists only while the device does.
    must("sysctl -qw net.ipv6.conf.pptp-vpn.disable_ipv6=1");
    install(configuration({R"({"source":"198.51.100.30","mode":"ppp","network":"vpn"})"}));
    auto r = probe("access", "198.51.100.30");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(decoded(r, "output_b64"), "100.64.5.1\n");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Exits, AFailingIPv4RouteThroughTheDeviceRemovesTheBlackholeAgainAndFails) {
    tunnelUp();
    if (HasFatalFailure()) return;
    // The network was brought up first, so the probe gets past the connection check and fails only
    // when the kernel refuses a route through a device that is down.
    must("ip link set pptp-vpn down");
    install(configuration({R"({"source":"198.51.100.30","mode":"ppp","network":"vpn"})"}));
    auto r = probe("access", "198.51.100.30");
    EXPECT_EQ(r["ok"], false);
    // Only the start is compared, as the rest is the ip command's own wording.
    EXPECT_EQ(r.value("error", "").rfind("ip -4 route add table 45999 default dev pptp-vpn metric 10: exit status 2: ", 0),
              0u)
        << r.dump();
    EXPECT_FALSE(r.contains("tool"));
    // leftovers() lists table 45999 for both address families, so a blackhole route left there
    // would show up.
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Exits, PPPExitsThatAreNotConnectedFailBeforeAnySetUp) {
    // Both networks are declared but not brought up, unlike in tunnelUp().
    ASSERT_TRUE(router.writeFile("/etc/config/network", "config interface 'vpn'\n\toption proto 'pptp'\n"
                                                        "config interface 'sec'\n\toption proto 'l2tp'\n"));
    install(configuration({R"({"source":"198.51.100.30","mode":"ppp","network":"vpn"})"},
                          {R"({"id":"l1","name":"l1","mode":"l2tp","network":"sec","server":"192.0.2.9",)"
                           R"("peer":"192.0.2.9","username":"u","password":"p","psk":"k"})",
                           socksNode("n1", "v1"), pptpNode("v1", "vpn")}));
    auto down = probe("access", "198.51.100.30");
    EXPECT_EQ(down["error"], "PPP 隧道未连接") << down.dump();
    auto pre = probe("node", "n1");
    EXPECT_EQ(pre["error"], "前置 PPP v1 未连接") << pre.dump();
    // The L2TP network is up, but strongSwan holds no SA for it.
    ASSERT_TRUE(router.writeFile("/var/run/netifd-standin/up.json", R"({"sec":{"device":"veth"}})"));
    must("ubus call network.interface.sec up");
    auto noSA = probe("vpn", "l1");
    EXPECT_EQ(noSA["error"], "L2TP/IPsec 安全关联未建立") << noSA.dump();
    // The "?" makes a missing log fail too: the log must exist and be empty, so no probe sent a
    // request to a site.
    EXPECT_EQ(router.readFile(content::requestLog).value_or("?"), "");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Exits, AProxyNodeBehindAPPPPreNodeReachesItsServerThroughTheTunnelUnderTheProbeMark) {
    tunnelUp();
    if (HasFatalFailure()) return;
    startNode();
    if (HasFatalFailure()) return;
    install(configuration({}, {socksNode("n1", "v1"), pptpNode("v1", "vpn")}));
    auto r = probe("node", "n1");
    EXPECT_EQ(r["ok"], true) << r.dump();
    // This is the same answer as without a tunnel, since the node does the fetching; only the
    // source address checked below proves the path.
    EXPECT_EQ(decoded(r, "output_b64"), "203.0.113.80\n");
    // The node was reached from the tunnel's address.
    auto sources = nodeSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].rfind("100.64.5.1:", 0), 0u) << sources[0];
    // The temporary core marked its connection to the node with the probe mark.
    auto events = router.readFile(coreEvents).value_or("");
    // A plain text search, so the space after the colon counts. The log is that of the router's
    // core, not the node's, and a missing one reads as empty and fails.
    EXPECT_NE(events.find(R"("mark": 1399849215)"), std::string::npos) << events;
    EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace ovelix::test::probetest
