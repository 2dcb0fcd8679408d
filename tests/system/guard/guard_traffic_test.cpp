// Real traffic through a sandboxed router that holds only the guard (no
// runtime table): what a protected LAN client may and may not send, and the
// marks the bridge gives frames of a managed access point.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/derived.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
const std::string apSource = "wifi:ap" + config::wirelessNetwork("guest").substr(2);

class GuardTraffic : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        // br-lan with four clients and an access point's port, the WAN
        // host "up" and a host behind a device named like a PPTP tunnel,
        // both owning 203.0.113.10.
        const std::string net = fmt::format(
            "set -e\n"
            "ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && ip link set br-lan up\n"
            "echo 1 > /proc/sys/net/ipv4/ip_forward\n"
            "{0}/lan-client prot br-lan 198.51.100.10/24 198.51.100.1\n"
            "{0}/lan-client direct br-lan 198.51.100.11/24 198.51.100.1\n"
            "{0}/lan-client ppp br-lan 198.51.100.12/24 198.51.100.1\n"
            "{0}/lan-client other br-lan 198.51.100.13/24 198.51.100.1\n"
            "ip netns add sta && ip link add phy0-ap0 type veth peer name eth0 netns sta\n"
            "ip link set phy0-ap0 master br-lan && ip link set phy0-ap0 up\n"
            "ip -n sta link set lo up && ip -n sta link set eth0 up && ip -n sta addr add 198.51.100.20/24 dev eth0\n"
            "ip -n sta route add default via 198.51.100.1\n"
            "{0}/upstream up wan0 192.0.2.1/24 192.0.2.2/24 203.0.113.10\n"
            "ip netns add tun && ip link add pptp-vpn1 type veth peer name eth0 netns tun\n"
            "ip addr add 203.0.113.65/30 dev pptp-vpn1 && ip link set pptp-vpn1 up\n"
            "ip -n tun link set lo up && ip -n tun link set eth0 up && ip -n tun addr add 203.0.113.66/30 dev eth0\n"
            "ip -n tun addr add 203.0.113.10/32 dev lo && ip -n tun route add default via 203.0.113.65\n"
            "ip route add default via 203.0.113.66 dev pptp-vpn1 table 100\n"
            "ip rule add fwmark 0x536000ff lookup 100\n"
            // What the runtime would do for the PPP client: its access mark.
            "nft 'add table inet testmark; add chain inet testmark pre {{ type filter hook prerouting priority -150; }};"
            " add rule inet testmark pre ip saddr 198.51.100.12 meta mark set 0x536000ff'\n"
            // Frames of the access point as the IP layer sees them.
            "nft 'add table inet seen; add chain inet seen pre {{ type filter hook prerouting priority -300; }};"
            " add rule inet seen pre iifname \"br-lan\" meta mark & 0xfffff000 == 0x{1:x} counter'\n"
            "for h in up tun; do\n"
            "  ip netns exec $h setsid {0}/servers --ready /tmp/$h.ready tcp-echo:7 udp-echo:7 udp-echo:67"
            " >/tmp/$h.log 2>&1 </dev/null &\n"
            "done\n"
            "for i in $(seq 1000); do [ -e /tmp/up.ready ] && [ -e /tmp/tun.ready ] && break; sleep 0.01; done\n"
            "[ -e /tmp/up.ready ] && [ -e /tmp/tun.ready ]\n",
            hosts, config::wirelessMark(apSource.substr(5)));
        auto made = router.run(net);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_TRUE(router.writeFile("/etc/config/wireless",
                                     "config wifi-iface 'guest'\n\toption device 'radio0'\n\toption mode 'ap'\n"
                                     "\toption ifname 'phy0-ap0'\n"));
        const std::string socks = R"("mode":"socks","server":"192.0.2.50","port":1080)";
        ASSERT_TRUE(router.writeFile(
            "/etc/ovelix.json",
            R"({"lan":"br-lan","rules":[{"source":"198.51.100.10",)" + socks +
                R"(},{"source":"198.51.100.11","mode":"direct"},)"
                R"({"source":"198.51.100.12","mode":"pptp","network":"vpn1","server":"192.0.2.60","username":"u","password":"p"},)"
                R"({"source":")" + apSource + R"(",)" + socks + "}]}"));
        auto installed = router.run("ovelix guard /etc/ovelix.json");
        ASSERT_EQ(installed.status, 0);
        ASSERT_EQ(installed.err, "");
        ASSERT_NE(router.run("nft list tables").out.find("table inet ovelix_guard"), std::string::npos);
        ASSERT_EQ(router.run("nft list table inet ovelix").status, 1);  // no runtime table
    }

    // Packets counted by the last rule of a chain (the guard's final drop).
    long long lastCounter(const std::string& family, const std::string& table, const std::string& chain) {
        auto listed = router.run("nft -j list chain " + family + " " + table + " " + chain);
        long long packets = -1;
        const auto doc = nlohmann::json::parse(listed.out);
        for (const auto& item : doc["nftables"])
            if (item.contains("rule"))
                for (const auto& expr : item["rule"]["expr"])
                    if (expr.contains("counter")) packets = expr["counter"]["packets"].get<long long>();
        return packets;
    }

    // The echo a client gets back, "" when none came.
    std::string echo(const std::string& client, const std::string& proto, int port) {
        auto r = router.runOn(client, fmt::format("{}/probe {} 203.0.113.10 {} hello", hosts, proto, port), 30s);
        return r.status == 0 ? r.out : "";
    }

    // Sends one datagram and waits (bounded) until the guard's final drop
    // has counted it; false when it never did.
    bool droppedByGuard(const std::string& client, int port) {
        long long before = lastCounter("inet", "ovelix_guard", "forward");
        router.runOn(client, fmt::format("python3 -c 'import socket; s=socket.socket(socket.AF_INET, "
                                         "socket.SOCK_DGRAM); s.sendto(b\"x\", (\"203.0.113.10\", {}))'",
                                         port));
        for (int i = 0; i < 500; ++i) {
            if (lastCounter("inet", "ovelix_guard", "forward") > before) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    sandbox router;
};

TEST_F(GuardTraffic, AProtectedClientReachesNothingUpstreamButDhcp) {
    EXPECT_TRUE(droppedByGuard("prot", 7));
    EXPECT_EQ(echo("prot", "udp", 67), "hello\n");
    // The router itself still answers it (nothing listens on port 9).
    auto local = router.runOn("prot", "curl -s --max-time 5 http://198.51.100.1:9/; echo $?");
    EXPECT_EQ(local.out, "7\n");
}

TEST_F(GuardTraffic, DirectAndUnconfiguredClientsPass) {
    EXPECT_EQ(echo("direct", "tcp", 7), "hello\n");
    EXPECT_EQ(echo("direct", "udp", 7), "hello\n");
    EXPECT_EQ(echo("other", "tcp", 7), "hello\n");
}

TEST_F(GuardTraffic, PppMarkedTrafficLeavesOnlyThroughTheTunnelDevice) {
    EXPECT_EQ(echo("ppp", "tcp", 7), "hello\n");
    // The same flow routed out of the WAN instead.
    ASSERT_EQ(router.run("ip rule del fwmark 0x536000ff lookup 100").status, 0);
    EXPECT_TRUE(droppedByGuard("ppp", 7));
}

TEST_F(GuardTraffic, FramesOfTheAccessPointCarryTheWirelessMarkAndAreProtected) {
    auto refused = router.runOn("sta", "curl -s --max-time 5 http://198.51.100.1:9/; echo $?");
    EXPECT_EQ(refused.out, "7\n");
    EXPECT_GE(lastCounter("inet", "seen", "pre"), 1);
    EXPECT_TRUE(droppedByGuard("sta", 7));
}

// ---------------------------------------------------------------- PassWall

const std::string passwallFixture = std::string(OVELIX_TESTBED_DIR) + "/passwall/nftables.sh";
const std::string passwallScript = "/usr/share/passwall/nftables.sh";
const std::string passwallBackup = "/usr/share/passwall/nftables.sh.before-ovelix-priority";

// PassWall's script with the guard's exception in its two chains.
std::string patched(std::string text) {
    for (const std::string plain : {"add rule $NFTABLE_NAME dstnat ", "insert rule $NFTABLE_NAME mangle_prerouting "}) {
        auto at = text.find(plain);
        if (at != std::string::npos) text.insert(at + plain.size(), "ct label & 126 != 126 ");
    }
    return text;
}

class PasswallCoexistence : public GuardTraffic {
protected:
    void SetUp() override {
        GuardTraffic::SetUp();
        if (HasFatalFailure()) return;
        auto copied = router.run("mkdir -p /usr/share/passwall && cp " + passwallFixture + " " + passwallScript +
                                 " && chmod 0750 " + passwallScript);
        ASSERT_EQ(copied.status, 0) << copied.err;
        auto original = router.readFile(passwallScript);
        ASSERT_TRUE(original);
        original_ = *original;
    }

    void startPasswall() {
        auto started = router.run("sh " + passwallScript + " start");
        ASSERT_EQ(started.status, 0) << started.err;
    }

    void guard() {
        auto r = router.run("ovelix guard /etc/ovelix.json");
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.err, "");
    }

    // How many rules of a PassWall chain carry the priority comment, -1
    // when the chain is not there.
    int priorityRules(const std::string& chain) {
        auto listed = router.run("nft -a list chain inet passwall " + chain);
        if (listed.status != 0) return -1;
        int n = 0;
        for (std::size_t at = 0; (at = listed.out.find("comment \"ovelix priority\"", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    // Packets PassWall took over, as its stand-in counts them.
    long long takenOver() { return lastCounter("inet", "passwall", "PSW_MANGLE"); }

    // Tracked flows from one client address.
    int flowsFrom(const std::string& address) {
        auto listed = router.run("conntrack -L -s " + address + " 2>/dev/null | wc -l");
        return std::stoi(listed.out);
    }

    std::string original_;
};

TEST_F(PasswallCoexistence, PassWallSkipsClassifiedFlowsUntilProtectionIsRemoved) {
    startPasswall();
    guard();
    // Script patched once, the original kept with its permission bits.
    EXPECT_EQ(router.readFile(passwallScript).value_or(""), patched(original_));
    EXPECT_EQ(router.readFile(passwallBackup).value_or(""), original_);
    EXPECT_EQ(router.run("stat -c %a " + passwallScript + " " + passwallBackup).out, "750\n750\n");
    EXPECT_EQ(priorityRules("dstnat"), 1);
    EXPECT_EQ(priorityRules("mangle_prerouting"), 1);
    // The priority rule comes first.
    EXPECT_NE(router.run("nft list chain inet passwall mangle_prerouting").out.find(
                  "policy accept;\n\t\tct label & 126 == 126 counter packets 0 bytes 0 return comment \"ovelix priority\""),
              std::string::npos)
        << router.run("nft list chain inet passwall mangle_prerouting").out;

    // Installing again adds and rewrites nothing.
    const std::string inode = router.run("stat -c %i " + passwallScript + " " + passwallBackup).out;
    guard();
    EXPECT_EQ(router.run("stat -c %i " + passwallScript + " " + passwallBackup).out, inode);
    EXPECT_EQ(priorityRules("dstnat"), 1);
    EXPECT_EQ(priorityRules("mangle_prerouting"), 1);

    // A configured (direct) client passes PassWall by; an unconfigured one is taken over.
    long long taken = takenOver();
    EXPECT_EQ(echo("direct", "udp", 7), "hello\n");
    EXPECT_EQ(takenOver(), taken);
    EXPECT_EQ(echo("other", "udp", 7), "hello\n");
    EXPECT_GT(takenOver(), taken);

    // PassWall reloads from its patched script: the exception stays without
    // the live rule.
    startPasswall();
    EXPECT_EQ(priorityRules("mangle_prerouting"), 0);
    taken = takenOver();
    EXPECT_EQ(echo("direct", "udp", 7), "hello\n");
    EXPECT_EQ(takenOver(), taken);
    guard();
    EXPECT_EQ(priorityRules("mangle_prerouting"), 1);

    // Removal: plain script, no priority rules, the classified flows
    // dropped from tracking so PassWall takes them anew; other flows stay.
    ASSERT_GE(flowsFrom("198.51.100.11"), 1);
    ASSERT_GE(flowsFrom("198.51.100.13"), 1);
    auto removed = router.run("ovelix remove-passwall-protection");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(router.readFile(passwallScript).value_or(""), original_);
    EXPECT_EQ(router.readFile(passwallBackup).value_or(""), original_);
    EXPECT_EQ(priorityRules("dstnat"), 0);
    EXPECT_EQ(priorityRules("mangle_prerouting"), 0);
    EXPECT_EQ(flowsFrom("198.51.100.11"), 0);
    EXPECT_GE(flowsFrom("198.51.100.13"), 1);
    // The label name lent to conntrack is gone again, directory and all.
    EXPECT_FALSE(router.exists("/etc/xtables"));
    // Removing twice finds nothing more to do.
    removed = router.run("ovelix remove-passwall-protection");
    EXPECT_EQ(removed.status, 0) << removed.err;
}

TEST_F(PasswallCoexistence, InstalledButNotRunningGetsOnlyTheScriptPatched) {
    guard();
    EXPECT_EQ(router.readFile(passwallScript).value_or(""), patched(original_));
    EXPECT_EQ(priorityRules("dstnat"), -1);
    // Started later from the patched script, PassWall already skips classified flows.
    startPasswall();
    long long taken = takenOver();
    EXPECT_EQ(echo("direct", "udp", 7), "hello\n");
    EXPECT_EQ(takenOver(), taken);
}

TEST_F(PasswallCoexistence, APositionedEntryIsRefusedAndTheScriptLeftAlone) {
    std::string positioned = original_;
    const std::string entry = "add rule $NFTABLE_NAME dstnat ";
    positioned.insert(positioned.find(entry) + entry.size(), "position 3 ");
    ASSERT_TRUE(router.writeFile(passwallScript, positioned, 0750));
    auto r = router.run("ovelix guard /etc/ovelix.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "PassWall 优先保护安装失败: unsupported positioned PassWall entry: dstnat\n"
                     "Recovered protection from /etc/ovelix-guard.json\n");
    EXPECT_EQ(router.readFile(passwallScript).value_or(""), positioned);
    EXPECT_FALSE(router.exists(passwallBackup));
}

TEST_F(PasswallCoexistence, AConfiguredLabelNameIsUsedAndItsFileLeftAlone) {
    const std::string labels = "# names of conntrack labels\n1 other\n126 psw-skip\n";
    ASSERT_TRUE(router.writeFile("/etc/xtables/connlabel.conf", labels));
    const std::string inode = router.run("stat -c %i /etc/xtables/connlabel.conf").out;
    startPasswall();
    guard();
    EXPECT_EQ(echo("direct", "udp", 7), "hello\n");
    ASSERT_GE(flowsFrom("198.51.100.11"), 1);
    auto removed = router.run("ovelix remove-passwall-protection");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(flowsFrom("198.51.100.11"), 0);
    EXPECT_EQ(router.readFile("/etc/xtables/connlabel.conf").value_or(""), labels);
    EXPECT_EQ(router.run("stat -c %i /etc/xtables/connlabel.conf").out, inode);
}

}  // namespace
}  // namespace ovelix::test
