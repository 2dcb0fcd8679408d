#include "system/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace ovelix::system {

std::string cleanPath(std::string_view path) {
    bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t dotdots = 0;  // leading ".." of a relative path that stay
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.size() > dotdots) parts.pop_back();
            else if (!rooted) {
                parts.push_back(part);
                ++dotdots;
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

namespace {

// The directory part of a path, cleaned ("." when there is none).
std::string directoryOf(std::string_view path) {
    auto slash = path.rfind('/');
    return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

// A name in a directory, with no doubled slash after the root.
std::string inDirectory(const std::string& dir, std::string_view name) {
    return (dir.ends_with('/') ? dir : dir + "/") + std::string(name);
}

// A random decimal suffix; creation is exclusive and retried on a collision.
std::string randomSuffix() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::to_string(std::uniform_int_distribution<std::uint32_t>{}(rng));
}

}  // namespace

Result<createdFile> createExclusiveFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    std::string path;
    int fd = -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        path = inDirectory(dir, std::string(prefix) + randomSuffix() + std::string(suffix));
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fail(pathError("open", path, errno));
    return createdFile{fd, path};
}

Result<stagedFile> stageFile(std::string_view destination, std::string_view data, bool durable,
                             const fileAccess& access) {
    auto created = createExclusiveFile(directoryOf(destination), ".ovelix-", "");
    if (!created) return fail(created.error());
    const int fd = created->fd;
    const std::string temp = created->path;

    std::optional<Error> writeErr;
    // On the descriptor, before any byte is in the file: the mode the umask
    // may have narrowed, and the owner.
    if ((access.uid != uid_t(-1) || access.gid != gid_t(-1)) && ::fchown(fd, access.uid, access.gid) != 0)
        writeErr = pathError("chown", temp, errno);
    if (!writeErr && access.mode != 0600 && ::fchmod(fd, access.mode) != 0) writeErr = pathError("chmod", temp, errno);
    std::size_t done = 0;
    while (!writeErr && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeErr = pathError("write", temp, errno);
            break;
        }
        done += std::size_t(n);
    }
    if (!writeErr && durable && ::fsync(fd) != 0) writeErr = pathError("sync", temp, errno);
    std::optional<Error> closeErr;
    if (::close(fd) != 0) closeErr = pathError("close", temp, errno);
    if (writeErr || closeErr) {
        ::unlink(temp.c_str());
        return fail(*join(std::vector<std::optional<Error>>{writeErr, closeErr}));
    }
    return stagedFile{temp, std::string(destination), durable};
}

Status stagedFile::commit() const {
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        int e = errno;
        // Go's *LinkError: "rename old new: cause".
        return fail(Error(fmt::format("rename {} {}: {}", temp, destination, errnoText(e)), ErrorKind::plain, 0,
                          {errnoError(e)}));
    }
    if (!durable) return {};
    return syncParentDirectory(destination);
}

Status syncParentDirectory(std::string_view path) {
    std::string dir = directoryOf(path);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", dir, errno));
    std::optional<Error> syncErr;
    if (::fsync(fd) != 0) syncErr = pathError("sync", dir, errno);
    ::close(fd);
    if (syncErr) return fail(*syncErr);
    return {};
}

Status replaceFile(std::string_view destination, std::string_view data, bool durable, const fileAccess& access) {
    auto staged = stageFile(destination, data, durable, access);
    if (!staged) return fail(staged.error());
    auto committed = staged->commit();
    // After a failed rename the temporary is still there. (After a good one
    // its name may already belong to someone else's new file: leave it.)
    if (!committed && committed.error().text().starts_with("rename "))
        ::unlink(staged->temp.c_str());
    return committed;
}

}  // namespace ovelix::system
