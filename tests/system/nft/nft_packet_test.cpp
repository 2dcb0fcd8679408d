// Packets of LAN clients through the runtime table that `ovelix render`
// prints, inside a sandboxed router: two clients behind the bridge br-lan and
// an upstream echo server. The proxied client's flows are taken by the tproxy
// rule of its slot to the stand-in proxy core; the direct client's flows are
// routed on with the direct mark. Both carry their slot mark in conntrack.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/mark_plan.h"
#include "support/sandbox.h"

namespace ovelix {
namespace {

using test::sandbox;

const std::string proxiedClient = "192.0.2.10";  // rule 0: slot 0, socks
const std::string directClient = "192.0.2.11";   // rule 1: slot 1, direct
const std::string server = "198.51.100.1";
const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";

const char* configuration = R"({"lan":"br-lan","rules":[
  {"source":"192.0.2.10","mode":"socks","dns":"system","server":"198.51.100.1","port":1080},
  {"source":"192.0.2.11","mode":"direct"}]})";

// The proxy core of slot 0: every flow of its tproxy inbound goes out direct.
const char* coreDocument = R"({"inbounds":[{"tag":"client-in-0","type":"tproxy","listen":"::","listen_port":41000}],
  "outbounds":[{"tag":"direct","type":"direct"}],
  "route":{"default_mark":255,"rules":[{"inbound":["client-in-0"],"outbound":"direct"}]}})";

// The observer counts what the router forwards, by client and packet mark.
const std::string observer = fmt::format(
    "add table inet ov_observe\n"
    "add chain inet ov_observe forward {{ type filter hook forward priority 0; policy accept; }}\n"
    "add chain inet ov_observe direct_tcp\nadd chain inet ov_observe direct_udp\nadd chain inet ov_observe proxied\n"
    "add rule inet ov_observe forward ip saddr {0} meta mark 0x7e000000 meta l4proto tcp jump direct_tcp\n"
    "add rule inet ov_observe forward ip saddr {0} meta mark 0x7e000000 meta l4proto udp jump direct_udp\n"
    "add rule inet ov_observe forward ip saddr {1} jump proxied\n"
    "add rule inet ov_observe direct_tcp counter\nadd rule inet ov_observe direct_udp counter\n"
    "add rule inet ov_observe proxied counter\n",
    directClient, proxiedClient);

// Polls a state that another process reaches, within a bound.
template <class Fn>
bool eventually(Fn done) {
    for (int i = 0; i < 250; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Conntrack marks of a client's flows of one protocol, as conntrack -L prints them.
std::vector<std::string> flowMarks(const sandbox& router, const std::string& source, const std::string& protocol) {
    std::vector<std::string> marks;
    const std::string listed = router.run("conntrack -L -s " + source + " -p " + protocol + " 2>/dev/null").out;
    for (std::size_t at = 0; (at = listed.find("mark=", at)) != std::string::npos;) {
        at += 5;
        marks.push_back(listed.substr(at, listed.find(' ', at) - at));
    }
    return marks;
}

std::uint64_t counted(const sandbox& router, const std::string& chain) {
    const test::shellResult listed = router.run("nft -j list chain inet ov_observe " + chain);
    if (listed.status != 0) return 0;
    const nlohmann::json document = nlohmann::json::parse(listed.out);
    std::uint64_t packets = 0;
    for (const nlohmann::json& object : document.at("nftables"))
        if (object.contains("rule"))
            for (const nlohmann::json& statement : object["rule"]["expr"])
                if (statement.contains("counter")) packets += statement["counter"]["packets"].get<std::uint64_t>();
    return packets;
}

#define ASSERT_RUNS(result)                                                               \
    do {                                                                                  \
        const test::shellResult& r_ = (result);                                          \
        ASSERT_EQ(r_.status, 0) << #result << "\n" << r_.out << r_.err;                  \
    } while (0)

TEST(NftPackets, ClientFlowsCarryTheirSlotMarkAndDirectFlowsTheDirectMark) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    ASSERT_RUNS(router.run("ip link add br-lan type bridge && ip address add 192.0.2.1/24 dev br-lan && "
                           "ip link set br-lan up && sysctl -qw net.ipv4.ip_forward=1"));
    for (auto [name, address] : {std::pair{"proxied", proxiedClient}, std::pair{"direct", directClient}})
        ASSERT_RUNS(router.run(fmt::format("{}/lan-client {} br-lan {}/24 192.0.2.1", hosts, name, address)));
    ASSERT_TRUE(router.addHost({.name = "upstream", .routerDevice = "wan0", .routerAddresses = {"198.51.100.254/24"},
                                .hostAddresses = {server + "/24"}, .gateway = "198.51.100.254"}));
    // The policy route of slot 0's tproxy mark delivers its flows locally.
    ASSERT_RUNS(router.run(fmt::format("ip -4 rule add fwmark 0x{:x} lookup {} pref {} && "
                                       "ip -4 route add local 0.0.0.0/0 dev lo table {}",
                                       config::mark(0), config::markTable(0), config::markPreference(0),
                                       config::markTable(0))));

    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", configuration));
    ASSERT_RUNS(router.run("ovelix render /etc/ovelix.json > /tmp/ovelix.nft && nft -f /tmp/ovelix.nft"));
    ASSERT_RUNS(router.run("nft -f -", std::chrono::seconds(30), observer));

    ASSERT_TRUE(router.writeFile("/tmp/core.json", coreDocument));
    ASSERT_RUNS(router.run("/usr/lib/ovelix/sing-box run -c /tmp/core.json </dev/null >/tmp/core.log 2>&1 &"));
    ASSERT_RUNS(router.runOn("upstream", hosts + "/servers --ready /tmp/servers.ready tcp-echo:7 udp-echo:7 "
                                             "</dev/null >/tmp/servers.log 2>&1 &"));
    ASSERT_TRUE(eventually([&] { return router.run("ss -Hltn sport = :41000").out.find("LISTEN") != std::string::npos; }))
        << router.readFile("/tmp/core.log").value_or("");
    ASSERT_TRUE(eventually([&] { return router.exists("/tmp/servers.ready"); }));

    for (const char* client : {"proxied", "direct"}) {
        EXPECT_EQ(router.runOn(client, hosts + "/probe tcp " + server + " 7 hello-tcp").out, "hello-tcp\n") << client;
        EXPECT_EQ(router.runOn(client, hosts + "/probe udp " + server + " 7 hello-udp").out, "hello-udp\n") << client;
    }

    const std::vector<std::string> proxiedMark{std::to_string(config::accessFlowMark(0))};
    const std::vector<std::string> directMark{std::to_string(config::accessFlowMark(1))};
    for (const char* protocol : {"tcp", "udp"}) {
        EXPECT_EQ(flowMarks(router, proxiedClient, protocol), proxiedMark) << protocol;
        EXPECT_EQ(flowMarks(router, directClient, protocol), directMark) << protocol;
    }
    EXPECT_GT(counted(router, "direct_tcp"), 0u);
    EXPECT_GT(counted(router, "direct_udp"), 0u);
    // The proxied client's flows ended at the core: none of them was forwarded.
    EXPECT_EQ(counted(router, "proxied"), 0u);
}

}  // namespace
}  // namespace ovelix
