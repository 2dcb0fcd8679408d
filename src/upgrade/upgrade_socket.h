// The upgrade socket: how `activate-upgrade` asks the running controller to
// replace itself by the installed executable. One connection carries one
// request, the JSON string "replace-controller-v1" and a newline, and at most
// one reply, a JSON string with the error that kept the controller; after a
// hand-over the connection simply ends (every descriptor is close-on-exec).
//
// Module upgrade (floor 8): includes the modules below it; never cli.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "system/unix_stream.h"

namespace ovelix::upgrade {

inline constexpr const char* upgradeSocketPath = "/var/run/ovelix-upgrade.sock";
inline constexpr const char* upgradeRequest = "replace-controller-v1";
inline constexpr std::size_t upgradeRequestLimit = 1024;
inline constexpr std::chrono::milliseconds upgradeConnectionLimit{30000};
inline constexpr std::chrono::milliseconds upgradeConnectLimit{1000};
inline constexpr std::chrono::milliseconds handoffReadyLimit{20000};
inline constexpr std::chrono::milliseconds readyPollInterval{200};

// What a valid request runs: the hand-over, which returns only when it
// failed. The descriptor becomes readable once the controller is stopping,
// so that a hand-over not yet under way gives up instead of outliving the
// stop.
using replaceStep = std::function<Status(int stopFd)>;

// The text sent back for one request (a JSON value of at most 1024 bytes as
// read): a decoding error, "unknown upgrade request", or the error of the
// hand-over.
std::string handleUpgradeRequest(std::string_view request, const replaceStep& replace, int stopFd);

// The server on its socket with the hand-over given (serveUpgrade of
// replace_controller.h gives it the controller's own).
Result<system::serverCloser> serveUpgradeWith(replaceStep replace, const std::string& path = upgradeSocketPath);

// The client. `dealt` is false only when the running controller predates the
// handoff protocol (no upgrade socket, and its executable does not answer
// `handoff-protocol`); then `result` is success and the caller restarts the
// service instead.
struct upgradeOutcome {
    bool dealt = false;
    Status result;
};
struct upgradeClientOptions {
    std::string path = upgradeSocketPath;
    std::chrono::milliseconds readyLimit = handoffReadyLimit;
};
upgradeOutcome requestControllerUpgrade(const upgradeClientOptions& options = {});

}  // namespace ovelix::upgrade
