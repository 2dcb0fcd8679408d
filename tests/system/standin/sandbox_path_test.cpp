// The access path inside the sandboxed router: the proxy core is the one
// behind /usr/lib/ovelix/sing-box, the test hosts come from testbed/hosts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/records.h"
#include "render/nft_rules.h"
#include "render/sing_box.h"
#include "support/sandbox.h"

namespace standin {
namespace {

using nlohmann::json;
using ovelix::test::sandbox;
namespace config = ovelix::config;
namespace render = ovelix::render;

const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto j = json::parse(text.substr(at, end - at), nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
        at = end + 1;
    }
    return out;
}

TEST(SandboxedRouter, SocksRuleClientReachesUpstreamThroughTheLinkedCore) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    auto step = [&](const std::string& script) {
        auto r = router.run(script);
        EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
        return r.status == 0;
    };
    ASSERT_TRUE(step("ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                     "ip link set br-lan up && echo 1 > /proc/sys/net/ipv4/ip_forward"));
    ASSERT_TRUE(step(hosts + "/lan-client lan br-lan 198.51.100.10/24 198.51.100.1"));
    ASSERT_TRUE(step(hosts + "/upstream up wan0 192.0.2.1/24 192.0.2.2/24 203.0.113.10"));

    config::config c;
    c.LAN = "br-lan";
    config::rule socks;
    socks.Source = "198.51.100.10";
    socks.Mode = "socks";
    socks.Server = "192.0.2.2";
    socks.Port = 1081;
    c.Rules = std::vector<config::rule>{socks};
    auto loaded = router.run("nft -f -", std::chrono::seconds(30), render::nftRules(c));
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    ASSERT_TRUE(step("ip -4 rule add fwmark 0x53420000 lookup 46000 pref 10100 && "
                     "ip -4 route add local 0.0.0.0/0 dev lo table 46000"));
    auto document = render::singBox(c);
    ASSERT_TRUE(document && document->needed);
    ASSERT_TRUE(router.writeFile("/tmp/core.json", document->json));
    ASSERT_TRUE(router.writeFile("/tmp/node.json", R"({"inbounds":[{"tag":"node-in","type":"mixed",
      "listen":"192.0.2.2","listen_port":1081}],"outbounds":[{"tag":"direct","type":"direct"}]})"));

    auto background = [&](const std::string& where, const std::string& command) {
        std::string script = command + " >/dev/null 2>&1 &";
        auto r = where.empty() ? router.run(script) : router.runOn(where, script);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    background("up", hosts + "/servers tcp-echo:7");
    background("up", "SINGBOX_STANDIN_EVENTS=/tmp/node.jsonl /usr/lib/ovelix/sing-box run -c /tmp/node.json");
    background("", "SINGBOX_STANDIN_EVENTS=/tmp/core.jsonl /usr/lib/ovelix/sing-box run -c /tmp/core.json");
    auto listening = [&](const std::string& where, int port) {
        std::string script = "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
        for (int i = 0; i < 500; ++i) {
            if ((where.empty() ? router.run(script) : router.runOn(where, script)).status == 0) return true;
            usleep(20000);
        }
        return false;
    };
    ASSERT_TRUE(listening("up", 7));
    ASSERT_TRUE(listening("up", 1081));
    ASSERT_TRUE(listening("", 41000));

    auto echo = router.runOn("lan", hosts + "/probe tcp 203.0.113.10 7 hello");
    EXPECT_EQ(echo.out, "hello\n") << echo.err;
    auto events = router.readFile("/tmp/core.jsonl");
    ASSERT_TRUE(events);
    std::vector<json> connections;
    for (auto& e : jsonLines(*events))
        if (e["event"] == "connection") connections.push_back(e);
    ASSERT_EQ(connections.size(), 1u) << *events;
    EXPECT_EQ(connections[0]["inbound"], "client-in-0");
    EXPECT_EQ(connections[0]["destination"], "203.0.113.10:7");
    EXPECT_EQ(connections[0]["outbound"], "client-out-0");
    EXPECT_EQ(connections[0]["mark"], 255);
}

}  // namespace
}  // namespace standin
