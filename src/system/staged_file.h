// Atomic file replacement: stage a temporary file beside the destination,
// then rename it into place.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <sys/types.h>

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

// Lexical clean-up of a path (Go's filepath.Clean): repeated slashes, "."
// and ".." resolved as far as the text allows, "." for nothing.
std::string cleanPath(std::string_view path);

// A new file dir/<prefix><random><suffix>, created exclusively (so never
// through a link) for reading and writing with mode 0600 before the umask,
// close-on-exec; a name already taken is tried again with another random
// part. The caller closes the descriptor.
struct createdFile {
    int fd = -1;
    std::string path;
};
Result<createdFile> createExclusiveFile(const std::string& dir, std::string_view prefix, std::string_view suffix);

// Mode and owner of a staged file: 0600 and the caller's own by default; an
// owner of -1 is left as created.
struct fileAccess {
    mode_t mode = 0600;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// Creates ".ovelix-<random>" (mode 0600, exclusively) in destination's
// directory, gives it the mode and owner asked for, writes data (flushed when
// durable) and closes it. Nothing is left behind on failure.
Result<stagedFile> stageFile(std::string_view destination, std::string_view data, bool durable,
                             const fileAccess& access = {});

// Convenience for callers: stage, commit, and remove the temporary on every way out.
Status replaceFile(std::string_view destination, std::string_view data, bool durable,
                   const fileAccess& access = {});

// Flushes the directory that holds path, so that a rename or removal in it
// lasts.
Status syncParentDirectory(std::string_view path);

}  // namespace ovelix::system
