#include "controller/access_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/json.h"
#include "config/config_json.h"
#include "config/validate.h"
#include "runtime/hot_lists.h"

namespace ovelix::controller {

const json::recordTable<liveUpdate>& jsonTable(const liveUpdate*) {
    static const auto t = json::makeTable<liveUpdate>("main.liveUpdate", {{
        json::member("Config", &liveUpdate::Config),
        json::member("Apply", &liveUpdate::Apply),
    }});
    return t;
}

namespace {

using clock = std::chrono::steady_clock;

struct fdGuard {
    int fd = -1;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

Result<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path)) return fail(pathError("listen", path, ENAMETOOLONG));
    std::memcpy(a.sun_path, path.data(), path.size());
    return a;
}

int remainingMs(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : int(left);
}

Error timedOut(std::string_view op, const std::string& path) {
    return withCause(fmt::format("{} unix {}: i/o timeout", op, path), errnoError(ETIMEDOUT));
}

enum class waitResult { ready, timedOut, stopped, failed };

// Waits until fd is ready for `events`, the deadline passes or the stop
// descriptor (when >= 0) becomes readable.
waitResult waitFor(int fd, short events, clock::time_point deadline, int stopFd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(p, stopFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return waitResult::failed;
        }
        if (stopFd >= 0 && (p[1].revents & POLLIN)) return waitResult::stopped;
        if (n == 0) return remainingMs(deadline) == 0 ? waitResult::timedOut : waitFor(fd, events, deadline, stopFd);
        return waitResult::ready;
    }
}

// Reads the first JSON value of a stream, as a stream decoder does: at most
// `limit` bytes are read (more counts as the end of the input), nothing after
// the value. The syntax is checked whenever the sender pauses or the data has
// grown by a quarter since the last check, so a large request costs a few
// passes over its bytes, not one per read.
Result<std::string> readFirstValue(int fd, const std::string& path, clock::time_point deadline, std::size_t limit,
                                   int stopFd) {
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
        const bool fresh = data.size() > checkedAt;
        const bool pause = drained && fresh && (data.back() == '\n' || data.back() == '}');
        const bool grown = drained && fresh && data.size() - checkedAt >= std::max<std::size_t>(checkedAt / 4, 1 << 16);
        if (start < data.size() && (ended || pause || grown)) {
            checkedAt = data.size();
            std::size_t pos = start;
            auto raw = json::rawValue(data, pos, "unexpected EOF");
            if (raw) return std::string(*raw);
            if (ended || raw.error().text() != "unexpected EOF") return fail(raw.error());
        }
        if (ended) return fail(Error(start < data.size() ? "unexpected EOF" : "EOF"));

        switch (waitFor(fd, POLLIN, deadline, stopFd)) {
            case waitResult::ready:
                break;
            case waitResult::timedOut:
                return fail(timedOut("read", path));
            case waitResult::stopped:
                return fail(Error("server closed"));
            case waitResult::failed:
                return fail(wrap(errnoError(errno), fmt::format("read unix {}", path)));
        }
    }
}

Status writeAll(int fd, std::string_view data, const std::string& path, clock::time_point deadline, int stopFd) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto w = waitFor(fd, POLLOUT, deadline, stopFd);
            if (w == waitResult::ready) continue;
            if (w == waitResult::timedOut) return fail(timedOut("write", path));
            return fail(Error("write interrupted"));
        }
        return fail(wrap(errnoError(errno), fmt::format("write unix {}", path)));
    }
    return {};
}

// One server: its listener, the stop pipe and the task. Shut down by its
// closer, or at the latest when the last reference goes.
struct accessServer {
    int listener = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::string path;
    bool bound = false;  // the socket file is ours to remove
    std::thread task;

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
    ~accessServer() { shutdown(); }
};

void serveConnections(accessServer& s, const accessApply& apply, const accessServerOptions& options) {
    for (;;) {
        pollfd p[2] = {{s.listener, POLLIN, 0}, {s.stopRead, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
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
        const auto deadline = clock::now() + options.connectionLimit;
        std::string reply;
        auto request = readFirstValue(conn.fd, s.path, deadline, options.requestLimit, s.stopRead);
        if (!request) {
            // The controller is stopping: nobody applies this request.
            if (request.error().text() == "server closed") return;
            reply = request.error().text();
        } else {
            reply = handleAccessRequest(*request, apply);
        }
        (void)writeAll(conn.fd, json::encodeString(reply) + "\n", s.path, deadline, s.stopRead);
    }
}

}  // namespace

std::string handleAccessRequest(std::string_view request, const accessApply& apply) {
    liveUpdate update;
    std::size_t pos = 0;
    auto raw = json::rawValue(request, pos, "unexpected EOF");
    if (!raw) return raw.error().text();
    if (auto decoded = json::decodeChecked(*raw, update); !decoded) return decoded.error().text();
    if (auto valid = config::validate(update.Config); !valid) return valid.error().text();
    update.Config.apply = std::move(update.Apply);
    if (auto files = runtime::ensureHotListFiles(update.Config); !files) return files.error().text();
    if (auto applied = apply(update.Config); !applied) return applied.error().text();
    return "";
}

Result<serverCloser> serveAccess(accessApply apply, const accessServerOptions& options) {
    auto address = socketAddress(options.path);
    if (!address) return fail(address.error());
    (void)::unlink(options.path.c_str());

    auto s = std::make_shared<accessServer>();
    s->path = options.path;
    auto failWith = [&](Error e) {
        s->shutdown();
        return fail(std::move(e));
    };
    s->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->listener < 0) return failWith(wrap(errnoError(errno), fmt::format("listen unix {}", options.path)));
    // The file gets the socket's own mode when it is bound, and nothing can
    // connect before listen: it is 0600 from its first moment.
    (void)::fchmod(s->listener, 0600);
    if (::bind(s->listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return failWith(wrap(errnoError(errno), fmt::format("listen unix {}", options.path)));
    s->bound = true;
    if (::chmod(options.path.c_str(), 0600) != 0) return failWith(pathError("chmod", options.path, errno));
    if (::listen(s->listener, 16) != 0)
        return failWith(wrap(errnoError(errno), fmt::format("listen unix {}", options.path)));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failWith(wrap(errnoError(errno), "pipe"));
    s->stopRead = pipeFds[0];
    s->stopWrite = pipeFds[1];
    accessServer* server = s.get();
    s->task = std::thread([server, apply = std::move(apply), options] { serveConnections(*server, apply, options); });
    return serverCloser([s] { s->shutdown(); });
}

Status saveAccessLive(const config::config& c, const accessClientOptions& options) {
    auto address = socketAddress(options.path);
    if (!address) return fail(controllerNotReady);
    fdGuard conn{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (conn.fd < 0) return fail(controllerNotReady);

    // Connect within its own limit: a full backlog answers EAGAIN, tried
    // again until the limit.
    const auto connectBy = clock::now() + options.connectLimit;
    for (;;) {
        if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && clock::now() < connectBy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        return fail(controllerNotReady);
    }

    const auto deadline = clock::now() + options.connectionLimit;
    liveUpdate request{c, c.apply};
    std::string text = json::marshal(request);
    text += '\n';
    if (auto sent = writeAll(conn.fd, text, options.path, deadline, -1); !sent) return sent;

    auto reply = readFirstValue(conn.fd, options.path, deadline, accessRequestLimit, -1);
    if (!reply) return fail(reply.error());
    auto value = json::parse(*reply);
    if (!value) return fail(value.error());
    const std::string* verdict = std::get_if<std::string>(&value->v);
    if (!verdict) return fail(Error("json: cannot unmarshal reply into Go value of type string"));
    if (!verdict->empty()) return fail(*verdict);
    return {};
}

}  // namespace ovelix::controller
