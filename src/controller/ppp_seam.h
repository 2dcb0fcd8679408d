// The PPP tunnel operations the controller's steady state and stop call:
// bringing a tunnel down and the automatic dialling task. Until dialling is
// built they see no tunnel to act on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::controller {

// Brings down one PPP tunnel of the configuration (network name, exit).
inline Status stopPPPTunnel(const std::string& /*network*/, const config::rule& /*exit*/) { return {}; }

// Dials the automatic PPP exits, one pass per period, until the token stops.
inline void dialAutomaticPPP(std::stop_token stop, const std::string& /*path*/, const config::config& /*c*/,
                             std::chrono::milliseconds /*period*/) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
}

}  // namespace ovelix::controller
