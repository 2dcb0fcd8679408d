#include "system/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace ovelix::system {

namespace {
// The runtime lock's descriptor, for the upgrade hand-over.
std::atomic<int> runtimeLock{-1};

// Closing releases the lock; the shared slot makes a second call a no-op
// whichever copy of the operation makes it.
unlockFn releaser(int fd, bool runtime) {
    auto slot = std::make_shared<std::atomic<int>>(fd);
    return unlockFn([slot, runtime] {
        int f = slot->exchange(-1);
        if (f < 0) return;
        if (runtime) {
            int expected = f;
            runtimeLock.compare_exchange_strong(expected, -1);
        }
        ::close(f);
    });
}
}  // namespace

int runtimeLockDescriptor() { return runtimeLock.load(); }

Result<unlockFn> adoptRuntimeLock(int fd) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(pathError("stat", "/var/run/ovelix-runtime.lock", errno));
    runtimeLock.store(fd);
    return releaser(fd, true);
}

Result<unlockFn> lockFile(std::string_view name) {
    std::string path = fmt::format("/var/run/ovelix-{}.lock", name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(pathError("open", path, errno));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return fail(errorf("ovelix {} is busy", name));
    }
    bool runtime = name == "runtime";
    if (runtime) runtimeLock.store(fd);
    return releaser(fd, runtime);
}

}  // namespace ovelix::system
