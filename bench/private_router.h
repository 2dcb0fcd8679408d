// For benchmarks that run the system's code in this process on a router's
// fixed paths: private mount and network namespaces (/ private, a tmpfs on
// /run, an overlay on /etc, optionally one on /usr with the stand-in proxy
// core behind the core link), TMPDIR in /run/work and the stand-ins of
// testbed/bin first on PATH. Nothing reaches this machine's files, routes or
// firewall. Needs root; call once per process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ovelix::bench {

inline bool overlayOn(const std::string& dir) {
    const std::string base = "/run/.overlay-" + dir;
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const std::string options = "lowerdir=/" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    return ::mount("overlay", ("/" + dir).c_str(), "overlay", 0, options.c_str()) == 0;
}

inline bool enterPrivateRouter(bool withCore) {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    if (!overlayOn("etc")) return false;
    if (withCore) {
        if (!overlayOn("usr")) return false;
        std::filesystem::create_directories("/usr/lib/ovelix");
        std::filesystem::remove("/usr/lib/ovelix/sing-box");
        std::filesystem::create_symlink(std::string(OVELIX_TESTBED_DIR) + "/sing-box/sing-box",
                                        "/usr/lib/ovelix/sing-box");
    }
    std::filesystem::create_directories("/run/work");
    ::setenv("TMPDIR", "/run/work", 1);
    const std::string path = std::string(OVELIX_TESTBED_DIR) + "/bin:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    return true;
}

}  // namespace ovelix::bench
