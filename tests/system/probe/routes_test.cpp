// The probe routes of a PPP device in a private kernel: what is added, what a
// failure leaves, and what the undo removes.
#include <gtest/gtest.h>

#include "store/probe.h"
#include "support/private_kernel.h"

namespace ovelix::store {
namespace {

// A veth end named ppp9 stands in for the PPP device. The tests call addPPPProbeRoutes on it and
// compare the text of state() after the set-up and after the returned undo.
class PPPProbeRoutes : public ktest::privateKernel {
protected:
    void SetUp() override {
        privateKernel::SetUp();
        // Both ends must be up: a veth end has no carrier while its peer is down, and ip would
        // then mark the routes in the text compared below.
        ktest::sh("ip link add ppp9 type veth peer name ppp9p && ip addr add 100.64.9.1 peer 100.64.9.2 dev ppp9 && "
                  "ip link set ppp9 up && ip link set ppp9p up");
    }
    static std::string state() {
        return ktest::sh("for f in -4 -6; do ip $f rule show | grep '^11200:'; "
                         "ip $f route show table 45999 2>/dev/null; done; true");
    }
};

TEST_F(PPPProbeRoutes, BothFamiliesGetBlackholeDeviceRouteAndRuleAndTheUndoRemovesThem) {
    auto undo = addPPPProbeRoutes("ppp9");
    ASSERT_TRUE(undo) << undo.error().text();
    // In each family the device route's metric 10 wins over the blackhole's 32760. The blackhole
    // takes over when the device route is gone, so the lookup ends there instead of going on to
    // later rules.
    EXPECT_EQ(state(), "11200:\tfrom all oif ppp9 lookup 45999\n"
                       "default dev ppp9 scope link metric 10 \n"
                       "blackhole default metric 32760 \n"
                       "11200:\tfrom all oif ppp9 lookup 45999\n"
                       "default dev ppp9 metric 10 pref medium\n"
                       "blackhole default dev lo metric 32760 pref medium\n");
    (*undo)();
    EXPECT_EQ(state(), "");
}

TEST_F(PPPProbeRoutes, ASecondSetUpFailsAtTheBlackholeAndLeavesTheFirstAlone) {
    auto first = addPPPProbeRoutes("ppp9");
    ASSERT_TRUE(first);
    const std::string installed = state();
    auto second = addPPPProbeRoutes("ppp9");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text().rfind("ip -4 route add table 45999 blackhole default metric 32760: exit status 2: ", 0),
              0u)
        << second.error().text();
    // The failed call must undo only its own steps. Removing the shared table's entries here would
    // cut off the first probe.
    EXPECT_EQ(state(), installed);
    (*first)();
    EXPECT_EQ(state(), "");
}

TEST_F(PPPProbeRoutes, AMissingIPv6RouteIsToleratedAndAFailingIPv4OneUndoesTheBlackhole) {
    ktest::sh("sysctl -qw net.ipv6.conf.ppp9.disable_ipv6=1");
    auto v4only = addPPPProbeRoutes("ppp9");
    ASSERT_TRUE(v4only) << v4only.error().text();
    EXPECT_EQ(ktest::sh("ip -6 route show table 45999"), "blackhole default dev lo metric 32760 pref medium\n");
    (*v4only)();
    EXPECT_EQ(state(), "");

    // IPv4 is refused on a device that is down. The blackhole was added before that, so the empty
    // state shows it was taken back.
    ktest::sh("ip link set ppp9 down");
    auto down = addPPPProbeRoutes("ppp9");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text().rfind("ip -4 route add table 45999 default dev ppp9 metric 10: exit status 2: ", 0),
              0u)
        << down.error().text();
    EXPECT_EQ(state(), "");
}

}  // namespace
}  // namespace ovelix::store
