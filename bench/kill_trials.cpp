// SIGKILL at random moments of live updates, with guarded clients sending
// traffic all along: what a killed controller leaves, and whether the next
// start copes with it.
//
// The router is a sandboxed one (tests/support/sandbox.h) with the network
// of the controller tests (tests/support/router_lan.h): c10 (198.51.100.10)
// goes through a SOCKS node, c11 (.11) directly, to the upstream's echo
// server 203.0.113.10:7. c10 and c11 each open a TCP connection to it and
// send a UDP datagram every 20 ms for the whole run. Each trial:
//
//   1. starts `ovelix run /etc/ovelix.json` and waits for its socket;
//   2. sends a live update (c10's rule restarted in a new slot with a new
//      remark; a third rule added or removed) and SIGKILLs the controller
//      after a random delay within an update's duration (the median of five
//      measured first);
//   3. checks both configuration files: each must decode and be either the
//      configuration before the update or the one sent (torn otherwise);
//   4. starts the controller again (a failed restart: it exits or is not
//      serving within 30 s), and has c10 reach the echo server through it;
//   5. stops it with SIGTERM and looks for leftovers: table inet ovelix or
//      netdev ovelix_wifi, workers or their directories, policy rules of the
//      mark plan, the socket file, staging files /etc/.ovelix-*.
//
// Leaked packets are those with c10's address that reach the upstream at
// all (its only way out is the proxy, whose connections leave from the
// router), counted there by nftables for the whole run.
//
// OVELIX_KILL_TRIALS sets the number of trials (60). Needs root. Not part of
// scripts/test: it takes a minute or two.
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "config/config.h"
#include "controller/access_socket.h"
#include "support/router_lan.h"
#include "support/sandbox.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";

const std::string baseConfig = R"({
  "lan": "br-lan",
  "nodes": [{"id": "node1", "name": "upstream node", "mode": "socks", "server": "192.0.2.2", "port": 1081}],
  "rules": [
    {"remark": "laptop", "source": "198.51.100.10", "mode": "node", "node": "node1"},
    {"remark": "printer", "source": "198.51.100.11", "mode": "direct"}
  ]
})";

// Connects and sends every 20 ms until the time is up; the counts of TCP
// round trips that worked and failed are rewritten to the file each time.
const std::string trafficScript = R"(import socket, sys, time
end = time.time() + float(sys.argv[1])
ok = failed = 0
while time.time() < end:
    try:
        s = socket.create_connection(("203.0.113.10", 7), timeout=1)
        s.settimeout(1)
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise OSError("no echo")
        s.close()
        ok += 1
    except OSError:
        failed += 1
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.sendto(b"x", ("203.0.113.10", 9))
    u.close()
    with open(sys.argv[2] + ".new", "w") as f:
        f.write("%d %d\n" % (ok, failed))
    import os
    os.replace(sys.argv[2] + ".new", sys.argv[2])
    time.sleep(0.02)
)";

int envNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

struct figures {
    int trials = 0;
    int killedMidUpdate = 0;  // the kill came before the update's verdict
    int failedStarts = 0;     // the start of a trial (after the previous stop)
    int failedRestarts = 0;
    int tornFiles = 0;
    int mismatchedPairs = 0;  // main file and valid copy of different revisions (both whole)
    int proxiedAfterRestartFailed = 0;
    int leftoverTrials = 0;
    int stagingAfterKills = 0;  // /etc/.ovelix-* the kills added (the restart removes them)
    double restartMs = 0;
    std::string notes;
};

class killTrials {
public:
    explicit killTrials(const test::sandbox& r) : router(r) {}

    bool must(const std::string& script, std::chrono::milliseconds limit = 30s) {
        auto r = router.run(script, limit);
        if (r.status != 0) std::fprintf(stderr, "%s\n%s%s\n", script.c_str(), r.out.c_str(), r.err.c_str());
        return r.status == 0;
    }
    std::string out(const std::string& script) { return router.run(script).out; }

    // Starts the controller in the background; its host PID as a pidfd, or -1.
    int launch(const std::string& log) {
        if (!must(fmt::format("rm -f /run/t/ovelix.status /run/t/ovelix.pid; "
                              "(sh -c 'echo $$ >/run/t/ovelix.pid; exec ovelix run /etc/ovelix.json' "
                              "</dev/null >>{} 2>&1; echo $? >/run/t/ovelix.status) </dev/null >/dev/null 2>&1 & "
                              "n=0; until [ -s /run/t/ovelix.pid ]; do n=$((n+1)); [ $n -lt 200 ] || exit 1; "
                              "sleep 0.01; done",
                              log)))
            return -1;
        const int inner = std::atoi(out("cat /run/t/ovelix.pid").c_str());
        const pid_t host = hostPid(inner);
        return host > 0 ? proc::pidfdOpen(host) : -1;
    }

    // Waits until the controller serves its socket (a new one) with its
    // table loaded; false when it exited or the limit passed.
    bool serving(const std::string& before, std::chrono::milliseconds limit = 30s) {
        return test::pollRouter(router,
                                fmt::format("[ -s /run/t/ovelix.status ] && exit 0; test -S /var/run/ovelix-access.sock "
                                            "&& [ \"$(stat -c %i /var/run/ovelix-access.sock)\" != '{}' ] && "
                                            "nft list table inet ovelix >/dev/null 2>&1",
                                            before),
                                limit) &&
               !router.exists("/run/t/ovelix.status");
    }
    std::string socketInode() { return out("stat -c %i /var/run/ovelix-access.sock 2>/dev/null | tr -d '\\n'"); }

    // The process has ended and its wrapper has written the status (so that
    // the next launch does not find it).
    bool ended(int pidfd, std::chrono::milliseconds limit) {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) > 0 && test::pollRouter(router, "test -s /run/t/ovelix.status");
    }

    Status saveLive(config::config c) {
        return controller::saveAccessLive(
            c, {.path = fmt::format("/proc/{}/root/run/ovelix-access.sock", router.initPid())});
    }

    // The configuration of trial n: c10's rule restarted with a new remark,
    // a third rule on odd trials.
    config::config next(int n) {
        nlohmann::json doc = nlohmann::json::parse(baseConfig);
        doc["rules"][0]["remark"] = fmt::format("laptop {}", n);
        if (n % 2) doc["rules"].push_back({{"source", "198.51.100.12"}, {"mode", "direct"}});
        auto decoded = config::decodeConfig(doc.dump());
        decoded.value.apply.Access = {"198.51.100.10"};
        return decoded.value;
    }

    // Whether the files hold, whole, one of the two revisions.
    void checkFiles(const std::string& before, const std::string& sent, figures& f) {
        const std::string mainText = router.readFile("/etc/ovelix.json").value_or("");
        const std::string validText = router.readFile("/etc/ovelix.json.valid").value_or("");
        auto main = config::decodeConfig(mainText);
        std::string mainRevision = main.error ? "" : config::configRevision(main.value);
        std::string validRevision;
        auto valid = nlohmann::json::parse(validText, nullptr, false);
        if (!valid.is_discarded() && valid.is_object() && valid.contains("config") && valid.contains("sha256")) {
            auto copy = config::decodeConfig(valid["config"].dump());
            if (!copy.error && config::configRevision(copy.value) == valid["sha256"])
                validRevision = valid["sha256"].get<std::string>();
        }
        const bool mainWhole = mainRevision == before || mainRevision == sent;
        const bool validWhole = validRevision == before || validRevision == sent;
        if (!mainWhole || !validWhole) {
            ++f.tornFiles;
            f.notes += fmt::format("trial {}: torn files (main {}, valid {})\n", f.trials, mainWhole, validWhole);
        } else if (mainRevision != validRevision) {
            ++f.mismatchedPairs;
        }
    }

    // What stays after an orderly stop that should not.
    std::string leftovers() {
        return out(
            "nft list table inet ovelix >/dev/null 2>&1 && echo 'table inet ovelix'; "
            "nft list table netdev ovelix_wifi >/dev/null 2>&1 && echo 'table netdev ovelix_wifi'; "
            "for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline 2>/dev/null | grep -q 'run -c [^ ]*/ov-listener[-]' && "
            "echo worker ${p#/proc/}; done; "
            "ls -d /tmp/ov-listener[-]* 2>/dev/null; "
            "ip -4 rule show | grep -E 'lookup (4[5-9][0-9]{3})' ; ip -6 rule show | grep -E 'lookup (4[5-9][0-9]{3})'; "
            "test -e /var/run/ovelix-access.sock && echo socket; "
            "ls -a /etc | grep '^\\.ovelix-'; true");
    }

    int stagingFiles() { return std::atoi(out("ls -a /etc | grep -c '^\\.ovelix-'").c_str()); }

    std::uint64_t leaked() {
        auto text = out("ip netns exec up nft list chain inet leak pre");
        auto at = text.find("ip saddr 198.51.100.10 counter packets ");
        if (at == std::string::npos) return ~std::uint64_t(0);
        return std::strtoull(text.c_str() + at + 39, nullptr, 10);
    }

private:
    // The host PID of a process of the router's PID namespace.
    pid_t hostPid(int inner) {
        struct stat ns {};
        if (::stat(fmt::format("/proc/{}/ns/pid", router.initPid()).c_str(), &ns) != 0) return -1;
        DIR* d = ::opendir("/proc");
        if (!d) return -1;
        pid_t found = -1;
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            struct stat theirs {};
            if (::stat(fmt::format("/proc/{}/ns/pid", pid).c_str(), &theirs) != 0 || theirs.st_ino != ns.st_ino ||
                theirs.st_dev != ns.st_dev)
                continue;
            auto status = config::readWholeFile(fmt::format("/proc/{}/status", pid), 65536);
            if (!status) continue;
            auto at = status->find("NSpid:");
            if (at == std::string::npos) continue;
            std::istringstream line(status->substr(at + 6, status->find('\n', at) - at - 6));
            std::string last;
            for (std::string w; line >> w;) last = w;
            if (last == std::to_string(inner)) {
                found = pid_t(pid);
                break;
            }
        }
        ::closedir(d);
        return found;
    }

    const test::sandbox& router;
};

void killDuringLiveUpdates(benchmark::State& state) {
    const int trials = envNumber("OVELIX_KILL_TRIALS", 60);
    const int lifetime = 60 + trials * 20;
    test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    if (auto lan = test::setUpRouterLan(router, std::chrono::seconds(lifetime)); !lan)
        return state.SkipWithError(("router set-up: " + lan.error().text()).c_str());
    killTrials k(router);
    if (!router.writeFile("/etc/ovelix.json", baseConfig, 0600) || !router.writeFile("/run/t/traffic.py", trafficScript) ||
        !k.must("ip netns exec up nft -f - <<'EOF'\n"
                "table inet leak {\n"
                "  chain pre {\n"
                "    type filter hook prerouting priority -400;\n"
                "    ip saddr 198.51.100.10 counter\n"
                "    ip saddr 198.51.100.11 counter\n"
                "  }\n"
                "}\nEOF") ||
        // The guard is in force from the boot on, as the firewall include puts it.
        !k.must("ovelix guard /etc/ovelix.json") ||
        !k.must(fmt::format("for c in c10 c11; do (ip netns exec $c timeout {0} python3 /run/t/traffic.py {0} "
                            "/run/t/$c.count) </dev/null >/dev/null 2>&1 & done",
                            lifetime)))
        return state.SkipWithError("traffic set-up failed");

    std::mt19937 rng(std::random_device{}());
    figures f;
    std::chrono::microseconds window{};
    // Leaked packets by phase: 0 running until the kill, 1 killed until
    // restarted, 2 restarted until stopped, 3 stopped until the next start.
    std::uint64_t byPhase[4] = {}, last = k.leaked();
    int phase = 3;
    auto leakAt = [&](int reached) {
        const std::uint64_t now = k.leaked();
        byPhase[phase] += now - last;
        last = now;
        phase = reached;
    };
    for (auto _ : state) {
        // An update's duration, measured on a few that are not killed.
        int pidfd = k.launch("/run/t/ovelix.log");
        if (pidfd < 0 || !k.serving("")) return state.SkipWithError("the first start failed");
        std::vector<steady::duration> took;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = steady::now();
            if (auto sent = k.saveLive(k.next(1000 + i)); !sent)
                return state.SkipWithError(("warm-up update: " + sent.error().text()).c_str());
            took.push_back(steady::now() - t0);
        }
        std::sort(took.begin(), took.end());
        window = std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]);

        for (int n = 0; n < trials; ++n) {
            f.trials = n;
            if (n > 0) {
                pidfd = k.launch("/run/t/ovelix.log");
                if (pidfd < 0 || !k.serving(k.socketInode())) {
                    ++f.failedStarts;
                    f.notes += fmt::format("trial {}: start failed\n", n);
                    if (pidfd >= 0) ::close(pidfd);
                    k.must("kill -9 $(cat /run/t/ovelix.pid) 2>/dev/null; true");
                    continue;
                }
            }
            leakAt(0);
            const int stagingBefore = k.stagingFiles();
            const std::string before =
                config::configRevision(config::decodeConfig(router.readFile("/etc/ovelix.json").value_or("")).value);
            const config::config sent = k.next(n);
            std::atomic<int> verdict{0};  // 1 applied, 2 failed
            std::thread client([&] { verdict = k.saveLive(sent) ? 1 : 2; });
            std::this_thread::sleep_for(std::uniform_int_distribution<long>(0, window.count())(rng) * 1us);
            const bool done = verdict != 0;
            (void)proc::pidfdSignal(pidfd, SIGKILL);
            client.join();
            if (!done && verdict == 2) ++f.killedMidUpdate;
            if (!k.ended(pidfd, 10s)) f.notes += fmt::format("trial {}: the killed controller did not end\n", n);
            leakAt(1);
            f.stagingAfterKills += std::max(0, k.stagingFiles() - stagingBefore);
            ::close(pidfd);
            k.checkFiles(before, config::configRevision(sent), f);

            // The restart after the kill.
            const std::string inode = k.socketInode();
            const auto t0 = steady::now();
            pidfd = k.launch("/run/t/ovelix-restart.log");
            if (pidfd < 0 || !k.serving(inode)) {
                ++f.failedRestarts;
                f.notes += fmt::format("trial {}: restart failed: {}\n", n,
                                       k.out("tail -n 3 /run/t/ovelix-restart.log"));
                if (pidfd >= 0) ::close(pidfd);
                k.must("kill -9 $(cat /run/t/ovelix.pid) 2>/dev/null; true");
                continue;
            }
            f.restartMs += std::chrono::duration<double, std::milli>(steady::now() - t0).count();
            leakAt(2);
            if (!test::pollRouter(router,
                                  fmt::format("ip netns exec c10 {}/probe tcp 203.0.113.10 7 back | grep -qx back", hosts),
                                  5s))
                ++f.proxiedAfterRestartFailed;

            (void)proc::pidfdSignal(pidfd, SIGTERM);
            if (!k.ended(pidfd, 60s)) f.notes += fmt::format("trial {}: the restarted controller did not stop\n", n);
            ::close(pidfd);
            leakAt(3);
            if (const std::string left = k.leftovers(); !left.empty()) {
                ++f.leftoverTrials;
                f.notes += fmt::format("trial {}: left after the stop:\n{}", n, left);
            }
        }
    }
    const std::uint64_t leaked = k.leaked();
    const std::string c10 = k.out("tr -d '\\n' </run/t/c10.count"), c11 = k.out("tr -d '\\n' </run/t/c11.count");
    const int restarts = trials - f.failedRestarts - f.failedStarts;
    state.counters["kills"] = trials;
    state.counters["killed_mid_update"] = f.killedMidUpdate;
    state.counters["failed_starts"] = f.failedStarts;
    state.counters["failed_restarts"] = f.failedRestarts;
    state.counters["leaked_packets"] = double(leaked);
    state.counters["torn_files"] = f.tornFiles;
    state.counters["mismatched_pairs"] = f.mismatchedPairs;
    state.counters["proxied_after_restart_failed"] = f.proxiedAfterRestartFailed;
    state.counters["trials_with_leftovers"] = f.leftoverTrials;
    state.counters["staging_files_after_kills"] = f.stagingAfterKills;
    state.counters["restart_ms"] = restarts > 0 ? f.restartMs / restarts : 0;
    leakAt(3);
    std::fprintf(stderr,
                 "kill window %lld us; leaked by phase (running, killed, restarted, stopped): %llu %llu %llu %llu; "
                 "TCP round trips ok/failed: c10 (guarded) %s, c11 (direct) %s\n%s",
                 (long long)window.count(), (unsigned long long)byPhase[0], (unsigned long long)byPhase[1],
                 (unsigned long long)byPhase[2], (unsigned long long)byPhase[3], c10.c_str(), c11.c_str(),
                 f.notes.c_str());
}
BENCHMARK(killDuringLiveUpdates)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
