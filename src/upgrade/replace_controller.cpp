#include "upgrade/replace_controller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "config/derived.h"
#include "controller/controller.h"
#include "controller/leftovers.h"
#include "runtime/hot_lists.h"
#include "system/lock_file.h"
#include "system/staged_file.h"
#include "upgrade/handoff.h"
#include "upgrade/service_control.h"
#include "upgrade/upgrade_socket.h"

extern char** environ;

namespace ovelix::upgrade {

namespace {

constexpr std::string_view handoffVariable = "OVELIX_HANDOFF";
constexpr std::string_view rollbackVariable = "OVELIX_ROLLBACK";

Status setCloseOnExec(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return fail(wrap(errnoError(errno), fmt::format("fcntl {}", fd)));
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (::fcntl(fd, F_SETFD, flags) != 0) return fail(wrap(errnoError(errno), fmt::format("fcntl {}", fd)));
    return {};
}

// The process environment without the variables named.
std::vector<std::string> environmentWithout(std::initializer_list<std::string_view> names) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool named = false;
        for (auto name : names) named = named || (entry.starts_with(name) && entry.substr(name.size()).starts_with('='));
        if (!named) env.emplace_back(entry);
    }
    return env;
}

// The controller's environment and the handoff path; an earlier value of
// either hand-over variable must not shadow or outlive the new one.
std::vector<std::string> handoverEnvironment(const std::string& handoff) {
    std::vector<std::string> env = environmentWithout({handoffVariable, rollbackVariable});
    env.push_back(fmt::format("{}={}", handoffVariable, handoff));
    return env;
}

// execve with owned argument and environment lists; returns only its errno.
int execute(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argStore = args, envStore = env;
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return errno;
}

// Writes the whole text, then closes: a write error first, else the close's.
Status writeAndClose(int fd, const std::string& path, std::string_view text) {
    std::optional<Error> failed;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = pathError("write", path, errno);
            break;
        }
        text.remove_prefix(std::size_t(n));
    }
    if (::close(fd) != 0 && !failed) failed = pathError("close", path, errno);
    if (failed) return fail(*failed);
    return {};
}

// `/usr/bin/ovelix check-handoff` with the hand-over's environment: the new
// executable must accept the file before the switch.
Status checkHandoff(const std::vector<std::string>& env) {
    proc::runOptions run;
    run.program = installedExecutable;
    run.args = {"check-handoff"};
    run.limit = checkHandoffLimit;
    run.environment = env;
    auto outcome = proc::runCaptured(run);
    if (!outcome) return fail(wrapf(outcome.error(), "new controller rejected handoff"));
    std::optional<Error> cause = proc::exitError(outcome->waitStatus);
    if (outcome->timedOut && !cause) cause = Error("signal: killed", ErrorKind::signal, SIGKILL);
    if (!cause) return {};
    return fail(withCause(fmt::format("new controller rejected handoff: {}: {}", cause->text(), outcome->output), *cause));
}

}  // namespace

Status replaceController(controller::liveAccess& access, controller::liveForwards& forwards, int stopFd) {
    // 1. The system's order; released on every return, never after the switch.
    std::unique_lock forwardsHeld(forwards.mu);
    std::unique_lock accessHeld(access.mu);

    // 2. The live state.
    runtimeHandoff h = captureRuntime(access, forwards);

    // 3. The previous executable, for a rollback of the new image.
    fdGuard previous{::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)};
    if (previous.fd < 0) return fail(pathError("open", "/proc/self/exe", errno));
    h.PreviousFD = previous.fd;

    // 4-5. The file, private to root whatever the umask, removed on every
    // return of this image.
    auto created = system::createExclusiveFile(controller::handoffDirectory, controller::handoffPrefix,
                                               controller::handoffSuffix);
    if (!created) return fail(created.error());
    struct removing {
        std::string path;
        ~removing() { (void)::unlink(path.c_str()); }
    } file{created->path};
    if (::fchmod(created->fd, 0600) != 0) {
        int e = errno;
        ::close(created->fd);
        return fail(pathError("chmod", file.path, e));
    }
    if (auto written = writeAndClose(created->fd, file.path, encodeHandoff(h)); !written) return written;

    // 6-7. The new executable vets the file.
    const std::vector<std::string> env = handoverEnvironment(file.path);
    if (auto checked = checkHandoff(env); !checked) return checked;
    // A stop asked for until now ends the hand-over; one that comes later
    // is passed on to the new image.
    if (system::stopRequested(stopFd) || !controller::holdStopSignals()) return fail(Error(controllerStopping));
    struct releasing {
        ~releasing() { controller::releaseStopSignals(); }
    } signalsBack;

    // 8-10. Only the lock and the previous executable pass to the new image;
    // no child may start while they are inheritable.
    std::unique_lock spawning(proc::spawnLock());
    if (auto cleared = setCloseOnExec(h.LockFD, false); !cleared) return cleared;
    if (auto cleared = setCloseOnExec(h.PreviousFD, false); !cleared) {
        (void)setCloseOnExec(h.LockFD, true);
        return cleared;
    }
    const int e = execute(installedExecutable, {installedExecutable, "run", config::installedConfigPath}, env);
    (void)setCloseOnExec(h.LockFD, true);
    return fail(pathError("exec", installedExecutable, e));
}

Result<system::serverCloser> serveUpgrade(controller::liveAccess& access, controller::liveForwards& forwards) {
    return serveUpgradeWith([&access, &forwards](int stopFd) { return replaceController(access, forwards, stopFd); });
}

Status resumeRuntime(const std::string& handoff, const std::string& path, const config::config& c) {
    // 1. A file this image cannot read ends the process: no rollback.
    auto h = decodeHandoff(handoff, false);
    if (!h) return fail(h.error());

    // 2. Restore, or hand back to the previous image once.
    auto restored = restoreRuntime(*h);
    if (!restored) {
        const char* rollback = std::getenv(std::string(rollbackVariable).c_str());
        // Only a file this process wrote names its previous image: the
        // descriptor of that number in another process (a file left over,
        // say) is whatever that process has open there.
        struct stat previous{};
        const bool ownImage = h->PID == int(::getpid()) && h->PreviousFD > 2 &&
                              ::fstat(h->PreviousFD, &previous) == 0 && S_ISREG(previous.st_mode);
        if (ownImage && !(rollback && std::string_view(rollback) == "1")) {
            // The previous image resumes from the same file; OVELIX_HANDOFF
            // stays, and a lock descriptor that cannot be passed on fails
            // its restore there in turn.
            std::unique_lock spawning(proc::spawnLock());
            (void)setCloseOnExec(h->LockFD, false);
            std::vector<std::string> env = environmentWithout({rollbackVariable});
            env.push_back(fmt::format("{}=1", rollbackVariable));
            (void)execute(fmt::format("/proc/self/fd/{}", h->PreviousFD), {installedExecutable, "run", path}, env);
            (void)setCloseOnExec(h->LockFD, true);
        }
        return fail(restored.error());
    }
    controller::liveAccess& access = *restored->access;
    controller::liveForwards& forwards = *restored->forwards;
    const controller::runtimePeriods periods = controller::periodsFromEnvironment();
    forwards.period = periods.forwards;
    forwards.drainAge = periods.drain;

    // 3-4. The configuration as this image read it from the file: changes
    // written there directly since the old image last applied one (a dial's
    // auto flag, a refresh time) stay in force. Unchanged rules and
    // listeners keep running; nothing reloads the main ruleset. Whatever
    // fails here, the restored rules and workers run on as handed over.
    config::config running = config::clone(c);
    auto migrate = [&]() -> Status {
        if (auto ports = config::assignL2TPPorts(running); !ports) return ports;
        return forwards.apply(
            [&access](const std::string& text, const config::config& next) { return access.update(text, next); },
            running);
    };
    if (auto files = runtime::ensureHotListFiles(c); !files) {
        logf("规则集热更新初始化失败，保留已有工作进程: {}", files.error().text());
        running = config::clone(access.config);
    } else if (auto applied = migrate(); !applied) {
        logf("规则集热更新迁移失败，保留已有工作进程: {}", applied.error().text());
        running = config::clone(access.config);
    }

    // 5-7. Nothing of the hand-over stays behind.
    if (h->PreviousFD > 2) ::close(h->PreviousFD);
    ::unsetenv(std::string(handoffVariable).c_str());
    ::unsetenv(std::string(rollbackVariable).c_str());
    (void)::unlink(system::cleanPath(handoff).c_str());

    // 8. The steady state; the inherited lock goes last.
    auto done = controller::maintainRuntime(path, access, forwards, running, periods);
    if (restored->unlockRuntime) restored->unlockRuntime();
    return done;
}

}  // namespace ovelix::upgrade
