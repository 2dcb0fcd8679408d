// The save pipeline: the last step of every write of the configuration. It
// makes a completed configuration the installed one and brings the router in
// line with it, by one of two roads:
// - no controller runs: the next configuration is checked, its PPP tunnels
//   staged into UCI, the file written and the service started, all of it
//   undone when a step fails;
// - a controller runs: the next configuration goes to it over the access
//   update socket (it writes the file itself); when tunnels or the LAN zone
//   changed, the changed tunnels are restaged and cycled around that update
//   under the PPP dial lock.
//
// Module store (floor 8): may include every module but cli.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "system/file_restore.h"

namespace ovelix::store {

// Hands a configuration (with its apply targets) to the running controller
// and returns its refusal as the error.
using liveSaveFn = std::function<Status(const config::config&)>;

// Installs next in place of current. The caller holds the configuration
// lock; both configurations are complete (merged and validated). The L2TP
// local ports of both are assigned in place first.
//
// Only an absent table inet ovelix counts as a stopped controller; when nft
// cannot tell, the save fails with nft's error and nothing has changed.
// Stopped road: a step that fails after the staging is rolled back (the
// service stopped and the current configuration written back when the file
// was written, the staging reversed), and the result is the step's error, or
// "save failed: E; rollback failed: R" when a rollback step failed too.
// When current carries a recovery text (it was read from the valid copy, or
// stands in for files that could not be read), that rollback also puts back
// the bytes the two configuration files held before, or their absence.
Status saveConfig(config::config& current, config::config& next);

// The bytes (or absence) of /etc/ovelix.json and its valid copy now, when
// current carries a recovery text (it was read from the valid copy, or stands
// in for files that could not be read); none otherwise. A rollback that
// writes such a configuration back puts these back after it: the write
// would replace files the user may still repair.
std::vector<system::fileBackup> unreadableFiles(const config::config& current);

// The running road: the live save of next (saveConfig passes the access
// update socket's client), with the tunnels that changed between current and
// next restaged, taken down before it and dialled after it.
Status saveTunnelsLive(const liveSaveFn& liveSave, const config::config& current, const config::config& next);

}  // namespace ovelix::store
