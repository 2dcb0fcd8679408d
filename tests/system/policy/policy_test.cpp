// Policy routes on a real kernel: each case has a network namespace of its
// own, so `ip` and `conntrack` act on private state, and /run is a private tmpfs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "system/command.h"
#include "support/private_kernel.h"
#include "config/mark_plan.h"
#include "base/process.h"
#include "runtime/conntrack.h"
#include "runtime/nested_pptp.h"
#include "runtime/policy.h"

using namespace ovelix;
using runtime::policy;

namespace {

using ktest::sh;
using ktest::ubusReplies;

class PolicyRouting : public ktest::privateKernel {};

config::rule socksRule(std::string source) {
    config::rule r;
    r.Mode = "socks";
    r.Source = std::move(source);
    return r;
}

// Sets no Network, so the cases take the interface name from the policies built for the rule.
config::rule pptpRule(bool ipv6) {
    config::rule r;
    r.Mode = "pptp";
    r.Source = "192.168.1.20";
    r.Server = "198.51.100.7";
    r.Username = "u";
    r.Password = "p";
    r.IPv6 = ipv6;
    return r;
}

}  // namespace

TEST_F(PolicyRouting, PoliciesFollowTheSourceFamilyAndThePreNode) {
    auto v4 = runtime::accessPolicies(5, socksRule("192.168.1.20"), std::nullopt);
    ASSERT_EQ(v4.size(), 1u);
    // The slot number is the tail of every identifier: slot 5 gives mark 0x53420005, table 46005
    // and preference 10105. A socks rule needs this one policy, for the family of its source
    // address.
    EXPECT_EQ(v4[0], (policy{"-4", "0x53420005", "46005", "10105", "0.0.0.0/0", "", "", false}));

    // A PPTP pre-node adds its exit policies to the tproxy policy, one for each family. The
    // pre-node has IPv6 off, so its IPv6 entry only blocks.
    auto chained = runtime::accessPolicies(5, socksRule("192.168.1.20"), pptpRule(false));
    ASSERT_EQ(chained.size(), 3u);
    // In an exit mark the slot stands before the trailing ff: slot 5 gives 0x536005ff, with table
    // 47005 and preference 11505.
    EXPECT_EQ(chained[1].mark, "0x536005ff");
    EXPECT_EQ(chained[1].table, "47005");
    EXPECT_EQ(chained[1].pref, "11505");
    EXPECT_FALSE(chained[1].network.empty());
    EXPECT_EQ(chained[2].family, "-6");
    EXPECT_TRUE(chained[2].blockOnly);

    // The source is an IPv6 address, so the single tproxy policy moves to the IPv6 family.
    auto v6 = runtime::accessPolicies(1, socksRule("2001:db8::20"), std::nullopt);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].family, "-6");

    // A PPP exit without IPv6 has no IPv6 tproxy policy, only the blocking table.
    auto ppp = runtime::accessPolicies(0, pptpRule(false), std::nullopt);
    // The three are the IPv4 tproxy policy, the IPv4 exit and the IPv6 block, in that order. Later
    // cases rely on it when they take index 1 as the exit that gets a device.
    ASSERT_EQ(ppp.size(), 3u);
    EXPECT_EQ(ppp[0].family, "-4");
    EXPECT_TRUE(ppp[2].blockOnly);

    config::rule direct;
    direct.Mode = "direct";
    direct.Source = "192.168.1.30";
    // A direct rule has neither a tproxy flow nor a PPP exit to route, so the list is empty rather
    // than an error.
    EXPECT_TRUE(runtime::accessPolicies(2, direct, std::nullopt).empty());
}

TEST_F(PolicyRouting, ForwardPoliciesOnlyForPPPExits) {
    config::forward f;
    f.ID = "f1";
    f.Port = 1080;
    f.Node = "n1";
    config::node n;
    // A node derives from a rule, and the cast assigns just that base part. The node's own fields,
    // such as ID, are set separately.
    static_cast<config::rule&>(n) = pptpRule(true);
    n.ID = "n1";
    auto p = runtime::forwardPolicies(3, f, n, std::nullopt);
    // A forward has no tproxy policy, so the two entries are the IPv4 and IPv6 sides of the exit.
    // Slot 3 gives mark 0x535003ff, table 48003 and preference 12503, apart from the ranges of the
    // access rules.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].mark, "0x535003ff");
    EXPECT_EQ(p[0].table, "48003");
    EXPECT_EQ(p[0].pref, "12503");
    // The node has IPv6 on, so the second entry is a real route and not a block.
    EXPECT_FALSE(p[1].blockOnly);

    config::node socks;
    socks.Mode = "socks";
    socks.ID = "s1";
    EXPECT_EQ(runtime::forwardPolicies(3, f, socks, n).size(), 2u) << "the pre-node takes the node's place";
    EXPECT_TRUE(runtime::forwardPolicies(3, f, socks, std::nullopt).empty());
    // Bypass and Disabled each empty the list alone, so Bypass is cleared again before Disabled is
    // tried.
    f.Bypass = true;
    EXPECT_TRUE(runtime::forwardPolicies(3, f, n, std::nullopt).empty());
    f.Bypass = false;
    f.Disabled = true;
    EXPECT_TRUE(runtime::forwardPolicies(3, f, n, std::nullopt).empty());
}

TEST_F(PolicyRouting, InstallAndRemoveBothFamilies) {
    // With IPv6 on, slot 7 gets policies in both families for the tproxy side and for the exit
    // side.
    auto policies = runtime::accessPolicies(7, pptpRule(true), std::nullopt);
    std::vector<std::function<void()>> removers;
    for (const auto& p : policies) {
        auto installed = p.install();
        ASSERT_TRUE(installed) << installed.error().text();
        // A successful install returns the function that undoes it. The removers are kept in order
        // of installation and run in reverse.
        removers.push_back(*installed);
    }
    EXPECT_NE(sh("ip -4 rule show").find("10107:\tfrom all fwmark 0x53420007 lookup 46007"), std::string::npos);
    EXPECT_NE(sh("ip -6 rule show").find("11507:\tfrom all fwmark 0x536007ff lookup 47007"), std::string::npos);
    // The tproxy table holds a local default route on lo, so marked packets are delivered to this
    // host instead of being forwarded.
    EXPECT_NE(sh("ip -4 route show table 46007 type local").find("local default dev lo"), std::string::npos);
    // Until a tunnel device is known, the exit table holds just a blackhole. Marked packets are
    // dropped there instead of falling through to a later rule and leaving by the normal uplink.
    EXPECT_NE(sh("ip -6 route show table 47007").find("blackhole default"), std::string::npos);
    // The blackhole has the poor metric 32760, which lets a device route with metric 10 win
    // without the blackhole being removed.
    EXPECT_NE(sh("ip -4 route show table 47007").find("metric 32760"), std::string::npos);
    for (auto it = removers.rbegin(); it != removers.rend(); ++it) (*it)();
    EXPECT_EQ(sh("ip -4 rule show; ip -6 rule show").find("fwmark"), std::string::npos);
    // The text is a prefix, so it matches table 47007 in either family.
    EXPECT_EQ(sh("ip -4 route show table all; ip -6 route show table all").find("table 4700"), std::string::npos);
}

TEST_F(PolicyRouting, SlotAndTableInUseAreRefused) {
    auto p = runtime::accessPolicies(5, socksRule("192.168.1.20"), std::nullopt)[0];
    // This rule has another preference and no mark. That it looks up table 46005 is enough for the
    // refusal.
    sh("ip -4 rule add pref 20000 from 192.0.2.1 lookup 46005");
    auto taken = p.install();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "routing slot 46005 is already in use");
    // The foreign rule goes first, so that the next refusal can come from the route alone.
    sh("ip -4 rule del pref 20000");

    // Now no rule points at the table, but it already holds a route, which gives the second
    // message.
    sh("ip -4 route add 192.0.2.0/24 dev lo table 46005");
    auto busy = p.install();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "routing table 46005 is already in use");
    EXPECT_EQ(sh("ip -4 rule show").find("46005"), std::string::npos) << "a refusal changes nothing";
}

TEST_F(PolicyRouting, FailedRuleRemovesTheRouteItAdded) {
    // The local route can be added, but the preference makes the rule command fail. That leaves
    // install with a half-made policy to undo.
    policy p{"-4", "0x53420009", "46009", "not-a-number", "0.0.0.0/0", "", "", false};
    auto installed = p.install();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().text().find("ip -4 rule add pref not-a-number"), std::string::npos);
    EXPECT_EQ(sh("ip -4 route show table 46009 type local"), "");
}

TEST_F(PolicyRouting, RefreshMovesTheDefaultRouteToTheTunnelDeviceAndBack) {
    // The tunnel device is a veth whose peer namespace stands in for the far end.
    sh("ip netns add peer && ip link add pptp-x type veth peer name far netns peer && "
       "ip addr add 198.51.100.1/30 dev pptp-x && ip link set pptp-x up && "
       "ip -n peer addr add 198.51.100.2/30 dev far && ip -n peer addr add 203.0.113.9/32 dev far && "
       "ip -n peer link set far up && ip -n peer link set lo up && "
       "ip netns exec peer nft 'add table inet t; add chain inet t c { type filter hook input priority 0; }; "
       "add rule inet t c udp dport 9 counter'");
    auto rule = pptpRule(false);
    auto policies = runtime::accessPolicies(0, rule, std::nullopt);
    std::vector<std::function<void()>> removers;
    for (const auto& p : policies) removers.push_back(*p.install());
    std::string network = policies[1].network;
    ubusReplies("{\"network.interface." + network +
                "\":{\"status\":{\"up\":true,\"proto\":\"pptp\",\"l3_device\":\"pptp-x\"}}}");

    // The pass object remembers the device found for each network, so one object stands for one
    // look at netifd.
    runtime::routePass cache;
    runtime::refreshRoutes(policies, cache);
    EXPECT_EQ(cache.devices[network], "pptp-x");
    EXPECT_EQ(policies[1].device, "pptp-x");
    EXPECT_EQ(policies[2].device, "") << "a block-only table never gets a device route";
    // Metric 10 beats the blackhole's 32760, so the tunnel carries the traffic while its route
    // exists.
    EXPECT_NE(sh("ip -4 route show table 47000").find("default dev pptp-x scope link metric 10"), std::string::npos);
    EXPECT_TRUE(runtime::tunnelUsedByRoutingPolicy(network));

    // A packet with the slot's PPP mark leaves through the tunnel device.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // SO_MARK puts the mark on the packets of this socket, and the policy rule then selects table
    // 47000. Setting it needs network administration rights.
    std::uint32_t mark = config::pppAccessMark(0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9)};
    // The address lies outside the /30 on the tunnel link, so reaching it takes the default route
    // and not the connected one.
    inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
    for (int i = 0; i < 3; ++i) sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        // The peer's ruleset has a single counter, so the text "counter packets 0" disappears with
        // the first datagram. The loop sleeps for at most one second in total, 50 times 20 ms.
        arrived = sh("ip netns exec peer nft list ruleset").find("counter packets 0") == std::string::npos;
        if (!arrived) usleep(20000);
    }
    EXPECT_TRUE(arrived) << "marked packets did not reach the far end";

    // The device goes: the next pass leaves only the blackhole.
    sh("ip link del pptp-x");
    ubusReplies("{\"network.interface." + network + "\":{\"status\":{\"up\":false,\"proto\":\"pptp\"}}}");
    // A used pass still holds pptp-x for this network, so the changed state needs an empty one.
    cache = {};
    runtime::refreshRoutes(policies, cache);
    EXPECT_EQ(policies[1].device, "");
    std::string table = sh("ip -4 route show table 47000");
    EXPECT_EQ(table.find("dev pptp-x"), std::string::npos);
    EXPECT_NE(table.find("blackhole default"), std::string::npos);
    for (auto it = removers.rbegin(); it != removers.rend(); ++it) (*it)();
    EXPECT_EQ(sh("ip -4 route show table all").find("table 47000"), std::string::npos);
}

TEST_F(PolicyRouting, UpkeepReplacesADeviceRouteOnlyWhenTheKernelsDiffers) {
    sh("ip link add pptp-x type veth peer name x-far && ip link add other type veth peer name o-far && "
       "for d in pptp-x x-far other o-far; do ip link set $d up; done");
    // Two slots of one network: one look at netifd serves both.
    std::vector<policy> policies;
    std::vector<std::function<void()>> removers;
    // Each slot adds three policies, so index 1 is the IPv4 exit of slot 0 and index 4 that of
    // slot 1.
    for (int slot : {0, 1})
        for (const auto& p : runtime::accessPolicies(slot, pptpRule(false), std::nullopt)) {
            removers.push_back(*p.install());
            policies.push_back(p);
        }
    const std::string network = policies[1].network;
    ubusReplies("{\"network.interface." + network +
                "\":{\"status\":{\"up\":true,\"proto\":\"pptp\",\"l3_device\":\"pptp-x\"}}}");
    runtime::routePass first;
    runtime::refreshRoutes(policies, first);
    for (const char* table : {"47000", "47001"})
        ASSERT_NE(sh(std::string("ip -4 route show table ") + table).find("default dev pptp-x"), std::string::npos);

    // The ip calls of each later pass, logged on their way to the real tool.
    std::string realIp = sh("command -v ip");
    // The output of sh ends in a newline, which would break the exec line of the wrapper. The real
    // path is also looked up before the wrapper exists, as the wrapper would otherwise call
    // itself.
    realIp.pop_back();
    const std::string log = "/run/test-ip-calls.log";
    std::ofstream("/run/test-bin/ip") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << log << "\nexec " << realIp
                                      << " \"$@\"\n";
    std::filesystem::permissions("/run/test-bin/ip", std::filesystem::perms(0755));
    // Empties both logs and uses a new pass object, so the returned text holds the ip calls of
    // this one pass.
    auto pass = [&] {
        std::ofstream(log, std::ios::trunc);
        std::ofstream(ktest::ubusLog, std::ios::trunc);
        runtime::routePass fresh;
        runtime::refreshRoutes(policies, fresh);
        return ktest::readText(log);
    };
    // An empty log also means that the comparison with the kernel's routes ran no ip command.
    EXPECT_EQ(pass(), "") << "routes in force are left alone";
    // Two slots share the network, yet the log holds one dump and no status call.
    EXPECT_EQ(ktest::readText(ktest::ubusLog), "{\"tool\": \"ubus\", \"argv\": [\"call\", \"network.interface\", "
                                                "\"dump\"], \"rc\": 0}\n");

    // Removed by hand, or pointed elsewhere: put back on the next pass.
    sh("ip -4 route del default table 47000 metric 10 dev pptp-x && "
       "ip -4 route replace default table 47001 metric 10 dev other");
    // Table 47000 lost its route and 47001 points at the wrong device. The same replace command
    // mends both, since it adds a missing route and overwrites one with the same metric.
    EXPECT_EQ(pass(), "-4 route replace default table 47000 metric 10 dev pptp-x\n"
                      "-4 route replace default table 47001 metric 10 dev pptp-x\n");
    std::filesystem::remove("/run/test-bin/ip");
    for (const char* table : {"47000", "47001"})
        EXPECT_NE(sh(std::string("ip -4 route show table ") + table).find("default dev pptp-x"), std::string::npos);

    // Without the dump, each network is asked for its own status.
    setenv("UBUS_STANDIN_FAIL", "network.interface.dump", 1);
    std::ofstream(ktest::ubusLog, std::ios::trunc);
    runtime::routePass fallback;
    runtime::refreshRoutes(policies, fallback);
    unsetenv("UBUS_STANDIN_FAIL");
    EXPECT_EQ(fallback.devices[network], "pptp-x");
    EXPECT_NE(ktest::readText(ktest::ubusLog).find("\"network.interface." + network + "\", \"status\""),
              std::string::npos);

    // The empty name stands for no tunnel device. The results are ignored because this is cleanup
    // before the removers run.
    for (auto& p : policies) (void)p.refresh("");
    for (auto it = removers.rbegin(); it != removers.rend(); ++it) (*it)();
}

TEST_F(PolicyRouting, TunnelRoutedOnlyOutsideTheSystemTablesIsNotInUse) {
    // pptp-y has routes in table 100 only; another device's route in one of
    // the system's tables must not count for it.
    sh("ip link add pptp-y type veth peer name y-far && ip link add pptp-z type veth peer name z-far && "
       "for d in pptp-y y-far pptp-z z-far; do ip link set $d up; done && "
       "ip -4 route add 203.0.113.0/24 dev pptp-y table 100 && ip -6 route add 2001:db8:1::/64 dev pptp-y table 100 && "
       "ip -4 route add 198.51.100.0/24 dev pptp-z table 47001");
    // netifd reports the interface as up on pptp-y, so a negative answer has to come from the
    // routes and not from a missing device.
    ubusReplies(R"({"network.interface.vpn":{"status":{"up":true,"proto":"pptp","l3_device":"pptp-y"}}})");
    // The answer's ip calls, logged on their way to the real tool.
    std::string realIp = sh("command -v ip");
    realIp.pop_back();
    const std::string wrapper = "/run/test-bin/ip", log = "/run/test-ip-calls.log";
    std::ofstream(log, std::ios::trunc);
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << log << "\nexec " << realIp << " \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
    bool used = runtime::tunnelUsedByRoutingPolicy("vpn");
    std::filesystem::remove(wrapper);
    EXPECT_FALSE(used);
    // One listing per family, filtered by device, is enough. The filter keeps the route of pptp-z
    // in table 47001 out of the answer.
    EXPECT_EQ(ktest::readText(log), "-4 route show table all dev pptp-y\n-6 route show table all dev pptp-y\n");
}

TEST_F(PolicyRouting, CurrentDeviceNeedsAnUpPPPInterfaceWithAValidName) {
    // An empty device means the status is refused. Key names match in any letter case, but the
    // values are strict: "yes" is not true, and the number 7 is not a name. The 21-character name
    // exceeds the 15 that Linux allows for an interface.
    struct testCase {
        const char* status;
        const char* device;
    } cases[] = {
        {R"({"up":true,"proto":"pptp","l3_device":"pptp-vpn"})", "pptp-vpn"},
        {R"({"up":true,"proto":"ov_l2tp","l3_device":"l2tp-vpn"})", "l2tp-vpn"},
        {R"({"up":true,"proto":"dhcp","l3_device":"eth1"})", ""},
        {R"({"up":false,"proto":"pptp","l3_device":"pptp-vpn"})", ""},
        {R"({"up":true,"proto":"pptp","l3_device":"pptp vpn;rm"})", ""},
        {R"({"up":true,"proto":"pptp","l3_device":"a-name-longer-than-15"})", ""},
        {R"({"up":"yes","proto":"pptp","l3_device":"pptp-vpn"})", ""},
        {R"({"Up":true,"PROTO":"pptp","L3_Device":"pptp-vpn"})", "pptp-vpn"},
        {R"({"up":true,"proto":"pptp","l3_device":7})", ""},
    };
    for (const auto& c : cases) {
        ubusReplies(std::string("{\"network.interface.vpn\":{\"status\":") + c.status + "}}");
        EXPECT_EQ(runtime::currentDevice("vpn"), c.device) << c.status;
    }
    ubusReplies("{}");
    EXPECT_EQ(runtime::currentDevice("vpn"), "") << "an interface unknown to netifd";
}

TEST_F(PolicyRouting, NestedPPTPDeviceComesFirst) {
    sh("ip link add pptp-nest type veth peer name nest-far && ip addr add 198.51.100.5/32 dev pptp-nest && "
       "ip link set pptp-nest up");
    // The record pairs a process ID with that process's start time, so a reused ID is not taken
    // for the same process. The test's own process serves as one that is surely alive.
    std::ofstream(std::string("/run/ovelix-nested-pptp-nest"))
        << runtime::nestedPPTPPidText(getpid(), *proc::processStartTime(getpid()));
    // netifd names a different device here, so the result shows which source was used.
    ubusReplies(R"({"network.interface.nest":{"status":{"up":true,"proto":"pptp","l3_device":"pptp-other"}}})");
    EXPECT_EQ(runtime::currentDevice("nest"), "pptp-nest");
    // The record and its process are still there; with the device gone they no longer count.
    sh("ip link del pptp-nest");
    EXPECT_EQ(runtime::currentDevice("nest"), "pptp-other") << "pending nested tunnel falls back to netifd";
    std::filesystem::remove("/run/ovelix-nested-pptp-nest");
}

TEST_F(PolicyRouting, TrackedSlotsAndClearedFlows) {
    // Loopback traffic carrying a slot mark in its connection.
    sh("nft 'add table ip t; add chain ip t o { type filter hook output priority 0; }; "
       "add rule ip t o udp dport 9 ct mark set 0xa5005123'");
    // Nothing needs to listen on port 9: the outgoing datagram itself creates the conntrack entry,
    // and the output rule marks it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9)};
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    auto marks = runtime::trackedSlots();
    ASSERT_TRUE(marks) << marks.error().text();
    // The set holds marks with the low twelve bits cleared, so a flow marked 0xa5005123 appears as
    // 0xa5005000.
    EXPECT_TRUE(marks->contains(0xa5005000u));

    testing::internal::CaptureStderr();
    // Slot 5 has a flow to delete and slot 6 has none, so the silence on stderr covers both
    // outcomes.
    runtime::clearRuleFlows(config::accessFlowMark(5));
    runtime::clearRuleFlows(config::accessFlowMark(6));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing to delete is not a problem";
    // The first set is a snapshot, so the table has to be listed again to see the deletion.
    marks = runtime::trackedSlots();
    ASSERT_TRUE(marks);
    EXPECT_FALSE(marks->contains(0xa5005000u));
}
