// Live applies of forwards on a real kernel: which listener is kept, drained
// or cut, what a refused apply leaves in force, and how slots are chosen.
#include "system/live_forwards/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

class ForwardUpdates : public liveForwardsTest {
protected:
    void SetUp() override {
        liveForwardsTest::SetUp();
        if (HasFatalFailure()) return;
        addUpstream();
        if (HasFatalFailure()) return;
        addClient("c10", "198.51.100.10");
    }

    bool forwardFlowTracked(int slot) {
        auto marks = runtime::trackedSlots();
        return marks && marks->contains(config::forwardFlowMark(slot));
    }
    std::string backends() { return sh("nft list set inet ovelix forward_backends").out; }
};

enum class fate { kept, drained, cut };

struct changeCase {
    const char* name;
    std::function<void(config::config&)> change;
    config::applyTargets targets;
    fate what;
    int slot;  // slot of the forward's listener afterwards; -1: none
    friend void PrintTo(const changeCase& c, std::ostream* os) { *os << c.name; }
};

class ForwardChange : public ForwardUpdates, public ::testing::WithParamInterface<changeCase> {};

TEST_P(ForwardChange, KeepsDrainsOrCutsTheListenerAndItsConnections) {
    const changeCase& c = GetParam();
    const config::config before = withForwards({forwardVia("f", 1080)});
    startAll(withForwards({}));
    auto first = apply(before);
    ASSERT_TRUE(first) << first.error().text();
    const forwardListenerPtr old = listenerOf("f");
    ASSERT_TRUE(old && old->running() && old->slot == 0);
    const int pid = forwardPid(old);
    holdStream("c10", "s", "--socks 198.51.100.1:1080");
    ASSERT_TRUE(forwardFlowTracked(0));

    config::config after = before;
    c.change(after);
    auto applied = apply(after, c.targets);
    ASSERT_TRUE(applied) << applied.error().text();

    const forwardListenerPtr now = listenerOf("f");
    EXPECT_EQ(now ? now->slot : -1, c.slot);
    const std::string redirect = chain("forward_redirect").value_or("");
    switch (c.what) {
    case fate::kept: {
        EXPECT_EQ(now, old);
        EXPECT_EQ(forwardPid(old), pid);
        EXPECT_TRUE(forwards.retired.empty());
        auto [out, status] = finishStream("s");
        EXPECT_EQ(out, "one\ntwo\n");
        break;
    }
    case fate::drained: {
        ASSERT_EQ(forwards.retired.size(), 1u);
        EXPECT_EQ(forwards.retired[0], old);
        EXPECT_FALSE(old->stopped);
        EXPECT_TRUE(alive(pid));
        EXPECT_NE(old->retiredAt, std::chrono::system_clock::time_point{});
        EXPECT_EQ(redirect.find("redirect to :43500"), std::string::npos) << redirect;
        EXPECT_NE(backends().find("43500"), std::string::npos) << "a draining backend stays protected";
        auto [out, status] = finishStream("s");
        EXPECT_EQ(out, "one\ntwo\n");
        EXPECT_EQ(status, "0\n");

        // Old enough and without tracked connections, it is dropped.
        forwards.drainAge = 0ms;
        forwards.refresh();
        EXPECT_EQ(forwards.retired.size(), 1u) << "its closed flow is still tracked";
        runtime::clearRuleFlows(config::forwardFlowMark(0));
        forwards.drainAge = forwardDrainAge;
        forwards.refresh();
        EXPECT_EQ(forwards.retired.size(), 1u) << "younger than the drain age";
        forwards.drainAge = 0ms;
        forwards.refresh();
        EXPECT_TRUE(forwards.retired.empty());
        EXPECT_TRUE(pollUntil([&] { return !alive(pid); }));
        EXPECT_EQ(backends().find("43500"), std::string::npos) << backends();
        break;
    }
    case fate::cut: {
        ASSERT_EQ(forwards.retired.size(), 1u);
        EXPECT_TRUE(forwards.retired[0]->stopped);
        EXPECT_TRUE(pollUntil([&] { return !alive(pid); }));
        EXPECT_FALSE(forwardFlowTracked(0));
        auto [out, status] = finishStream("s");
        EXPECT_NE(status, "0\n") << out;
        EXPECT_EQ(out.find("two"), std::string::npos) << out;
        break;
    }
    }
    if (now && now != old) {
        EXPECT_TRUE(now->running());
        EXPECT_NE(redirect.find(fmt::format("redirect to :{}", config::forwardBackendPort(c.slot))), std::string::npos)
            << redirect;
        auto echo = sh(fmt::format("ip netns exec c10 {}/probe --socks 198.51.100.1:{} tcp 203.0.113.10 7 again", hosts,
                                   now->Public.Port));
        EXPECT_EQ(echo.out, "again\n");
    }
    if (!now) {
        EXPECT_EQ(redirect.find("redirect to"), std::string::npos) << redirect;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ForwardChange,
    testing::Values(
        changeCase{"UnchangedIsKept", [](config::config&) {}, {}, fate::kept, 0},
        changeCase{"BlockListContentIsKept", [](config::config& c) { c.BlockList = {"blocked.example"}; }, {},
                   fate::kept, 0},
        changeCase{"DnsOnlyDrains", [](config::config& c) { c.Forwards[0].DNS = "google_udp"; }, {}, fate::drained, 1},
        changeCase{"ListSelectionDrains",
                   [](config::config& c) {
                       c.Forwards[0].Lists = config::listSelection{.Direct = true, .Block = false, .Rules = {}};
                   },
                   {}, fate::drained, 1},
        changeCase{"ApplyTargetDrains", [](config::config&) {}, config::applyTargets{.Access = {}, .Forwards = {"f"}},
                   fate::drained, 1},
        changeCase{"NodeChangeCuts", [](config::config& c) { c.Forwards[0].Node = "n2"; }, {}, fate::cut, 1},
        changeCase{"BypassCuts", [](config::config& c) { c.Forwards[0].Bypass = true; }, {}, fate::cut, 1},
        changeCase{"DisabledIsCut", [](config::config& c) { c.Forwards[0].Disabled = true; }, {}, fate::cut, -1},
        changeCase{"WholeConfigurationDisabledDrains", [](config::config& c) { c.Disabled = true; }, {},
                   fate::drained, -1},
        changeCase{"RemovedIsCut", [](config::config& c) { c.Forwards.clear(); }, {}, fate::cut, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardUpdates, ForeignListenerOnThePublicPortRefusesTheApply) {
    startAll(withForwards({}));
    const std::string file = readFile("/etc/ovelix.json");
    const int fd = holdPort(1080);
    ASSERT_GE(fd, 0);
    auto refused = apply(withForwards({forwardVia("f", 1080)}));
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "启动代理转发 127.0.0.1:43500 失败: 公开监听地址 0.0.0.0:1080 无法使用: "
                                      "listen tcp 0.0.0.0:1080: bind: address already in use");
    EXPECT_TRUE(refused.error().hasErrno(EADDRINUSE));
    EXPECT_TRUE(forwards.listeners.empty());
    EXPECT_FALSE(runtime::registeredProcess("127.0.0.1:43500").has_value());
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
    EXPECT_EQ(backends().find("43500"), std::string::npos) << backends();
}

// The nft of the router with every batch it loads written to /run/t/nft.log.
class ForwardBatch : public ForwardUpdates {
protected:
    void SetUp() override {
        ForwardUpdates::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream("/run/t/nft") << "#!/bin/sh\n"
                                       "in=$(mktemp)\ncat >\"$in\"\n"
                                       "{ echo \"=== $*\"; cat \"$in\"; } >>/run/t/nft.log\n"
                                       "/usr/sbin/nft \"$@\" <\"$in\"\nrc=$?\nrm -f \"$in\"\nexit $rc\n";
        fs::create_directories("/run/t/bin");
        fs::rename("/run/t/nft", "/run/t/bin/nft");
        fs::permissions("/run/t/bin/nft", fs::perms(0755));
        path = std::getenv("PATH");
        ::setenv("PATH", ("/run/t/bin:" + path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", path.c_str(), 1);
        ForwardUpdates::TearDown();
    }
    // The batches loaded with nft -f since the log was last cleared.
    std::vector<std::string> batches() {
        std::vector<std::string> out;
        std::istringstream in(readFile("/run/t/nft.log"));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("=== ")) {
                out.emplace_back(line.find("-f") != std::string::npos ? "" : "-");
                continue;
            }
            if (!out.empty()) out.back() += line + "\n";
        }
        std::erase_if(out, [](const std::string& b) { return b.starts_with("-"); });
        return out;
    }
    std::string path;
};

TEST_F(ForwardBatch, ForwardAndAccessChangesShareOneBatchAndRollBackTogether) {
    config::config before = withForwards({forwardVia("f", 1080)});
    before.Rules = std::vector<config::rule>{socksRule("198.51.100.11")};
    startAll(withForwards({}));
    ASSERT_TRUE(apply(before));
    const forwardListenerPtr old = listenerOf("f");
    ASSERT_TRUE(old && old->running());
    const int pid = forwardPid(old);
    const auto rules = access.rules;
    const std::string file = readFile("/etc/ovelix.json");
    const std::string redirect = chain("forward_redirect").value_or("");
    const std::string clients = chain("clients").value_or("");

    config::config after = before;
    after.Forwards[0].Node = "n2";                      // a new listener in slot 1, the old one to be cut
    after.mutableRules()[0].Port = 1090;                // a new rule in slot 1, the old one to be cut
    after.mutableRules().push_back(directRule("198.51.100.12"));
    auto refused = forwards.apply(
        [this](const std::string& text, const config::config& next) {
            return access.update(text + "add rule inet ovelix no_such_chain accept\n", next);
        },
        after);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("nft -f -"), std::string::npos) << refused.error().text();

    EXPECT_EQ(forwards.listeners, std::vector<forwardListenerPtr>{old});
    EXPECT_TRUE(forwards.retired.empty());
    EXPECT_TRUE(old->running());
    EXPECT_EQ(forwardPid(old), pid);
    EXPECT_FALSE(runtime::registeredProcess("127.0.0.1:43501").has_value()) << "the new worker was stopped";
    EXPECT_EQ(access.rules, rules);
    EXPECT_TRUE(access.retired.empty());
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
    EXPECT_EQ(chain("forward_redirect").value_or(""), redirect);
    EXPECT_EQ(chain("clients").value_or(""), clients);
    EXPECT_EQ(backends().find("43501"), std::string::npos) << backends();
    auto echo = sh(fmt::format("ip netns exec c10 {}/probe --socks 198.51.100.1:1080 tcp 203.0.113.10 7 still", hosts));
    EXPECT_EQ(echo.out, "still\n");

    // Applied for real: the redirect and the access chains change in one load.
    std::ofstream("/run/t/nft.log", std::ios::trunc) << "";
    auto applied = apply(after);
    ASSERT_TRUE(applied) << applied.error().text();
    std::vector<std::string> carrying;
    for (const auto& b : batches())
        if (b.find("forward_redirect") != std::string::npos) carrying.push_back(b);
    ASSERT_EQ(carrying.size(), 1u) << readFile("/run/t/nft.log");
    EXPECT_NE(carrying[0].find("redirect to :43501"), std::string::npos) << carrying[0];
    EXPECT_NE(carrying[0].find("flush chain inet ovelix clients"), std::string::npos) << carrying[0];
    EXPECT_EQ(listenerOf("f")->slot, 1);
    EXPECT_TRUE(forwards.retired[0]->stopped);
    EXPECT_EQ(slotOf("198.51.100.11"), 1);
}

// Slots of the plan: taken by public ports, by our own listeners, by
// foreign holders of a backend port or of a forward slot's policy routing.
class ForwardPlan : public liveForwardsTest {};

struct holderCase {
    const char* name;
    std::string take;  // shell commands of a foreign holder (empty: a socket on the backend port)
    friend void PrintTo(const holderCase& c, std::ostream* os) { *os << c.name; }
};

class ForwardSlotHolder : public ForwardPlan, public ::testing::WithParamInterface<holderCase> {};

TEST_P(ForwardSlotHolder, PlanSkipsTheHeldSlot) {
    config::config c = withForwards({forwardVia("f", 1080, "vpn1")});
    c.Nodes.push_back(pptpNode("vpn1", "192.0.2.60"));
    int fd = -1;
    if (GetParam().take.empty()) {
        fd = holdPort(config::forwardBackendPort(0));
        ASSERT_GE(fd, 0);
    } else {
        auto taken = sh(GetParam().take);
        ASSERT_TRUE(taken.ok) << taken.out;
    }
    auto planned = forwards.plan(c);
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(planned) << planned.error().text();
    ASSERT_EQ(planned->size(), 1u);
    EXPECT_EQ((*planned)[0]->slot, 1);
    EXPECT_EQ((*planned)[0]->routes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ForwardSlotHolder,
    testing::Values(holderCase{"BackendPort", ""},
                    holderCase{"RoutingRulePreference", "ip -4 rule add pref 12500 lookup main"},
                    holderCase{"RoutingRuleMark", "ip -6 rule add pref 30000 fwmark 0x535000ff lookup main"},
                    holderCase{"RoutingTable", "ip -4 route add unreachable 203.0.113.0/24 table 48000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardPlan, PublicPortsInTheBackendRangeAndOwnListenersTakeSlots) {
    config::forward off = forwardVia("off", 43500, "");
    off.Disabled = true;
    config::config c = withForwards({off, forwardVia("a", 43502, ""), forwardVia("b", 1080, ""), forwardVia("c", 1081, "")});
    auto planned = forwards.plan(c);
    ASSERT_TRUE(planned) << planned.error().text();
    std::vector<int> slots;
    for (const auto& l : *planned) slots.push_back(l->slot);
    EXPECT_EQ(slots, (std::vector<int>{1, 3, 4})) << "slot 0 and 2 are the public ports 43500 and 43502";

    // A retired listener keeps its slot; a kept one is the same object.
    forwards.listeners = *planned;
    auto draining = std::make_shared<forwardListener>();
    draining->id = "gone";
    draining->slot = 5;
    forwards.retired = {draining};
    c.Forwards.push_back(forwardVia("d", 1082, ""));
    auto again = forwards.plan(c);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_EQ(again->size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*again)[std::size_t(i)], (*planned)[std::size_t(i)]);
    EXPECT_EQ((*again)[3]->slot, 6);
}

TEST_F(ForwardPlan, ListenersThatAreOffGetNoneAndStaleOnesAreRebuilt) {
    config::config c = withForwards({forwardVia("a", 1080, ""), forwardVia("b", 1081, "", "u1"),
                                     forwardVia("c", 1082, "", "nobody")});
    auto planned = forwards.plan(c);
    ASSERT_TRUE(planned);
    ASSERT_EQ(planned->size(), 3u) << "a user id that names no user disables nothing";
    forwards.listeners = *planned;

    config::config off = c;
    off.Users[0].Disabled = true;
    auto withoutB = forwards.plan(off);
    ASSERT_TRUE(withoutB);
    ASSERT_EQ(withoutB->size(), 2u);
    EXPECT_EQ(forwards.changedRules(off), std::set<std::string>{"b"});
    off.Disabled = true;
    EXPECT_TRUE(forwards.plan(off)->empty());
    EXPECT_EQ(forwards.changedRules(off), std::set<std::string>{"b"}) << "the others drain";

    // Restored without the hot-list flag, or built for another core: rebuilt elsewhere.
    (*planned)[0]->hotLists = false;
    (*planned)[1]->core = "/elsewhere/sing-box";
    auto rebuilt = forwards.plan(c);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ((*rebuilt)[0]->slot, 3);
    EXPECT_EQ((*rebuilt)[1]->slot, 4);
    EXPECT_EQ((*rebuilt)[2], (*planned)[2]);
    EXPECT_TRUE(forwards.changedRules(c).empty()) << "rebuilt, not cut";
}

TEST_F(ForwardPlan, AllSlotsTakenRefusesTheApplyAndKeepsEveryListener) {
    startAll(withForwards({}));
    for (int s = 0; s < config::slotCount; ++s) {
        auto l = std::make_shared<forwardListener>();
        l->id = fmt::format("old{}", s);
        l->slot = s;
        forwards.retired.push_back(l);
    }
    const auto retired = forwards.retired;
    const std::string file = readFile("/etc/ovelix.json");
    auto refused = apply(withForwards({forwardVia("f", 1080, "")}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "代理转发没有空闲监听资源，请等待旧连接自然结束后再保存");
    EXPECT_EQ(forwards.retired, retired);
    EXPECT_TRUE(forwards.listeners.empty());
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
}

}  // namespace
}  // namespace ovelix::controller
