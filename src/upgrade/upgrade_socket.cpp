/*
 * Carries both ends of the exchange that swaps the running controller for the installed
 * executable. The server side reads one JSON string, runs the replace step it was given and
 * answers with an error text. A successful step never returns, because the process image is
 * replaced, so the client takes a connection that ends without a reply as the sign of a switch. It
 * then polls until the new image proves itself.
 */
#include "upgrade/upgrade_socket.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/json_record.h"
#include "controller/access_socket.h"
#include "system/command.h"
#include "upgrade/service_control.h"
#include "upgrade/worker_log_relay.h"

namespace ovelix::upgrade {

namespace {

using system::steadyClock;

// One connection of the server. A request cut short by the controller's stop
// gets no reply: the server ends.
bool serveConnection(int conn, int stopFd, const std::string& path, const replaceStep& replace) {
    // One deadline covers reading, the replace step and the reply: if the step takes 12 s, 18 s of
    // the 30 remain for the answer.
    const auto deadline = steadyClock::now() + upgradeConnectionLimit;
    std::string reply;
    auto request = system::readFirstValue(conn, path, deadline, upgradeRequestLimit, stopFd);
    if (!request) {
        if (request.error().text() == "server closed") return false;
        reply = request.error().text();
    } else {
        reply = handleUpgradeRequest(*request, replace, stopFd);
    }
    (void)system::writeAll(conn, json::encodeString(reply) + "\n", path, deadline, stopFd);
    return true;
}

// A reply of the server: a JSON string, the empty text after a hand-over
// that did not happen for no reason given.
Result<std::string> readReply(int conn, const std::string& path, steadyClock::time_point deadline) {
    auto raw = system::readFirstValue(conn, path, deadline, upgradeRequestLimit, -1);
    if (!raw) return fail(raw.error());
    std::string text;
    if (auto decoded = json::decodeChecked(*raw, text); !decoded) return fail(decoded.error());
    return text;
}

// The installed executable runs and its access update socket answers.
bool newControllerReady() {
    // After a rollback the process runs the previous file again, so this keeps failing and the
    // client's wait runs out.
    if (!runtimeMatchesInstalled()) return false;
    auto conn = system::dialUnix(controller::accessSocketPath, upgradeConnectLimit);
    if (!conn) return false;
    fdGuard closing{*conn};
    return true;
}

}  // namespace

std::string handleUpgradeRequest(std::string_view request, const replaceStep& replace, int stopFd) {
    std::string text;
    if (auto decoded = json::decodeChecked(request, text); !decoded) return decoded.error().text();
    if (text != upgradeRequest) return "unknown upgrade request";
    if (auto replaced = replace(stopFd); !replaced) return replaced.error().text();
    return "";
}

Result<system::serverCloser> serveUpgradeWith(replaceStep replace, const std::string& path) {
    // The handler runs after this call has returned, so it owns its copies of the step and the
    // path.
    return system::serveUnix(path, [replace = std::move(replace), path](int conn, int stopFd) {
        return serveConnection(conn, stopFd, path, replace);
    });
}

upgradeOutcome requestControllerUpgrade(const upgradeClientOptions& options) {
    auto dialled = system::dialUnix(options.path, upgradeConnectLimit);
    if (!dialled) {
        struct stat st {};
        // Only ENOENT counts as absent; a socket file that exists but refuses is reported as an
        // error.
        const bool absent = ::stat(options.path.c_str(), &st) != 0 && errno == ENOENT;
        if (!absent) return {true, fail(dialled.error())};
        const pid_t pid = runtimePID();
        // Asks the running image itself, since the installed file may already be a newer one. With
        // no PID found, the outcome is also not dealt.
        if (pid > 1 && system::command("", fmt::format("/proc/{}/exe", pid), {"handoff-protocol"}))
            return {true, fail(wrap(dialled.error(), "upgrade socket unavailable; kept existing runtime"))};
        return {false, {}};
    }
    fdGuard conn{*dialled};

    // Must precede the request: the relay opens the workers' log pipes while the old image still
    // holds its read ends, which the switch closes.
    if (auto relayed = preserveWorkerLogs(runtimePID()); !relayed) return {true, fail(relayed.error())};

    const auto deadline = steadyClock::now() + upgradeConnectionLimit;
    const std::string request = json::encodeString(upgradeRequest) + "\n";
    if (auto sent = system::writeAll(conn.fd, request, options.path, deadline, -1); !sent)
        return {true, fail(sent.error())};

    auto reply = readReply(conn.fd, options.path, deadline);
    if (!reply && reply.error().text() != "EOF") return {true, fail(reply.error())};
    if (reply && !reply->empty()) return {true, fail(errorf("upgrade kept previous controller: {}", *reply))};

    // The connection ended with the old image: wait for the new one.
    const auto readyBy = steadyClock::now() + options.readyLimit;
    // Checks before looking at the clock, so even a zero limit gets one try.
    for (;;) {
        if (newControllerReady()) return {true, {}};
        if (steadyClock::now() >= readyBy) break;
        std::this_thread::sleep_for(readyPollInterval);
    }
    return {true, fail(Error("new controller did not become ready after handoff"))};
}

}  // namespace ovelix::upgrade
