// Packets of a LAN client through the loaded runtime table: a router
// namespace with the LAN device br-lan, a client namespace behind it and a
// server namespace upstream. A proxied client's flows go to the tproxy port
// of its slot; a direct client's flows are routed on with the direct mark.
// Both carry the slot mark of their rule in conntrack.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/mark_plan.h"
#include "render/nft_rules.h"
#include "system/nft/netns.h"
#include "unit/render/nft_cases.h"

namespace ovelix::render {
namespace {

using testnet::inNetns;
using testnet::netns;

const std::string proxiedClient = "192.0.2.10";  // slot 0, socks
const std::string directClient = "192.0.2.11";   // slot 1, direct
const std::string server = "198.51.100.1";
constexpr int serverPort = 80;

#define ASSERT_OK(expr)                                                     \
    do {                                                                    \
        const auto& result_ = (expr);                                      \
        ASSERT_TRUE(result_.has_value()) << #expr << ": " << result_.error().text(); \
    } while (0)

struct lanFixture {
    netns router, client, upstream;
};

void build(lanFixture& f) {
    const std::string clientPid = std::to_string(f.client.pid), upstreamPid = std::to_string(f.upstream.pid);
    using args = std::vector<std::string>;
    for (const args& a : std::vector<args>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "br-lan", "type", "veth", "peer", "name", "eth0", "netns", clientPid},
             {"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", upstreamPid},
             {"ip", "address", "add", "192.0.2.1/24", "dev", "br-lan"},
             {"ip", "address", "add", "198.51.100.254/24", "dev", "wan0"},
             {"ip", "link", "set", "br-lan", "up"},
             {"ip", "link", "set", "wan0", "up"},
             {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.br-lan.rp_filter=0"},
             // The tproxy mark of slot 0 delivers locally, as the policy routes do.
             {"ip", "-4", "rule", "add", "fwmark", fmt::format("0x{:x}", config::mark(0)), "lookup",
              std::to_string(config::markTable(0)), "pref", std::to_string(config::markPreference(0))},
             {"ip", "-4", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table",
              std::to_string(config::markTable(0))},
         })
        ASSERT_OK(inNetns(f.router, a));
    for (const args& a : std::vector<args>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "address", "add", proxiedClient + "/24", "dev", "eth0"},
             {"ip", "address", "add", directClient + "/24", "dev", "eth0"},
             {"ip", "link", "set", "eth0", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.1"},
         })
        ASSERT_OK(inNetns(f.client, a));
    for (const args& a : std::vector<args>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "address", "add", server + "/24", "dev", "eth0"},
             {"ip", "link", "set", "eth0", "up"},
             {"ip", "route", "add", "default", "via", "198.51.100.254"},
         })
        ASSERT_OK(inNetns(f.upstream, a));
}

// Conntrack marks of the client's flows of one protocol, as conntrack -L prints them.
std::vector<std::string> flowMarks(const netns& router, const std::string& source, const std::string& protocol) {
    std::vector<std::string> marks;
    Result<std::string> listed = inNetns(router, {"conntrack", "-L", "-s", source, "-p", protocol});
    if (!listed) return marks;
    std::size_t at = 0;
    while ((at = listed->find("mark=", at)) != std::string::npos) {
        at += 5;
        marks.push_back(listed->substr(at, listed->find(' ', at) - at));
    }
    return marks;
}

// Polls a state the kernel reaches asynchronously (a datagram crosses the
// veth pair in a softirq), within a bound.
template <class Fn>
auto settled(Fn read) {
    auto value = read();
    for (int i = 0; i < 250 && value == decltype(value){}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        value = read();
    }
    return value;
}

// Packets an observer rule of the test counted.
std::uint64_t counted(const netns& router, const std::string& chain) {
    Result<std::string> listed = inNetns(router, {"nft", "-j", "list", "chain", "inet", "ov_observe", chain});
    if (!listed) { ADD_FAILURE() << listed.error().text(); return 0; }
    std::uint64_t packets = 0;
    const nlohmann::json document = nlohmann::json::parse(*listed);
    for (const nlohmann::json& object : document.at("nftables"))
        if (object.contains("rule"))
            for (const nlohmann::json& statement : object["rule"]["expr"])
                if (statement.contains("counter")) packets += statement["counter"]["packets"].get<std::uint64_t>();
    return packets;
}

TEST(NftPackets, ClientFlowsCarryTheirSlotMarkAndDirectFlowsTheDirectMark) {
    auto router = testnet::makeNetns({.port = config::port(0), .transparent = true});
    auto client = testnet::makeNetns();
    auto upstream = testnet::makeNetns({.port = serverPort});
    ASSERT_OK(router);
    ASSERT_OK(client);
    ASSERT_OK(upstream);
    lanFixture f{std::move(*router), std::move(*client), std::move(*upstream)};
    build(f);
    if (HasFatalFailure()) return;

    config::config c = testcases::lanConfig(
        {testcases::accessRule(proxiedClient, "socks", "system"), testcases::accessRule(directClient, "direct")});
    // The observer sees what leaves the router towards the server.
    const std::string observer = fmt::format(
        "add table inet ov_observe\n"
        "add chain inet ov_observe forward {{ type filter hook forward priority 0; policy accept; }}\n"
        "add chain inet ov_observe direct_tcp\nadd chain inet ov_observe direct_udp\n"
        "add chain inet ov_observe proxied\n"
        "add rule inet ov_observe forward ip saddr {0} meta mark 0x7e000000 tcp dport {2} jump direct_tcp\n"
        "add rule inet ov_observe forward ip saddr {0} meta mark 0x7e000000 udp dport {2} jump direct_udp\n"
        "add rule inet ov_observe forward ip saddr {1} jump proxied\n"
        "add rule inet ov_observe direct_tcp counter\nadd rule inet ov_observe direct_udp counter\n"
        "add rule inet ov_observe proxied counter\n",
        directClient, proxiedClient, serverPort);
    ASSERT_OK(inNetns(f.router, {"nft", "-f", "-"}, nftRules(c) + observer));

    ASSERT_OK(testnet::sendTcpAndUdp(f.client, proxiedClient, server, serverPort));
    ASSERT_OK(testnet::sendTcpAndUdp(f.client, directClient, server, serverPort));

    const std::string proxiedMark = std::to_string(config::accessFlowMark(0));
    const std::string directMark = std::to_string(config::accessFlowMark(1));
    for (const char* protocol : {"tcp", "udp"}) {
        EXPECT_EQ(settled([&] { return flowMarks(f.router, proxiedClient, protocol); }),
                  std::vector<std::string>{proxiedMark})
            << protocol;
        EXPECT_EQ(settled([&] { return flowMarks(f.router, directClient, protocol); }),
                  std::vector<std::string>{directMark})
            << protocol;
    }
    EXPECT_GT(settled([&] { return counted(f.router, "direct_tcp"); }), 0u);
    EXPECT_GT(settled([&] { return counted(f.router, "direct_udp"); }), 0u);
    // The proxied client's flows end at the router's tproxy listener.
    EXPECT_EQ(counted(f.router, "proxied"), 0u);
}

}  // namespace
}  // namespace ovelix::render
