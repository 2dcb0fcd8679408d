// Local rule-set files replaced by rename while the core runs: new
// connections follow the new file, open ones continue. The test variants of
// the core (never reloading, reloading late, cutting connections) are the
// ones the core-reload check must be able to refuse.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "system/standin/network.h"

namespace standin {
namespace {

using nlohmann::json;

// One private namespace with a TCP echo server on port 7 and the core's mixed
// inbound on 127.0.0.1:2080, rejecting what rules.json matches.
class RuleSetReload : public ::testing::Test {
protected:
    void SetUp() override {
        ns = "sbp-" + std::to_string(getpid());
        ASSERT_EQ(runCommand({"/bin/sh", "-c", "ip netns add " + ns + " && ip -n " + ns + " link set lo up"}).status, 0);
        rules = dir.file("rules.json");
        replace(allow);
        writeFile(dir.file("config.json"),
                  json{{"dns", {{"final", "system"}, {"servers", {{{"tag", "system"}, {"type", "local"}}}}}},
                       {"inbounds", {{{"listen", "127.0.0.1"}, {"listen_port", 2080}, {"tag", "in"}, {"type", "mixed"}}}},
                       {"log", {{"level", "error"}}},
                       {"outbounds", {{{"tag", "direct"}, {"type", "direct"}}}},
                       {"route",
                        {{"default_domain_resolver", "system"},
                         {"default_mark", 255},
                         {"final", "direct"},
                         {"rule_set", {{{"format", "source"}, {"path", rules}, {"tag", "probe"}, {"type", "local"}}}},
                         {"rules", {{{"action", "reject"}, {"rule_set", {"probe"}}}}}}}}
                      .dump());
        std::string ready = dir.file("ready");
        servers = std::make_unique<child>(inNs({hostsDir + "/servers", "--ready", ready, "tcp-echo:7"}));
        ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(ready); }));
    }
    void TearDown() override {
        core.reset();
        if (servers) servers->stop(SIGTERM);
        runCommand({hostsDir + "/remove", ns});
    }
    std::vector<std::string> inNs(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/run/netns/" + ns});
        return argv;
    }
    void startCore(const std::string& faults) {
        core = std::make_unique<child>(inNs({standinPath, "run", "-c", dir.file("config.json")}),
                                       std::vector<std::string>{"SINGBOX_STANDIN_FAULTS=" + faults,
                                                                "SINGBOX_STANDIN_EVENTS=" + dir.file("events.jsonl")});
        ASSERT_TRUE(pollUntil([&] { return listensTCP(core->pid, 2080) || !core->running(); })) << core->output();
    }
    bool allowed() {
        auto r = runCommand(inNs({hostsDir + "/probe", "--socks", "127.0.0.1:2080", "tcp", "127.0.0.1", "7", "new"}));
        return r.status == 0 && r.output == "new\n";
    }
    void replace(const std::string& content) {
        writeFile(rules + ".tmp", content);
        std::filesystem::rename(rules + ".tmp", rules);
    }

    const std::string allow = R"({"version":3,"rules":[]})";
    const std::string block = R"({"version":3,"rules":[{"ip_cidr":["127.0.0.1/32"]}]})";
    tempDir dir;
    std::string ns, rules;
    std::unique_ptr<child> servers, core;
};

TEST_F(RuleSetReload, NewConnectionsFollowTheReplacedFileWhileOpenOnesContinue) {
    startCore("");
    std::string gate = dir.file("gate");
    child held(inNs({hostsDir + "/probe", "--socks", "127.0.0.1:2080", "tcp-hold", "127.0.0.1", "7", gate}));
    ASSERT_TRUE(pollUntil([&] { return held.output() == "one\n" || !held.running(); })) << held.output();
    ASSERT_TRUE(allowed());
    replace(block);
    EXPECT_FALSE(allowed()) << "the next connection already sees the new file";
    writeFile(gate, "");
    EXPECT_EQ(held.waitExit(), 0);
    EXPECT_EQ(held.output(), "one\ntwo\n");
    replace(allow);
    EXPECT_TRUE(allowed());
    std::vector<int> counts;
    for (auto& e : eventsOf(dir.file("events.jsonl"), "rule-set")) counts.push_back(e["rules"]);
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
        {"*:reload-delay=1500", true, true, true},
        {"*:cut-on-reload", false, true, false},
    };
    for (const auto& v : variants) {
        replace(allow);
        startCore(v.faults);
        std::string gate = dir.file(std::string("gate-") + v.faults);
        child held(inNs({hostsDir + "/probe", "--socks", "127.0.0.1:2080", "tcp-hold", "127.0.0.1", "7", gate}));
        ASSERT_TRUE(pollUntil([&] { return held.output() == "one\n" || !held.running(); })) << held.output();
        replace(block);
        EXPECT_EQ(allowed(), v.allowedRightAfterReplace) << v.faults;
        if (v.blockedEventually) {
            EXPECT_TRUE(pollUntil([&] { return !allowed(); })) << v.faults;
        }
        writeFile(gate, "");
        EXPECT_EQ(held.waitExit() == 0, v.openSurvives) << v.faults << ": " << held.output();
        EXPECT_EQ(core->stop(SIGTERM), 0);
    }
}

}  // namespace
}  // namespace standin
