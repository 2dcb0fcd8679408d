// Writing the installed configuration. It lives in src/guard, not beside the
// configuration records in src/config, because writing a configuration first
// installs its leak-protection guard: the guard of a configuration is in the
// kernel before either file shows that configuration.
//
// Floor: src/guard (above src/runtime, below src/ppp and src/controller).
#pragma once

#include "base/error.h"
#include "config/records.h"

namespace ovelix::guard {

inline constexpr const char* validConfigPath = "/etc/ovelix.json.valid";
// Where the configuration, its valid copy and the guard snapshots live.
inline constexpr const char* configDirectory = "/etc";

// Removes (and logs) the staging files left in /etc by writers that no
// longer run; `unnamedToo` as for system::removeAbandonedStaging. Called
// by the writers under the configuration lock and by the controller's start
// under the runtime lock.
void removeAbandonedConfigStaging(bool unnamedToo = false);

// Writes /etc/ovelix.json (indented) and /etc/ovelix.json.valid (its
// checksummed copy), whatever path the configuration was read from: both
// files are staged, the guard of the new configuration is installed, then
// the main file and the valid copy are committed. On failure the files are
// put back as they were (a main file that did not exist before is removed
// again) and the guard of the previous configuration is installed again
// (without one, the guard of the last saved snapshot, with both snapshot
// files as they were).
// Writers hold the configuration lock; this takes none. Staging files of
// writers that no longer run are removed first.
Status writeConfig(const config::config& c);

}  // namespace ovelix::guard
