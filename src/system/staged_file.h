// Atomic file replacement: stage a temporary file beside the destination,
// then rename it into place.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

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

// Creates ".ovelix-<pid>-<start>-<random>" (mode 0600, exclusively) in
// destination's directory, gives it the mode and owner asked for, writes data
// (flushed when durable) and closes it. Nothing is left behind on failure. The name says which process wrote it
// (its PID and its start time in clock ticks since boot), so that a file
// left by a writer that was killed before its rename can be told from one
// that is still on its way.
Result<stagedFile> stageFile(std::string_view destination, std::string_view data, bool durable,
                             const fileAccess& access = {});

// Removes the staging files of this system in dir whose writer no longer
// runs: regular files ".ovelix-<pid>-<start>-<random>" whose PID is gone or
// now belongs to a process with another start time. With `unnamedToo`, also
// ".ovelix-<random>", as earlier versions named them without their writer:
// only for callers that know no writer of those versions can be at work.
// Other files are never touched. Returns the paths removed.
std::vector<std::string> removeAbandonedStaging(const std::string& dir, bool unnamedToo = false);

// A fresh directory "<prefix><pid>-<start>-<random>" (0700) under TMPDIR
// ("/tmp" when unset), named for the process that made it as staging files
// are; and the removal of such directories of this user whose maker no
// longer runs (killed before it could remove its own). Returns the paths
// removed.
Result<std::string> makeWriterDirectory(std::string_view prefix);
std::vector<std::string> removeAbandonedWriterDirectories(std::string_view prefix);

// Convenience for callers: stage, commit, and remove the temporary on every way out.
Status replaceFile(std::string_view destination, std::string_view data, bool durable,
                   const fileAccess& access = {});

// Flushes the directory that holds path, so that a rename or removal in it
// lasts.
Status syncParentDirectory(std::string_view path);

}  // namespace ovelix::system
