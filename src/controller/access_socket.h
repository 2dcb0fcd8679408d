// The access update socket: the one way a new configuration enters the
// running controller. The save pipeline connects, sends one request (the
// whole configuration and its apply targets) and reads one verdict; the
// controller validates it, prepares the hot list files and applies it live.
//
// Floor: controller, above runtime (hot list files) and config (validation).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"
#include "system/unix_stream.h"

namespace ovelix::controller {

inline constexpr const char* accessSocketPath = "/var/run/ovelix-access.sock";
inline constexpr std::size_t accessRequestLimit = std::size_t(16) << 20;
inline constexpr std::chrono::milliseconds accessConnectionLimit{28000};
// A whole request arrives in milliseconds: a client that sends nothing for
// this long is closed, so that it costs the next ones seconds at most.
inline constexpr std::chrono::milliseconds accessReadIdleLimit{3000};
// The verdict's write, from the end of the update.
inline constexpr std::chrono::milliseconds accessReplyLimit{5000};
inline constexpr std::chrono::milliseconds accessConnectLimit{1000};
inline constexpr std::chrono::milliseconds accessClientLimit{30000};

inline constexpr const char* controllerNotReady = "分流服务尚未准备好在线更新，请稍后重试";

// The request: {"Config": file form of the configuration, "Apply": its apply targets}.
struct liveUpdate {
    config::config Config;
    config::applyTargets Apply;
};
const json::recordTable<liveUpdate>& jsonTable(const liveUpdate*);

// Whether the request's client still waits for the verdict: an error once it
// has closed its connection (the request is then dropped, and logged).
using clientCheck = std::function<Status()>;
inline constexpr const char* clientLeft = "在线更新请求的客户端已断开，未应用";

// What a valid configuration (apply targets filled in, hot list files in
// place) is handed to: the forwards' apply, which runs the access update
// under its own lock and asks the check again just before the configuration
// file is written. Its error text is the reply.
using accessApply = std::function<Status(const config::config&, const clientCheck&)>;

// Closes the listener, waits for the server task and removes the socket file.
using serverCloser = system::serverCloser;

struct accessServerOptions {
    std::string path = accessSocketPath;
    std::chrono::milliseconds connectionLimit = accessConnectionLimit;  // reading one request, from its accept
    std::chrono::milliseconds readIdleLimit = accessReadIdleLimit;      // without a byte while reading
    std::chrono::milliseconds replyLimit = accessReplyLimit;
    std::size_t requestLimit = accessRequestLimit;
};

// Starts the server: a stale file at the path is replaced, and the socket has
// mode 0600 before anything can connect. One connection at a time, in accept
// order. Closing also drops a request that is still being read (an update
// already under way is finished). A request whose client has gone by the
// time it would be applied, or by the time the configuration would be
// written, is dropped unapplied: its client took it as failed and has
// already acted on that.
Result<serverCloser> serveAccess(accessApply apply, const accessServerOptions& options = {});

// One request as the server handles it (decode, validate, client still
// there, hot lists, apply); the reply text, empty when applied.
std::string handleAccessRequest(std::string_view request, const accessApply& apply, const clientCheck& stillThere = {});

struct accessClientOptions {
    std::string path = accessSocketPath;
    std::chrono::milliseconds connectLimit = accessConnectLimit;
    std::chrono::milliseconds connectionLimit = accessClientLimit;
};

// Sends a configuration with its apply targets to the running controller and
// returns its verdict.
Status saveAccessLive(const config::config& c, const accessClientOptions& options = {});

}  // namespace ovelix::controller
