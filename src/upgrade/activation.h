// Upgrade activation: `activate-upgrade`, run after a new executable and a
// new private-core bundle have been installed, makes them take effect. The
// shipped core is verified and linked, then the running controller is
// brought onto the installed executable by the in-place hand-over, or by a
// stop and start of the service when it is too old to speak the handoff
// protocol. A stopped or disabled service is left alone, and so is a
// controller that already runs the installed executable (unless the protocol
// restart marker is there).
//
// Module upgrade (floor 8): includes the modules below it; never cli.
#pragma once

#include <chrono>

#include "base/error.h"

namespace ovelix::upgrade {

inline constexpr const char* protocolRestartMarker = "/var/run/ovelix-protocols-restarted";
inline constexpr const char* activationBusy = "cannot activate upgrade while a configuration update is in progress";

// The waits of an activation. OVELIX_ACTIVATION_WAITS ("config=MS,ready=MS,
// handoff=MS,stop=MS", any subset) shortens them for tests of the whole
// program; the defaults are the router's.
struct activationWaits {
    std::chrono::milliseconds config{40000};   // for the configuration lock
    std::chrono::milliseconds handoff{20000};  // for the new controller after a hand-over
    std::chrono::milliseconds stop{40000};     // for the old controller to stop in the fallback
    std::chrono::milliseconds ready{40000};    // for the restarted service in the fallback
    std::chrono::milliseconds interval{200};
};
activationWaits activationWaitsFromEnvironment();

// The whole command: the configuration lock, then the private core under
// the core lock with the activation below as its callback.
Status activateUpgrade(const activationWaits& waits = activationWaitsFromEnvironment());

// The part that runs under the core lock once the core link points at the
// checked private core.
Status activateRuntimeUpgrade(const activationWaits& waits = activationWaitsFromEnvironment());

}  // namespace ovelix::upgrade
