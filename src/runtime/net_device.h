// Network devices as the kernel lists them under /sys/class/net. Callers
// check the name against the interface pattern first.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace ovelix::runtime {

inline bool deviceExists(std::string_view name) {
    struct stat st{};
    return ::stat(("/sys/class/net/" + std::string(name)).c_str(), &st) == 0;
}

// The kernel's interface index of a device (/sys/class/net/<name>/ifindex),
// or 0 when there is no such device now (no device has index 0). A device
// deleted and created again under its old name gets a new index.
inline int deviceIndex(std::string_view name) {
    int fd = ::open(("/sys/class/net/" + std::string(name) + "/ifindex").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    int index = 0;
    if (n <= 0 || std::from_chars(buf, buf + n, index).ec != std::errc()) return 0;
    return index;
}

}  // namespace ovelix::runtime
