// The controller: `run CONFIG` brings the whole runtime up from one
// configuration, keeps it in force until SIGINT or SIGTERM and takes it down
// in a fixed order; `check CONFIG` renders what `run` would load and has
// nftables and the proxy core test it, changing nothing.
//
// Floor: controller (7), above guard, ppp, runtime, core, render and config;
// below upgrade and the command line, which reach in through the hooks here.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "controller/access_socket.h"
#include "controller/live_forwards.h"
#include "controller/live_access.h"
#include "ppp/dial.h"

namespace ovelix::controller {

inline constexpr const char* checksPassed = "nftables and required sing-box configuration checks passed";

// The periods of the steady state. OVELIX_PERIODS ("upkeep=MS,drain=MS,
// forwards=MS,dial=MS", any subset) shortens them for tests of the whole
// program; the defaults are the router's.
struct runtimePeriods {
    std::chrono::milliseconds upkeep{3000};    // one upkeep pass of the access rules
    std::chrono::milliseconds drain{12000};    // least draining time of a retired rule or listener
    std::chrono::milliseconds forwards{2000};  // forward maintenance
    std::chrono::milliseconds dial{ppp::dialTimings{}.automaticPass};  // between automatic PPP dial passes
};
runtimePeriods periodsFromEnvironment();

// What the upgrade module (above this floor) lends the controller: the
// resume path of an in-place upgrade (given the configuration as read from
// its file) and the upgrade server. Unset, a handoff cannot be resumed and no
// upgrade server runs.
struct upgradeHooks {
    std::function<Status(const std::string& handoff, const std::string& path, const config::config& c)> resumeRuntime;
    std::function<Result<serverCloser>(liveAccess&, liveForwards&)> serveUpgrade;
};
void setUpgradeHooks(upgradeHooks hooks);

// For the in-place replacement, on the thread that replaces the image: from
// here on SIGINT and SIGTERM stay pending on this thread (so that one that
// comes in the last moment reaches the new image, which takes it once its
// steady state handles them). False, with nothing held, when a stop has
// already been asked for. Released when the replacement did not happen.
bool holdStopSignals();
void releaseStopSignals();

// The start sequence of both commands. Run mode returns after the steady
// state has ended; check mode after the checks.
Status run(bool check, const std::string& path, config::config c);

// The steady state and the orderly stop. Returns success after SIGINT or
// SIGTERM, an error only when a socket server cannot start. The caller holds
// the runtime lock across the call.
Status maintainRuntime(const std::string& path, liveAccess& access, liveForwards& forwards,
                       const config::config& c, const runtimePeriods& periods = periodsFromEnvironment());

}  // namespace ovelix::controller
