// A probe killed midway (as rpcd kills a plugin at its time limit) leaves
// its rules, routes and directories; its children end with it. The next
// probe removes what it left before it sets anything up, and touches nothing
// else.
#include "system/probe/fixture.h"

namespace ovelix::test::probetest {
namespace {

class Leftovers : public probeRouter {};

TEST_F(Leftovers, AKilledProbeTakesItsChildrenAlongAndTheNextProbeRemovesWhatItLeft) {
    tunnelUp();
    if (HasFatalFailure()) return;
    startNode();
    if (HasFatalFailure()) return;
    install(configuration({R"({"source":"198.51.100.30","mode":"ppp","network":"vpn"})"},
                          {socksNode("n1", "v1"), pptpNode("v1", "vpn")}));
    // curl hangs, so the probe is caught with everything set up.
    curlWrapper("exec sleep 60");
    must(fmt::format("SINGBOX_STANDIN_DNS={} setsid {} node n1 </dev/null >/dev/null 2>&1 & echo $! > /run/t/probe.pid",
                     dnsFixture, runProbeTool));
    ASSERT_TRUE(pollRouter(router, "ip rule show | grep -q '^11199:' && pgrep -x sleep >/dev/null && "
                                   "ls -d /tmp/ov-http-probe-* >/dev/null 2>&1"));
    must("kill -KILL $(cat /run/t/probe.pid)");
    // The core and curl got their parent-death signal.
    ASSERT_TRUE(pollRouter(router, "! pgrep -x sleep >/dev/null && ! pgrep -f 'sing-box run -c /tm[p]/' >/dev/null"))
        << router.run("ps -ef").out;
    auto left = leftovers();
    EXPECT_NE(left.find("rule -4: 11199:"), std::string::npos) << left;
    EXPECT_NE(left.find("route -4 table 45998: default dev pptp-vpn"), std::string::npos) << left;
    EXPECT_NE(left.find("directory: /tmp/ov-probe-"), std::string::npos) << left;
    EXPECT_NE(left.find("directory: /tmp/ov-http-probe-"), std::string::npos) << left;

    must("rm /usr/sbin/curl");
    // Either road would fail at its routing slot without the clean-up.
    auto again = probe("node", "n1");
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(leftovers(), "");
    must("ip rule add pref 11200 oif pptp-vpn lookup 45999 && ip route add table 45999 blackhole default");
    auto ppp = probe("access", "198.51.100.30");
    EXPECT_EQ(ppp["ok"], true) << ppp.dump();
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Leftovers, ARecordedCoreIsEndedOnlyByItsIdentityAndOnlyThisUsersDirectoriesGo) {
    install(configuration({R"({"source":"198.51.100.20","mode":"direct"})"}));
    // Three processes named in core records: one as recorded, one with
    // another start time, one recorded in a directory of another user.
    must(R"sh(start() { awk '{print $22}' /proc/$1/stat; }
for n in recorded decoy foreign; do setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > /run/t/$n.pid; done
mkdir -m 0700 /tmp/ov-probe-111 /tmp/ov-probe-222 /tmp/ov-probe-333 /tmp/ov-http-probe-444
p=$(cat /run/t/recorded.pid); echo "$p $(start $p)" > /tmp/ov-probe-111/core.pid
p=$(cat /run/t/decoy.pid); echo "$p $(($(start $p) + 1))" > /tmp/ov-probe-222/core.pid
p=$(cat /run/t/foreign.pid); echo "$p $(start $p)" > /tmp/ov-probe-333/core.pid
chown -R nobody /tmp/ov-probe-333
ip rule add pref 11199 fwmark 0x537000ff lookup 45998
ip -6 rule add pref 11199 fwmark 0x537000ff lookup 45998
ip rule add pref 11200 lookup 100
ip -6 route add table 45999 blackhole default
ip route add table 45998 blackhole default)sh");
    auto r = probe("access", "198.51.100.20");
    EXPECT_EQ(r["ok"], true) << r.dump();
    auto alive = [&](const char* name) {
        return router.run(fmt::format("kill -0 $(cat /run/t/{}.pid)", name)).status == 0;
    };
    EXPECT_TRUE(pollRouter(router, "! kill -0 $(cat /run/t/recorded.pid) 2>/dev/null"));
    EXPECT_TRUE(alive("decoy"));
    EXPECT_TRUE(alive("foreign"));
    // A rule of the preference that looks up another table is not the probe's.
    EXPECT_EQ(router.run("ip rule show pref 11200").out, "11200:\tfrom all lookup 100\n");
    must("ip rule del pref 11200 lookup 100");
    EXPECT_EQ(leftovers(), "directory: /tmp/ov-probe-333\n");
}

}  // namespace
}  // namespace ovelix::test::probetest
