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

}  // namespace
}  // namespace ovelix::test
