#include "system/file_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/staged_file.h"
#include "system/whole_file.h"

namespace ovelix::system {

namespace {

// Only what differs from a file this process creates is set.
fileAccess accessOf(const struct stat& st) {
    fileAccess a;
    a.mode = st.st_mode & 07777;
    if (st.st_uid != ::geteuid()) a.uid = st.st_uid;
    if (st.st_gid != ::getegid()) a.gid = st.st_gid;
    return a;
}

}  // namespace

Result<fileBackup> backupFile(const std::string& path, std::size_t limit) {
    auto data = readWholeFile(path, limit);
    if (!data) {
        if (data.error().hasErrno(ENOENT)) return fileBackup{.path = path};
        return fail(data.error());
    }
    fileBackup b{.path = path, .content = std::move(*data)};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        b.mode = st.st_mode & 07777;
        b.uid = st.st_uid;
        b.gid = st.st_gid;
    }
    return b;
}

Status restoreFile(const fileBackup& backup) {
    if (!backup.content) {
        if (::unlink(backup.path.c_str()) != 0) {
            if (errno == ENOENT) return {};
            return fail(pathError("remove", backup.path, errno));
        }
        return syncParentDirectory(backup.path);
    }
    struct stat st {};
    fileAccess access;
    if (backup.mode) {
        st.st_mode = *backup.mode;
        st.st_uid = backup.uid == uid_t(-1) ? ::geteuid() : backup.uid;
        st.st_gid = backup.gid == gid_t(-1) ? ::getegid() : backup.gid;
        access = accessOf(st);
    } else if (::lstat(backup.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        access = accessOf(st);
    }
    return replaceFile(backup.path, *backup.content, true, access);
}

}  // namespace ovelix::system
