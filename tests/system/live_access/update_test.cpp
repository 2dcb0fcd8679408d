// Live updates of the access rules on a real kernel: slots, workers kept or
// replaced, tracked flows kept or deleted, per-slot chains, and what a
// failed update leaves behind.
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "config/derived.h"
#include "fixtures/nodes.h"
#include "system/live_access/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

using fixtures::socksNode;

// Three rules in slots 0-2: a socks rule behind a pre node that carries a
// list selection, a direct rule, and a rule of a node with list bindings.
config::config baseConfig() {
    // The order matters: start gives slots by index, and initialSlot and the cases below address
    // these rules by index too.
    config::config c = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
    c.mutableRules()[0].PreNode = "n2";
    config::rule byNode;
    byNode.Source = "198.51.100.12";
    byNode.Mode = "node";
    byNode.Node = "n1";
    byNode.DNS = "system";
    // The binding refers to the set by its ID, "work", defined further down.
    // ListBindingsChangedDrains edits Rules[0] of this selection, so the selection must be present
    // and hold that entry.
    byNode.Lists = config::listSelection{.Direct = true, .Block = false, .Rules = {{"work", "direct"}}};
    c.mutableRules().push_back(byNode);
    config::node pre = socksNode("n2", 1082);
    pre.Lists = config::listSelection{.Direct = false, .Block = true, .Rules = {}};
    // n1 has to stay first: NodeDefinitionChangedDrains changes Nodes[0] and expects the rule in
    // slot 2, which uses n1, to drain, while the rule behind n2 is kept.
    c.Nodes = {socksNode("n1", 1081), pre};
    config::destinationSet work;
    work.ID = "work";
    work.Name = "work";
    work.Format = "text";
    work.Content = "203.0.113.20\n";
    c.RuleSets = {work};
    return c;
}

// A rule through the PPTP node in1, dialled inside the PPTP node out1: a
// nested binding of in1.
config::rule nestedRule(const std::string& source) {
    // Neither node is defined here. A caller must put in1 and out1 into the configuration's Nodes
    // itself.
    config::rule r;
    r.Source = source;
    r.Mode = "node";
    r.Node = "in1";
    r.PreNode = "out1";
    return r;
}

// Staged temporaries of the hot list files still in their directory.
std::vector<std::string> stagedHotLists() {
    // The directory iterator throws when the directory is missing, so call this after start, which
    // prepares the hot list files there.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/run/ovelix-rule-sets"))
        if (e.path().filename().string().starts_with(".ovelix-")) out.push_back(e.path().filename());
    return out;
}

// What an update does to the instance that ran before. A kept one stays in its slot with the same
// worker, flow and chain handles. A drained one moves to access.retired, and its worker, flow and
// chains live on. A cut one loses all of these at once and is not listed as retired. An added one
// has no earlier instance.
enum class fate { kept, drained, cut, added };

struct expectation {
    std::string source;
    fate what;
    int slot;  // the running rule's slot afterwards; -1 when none runs
};

// One change from baseConfig and its outcome for each source. A null change updates to the same
// configuration, so whatever restarts then does so because of apply.
struct pairCase {
    const char* name;
    std::function<void(config::config&)> change;
    config::applyTargets apply;
    std::vector<expectation> expect;
    // gtest finds this through the argument type and prints the case's name in failures instead of
    // the bytes of the struct.
    friend void PrintTo(const pairCase& c, std::ostream* os) { *os << c.name; }
};

// Mirrors the rule order of baseConfig. The test looks sources up with at(), which throws for an
// unknown one, so a source missing here can be expected as added and nothing else.
const std::map<std::string, int> initialSlot = {{"198.51.100.10", 0}, {"198.51.100.11", 1}, {"198.51.100.12", 2}};
// The sources of baseConfig whose rules have a worker. The direct rule in slot 1 has none, so its
// PID reads 0 before and after an update.
const std::set<std::string> transparentSources = {"198.51.100.10", "198.51.100.12"};

class UpdatePairs : public liveAccessTest, public ::testing::WithParamInterface<pairCase> {
protected:
    // Both chains of a slot with the handles of their rules.
    static std::string handledChain(int slot) {
        // nft gives a rule a new handle when it is deleted and added again, even with the same
        // text. Equal output therefore shows that the chain was not reloaded, which a comparison
        // without -a would miss.
        std::string out;
        for (const char* prefix : {"client_", "client_dns_"})
            out += sh(fmt::format("nft -a list chain inet ovelix {}{}", prefix, slot)).out;
        return out;
    }
};

TEST_P(UpdatePairs, KeepsStartsDrainsOrCutsEachRule) {
    const pairCase& c = GetParam();
    const config::config before = baseConfig();
    start(before);
    std::map<int, int> pids;
    std::map<int, std::string> chains;
    // The state before the update, for comparison afterwards. The source ports 40000, 40001 and
    // 40002 make the three tracked flows distinct, and their marks tie them to the slots. The
    // flows are written straight into conntrack, so no client or server has to run.
    for (int slot = 0; slot < 3; ++slot) {
        pids[slot] = workerPid(slot);
        chains[slot] = handledChain(slot);
        ASSERT_TRUE(insertFlow(slot, 40000 + slot));
    }
    // Without this check a worker that never ran would look like one that was stopped by a cut.
    ASSERT_TRUE(alive(pids[0]) && alive(pids[2]));

    config::config after = before;
    if (c.change) c.change(after);
    auto updated = update(after, c.apply);
    ASSERT_TRUE(updated) << updated.error().text();

    const std::string clients = chain("clients").value_or("");
    // Filled from the drained cases and compared as a whole after the loop, so that a slot retired
    // unexpectedly fails the test as well.
    std::set<int> expectedRetired;
    for (const expectation& e : c.expect) {
        SCOPED_TRACE(e.source);
        EXPECT_EQ(slotOf(e.source), e.slot);
        if (e.what == fate::added) {
            ASSERT_GE(e.slot, 0);
        } else {
            // The old instance is judged by its old slot. The new instance, if there is one, is
            // checked separately below.
            const int old = initialSlot.at(e.source);
            const bool transparent = transparentSources.contains(e.source);
            switch (e.what) {
            case fate::kept:
                // Checks the table of cases itself: a kept rule must be listed with the slot it
                // had.
                EXPECT_EQ(e.slot, old);
                // For the direct rule this compares 0 with 0, as it has no worker.
                EXPECT_EQ(workerPid(old), pids[old]);
                EXPECT_TRUE(flowTracked(old));
                // Left as loaded: the same rules under the same handles.
                EXPECT_EQ(handledChain(old), chains[old]);
                break;
            case fate::drained:
                expectedRetired.insert(old);
                if (transparent) {
                    EXPECT_TRUE(alive(pids[old]));
                }
                EXPECT_TRUE(flowTracked(old));
                EXPECT_TRUE(chain(fmt::format("client_{}", old)).has_value());
                // New flows of the source go to the new instance, but the dispatch chain must
                // still lead to the old slot's chain, or the flows that are draining would lose
                // their rules.
                EXPECT_NE(clients.find(fmt::format("goto client_{}", old)), std::string::npos) << clients;
                break;
            case fate::cut:
                if (transparent) {
                    // Polled because signal 0 still succeeds for a process that has ended but has
                    // not been reaped, so the PID can outlive the update by a moment.
                    EXPECT_TRUE(pollUntil([&] { return !alive(pids[old]); }));
                }
                // Not polled: the flow and both chains must be gone by the time update returns.
                EXPECT_FALSE(flowTracked(old));
                EXPECT_FALSE(chain(fmt::format("client_{}", old)).has_value());
                EXPECT_FALSE(chain(fmt::format("client_dns_{}", old)).has_value());
                // The character after the number keeps slots apart: a bare "goto client_1" would
                // also match "goto client_10". The jump can be followed by a space or end the
                // line, hence the two searches.
                EXPECT_EQ(clients.find(fmt::format("goto client_{} ", old)), std::string::npos) << clients;
                EXPECT_EQ(clients.find(fmt::format("goto client_{}\n", old)), std::string::npos) << clients;
                break;
            // Not reached, since added is handled before the switch. It is listed so that the
            // switch names each value of the enum.
            case fate::added: break;
            }
        }
        // Holds for a restarted rule as well as an added one. A source that no longer runs has
        // slot -1 and nothing to check here.
        if (e.slot >= 0 && e.what != fate::kept) {
            // A new instance: its own chains, and a worker of its own when transparent.
            auto own = chain(fmt::format("client_{}", e.slot));
            ASSERT_TRUE(own.has_value());
            // Read from the running rule and not from transparentSources, because a change can
            // alter the kind: in DirectBecomesProxiedIsCut the source was direct in slot 1 and is
            // transparent in slot 3.
            const bool transparentNow = slotOf(e.source) >= 0 && access.rules.size() > 0 &&
                                        std::any_of(access.rules.begin(), access.rules.end(), [&](const auto& r) {
                                            return r->slot == e.slot && r->key.transparent;
                                        });
            if (transparentNow) {
                EXPECT_TRUE(alive(workerPid(e.slot)));
                // The port belongs to the slot, so slot 3's chain must send traffic to 41003. A
                // chain rendered for the old slot would show another port.
                EXPECT_NE(own->find(fmt::format("tproxy to :{}", config::port(e.slot))), std::string::npos) << *own;
            } else {
                // A direct rule's chain decides by itself: it sets the mark and accepts, and hands
                // nothing to a worker.
                EXPECT_NE(own->find("meta mark set 0x7e000000 accept"), std::string::npos) << *own;
                EXPECT_EQ(own->find("tproxy"), std::string::npos) << *own;
            }
        }
    }
    EXPECT_EQ(retiredSlots(), expectedRetired);
    for (const auto& r : access.retired) {
        // A default time point would mean that the time of retirement was never recorded.
        EXPECT_NE(r->retiredAt, std::chrono::system_clock::time_point{});
    }
    // An update stages new hot list files under temporary names, and none of these may remain once
    // it is done.
    EXPECT_EQ(stagedHotLists(), std::vector<std::string>{});
    // The file now holds the new configuration.
    auto stored = config::readConfig("/etc/ovelix.json");
    ASSERT_TRUE(stored) << stored.error().text();
    // update sets the apply targets on its own copy, so after has none. The revisions must agree
    // even in the case with a target: a request to restart leaves no trace in the stored
    // configuration's revision.
    EXPECT_EQ(config::configRevision(*stored), config::configRevision(after));
}

// Names no rule, so a case that uses it can restart rules through its configuration change alone.
const config::applyTargets none;

// A restarted rule takes the lowest slot that was free before the update, not the one it gives up.
// Slots 0 to 2 are in use, so the new instance gets 3, even in OwnExitChangedIsCut, where slot 0
// is empty afterwards. Where a rule is removed without a successor, its slot stays empty and the
// others do not move up.
INSTANTIATE_TEST_SUITE_P(
    Pairs, UpdatePairs,
    testing::Values(
        pairCase{"Unchanged", nullptr, none,
                 {{"198.51.100.10", fate::kept, 0}, {"198.51.100.11", fate::kept, 1}, {"198.51.100.12", fate::kept, 2}}},
        pairCase{"ApplyTargetRestartsAndDrains", nullptr, config::applyTargets{.Access = {"198.51.100.10"}},
                 {{"198.51.100.10", fate::drained, 3}, {"198.51.100.11", fate::kept, 1}, {"198.51.100.12", fate::kept, 2}}},
        pairCase{"OwnExitChangedIsCut", [](config::config& c) { c.mutableRules()[0].Port = 1090; }, none,
                 {{"198.51.100.10", fate::cut, 3}, {"198.51.100.11", fate::kept, 1}, {"198.51.100.12", fate::kept, 2}}},
        pairCase{"ListsChangedKeepsChainsTheyDoNotShape",
                 [](config::config& c) {
                     // These lists reach the running workers through the hot list files, and none
                     // of the three rules has chains built from them. So workers, flows and chain
                     // handles stay, unlike the chains of a PPP rule, which hold list addresses
                     // themselves.
                     c.BlockList = {"203.0.113.99"};
                     c.DirectList = {"203.0.113.98"};
                 },
                 none,
                 {{"198.51.100.10", fate::kept, 0}, {"198.51.100.11", fate::kept, 1}, {"198.51.100.12", fate::kept, 2}}},
        pairCase{"NodeDefinitionChangedDrains", [](config::config& c) { c.Nodes[0].Port = 1090; }, none,
                 {{"198.51.100.10", fate::kept, 0}, {"198.51.100.11", fate::kept, 1}, {"198.51.100.12", fate::drained, 3}}},
        pairCase{"ListBindingsChangedDrains",
                 [](config::config& c) { c.mutableRules()[2].Lists->Rules[0].Action = "block"; }, none,
                 {{"198.51.100.10", fate::kept, 0}, {"198.51.100.11", fate::kept, 1}, {"198.51.100.12", fate::drained, 3}}},
        pairCase{"SourceRemovedIsCut",
                 [](config::config& c) { c.mutableRules().erase(c.mutableRules().begin() + 1); }, none,
                 {{"198.51.100.10", fate::kept, 0}, {"198.51.100.11", fate::cut, -1}, {"198.51.100.12", fate::kept, 2}}},
        pairCase{"RuleAddedTakesTheNextSlot",
                 [](config::config& c) { c.mutableRules().push_back(directRule("198.51.100.13")); }, none,
                 {{"198.51.100.10", fate::kept, 0},
                  {"198.51.100.11", fate::kept, 1},
                  {"198.51.100.12", fate::kept, 2},
                  {"198.51.100.13", fate::added, 3}}},
        pairCase{"DirectBecomesProxiedIsCut",
                 [](config::config& c) { c.mutableRules()[1] = socksRule("198.51.100.11"); }, none,
                 {{"198.51.100.10", fate::kept, 0}, {"198.51.100.11", fate::cut, 3}, {"198.51.100.12", fate::kept, 2}}},
        pairCase{"DisabledRetiresEveryRule", [](config::config& c) { c.Disabled = true; }, none,
                 {{"198.51.100.10", fate::drained, -1},
                  {"198.51.100.11", fate::drained, -1},
                  {"198.51.100.12", fate::drained, -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above shows that disabling drains the rules and leaves the jumps to their chains in
// place. This test covers the other half: nothing may pick a client by its source address any
// more.
TEST_F(liveAccessTest, DisabledConfigurationDispatchesNoRule) {
    start(baseConfig());
    config::config off = baseConfig();
    off.Disabled = true;
    ASSERT_TRUE(update(off));
    EXPECT_TRUE(access.rules.empty());
    const std::string clients = chain("clients").value_or("");
    EXPECT_EQ(clients.find("saddr"), std::string::npos) << clients;
}

// A foreign holder of one of slot 3's resources: the new rule lands in slot 4
// and the holder is left as it was.
struct holderCase {
    const char* name;
    std::string take;   // shell commands that take the resource (empty: a socket of the test)
    int port = 0;       // the socket's port
    // Used when port is set. A stream socket is also put into the listening state, a datagram
    // socket is just bound.
    int type = SOCK_STREAM;
    std::string check;  // shell test that the holder is still there
    friend void PrintTo(const holderCase& c, std::ostream* os) { *os << c.name; }
};

class ForeignHolder : public liveAccessTest, public ::testing::WithParamInterface<holderCase> {};

// In each case one resource of slot 3 is taken, the lowest slot baseConfig leaves free. The update
// must pass over the slot without failing, and must not remove the holder to make room.
TEST_P(ForeignHolder, MovesTheNewRuleToTheNextSlot) {
    const holderCase& c = GetParam();
    config::config before = baseConfig();
    start(before);
    int fd = -1;
    if (c.port) {
        // Close-on-exec keeps the workers started by the update from inheriting the socket, which
        // would hold the port beyond the close below.
        fd = ::socket(AF_INET6, c.type | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // The zeroed address is the IPv6 wildcard. With the Linux default for IPv6 sockets this
        // occupies the port for IPv4 as well, so the same code serves the IPv4 DNS case.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(std::uint16_t(c.port));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A bound TCP socket becomes a listener through listen. UDP has no such state, so there
        // the bind is enough.
        if (c.type == SOCK_STREAM) {
            ASSERT_EQ(::listen(fd, 4), 0);
        }
    } else {
        auto taken = sh(c.take);
        ASSERT_TRUE(taken.ok) << taken.out;
    }
    config::config after = before;
    after.mutableRules().push_back(socksRule("198.51.100.13"));
    auto updated = update(after);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(slotOf("198.51.100.13"), 4);
    EXPECT_TRUE(alive(workerPid(4)));
    // The attempt on slot 3 must not leave a registered worker behind.
    EXPECT_EQ(workerPid(3), 0);
    // The socket has to stay open until here, since the port counts as taken for just as long.
    if (fd >= 0) ::close(fd);
    if (!c.check.empty()) {
        EXPECT_TRUE(sh(c.check).ok) << c.check;
    }
    // Nothing of slot 3 was left installed by the attempt there.
    EXPECT_FALSE(chain("client_3").has_value());
}

// Slot 3 owns the proxy port 41003, the DNS ports 42006 and 42007, the rule preference 10103 and
// the routing table 46003. One of them in foreign hands is enough to rule the slot out.
INSTANTIATE_TEST_SUITE_P(
    Holders, ForeignHolder,
    testing::Values(holderCase{"ListeningTproxyPort", "", 41003, SOCK_STREAM, ""},
                    holderCase{"DnsPortOfIPv4", "", 42006, SOCK_DGRAM, ""},
                    holderCase{"DnsPortOfIPv6", "", 42007, SOCK_DGRAM, ""},
                    holderCase{"RoutingRulePreference", "ip -4 rule add pref 10103 lookup main", 0, 0,
                               "ip -4 rule show | grep -q '^10103:'"},
                    holderCase{"RoutingTable", "ip -4 route add unreachable 203.0.113.0/24 table 46003", 0, 0,
                               "ip -4 route show table 46003 | grep -q unreachable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(liveAccessTest, RulesStartedTogetherGetTheSlotsOfStartsMadeOneAfterAnother) {
    // Slot 3's routing preference is held: the first new rule's start there
    // fails after the later ones have started in slots 4 and 5. Each moves
    // on, as if they had started one at a time.
    start(baseConfig());
    // A rule at this preference blocks slot 3, as in the RoutingRulePreference case above.
    ASSERT_TRUE(sh("ip -4 rule add pref 10103 lookup main").ok);
    config::config after = baseConfig();
    for (const char* source : {"198.51.100.13", "198.51.100.14", "198.51.100.15"})
        after.mutableRules().push_back(socksRule(source));
    auto updated = update(after);
    ASSERT_TRUE(updated) << updated.error().text();
    // Traced: the three rules first try slots 3, 4 and 5. The start in 3 fails, so the first rule
    // needs 4, which pushes the second to 5 and the third to 6. Keeping the later starts where
    // they were would have given 6, 4 and 5.
    EXPECT_EQ(slotOf("198.51.100.13"), 4);
    EXPECT_EQ(slotOf("198.51.100.14"), 5);
    EXPECT_EQ(slotOf("198.51.100.15"), 6);
    for (int slot : {4, 5, 6}) EXPECT_TRUE(alive(workerPid(slot))) << slot;
    EXPECT_EQ(workerPid(3), 0);
    EXPECT_FALSE(chain("client_3").has_value());
    // Five are the workers of slots 0 and 2 from the start and of 4, 5 and 6 from the update. The
    // direct rule in slot 1 has none.
    EXPECT_EQ(runtime::registeredProcesses().size(), 5u) << "no worker of an undone start is left";
}

TEST_F(liveAccessTest, ForwardPublicPortTakesTheSlotOutOfUse) {
    config::config before = baseConfig();
    start(before);
    config::config after = before;
    config::forward f;
    f.ID = "f1";
    f.Name = "f1";
    // This is slot 3's proxy port. No process listens on it here, and the new rule is direct and
    // would not use it, yet the forward in the configuration alone must rule the slot out.
    f.Port = 41003;
    f.Bypass = true;
    after.Forwards = {f};
    after.mutableRules().push_back(directRule("198.51.100.13"));
    ASSERT_TRUE(update(after));
    EXPECT_EQ(slotOf("198.51.100.13"), 4);
}

TEST_F(liveAccessTest, KilledWorkerIsReplacedByTheNextUpdate) {
    const config::config c = baseConfig();
    start(c);
    const int pid = workerPid(0);
    ASSERT_TRUE(alive(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The update learns of the exit through this event, not from the PID. Without the wait it
    // could run before the event fires and keep the dead worker's rule.
    ASSERT_TRUE(pollUntil([&] { return access.rules[0]->done->fired(); }));
    // The configuration is the same, so the dead worker is the one reason to start the rule again.
    ASSERT_TRUE(update(c));
    const int slot = slotOf("198.51.100.10");
    EXPECT_EQ(slot, 3);
    EXPECT_TRUE(alive(workerPid(3)));
    // The dead instance is drained, not cut, because its exit did not change. That is why slot 0
    // remains taken and the new worker is in 3.
    EXPECT_EQ(retiredSlots(), std::set<int>{0});
    // The others kept their workers and slots.
    EXPECT_EQ(slotOf("198.51.100.11"), 1);
    EXPECT_EQ(slotOf("198.51.100.12"), 2);
}

TEST_F(liveAccessTest, HandedOverRuleTakesItsWorkerBackAndKeepsItWhileItRuns) {
    // Both rules are proxied, so slots 0 and 1 each have a worker: one is to survive and the other
    // to be killed.
    const config::config c = withRules({socksRule("198.51.100.10"), socksRule("198.51.100.11")});
    start(c);
    const int kept = workerPid(0), gone = workerPid(1);
    // Never signal 0 (the test's own process group) or a negative PID.
    ASSERT_GT(kept, 0);
    ASSERT_GT(gone, 0);
    // The rules as a resumed controller rebuilds them: the saved fields, the
    // route removals as clean-up, the worker taken back from the registry.
    // The originals' clean-ups never run, as in the new image.
    for (auto& r : access.rules) {
        auto rebuilt = std::make_shared<runningAccessRule>();
        rebuilt->key = r->key;
        rebuilt->pre = r->pre;
        rebuilt->slot = r->slot;
        rebuilt->routes = r->routes;
        rebuilt->hotLists = r->hotLists;
        rebuilt->core = r->core;
        // The lambda holds a copy of the route, so the removal does not depend on the routes list
        // it came from. The removals are added before adoptAccessWorker runs, and that order
        // should stay.
        for (const auto& p : rebuilt->routes) rebuilt->cleanup.push_back([p] { p.remove(); });
        adoptAccessWorker(*rebuilt);
        // The done event is what tells the next update whether the adopted worker still runs. A
        // transparent rule without one is started again, as the WorkerEventMissing case below
        // shows.
        ASSERT_TRUE(rebuilt->done);
        EXPECT_FALSE(rebuilt->done->fired());
        r = std::move(rebuilt);
    }

    ASSERT_EQ(::kill(gone, SIGKILL), 0);
    ASSERT_TRUE(pollUntil([&] { return access.rules[1]->done->fired(); }));
    ASSERT_TRUE(update(c));
    EXPECT_EQ(slotOf("198.51.100.10"), 0) << "a rule whose adopted worker runs is kept";
    EXPECT_EQ(workerPid(0), kept);
    // Slot 0 is running and slot 1 still belongs to the dead, now retired instance, so 2 is the
    // lowest free one.
    EXPECT_EQ(slotOf("198.51.100.11"), 2) << "one whose worker exited is started afresh";
    EXPECT_TRUE(alive(workerPid(2)));
    EXPECT_EQ(retiredSlots(), std::set<int>{1});

    // Closing the rebuilt rule stops the adopted worker, then its routes go.
    access.rules[0]->close();
    // The rule stays in access.rules, so TearDown closes it once more; close has to bear a second
    // call.
    EXPECT_TRUE(pollUntil([&] { return !alive(kept); }));
    // Table 46000 is slot 0's. The test passes when grep finds no policy rule that leads there.
    EXPECT_FALSE(sh("ip -4 rule show | grep -qw 'lookup 46000'").ok);

    // A slot without a registered worker adopts nothing.
    runningAccessRule none;
    // A local rule that shares its name with the empty apply targets above. Slot 40 was never
    // started, so the registry has no entry for it.
    none.slot = 40;
    adoptAccessWorker(none);
    EXPECT_TRUE(none.cleanup.empty());
    EXPECT_EQ(none.done, nullptr);
}

// An access point "guest" on phy0-ap0 (a veth standing in for the radio),
// as UCI and the ubus stand-in show it, while in scope.
struct guestAccessPoint {
    // A constructor cannot use ASSERT, so it records the result here and the test checks it.
    bool made = false;
    guestAccessPoint() {
        made = sh("ip link add phy0-ap0 type veth peer name phy0-ap0-x").ok;
        fs::create_directories("/etc/config");
        std::ofstream("/etc/config/wireless") << "config wifi-iface 'guest'\n\toption mode 'ap'\n";
        // Replaces the empty object list that SetUp wrote. Its section and ifname must match the
        // UCI section and the veth made above, as they tie the network to its device.
        std::ofstream("/run/test-ubus-state.json")
            << R"({"objects":{"network.wireless":{"status":{"radio0":{"up":true,"interfaces":)"
               R"([{"section":"guest","ifname":"phy0-ap0","config":{"mode":"ap"}}]}}}}})";
    }
    // Just the UCI file needs removing: the veth belongs to the test's own network namespace, and
    // the next SetUp rewrites the ubus state.
    ~guestAccessPoint() { fs::remove("/etc/config/wireless"); }
    // Computed from the section name with wirelessNetwork, so that the rule's source follows the
    // code under test and not a copied constant.
    static std::string source() { return "wifi:ap" + config::wirelessNetwork("guest").substr(2); }
};

TEST_F(liveAccessTest, UpdateThatKeepsTheWirelessTextKeepsTheDevicesOfItsLoad) {
    const guestAccessPoint ap;
    ASSERT_TRUE(ap.made);
    config::config c = withRules({directRule(guestAccessPoint::source())});
    start(c);
    runtime::routePass first;
    // This pass loads the wireless table and records the interface index of the device its chain
    // is bound to.
    access.refresh(first);
    ASSERT_TRUE(access.wirelessNFT.indexes.contains("phy0-ap0")) << access.wirelessNFT.text;
    // The index, not the name, identifies the device: a device created again under the same name
    // gets another one.
    const int loadedWith = access.wirelessNFT.indexes.at("phy0-ap0");

    // The radio re-creates the device, then an update changes something else.
    ASSERT_TRUE(sh("ip link del phy0-ap0 && ip link add phy0-ap0 type veth peer name phy0-ap0-x").ok);
    c.mutableRules().push_back(directRule("198.51.100.11"));
    ASSERT_TRUE(update(c));
    // The update has no new wireless text to load and must leave the old index recorded. If it
    // noted the new one, the next pass would see no difference and the chain would stay bound to
    // the deleted device.
    EXPECT_EQ(access.wirelessNFT.indexes.at("phy0-ap0"), loadedWith) << "the update loaded no wireless text";

    // So the next pass sees the new device and binds the chain to it again.
    runtime::routePass second;
    access.refresh(second);
    EXPECT_NE(access.wirelessNFT.indexes.at("phy0-ap0"), loadedWith);
    auto table = sh("nft list table netdev ovelix_wifi");
    EXPECT_NE(table.out.find("phy0-ap0"), std::string::npos) << table.out;
}

TEST_F(liveAccessTest, FirstWirelessRuleBringsEveryBridgeIntoTheLanSetsAtOnce) {
    // Another bridge of the router, which counts as LAN once a rule has a wireless source.
    ASSERT_TRUE(sh("ip link add br-guest type bridge && ip addr add 203.0.113.129/25 dev br-guest && "
                   "ip link set br-guest up")
                    .ok);
    const guestAccessPoint ap;
    ASSERT_TRUE(ap.made);
    config::config c = withRules({directRule("198.51.100.11")});
    start(c);
    auto lan4 = [] { return sh("nft list set inet ovelix lan4").out; };
    ASSERT_EQ(lan4().find("203.0.113.128/25"), std::string::npos) << lan4();

    c.mutableRules().push_back(directRule(guestAccessPoint::source()));
    auto updated = update(c);
    ASSERT_TRUE(updated) << updated.error().text();
    // No refresh runs in between, so the update itself must have loaded the new set.
    EXPECT_NE(lan4().find("203.0.113.128/25"), std::string::npos) << lan4();
    EXPECT_NE(lan4().find("198.51.100.0/24"), std::string::npos) << lan4();
    // With an older text kept here, the next upkeep would find a difference and load the sets
    // again for nothing.
    EXPECT_EQ(access.sets, *runtime::lanSets(c)) << "the text loaded is the one the upkeep compares with";
}

TEST_F(liveAccessTest, SlotsExhaustedByRunningAndDrainingRulesChangeNothing) {
    std::vector<config::rule> rules;
    config::applyTargets all;
    for (int i = 0; i < 256; ++i) {
        rules.push_back(directRule(fmt::format("10.{}.{}.1", i / 200, i % 200)));
        all.Access.push_back(rules.back().Source);
    }
    const config::config c = withRules(rules);
    start(c);
    // Every rule restarted: 256 running and 256 draining take all 512 slots.
    ASSERT_TRUE(update(c, all));
    ASSERT_EQ(access.retired.size(), 256u);
    // Copies of the lists of shared pointers: the comparisons below ask for the very same
    // instances in the same order, not for equal contents.
    const auto running = access.rules;
    const auto draining = access.retired;
    const std::string file = readFile("/etc/ovelix.json");
    const std::string clients = chain("clients").value_or("");

    config::config more = c;
    // Alters the configuration, so that a file written by the refused update would differ from the
    // one read above.
    more.TestSite = "changed";
    // One restart needs one free slot, and there is none. The refusal must come before anything is
    // replaced.
    auto refused = update(more, config::applyTargets{.Access = {rules[7].Source}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "访问规则更新未完成，请分批保存后重试");
    EXPECT_EQ(access.rules, running);
    EXPECT_EQ(access.retired, draining);
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
    EXPECT_EQ(chain("clients").value_or(""), clients);
}

TEST_F(liveAccessTest, SpentBudgetFailsBeforeAStart) {
    start(baseConfig());
    // A negative budget is spent before the update begins, so it must give up before its first
    // start, even for a direct rule that has no worker to wait for.
    access.budget = std::chrono::milliseconds(-1);
    config::config after = baseConfig();
    after.mutableRules().push_back(directRule("198.51.100.13"));
    auto refused = update(after);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "访问规则更新未完成，请分批保存后重试");
    EXPECT_EQ(access.rules.size(), 3u);
}

// An update that fails, before or after it started rules of its own: the
// rules it started are closed (workers stopped, routes and chains gone),
// the running state, the files and the kernel's tables stay as they were,
// and the error is the one replied.
class FailedUpdate;
struct failureCase {
    const char* name;
    // Arranges the fault and adds the rules the update is to start.
    std::function<void(FailedUpdate&, config::config&)> arrange;
    // Empty when the fault strikes before the first start. For these slots the test checks that
    // worker, routing policy and chain are gone.
    std::vector<int> started;  // slots the update starts before it fails
    // Compared as a prefix, because the rest of the text can carry details such as a command's
    // output.
    std::string error;         // the start of the error text
    friend void PrintTo(const failureCase& c, std::ostream* os) { *os << c.name; }
};

class FailedUpdate : public liveAccessTest, public ::testing::WithParamInterface<failureCase> {
protected:
    // The fault setting and the mount over this process's /proc net directory go first, so that
    // the common clean-up runs in normal surroundings.
    void TearDown() override {
        ::unsetenv("SINGBOX_STANDIN_FAULTS");
        if (procNetMounted) ::umount2(fmt::format("/proc/{}/net", ::getpid()).c_str(), MNT_DETACH);
        liveAccessTest::TearDown();
    }

public:
    using liveAccessTest::access;
    using liveAccessTest::shadow;
    // Public, like the two names above, because the arrange functions are not members. It is set
    // after the mount has succeeded, so that TearDown does not detach something the test never
    // mounted.
    bool procNetMounted = false;
};

TEST_P(FailedUpdate, ClosesWhatItStartedAndChangesNothing) {
    const failureCase& c = GetParam();
    const config::config before = baseConfig();
    start(before);
    const auto running = access.rules;
    const std::map<int, int> pids{{0, workerPid(0)}, {2, workerPid(2)}};
    const std::string file = readFile("/etc/ovelix.json");
    const std::string clients = chain("clients").value_or("");
    std::map<std::string, std::string> hotFiles;
    // Kept byte by byte, so that a file rewritten with different content is noticed and not just
    // one that disappeared.
    for (const auto& e : fs::directory_iterator("/run/ovelix-rule-sets")) hotFiles[e.path()] = readFile(e.path());

    config::config after = before;
    after.BlockList = {"203.0.113.99"};  // hot list files staged by the update
    // Arranged after the start and the snapshots, so that the fault hits the update alone.
    c.arrange(*this, after);
    // Taken after arrange, because SlotsRunOutAfterStarts adds retired rules of its own.
    const auto retired = access.retired;
    auto refused = update(after);
    // The checks below call ip themselves and need the real program, so the shadowing ends before
    // the first assertion can leave the test.
    unshadow();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(c.error)) << refused.error().text();

    EXPECT_EQ(access.rules, running);
    EXPECT_EQ(access.retired, retired);
    for (const auto& [slot, pid] : pids) EXPECT_EQ(workerPid(slot), pid);
    for (int slot : c.started) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(workerPid(slot), 0);
        EXPECT_FALSE(sh(fmt::format("ip -4 rule show | grep -q 'lookup {}'", config::markTable(slot))).ok);
        EXPECT_FALSE(chain(fmt::format("client_{}", slot)).has_value());
    }
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
    EXPECT_EQ(chain("clients").value_or(""), clients);
    for (const auto& [path, bytes] : hotFiles) EXPECT_EQ(readFile(path), bytes) << path;
    EXPECT_EQ(stagedHotLists(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedUpdate,
    testing::Values(
        failureCase{"BudgetSpentAfterAStart",
                    [](FailedUpdate& t, config::config& c) {
                        // The first new worker takes longer than the whole budget.
                        t.access.budget = 300ms;
                        ::setenv("SINGBOX_STANDIN_FAULTS", "*:slow-start=500", 1);
                        // With 500 ms for a start and a budget of 300 ms, the time is gone once
                        // slot 3's worker is up. The second rule ensures that work is left to do
                        // at that point.
                        c.mutableRules().push_back(socksRule("198.51.100.13"));
                        c.mutableRules().push_back(socksRule("198.51.100.14"));
                    },
                    {3},
                    "访问规则更新未完成，请分批保存后重试"},
        failureCase{"SlotsRunOutAfterStarts",
                    [](FailedUpdate& t, config::config& c) {
                        // Draining rules hold every slot from 5 on.
                        for (int s = 5; s < config::slotCount; ++s) {
                            // These rules just hold a slot. They have no worker, routes or
                            // clean-up of their own, so closing them in TearDown has nothing to
                            // undo.
                            auto r = std::make_shared<runningAccessRule>();
                            r->key.Source = fmt::format("10.1.{}.{}", s / 200, s % 200);
                            r->slot = s;
                            t.access.retired.push_back(r);
                        }
                        // Slots 0 to 2 are running and 5 upwards are draining, which leaves 3 and
                        // 4 for three rules. The third finds none, after two have started.
                        for (const char* source : {"198.51.100.13", "198.51.100.14", "198.51.100.15"})
                            c.mutableRules().push_back(socksRule(source));
                    },
                    {3, 4},
                    "访问规则更新未完成，请分批保存后重试"},
        failureCase{"LanSetsFailAfterAStart",
                    [](FailedUpdate& t, config::config& c) {
                        // Just this one call fails. Other calls go on to the real program, as the
                        // start of a rule needs ip for its routes; the absolute path keeps the
                        // script from finding itself on PATH.
                        t.shadow("ip", "[ \"$*\" = '-4 -j route show dev br-lan' ] && { echo refused >&2; exit 1; }\n"
                                       "exec /bin/ip \"$@\"");
                        c.mutableRules().push_back(socksRule("198.51.100.13"));
                    },
                    {3},
                    "ip -4 -j route show dev br-lan: exit status 1"},
        failureCase{"NestedStagingFailsAfterAStart",
                    [](FailedUpdate&, config::config& c) {
                        // The inner tunnel of a new nested binding lacks its IPv4 peer.
                        config::node inner = fixtures::pptpNode("in1", "192.0.2.50");
                        inner.Peer.clear();
                        // The nodes are added to the new configuration alone, so the binding does
                        // not exist yet and the update has to stage it. By then the rule has
                        // already started in slot 3.
                        c.Nodes.push_back(inner);
                        c.Nodes.push_back(fixtures::pptpNode("out1", "192.0.2.51"));
                        c.mutableRules().push_back(nestedRule("198.51.100.13"));
                    },
                    {3},
                    "内层连接 "},
        failureCase{"PortsInUseUnreadable",
                    [](FailedUpdate& t, config::config& c) {
                        // The kernel's socket tables, as this process reads them, are directories.
                        fs::create_directories("/run/t/net/tcp");
                        // /proc/net leads to the reading process's own directory, so the mount
                        // goes on this PID's path and the commands the test runs still see the
                        // real tables.
                        const std::string net = fmt::format("/proc/{}/net", ::getpid());
                        ASSERT_EQ(::mount("/run/t/net", net.c_str(), nullptr, MS_BIND, nullptr), 0);
                        t.procNetMounted = true;
                        // The ports in use are read before the first start, so the list of started
                        // slots is empty in this case.
                        c.mutableRules().push_back(socksRule("198.51.100.13"));
                    },
                    {},
                    "检查监听端口: read /proc/net/tcp: is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(liveAccessTest, BatchRefusedByTheKernelLeavesRulesHotFilesAndConfigurationAsTheyWere) {
    const config::config before = baseConfig();
    start(before);
    const auto running = access.rules;
    const int pid0 = workerPid(0), pid2 = workerPid(2);
    const std::string blockFile = "/run/ovelix-rule-sets/fixed-block.json";
    const std::string blockBefore = readFile(blockFile);
    const std::string file = readFile("/etc/ovelix.json");
    const std::string valid = readFile("/etc/ovelix.json.valid");
    const std::string clients = chain("clients").value_or("");

    config::config after = before;
    after.BlockList = {"blocked.example"};
    after.mutableRules()[0].Port = 1090;  // started again in slot 3, old one to be cut
    // Called directly because the helper passes a valid forward text. nft applies its input as one
    // transaction, so a single rule for a missing chain makes the kernel refuse the whole batch,
    // at a point where a worker has been started for slot 3.
    auto refused = access.update("add rule inet ovelix no_such_chain accept\n", after);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("nft -f -"), std::string::npos) << refused.error().text();

    EXPECT_EQ(access.rules, running);
    EXPECT_TRUE(access.retired.empty());
    EXPECT_EQ(workerPid(0), pid0);
    EXPECT_EQ(workerPid(2), pid2);
    EXPECT_TRUE(alive(pid0));
    EXPECT_EQ(workerPid(3), 0) << "the worker started for the update was stopped";
    // Table 46003 belongs to slot 3, where the undone start had installed its policy.
    EXPECT_FALSE(sh("ip -4 rule show | grep -q 'lookup 46003'").ok);
    EXPECT_EQ(readFile(blockFile), blockBefore);
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
    EXPECT_EQ(readFile("/etc/ovelix.json.valid"), valid);
    EXPECT_EQ(chain("clients").value_or(""), clients);
    // The configuration held in memory must go back as well, or later updates would compare
    // against one that was never applied.
    EXPECT_EQ(config::configRevision(access.config), config::configRevision(before));

    // The same change with a good forward text goes through afterwards.
    ASSERT_TRUE(access.update(forwardText, after));
    // Slot 3 can be taken again, which shows that the refused attempt released its ports,
    // preference and table.
    EXPECT_EQ(slotOf("198.51.100.10"), 3);
    EXPECT_NE(readFile(blockFile), blockBefore);
}

TEST_F(liveAccessTest, RefusedBatchAfterAShorterListPutsEveryHotFileBackByteForByte) {
    config::config before = baseConfig();
    before.BlockList = {"blocked.example", "203.0.113.50", "other.example"};
    before.DirectList = {"direct.example", "203.0.113.60"};
    start(before);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator("/run/ovelix-rule-sets")) files[e.path()] = readFile(e.path());
    ASSERT_EQ(files.size(), 6u);

    config::config after = before;
    after.BlockList = {"blocked.example"};
    // Both new lists are shorter than the old ones, so a restore that left a file at the shorter
    // length would show up as a truncated one.
    after.DirectList = {};
    auto refused = access.update("add rule inet ovelix no_such_chain accept\n", after);
    ASSERT_FALSE(refused);
    for (const auto& [path, bytes] : files) EXPECT_EQ(readFile(path), bytes) << path;

    // The cores read those files: the next update that starts a worker succeeds.
    config::config more = before;
    // The lists are those of the start, so the new worker reads the files that were put back.
    more.mutableRules().push_back(socksRule("198.51.100.13"));
    auto updated = update(more);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_TRUE(alive(workerPid(3)));
}

}  // namespace
}  // namespace ovelix::controller

namespace ovelix::controller {
namespace {

using namespace fixture;

// A worker that is not the current one: its rule is started again in a new
// slot by the next update, and the old instance drains.
struct staleCase {
    const char* name;
    // Makes slot 0's worker outdated after the start, without touching the configuration.
    std::function<void(liveAccess&)> stale;
    friend void PrintTo(const staleCase& c, std::ostream* os) { *os << c.name; }
};

class StaleWorker : public liveAccessTest, public ::testing::WithParamInterface<staleCase> {
protected:
    void SetUp() override {
        liveAccessTest::SetUp();
        // Remembered before a case can change the link. While it is empty, TearDown leaves the
        // link alone.
        linked = fs::read_symlink(core);
    }
    void TearDown() override {
        // The core link of this program's /usr overlay back to where it led.
        if (!linked.empty()) {
            // Removes the link itself, not the program it leads to. This runs for each case,
            // including those that never changed the link.
            fs::remove(core);
            fs::create_symlink(linked, core);
        }
        liveAccessTest::TearDown();
    }
    fs::path linked;
};

TEST_P(StaleWorker, RuleStartsAgainAndTheOldOneDrains) {
    const config::config c = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
    start(c);
    const int pid = workerPid(0);
    GetParam().stale(access);
    ASSERT_TRUE(update(c));
    // The old instance keeps slot 0 while it drains and the direct rule keeps 1, so the renewed
    // rule gets 2.
    EXPECT_EQ(slotOf("198.51.100.10"), 2);
    EXPECT_TRUE(alive(workerPid(2)));
    EXPECT_NE(workerPid(2), pid);
    EXPECT_EQ(retiredSlots(), std::set<int>{0});
    EXPECT_EQ(slotOf("198.51.100.11"), 1) << "a direct rule has no worker to renew";
    // The new instance must record the core it was started with; otherwise the following update
    // would find it outdated again.
    EXPECT_EQ(access.rules[0]->core, resolvedCore());
    EXPECT_TRUE(access.rules[0]->hotLists);
}

INSTANTIATE_TEST_SUITE_P(
    Stale, StaleWorker,
    testing::Values(staleCase{"RestoredWithoutHotLists", [](liveAccess& a) { a.rules[0]->hotLists = false; }},
                    staleCase{"CoreLinkNowLeadsElsewhere",
                              [](liveAccess&) {
                                  // The script passes its arguments on to the former target, so
                                  // new workers run normally although the link resolves to another
                                  // path. The target has to be read before the link is removed
                                  // below.
                                  std::ofstream("/run/t/core") << "#!/bin/sh\nexec " << fs::read_symlink(core).string()
                                                               << " \"$@\"\n";
                                  fs::permissions("/run/t/core", fs::perms(0755));
                                  fs::remove(core);
                                  fs::create_symlink("/run/t/core", core);
                              }},
                    staleCase{"WorkerEventMissing", [](liveAccess& a) { a.rules[0]->done = nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(liveAccessTest, WorkerThatFailsToStartFailsTheUpdateAndClosesWhatItStarted) {
    const config::config before = withRules({socksRule("198.51.100.10"), directRule("198.51.100.11")});
    start(before);
    const auto running = access.rules;
    const std::string file = readFile("/etc/ovelix.json");
    config::config after = before;
    // Being the lowest free slot, 2 goes to the first new rule and 3 to the second. The fault is
    // addressed by slot 3's port, 41003, so the first start succeeds and has to be undone.
    after.mutableRules().push_back(socksRule("198.51.100.12"));  // slot 2 starts
    after.mutableRules().push_back(socksRule("198.51.100.13"));  // slot 3 does not
    ::setenv("SINGBOX_STANDIN_FAULTS", "41003:fail-bind", 1);
    auto refused = update(after);
    ::unsetenv("SINGBOX_STANDIN_FAULTS");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("应用 198.51.100.13 的访问规则失败: sing-box listener [::1]:41003"))
        << refused.error().text();
    EXPECT_EQ(access.rules, running);
    EXPECT_EQ(workerPid(2), 0) << "the worker the update had started was stopped";
    EXPECT_EQ(workerPid(3), 0);
    // The bracket covers tables 46002 and 46003, those of the successful and the failed start.
    EXPECT_FALSE(sh("ip -4 rule show | grep -q 'lookup 4600[23]'").ok) << "their policies were removed";
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
}

// A nested binding whose inner tunnel leaves the bindings.
using fixtures::pptpNode;

// A binding without a tunnel behind it. Its remove hook just sets the caller's flag, so a test can
// tell whether the binding was closed.
std::shared_ptr<ppp::runningNestedAccess> runningBinding(bool* removed) {
    auto b = std::make_shared<ppp::runningNestedAccess>();
    b->config.inner = config::nodeRule(pptpNode("in1", "192.0.2.50"));
    b->config.outer = config::nodeRule(pptpNode("out1", "192.0.2.51"));
    b->remove = [removed] { *removed = true; };
    return b;
}

TEST_F(liveAccessTest, NestedBindingStillUsedByAnExitRefusesTheUpdate) {
    // No rule uses the two nodes, so start creates no nested binding and the one put in below is
    // the only one.
    config::config c = withRules({directRule("198.51.100.11")});
    c.Nodes = {pptpNode("in1", "192.0.2.50"), pptpNode("out1", "192.0.2.51")};
    start(c);
    bool removed = false;
    auto binding = runningBinding(&removed);
    // access.nested is keyed by the network name of the inner node, so the entry must use the same
    // derivation for the update to find it.
    const std::string inner = config::networkName(binding->config.inner);
    access.nested[inner] = binding;
    const std::string file = readFile("/etc/ovelix.json");

    // The inner node is still an exit (no longer behind a pre node).
    config::config still = c;
    // Without a pre node this rule needs in1 as an exit of its own, while the existing binding
    // still occupies the same inner network.
    config::rule viaInner;
    viaInner.Source = "198.51.100.12";
    viaInner.Mode = "node";
    viaInner.Node = "in1";
    still.mutableRules().push_back(viaInner);
    auto refused = update(still);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "内层 PPP " + inner + " 仍由嵌套连接使用，请先将规则切换到其它出口并等待旧连接结束");
    EXPECT_EQ(access.nested.at(inner), binding);
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);

    // Unused: the update goes through and the binding is left to wind down.
    auto applied = update(c);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(access.nested.empty());
    // The binding moves from nested to endingNested within the update and stays the same object,
    // so what it holds can still be closed later.
    ASSERT_EQ(access.endingNested.size(), 1u);
    EXPECT_EQ(access.endingNested[0], binding);
    EXPECT_FALSE(removed) << "ending bindings are closed by the upkeep pass";
}

TEST_F(liveAccessTest, NestedBindingKeptByAnUpdateIsNotWoundDownByTheNextPass) {
    config::config c = withRules({directRule("198.51.100.11")});
    c.Nodes = {pptpNode("in1", "192.0.2.50"), pptpNode("out1", "192.0.2.51")};
    c.mutableRules().push_back(nestedRule("198.51.100.12"));
    start(c);
    ASSERT_EQ(access.nested.size(), 1u);
    const auto binding = access.nested.begin()->second;
    // The mark is part of the pattern below; zero would mean that no mark had been assigned.
    ASSERT_NE(binding->pptpMark, 0u);
    const std::string route = fmt::format("ip -4 rule show | grep -q 'fwmark 0x{:x}'", binding->pptpMark);
    ASSERT_TRUE(sh(route).ok);

    // A remark changes the configuration but nothing about the tunnels, so the binding has to be
    // carried over as the same object.
    c.mutableRules()[0].Remark = "changed";
    auto updated = update(c);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(access.nested.begin()->second, binding);
    EXPECT_TRUE(access.endingNested.empty());
    runtime::routePass pass;
    // The pass winds down bindings it no longer finds in use, so this shows that the carried
    // binding still counts as used after the update.
    access.refresh(pass);
    ASSERT_EQ(access.nested.size(), 1u);
    EXPECT_EQ(access.nested.begin()->second, binding);
    EXPECT_TRUE(sh(route).ok) << "the binding's route is still installed";
}

TEST_F(liveAccessTest, CarriedNestedPPTPBindingTakesOverANewPasswordAndStopsItsWorker) {
    config::config c = withRules({directRule("198.51.100.11")});
    c.Nodes = {pptpNode("in1", "192.0.2.50"), pptpNode("out1", "192.0.2.51")};
    start(c);
    // Added after the start, so that start does not dial a tunnel and the test can put its own
    // binding in place.
    c.mutableRules().push_back(nestedRule("198.51.100.12"));
    const auto binding = std::make_shared<ppp::runningNestedAccess>();
    const std::string inner = config::networkName(config::nodeRule(c.Nodes[0]));
    // Taken from the same derivation the update uses, so that the first update finds no
    // difference.
    binding->config = config::nestedBindings(c).at(inner);
    binding->pptpMark = config::nestedPPTPMark(config::nestedPPTPSlot(inner, 0));
    int stops = 0;
    binding->stopPPTP = [&stops] { ++stops; };
    // An event that has already fired stands for a worker that has ended, so nothing has to wait
    // for a process that does not exist.
    binding->pptpDone = runtime::firedDoneEvent();
    // An hour ahead keeps the binding from being dialled during the test, and makes the later
    // reset to the default time visible.
    binding->retryAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    access.nested[inner] = binding;

    // Nothing of the inner changed: the worker runs on.
    auto same = update(c);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(access.nested.at(inner), binding);
    // A stop here would mean that the worker is restarted by updates that do not concern it.
    EXPECT_EQ(stops, 0);

    config::config changed = c;
    changed.Nodes[0].Password = "new secret";
    auto applied = update(changed);
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_EQ(access.nested.at(inner), binding) << "carried, not restarted";
    EXPECT_EQ(binding->config.inner.Password, "new secret");
    // The whole configuration of the binding must be the new one, not just its password, or the
    // next update would see a difference again.
    EXPECT_EQ(binding->config, config::nestedBindings(changed).at(inner));
    EXPECT_EQ(stops, 1) << "the worker that dialled with the old password is stopped";
    // The hook is cleared once it has been called, so the same worker is not stopped twice.
    EXPECT_FALSE(binding->stopPPTP);
    EXPECT_EQ(binding->retryAt, std::chrono::system_clock::time_point{}) << "redialled by the next pass";
    // Drops the test's binding while the counter its stop hook referred to still exists.
    access.nested.clear();
}

}  // namespace
}  // namespace ovelix::controller
