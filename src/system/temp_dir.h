// The temporary directory: TMPDIR when set and non-empty, else "/tmp", and
// fresh private directories in it.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::system {

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string temporaryDirectory();

// A new directory prefix + random digits, mode 0700, in the temporary
// directory; its path. A missing temporary directory fails as its stat.
Result<std::string> makeTemporaryDirectory(std::string_view prefix);

}  // namespace ovelix::system
