// Directory helpers of the core module: Go's os.MkdirAll with its error
// texts, and a removal of a whole tree (also as a scope guard).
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

// A work directory that goes, with everything in it, on every way out of the
// scope that holds this (the path must outlive it).
struct treeRemovedOnExit {
    const std::string& path;
    ~treeRemovedOnExit() { (void)removeTree(path); }
};

}  // namespace ovelix::core
