// Directory helpers of the core module: Go's os.MkdirAll with its error
// texts, and a removal of a whole tree.
//
// Module core (floor 4). Includes base, system, config, render, corebundle
// and runtime only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::core {

// Creates the directory and its missing parents with the mode; an existing
// directory is left as it is.
Status makeDirectories(const std::string& path, mode_t mode);

// Removes the path and everything below it; a missing path is no failure.
Status removeTree(const std::string& path);

}  // namespace ovelix::core
