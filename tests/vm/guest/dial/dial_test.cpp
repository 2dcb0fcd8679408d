// The controller dials its PPP exits against real tunnel servers: a sandboxed
// router in the test guest runs `ovelix run` with four exits marked auto (a
// PPTP, a plain L2TP, an L2TP over IPsec and a PPTP whose server does not know
// its user), the netifd stand-in with the lane's protocol handlers dials the
// real tunnels, LAN clients' traffic leaves through the tunnel devices, the
// status reply explains the refused login from the real pppd's log lines, and
// the stop takes every tunnel and its IPsec session down again.
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/guest.h"
#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string testbed = OVELIX_TESTBED_DIR;
const std::string hosts = testbed + "/hosts";
const std::string peersTool = testbed + "/vm/peers";
const std::string statusTool = std::string(OVELIX_BINARY_DIR) + "/testbed/ppp-status";

// LAN clients .10 (PPTP), .11 (L2TP), .12 (PPTP, unknown user), .13 (L2TP
// over IPsec). Server srv (192.0.2.2) has pptpd and xl2tpd and the host
// 203.0.113.100 behind them; srv2 (192.0.2.130) has an IKEv1 responder,
// xl2tpd, the host 203.0.113.200 and a pptpd of its own for the refused
// login (pptp-linux shares one control connection per server, and the
// refused call's end would take the other call down with it). Only the
// tunnels lead to those hosts.
const char* const configuration = R"({
  "lan": "br-lan",
  "rules": [
    {"source": "198.51.100.10", "mode": "pptp", "network": "vpn1", "server": "192.0.2.2", "peer": "192.0.2.2",
     "username": "alice", "password": "pa\"ss", "encryption": "require-mppe-128", "auto": true},
    {"source": "198.51.100.11", "mode": "l2tp", "network": "vpn2", "server": "192.0.2.2", "peer": "192.0.2.2",
     "username": "bob", "password": "x\\y", "auto": true},
    {"source": "198.51.100.12", "mode": "pptp", "network": "vpn3", "server": "192.0.2.130", "peer": "192.0.2.130",
     "username": "mallory", "password": "guess", "encryption": "require-mppe-128", "auto": true},
    {"source": "198.51.100.13", "mode": "l2tp", "network": "vpn4", "server": "192.0.2.130", "peer": "192.0.2.130",
     "username": "carol", "password": "c4rol", "psk": "lane key", "auto": true}
  ]
})";

// A member of a status table; null when absent.
nlohmann::json field(const nlohmann::json& table, const char* key) {
    return table.is_object() && table.contains(key) ? table.at(key) : nlohmann::json();
}

class dialLane : public ::testing::Test {
protected:
    void SetUp() override {
        OVELIX_REQUIRE_GUEST();
        router_.emplace();
        ASSERT_TRUE(router_->ok()) << router_->openError();
        must(fmt::format(
            "mkdir -p /run/t /etc/config && modprobe -a esp4 xfrm_user 2>/dev/null; "
            // Loaded on demand they would take the first nft runs past the
            // system's command limit in the emulated guest.
            "modprobe -a nf_tables nft_ct nft_chain_nat nft_nat nft_masq nft_tproxy nf_tproxy_ipv4 nf_tproxy_ipv6 "
            "nft_socket nft_fib nft_fib_inet nft_fib_ipv4 nft_fib_ipv6 nft_reject nft_reject_inet nft_xfrm "
            "nft_compat 2>/dev/null; "
            "ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && ip link set br-lan up && "
            "sysctl -qw net.ipv4.ip_forward=1 && "
            "for n in 10 11 12 13; do {0}/lan-client c$n br-lan 198.51.100.$n/24 198.51.100.1 || exit 1; done && "
            "{1} link - 192.0.2.1/25 srv 192.0.2.2/25 >/dev/null && "
            "{1} link - 192.0.2.129/25 srv2 192.0.2.130/25 >/dev/null && "
            "ip -n srv addr add 203.0.113.100/32 dev lo && ip -n srv2 addr add 203.0.113.200/32 dev lo",
            hosts, peersTool));
        // Where fw4's masquerading WAN zone would be: the tunnels' own
        // addresses on what leaves through them; and what leaves through
        // each, counted.
        must("nft -f - <<'EOF'\n"
             "table ip lanenat {\n"
             "  chain post { type nat hook postrouting priority srcnat; policy accept;\n"
             "    oifname { \"pptp-vpn1\", \"l2tp-vpn2\", \"l2tp-vpn4\" } masquerade\n"
             "  }\n"
             "  chain out { type filter hook postrouting priority filter; policy accept;\n"
             "    oifname \"pptp-vpn1\" counter\n"
             "    oifname \"l2tp-vpn2\" counter\n"
             "    oifname \"l2tp-vpn4\" counter\n"
             "  }\n"
             "}\nEOF");
        must(peersTool + " pptp-server srv --user alice --password 'pa\"ss' >/dev/null");
        must(peersTool + " l2tp-server srv --user bob --password 'x\\y' --local 203.0.113.2 "
                         "--remote 203.0.113.40-203.0.113.50 >/dev/null");
        must(peersTool + " pptp-server srv2 --user alice --password 'pa\"ss' >/dev/null");
        must(peersTool + " ike-responder srv2 --psk 'lane key' >/dev/null");
        must(peersTool + " l2tp-server srv2 --user carol --password c4rol --local 203.0.113.3 "
                         "--remote 203.0.113.60-203.0.113.70 >/dev/null");
        // The router's own strongSwan, on the default VICI socket.
        ASSERT_TRUE(router_->writeFile("/run/t/strongswan.conf",
                                       "charon {\n  load_modular = no\n"
                                       "  load = random nonce aes sha1 sha2 hmac gcm kdf openssl pem pkcs1 x509 "
                                       "pubkey kernel-netlink socket-default vici\n"
                                       "  install_routes = no\n"
                                       "  filelog { log { path = /run/t/charon.log\n default = 1\n flush_line = yes } }\n"
                                       "}\n"));
        must("STRONGSWAN_CONF=/run/t/strongswan.conf setsid /usr/lib/ipsec/charon </dev/null >/dev/null 2>&1 & "
             "n=0; until [ -S /var/run/charon.vici ]; do n=$((n+1)); [ $n -lt 600 ] || exit 1; sleep 0.05; done");
        // The lane's protocol handlers dial the real tunnels.
        must(fmt::format("mkdir -p /run/netifd-standin/handlers && "
                         "ln -s {0}/vm/netifd/pptp /run/netifd-standin/handlers/pptp && "
                         "ln -s {0}/vm/netifd/ov_l2tp /run/netifd-standin/handlers/ov_l2tp",
                         testbed));
        ASSERT_TRUE(router_->writeFile("/etc/config/network", ptest::routerNetwork));
        ASSERT_TRUE(router_->writeFile("/etc/config/firewall", ptest::routerFirewall));
        ASSERT_TRUE(router_->writeFile("/etc/ovelix.json", configuration, 0600));
        // The first check also loads what the ruleset needs beyond those.
        must("for i in 1 2 3 4 5; do ovelix check /etc/ovelix.json >/run/t/check.log 2>&1 && exit 0; done; "
             "cat /run/t/check.log; exit 1");
    }
    void TearDown() override {
        if (!router_) return;
        // The servers' daemons run in the router's namespaces; its end ends them.
        router_->run("pid=$(cat /run/t/ovelix.pid 2>/dev/null) && kill -KILL $pid 2>/dev/null; "
                     "for ns in srv srv2; do " + peersTool + " stop $ns; done", 60s);
        router_.reset();
    }

    void must(const std::string& script, std::chrono::milliseconds limit = 120s) {
        auto r = router_->run(script, limit);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    bool poll(const std::string& script, std::chrono::milliseconds limit) {
        auto r = router_->run(
            fmt::format("n=0; until {}; do n=$((n+1)); [ $n -lt {} ] || exit 1; sleep 0.2; done", script, limit / 200ms),
            limit + 10s);
        return r.status == 0;
    }
    // The status the user interface shows for every PPP exit.
    nlohmann::json status() {
        auto r = router_->run(statusTool + " /etc/ovelix.json", 60s);
        EXPECT_EQ(r.status, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    std::string log(const std::string& path) { return router_->readFile(path).value_or(""); }
    std::string explain() {
        return "--- controller\n" + log("/run/t/ovelix.log") + "--- system log\n" + log("/run/testbed-syslog.log") +
               "--- netifd\n" + router_->run("tail -n 30 /run/netifd-standin/interface/vpn*.json").out +
               "--- status\n" + router_->run(statusTool + " /etc/ovelix.json", 60s).out + "\n--- processes\n" +
               router_->run("for p in /proc/[0-9]*; do echo \"${p#/proc/} $(tr '\\0' ' ' <$p/cmdline | cut -c1-150)\"; "
                            "done")
                   .out +
               "--- kernel\n" + router_->run("dmesg | tail -n 20").out;
    }
    // Pings a host from a LAN client; whether all replies came.
    bool pings(const std::string& client, const std::string& host) {
        return router_->runOn(client, "ping -c 3 -i 0.3 -W 5 " + host, 60s).status == 0;
    }
    // Packets masqueraded out of a tunnel device.
    long leftThrough(const std::string& device) {
        auto r = router_->run("nft list chain ip lanenat out");
        auto at = r.out.find("oifname \"" + device + "\" counter packets ");
        if (at == std::string::npos) return -1;
        return std::stol(r.out.substr(at + device.size() + 27));
    }

    // The packet count of the router's busiest ESP state; -1 without one.
    long espPacketsIn() {
        auto r = router_->run("ip -s xfrm state");
        static const std::regex packets(R"(([0-9]+)\(packets\))");
        long best = -1;
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), packets), end; it != end; ++it)
            best = std::max(best, std::stol((*it)[1]));
        return best;
    }

    std::optional<sandbox> router_;
};

TEST_F(dialLane, ControllerDialsItsAutoExitsOverRealTunnelsCarriesTheirClientsAndTakesThemDownAtTheStop) {
    // No tunnel, no way to the hosts behind the servers.
    EXPECT_FALSE(pings("c10", "203.0.113.100"));

    // The guest is emulated: the router's own periods, but for the pass of
    // the automatic dial.
    must("OVELIX_PERIODS=dial=3000 NETIFD_STANDIN_TEARDOWN_SECONDS=30 "
         "ovelix run /etc/ovelix.json </dev/null >/run/t/ovelix.log 2>&1 & echo $! >/run/t/ovelix.pid");
    // The three that can connect come up, the IPsec exit over its own SA.
    ASSERT_TRUE(poll("grep -q 'vpn1 开机自动连接已就绪' /run/t/ovelix.log && "
                     "grep -q 'vpn2 开机自动连接已就绪' /run/t/ovelix.log && "
                     "grep -q 'vpn4 开机自动连接已就绪' /run/t/ovelix.log",
                     300s))
        << explain();

    auto shown = status();
    struct wanted {
        const char* network;
        const char* device;
        const char* address;  // the start of the tunnel address
        bool ipsec;
    };
    for (const wanted& w : {wanted{"vpn1", "pptp-vpn1", "203.0.113.2", false},
                            wanted{"vpn2", "l2tp-vpn2", "203.0.113.4", false},
                            wanted{"vpn4", "l2tp-vpn4", "203.0.113.6", true}}) {
        SCOPED_TRACE(w.network);
        const auto& s = shown[w.network];
        EXPECT_EQ(field(s, "up"), true) << s.dump();
        EXPECT_EQ(field(s, "device"), w.device) << s.dump();
        EXPECT_TRUE(field(s, "ipaddr").is_string() && field(s, "ipaddr").get<std::string>().starts_with(w.address)) << s.dump();
        EXPECT_EQ(field(s, "ipsec"), w.ipsec) << s.dump();
        EXPECT_FALSE(s.contains("error")) << s.dump();
    }
    // The IPsec exit dialled from a port of its own range, inside its SA.
    const int port = field(shown["vpn4"], "local_port").is_number() ? field(shown["vpn4"], "local_port").get<int>() : 0;
    EXPECT_GE(port, 32213);
    EXPECT_LE(port, 32724);
    auto xfrm = router_->run("ip xfrm state").out;
    EXPECT_NE(xfrm.find("mode transport"), std::string::npos) << xfrm;
    EXPECT_NE(xfrm.find("reqid " + std::to_string(0x53000000 | port)), std::string::npos) << xfrm;
    EXPECT_NE(router_->run("ip l2tp show tunnel").out.find("UDP source / dest ports: " + std::to_string(port) + "/1701"),
              std::string::npos);

    // The refused login: the status explains it by the reason found in
    // pppd's own lines in the system log. (Each new attempt of the
    // automatic dial clears the reason until its own lines arrive.)
    const std::string refusal = "PPP 认证失败，请核对账号、密码及服务端认证方式";
    nlohmann::json refused;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(500ms)) {
        refused = status()["vpn3"];
        if (field(refused, "error") == refusal) break;
    }
    EXPECT_EQ(field(refused, "up"), false) << refused.dump();
    EXPECT_EQ(field(refused, "error"), refusal) << refused.dump() << explain();
    const std::string syslog = log("/run/testbed-syslog.log");
    EXPECT_NE(syslog.find("]: Using interface pptp-vpn3"), std::string::npos);
    EXPECT_TRUE(syslog.find("pppd[") != std::string::npos && syslog.find("authentication failed") != std::string::npos);

    // Each client's traffic leaves through its own exit's device (once the
    // upkeep pass after the exit came up has routed it).
    for (const char* to : {"c10 203.0.113.100", "c11 203.0.113.100", "c13 203.0.113.200"}) {
        std::string c(to);
        EXPECT_TRUE(poll("ip netns exec " + c.substr(0, 3) + " ping -c 1 -W 2 " + c.substr(4) + " >/dev/null", 30s)) << c;
    }
    EXPECT_TRUE(pings("c10", "203.0.113.100")) << explain();
    EXPECT_TRUE(pings("c11", "203.0.113.100")) << explain();
    EXPECT_TRUE(pings("c13", "203.0.113.200")) << explain();
    EXPECT_GE(leftThrough("pptp-vpn1"), 3);
    EXPECT_GE(leftThrough("l2tp-vpn2"), 3);
    EXPECT_GE(leftThrough("l2tp-vpn4"), 3);
    EXPECT_FALSE(pings("c12", "203.0.113.100")) << "the exit that never came up carries nothing";
    const long esp = espPacketsIn();
    EXPECT_GE(esp, 6) << "the IPsec exit's L2TP travelled as ESP";

    // The stop takes every tunnel down and ends the IPsec session.
    must("pid=$(cat /run/t/ovelix.pid); kill -TERM $pid; "
         "n=0; while kill -0 $pid 2>/dev/null; do n=$((n+1)); [ $n -lt 1200 ] || exit 1; sleep 0.05; done",
         90s);
    // netifd takes an interface down after the down call returns: its
    // handlers end the tunnels a moment later.
    for (const char* device : {"pptp-vpn1", "l2tp-vpn2", "l2tp-vpn4"})
        EXPECT_TRUE(poll(std::string("! ip link show ") + device + " >/dev/null 2>&1", 30s)) << device;
    EXPECT_TRUE(poll("! grep -qs '[/]tmp/ovelix-peers/client/' /proc/[0-9]*/cmdline", 30s));
    shown = status();
    for (const char* network : {"vpn1", "vpn2", "vpn4"}) EXPECT_NE(field(shown[network], "up"), true) << network;
    xfrm = router_->run("ip xfrm state; ip xfrm policy").out;
    EXPECT_EQ(xfrm.find("reqid " + std::to_string(0x53000000 | port)), std::string::npos) << xfrm;
    EXPECT_EQ(router_->run("nft list set inet ovelix_ipsec_sessions ready").out.find(std::to_string(port)),
              std::string::npos);
    EXPECT_EQ(router_->run("grep -ls '[/]tmp/ovelix-peers/client/' /proc/[0-9]*/cmdline").out, "") << "no dialling left";
    EXPECT_FALSE(pings("c10", "203.0.113.100"));
}

}  // namespace
}  // namespace ovelix::test
