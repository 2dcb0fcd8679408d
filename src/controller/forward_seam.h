// The forward listeners as the controller's start, steady state and stop
// drive them: plan, dispatch, live apply, maintenance and close. Until the
// live forward listeners are wired in, `noForwardListeners` stands for them:
// it plans no listener, so the dispatch only empties the redirect chain and a
// live apply is the access update alone.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::controller {

// The update step a live apply runs under the forwards' lock: the access
// update with the forward dispatch text.
using accessUpdateStep = std::function<Status(const std::string& forwardText, const config::config&)>;

struct forwardListeners {
    // Plans the listeners of a configuration and keeps the plan as the
    // listener list (nothing is started).
    std::function<Status(const config::config&)> plan;
    // The forward dispatch of the current listener list.
    std::function<std::string()> dispatch;
    // Plans and starts the listeners of a new configuration and runs the
    // access update step with their dispatch, under the forwards' lock.
    std::function<Status(const accessUpdateStep&, const config::config&)> apply;
    // Keeps the listeners running until the token stops; one pass per period.
    std::function<void(std::stop_token, std::chrono::milliseconds period)> maintain;
    // Closes every listener, running and retired.
    std::function<void()> close;
};

forwardListeners noForwardListeners();

}  // namespace ovelix::controller
