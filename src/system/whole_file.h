// Reading a whole file under a byte limit.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::system {

// The whole file, at most `limit` bytes: open and read errors as Go's
// *PathError texts; a longer file (or one that keeps growing, like /dev/zero)
// fails with "file <path> is larger than <limit> bytes" and errno EFBIG, after
// reading at most limit + 1 bytes.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit);

// What an open descriptor yields up to its end or `most` bytes, whichever
// comes first, in chunks: memory follows what is read, not the bound. A read
// error is the bare errno error (kind errno). With `idle`, a descriptor that
// yields no byte for that long (a stalled pipe or socket) fails with an error
// of kind timeout, "no data for N ms".
Result<std::string> readAtMost(int fd, std::size_t most,
                               std::optional<std::chrono::milliseconds> idle = std::nullopt);

// Writes the whole text into a new file of the mode (created exclusively,
// close-on-exec, never through a link); the open, write or close error as
// Go's *PathError texts, write and close joined.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace ovelix::system
