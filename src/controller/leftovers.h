// What a controller that was killed without its stop leaves behind: its
// runtime table, the policy rules and tables of its marks, and its proxy-core
// workers. Removed by the next `run` once it holds the runtime lock (which
// proves that no other controller runs), so a crash never blocks the next
// start. Only what carries this system's own marks is touched: table inet
// ovelix and netdev ovelix_wifi, rules whose table and preference both lie in
// the mark plan's ranges, and processes in this network namespace running a
// configuration from a private "ov-listener-" directory directly in the
// temporary directory, stopped by PID and start time; nested PPTP workers
// ("/proc/self/exe nested-pptp") of this network namespace and the pppd
// their PID files name, the nested dial tables (inet "ov_nested_<port>" and
// "ov_nested_pptp_<network>") and fw4 input rules commented
// "ov nested PPTP ...", the staging files in /etc of writers that no longer
// run, and handoff files of in-place upgrades ("/var/run/
// ovelix-handoff-*.json": no resume can be under way once the lock is held,
// and each holds every secret of the configuration it was written for).
#pragma once

#include <string>
#include <vector>

namespace ovelix::controller {

// Where an in-place upgrade writes its handoff file: the directory, and the
// name's prefix and suffix around a random part.
inline constexpr const char* handoffDirectory = "/var/run";
inline constexpr const char* handoffPrefix = "ovelix-handoff-";
inline constexpr const char* handoffSuffix = ".json";

// Removes the leftovers and logs each removal; returns what it logged.
std::vector<std::string> removeLeftovers();

}  // namespace ovelix::controller
