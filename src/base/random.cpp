#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace ovelix {

Status randomBytes(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(wrap(errnoError(errno), "read random bytes"));
        }
        got += std::size_t(n);
    }
    return {};
}

}  // namespace ovelix
