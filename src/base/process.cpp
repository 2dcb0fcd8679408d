#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

}  // namespace

std::shared_mutex& spawnLock() {
    static std::shared_mutex lock;
    return lock;
}

namespace {

// The spawn of a child with a resource limit, which posix_spawn cannot set:
// fork, then only async-signal-safe calls in the child (this process may have
// other threads), the same set-up posix_spawn does below, the limit, exec. An
// exec failure comes back through a close-on-exec pipe as its errno.
Result<pid_t> forkSpawn(const spawnOptions& options, const std::string& path, char* const argv[], char* const envp[]) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(pathError("fork/exec", path, errno));
    fdGuard reportRead(report[0]), reportWrite(report[1]);
    const rlim_t fileSize = rlim_t(*options.fileSizeLimit);
    // The descriptors to place, as the file actions of posix_spawn place them.
    const int in = options.stdinFd, out = options.stdoutFd, err = options.stderrFd;

    pid_t pid = -1;
    {
        std::shared_lock spawning(spawnLock());
        pid = ::fork();
        if (pid == 0) {
            sigset_t all, empty;
            sigfillset(&all);
            sigemptyset(&empty);
            ::sigprocmask(SIG_SETMASK, &all, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
            auto place = [](int from, int to) {
                if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
                return ::dup2(from, to) == to;
            };
            bool ok = !options.newProcessGroup || ::setpgid(0, 0) == 0;
            if (ok && in >= 0) ok = place(in, 0);
            if (ok && in < 0) {
                int null = ::open("/dev/null", O_RDONLY);
                ok = null >= 0 && (null == 0 || (::dup2(null, 0) == 0 && ::close(null) == 0));
            }
            if (ok && out >= 0) ok = place(out, 1);
            if (ok && err >= 0) ok = place(err, 2);
            if (ok) {
                closeOnExecFrom(3);
                rlimit limit{fileSize, fileSize};
                ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
            }
            if (ok) {
                ::sigprocmask(SIG_SETMASK, &empty, nullptr);
                ::execve(path.c_str(), argv, envp);
            }
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
    }
    if (pid < 0) return fail(pathError("fork/exec", path, errno));
    reportWrite.reset();
    int childErrno = 0;
    ssize_t n;
    do n = ::read(reportRead.fd, &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof childErrno)) {
        (void)waitChild(pid);
        return fail(pathError("fork/exec", path, childErrno));
    }
    return pid;
}

}  // namespace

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

    if (options.fileSizeLimit) return forkSpawn(options, *path, argv.data(), envArg);

    pid_t pid = -1;
    std::shared_lock spawning(spawnLock());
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
