#include "runtime/process_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "config/config.h"
#include "base/quote.h"
#include "core/core_commands.h"
#include "runtime/netlink.h"
#include "system/temp_dir.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ovelix::runtime {

namespace {

using namespace std::chrono_literals;

// How long a stop waits for the exit after SIGTERM, and after SIGKILL. The
// second bound keeps a stop that runs under the live mutexes from hanging on
// a process the kernel cannot finish (or one whose event never fires).
constexpr auto termGrace = 4000ms;
constexpr auto killWait = 4000ms;
// A listener must still run this long after it listens to count as ready.
// A core binds its inbounds one after another and gives up on the first it
// cannot have, or on an outbound or rule set that fails to start after
// them, exiting within a few tens of milliseconds of its first listener (the
// stand-in core's bind failure, the same path, within 40 ms). Workers start
// side by side, so this wait overlaps the others' start-up.
constexpr auto readySettle = 60ms;
// The listener is looked for this often: one filtered socket dump a look,
// cheap enough to see it within a few milliseconds of its bind.
constexpr auto readyPoll = 5ms;
// Bound of the /proc files read whole: a stat line is well under a page.
// Socket tables grow with the connections (about 150 bytes each, a busy
// router holds hundreds of thousands) and are read line by line instead.
constexpr std::size_t procStatBytes = 65536;
constexpr std::size_t socketLineBytes = 4096;

struct processRegistry {
    std::mutex mu;
    std::map<std::string, runtimeProcess> table;
};

processRegistry& registry() {
    static processRegistry r;
    return r;
}



bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fieldsOf(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !isSpace(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Calls `each` for every line of a file read in pieces, so that a file of
// any length costs one piece and one line of memory. A line longer than
// socketLineBytes is cut there (the rest of it is skipped).
Status forEachLine(const std::string& path, const std::function<void(std::string_view)>& each) {
    fdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(pathError("open", path, errno));
    std::string line;
    bool cut = false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path, errno));
        }
        if (n == 0) break;
        std::string_view piece(buf, std::size_t(n));
        while (!piece.empty()) {
            const std::size_t end = piece.find('\n');
            const std::string_view part = piece.substr(0, end);
            if (!cut) {
                const std::size_t room = socketLineBytes - line.size();
                line.append(part.substr(0, room));
                cut = part.size() > room;
            }
            if (end == std::string_view::npos) break;
            each(line);
            line.clear();
            cut = false;
            piece.remove_prefix(end + 1);
        }
    }
    if (!line.empty()) each(line);
    return {};
}

void removeDirectory(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) logLine(fmt::format("remove {}: {}", dir, errnoText(ec.value())));
}

// A wait status (as waitpid reports it) from the siginfo of waitid.
int waitStatusOf(const siginfo_t& si) {
    switch (si.si_code) {
    case CLD_EXITED: return (si.si_status & 0xff) << 8;
    case CLD_KILLED: return si.si_status & 0x7f;
    case CLD_DUMPED: return (si.si_status & 0x7f) | 0x80;
    default: return 0;
    }
}

// The end of a process whose pidfd became readable: a child of ours is
// reaped through the pidfd, so this can only ever reap that one child; a
// process that is not our child (ECHILD) has only been watched. Nothing when
// it has not ended after all.
std::optional<std::optional<Error>> reapPinned(int pidfd) {
    for (;;) {
        siginfo_t si{};
        if (::waitid(idtype_t(P_PIDFD), id_t(pidfd), &si, WEXITED | WNOHANG) == 0) {
            if (si.si_pid == 0) return std::nullopt;
            return proc::exitError(waitStatusOf(si));
        }
        if (errno == EINTR) continue;
        return std::optional<Error>();
    }
}

// The one waiter of every watched process: a task that polls their pidfds
// (and an eventfd that announces a new one), reaps each that ends, runs its
// exit hook and fires its event. One thread however many workers run; it is
// started with the first watch and lives as long as the process.
struct exitWaiter {
    struct watch {
        doneEvent done;
        std::function<void(const std::optional<Error>&)> onExit;
    };
    std::mutex mu;
    std::vector<watch> watched;
    int wake = -1;
    bool running = false;

    Status add(watch w) {
        std::lock_guard lock(mu);
        if (!running) {
            if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake < 0) return fail(wrap(errnoError(errno), "eventfd"));
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error& e) {
                return fail(errnoError(e.code().value()));
            }
            running = true;
        }
        watched.push_back(std::move(w));
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        return {};
    }

    void loop() {
        std::vector<pollfd> fds;
        std::vector<watch> ended;
        for (;;) {
            fds.clear();
            fds.push_back({wake, POLLIN, 0});
            {
                std::lock_guard lock(mu);
                for (const auto& w : watched) fds.push_back({w.done->pidfd(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                // Interrupted, or short of memory for a moment.
                if (errno != EINTR) std::this_thread::sleep_for(10ms);
                continue;
            }
            if (fds[0].revents) {
                std::uint64_t n = 0;
                (void)!::read(wake, &n, sizeof n);
            }
            std::vector<std::optional<Error>> errors;
            {
                std::lock_guard lock(mu);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    auto it = std::find_if(watched.begin(), watched.end(),
                                           [&](const watch& w) { return w.done->pidfd() == fds[i].fd; });
                    if (it == watched.end()) continue;
                    auto exit = reapPinned(fds[i].fd);
                    if (!exit) continue;
                    ended.push_back(std::move(*it));
                    errors.push_back(std::move(*exit));
                    watched.erase(it);
                }
            }
            // Hooks and events outside the lock: a hook may watch another child.
            for (std::size_t i = 0; i < ended.size(); ++i) {
                if (ended[i].onExit) ended[i].onExit(errors[i]);
                ended[i].done->fire(std::move(errors[i]));
            }
            ended.clear();
        }
    }
};

exitWaiter& waiter() {
    // Never destroyed: its task may still poll while the process exits.
    static exitWaiter* w = new exitWaiter;
    return *w;
}

// Hands a pinned process to the one waiter. The event owns the pidfd.
Result<doneEvent> startWaiter(int pidfd, std::function<void(const std::optional<Error>&)> onExit) {
    auto done = std::make_shared<childExit>(pidfd);
    if (auto added = waiter().add({done, std::move(onExit)}); !added) return fail(added.error());
    return done;
}

// Sends sig to the recorded process, only while that PID still shows the
// recorded start time. The signal goes through a pidfd opened before the
// check, so a PID reused after the check cannot receive it. An entry without
// a start time is signalled only through a pidfd that pinned our own child
// before anyone could reap it, and only until its exit was seen.
bool signalRecorded(pid_t pid, const std::string& started, const doneEvent& done, int sig) {
    if (pid <= 1) return false;
    int pinned = done ? done->pidfd() : -1;
    if (started.empty()) {
        if (pinned < 0 || done->fired()) return false;
        return proc::pidfdSignal(pinned, sig).has_value();
    }
    int fd = pinned;
    if (fd < 0) {
        fd = proc::pidfdOpen(pid);
        if (fd < 0) return false;
    }
    bool sent = processStarted(pid) == started && proc::pidfdSignal(fd, sig).has_value();
    if (fd != pinned) ::close(fd);
    return sent;
}

void stopRecorded(const std::string& key, pid_t pid, const std::string& started, const std::string& directory,
                  const doneEvent& done) {
    signalRecorded(pid, started, done, SIGTERM);
    bool exited = !done || done->waitFor(termGrace);
    if (!exited) {
        if (signalRecorded(pid, started, done, SIGKILL)) {
            if (!done->waitFor(killWait))
                logLine(fmt::format("worker {} (PID {}) has not exited {} ms after SIGKILL", key, pid, killWait.count()));
        } else {
            logLine(fmt::format("worker {} (PID {}) did not report its exit and no longer shows its start time; not signalled",
                                key, pid));
        }
    }
    removeDirectory(directory);
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.table.find(key);
    if (it != r.table.end() && it->second.PID == pid && it->second.Started == started) r.table.erase(it);
}

// strconv.ParseUint(s, 10, 16), with Go's error texts.
Result<std::uint16_t> parsePort(std::string_view s) {
    auto err = [&](std::string_view why) {
        return fail(fmt::format("strconv.ParseUint: parsing {}: {}", quote(s), why));
    };
    if (s.empty()) return err("invalid syntax");
    // Digits are taken left to right: the first bad byte or the first overflow
    // decides the error, whichever comes first.
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return err("invalid syntax");
        v = v * 10 + unsigned(c - '0');
        if (v > 0xffff) return err("value out of range");
    }
    return std::uint16_t(v);
}

// The failure of a listener that exited before it was ready.
Error exitFailure(std::string_view address, std::uint16_t port, const doneEvent& done) {
    auto ports = localPortsInUse();
    if (ports && ports->contains(port)) {
        Error inUse = errnoError(EADDRINUSE);
        return withCause(fmt::format("sing-box listener {}: {}", address, inUse.text()), inUse);
    }
    auto exit = done->exitError();
    std::string text = fmt::format("sing-box listener {} exited: {}; check logread", address,
                                   exit ? exit->text() : std::string("<nil>"));
    return exit ? withCause(std::move(text), *exit) : Error(std::move(text));
}

// Kills a child of ours that never became ready and waits (bounded) for it.
void killUnready(const doneEvent& done) {
    proc::pidfdSignal(done->pidfd(), SIGKILL);
    if (!done->waitFor(killWait)) logLine("sing-box listener has not exited after SIGKILL");
}

// Whether a worker of ours listens on the TCP port: the listening sockets of
// the port from one filtered dump of the kernel's socket table (the worker
// shares this process's network namespace), then the worker's descriptors
// only once there is one. The process's own /proc socket tables, which grow
// with every connection of the router, are read only when the dump fails.
bool workerListens(pid_t pid, std::uint16_t port) {
    auto listening = listeningInodes(port);
    if (!listening) return processListensTCP(pid, port);
    std::set<std::string> inodes;
    for (std::uint64_t inode : *listening) inodes.insert(fmt::format("socket:[{}]", inode));
    return ownsSocket(pid, inodes);
}

// The private directory with the worker's configuration file.
Result<std::string> writeListenerDirectory(std::string_view configuration) {
    auto dir = system::makeTemporaryDirectory("ov-listener-");
    if (!dir) return fail(dir.error());
    const std::string& templ = *dir;
    std::string path = templ + "/sing-box.json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        removeDirectory(templ);
        return fail(pathError("open", path, e));
    }
    std::size_t off = 0;
    int writeErr = 0;
    while (off < configuration.size()) {
        ssize_t n = ::write(fd, configuration.data() + off, configuration.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeErr = errno;
            break;
        }
        off += std::size_t(n);
    }
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (writeErr || closeErr) {
        removeDirectory(templ);
        return fail(pathError(writeErr ? "write" : "close", path, writeErr ? writeErr : closeErr));
    }
    return templ;
}

}  // namespace

childExit::~childExit() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

void childExit::fire(std::optional<Error> exitError) {
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
        error_ = std::move(exitError);
    }
    cv_.notify_all();
}

bool childExit::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

bool childExit::waitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return fired_; });
}

std::optional<Error> childExit::exitError() const {
    std::lock_guard lock(mu_);
    return error_;
}

doneEvent newDoneEvent() { return std::make_shared<childExit>(); }

doneEvent firedDoneEvent() {
    auto d = std::make_shared<childExit>();
    d->fire();
    return d;
}

Result<doneEvent> watchChild(pid_t pid, std::function<void(const std::optional<Error>&)> onExit) {
    int fd = proc::pidfdOpen(pid);
    if (fd < 0) return fail(wrapf(errnoError(errno), "pidfd_open {}", pid));
    return startWaiter(fd, std::move(onExit));
}

const json::recordTable<runtimeProcess>& jsonTable(const runtimeProcess*) {
    static const auto t = json::makeTable<runtimeProcess>("runtime.runtimeProcess", {{
        json::member("PID", &runtimeProcess::PID),
        json::member("Started", &runtimeProcess::Started),
        json::member("Directory", &runtimeProcess::Directory),
    }});
    return t;
}

std::string processStarted(pid_t pid) {
    auto stat = config::readWholeFile(fmt::format("/proc/{}/stat", pid), procStatBytes);
    if (!stat) return {};
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return {};
    auto f = fieldsOf(std::string_view(*stat).substr(close + 1));
    if (f.size() < 20 || f[0] == "Z") return {};
    return std::string(f[19]);
}

std::vector<std::string> processArguments(pid_t pid) {
    std::vector<std::string> args;
    auto cmdline = config::readWholeFile(fmt::format("/proc/{}/cmdline", pid), 65536);
    if (!cmdline) return args;
    for (std::string_view rest = *cmdline; !rest.empty();) {
        auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    return args;
}

stopFunction rememberProcess(const std::string& key, pid_t pid, const std::string& directory, const doneEvent& done) {
    return manageProcess(key, pid, processStarted(pid), directory, done);
}

stopFunction manageProcess(const std::string& key, pid_t pid, const std::string& started, const std::string& directory,
                           const doneEvent& done) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        r.table.insert_or_assign(key, runtimeProcess{pid, started, directory, done});
    }
    auto ran = std::make_shared<std::atomic<bool>>(false);
    return [=] {
        if (ran->exchange(true)) return;
        stopRecorded(key, pid, started, directory, done);
    };
}

adoptedWorker adoptedProcess(const std::string& key) {
    auto entry = registeredProcess(key);
    if (!entry) return {};
    auto stop = manageProcess(key, entry->PID, entry->Started, entry->Directory, entry->done);
    return {std::move(stop), entry->done};
}

Status restoreProcesses(const std::map<std::string, runtimeProcess>& saved) {
    for (const auto& [key, e] : saved) {
        doneEvent done;
        if (e.PID > 1 && !e.Started.empty() && processStarted(e.PID) == e.Started) {
            int fd = proc::pidfdOpen(e.PID);
            if (fd < 0) {
                int err = errno;
                if (err != ESRCH) return fail(wrapf(errnoError(err), "find process {}", e.PID));
            } else if (processStarted(e.PID) != e.Started) {
                // Ended (and possibly replaced) between the two reads.
                ::close(fd);
            } else {
                auto waiter = startWaiter(fd, {});
                if (!waiter) return fail(wrapf(waiter.error(), "watch process {}", e.PID));
                done = *waiter;
            }
        }
        if (!done) done = firedDoneEvent();
        auto& r = registry();
        std::lock_guard lock(r.mu);
        r.table.insert_or_assign(key, runtimeProcess{e.PID, e.Started, e.Directory, done});
    }
    return {};
}

std::map<std::string, runtimeProcess> registeredProcesses() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.table;
}

std::optional<runtimeProcess> registeredProcess(const std::string& key) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.table.find(key);
    if (it == r.table.end()) return std::nullopt;
    return it->second;
}

Result<listenerWorker> startBoxListener(std::string_view configuration, std::string_view address,
                                        std::chrono::milliseconds readyLimit) {
    auto hp = net::splitHostPort(address);
    if (!hp) return fail(hp.error());
    auto port = parsePort(hp->port);
    if (!port) return fail(port.error());

    auto dir = writeListenerDirectory(configuration);
    if (!dir) return fail(dir.error());

    auto started = std::chrono::steady_clock::now();
    auto pid = proc::spawn(core::runOptions(coreLink, *dir + "/sing-box.json"));
    if (!pid) {
        removeDirectory(*dir);
        return fail(pid.error());
    }
    auto watched = watchChild(*pid);
    if (!watched) {
        // Not pinned, but not reaped either: the PID is still our child's.
        ::kill(*pid, SIGKILL);
        proc::waitChild(*pid);
        removeDirectory(*dir);
        return fail(watched.error());
    }
    doneEvent done = *watched;

    std::string key(address);
    while (std::chrono::steady_clock::now() - started < readyLimit) {
        if (done->fired()) {
            removeDirectory(*dir);
            return fail(exitFailure(address, *port, done));
        }
        if (workerListens(*pid, *port)) {
            if (!done->waitFor(readySettle)) {
                auto stop = rememberProcess(key, *pid, *dir, done);
                return listenerWorker{std::move(stop), done};
            }
            removeDirectory(*dir);
            return fail(exitFailure(address, *port, done));
        }
        done->waitFor(readyPoll);
    }
    killUnready(done);
    removeDirectory(*dir);
    return fail(fmt::format("sing-box listener did not start at {}", address));
}

bool processListensTCP(pid_t pid, std::uint16_t port) {
    std::string suffix = fmt::format(":{:04X}", port);
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        (void)forEachLine(fmt::format("/proc/{}/net/{}", pid, table), [&](std::string_view line) {
            auto f = fieldsOf(line);
            if (f.size() > 9 && f[3] == "0A" && f[1].ends_with(suffix))
                inodes.insert(fmt::format("socket:[{}]", f[9]));
        });
    }
    return ownsSocket(pid, inodes);
}

bool ownsSocket(pid_t pid, const std::set<std::string>& inodes) {
    if (inodes.empty()) return false;
    std::string fdDir = fmt::format("/proc/{}/fd", pid);
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) return false;
    bool found = false;
    char target[256];
    while (dirent* ent = ::readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        std::string link = fdDir + "/" + ent->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || std::size_t(n) >= sizeof target) continue;
        if (inodes.contains(std::string(target, std::size_t(n)))) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

Result<std::set<std::uint16_t>> localPortsInUse() {
    return localPortsInUse({"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"});
}

Result<std::set<std::uint16_t>> localPortsInUse(const std::vector<std::string>& tables) {
    std::set<std::uint16_t> ports;
    for (const std::string& path : tables) {
        bool header = true;
        auto read = forEachLine(path, [&](std::string_view line) {
            if (std::exchange(header, false)) return;
            auto f = fieldsOf(line);
            if (f.size() < 2) return;
            auto colon = f[1].find(':');
            if (colon == std::string_view::npos) return;
            auto hex = f[1].substr(colon + 1);
            unsigned v = 0;
            auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
            if (ec == std::errc() && end == hex.data() + hex.size() && !hex.empty() && v <= 0xffff)
                ports.insert(std::uint16_t(v));
        });
        if (!read) {
            if (path.ends_with('6') && read.error().hasErrno(ENOENT)) continue;
            return fail(wrap(read.error(), "检查监听端口"));
        }
    }
    return ports;
}

}  // namespace ovelix::runtime
