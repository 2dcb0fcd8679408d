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
inline constexpr std::chrono::milliseconds accessConnectLimit{1000};
inline constexpr std::chrono::milliseconds accessClientLimit{30000};

inline constexpr const char* controllerNotReady = "分流服务尚未准备好在线更新，请稍后重试";

// The request: {"Config": file form of the configuration, "Apply": its apply targets}.
struct liveUpdate {
    config::config Config;
    config::applyTargets Apply;
};
const json::recordTable<liveUpdate>& jsonTable(const liveUpdate*);

// What a valid configuration (apply targets filled in, hot list files in
// place) is handed to: the forwards' apply, which runs the access update
// under its own lock. Its error text is the reply.
using accessApply = std::function<Status(const config::config&)>;

// Closes the listener, waits for the server task and removes the socket file.
using serverCloser = system::serverCloser;

struct accessServerOptions {
    std::string path = accessSocketPath;
    std::chrono::milliseconds connectionLimit = accessConnectionLimit;  // reading and answering one request
    std::size_t requestLimit = accessRequestLimit;
};

// Starts the server: a stale file at the path is replaced, and the socket has
// mode 0600 before anything can connect. One connection at a time, in accept
// order. Closing also drops a request that is still being read (an update
// already under way is finished).
Result<serverCloser> serveAccess(accessApply apply, const accessServerOptions& options = {});

// One request as the server handles it (decode, validate, hot lists, apply);
// the reply text, empty when applied.
std::string handleAccessRequest(std::string_view request, const accessApply& apply);

struct accessClientOptions {
    std::string path = accessSocketPath;
    std::chrono::milliseconds connectLimit = accessConnectLimit;
    std::chrono::milliseconds connectionLimit = accessClientLimit;
};

// Sends a configuration with its apply targets to the running controller and
// returns its verdict.
Status saveAccessLive(const config::config& c, const accessClientOptions& options = {});

}  // namespace ovelix::controller
