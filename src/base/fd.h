// An owned file descriptor, closed when its scope ends.
#pragma once

#include <unistd.h>

namespace ovelix {

struct fdGuard {
    int fd = -1;
    fdGuard() = default;
    explicit fdGuard(int f) : fd(f) {}
    fdGuard(const fdGuard&) = delete;
    fdGuard& operator=(const fdGuard&) = delete;
    fdGuard(fdGuard&& o) noexcept : fd(o.release()) {}
    fdGuard& operator=(fdGuard&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.release();
        }
        return *this;
    }
    ~fdGuard() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Gives the descriptor up without closing it.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace ovelix
