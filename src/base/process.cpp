#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/fd.h"

extern char** environ;

namespace ovelix::proc {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 0111) == 0) return false;
    return ::eaccess(path.c_str(), X_OK) == 0;
}

// exec.LookPath: a name with a slash is used as it is; otherwise every PATH
// element is tried in order (an empty element means the working directory,
// which Go refuses to use implicitly).
Result<std::string> lookPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "";
    std::size_t start = 0;
    // An empty PATH is an empty list (not the working directory).
    while (!path.empty() && start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // Built in one step: assigning "." afterwards trips g++ 12's
        // -Wrestrict false positive under -O3.
        std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        std::string candidate = dir + "/" + program;
        if (isExecutableFile(candidate)) {
            if (candidate[0] != '/')
                return fail(Error(fmt::format("exec: \"{}\": cannot run executable found relative to current directory", program),
                                  ErrorKind::notFound, 0));
            return candidate;
        }
        start = end + 1;
    }
    return fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program), ErrorKind::notFound, 0));
}

// Go's names of the Linux signals, as ProcessState.String prints them.
std::string signalName(int sig) {
    static const char* const names[] = {
        nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted",
        "bus error", "floating point exception", "killed", "user defined signal 1", "segmentation fault",
        "user defined signal 2", "broken pipe", "alarm clock", "terminated", "stack fault", "child exited",
        "continued", "stopped (signal)", "stopped", "stopped (tty input)", "stopped (tty output)",
        "urgent I/O condition", "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
        "profiling timer expired", "window changed", "I/O possible", "power failure", "bad system call",
    };
    if (sig > 0 && sig < int(std::size(names))) return names[sig];
    return fmt::format("signal {}", sig);
}

struct spawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// The fork path of spawn, for what posix_spawn cannot set up (a parent-death
// signal, a file-size limit). Everything the child needs is prepared before the fork; between
// fork and exec the child makes only async-signal-safe calls.
Result<pid_t> forkExec(const spawnOptions& options, const std::string& path, char** argv, char** envp) {
    int devNull = -1;
    if (options.stdinFd < 0) {
        devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0) return fail(pathError("open", "/dev/null", errno));
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        if (devNull >= 0) ::close(devNull);
        return fail(pathError("fork/exec", path, e));
    }
    const pid_t parent = ::getpid();
    const int in = options.stdinFd >= 0 ? options.stdinFd : devNull;
    std::optional<rlim_t> fileSize;
    if (options.fileSizeLimit) fileSize = rlim_t(*options.fileSizeLimit);
    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        auto failed = [&](int e) {
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        };
        if (options.newProcessGroup && ::setpgid(0, 0) != 0) failed(errno);
        if (options.parentDeathSignal != 0) {
            if (::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal) != 0) failed(errno);
            // The parent may have ended before the signal was armed.
            if (::getppid() != parent) ::_exit(127);
        }
        if (fileSize) {
            rlimit limit{*fileSize, *fileSize};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) failed(errno);
        }
        // Every source above the standard numbers first, so no dup2 below
        // overwrites a descriptor still to be placed.
        int fds[3] = {in, options.stdoutFd, options.stderrFd};
        for (int& fd : fds) {
            if (fd < 0) continue;
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (fd < 0) failed(errno);
        }
        for (int target = 0; target < 3; ++target) {
            if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) failed(errno);
        }
        closeOnExecFrom(3);
        ::execve(path.c_str(), argv, envp);
        failed(errno);
    }
    int forkErrno = errno;
    ::close(report[1]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
        ::close(report[0]);
        return fail(pathError("fork/exec", path, forkErrno));
    }
    int e = 0;
    ssize_t n;
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof e) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(pathError("fork/exec", path, e));
    }
    if (n != 0) {
        // The report could not be read: the child's fate is unknown, so it
        // is killed and reaped rather than handed on.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(pathError("fork/exec", path, ECHILD));
    }
    return pid;
}

}  // namespace

std::shared_mutex& spawnLock() {
    static std::shared_mutex lock;
    return lock;
}

Result<pid_t> spawn(const spawnOptions& options) {
    auto path = lookPath(options.program);
    if (!path) return fail(path.error());

    spawnAttributes sa;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &empty);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    // The standard descriptors are the only ones the child gets. dup2 onto the same number clears
    // close-on-exec (glibc follows POSIX there).
    if (options.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, options.stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&sa.actions, options.stdoutFd, 1);
    if (options.stderrFd >= 0) posix_spawn_file_actions_adddup2(&sa.actions, options.stderrFd, 2);
    // Descriptors this process inherited without close-on-exec stay here too.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

    std::vector<std::string> argvStore;
    argvStore.reserve(options.args.size() + 1);
    argvStore.push_back(options.program);
    for (const auto& a : options.args) argvStore.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (options.environment) {
        envStore = *options.environment;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = -1;
    std::shared_lock spawning(spawnLock());
    if (options.parentDeathSignal != 0 || options.fileSizeLimit)
        return forkExec(options, *path, argv.data(), envArg);
    int rc = posix_spawn(&pid, path->c_str(), &sa.actions, &sa.attr, argv.data(), envArg);
    if (rc != 0) return fail(pathError("fork/exec", *path, rc));
    return pid;
}

void closeOnExecFrom(int lowest) noexcept {
    if (::close_range(unsigned(lowest), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time, up to the limit.
    rlimit limit{};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (top == RLIM_INFINITY || top > (rlim_t(1) << 20)) top = rlim_t(1) << 20;
    for (int fd = lowest; rlim_t(fd) < top; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

Result<int> waitChild(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return fail(wrap(errnoError(errno), "wait"));
    }
}

std::optional<Error> exitError(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        int code = WEXITSTATUS(waitStatus);
        if (code == 0) return std::nullopt;
        return Error(fmt::format("exit status {}", code), ErrorKind::exitStatus, code);
    }
    if (WIFSIGNALED(waitStatus)) {
        int sig = WTERMSIG(waitStatus);
        std::string text = "signal: " + signalName(sig);
        if (WCOREDUMP(waitStatus)) text += " (core dumped)";
        return Error(std::move(text), ErrorKind::signal, sig);
    }
    return Error(fmt::format("wait status {}", waitStatus));
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    std::string path = fmt::format("/proc/{}/stat", pid);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string s;
    char chunk[1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(chunk, std::size_t(n));
        if (s.size() > 65536) break;  // a stat line is far shorter; never read without end
    }
    ::close(fd);
    // The command name (field 2) may hold blanks and parentheses, so the
    // fields are counted from the last ')'.
    auto close = s.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(s.substr(close + 1));
    std::string f;
    for (int field = 3; field <= 22; ++field) {
        if (!(fields >> f)) return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

int pidfdOpen(pid_t pid) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : int(fd);
}

Status pidfdSignal(int pidfd, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return fail(errnoError(errno));
    return {};
}

namespace {

// Writes to a pipe whose reader is gone must give EPIPE, not end this
// process: SIGPIPE is blocked on this thread around the write and a SIGPIPE
// raised by it is consumed.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pending;
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    ssize_t n = ::write(fd, data, size);
    int savedErrno = errno;
    if (n < 0 && errno == EPIPE && !wasPending) {
        struct timespec zero {};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
    return n;
}

bool childExited(pid_t pid) {
    siginfo_t info {};
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

Result<runOutcome> runCaptured(const runOptions& options) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + options.limit;

    int outPipe[2], errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "pipe"));
    fdGuard outRead(outPipe[0]), outWrite(outPipe[1]);
    fdGuard errRead, errWrite, inRead, inWrite;
    if (options.separateStderr) {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "pipe"));
        errRead.fd = errPipe[0];
        errWrite.fd = errPipe[1];
    }
    if (!options.input.empty()) {
        if (::pipe2(inPipe, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "pipe"));
        inRead.fd = inPipe[0];
        inWrite.fd = inPipe[1];
        ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);
    }

    spawnOptions so;
    so.program = options.program;
    so.args = options.args;
    so.stdinFd = inRead.fd;
    so.stdoutFd = outWrite.fd;
    so.stderrFd = options.separateStderr ? errWrite.fd : outWrite.fd;
    so.newProcessGroup = true;
    so.environment = options.environment;
    so.parentDeathSignal = options.parentDeathSignal;
    so.fileSizeLimit = options.fileSizeLimit;
    auto pid = spawn(so);
    if (!pid) return fail(pid.error());
    outWrite.reset();
    errWrite.reset();
    inRead.reset();

    fdGuard pidfd(pidfdOpen(*pid));
    runOutcome outcome;
    std::size_t written = 0;
    bool exited = false;
    char buf[65536];

    auto readInto = [&](fdGuard& fd, std::string& into) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, std::size_t(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    };

    while (outRead.fd >= 0 || errRead.fd >= 0 || !exited) {
        auto now = clock::now();
        if (now >= deadline) {
            // The whole group goes: a grandchild that still holds the output
            // pipe must not keep this call waiting beyond the limit. The
            // child is not reaped yet, so its PID still names this group;
            // the child itself goes too, even if it left the group.
            ::kill(-*pid, SIGKILL);
            ::kill(*pid, SIGKILL);
            outcome.timedOut = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[4];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
        if (outRead.fd >= 0) fds[outIdx = n++] = {outRead.fd, POLLIN, 0};
        if (errRead.fd >= 0) fds[errIdx = n++] = {errRead.fd, POLLIN, 0};
        if (inWrite.fd >= 0) fds[inIdx = n++] = {inWrite.fd, POLLOUT, 0};
        int timeout = int(left);
        if (!exited) {
            if (pidfd.fd >= 0)
                fds[pidIdx = n++] = {pidfd.fd, POLLIN, 0};
            else if (timeout > 20)
                timeout = 20;  // no pidfd: look for the exit now and then
        }
        int r = ::poll(fds, nfds_t(n), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::kill(-*pid, SIGKILL);
            (void)waitChild(*pid);
            return fail(wrap(errnoError(errno), "poll"));
        }
        if (outIdx >= 0 && fds[outIdx].revents) readInto(outRead, outcome.output);
        if (errIdx >= 0 && fds[errIdx].revents) readInto(errRead, outcome.errorOutput);
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t w = writeNoSigpipe(inWrite.fd, options.input.data() + written, options.input.size() - written);
            if (w > 0) written += std::size_t(w);
            // EPIPE (the child does not read its input) is not an error.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) inWrite.reset();
        }
        if (!exited) {
            if (pidIdx >= 0) exited = fds[pidIdx].revents != 0;
            else exited = childExited(*pid);
        }
    }
    inWrite.reset();
    auto status = waitChild(*pid);
    if (!status) return fail(status.error());
    outcome.waitStatus = *status;
    // After a kill, what the pipes already hold is kept; nothing more is awaited.
    if (outcome.timedOut) {
        for (auto* p : {&outRead, &errRead}) {
            if (p->fd < 0) continue;
            ::fcntl(p->fd, F_SETFL, ::fcntl(p->fd, F_GETFL) | O_NONBLOCK);
            std::string& into = p == &outRead ? outcome.output : outcome.errorOutput;
            while (p->fd >= 0) {
                ssize_t n = ::read(p->fd, buf, sizeof buf);
                if (n <= 0) break;
                into.append(buf, std::size_t(n));
            }
        }
    }
    return outcome;
}

}  // namespace ovelix::proc
