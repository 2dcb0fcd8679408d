// Writing the installed configuration. It lives in src/guard, not beside the
// configuration records in src/config, because writing a configuration first
// installs its leak-protection guard: the guard of a configuration is in the
// kernel before either file shows that configuration.
//
// Floor: src/guard (above src/runtime, below src/ppp and src/controller).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::guard {

inline constexpr const char* validConfigPath = "/etc/ovelix.json.valid";

// Writes /etc/ovelix.json (indented) and /etc/ovelix.json.valid (its
// checksummed copy), whatever path the configuration was read from: both
// files are staged, the guard of the new configuration is installed, then
// the main file and the valid copy are committed. On failure the files are
// put back as they were (a main file that did not exist before is removed
// again) and the guard of the previous configuration is installed again
// (without one, the guard of the last saved snapshot, with both snapshot
// files as they were).
// Writers hold the configuration lock; this takes none.
Status writeConfig(const config::config& c);

// One file of that rollback put back as it was read before the write: its
// old bytes (staged durably, renamed into place), or no file when the read
// found none. A file that existed but could not be read is left as it is
// now: removing it would lose it. Returns the failure, if any.
std::optional<Error> putBackFile(const std::string& path, const Result<std::string>& before);

}  // namespace ovelix::guard
