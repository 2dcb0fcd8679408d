/*
 * Carries a configuration over a Unix socket as one JSON value and answers with one JSON string,
 * empty when the update was applied and the error text otherwise. On the server side,
 * serveConnection reads the request, has handleAccessRequest check and apply it, and writes the
 * verdict. saveAccessLive is the client side and turns that string back into a status.
 */
#include "controller/access_socket.h"

#include <unistd.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config_json.h"
#include "config/validate.h"
#include "runtime/hot_lists.h"
#include "system/unix_stream.h"

namespace ovelix::controller {

const json::recordTable<liveUpdate>& jsonTable(const liveUpdate*) {
    static const auto t = json::makeTable<liveUpdate>("main.liveUpdate", {{
        json::member("Config", &liveUpdate::Config),
        json::member("Apply", &liveUpdate::Apply),
    }});
    return t;
}

namespace {

using system::readFirstValue;
using system::steadyClock;
using system::writeAll;

// One connection: the request, its verdict. A request cut short by the
// controller's stop is nobody's to apply: the server ends. Reading has limits
// of its own, apart from the time the update takes.
bool serveConnection(int conn, int stopFd, const std::string& path, const accessApply& apply,
                     const accessServerOptions& options) {
    // Bounds the reading only; the reply gets a fresh limit once the update is over.
    const auto deadline = steadyClock::now() + options.connectionLimit;
    std::string reply;
    auto request = readFirstValue(conn, path, deadline, options.requestLimit, stopFd, options.readIdleLimit);
    if (!request) {
        // The stop is recognised by its text alone, so this must match what readFirstValue
        // reports. Any other read error becomes the reply, and the server carries on.
        if (request.error().text() == "server closed") return false;
        reply = request.error().text();
    } else {
        // Once set, it stays set: later checks fail without probing the connection or logging
        // again, and no reply is written.
        bool left = false;
        reply = handleAccessRequest(*request, apply, [conn, &left]() -> Status {
            if (!left && system::peerGone(conn)) {
                left = true;
                logLine(clientLeft);
            }
            if (left) return fail(Error(clientLeft));
            return {};
        });
        if (left) return true;
    }
    (void)writeAll(conn, json::encodeString(reply) + "\n", path, steadyClock::now() + options.replyLimit, stopFd);
    return true;
}

}  // namespace

std::string handleAccessRequest(std::string_view request, const accessApply& apply, const clientCheck& stillThere) {
    const clientCheck check = stillThere ? stillThere : clientCheck([]() -> Status { return {}; });
    liveUpdate update;
    std::size_t pos = 0;
    auto raw = json::rawValue(request, pos, "unexpected EOF");
    if (!raw) return raw.error().text();
    if (auto decoded = json::decodeChecked(*raw, update); !decoded) return decoded.error().text();
    if (auto valid = config::validate(update.Config); !valid) return valid.error().text();
    // Nothing has changed so far: a client that gave up (its limit passed
    // while this request waited its turn) gets nothing applied behind it.
    if (auto there = check(); !there) return there.error().text();
    // The targets travel beside the configuration and are joined to it before the steps that hand
    // it on.
    update.Config.apply = std::move(update.Apply);
    if (auto files = runtime::ensureHotListFiles(update.Config); !files) return files.error().text();
    if (auto applied = apply(update.Config, check); !applied) return applied.error().text();
    return "";
}

Result<serverCloser> serveAccess(accessApply apply, const accessServerOptions& options) {
    // The handler keeps its own copies, because it outlives this call and options may be a
    // temporary, as the default argument is.
    return system::serveUnix(options.path, [apply = std::move(apply), options](int conn, int stopFd) {
        return serveConnection(conn, stopFd, options.path, apply, options);
    });
}

Status saveAccessLive(const config::config& c, const accessClientOptions& options) {
    // Ready before the connection: the server gives a silent client only
    // seconds.
    std::string text = json::marshal(liveUpdate{c, c.apply});
    text += '\n';

    auto dialled = system::dialUnix(options.path, options.connectLimit);
    // Whatever the reason for a failed connection, the user gets this one message.
    if (!dialled) return fail(controllerNotReady);
    fdGuard conn{*dialled};

    // One deadline spans sending, the server's work and the wait for its verdict.
    const auto deadline = steadyClock::now() + options.connectionLimit;
    if (auto sent = writeAll(conn.fd, text, options.path, deadline, -1); !sent) return sent;

    auto reply = readFirstValue(conn.fd, options.path, deadline, accessRequestLimit, -1);
    if (!reply) return fail(reply.error());
    auto value = json::parse(*reply);
    if (!value) return fail(value.error());
    // A reply of any other JSON type is an error, so it cannot pass for success.
    const std::string* verdict = std::get_if<std::string>(&value->v);
    if (!verdict) return fail(Error("json: cannot unmarshal reply into Go value of type string"));
    if (!verdict->empty()) return fail(*verdict);
    return {};
}

}  // namespace ovelix::controller
