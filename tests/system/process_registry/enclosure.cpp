// Every test of this program runs in a private router corner: its own network
// namespace (loopback up, so ports never clash with anything else on the
// machine), its own mount namespace with a private /run (the source tree may
// lie under /tmp, so /tmp stays visible) and an overlay on /usr in which
// /usr/lib/ovelix/sing-box points at the stand-in core. The
// namespaces end with the process; the host's files are never touched.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/process_registry.h"
#include "support/private_kernel.h"

namespace {

[[noreturn]] void die(const char* step) {
    std::fprintf(stderr, "enclosure: %s: %s\n", step, std::strerror(errno));
    std::exit(1);
}

void check(bool ok, const char* step) {
    if (!ok) die(step);
}

void loopbackUp() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(s >= 0, "socket");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    check(::ioctl(s, SIOCGIFFLAGS, &req) == 0, "SIOCGIFFLAGS lo");
    req.ifr_flags |= IFF_UP;
    check(::ioctl(s, SIOCSIFFLAGS, &req) == 0, "SIOCSIFFLAGS lo");
    ::close(s);
}

class enclosure : public testing::Environment {
public:
    // Runs in main before any test (and before any thread exists).
    void SetUp() override {
        check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
        check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
        check(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs /run");
        check(ovelix::ktest::linkStandinCore(), "core link");
        check(::mkdir("/run/work", 01777) == 0, "work dir");
        ::setenv("TMPDIR", "/run/work", 1);
        loopbackUp();
    }

    // A test that failed half-way may have left a worker registered: stop it,
    // so that nothing outlives the test program.
    void TearDown() override {
        for (const auto& [key, entry] : ovelix::runtime::registeredProcesses())
            if (auto w = ovelix::runtime::adoptedProcess(key); w.stop) w.stop();
    }
};

[[maybe_unused]] testing::Environment* const registered = testing::AddGlobalTestEnvironment(new enclosure);

}  // namespace
