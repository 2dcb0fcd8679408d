/*
 * Picks the temporary directory and makes fresh directories in it, relying on mkdir to refuse a
 * name already taken.
 */
#include "system/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

namespace ovelix::system {

std::string temporaryDirectory() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

Result<std::string> makeTemporaryDirectory(std::string_view prefix) {
    const std::string root = temporaryDirectory();
    const std::string base = root + (root.ends_with('/') ? "" : "/") + std::string(prefix);
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        std::string path = base + std::to_string(std::uniform_int_distribution<std::uint32_t>{}(random));
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        const int e = errno;
        // A taken name draws another number, up to 10001 tries in all.
        if (e == EEXIST && attempt < 10000) continue;
        struct stat st {};
        // mkdir gives ENOENT also when a directory named inside the prefix is missing, so stat
        // finds out whether the root itself is absent.
        if (e == ENOENT && ::stat(root.c_str(), &st) != 0 && errno == ENOENT)
            return fail(pathError("stat", root, ENOENT));
        return fail(pathError("mkdir", path, e));
    }
}

}  // namespace ovelix::system
