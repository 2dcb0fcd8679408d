/*
 * Creates directory chains from the outermost missing parent inward and deletes whole trees, with
 * errors that name the path.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace ovelix::core {

Status makeDirectories(const std::string& path, mode_t mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(pathError("mkdir", path, ENOTDIR));
    }
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    // For "/a/b/" start lands on the b, so the parent is "/a"; a start of 0 or 1 means there is no
    // parent to create.
    if (start > 1) {
        if (auto parent = makeDirectories(path.substr(0, start - 1), mode); !parent) return parent;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int e = errno;
        // Another process may have made the directory since the stat above, which counts as
        // success. The errno of mkdir is saved first because lstat can overwrite it.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(pathError("mkdir", path, e));
    }
    return {};
}

Status removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(pathError("unlinkat", path, ec.value()));
    return {};
}

}  // namespace ovelix::core
