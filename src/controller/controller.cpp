#include "controller/controller.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/durations.h"
#include "base/log.h"
#include "base/side_by_side.h"
#include "config/config.h"
#include "config/derived.h"
#include "core/core_commands.h"
#include "controller/leftovers.h"
#include "controller/live_forwards.h"
#include "guard/guard.h"
#include "ppp/dial.h"
#include "ppp/ppp_staging.h"
#include "render/nft_rules.h"
#include "runtime/hot_lists.h"
#include "runtime/lan_sets.h"
#include "runtime/process_registry.h"
#include "runtime/reserved_ports.h"
#include "runtime/wireless_ingress.h"
#include "system/command.h"
#include "system/lock_file.h"

namespace ovelix::controller {
namespace {

// Clean-ups registered as resources are taken; run last-first on every way
// out, each once.
struct cleanups {
    std::vector<std::function<void()>> steps;
    void add(std::function<void()> f) { steps.push_back(std::move(f)); }
    void runAll() {
        while (!steps.empty()) {
            auto f = std::move(steps.back());
            steps.pop_back();
            if (f) f();
        }
    }
    ~cleanups() { runAll(); }
};

upgradeHooks& hooks() {
    static upgradeHooks h;
    return h;
}

// SIGINT and SIGTERM as a stop request: the handler only writes to a pipe;
// a watcher task turns the byte into the stop. While installed, further
// signals are absorbed.
int signalPipe[2] = {-1, -1};

// A stop was asked for; and the thread that holds the stop signals for the
// next program image, if any. The handler sets the first before it reads the
// second, the hold the other way round, so one of the two always sees the
// other.
std::atomic<bool> stopAsked{false};
std::atomic<pid_t> holdingThread{0};

void stopSignals(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
}

extern "C" void onStopSignal(int sig) {
    const int saved = errno;
    stopAsked.store(true);
    if (pid_t holder = holdingThread.load(); holder != 0) {
        // Pending on the holding thread, which blocks it: it survives the
        // replacement of the image, or arrives here again on release.
        (void)::syscall(SYS_tgkill, ::getpid(), holder, sig);
    } else {
        const char one = 1;
        (void)!::write(signalPipe[1], &one, 1);
    }
    errno = saved;
}

struct signalStop {
    std::stop_source stop;
    std::thread watcher;
    struct sigaction previousInt {}, previousTerm {};
    bool installed = false;

    Status install() {
        if (::pipe2(signalPipe, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "signal pipe"));
        ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
        watcher = std::thread([this] {
            for (;;) {
                char b = 0;
                ssize_t n = ::read(signalPipe[0], &b, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || b == 0) return;  // released
                stop.request_stop();
            }
        });
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        stopAsked.store(false);
        ::sigaction(SIGINT, &sa, &previousInt);
        ::sigaction(SIGTERM, &sa, &previousTerm);
        installed = true;
        // An image that replaced a controller starts with the two blocked,
        // and one may be pending from the hand-over: it arrives now.
        sigset_t set;
        stopSignals(set);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return {};
    }
    void release() {
        if (!installed) return;
        installed = false;
        ::sigaction(SIGINT, &previousInt, nullptr);
        ::sigaction(SIGTERM, &previousTerm, nullptr);
        const char zero = 0;
        (void)!::write(signalPipe[1], &zero, 1);
        if (watcher.joinable()) watcher.join();
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
};

// Waits until the deadline or the stop, whichever comes first; false when stopped.
bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
}

Status nft(std::string_view script, const std::vector<std::string>& args) {
    auto r = system::command(script, "nft", args);
    if (!r) return fail(r.error());
    return {};
}

// Deletes the tracked connections of the system's flow classes; nothing to
// delete (status 1) is no failure.
Status flushFlows() {
    struct flush {
        const char* family;
        std::uint32_t value;
    };
    constexpr std::uint32_t accessFlows = 0xa5000000u, forwardFlows = 0xa5800000u;
    for (const flush& f : {flush{"ipv4", accessFlows}, flush{"ipv4", forwardFlows}, flush{"ipv6", accessFlows},
                           flush{"ipv6", forwardFlows}}) {
        auto r = system::command("", "conntrack",
                                 {"-D", "-f", f.family, "--mark", fmt::format("0x{:x}/0xffe00000", f.value)});
        if (!r && r.error().exitStatus() != 1) return fail(r.error());
    }
    return {};
}

void closeAccess(liveAccess& access) {
    std::lock_guard lock(access.mu);
    for (auto& [name, binding] : access.nested) binding->close();
    for (auto& binding : access.endingNested) binding->close();
    // The workers end side by side.
    closeSideBySide(access.rules);
    closeSideBySide(access.retired);
}

}  // namespace

runtimePeriods periodsFromEnvironment() {
    runtimePeriods p;
    p.upkeep = durationFromEnvironment("OVELIX_PERIODS", "upkeep", p.upkeep);
    p.drain = durationFromEnvironment("OVELIX_PERIODS", "drain", p.drain);
    p.forwards = durationFromEnvironment("OVELIX_PERIODS", "forwards", p.forwards);
    p.dial = durationFromEnvironment("OVELIX_PERIODS", "dial", p.dial);
    return p;
}

void setUpgradeHooks(upgradeHooks h) { hooks() = std::move(h); }

bool holdStopSignals() {
    sigset_t set;
    stopSignals(set);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    holdingThread.store(pid_t(::syscall(SYS_gettid)));
    if (!stopAsked.load()) return true;
    releaseStopSignals();
    return false;
}

void releaseStopSignals() {
    holdingThread.store(0);
    sigset_t set;
    stopSignals(set);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Status maintainRuntime(const std::string& path, liveAccess& access, liveForwards& forwards,
                       const config::config& c, const runtimePeriods& periods) {
    const bool installed = path == config::installedConfigPath;
    // Everything the clean-ups refer to outlives them. (On the heap: g++ 12
    // at -Os takes a stop_source member on the stack as maybe uninitialized.)
    auto signalState = std::make_unique<signalStop>();
    signalStop& signals = *signalState;
    auto taskState = std::make_unique<std::stop_source>();
    std::stop_source& tasks = *taskState;
    // The task token follows the stop token: from the signal on, forward
    // maintenance and automatic dialling start nothing more, while the
    // socket servers are still being closed.
    const std::stop_callback tasksFollowStop(signals.stop.get_token(), [&tasks] { tasks.request_stop(); });
    std::vector<std::thread> running;
    cleanups stop;

    // 1. Signals become the stop request; released last.
    if (auto s = signals.install(); !s) return s;
    stop.add([&] { signals.release(); });

    // 2-4. Forwards, access state, runtime table: torn down after the tasks.
    stop.add([&] { forwards.close(); });
    stop.add([&] { closeAccess(access); });
    stop.add([] {
        if (auto d = nft("", {"delete", "table", "inet", std::string(render::nftTable)}); !d) logLine(d.error().text());
        if (auto w = runtime::applyWirelessIngress(""); !w) logLine(w.error().text());
    });

    // 5. The tunnels to bring down: those of the file at the stop, else these.
    const std::map<std::string, config::rule> started = config::tunnels(c);
    stop.add([&path, started] {
        std::map<std::string, config::rule> tunnels = started;
        if (auto now = config::readConfig(path)) {
            if (config::assignL2TPPorts(*now)) tunnels = config::tunnels(*now);
        }
        // One after another: a netifd that takes an interface down before
        // it answers (the testbed's does) serves one down at a time, and
        // downs asked for at once would wait past their time limit.
        for (const auto& [network, exit] : tunnels) (void)ppp::stopPPPTunnel(exit);
    });

    // 6. Background tasks: cancelled and joined before anything above.
    stop.add([&] {
        tasks.request_stop();
        for (auto& t : running)
            if (t.joinable()) t.join();
    });

    // 7. The socket servers of the installed configuration.
    if (installed) {
        auto server = serveAccess([&](const config::config& next, const clientCheck& stillThere) {
            return forwards.apply(
                [&](const std::string& text, const config::config& n) { return access.update(text, n, stillThere); },
                next);
        });
        if (!server) return fail(server.error());
        stop.add(*server);
        if (hooks().serveUpgrade) {
            auto upgrade = hooks().serveUpgrade(access, forwards);
            if (!upgrade) return fail(upgrade.error());
            stop.add(*upgrade);
        }
    }

    // 8. Forward maintenance and automatic dialling.
    running.emplace_back([&, token = tasks.get_token()] { forwards.maintain(token); });
    {
        ppp::dialTimings timings = ppp::currentDialTimings();
        timings.automaticPass = periods.dial;
        ppp::setDialTimings(timings);
    }
    running.emplace_back([&, token = tasks.get_token(), copy = c] { ppp::dialAutomaticPPP(token, path, copy); });

    // 9-10. The upkeep pass at once, then on every tick until the stop.
    access.drainAge = periods.drain;
    const std::stop_token stopped = signals.stop.get_token();
    auto next = std::chrono::steady_clock::now();
    while (!stopped.stop_requested()) {
        runtime::routePass pass;
        access.refresh(pass);
        next += periods.upkeep;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + periods.upkeep;  // a slow pass skips ticks instead of piling them up
        if (!sleepUntil(stopped, next)) break;
    }
    stop.runAll();
    return {};
}

Status run(bool check, const std::string& path, config::config c) {
#ifdef __GLIBC__
    // glibc gives each thread that allocates an arena of its own and keeps
    // there what the start's tasks freed: the controller, whose tasks mostly
    // wait, does with one.
    if (!check) (void)::mallopt(M_ARENA_MAX, 1);
#endif
    // The slot ports out of ephemeral use before any worker binds them (on
    // the resume path too: the image before may not have kept them). Without
    // it the start may still succeed, so a failure is only said.
    if (!check)
        if (auto reserved = runtime::reserveSlotPorts(); !reserved) logLine(reserved.error().text());
    // 1. The resume path of an in-place upgrade.
    if (!check) {
        const char* handoff = std::getenv("OVELIX_HANDOFF");
        if (handoff && *handoff) {
            if (!hooks().resumeRuntime) return fail(Error("in-place upgrade hand-over is not available"));
            return hooks().resumeRuntime(handoff, path, c);
        }
    }
    cleanups undo;

    if (!check) {
        // One controller at a time, and the lock before anything else: a run
        // refused as busy must leave the running controller's guard and its
        // snapshot as they are.
        auto unlock = system::lockFile("runtime");
        if (!unlock) return fail(unlock.error());
        undo.add(*unlock);
        // The guard holds whatever happens next.
        if (auto g = guard::guardConfig(true, c); !g) return fail(g.error());
        // A disabled configuration runs nothing else.
        if (c.Disabled) return {};
        // What a killed controller left: only ours, and only now that the
        // lock proves no controller runs.
        (void)removeLeftovers();
    }

    // 5-6. Ports, main script, LAN sets.
    if (auto ports = config::assignL2TPPorts(c); !ports) return fail(ports.error());
    std::string script = render::nftRules(c);
    std::string sets;
    if (auto s = runtime::lanSets(c)) {
        sets = std::move(*s);
    } else if (system::command("", "ip", {"link", "show", "dev", c.LAN})) {
        return fail(s.error());
    }
    script += sets;

    // 7. A table already there.
    if (system::command("", "nft", {"list", "table", "inet", std::string(render::nftTable)})) {
        if (!check) return fail(errorf("nft table inet {} already exists", render::nftTable));
        script = fmt::format("delete table inet {}\n", render::nftTable) + script;
    }

    // 8. Dry run.
    if (auto dry = nft(script, {"-c", "-f", "-"}); !dry) return dry;

    // 9. Check mode ends with the core's check.
    if (check) return core::checkSingBoxWithCore(runtime::coreLink, c);

    const bool installed = path == config::installedConfigPath;
    if (installed) {
        // 10. PPP exits into UCI.
        // The stage goes as soon as it is committed, not with the run: a
        // controller ended later without its clean-ups leaves none behind.
        auto staged = ppp::stagePPP(false, c, c);
        if (!staged) return fail(staged.error());
        const Status committed = staged->commit ? staged->commit() : Status{};
        staged->cleanup();
        if (!committed) return committed;
        // 11. Old flows of the system's classes.
        if (auto flushed = flushFlows(); !flushed) return flushed;
    }

    // 12-13. Hot list files in place, forwards planned (started by their
    // maintenance task).
    liveForwards forwards;
    const runtimePeriods periods = periodsFromEnvironment();
    forwards.period = periods.forwards;
    forwards.drainAge = periods.drain;
    if (auto hot = runtime::initializeHotLists(c); !hot) return hot;
    auto planned = forwards.plan(c);
    if (!planned) return fail(planned.error());
    forwards.listeners = std::move(*planned);

    // 14. Every access rule in the slot of its index.
    liveAccess access;
    access.sets = sets;
    if (auto started = access.start(c); !started) {
        forwards.close();
        return started;
    }

    // 15. The whole table in one batch.
    if (auto loaded = nft(script + forwardDispatch(forwards.listeners), {"-f", "-"}); !loaded) {
        forwards.close();
        closeAccess(access);
        return loaded;
    }

    // 16. The steady state, with what the start freed given back.
#ifdef __GLIBC__
    (void)::malloc_trim(0);
#endif
    return maintainRuntime(path, access, forwards, c, periods);
}

}  // namespace ovelix::controller
