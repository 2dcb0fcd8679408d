// Subscriptions on a router: decoding and merging the largest body (2 MiB of
// 256 links) into the largest node list (256 nodes of 32 subscriptions), a
// body refused at its 257th node, and what the subscriptions process costs
// while nothing is due: one idle pass over the largest configuration, in
// process, and the real process in a sandboxed router (CPU time per cycle,
// resident memory), whose cycles come every 10 s.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "config/validate.h"
#include "sources/subscription_scheduler.h"
#include "sources/subscriptions.h"
#include "support/sandbox.h"

#include "largest_config.h"
#include "peak_memory.h"

namespace {

using namespace ovelix;

// 256 vless links of about 8 KiB each (a long query parameter the parser
// ignores), 2 MiB in all.
std::string largestBody(int links = 256, std::size_t total = sources::maxSubscriptionBody) {
    const std::size_t each = total / std::size_t(links) - 1;
    std::string out;
    for (int i = 0; i < links; ++i) {
        std::string link = fmt::format(
            "vless://0b3a5c9e-2f3d-4a61-9c1e-{:012d}@node{}.example.com:443?security=tls&sni=node{}.example.com"
            "&type=ws&path=%2Fws&x=",
            i, i, i);
        const std::string name = fmt::format("#节点-{}", i);
        if (link.size() + name.size() < each) link.append(each - link.size() - name.size(), 'p');
        out += link + name + "\n";
    }
    return out;
}

// The largest configuration (bench/largest_config.h), its subscription nodes
// each of its own content and named by the id that content gives, as a
// refresh stores them, so that a refresh bringing them back changes nothing.
config::config largestConfiguration() {
    config::config c = bench::largestConfig();
    std::map<std::string, std::string> renamed;
    for (std::size_t i = 0; i < c.Nodes.size(); ++i) {
        config::node& n = c.Nodes[i];
        n.Outbound = fmt::format(
            R"({{"password":"p{}","server":"trojan.example","server_port":443,"tls":{{"enabled":true,"server_name":"trojan.example"}},"type":"trojan"}})",
            i);
        const std::string id = sources::subscriptionNodeID(n.Subscription, n.Outbound);
        renamed[n.ID] = id;
        n.ID = id;
    }
    for (auto& r : c.mutableRules())
        if (auto it = renamed.find(r.Node); it != renamed.end()) r.Node = it->second;
    for (auto& f : c.Forwards)
        if (auto it = renamed.find(f.Node); it != renamed.end()) f.Node = it->second;
    return c;
}

const config::config& largest() {
    static const config::config c = largestConfiguration();
    return c;
}

void decodeAndMerge2MiBOf256Links(benchmark::State& state) {
    const std::string body = largestBody();
    if (auto valid = config::validate(largest()); !valid) return state.SkipWithError(valid.error().text().c_str());
    std::size_t peak = 0, nodes = 0;
    int added = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto fetched = sources::decodeSubscription(body, "sub0");
            if (!fetched) return state.SkipWithError(fetched.error().text().c_str());
            auto merged = sources::mergeSubscriptionNodes("sub0", *fetched, largest());
            nodes = merged.nodes.size();
            added = merged.added;
            benchmark::DoNotOptimize(merged);
        });
    }
    state.counters["body_bytes"] = double(body.size());
    state.counters["nodes_after"] = double(nodes);
    state.counters["added"] = double(added);
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(decodeAndMerge2MiBOf256Links)->Unit(benchmark::kMillisecond);

// What a refresh does after the download, on the largest configuration: the
// merge, the next configuration copied (8 MiB of rule sets included) and
// validated whole. The subscription's own 8 nodes come back unchanged, the
// daily case, so only the refresh time changes.
void planRefreshOfTheLargestConfiguration(benchmark::State& state) {
    std::vector<config::node> fetched;
    for (const auto& n : largest().Nodes)
        if (n.Subscription == "sub0") fetched.push_back(n);
    std::size_t peak = 0;
    bool onlyTime = false;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto plan = sources::planRefresh(largest(), largest().Subscriptions[0], fetched, 1700000000);
            if (!plan) return state.SkipWithError(plan.error().text().c_str());
            onlyTime = plan->onlyTime;
            benchmark::DoNotOptimize(plan);
        });
    }
    if (!onlyTime) state.SkipWithError("the nodes were taken for a change");
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(planRefreshOfTheLargestConfiguration)->Unit(benchmark::kMillisecond);

void refuse1000LinksAtThe257th(benchmark::State& state) {
    const std::string body = largestBody(1000);
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto fetched = sources::decodeSubscription(body, "sub0");
            if (fetched || fetched.error().text() != "subscription contains more than 256 supported nodes")
                state.SkipWithError("not refused at the 257th node");
        });
    }
    state.counters["body_bytes"] = double(body.size());
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(refuse1000LinksAtThe257th)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One idle pass in process: the file read and validated, every item looked
// at, nothing due (the lock is not taken: this process has no router).
void idlePassOverTheLargestConfiguration(benchmark::State& state) {
    const std::string dir = std::filesystem::temp_directory_path() / fmt::format("ov-bench-sub-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/ovelix.json";
    const std::string file = config::encodeConfigIndent(largest()) + "\n";
    std::ofstream(path) << file;
    auto zone = sources::loadLocation("Asia/Shanghai");
    if (!zone) return state.SkipWithError(zone.error().text().c_str());
    sources::schedulerSteps steps;
    steps.clock = [] { return std::chrono::system_clock::now(); };
    steps.lock = []() -> Result<system::unlockFn> { return system::unlockFn([] {}); };
    steps.read = [&] { return config::readConfig(path); };
    bool worked = false;
    steps.refreshSubscription = [&](const config::config&, const config::subscription&) {
        worked = true;
        return sources::refreshOutcome{};
    };
    steps.refreshRules = [&](std::string_view, const config::config&) {
        worked = true;
        return sources::refreshOutcome{};
    };
    steps.log = [](std::string_view, int, const Status&) {};
    // 12:00 in Shanghai: nothing is due.
    const auto noon = sources::timePoint(std::chrono::seconds(1700020800));
    sources::retryMap retries;
    std::size_t peak = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        peak = bench::peakHeapOf([&] { benchmark::DoNotOptimize(sources::schedulerPass(noon, *zone, retries, steps)); });
        cpu += cpuSeconds() - before;
    }
    std::filesystem::remove_all(dir);
    if (worked) state.SkipWithError("an item was due");
    state.counters["file_bytes"] = double(file.size());
    state.counters["cpu_ms_per_pass"] = cpu * 1000 / double(state.iterations());
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(idlePassOverTheLargestConfiguration)->Unit(benchmark::kMillisecond);

// The subscriptions process itself in a sandboxed router with the largest
// configuration and nothing due: its CPU time per cycle (lock, zone lookup
// through uci, read, nothing to refresh) and its resident memory, high-water
// mark included, after some cycles: the least resident size seen between
// passes, and the peak. Cycles are shortened to 500 ms; on a router one comes
// every 10 s.
void idleSchedulerProcess(benchmark::State& state) {
    test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    if (!router.writeFile("/etc/ovelix.json", config::encodeConfigIndent(largest()) + "\n", 0600) ||
        !router.writeFile("/etc/config/system", "config system\n\toption zonename 'Asia/Shanghai'\n"))
        return state.SkipWithError("set-up failed");
    // Nothing due now: the items are set to the minute twelve hours away.
    const auto shanghaiNow = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() + 8 * 3600 + 12 * 3600;
    const std::string away = fmt::format("{:02}{:02}", shanghaiNow % 86400 / 3600, shanghaiNow % 3600 / 60);
    config::config c = largest();
    for (auto& s : c.Subscriptions) s.UpdateTime = away;
    for (auto& s : c.RuleSets) s.UpdateTime = away;
    router.writeFile("/etc/ovelix.json", config::encodeConfigIndent(c) + "\n", 0600);
    auto started = router.run("setsid sh -c 'OVELIX_PERIODS=subscriptions=500 UCI_STANDIN_LOG=/run/uci.log "
                              "exec ovelix subscriptions' </dev/null >/run/sched.out 2>&1 & echo $!");
    const std::string pid = started.out.substr(0, started.out.find('\n'));
    auto cyclesSeen = [&] {
        auto r = router.run("grep -c zonename /run/uci.log 2>/dev/null || echo 0");
        return std::atol(r.out.c_str());
    };
    auto cpuTicks = [&] {
        auto r = router.run("cut -d' ' -f14,15 /proc/" + pid + "/stat");
        long user = 0, system = 0;
        std::sscanf(r.out.c_str(), "%ld %ld", &user, &system);
        return user + system;
    };
    auto statusKiB = [&](const std::string& field) {
        auto r = router.run("grep '^" + field + ":' /proc/" + pid + "/status");
        return std::atol(r.out.c_str() + field.size() + 1);
    };
    const long hz = ::sysconf(_SC_CLK_TCK);
    double cpuPerCycleMs = 0;
    long rss = 0, hwm = 0, cycles = 0, idle = 0;
    for (auto _ : state) {
        if (!test::pollRouter(router, "[ \"$(grep -c zonename /run/uci.log 2>/dev/null)\" -ge 3 ]", std::chrono::seconds(60)))
            return state.SkipWithError(("no cycles: " + router.readFile("/run/sched.out").value_or("")).c_str());
        const long c0 = cyclesSeen(), t0 = cpuTicks();
        // Resident size every 20 ms while 20 cycles pass; the least of them is
        // what the process keeps between passes.
        auto samples = router.run("while [ \"$(grep -c zonename /run/uci.log)\" -lt " + std::to_string(c0 + 20) +
                                      " ]; do grep '^VmRSS:' /proc/" + pid + "/status; sleep 0.02; done | "
                                      "awk '{print $2}' | sort -n | head -1",
                                  std::chrono::seconds(120));
        idle = std::atol(samples.out.c_str());
        const long c1 = cyclesSeen(), t1 = cpuTicks();
        cycles = c1 - c0;
        cpuPerCycleMs = double(t1 - t0) * 1000.0 / double(hz) / double(cycles);
        rss = statusKiB("VmRSS");
        hwm = statusKiB("VmHWM");
    }
    router.run("kill -TERM " + pid);
    state.counters["cycles"] = double(cycles);
    state.counters["cpu_ms_per_cycle"] = cpuPerCycleMs;
    state.counters["cpu_share_at_10s"] = cpuPerCycleMs / 10000.0;
    state.counters["rss_KiB"] = double(rss);
    state.counters["rss_between_passes_KiB"] = double(idle);
    state.counters["hwm_KiB"] = double(hwm);
}
BENCHMARK(idleSchedulerProcess)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
