// Local rule-set files replaced by rename while the core runs: new
// connections follow the new file, open ones continue. The test variants of
// the core (never reloading, reloading late, cutting connections) are the
// ones the core-reload check must be able to refuse.
#include <gtest/gtest.h>

#include "system/standin/network.h"

namespace standin {
namespace {

using nlohmann::json;

const std::string rules = "/tmp/rules.json";
const std::string allow = R"({"version":3,"rules":[]})";
const std::string block = R"({"version":3,"rules":[{"ip_cidr":["203.0.113.10/32"]}]})";

// The core's mixed inbound on 127.0.0.1:port rejects what rules.json matches;
// the upstream echo server at 203.0.113.10:7 is reached directly.
class RuleSetReload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net.ok) << net.failure;
        ASSERT_TRUE(net.startServers());
    }
    void startCore(int port, const std::string& faults) {
        net.replace(rules, allow);
        std::string config = "/tmp/config-" + std::to_string(port) + ".json";
        net.write(config,
                  json{{"dns", {{"final", "system"}, {"servers", {{{"tag", "system"}, {"type", "local"}}}}}},
                       {"inbounds", {{{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", "in"}, {"type", "mixed"}}}},
                       {"log", {{"level", "error"}}},
                       {"outbounds", {{{"tag", "direct"}, {"type", "direct"}}}},
                       {"route",
                        {{"default_domain_resolver", "system"},
                         {"default_mark", 255},
                         {"final", "direct"},
                         {"rule_set", {{{"format", "source"}, {"path", rules}, {"tag", "probe"}, {"type", "local"}}}},
                         {"rules", {{{"action", "reject"}, {"rule_set", {"probe"}}}}}}}}
                      .dump());
        net.background(router, {routerCore, "run", "-c", config}, config + ".log",
                       {"SINGBOX_STANDIN_FAULTS=" + faults, "SINGBOX_STANDIN_EVENTS=/tmp/events.jsonl"});
        ASSERT_TRUE(net.listening(router, port)) << net.read(config + ".log");
        proxy = "127.0.0.1:" + std::to_string(port);
    }
    // An open connection through the core: "one" echoed, then "two" once the gate file exists.
    std::string hold(const std::string& name) {
        std::string out = "/tmp/" + name + ".out";
        net.background(router, {hostsDir + "/probe", "--socks", proxy, "tcp-hold", "203.0.113.10", "7", out + ".gate"},
                       out);
        EXPECT_TRUE(pollUntil([&] { return net.read(out) == "one\n" || net.box.exists(out + ".status"); }))
            << net.read(out);
        return out;
    }
    // Releases a held connection; true when it carried "two" as well.
    bool release(const std::string& out) {
        net.write(out + ".gate", "");
        EXPECT_TRUE(pollUntil([&] { return net.box.exists(out + ".status"); }));
        return net.read(out + ".status") == "0\n" && net.read(out) == "one\ntwo\n";
    }
    bool allowed() {
        auto r = net.in(router, {hostsDir + "/probe", "--socks", proxy, "tcp", "203.0.113.10", "7", "new"});
        return r.status == 0 && r.output == "new\n";
    }

    testNetwork net;
    std::string proxy;
};

TEST_F(RuleSetReload, NewConnectionsFollowTheReplacedFileWhileOpenOnesContinue) {
    startCore(2080, "");
    auto held = hold("held");
    ASSERT_TRUE(allowed());
    net.replace(rules, block);
    EXPECT_FALSE(allowed()) << "the next connection already sees the new file";
    EXPECT_TRUE(release(held));
    net.replace(rules, allow);
    EXPECT_TRUE(allowed());
    std::vector<int> counts;
    for (auto& e : net.events("/tmp/events.jsonl", "rule-set")) counts.push_back(e["rules"]);
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 0}));
}

TEST_F(RuleSetReload, TestVariantsMisbehaveAsNamed) {
    struct variant {
        const char* faults;
        bool allowedRightAfterReplace;
        bool blockedEventually;
        bool openSurvives;
    };
    std::vector<variant> variants = {
        {"*:no-reload", true, false, true},
        {"*:reload-delay=2500", true, true, true},
        {"*:cut-on-reload", false, true, false},
    };
    int port = 2081;
    for (const auto& v : variants) {
        startCore(port, v.faults);
        auto held = hold("held-" + std::to_string(port++));
        net.replace(rules, block);
        EXPECT_EQ(allowed(), v.allowedRightAfterReplace) << v.faults;
        if (v.blockedEventually) {
            EXPECT_TRUE(pollUntil([&] { return !allowed(); })) << v.faults;
        }
        EXPECT_EQ(release(held), v.openSurvives) << v.faults;
    }
}

}  // namespace
}  // namespace standin
