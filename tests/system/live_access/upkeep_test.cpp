// The upkeep pass of the running access rules on a real kernel: retired
// rules drain until they are old enough and no tracked connection carries
// their slot mark, then their chains go and their workers stop; a pass that
// cannot read the connections or load its batch drops nothing.
#include <cstdlib>

#include "system/live_access/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

class Upkeep : public liveAccessTest {
protected:
    // Slot 0 (proxied) retired by an update that restarts it into slot 2.
    void startAndRetireSlot0() {
        const config::config c = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
        start(c);
        if (HasFatalFailure()) return;
        retiredPid = workerPid(0);
        auto updated = update(c, {.Access = {"198.51.100.10"}, .Forwards = {}});
        ASSERT_TRUE(updated) << updated.error().text();
        ASSERT_EQ(retiredSlots(), std::set<int>{0});
        ASSERT_EQ(slotOf("198.51.100.10"), 2);
    }

    void pass() {
        runtime::routePass fresh;
        access.refresh(fresh);
    }

    int retiredPid = 0;
};

TEST_F(Upkeep, RetiredRuleDrainsWhileTrackedAndDropsOnceItsFlowsEnd) {
    startAndRetireSlot0();
    access.drainAge = 0ms;
    ASSERT_TRUE(insertFlow(0, 40001));

    pass();
    EXPECT_EQ(retiredSlots(), std::set<int>{0}) << "a tracked connection keeps it draining";
    EXPECT_TRUE(chain("client_0").has_value());
    EXPECT_TRUE(alive(retiredPid));

    ASSERT_TRUE(sh(fmt::format("conntrack -D --mark {}", config::accessFlowMark(0))).ok);
    pass();
    EXPECT_TRUE(access.retired.empty());
    EXPECT_FALSE(chain("client_0").has_value());
    EXPECT_FALSE(chain("client_dns_0").has_value());
    EXPECT_TRUE(pollUntil([&] { return !alive(retiredPid); }));
    EXPECT_FALSE(sh("ip -4 rule show | grep -q 'lookup 46000'").ok) << "its policies are removed";
    // The running rules keep their chains.
    EXPECT_TRUE(chain("client_1").has_value());
    EXPECT_TRUE(chain("client_2").has_value());
}

TEST_F(Upkeep, YoungRetiredRuleStaysWithoutConnections) {
    startAndRetireSlot0();
    pass();  // the default least draining time is far away
    EXPECT_EQ(retiredSlots(), std::set<int>{0});
    EXPECT_TRUE(chain("client_0").has_value());
    EXPECT_TRUE(alive(retiredPid));
}

TEST_F(Upkeep, FailedConnectionListingOrBatchDropsNothingAndTheNextPassDoes) {
    startAndRetireSlot0();
    access.drainAge = 0ms;

    shadow("conntrack", "echo listing refused >&2; exit 2");
    pass();
    EXPECT_EQ(retiredSlots(), std::set<int>{0}) << "unknown connections: nothing is known to have drained";

    unshadow();
    shadow("nft", "case \"$*\" in *-f*) echo batch refused >&2; exit 1;; esac; exec /usr/sbin/nft \"$@\"");
    pass();
    EXPECT_EQ(retiredSlots(), std::set<int>{0}) << "a refused batch keeps the rule";
    EXPECT_TRUE(chain("client_0").has_value());
    EXPECT_TRUE(alive(retiredPid));

    unshadow();
    pass();
    EXPECT_TRUE(access.retired.empty());
    EXPECT_FALSE(chain("client_0").has_value());
}

TEST_F(Upkeep, NewLanAddressReachesTheLanSetAndAnUnchangedPassLoadsNothing) {
    const config::config c = withRules({directRule("198.51.100.11")});
    start(c);
    ASSERT_TRUE(sh("ip addr add 203.0.113.129/25 dev br-lan").ok);
    pass();
    auto set = sh("nft list set inet ovelix lan4");
    EXPECT_NE(set.out.find("203.0.113.128/25"), std::string::npos) << set.out;

    // Nothing changed since: a pass with a refusing nft has nothing to load.
    shadow("nft", "echo called >>/run/t/nft-calls; exit 1");
    pass();
    EXPECT_FALSE(std::filesystem::exists("/run/t/nft-calls")) << readFile("/run/t/nft-calls");
}

}  // namespace
}  // namespace ovelix::controller
