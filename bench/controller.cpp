// The controller's own costs on a router, with direct, proxied and PPP access
// rules (bench/access_rules.h: a proxied or PPP rule has a proxy-core worker
// of its own, the stand-in core here; a PPP rule also follows its tunnel's
// device, all tunnels up):
//   - controllerLifecycle: from starting `ovelix run` to its runtime table
//     being in the kernel (the time `startService` waits for), the idle
//     controller's resident memory and threads (its own process, not the
//     workers), and the time from SIGTERM to its exit;
//   - versionResidentMemory: the peak resident memory of `ovelix version`;
//   - upkeepPass: the CPU time of one upkeep pass, this process's own and its
//     commands', and how many processes (and threads) a pass starts.
//
// Needs root: it runs in private mount and network namespaces of its own
// (tmpfs /run, overlays on /etc and /usr, where the core link leads to the
// stand-in core) and stops every controller and worker it starts.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/process.h"
#include "config/config_json.h"
#include "controller/live_access.h"
#include "render/nft_rules.h"
#include "runtime/hot_lists.h"
#include "runtime/lan_sets.h"
#include "runtime/policy.h"
#include "system/command.h"

#include "access_rules.h"
#include "private_router.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::ruleKind;

bool sh(const std::string& script) {
    auto r = system::command("", "sh", {"-c", script}, std::chrono::seconds(60));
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

// Every PPP network of the largest configuration up in the netifd stand-in,
// its device one end of a veth pair, both ends up. Again before each use: a
// controller's stop takes its tunnels down.
bool tunnelsUp() {
    constexpr int most = 256;
    static const bool linked = [] {
        std::string links;
        for (int i = 0; i < most; ++i)
            links += fmt::format("link add {0} type veth peer name far{1}\nlink set {0} up\nlink set far{1} up\n",
                                 bench::pppDevice(i), i);
        std::ofstream("/run/tunnel-links") << links;
        return sh("ip -batch /run/tunnel-links");
    }();
    const fs::path dir = "/run/netifd-standin/interface";
    fs::create_directories(dir);
    for (int i = 0; i < most; ++i)
        std::ofstream(dir / (bench::pppNetwork(i) + ".json"))
            << fmt::format(R"({{"proto":"pptp","options":{{}},"up":true,"pending":false,"autostart":true,)"
                           R"("l3_device":"{}","ipv4-address":[],"ipv6-address":[],"errors":[]}})",
                           bench::pppDevice(i));
    return linked;
}

bool ready(ruleKind kind) { return routerReady() && (kind != ruleKind::ppp || tunnelsUp()); }

bool tableLoaded() { return bool(system::command("", "nft", {"list", "table", "inet", "ovelix"})); }

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A line of /proc/PID/status as a number ("VmRSS:", "Threads:"), or -1.
long statusValue(pid_t pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// One `ovelix run` on a configuration file (not the installed path: no
// sockets), its output dropped; stopped by SIGTERM when the object goes.
struct runningController {
    pid_t pid = -1;
    std::chrono::steady_clock::duration toTable{};
    std::chrono::steady_clock::duration toStop{};

    runningController(ruleKind kind, int count) {
        // A table still there would read as this start's.
        if (tableLoaded()) return;
        const std::string file = fmt::format("/run/bench-{}-{}.json", bench::kindName(kind), count);
        std::ofstream(file) << json::marshal(bench::accessRules(kind, count));
        int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto started = std::chrono::steady_clock::now();
        auto spawned = proc::spawn(
            {.program = OVELIX_EXECUTABLE, .args = {"run", file}, .stdoutFd = quiet, .stderrFd = quiet});
        ::close(quiet);
        if (!spawned) return;
        pid = *spawned;
        for (auto until = started + 120s; std::chrono::steady_clock::now() < until;) {
            if (tableLoaded()) {
                toTable = std::chrono::steady_clock::now() - started;
                return;
            }
            // Each look is an nft process: often enough for the figure,
            // rarely enough not to slow the start it measures.
            std::this_thread::sleep_for(5ms);
        }
    }
    // SIGTERM and the wait for the exit; the time between them is the stop.
    void stop() {
        if (pid <= 0) return;
        const auto asked = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
        (void)proc::waitChild(pid);
        toStop = std::chrono::steady_clock::now() - asked;
        pid = -1;
        if (tableLoaded()) (void)system::command("", "nft", {"delete", "table", "inet", "ovelix"});
    }
    ~runningController() {
        // The table is loaded just before the signals are taken over: a
        // SIGTERM at once would end the controller before its stop.
        if (pid > 0) std::this_thread::sleep_for(200ms);
        stop();
    }
    bool ok() const { return pid > 0 && toTable.count() > 0; }
};

// Start, idle and stop of one controller: the manual time is the start.
void controllerLifecycle(benchmark::State& state) {
    const auto kind = ruleKind(state.range(0));
    const int rules = int(state.range(1));
    state.SetLabel(bench::kindName(kind));
    if (!ready(kind)) return state.SkipWithError("set-up failed (needs root)");
    double table = 0, stopped = 0, kib = 0, threads = 0;
    for (auto _ : state) {
        runningController c(kind, rules);
        if (!c.ok()) return state.SkipWithError("ovelix run did not load its table");
        // Idle: the start is over and a few upkeep passes have run.
        std::this_thread::sleep_for(7s);
        kib = double(statusValue(c.pid, "VmRSS:"));
        threads = double(statusValue(c.pid, "Threads:"));
        c.stop();
        table = ms(c.toTable);
        stopped = ms(c.toStop);
        state.SetIterationTime(std::chrono::duration<double>(c.toTable).count());
    }
    state.counters["table_ms"] = table;
    state.counters["stop_ms"] = stopped;
    state.counters["rss_KiB"] = kib;
    state.counters["threads"] = threads;
}
BENCHMARK(controllerLifecycle)
    ->ArgNames({"kind", "rules"})
    ->Args({0, 0})
    ->ArgsProduct({{0, 1, 2}, {1, 64, 256}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
        kib = statusValue(*spawned, "VmHWM:");
        char buf[65536];
        while (::read(p[0], buf, sizeof buf) > 0) {
        }
        ::close(p[0]);
        (void)proc::waitChild(*spawned);
    }
    state.counters["rss_KiB"] = double(kib);
}
BENCHMARK(versionResidentMemory)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the passes of upkeepPass cost, as the measuring child reports it.
struct passFigures {
    double ownMs = 0, childrenMs = 0, tasks = 0, wallMs = 0;
};

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The last PID handed out in this process's PID namespace: in a namespace
// of its own, the number of processes and threads started so far.
long lastPid() {
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    long n = -1;
    in >> n;
    return n;
}

// The testbed's ubus is a Python program: some 30 ms of CPU a call, where
// the router's is a small C client of ubusd. To see what a pass costs there,
// `replayUbus` puts first on PATH a shell script that prints the replies the
// stand-in gave (a dump, each network's status) without asking it again.
bool replayUbus(int count) {
    const std::string dir = "/run/bench-replay";
    fs::create_directories(dir + "/bin");
    // (A stand-in without the dump leaves the script without it too.)
    if (auto dump = system::command("", "ubus", {"call", "network.interface", "dump"}))
        std::ofstream(dir + "/dump") << *dump;
    for (int i = 0; i < count; ++i) {
        auto status = system::command("", "ubus", {"call", "network.interface." + bench::pppNetwork(i), "status"});
        if (!status) return false;
        std::ofstream(dir + "/" + bench::pppNetwork(i)) << *status;
    }
    std::ofstream(dir + "/bin/ubus") << "#!/bin/sh\n"
                                        "case \"$1 $2 $3\" in\n"
                                        "'call network.interface dump') [ -f " << dir << "/dump ] && exec cat "
                                     << dir << "/dump;;\n"
                                        "call\\ network.interface.*\\ status) exec cat " << dir
                                     << "/\"${2#network.interface.}\";;\n"
                                        "esac\nexit 4\n";
    fs::permissions(dir + "/bin/ubus", fs::perms(0755));
    const std::string path = dir + "/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    return true;
}

// In the measuring child: the access rules started as the controller starts
// them, the table loaded, one pass to settle, then `passes` measured ones.
std::optional<passFigures> measurePasses(ruleKind kind, int count, int passes, bool replay) {
    if (replay && !replayUbus(count)) {
        std::fprintf(stderr, "replayed ubus replies could not be recorded\n");
        return std::nullopt;
    }
    const config::config c = bench::accessRules(kind, count);
    if (auto hot = runtime::initializeHotLists(c); !hot) {
        std::fprintf(stderr, "hot lists: %s\n", hot.error().text().c_str());
        return std::nullopt;
    }
    controller::liveAccess access;
    if (auto started = access.start(c); !started) {
        std::fprintf(stderr, "start: %s\n", started.error().text().c_str());
        return std::nullopt;
    }
    std::optional<passFigures> out;
    auto sets = runtime::lanSets(c);
    if (sets && system::command(render::nftRules(c) + *sets + "flush chain inet ovelix forward_redirect\n", "nft",
                                {"-f", "-"})) {
        access.sets = *sets;
        {
            runtime::routePass pass;
            access.refresh(pass);
        }
        rusage selfBefore{}, selfAfter{}, childrenBefore{}, childrenAfter{};
        ::getrusage(RUSAGE_SELF, &selfBefore);
        ::getrusage(RUSAGE_CHILDREN, &childrenBefore);
        const long pidsBefore = lastPid();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i) {
            runtime::routePass pass;
            access.refresh(pass);
        }
        const auto wall = std::chrono::steady_clock::now() - started;
        const long pidsAfter = lastPid();
        ::getrusage(RUSAGE_SELF, &selfAfter);
        ::getrusage(RUSAGE_CHILDREN, &childrenAfter);
        auto cpu = [](const rusage& a, const rusage& b) {
            return (seconds(b.ru_utime) + seconds(b.ru_stime) - seconds(a.ru_utime) - seconds(a.ru_stime)) * 1000;
        };
        out = passFigures{cpu(selfBefore, selfAfter) / passes, cpu(childrenBefore, childrenAfter) / passes,
                          double(pidsAfter - pidsBefore) / passes, ms(wall) / passes};
    }
    for (auto& r : access.rules) r->close();
    for (auto& [name, binding] : access.nested) binding->close();
    (void)system::command("", "nft", {"delete", "table", "inet", "ovelix"});
    return out;
}

// One upkeep pass over running rules. The passes run in a child that is the
// first process of a PID namespace and has its own /proc, so that the
// namespace's last PID counts what a pass starts.
void upkeepPass(benchmark::State& state) {
    const auto kind = ruleKind(state.range(0));
    const int rules = int(state.range(1));
    const bool replay = state.range(2) != 0;
    state.SetLabel(fmt::format("{}{}", bench::kindName(kind), replay ? ", replayed ubus" : ""));
    if (!ready(kind)) return state.SkipWithError("set-up failed (needs root)");
    // Enough passes for the figure, few enough for a slow stand-in.
    const int passes = rules >= 64 && kind == ruleKind::ppp && !replay ? 3 : 20;
    std::optional<passFigures> figures;
    for (auto _ : state) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        // A helper makes the namespace, so that this process's own later
        // children stay in its own.
        pid_t child = ::fork();
        if (child == 0) {
            ::close(p[0]);
            if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
            pid_t first = ::fork();
            if (first == 0) {
                if (::unshare(CLONE_NEWNS) != 0 || ::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(2);
                auto f = measurePasses(kind, rules, passes, replay);
                if (f) {
                    const std::string line =
                        fmt::format("{} {} {} {}\n", f->ownMs, f->childrenMs, f->tasks, f->wallMs);
                    (void)!::write(p[1], line.data(), line.size());
                }
                ::_exit(f ? 0 : 1);
            }
            int status = 1;
            if (first > 0) (void)::waitpid(first, &status, 0);
            ::_exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        ::close(p[1]);
        if (child < 0) {
            ::close(p[0]);
            return state.SkipWithError("fork");
        }
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
        ::close(p[0]);
        (void)proc::waitChild(child);
        passFigures f;
        if (std::sscanf(text.c_str(), "%lf %lf %lf %lf", &f.ownMs, &f.childrenMs, &f.tasks, &f.wallMs) == 4)
            figures = f;
        state.SetIterationTime(f.wallMs / 1000);
    }
    if (!figures) return state.SkipWithError("the measuring child failed");
    state.counters["own_cpu_ms"] = figures->ownMs;
    state.counters["commands_cpu_ms"] = figures->childrenMs;
    state.counters["cpu_ms"] = figures->ownMs + figures->childrenMs;
    state.counters["tasks"] = figures->tasks;
}
BENCHMARK(upkeepPass)
    ->ArgNames({"kind", "rules", "replay"})
    ->ArgsProduct({{0}, {1, 64, 256}, {0}})
    ->ArgsProduct({{2}, {1, 64, 256}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
