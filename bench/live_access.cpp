// A live update on a router with 256 running proxied access rules, each with
// its own worker (the stand-in core), that changes one rule's exit: from the
// request to the applied batch. After every update the other 255 rules must
// still run in their slots with the same worker PIDs, and a tracked flow of
// each of their slots must still be there. The parts of an update are
// measured on their own as well, to show what dominates.
//
// Needs root: it runs in private mount and network namespaces of its own
// (tmpfs /run, overlays on /etc and /usr, the stand-in core behind the core
// link) and stops every worker before it ends.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "config/mark_plan.h"
#include "controller/live_access.h"
#include "guard/write_config.h"
#include "render/nft_rules.h"
#include "runtime/conntrack.h"
#include "runtime/hot_lists.h"
#include "runtime/lan_sets.h"
#include "runtime/process_registry.h"
#include "system/command.h"

#include "private_router.h"

namespace {

using namespace ovelix;
namespace fs = std::filesystem;

constexpr int ruleCount = 256;
constexpr int changed = 100;  // the rule whose exit each update changes
const std::string forwardText = "flush chain inet ovelix forward_redirect\n";

bool step(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "live access bench: %s failed\n", what);
    return ok;
}

bool sh(const std::string& script) {
    auto r = system::command("", "sh", {"-c", script}, std::chrono::seconds(20));
    if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return bool(r);
}

config::config routerConfig(int changedPort) {
    config::config c;
    c.LAN = "br-lan";
    std::vector<config::rule> rules;
    for (int i = 0; i < ruleCount; ++i) {
        config::rule r;
        r.Source = fmt::format("10.0.{}.{}", i / 200, 1 + i % 200);
        r.Mode = "socks";
        r.DNS = "system";
        r.Server = "192.0.2.2";
        r.Port = i == changed ? changedPort : 1080;
        rules.push_back(r);
    }
    c.Rules = rules;
    return c;
}

struct router {
    bool ok = false;
    controller::liveAccess access;
    int changedPort = 1080;

    router() { ok = setUp(); }
    ~router() {
        for (auto& r : access.rules) r->close();
        for (auto& r : access.retired) r->close();
        for (const auto& [key, entry] : runtime::registeredProcesses())
            if (auto w = runtime::adoptedProcess(key); w.stop) w.stop();
    }

    bool setUp() {
        if (!step(bench::enterPrivateRouter(true), "private namespaces as root")) return false;
        if (!sh("ip link set lo up && ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                "ip link set br-lan up"))
            return false;

        const config::config c = routerConfig(changedPort);
        if (!step(bool(guard::writeConfig(c)), "writeConfig")) return false;
        if (!step(bool(runtime::initializeHotLists(c)), "hot lists")) return false;
        auto sets = runtime::lanSets(c);
        if (!step(bool(sets), "LAN sets")) return false;
        // The controller starts its rules one after the other; here they are
        // started side by side only to keep the set-up short.
        access.config = c;
        access.sets = *sets;
        access.rules.resize(ruleCount);
        const std::vector<config::rule> effective = config::effectiveRules(c);
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> starters;
        for (int t = 0; t < 16; ++t)
            starters.emplace_back([&] {
                for (int i; (i = next++) < ruleCount;) {
                    auto r = controller::startAccessRule(i, i, c, effective[std::size_t(i)]);
                    if (!r) {
                        std::fprintf(stderr, "rule %d: %s\n", i, r.error().text().c_str());
                        failed = true;
                        continue;
                    }
                    access.rules[std::size_t(i)] = *r;
                }
            });
        for (auto& t : starters) t.join();
        if (failed) return false;
        auto loaded = system::command(render::nftRules(c) + *sets + forwardText, "nft", {"-f", "-"});
        if (!step(bool(loaded), "main table")) return false;
        // One tracked flow per slot, standing for the rules' connections.
        std::string flows;
        for (int i = 0; i < ruleCount; ++i)
            flows += fmt::format("conntrack -I -p tcp -s 198.51.100.99 -d 203.0.113.99 --sport {} --dport 80 "
                                 "--state ESTABLISHED -u ASSURED -t 3600 -m {} >/dev/null 2>&1\n",
                                 20000 + i, config::accessFlowMark(i));
        return sh(flows);
    }
};

router& theRouter() {
    static router r;
    return r;
}

// Every rule but the changed one runs in its own slot with the same worker
// and its flow, as before the update.
bool othersUntouched(const router& r, const std::map<int, int>& pids) {
    auto tracked = runtime::trackedSlots();
    if (!tracked) return false;
    int kept = 0;
    for (const auto& rule : r.access.rules) {
        if (rule->key.Source == fmt::format("10.0.{}.{}", changed / 200, 1 + changed % 200)) continue;
        auto e = runtime::registeredProcess(fmt::format("[::1]:{}", config::port(rule->slot)));
        if (!e || pids.at(rule->slot) != e->PID || ::kill(e->PID, 0) != 0) return false;
        if (!tracked->contains(config::accessFlowMark(rule->slot))) return false;
        ++kept;
    }
    return kept == ruleCount - 1;
}

void liveUpdateChangingOneOf256Rules(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::map<int, int> pids;
    for (const auto& rule : r.access.rules)
        pids[rule->slot] = runtime::registeredProcess(fmt::format("[::1]:{}", config::port(rule->slot)))->PID;
    for (auto _ : state) {
        r.changedPort = r.changedPort == 1080 ? 1081 : 1080;
        auto done = r.access.update(forwardText, routerConfig(r.changedPort));
        if (!done) {
            state.SkipWithError(done.error().text().c_str());
            return;
        }
        state.PauseTiming();
        const bool untouched = othersUntouched(r, pids);
        state.ResumeTiming();
        if (!untouched) {
            state.SkipWithError("another rule lost its slot, worker or flow");
            return;
        }
    }
    state.counters["workers"] = double(runtime::registeredProcesses().size());
}
BENCHMARK(liveUpdateChangingOneOf256Rules)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The parts, one by one, on the same router.
void partStartOneWorker(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    const config::config c = routerConfig(r.changedPort);
    const auto effective = config::effectiveRules(c);
    for (auto _ : state) {
        auto rule = controller::startAccessRule(0, 400, c, effective[0]);
        if (!rule) return state.SkipWithError(rule.error().text().c_str());
        state.PauseTiming();
        (*rule)->close();
        state.ResumeTiming();
    }
}
BENCHMARK(partStartOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void partWriteConfigWithGuard(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    const config::config c = routerConfig(r.changedPort);
    for (auto _ : state)
        if (!guard::writeConfig(c)) return state.SkipWithError("writeConfig failed");
}
BENCHMARK(partWriteConfigWithGuard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void partDispatchBatch(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    std::set<int> kept;
    for (const auto& rule : r.access.rules) kept.insert(rule->slot);
    const std::string batch =
        forwardText + controller::accessDispatch(r.access.rules, r.access.retired, {}, r.access.config, kept);
    state.counters["bytes"] = double(batch.size());
    for (auto _ : state)
        if (!system::command(batch, "nft", {"-f", "-"})) return state.SkipWithError("nft failed");
}
BENCHMARK(partDispatchBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void partRenderDispatch(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    std::set<int> kept;
    for (const auto& rule : r.access.rules) kept.insert(rule->slot);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            controller::accessDispatch(r.access.rules, r.access.retired, {}, r.access.config, kept));
}
BENCHMARK(partRenderDispatch)->Unit(benchmark::kMillisecond);

void partHotListsUnchanged(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        auto hot = runtime::prepareHotLists(r.access.config);
        if (!hot) return state.SkipWithError(hot.error().text().c_str());
        hot->cleanup();
    }
}
BENCHMARK(partHotListsUnchanged)->Unit(benchmark::kMillisecond);

void partPortsInUse(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(runtime::localPortsInUse());
}
BENCHMARK(partPortsInUse)->Unit(benchmark::kMillisecond);

void partReadRollbackCopy(benchmark::State& state) {
    router& r = theRouter();
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(config::readConfig("/etc/ovelix.json"));
}
BENCHMARK(partReadRollbackCopy)->Unit(benchmark::kMillisecond);

}  // namespace
