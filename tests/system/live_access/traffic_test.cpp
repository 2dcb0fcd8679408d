// LAN clients' traffic across live updates: an open stream of a kept rule
// goes on byte for byte, a cut rule's stream ends with its tracked flow, and
// a slot freed by a cut and taken by a proxied rule sends that rule's traffic
// to its core, not by the earlier holder's verdict.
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

}  // namespace
}  // namespace ovelix::controller
