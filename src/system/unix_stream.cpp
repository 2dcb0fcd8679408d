/*
 * Runs a one-task server on a Unix stream socket and gives both ends connect, read and write under
 * deadlines. serveUnix binds the socket and starts a thread in acceptConnections, which passes
 * each connection to the handler together with the read end of a stop pipe. The sockets are
 * non-blocking, so readFirstValue and writeAll try the call first and go to waitFor only when it
 * would block. One byte in the stop pipe wakes the accept loop and a waitFor that was given that
 * descriptor; it is not read here, so that the pipe stays readable for both.
 */
#include "system/unix_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"

namespace ovelix::system {

namespace {

int remainingMs(steadyClock::time_point deadline) {
    // Truncated to whole milliseconds: 0.6 ms left gives 0. A passed deadline must also give 0,
    // since poll takes a negative timeout as no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : int(left);
}

// One server: its listener, the stop pipe and the task. Shut down by its
// closer, or at the latest when the last reference goes.
struct unixServer {
    int listener = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::string path;
    bool bound = false;  // the socket file is ours to remove
    std::thread task;

    // The order matters: the stop byte ends the task's poll, the join waits until the task no
    // longer uses the descriptors, and only then are they closed. A second call finds -1, no
    // joinable thread and bound false, and does nothing. It must not run on the task's own thread,
    // which cannot join itself.
    void shutdown() {
        if (stopWrite >= 0) {
            char one = 1;
            (void)!::write(stopWrite, &one, 1);
        }
        if (task.joinable()) task.join();
        for (int* fd : {&listener, &stopRead, &stopWrite})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (bound) (void)::unlink(path.c_str());
        bound = false;
    }
    ~unixServer() { shutdown(); }
};

void acceptConnections(unixServer& s, const connectionHandler& handle) {
    for (;;) {
        pollfd p[2] = {{s.listener, POLLIN, 0}, {s.stopRead, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listener, so connections still queued at a stop are not accepted.
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        fdGuard conn{::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
        if (conn.fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return;
        }
        if (!handle(conn.fd, s.stopRead)) return;
    }
}

}  // namespace

Result<sockaddr_un> unixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte stays for the terminating zero that the zeroed struct supplies: with the 108 bytes
    // Linux has, 107 is the longest path.
    if (path.size() >= sizeof(a.sun_path)) return fail(pathError("listen", path, ENAMETOOLONG));
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

Error socketTimedOut(std::string_view op, const std::string& path) {
    return withCause(fmt::format("{} unix {}: i/o timeout", op, path), errnoError(ETIMEDOUT));
}

waitResult waitFor(int fd, short events, steadyClock::time_point deadline, int stopFd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(p, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return waitResult::failed;
        }
        // A stop wins over a descriptor that is ready at the same time.
        if (stopFd >= 0 && (p[1].revents & POLLIN)) return waitResult::stopped;
        if (n == 0) {
            if (remainingMs(deadline) == 0) return waitResult::timedOut;
            continue;
        }
        return waitResult::ready;
    }
}

bool stopRequested(int stopFd) {
    if (stopFd < 0) return false;
    pollfd p{stopFd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLIN);
}

// The syntax is checked whenever the sender pauses or the data has grown by
// a quarter since the last check, so a large request costs a few passes over
// its bytes, not one per read.
Result<std::string> readFirstValue(int fd, const std::string& path, steadyClock::time_point deadline,
                                   std::size_t limit, int stopFd, std::chrono::milliseconds idle) {
    std::string data;
    std::size_t checkedAt = 0;
    bool ended = false;
    char buf[65536];
    for (;;) {
        // Read what is there now.
        bool drained = false;
        while (!ended && data.size() < limit) {
            std::size_t want = std::min(sizeof buf, limit - data.size());
            ssize_t n = ::read(fd, buf, want);
            if (n > 0) {
                data.append(buf, std::size_t(n));
                continue;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                drained = true;
                break;
            }
            return fail(wrap(errnoError(errno), fmt::format("read unix {}", path)));
        }
        if (data.size() >= limit) ended = true;

        std::size_t start = 0;
        while (start < data.size() && (data[start] == ' ' || data[start] == '\t' || data[start] == '\n' ||
                                       data[start] == '\r'))
            ++start;
        // False for empty data as well, which keeps data.back() valid below.
        const bool fresh = data.size() > checkedAt;
        // A value may be whole when the sender pauses after one of these bytes: {"a":1} is checked
        // at once, while {"a":"x" is checked, found cut short and waited on. A value ending
        // otherwise, such as [1], waits for growth or the end of input.
        const bool pause = drained && fresh && (data.back() == '\n' || data.back() == '}' || data.back() == '"');
        // The step is at least 65536 bytes: the first such check comes at 65536 or more, and after
        // one at 400000 the next needs 500000.
        const bool grown = drained && fresh && data.size() - checkedAt >= std::max<std::size_t>(checkedAt / 4, 1 << 16);
        if (start < data.size() && (ended || pause || grown)) {
            checkedAt = data.size();
            std::size_t pos = start;
            auto raw = json::rawValue(data, pos, "unexpected EOF");
            if (raw) return std::string(*raw);
            // Before the end, a value cut short only means that more bytes are needed; another
            // syntax error is final.
            if (ended || raw.error().text() != "unexpected EOF") return fail(raw.error());
        }
        if (ended) return fail(Error(start < data.size() ? "unexpected EOF" : "EOF"));

        // Computed anew for each wait, so arriving bytes restart the idle limit while the deadline
        // stays fixed.
        const auto until = idle > idle.zero() ? std::min(deadline, steadyClock::now() + idle) : deadline;
        switch (waitFor(fd, POLLIN, until, stopFd)) {
            case waitResult::ready:
                break;
            case waitResult::timedOut:
                return fail(socketTimedOut("read", path));
            case waitResult::stopped:
                return fail(Error("server closed"));
            case waitResult::failed:
                return fail(wrap(errnoError(errno), fmt::format("read unix {}", path)));
        }
    }
}

bool peerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A stream socket shows POLLHUP once both directions are shut, which a
    // unix socket's peer does by closing; a half-close shows POLLRDHUP alone.
    return n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

Status writeAll(int fd, std::string_view data, const std::string& path, steadyClock::time_point deadline,
                int stopFd) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. The deadline
        // and the stop descriptor are looked at only when the send would block.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto w = waitFor(fd, POLLOUT, deadline, stopFd);
            if (w == waitResult::ready) continue;
            if (w == waitResult::timedOut) return fail(socketTimedOut("write", path));
            return fail(Error("write interrupted"));
        }
        return fail(wrap(errnoError(errno), fmt::format("write unix {}", path)));
    }
    return {};
}

Result<int> dialUnix(const std::string& path, std::chrono::milliseconds limit) {
    auto dialError = [&](int e) { return wrap(errnoError(e), fmt::format("dial unix {}: connect", path)); };
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path)) return fail(dialError(EINVAL));
    std::memcpy(a.sun_path, path.data(), path.size());
    fdGuard conn{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (conn.fd < 0) return fail(wrap(errnoError(errno), fmt::format("dial unix {}: socket", path)));
    const auto by = steadyClock::now() + limit;
    for (;;) {
        if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) break;
        if (errno == EINTR) continue;
        // On a non-blocking Unix socket EAGAIN means a full backlog, with no connect under way
        // that poll could wait for, so the call is repeated after 10 ms.
        if (errno == EAGAIN && steadyClock::now() < by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (errno == EAGAIN) return fail(socketTimedOut("dial", path));
        return fail(dialError(errno));
    }
    return conn.release();
}

Result<serverCloser> serveUnix(const std::string& path, connectionHandler handle) {
    auto address = unixAddress(path);
    if (!address) return fail(address.error());
    (void)::unlink(path.c_str());

    auto s = std::make_shared<unixServer>();
    s->path = path;
    // The error argument is built before shutdown runs, so errno is read before close or unlink
    // can change it.
    auto failWith = [&](Error e) {
        s->shutdown();
        return fail(std::move(e));
    };
    s->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->listener < 0) return failWith(wrap(errnoError(errno), fmt::format("listen unix {}", path)));
    // The file gets the socket's own mode when it is bound, and nothing can
    // connect before listen: it is 0600 from its first moment.
    (void)::fchmod(s->listener, 0600);
    if (::bind(s->listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return failWith(wrap(errnoError(errno), fmt::format("listen unix {}", path)));
    // Set only after a good bind, so a failed one does not unlink a path that this server did not
    // create.
    s->bound = true;
    if (::chmod(path.c_str(), 0600) != 0) return failWith(pathError("chmod", path, errno));
    if (::listen(s->listener, 16) != 0) return failWith(wrap(errnoError(errno), fmt::format("listen unix {}", path)));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failWith(wrap(errnoError(errno), "pipe"));
    s->stopRead = pipeFds[0];
    s->stopWrite = pipeFds[1];
    // The task gets a plain pointer: a shared one would keep the server alive from its own thread,
    // so dropping the last closer would no longer stop it. The destructor joins the thread before
    // the object goes.
    unixServer* server = s.get();
    s->task = std::thread([server, handle = std::move(handle)] { acceptConnections(*server, handle); });
    return serverCloser([s] { s->shutdown(); });
}

}  // namespace ovelix::system
