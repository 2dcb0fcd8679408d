// Backups of files that a rollback puts back: what a file under /etc held
// before a change (its bytes, or that it did not exist), and the atomic
// restore of that state.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace ovelix::system {

struct fileBackup {
    std::string path;
    std::optional<std::string> content;  // nothing: there was no file
    // The mode and owner the file had; nothing: those of the regular file
    // there at the restore, and for none mode 0600 and the caller's owner.
    std::optional<mode_t> mode;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// The file's bytes (at most `limit`, readWholeFile's errors beyond), mode and
// owner, or its absence when it does not exist.
Result<fileBackup> backupFile(const std::string& path, std::size_t limit);

// Puts the file back as the backup holds it. Bytes are written to a new file
// beside it (with the backup's mode and owner), flushed, and renamed over it
// (the directory flushed after), so the path shows the old or the restored
// bytes, never a part. A backup of absence removes the file; one already
// gone is no error.
Status restoreFile(const fileBackup& backup);

}  // namespace ovelix::system
