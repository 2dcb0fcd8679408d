/*
 * Maps an upload key to a file in the temporary directory and opens, reads, removes or sweeps such
 * files. The three ways of opening go through openStaging, which records type, size and owner from
 * the descriptor, so later decisions rest on the file actually held. Creating and appending hand
 * those facts back unjudged, while opening for reading also turns down a wrong type, owner or
 * length. Reading stays on the held descriptor; removal goes by path again.
 */
#include "system/upload_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "system/temp_dir.h"
#include "system/whole_file.h"

namespace ovelix::system {

namespace {

// The default mode of 0 serves the callers that pass no O_CREAT, where open ignores it.
Result<uploadStaging> openStaging(std::string_view key, int flags, mode_t mode = 0) {
    uploadStaging f;
    f.path = uploadStagingPath(key);
    f.fd = fdGuard(::open(f.path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (f.fd.fd < 0) return fail(pathError("open", f.path, errno));
    struct stat st {};
    if (::fstat(f.fd.fd, &st) != 0) return fail(pathError("stat", f.path, errno));
    f.regular = S_ISREG(st.st_mode);
    // st_size is signed, so it is tested before the cast; anything but a regular file counts as 0
    // bytes.
    f.size = f.regular && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    f.owner = st.st_uid;
    return f;
}

}  // namespace

// With only these characters accepted, a valid key holds no slash or dot and stays a single name
// inside the directory.
bool validUploadKey(std::string_view key) {
    if (key.size() != 64) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string uploadStagingPath(std::string_view key) {
    // Appended in place: g++ 12 at -O3 misreports the copies of a chain of
    // string additions as overlapping (GCC bug 105329).
    std::string path = temporaryDirectory();
    if (!path.ends_with('/')) path += '/';
    path.append(uploadStagingPrefix).append(key);
    return path;
}

Result<uploadStaging> openUploadStaging(std::string_view key, std::size_t limit) {
    auto f = openStaging(key, O_RDONLY);
    if (!f) return f;
    // Tested before the owner, because ownUploadStaging is also false for a fifo or directory,
    // which would then be reported as another user's file.
    if (!f->regular) return fail(Error(fmt::format("{} is not a regular file", f->path), ErrorKind::errnoValue, EINVAL));
    // Root takes what it reads here as its own: not a file someone else put there.
    if (!ownUploadStaging(*f))
        return fail(Error(fmt::format("{} belongs to another user", f->path), ErrorKind::errnoValue, EPERM));
    if (f->size > limit)
        return fail(Error(fmt::format("file {} is larger than {} bytes", f->path, limit), ErrorKind::errnoValue, EFBIG));
    return f;
}

Result<std::string> readUploadStaging(const uploadStaging& file, std::size_t limit) {
    // The extra byte tells a full file from a longer one: with a limit of 10, 10 bytes pass and 11
    // fail.
    auto data = readAtMost(file.fd.fd, limit + 1);
    if (!data) return fail(pathError("read", file.path, data.error().code()));
    if (data->size() > limit)
        return fail(Error(fmt::format("file {} is larger than {} bytes", file.path, limit), ErrorKind::errnoValue, EFBIG));
    return data;
}

Result<uploadStaging> createUploadStaging(std::string_view key) {
    return openStaging(key, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600);
}

Result<uploadStaging> appendUploadStaging(std::string_view key) { return openStaging(key, O_WRONLY | O_APPEND); }

Status removeUploadStaging(const uploadStaging& file) {
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", file.path, errno));
    return {};
}

bool ownUploadStaging(const uploadStaging& file) { return file.regular && file.owner == ::geteuid(); }

void removeStaleUploadStaging(std::chrono::seconds age) {
    const std::string dir = temporaryDirectory();
    DIR* listing = ::opendir(dir.c_str());  // close-on-exec in the C library
    if (!listing) return;
    struct closeListing {
        DIR* d;
        ~closeListing() { ::closedir(d); }
    } closing{listing};
    // This descriptor belongs to the stream and is closed with it by closedir.
    const int dirFd = ::dirfd(listing);
    const uid_t self = ::geteuid();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(uploadStagingPrefix)) continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
        // Whole seconds are compared: with an age of 3600, a file written 3600 seconds ago stays
        // and one of 3601 goes.
        if (now.tv_sec - st.st_mtim.tv_sec <= age.count()) continue;
        // Only the name goes; in the sticky temporary directory nobody else
        // can have replaced this user's file since it was examined.
        (void)::unlinkat(dirFd, entry->d_name, 0);
    }
}

}  // namespace ovelix::system
