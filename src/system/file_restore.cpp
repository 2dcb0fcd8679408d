#include "system/file_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/staged_file.h"
#include "system/whole_file.h"

namespace ovelix::system {

Result<fileBackup> backupFile(const std::string& path, std::size_t limit) {
    auto data = readWholeFile(path, limit);
    if (data) return fileBackup{path, std::move(*data)};
    if (data.error().hasErrno(ENOENT)) return fileBackup{path, std::nullopt};
    return fail(data.error());
}

Status restoreFile(const fileBackup& backup) {
    if (!backup.content) {
        if (::unlink(backup.path.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return fail(pathError("remove", backup.path, errno));
        }
        return syncParentDirectory(backup.path);
    }
    fileAccess access;
    struct stat st {};
    if (::lstat(backup.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        access.mode = st.st_mode & 07777;
        if (st.st_uid != ::geteuid()) access.uid = st.st_uid;
        if (st.st_gid != ::getegid()) access.gid = st.st_gid;
    }
    return replaceFile(backup.path, *backup.content, true, access);
}

}  // namespace ovelix::system
