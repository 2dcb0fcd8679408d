// A PPTP tunnel inside an L2TP tunnel, for real: the nested PPTP worker
// ("ovelix nested-pptp") dials a real pptpd through an outer L2TP exit whose
// device the nested mark routes into, hands the kernel PPTP socket to
// Debian's pppd through our test plugin (testbed/pppd-pptp), and pppd
// negotiates MS-CHAPv2 and MPPE with the real server.
//
//   nst-rt (the router) --veth-- nst-out (LNS, 198.51.100.1) --veth-- nst-in (pptpd, 192.0.2.2)
//   l2tp-outer: 203.0.113.20 <-> 203.0.113.1; pptp-inner: 203.0.113.140 <-> 203.0.113.129
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/mark_plan.h"
#include "support/guest.h"

namespace ovelix::test {
namespace {

const std::string request = "/tmp/nested-request.json";

bool pollShell(const std::string& script, int seconds) {
    for (int i = 0; i < seconds * 5; ++i) {
        if (guestShell(script).status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// The counter of the first rule line holding the text, -1 when none.
long packetsOf(const std::string& listing, const std::string& text) {
    auto at = listing.find(text);
    if (at == std::string::npos) return -1;
    auto line = listing.rfind('\n', at);
    auto end = listing.find('\n', at);
    std::string l = listing.substr(line == std::string::npos ? 0 : line, end - line);
    auto p = l.find("packets ");
    return p == std::string::npos ? -1 : std::stol(l.substr(p + 8));
}

TEST(nestedPPTP, WorkerDialsARealPPTPServerThroughAnOuterL2TPTunnelAndWindsItAllDown) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"nst-rt", "nst-out", "nst-in"};
    ASSERT_EQ(peers("link nst-rt 198.51.100.2/24 nst-out 198.51.100.1/24").status, 0);
    ASSERT_EQ(peers("link nst-out 192.0.2.1/24 nst-in 192.0.2.2/24").status, 0);
    auto r = guestShell("ip -n nst-in route add 203.0.113.0/24 via 192.0.2.1 && "
                        "ip netns exec nst-out sysctl -qw net.ipv4.ip_forward=1");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("l2tp-server nst-out --user alice --password s3cret");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("pptp-server nst-in --user bob --password 'in ner' --local 203.0.113.129 --remote 203.0.113.140-150");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("l2tp-client -n nst-rt --server 198.51.100.1 --user alice --password s3cret --ifname l2tp-outer");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // What the router has: pppd's PPTP plugin and options file, fw4's input
    // chain (dropping what it does not know), and the nested mark's route
    // into the outer device, as the nested binding installs it.
    const std::uint32_t mark = config::nestedPPTPMark(1);
    r = guestShell(fmt::format(
        "modprobe -a pptp ppp_mppe 2>/dev/null; mkdir -p /usr/lib/pppd/2.4.9 && "
        "cp {0}/testbed/pptp.so /usr/lib/pppd/2.4.9/pptp.so && printf 'noauth\\n' > /etc/ppp/options.pptp && "
        // Loaded before the command line, so that the router's
        // ipv6-up-script and ipv6-down-script are known (see the plugin).
        "echo 'plugin pptp.so' >> /etc/ppp/options && "
        "ip netns exec nst-rt nft -f - <<'EOF'\n"
        "table inet fw4 {{\n chain input {{\n  type filter hook input priority 0; policy drop;\n"
        "  iifname \"lo\" accept\n  iifname \"to-nst-out\" accept\n  ct state established,related accept\n }}\n}}\n"
        "EOF\n"
        "ip -n nst-rt rule add pref 14601 fwmark 0x{1:x} lookup 50001 && "
        "ip -n nst-rt route add default dev l2tp-outer table 50001",
        OVELIX_BINARY_DIR, mark));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::ofstream(request) << fmt::format(
        R"({{"Inner":{{"Mode":"pptp","Network":"inner","Peer":"192.0.2.2","Username":"bob","Password":"in ner",)"
        R"("Encryption":"require-mppe-128"}},"Device":"l2tp-outer","Mark":{}}})",
        mark);
    r = guestShell(fmt::format("ip netns exec nst-rt {} nested-pptp < {} > /tmp/nested-worker.log 2>&1 & "
                               "echo $! > /tmp/nested-worker.pid",
                               OVELIX_EXECUTABLE, request));
    ASSERT_EQ(r.status, 0) << r.err;
    // Up, or the worker gave up (its log says why).
    pollShell("ip -n nst-rt -o -4 addr show dev pptp-inner | grep -q 'inet 203.0.113.140 peer' || "
              "! kill -0 $(cat /tmp/nested-worker.pid)",
              60);
    const bool up =
        guestShell("ip -n nst-rt -o -4 addr show dev pptp-inner | grep -q 'inet 203.0.113.140 peer'").status == 0;
    if (!up) {
        auto log = guestShell("cat /tmp/nested-worker.log; ip -n nst-rt addr; ip netns exec nst-rt nft list ruleset; "
                              "cat /tmp/ovelix-peers/nst-in/pptp-server/pppd.log");
        FAIL() << log.out << log.err;
    }

    // Both tunnels carry a ping to the inner server's end.
    r = guestShell("ip netns exec nst-rt ping -c 2 -i 0.2 -W 5 -I pptp-inner 203.0.113.129");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 received"), std::string::npos) << r.out;
    r = guestShell("cat /tmp/ovelix-peers/nst-in/pptp-server/pppd.log");
    EXPECT_NE(r.out.find("MPPE 128-bit"), std::string::npos) << r.out;

    // The control connection left from the outer tunnel's address; the GRE
    // went out re-marked and came in through the input rule on the outer device.
    r = guestShell("ip netns exec nst-rt ss -Htn state established 'dport = :1723'");
    EXPECT_NE(r.out.find("203.0.113.20:"), std::string::npos) << r.out;
    auto dial = guestShell("ip netns exec nst-rt nft list table inet ov_nested_pptp_inner").out;
    EXPECT_GT(packetsOf(dial, "ip protocol gre"), 0) << dial;
    auto input = guestShell("ip netns exec nst-rt nft list chain inet fw4 input").out;
    EXPECT_NE(input.find("iifname \"l2tp-outer\" ip saddr 192.0.2.2 ip daddr 203.0.113.20 ip protocol gre"),
              std::string::npos)
        << input;
    EXPECT_GT(packetsOf(input, "comment \"ov nested PPTP inner "), 0) << input;
    // The PID file names pppd by PID and start time.
    auto pid = guestShell("cut -d' ' -f1 /var/run/ovelix-nested-pptp-inner | tr -d '\\n'").out;
    EXPECT_EQ(guestShell("grep -q pppd /proc/" + pid + "/cmdline").status, 0) << pid;
    EXPECT_EQ(guestShell("[ \"$(cut -d' ' -f2 /var/run/ovelix-nested-pptp-inner)\" = "
                         "\"$(cut -d' ' -f22 /proc/" + pid + "/stat)\" ]")
                  .status,
              0)
        << guestShell("cat /var/run/ovelix-nested-pptp-inner /proc/" + pid + "/stat").out;

    // SIGTERM: the worker takes the inner down and leaves nothing behind.
    r = guestShell("kill -TERM $(cat /tmp/nested-worker.pid)");
    EXPECT_TRUE(pollShell("! kill -0 $(cat /tmp/nested-worker.pid) 2>/dev/null", 10));
    EXPECT_NE(guestShell("ip -n nst-rt link show pptp-inner").status, 0);
    EXPECT_NE(guestShell("test -e /var/run/ovelix-nested-pptp-inner").status, 0);
    EXPECT_NE(guestShell("ip netns exec nst-rt nft list table inet ov_nested_pptp_inner").status, 0);
    EXPECT_EQ(guestShell("ip netns exec nst-rt nft list chain inet fw4 input").out.find("ov nested PPTP"),
              std::string::npos);
    EXPECT_EQ(guestShell("ls /tmp | grep -c ov-pptp-").out, "0\n");
}

}  // namespace
}  // namespace ovelix::test
