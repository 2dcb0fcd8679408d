#include "upgrade/worker_log_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"

extern char** environ;

namespace ovelix::upgrade {

namespace {

constexpr const char* relayProgram = "/usr/bin/ovelix";
constexpr std::size_t relayChunk = 16384;

// Up to the hard limit: a relay of 1024 readers holds more than the usual
// soft limit of descriptors, and so does the activating process meanwhile.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<std::string> readLink(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return fail(pathError("readlink", path, errno));
        if (std::size_t(n) < buf.size()) {
            buf.resize(std::size_t(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// A small /proc file, whole; empty when it cannot be read.
std::string readProcFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return fail(pathError("open", path, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(pathError("readdirent", path, err));
    return names;
}

// Closes the descriptors it holds when it goes out of scope.
struct descriptors {
    std::vector<int> fds;
    ~descriptors() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Starts the relay with `extra` as descriptors 3 onwards and the null device
// on 0, 1 and 2. The sources may lie anywhere, inside the target range too:
// the child first moves every source above the highest target, then puts
// each in place, so no source is overwritten before it is used and none
// keeps its close-on-exec flag.
Result<pid_t> startRelay(const std::vector<int>& extra, int n) {
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return fail(pathError("open", "/dev/null", errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(devNull);
        return fail(errnoError(e));
    }
    // Everything the child touches is prepared before the fork: after it
    // only async-signal-safe calls are made.
    std::string count = std::to_string(n);
    std::vector<char*> argv = {const_cast<char*>(relayProgram), const_cast<char*>("relay-worker-logs"),
                               count.data(), nullptr};
    std::vector<int> moved(extra.size(), -1);
    const int above = 3 + int(extra.size());
    char** env = environ;

    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int failure = 0;
        for (std::size_t i = 0; i < extra.size() && failure == 0; ++i) {
            moved[i] = ::fcntl(extra[i], F_DUPFD_CLOEXEC, std::max(above, report[1] + 1));
            if (moved[i] < 0) failure = errno;
        }
        // The report pipe itself may sit in the target range: move it too.
        int reportFd = report[1];
        if (failure == 0 && reportFd < above) {
            reportFd = ::fcntl(report[1], F_DUPFD_CLOEXEC, above);
            if (reportFd < 0) failure = errno;
        }
        int nullFd = devNull;
        if (failure == 0 && nullFd < above) {
            nullFd = ::fcntl(devNull, F_DUPFD_CLOEXEC, above);
            if (nullFd < 0) failure = errno;
        }
        for (std::size_t i = 0; i < extra.size() && failure == 0; ++i)
            if (::dup2(moved[i], 3 + int(i)) < 0) failure = errno;
        for (int fd = 0; fd < 3 && failure == 0; ++fd)
            if (::dup2(nullFd, fd) < 0) failure = errno;
        // Nothing the activating process was left by its own caller (a lock
        // file, the write end of a pipe read to its end) outlives it here.
        if (failure == 0) proc::closeOnExecFrom(above);
        if (failure == 0) {
            ::execve(relayProgram, argv.data(), env);
            failure = errno;
        }
        ssize_t ignored = ::write(reportFd >= 0 ? reportFd : report[1], &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    int forkErr = errno;
    ::close(report[1]);
    ::close(devNull);
    if (pid < 0) {
        ::close(report[0]);
        return fail(withCause(fmt::format("fork/exec {}: {}", relayProgram, errnoText(forkErr)),
                              errnoError(forkErr)));
    }
    int childErr = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childErr, sizeof childErr);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == ssize_t(sizeof childErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(withCause(fmt::format("fork/exec {}: {}", relayProgram, errnoText(childErr)),
                              errnoError(childErr)));
    }
    return pid;
}

// One byte of value 1 within the limit.
bool relayReady(int readEnd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{readEnd, POLLIN, 0};
        int rc = ::poll(&p, 1, int(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        unsigned char byte = 0;
        ssize_t n = ::read(readEnd, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n == 1 && byte == 1;
    }
}

}  // namespace

Status preserveWorkerLogs(pid_t controller) {
    raiseDescriptorLimit();
    auto own = readLink(fmt::format("/proc/{}/fd/2", controller));
    if (!own) return fail(own.error());
    auto entries = listDirectory("/proc");
    if (!entries) return fail(entries.error());

    // Pipes an earlier relay holds are its own already.
    std::set<std::string> seen;
    for (const auto& entry : *entries) {
        auto words = splitNul(readProcFile("/proc/" + entry + "/cmdline"));
        if (words.size() < 2 || words[1] != "relay-worker-logs") continue;
        auto fds = listDirectory("/proc/" + entry + "/fd");
        if (!fds) continue;
        for (const auto& fd : *fds)
            if (auto target = readLink("/proc/" + entry + "/fd/" + fd)) seen.insert(*target);
    }

    descriptors readers;
    const std::string parentLine = fmt::format("\nPPid:\t{}\n", controller);
    for (const auto& entry : *entries) {
        if (readProcFile("/proc/" + entry + "/status").find(parentLine) == std::string::npos) continue;
        if (readProcFile("/proc/" + entry + "/cmdline").find("ov-listener-") == std::string::npos) continue;
        const std::string path = "/proc/" + entry + "/fd/2";
        auto target = readLink(path);
        if (!target || *target == *own || !target->starts_with("pipe:[") || seen.contains(*target)) continue;
        // Not blocking: opening a pipe for reading through /proc waits for a
        // writer, and the worker may exit at any moment.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail(wrap(pathError("open", path, errno), "preserve worker log reader"));
        readers.fds.push_back(fd);
        // The relay reads in the usual blocking way.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        seen.insert(*target);
    }
    if (readers.fds.empty()) return {};

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "pipe"));
    descriptors readyEnds{{ready[0], ready[1]}};
    std::vector<int> extra = readers.fds;
    extra.push_back(ready[1]);
    auto pid = startRelay(extra, int(readers.fds.size()));
    if (!pid) return fail(pid.error());
    // Only the relay keeps a writer, so its end shows up as end of stream.
    ::close(ready[1]);
    readyEnds.fds[1] = -1;
    if (!relayReady(ready[0], relayReadyLimit)) {
        ::kill(*pid, SIGKILL);
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail("worker log relay did not become ready");
    }
    return {};
}

// ------------------------------------------------------------ system log

struct systemLog {
    std::mutex mu;
    int fd = -1;
    int priority = 0;
    std::string tag;
};

void systemLogDeleter::operator()(systemLog* log) const {
    if (log == nullptr) return;
    if (log->fd >= 0) ::close(log->fd);
    delete log;
}

namespace {

int connectLocalLog() {
    for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
            ::close(fd);
        }
    }
    return -1;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += std::size_t(n);
    }
    return true;
}

// time.Stamp: "Jan _2 15:04:05" in local time.
std::string stamp() {
    time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &local);
    return std::string(buf, n);
}

}  // namespace

Result<systemLogPtr> dialSystemLog(int priority, std::string_view tag) {
    int fd = connectLocalLog();
    if (fd < 0) return fail("Unix syslog delivery error");
    systemLogPtr log(new systemLog);
    log->fd = fd;
    log->priority = priority;
    log->tag = std::string(tag);
    return log;
}

Status writeSystemLog(systemLog& log, std::string_view message) {
    std::string line = fmt::format("<{}>{} {}[{}]: {}", log.priority, stamp(), log.tag, ::getpid(), message);
    if (!line.ends_with('\n')) line += '\n';
    std::lock_guard lock(log.mu);
    if (log.fd >= 0 && sendAll(log.fd, line)) return {};
    // The log daemon may have restarted: one fresh connection, one more try.
    if (log.fd >= 0) ::close(log.fd);
    log.fd = connectLocalLog();
    if (log.fd < 0) return fail("Unix syslog delivery error");
    if (!sendAll(log.fd, line)) return fail(wrap(errnoError(errno), "write to system log"));
    return {};
}

// ------------------------------------------------------------ relay

Status relayWorkerLogs(int n) {
    raiseDescriptorLimit();
    constexpr int daemonErr = (3 << 3) | 3;
    auto log = dialSystemLog(daemonErr, "ovelix");
    if (!log) return fail(log.error());
    const unsigned char one = 1;
    ssize_t wrote;
    do {
        wrote = ::write(n + 3, &one, 1);
    } while (wrote < 0 && errno == EINTR);
    if (wrote != 1) {
        int e = errno;
        ::close(n + 3);
        return fail(wrap(errnoError(wrote < 0 ? e : EIO), "write ready byte"));
    }
    ::close(n + 3);

    // One poll over every reader stands in for a copying task each: every
    // read still becomes exactly one message, with no buffering of its own.
    std::vector<pollfd> open;
    for (int fd = 3; fd < n + 3; ++fd) open.push_back({fd, POLLIN, 0});
    std::vector<char> buf(relayChunk);
    while (!open.empty()) {
        int rc = ::poll(open.data(), open.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : open) {
            if (p.revents == 0) continue;
            ssize_t got = ::read(p.fd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got > 0) {
                (void)writeSystemLog(**log, std::string_view(buf.data(), std::size_t(got)));
                continue;
            }
            ::close(p.fd);
            p.fd = -1;
        }
        std::erase_if(open, [](const pollfd& p) { return p.fd < 0; });
    }
    for (auto& p : open) ::close(p.fd);
    return {};
}

}  // namespace ovelix::upgrade
