// A request on a descriptor, as standard input carries it to a call.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

namespace ovelix::store::test {

struct requestInput {
    int fd = -1;
    explicit requestInput(std::string_view text) : fd(::memfd_create("request", MFD_CLOEXEC)) {
        std::size_t done = 0;
        while (fd >= 0 && done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
    }
    requestInput(const requestInput&) = delete;
    requestInput& operator=(const requestInput&) = delete;
    ~requestInput() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace ovelix::store::test
