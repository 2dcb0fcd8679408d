// Atomic file replacement: stage a temporary file beside the destination,
// then rename it into place.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::system {

struct stagedFile {
    std::string temp;
    std::string destination;
    bool durable = false;

    // Renames temp over destination (and flushes the directory when durable).
    Status commit() const;
};

// Creates ".ovelix-<random>" (mode 0600, exclusively) in destination's
// directory, writes data (flushed when durable) and closes it. Nothing is left
// behind on failure.
Result<stagedFile> stageFile(std::string_view destination, std::string_view data, bool durable);

// Convenience for callers: stage, commit, and remove the temporary on every way out.
Status replaceFile(std::string_view destination, std::string_view data, bool durable);

}  // namespace ovelix::system
