// The controller's own costs on a router: the resident memory of an idle
// `ovelix run` (its own process, not the workers) with 0 and with 256 access
// rules, the peak resident memory of `ovelix version`, the time from starting `ovelix run` to its runtime table being in
// the kernel with 1 and with 256 rules, and the CPU time of one upkeep pass
// over 256 running rules.
//
// The rules are direct ones: a proxied rule adds one proxy-core worker, a
// separate process whose memory and start-up belong to the core, and its
// upkeep is the same (a tproxy policy has no PPP device to follow).
//
// Needs root: it runs in private mount and network namespaces of its own
// (tmpfs /run, overlays on /etc and /usr, where the core link leads to the
// stand-in core) and stops every controller it starts.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/process.h"
#include "config/config_json.h"
#include "controller/live_access.h"
#include "render/nft_rules.h"
#include "runtime/lan_sets.h"
#include "system/command.h"

#include "direct_rules.h"
#include "private_router.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::directRules;

bool sh(const std::string& script) {
    auto r = system::command("", "sh", {"-c", script}, std::chrono::seconds(20));
    if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return bool(r);
}

bool setUpRouter() {
    if (!bench::enterPrivateRouter(true)) return false;
    return sh("ip link set lo up && ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
              "ip link set br-lan up");
}

bool routerReady() {
    static const bool ok = setUpRouter();
    return ok;
}

bool tableLoaded() { return bool(system::command("", "nft", {"list", "table", "inet", "ovelix"})); }

// One `ovelix run` on a configuration file of `count` rules (not the
// installed path: no sockets), stopped by SIGTERM when the object goes.
struct runningController {
    pid_t pid = -1;
    std::chrono::steady_clock::duration toTable{};

    explicit runningController(int count) {
        // A table still there would read as this start's.
        if (tableLoaded()) return;
        const std::string file = fmt::format("/run/bench-{}.json", count);
        std::ofstream(file) << json::marshal(directRules(count));
        const auto started = std::chrono::steady_clock::now();
        auto spawned = proc::spawn({.program = OVELIX_EXECUTABLE, .args = {"run", file}});
        if (!spawned) return;
        pid = *spawned;
        for (auto until = started + 60s; std::chrono::steady_clock::now() < until;) {
            if (tableLoaded()) {
                toTable = std::chrono::steady_clock::now() - started;
                return;
            }
            // Each look is an nft process: often enough for the figure,
            // rarely enough not to slow the start it measures.
            std::this_thread::sleep_for(5ms);
        }
    }
    ~runningController() {
        if (pid <= 0) return;
        // The table is loaded just before the signals are taken over: a
        // SIGTERM at once would end the controller before its stop.
        std::this_thread::sleep_for(200ms);
        ::kill(pid, SIGTERM);
        (void)proc::waitChild(pid);
        if (tableLoaded()) (void)system::command("", "nft", {"delete", "table", "inet", "ovelix"});
    }
    bool ok() const { return pid > 0 && toTable.count() > 0; }

    long residentKiB() const {
        std::ifstream in(fmt::format("/proc/{}/status", pid));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }
};

void idleControllerResidentMemory(benchmark::State& state) {
    if (!routerReady()) return state.SkipWithError("set-up failed (needs root)");
    const int rules = int(state.range(0));
    double kib = 0;
    for (auto _ : state) {
        runningController c(rules);
        if (!c.ok()) return state.SkipWithError("ovelix run did not load its table");
        // Idle: the start is over and a few upkeep passes have run.
        state.PauseTiming();
        std::this_thread::sleep_for(7s);
        kib = double(c.residentKiB());
        state.ResumeTiming();
    }
    state.counters["rss_KiB"] = kib;
}
BENCHMARK(idleControllerResidentMemory)->Arg(0)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The smallest one-shot process: `ovelix version`, its resident memory once
// it has started and loaded everything (the libraries every command word
// maps). It is held in its one write by a full pipe while its own figures are
// read; a child's rusage would count the spawning process's pages, which its
// memory shares until exec.
void versionResidentMemory(benchmark::State& state) {
    long kib = 0;
    for (auto _ : state) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return state.SkipWithError("pipe");
        const std::string fill(4096, 'x');
        while (::write(p[1], fill.data(), fill.size()) > 0) {
        }
        while (::write(p[1], fill.data(), 1) > 0) {
        }
        ::fcntl(p[1], F_SETFL, 0);
        auto spawned = proc::spawn({.program = OVELIX_EXECUTABLE, .args = {"version"}, .stdoutFd = p[1]});
        ::close(p[1]);
        if (!spawned) {
            ::close(p[0]);
            return state.SkipWithError("ovelix version did not start");
        }
        const std::string proc = fmt::format("/proc/{}/", *spawned);
        for (int i = 0; i < 500; ++i) {
            std::ifstream wchan(proc + "wchan");
            std::string where;
            wchan >> where;
            if (where.find("pipe") != std::string::npos) break;
            std::this_thread::sleep_for(2ms);
        }
        std::ifstream in(proc + "status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmHWM:")) kib = std::strtol(line.c_str() + 6, nullptr, 10);
        char buf[65536];
        while (::read(p[0], buf, sizeof buf) > 0) {
        }
        ::close(p[0]);
        (void)proc::waitChild(*spawned);
    }
    state.counters["rss_KiB"] = double(kib);
}
BENCHMARK(versionResidentMemory)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void runUntilTableLoaded(benchmark::State& state) {
    if (!routerReady()) return state.SkipWithError("set-up failed (needs root)");
    const int rules = int(state.range(0));
    for (auto _ : state) {
        runningController c(rules);
        if (!c.ok()) return state.SkipWithError("ovelix run did not load its table");
        state.SetIterationTime(std::chrono::duration<double>(c.toTable).count());
        state.PauseTiming();
        state.ResumeTiming();
    }
}
BENCHMARK(runUntilTableLoaded)->Arg(1)->Arg(256)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// One upkeep pass in this process over 256 running rules, with what its
// commands (ip, nft, conntrack) cost besides.
void upkeepPassWith256Rules(benchmark::State& state) {
    if (!routerReady()) return state.SkipWithError("set-up failed (needs root)");
    const config::config c = directRules(256);
    controller::liveAccess access;
    if (!access.start(c)) return state.SkipWithError("start failed");
    auto sets = runtime::lanSets(c);
    if (!sets) return state.SkipWithError("LAN sets failed");
    access.sets = *sets;
    if (!system::command(render::nftRules(c) + *sets + "flush chain inet ovelix forward_redirect\n", "nft", {"-f", "-"}))
        return state.SkipWithError("table load failed");
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
        std::map<std::string, std::string> devices;
        access.refresh(devices);
    }
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double children = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                            seconds(before.ru_stime);
    state.counters["commands_cpu_ms"] = benchmark::Counter(children * 1000, benchmark::Counter::kAvgIterations);
    for (auto& r : access.rules) r->close();
    (void)system::command("", "nft", {"delete", "table", "inet", "ovelix"});
}
BENCHMARK(upkeepPassWith256Rules)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
