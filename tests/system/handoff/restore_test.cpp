// A hand-over inside one process, on a real kernel: a controller's access
// rules and forward listeners are started with their policy routes and
// proxy-core workers, captured into a handoff file and left behind without
// being closed (as an exec leaves them); the records rebuilt from the file
// then own the same routes and workers, and closing them removes exactly
// what the old state had installed.
#include <sys/stat.h>
#include <sys/wait.h>

#include "runtime/policy.h"
#include "system/live_forwards/fixture.h"
#include "system/lock_file.h"
#include "upgrade/handoff.h"

namespace ovelix::upgrade {
namespace {

using namespace controller::fixture;

// The kernel state that access rules, listeners and bindings install.
std::string routingState() {
    return sh("ip -4 rule; ip -6 rule; ip -4 route show table all; ip -6 route show table all; "
              "nft list tables | grep ov_nested; true")
        .out;
}

class Handoff : public controller::fixture::liveForwardsTest {
protected:
    void SetUp() override {
        liveForwardsTest::SetUp();
        if (HasFatalFailure()) return;
        auto lock = system::lockFile("runtime");
        ASSERT_TRUE(lock) << lock.error().text();
        unlock = *lock;
    }

    void TearDown() override {
        if (restored.access) {
            for (auto& r : restored.access->rules) r->close();
            for (auto& r : restored.access->retired) r->close();
            for (auto& [key, n] : restored.access->nested) n->close();
        }
        if (restored.forwards) restored.forwards->close();
        liveForwardsTest::TearDown();
        if (unlock) unlock();
    }

    // The hand-over: capture under both mutexes, the file written and read
    // back with the worker check, the old records dropped unclosed, and the
    // restore.
    void handOver() {
        runtimeHandoff h;
        {
            std::scoped_lock lock(forwards.mu, access.mu);
            h = captureRuntime(access, forwards);
        }
        EXPECT_EQ(h.PID, ::getpid());
        EXPECT_EQ(h.LockFD, system::runtimeLockDescriptor());
        const std::string path = "/run/ovelix-handoff-test.json";
        {
            std::ofstream(path, std::ios::trunc) << encodeHandoff(h);
        }
        ::chmod(path.c_str(), 0600);
        auto checked = decodeHandoff(path, true);
        ASSERT_TRUE(checked) << checked.error().text();
        auto decoded = decodeHandoff(path, false);
        ASSERT_TRUE(decoded) << decoded.error().text();
        abandon();
        auto r = restoreRuntime(*decoded);
        ASSERT_TRUE(r) << r.error().text();
        restored = std::move(*r);
    }

    // What the replaced image leaves: nothing closed, nothing stopped.
    void abandon() {
        access.rules.clear();
        access.retired.clear();
        forwards.listeners.clear();
        forwards.retired.clear();
    }

    void closeRestored() {
        for (auto& r : restored.access->rules) r->close();
        for (auto& r : restored.access->retired) r->close();
        restored.forwards->close();
    }

    system::unlockFn unlock;
    restoredRuntime restored;
};

config::config handedOver() {
    config::config c = withForwards({forwardVia("f1", 1080), forwardVia("f2", 1090, "vpn1")});
    c.Nodes.push_back(pptpNode("vpn1", "192.0.2.60"));
    c.Rules = std::vector<config::rule>{socksRule("198.51.100.10"), socksRule("198.51.100.11"),
                                        directRule("198.51.100.12")};
    return c;
}

TEST_F(Handoff, RestoredCleanUpsRemoveExactlyWhatTheOldStateHad) {
    const std::string before = routingState();
    const config::config c = handedOver();
    startAll(c);
    if (HasFatalFailure()) return;
    startPlanned();
    // One rule restarted, its old instance still draining, so both lists
    // are handed over.
    ASSERT_TRUE(update(c, config::applyTargets{.Access = {"198.51.100.11"}}));
    ASSERT_EQ(access.retired.size(), 1u);
    const std::string running = routingState();
    ASSERT_NE(running, before);
    std::vector<int> workers;
    for (const auto& [key, p] : runtime::registeredProcesses()) workers.push_back(p.PID);
    ASSERT_EQ(workers.size(), 5u);  // three transparent rules (one retired), two listeners
    const auto old = std::make_pair(access.rules.size(), forwards.listeners.size());
    const auto oldSlots = std::make_pair(access.rules[1]->slot, access.retired[0]->slot);

    handOver();
    if (HasFatalFailure()) return;

    // Nothing in the kernel changed, and the records describe it again.
    EXPECT_EQ(routingState(), running);
    EXPECT_EQ(system::runtimeLockDescriptor() >= 3, true);
    auto& a = *restored.access;
    auto& f = *restored.forwards;
    ASSERT_EQ(std::make_pair(a.rules.size(), f.listeners.size()), old);
    ASSERT_EQ(a.retired.size(), 1u);
    EXPECT_EQ(std::make_pair(a.rules[1]->slot, a.retired[0]->slot), oldSlots);
    EXPECT_NE(a.retired[0]->retiredAt, timePoint{});
    EXPECT_EQ(a.config.Forwards.size(), 2u);
    for (const auto& r : a.rules) {
        EXPECT_EQ(r->hotLists, r->key.transparent) << r->key.Source;
        // Route removals, then the worker's stop: closing stops it first.
        EXPECT_EQ(r->cleanup.size(), r->routes.size() + (r->key.transparent ? 1 : 0)) << r->key.Source;
    }
    for (const auto& l : f.listeners) {
        EXPECT_TRUE(l->running()) << l->id;
        EXPECT_FALSE(l->signature.empty());
        EXPECT_EQ(l->cleanup.size(), l->routes.size() + 1);
    }
    EXPECT_FALSE(f.listeners[1]->routes.empty());  // the PPTP node's table
    for (int pid : workers) EXPECT_TRUE(alive(pid)) << pid;

    closeRestored();
    EXPECT_EQ(routingState(), before);
    for (int pid : workers) EXPECT_TRUE(pollUntil([pid] { return !alive(pid); })) << pid;
    EXPECT_TRUE(fs::is_empty("/run/work"));
    EXPECT_TRUE(runtime::registeredProcesses().empty());
}

TEST_F(Handoff, ARuleWhoseWorkerExitedComesBackForARestart) {
    const std::string before = routingState();
    config::config c = handedOver();
    c.Forwards.clear();
    startAll(c);
    if (HasFatalFailure()) return;
    const int pid = workerPid(0);
    ASSERT_TRUE(alive(pid));
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(access.rules[0]->done->waitFor(10s));
    const int kept = workerPid(1);

    handOver();
    if (HasFatalFailure()) return;
    auto& a = *restored.access;
    EXPECT_FALSE(a.rules[0]->hotLists);
    EXPECT_TRUE(a.rules[0]->done->fired());
    EXPECT_EQ(a.rules[0]->cleanup.size(), a.rules[0]->routes.size() + 1);
    EXPECT_TRUE(a.rules[1]->hotLists);

    closeRestored();
    EXPECT_EQ(routingState(), before);
    EXPECT_TRUE(pollUntil([kept] { return !alive(kept); }));
}

TEST_F(Handoff, MissingWorkerKeyGivesNoStop) {
    config::config c = handedOver();
    c.Forwards.clear();
    c.Rules->resize(1);
    startAll(c);
    if (HasFatalFailure()) return;
    runtimeHandoff h;
    {
        std::scoped_lock lock(forwards.mu, access.mu);
        h = captureRuntime(access, forwards);
    }
    const int pid = h.Processes.at(accessWorkerKey(0)).PID;
    // The rule comes back in a slot whose worker nobody registered.
    h.Access[0].Slot = 9;
    auto r = restoreRuntime(h);
    ASSERT_TRUE(r) << r.error().text();
    const auto& rule = *r->access->rules[0];
    EXPECT_FALSE(rule.hotLists);
    EXPECT_EQ(rule.cleanup.size(), rule.routes.size());
    EXPECT_EQ(rule.done, nullptr);
    // The old record still owns the worker; the restored one only its routes.
    r->access->rules[0]->close();
    EXPECT_TRUE(alive(pid));
}

TEST_F(Handoff, AWorkerWithoutItsProcessEntryOrStartTimeIsNotTrustedToReadTheHotLists) {
    config::config c = handedOver();
    c.Forwards.resize(1);
    c.Rules->resize(1);
    startAll(c);
    if (HasFatalFailure()) return;
    startPlanned();
    runtimeHandoff h;
    {
        std::scoped_lock lock(forwards.mu, access.mu);
        h = captureRuntime(access, forwards);
    }
    ASSERT_EQ(h.Access.size(), 1u);
    ASSERT_EQ(h.Forwards.size(), 1u);
    const std::string ruleKey = accessWorkerKey(h.Access[0].Slot), forwardKey = h.Forwards[0].Address;
    ASSERT_TRUE(h.Access[0].HotLists && h.Forwards[0].HotLists);
    struct damage {
        const char* name;
        std::string key;
        bool erase;  // no entry at all; else an entry without its start time
    };
    for (const damage& d : {damage{"rule without entry", ruleKey, true}, damage{"rule without start time", ruleKey, false},
                            damage{"forward without entry", forwardKey, true},
                            damage{"forward without start time", forwardKey, false}}) {
        SCOPED_TRACE(d.name);
        runtimeHandoff damaged = h;
        ASSERT_TRUE(damaged.Processes.contains(d.key));
        if (d.erase) damaged.Processes.erase(d.key);
        else damaged.Processes[d.key].Started.clear();
        auto r = restoreRuntime(damaged);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->access->rules[0]->hotLists, d.key != ruleKey);
        EXPECT_EQ(r->forwards->listeners[0]->hotLists, d.key != forwardKey);
    }
}

TEST_F(Handoff, ForwardWithoutSignatureIsPreparedAgainOrFailsTheRestore) {
    config::config c = handedOver();
    runtimeHandoff h;
    h.Protocol = 1;
    h.PID = ::getpid();
    h.LockFD = system::runtimeLockDescriptor();
    h.Config = c;
    savedForward f;
    f.ID = "f1";
    f.Address = "127.0.0.1:43500";
    f.Public = c.Forwards[0];
    h.Forwards = {f};
    auto r = restoreRuntime(h);
    ASSERT_TRUE(r) << r.error().text();
    auto fresh = controller::newForwardListener(0, c, c.Forwards[0]);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(r->forwards->listeners[0]->signature, (*fresh)->signature);
    EXPECT_FALSE(r->forwards->listeners[0]->running());

    // A configuration that no longer has the forward's node.
    h.Config.Nodes.clear();
    auto failed = restoreRuntime(h);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), controller::newForwardListener(0, h.Config, c.Forwards[0]).error().text());
}

TEST_F(Handoff, NestedBindingsRemoveWhatTheirStartInstalled) {
    const std::string before = routingState();
    auto binding = [](const std::string& mode, std::uint32_t mark) {
        savedNested n;
        n.Inner.Mode = mode;
        n.Inner.Network = "inner_" + mode;
        n.Inner.LocalPort = mode == "l2tp" ? 1701 : 0;
        n.Outer.Mode = "pptp";
        n.Outer.Network = "outer";
        const auto p = runtime::markedPPPPolicies(mark ? mark : 0x1000000, 49000 + (mark ? 1 : 0),
                                                  11000 + (mark ? 1 : 0), n.Outer)[0];
        n.Route = savePolicy(p);
        n.Mark = mark;
        return n;
    };
    const savedNested l2tp = binding("l2tp", 0), pptp = binding("pptp", 0x2000000);
    for (const auto* n : {&l2tp, &pptp}) ASSERT_TRUE(restorePolicy(n->Route).install());
    ASSERT_TRUE(sh("nft add table inet ov_nested_1701 && nft add table inet ov_nested_0").ok);
    ASSERT_NE(routingState(), before);

    auto a = restore(l2tp);
    auto b = restore(pptp);
    EXPECT_EQ(a->config.inner.Network, "inner_l2tp");
    EXPECT_EQ(b->pptpMark, 0x2000000u);
    EXPECT_FALSE(b->stopPPTP);  // no "pptp:inner_pptp" worker registered
    a->close();
    b->close();
    // The PPTP binding took only its route: a table named after a port is
    // the L2TP inner's alone.
    EXPECT_TRUE(sh("nft delete table inet ov_nested_0").ok);
    EXPECT_EQ(routingState(), before);
}

TEST_F(Handoff, RestoreReapsZombieChildren) {
    // A registered worker that exited just before the exec and a child the
    // registry never knew: both zombies that no waiter will ever reap.
    auto worker = proc::spawn({.program = "sleep", .args = {"0.3"}});
    ASSERT_TRUE(worker);
    const std::string started = runtime::processStarted(*worker);
    ASSERT_FALSE(started.empty());
    auto stray = proc::spawn({.program = "true"});
    ASSERT_TRUE(stray);
    auto zombie = [](pid_t pid) {
        std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
    };
    ASSERT_TRUE(pollUntil([&] { return zombie(*worker) && zombie(*stray); }));

    runtimeHandoff h;
    h.Protocol = 1;
    h.PID = ::getpid();
    h.LockFD = system::runtimeLockDescriptor();
    h.Processes = {{accessWorkerKey(9), {*worker, started, "", nullptr}}};
    auto r = restoreRuntime(h);
    ASSERT_TRUE(r) << r.error().text();
    for (pid_t pid : {*worker, *stray}) {
        EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << pid;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    }
    auto entry = runtime::registeredProcess(accessWorkerKey(9));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->done->fired());
    if (auto w = runtime::adoptedProcess(accessWorkerKey(9)); w.stop) w.stop();
}

}  // namespace
}  // namespace ovelix::upgrade
