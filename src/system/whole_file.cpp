/*
 * Reads a descriptor or a path into a string under a byte bound, and writes a string into a new
 * file. readAtMost stops silently at its bound, so readWholeFile asks for one byte beyond its
 * limit and judges by the length that comes back. It also adds the path to the bare error of
 * readAtMost.
 */
#include "system/whole_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace ovelix::system {

Result<std::string> readAtMost(int fd, std::size_t most, std::optional<std::chrono::milliseconds> idle) {
    std::string data;
    // The size a file states is only a hint: /proc files say 0, sysfs
    // files 4096, devices nothing. What counts is what the reads return.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), most)));
    char buf[65536];
    while (data.size() < most) {
        // Never asking for more than is left keeps data from growing past `most`.
        std::size_t want = std::min(sizeof buf, most - data.size());
        if (idle) {
            // The wait starts anew before each read and after a signal, so `idle` bounds one
            // silence, not the whole transfer. The clamp keeps the count within poll's int.
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, int(std::min<std::chrono::milliseconds::rep>(idle->count(), 1 << 30)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail(errnoError(errno));
            }
            if (ready == 0) return fail(Error(fmt::format("no data for {} ms", idle->count()), ErrorKind::timeout, 0));
        }
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError(errno));
        }
        if (n == 0) break;
        // Past a mebibyte of a file of unknown size, room up to the bound at
        // once: pages not written yet cost nothing, where doubling leaves
        // every smaller copy behind in the heap.
        if (data.size() + std::size_t(n) > data.capacity()) {
            // Below a mebibyte the room at least doubles: 65536 bytes filling their capacity, with
            // 65536 more arriving, ask for 131072. The result is still cut to `most`.
            std::size_t next = data.size() < 1048576 ? std::max(data.capacity() * 2, data.size() + std::size_t(n)) : most;
            data.reserve(std::min(most, next));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    auto data = readAtMost(fd, limit + 1);
    ::close(fd);
    if (!data) return fail(pathError("read", path, data.error().code()));
    if (data->size() > limit)
        return fail(Error(fmt::format("file {} is larger than {} bytes", path, limit), ErrorKind::errnoValue, EFBIG));
    return data;
}

Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", path, errno));
    std::optional<Error> writeError;
    std::size_t done = 0;
    // write may take only part of the data, so each round goes on from the bytes already accepted.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeError = pathError("write", path, errno);
            break;
        }
        done += std::size_t(n);
    }
    std::optional<Error> closeError;
    // Closed after a failed write as well; a delayed write error may first show here, so its
    // result counts too.
    if (::close(fd) != 0) closeError = pathError("close", path, errno);
    if (auto joined = join(std::vector<std::optional<Error>>{writeError, closeError})) return fail(*joined);
    return {};
}

}  // namespace ovelix::system
