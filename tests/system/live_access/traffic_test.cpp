// LAN clients' traffic across live updates: an open stream of a kept rule
// goes on byte for byte, a cut rule's stream ends with its tracked flow, and
// a slot freed by a cut and taken by a proxied rule sends that rule's traffic
// to its core, not by the earlier holder's verdict.
#include <regex>

#include "fixtures/nodes.h"
#include "system/live_access/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

class Traffic : public liveAccessTest {
protected:
    void SetUp() override {
        liveAccessTest::SetUp();
        if (HasFatalFailure()) return;
        addUpstream();
        if (HasFatalFailure()) return;
        addClient("c10", "198.51.100.10");
        addClient("c11", "198.51.100.11");
    }
};

TEST_F(Traffic, StreamOfAnUnchangedRuleSurvivesAnUpdate) {
    const config::config c = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
    start(c);
    holdStream("c10", "proxied");
    holdStream("c11", "direct");
    const int pid = workerPid(0);

    config::config after = c;
    after.mutableRules().push_back(socksRule("198.51.100.12"));
    after.BlockList = {"blocked.example"};
    ASSERT_TRUE(update(after));
    EXPECT_EQ(workerPid(0), pid);
    EXPECT_EQ(slotOf("198.51.100.12"), 2);

    for (const char* name : {"proxied", "direct"}) {
        auto [out, status] = finishStream(name);
        EXPECT_EQ(out, "one\ntwo\n") << name;
        EXPECT_EQ(status, "0\n") << name << ": " << out;
    }
    // The proxied stream went through slot 0's worker and is still tracked under its mark.
    auto seen = coreConnectionsFrom("198.51.100.10");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["pid"], pid);
    EXPECT_TRUE(flowTracked(0));
}

TEST_F(Traffic, StreamOfACutRuleEndsAndItsFlowIsDeleted) {
    const config::config c = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
    start(c);
    holdStream("c10", "proxied");
    ASSERT_TRUE(flowTracked(0));

    config::config after = c;
    after.mutableRules()[0].Port = 1090;  // its own exit changed: cut
    ASSERT_TRUE(update(after));
    EXPECT_EQ(slotOf("198.51.100.10"), 2);
    EXPECT_FALSE(flowTracked(0));

    auto [out, status] = finishStream("proxied");
    EXPECT_NE(status, "0\n") << out;
    EXPECT_EQ(out.find("two"), std::string::npos) << out;
    EXPECT_FALSE(flowTracked(0));
}

TEST_F(Traffic, ProxiedRuleInASlotFreedByACutDirectRuleReachesItsCore) {
    config::config c = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
    start(c);
    // The direct rule is removed (cut: slot 1 is free again) ...
    config::config without = c;
    without.mutableRules().pop_back();
    ASSERT_TRUE(update(without));
    EXPECT_FALSE(chain("client_1").has_value());
    // ... and the same client comes back as a proxied rule, into slot 1.
    config::config proxied = without;
    proxied.mutableRules().push_back(socksRule("198.51.100.11"));
    ASSERT_TRUE(update(proxied));
    ASSERT_EQ(slotOf("198.51.100.11"), 1);
    const std::string own = chain("client_1").value_or("");
    EXPECT_EQ(own.find("0x7e000000"), std::string::npos) << own;

    auto echo = sh(fmt::format("ip netns exec c11 {}/probe tcp 203.0.113.10 7 through-core", hosts));
    EXPECT_EQ(echo.out, "through-core\n");
    auto seen = coreConnectionsFrom("198.51.100.11");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["pid"], workerPid(1));
    EXPECT_EQ(seen[0]["destination"], "203.0.113.10:7");
}

// A PPP rule's chains decide by its lists what its core never sees: other
// protocols, and DNS left direct. A live update that keeps the rule changes
// those decisions at once (its tunnel is down here, so what is not direct
// goes nowhere), while its worker and an open stream of it stay.
TEST_F(Traffic, KeptPPPRuleFollowsItsNewListsAtOnceAndKeepsItsStream) {
    addClient("c12", "198.51.100.12");
    auto dns = sh(fmt::format("ip netns exec up timeout 120 {}/servers --ready /run/t/dns.ready udp-echo:53 "
                              "</dev/null >/run/t/dns.log 2>&1 &",
                              hosts));
    ASSERT_TRUE(dns.ok) << dns.out;
    ASSERT_TRUE(pollUntil([] { return fs::exists("/run/t/dns.ready"); })) << readFile("/run/t/dns.log");
    config::rule viaTunnel;
    viaTunnel.Source = "198.51.100.12";
    viaTunnel.Mode = "node";
    viaTunnel.Node = "vpn1";
    viaTunnel.DNS = "direct";
    config::config c = withRules({viaTunnel});
    c.Nodes = {fixtures::pptpNode("vpn1", "192.0.2.60")};
    c.DirectList = {"203.0.113.10"};
    start(c);
    const int pid = workerPid(0);
    ASSERT_TRUE(alive(pid));
    auto ping = [](const std::string& to) { return sh("ip netns exec c12 ping -c 1 -W 1 " + to).ok; };
    auto query = [] {
        auto r = sh(fmt::format("ip netns exec c12 timeout 1 {}/probe udp 203.0.113.10 53 query", hosts));
        return r.ok ? r.out : std::string();
    };
    ASSERT_TRUE(ping("203.0.113.10")) << "a direct destination leaves directly";
    ASSERT_EQ(query(), "query\n");
    holdStream("c12", "kept");

    config::config after = c;
    after.DirectList = {};
    after.BlockList = {"192.0.2.2"};
    auto updated = update(after);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(slotOf("198.51.100.12"), 0);
    EXPECT_EQ(workerPid(0), pid);

    EXPECT_FALSE(ping("203.0.113.10")) << "no longer direct";
    EXPECT_EQ(query(), "") << "DNS no longer direct";
    EXPECT_FALSE(ping("192.0.2.2"));
    const std::string own = chain("client_0").value_or("");
    EXPECT_TRUE(std::regex_search(own, std::regex("ip daddr 192\\.0\\.2\\.2 counter packets [1-9][0-9]* bytes [0-9]+ drop")))
        << own;
    EXPECT_EQ(own.find("203.0.113.10"), std::string::npos) << own;

    auto [out, status] = finishStream("kept");
    EXPECT_EQ(out, "one\ntwo\n");
    EXPECT_EQ(status, "0\n") << out;
    EXPECT_TRUE(flowTracked(0));
}

}  // namespace
}  // namespace ovelix::controller
