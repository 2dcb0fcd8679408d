#include "system/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "system/temp_dir.h"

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

constexpr std::string_view stagingPrefix = ".ovelix-";

// "<pid>-<start>-" of this process, or nothing when its start time cannot be
// read (then the name says nothing of its writer, as earlier versions' names
// did). Looked up again after a fork, since the child is another writer.
std::string writerTag() {
    struct tag {
        pid_t pid = 0;
        std::string text;
    };
    thread_local tag cached;
    const pid_t pid = ::getpid();
    if (cached.pid != pid || cached.text.empty()) {
        auto started = proc::processStartTime(pid);
        cached = {pid, started ? fmt::format("{}-{}-", pid, *started) : std::string()};
    }
    return cached.text;
}

template <class T>
std::optional<T> decimal(std::string_view s) {
    T n{};
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

// Whether a staging file of this name may go: its writer has gone, or (with
// `unnamedToo`) the name does not say who wrote it.
bool abandoned(std::string_view name, bool unnamedToo, std::string_view prefix = stagingPrefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const auto first = name.find('-');
    if (first == std::string_view::npos) return unnamedToo && decimal<std::uint64_t>(name).has_value();
    const auto second = name.find('-', first + 1);
    if (second == std::string_view::npos) return false;
    auto pid = decimal<pid_t>(name.substr(0, first));
    auto started = decimal<std::uint64_t>(name.substr(first + 1, second - first - 1));
    if (!pid || *pid <= 0 || !started || !decimal<std::uint64_t>(name.substr(second + 1))) return false;
    // A PID that runs with the same start time is the same process.
    return proc::processStartTime(*pid) != started;
}

}  // namespace

std::vector<std::string> removeAbandonedStaging(const std::string& dir, bool unnamedToo) {
    std::vector<std::string> removed;
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return removed;
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return removed;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!abandoned(name, unnamedToo)) continue;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dirFd, e->d_name, 0) == 0) removed.push_back(inDirectory(dir, name));
    }
    ::closedir(d);
    return removed;
}

Result<std::string> makeWriterDirectory(std::string_view prefix) {
    return makeTemporaryDirectory(std::string(prefix) + writerTag());
}

std::vector<std::string> removeAbandonedWriterDirectories(std::string_view prefix) {
    std::vector<std::string> removed;
    const std::string root = temporaryDirectory();
    DIR* d = ::opendir(root.c_str());
    if (!d) return removed;
    const int dirFd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!abandoned(name, false, prefix)) continue;
        // Only a directory of our own: /tmp is everyone's.
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        const std::string path = inDirectory(root, name);
        std::error_code ec;
        if (std::filesystem::remove_all(path, ec) != std::uintmax_t(-1) && !ec) removed.push_back(path);
    }
    ::closedir(d);
    return removed;
}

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
    auto created = createExclusiveFile(directoryOf(destination), std::string(stagingPrefix) + writerTag(), "");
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
