// Finding, starting, stopping and identifying the running controller from
// the outside: through the router's service manager (procd, behind the init
// script /etc/init.d/ovelix and `ubus call service list`), /proc, the runtime
// lock and the presence of table inet ovelix. Never through the controller
// itself. Used by the router RPC, the management API and the upgrade
// activation, never by the controller.
//
// Module upgrade (floor 8). Includes base, system and runtime; never cli.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace ovelix::upgrade {

inline constexpr const char* installedExecutable = "/usr/bin/ovelix";
inline constexpr const char* serviceScript = "/etc/init.d/ovelix";

// The polling of startService and stopServiceWithin. The defaults are the
// system's; tests shorten the interval.
struct servicePolling {
    int startAttempts = 25;
    std::chrono::milliseconds interval{200};
};

// PID of the running controller as procd reports it (the first instance of
// service "ovelix" with a PID above 1), or 0 on any failure.
pid_t runtimePID();

// The output of `/proc/PID/exe version` of the running controller, trimmed;
// empty when no controller runs or the command fails.
std::string runtimeVersion();

// True when the running controller executes the file that /usr/bin/ovelix
// now names (same device and inode); false when the file was replaced since
// or no controller runs.
bool runtimeMatchesInstalled();

// `/etc/init.d/ovelix start`, then waits up to 25 x 200 ms for table inet
// ovelix: "Ovelix did not start; check logread" when it never appears.
Status startService(const servicePolling& polling = {});

// `/etc/init.d/ovelix stop`, then waits up to `limit` for the runtime lock
// to be free; "Ovelix left a stale nftables table" when it is free but the
// table remains, "previous Ovelix process is still stopping" at the limit.
Status stopServiceWithin(std::chrono::milliseconds limit, const servicePolling& polling = {});

}  // namespace ovelix::upgrade
