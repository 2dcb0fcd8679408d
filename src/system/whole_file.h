// Reading a whole file under a byte limit.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ovelix::system {

// The whole file, at most `limit` bytes: open and read errors as Go's
// *PathError texts; a longer file (or one that keeps growing, like /dev/zero)
// fails with "file <path> is larger than <limit> bytes" and errno EFBIG, after
// reading at most limit + 1 bytes.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit);

// The same through a descriptor already open for reading, from its current
// offset to its end; `path` names it in the errors. The descriptor stays open.
Result<std::string> readWholeDescriptor(int fd, const std::string& path, std::size_t limit);

}  // namespace ovelix::system
