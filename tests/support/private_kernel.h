// A private kernel for tests that call the runtime's functions directly: the
// test process gets a mount namespace of its own once (/ private, a tmpfs on
// /run) and a fresh network namespace per test, with /sys remounted so that
// /sys/class/net shows the test's own devices; uci's default save directory
// is /run/test-uci-default. `nft` on PATH is a thin wrapper that logs every
// call before running the real tool, and the stand-ins of testbed/bin come
// first. `linkStandinCore` adds an overlay on /usr in
// which /usr/lib/ovelix/sing-box leads to the stand-in proxy core.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "system/command.h"

namespace ovelix::ktest {

inline const std::string nftLog = "/run/test-nft-calls.log";
inline const std::string ubusState = "/run/test-ubus-state.json";
inline const std::string ubusLog = "/run/test-ubus-calls.log";
inline const std::string uciSaveDir = "/run/test-uci-default";

// Runs a shell script; a failure fails the test and gives "".
inline std::string sh(const std::string& script) {
    auto out = system::command("", "sh", {"-c", script});
    EXPECT_TRUE(out) << script << ": " << (out ? "" : out.error().text());
    return out ? *out : "";
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The nft calls logged since the last reset, one argument line each.
inline std::string nftCalls() { return readText(nftLog); }
inline void resetNftCalls() { std::ofstream(nftLog, std::ios::trunc); }

inline void ubusReplies(const std::string& objects) {
    std::ofstream(ubusState, std::ios::trunc) << "{\"objects\":" << objects << "}";
}

// Inside a private mount namespace: /usr becomes an overlay (its changes in a
// tmpfs of their own), once per namespace. Returns false when a step fails.
inline bool overlayUsr() {
    if (std::filesystem::exists("/run/.usr-overlay/upper")) return true;
    std::filesystem::create_directories("/run/.usr-overlay");
    if (mount("tmpfs", "/run/.usr-overlay", "tmpfs", 0, "mode=0755") != 0) return false;
    std::filesystem::create_directories("/run/.usr-overlay/upper");
    std::filesystem::create_directories("/run/.usr-overlay/work");
    return mount("overlay", "/usr", "overlay", 0,
                 "lowerdir=/usr,upperdir=/run/.usr-overlay/upper,workdir=/run/.usr-overlay/work") == 0;
}

// Inside a private mount namespace: /usr becomes an overlay (overlayUsr)
// holding /usr/lib/ovelix/sing-box, which leads to the given program, or by
// default to a copy of the stand-in core in the overlay's tmpfs: whatever the
// code under test does through the link (replacing what it leads to, say)
// cannot change the source tree. Returns false when a step fails.
inline bool linkStandinCore(const std::string& program = "") {
    if (!overlayUsr()) return false;
    std::string target = program;
    if (target.empty()) {
        target = "/run/.usr-overlay/standin/sing-box";
        if (!std::filesystem::exists(target)) {
            std::error_code ec;
            std::filesystem::copy(std::string(OVELIX_TESTBED_DIR) + "/sing-box", "/run/.usr-overlay/standin",
                                  std::filesystem::copy_options::recursive, ec);
            if (ec) return false;
        }
    }
    std::filesystem::create_directories("/usr/lib/ovelix");
    return symlink(target.c_str(), "/usr/lib/ovelix/sing-box") == 0;
}

// Inside a private mount namespace: /etc becomes an overlay (its changes in a
// tmpfs of their own), so a test can write /etc/config/... and link
// stand-ins such as /etc/init.d/firewall. Returns false when a step fails.
inline bool overlayEtc() {
    std::filesystem::create_directories("/run/.etc-overlay");
    if (mount("tmpfs", "/run/.etc-overlay", "tmpfs", 0, "mode=0755") != 0) return false;
    std::filesystem::create_directories("/run/.etc-overlay/upper");
    std::filesystem::create_directories("/run/.etc-overlay/work");
    return mount("overlay", "/etc", "overlay", 0,
                 "lowerdir=/etc,upperdir=/run/.etc-overlay/upper,workdir=/run/.etc-overlay/work") == 0;
}

// Inside an overlay on /etc: the init scripts the system reloads lead to
// their stand-ins (/etc/init.d/firewall, and dnsmasq and odhcpd, both
// testbed/bin/init-service). Returns false when a link cannot be made.
inline bool linkInitStandins() {
    std::error_code ec;
    std::filesystem::create_directories("/etc/init.d", ec);
    for (auto [name, standin] : {std::pair{"firewall", "firewall"}, {"dnsmasq", "init-service"},
                                 {"odhcpd", "init-service"}}) {
        const std::string link = std::string("/etc/init.d/") + name;
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(std::string(OVELIX_TESTBED_DIR) + "/bin/" + standin, link, ec);
        if (ec) return false;
    }
    return true;
}

class privateKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(geteuid(), 0u) << "these tests need root";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        std::filesystem::create_directories("/run/test-bin");
        std::string realNft;
        for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
            if (access((std::string(dir) + "/nft").c_str(), X_OK) == 0) {
                realNft = std::string(dir) + "/nft";
                break;
            }
        ASSERT_FALSE(realNft.empty()) << "nft not found";
        {
            std::ofstream w("/run/test-bin/nft");
            w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << nftLog << "\nexec " << realNft << " \"$@\"\n";
        }
        std::filesystem::permissions("/run/test-bin/nft", std::filesystem::perms(0755));
        std::string path = "/run/test-bin:" + std::string(OVELIX_TESTBED_DIR) + "/bin:" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("UBUS_STANDIN_STATE", ubusState.c_str(), 1);
        setenv("UBUS_STANDIN_LOG", ubusLog.c_str(), 1);
        // uci's pending changes in the private /run, never the machine's /tmp/.uci.
        setenv("UCI_STANDIN_SAVEDIR", uciSaveDir.c_str(), 1);
    }

    // Each test gets fresh network state: devices, routes and tables of its own.
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
        sysMounted_ = true;
        // No generated link-local addresses, so the IPv6 routes are exactly
        // the ones a test adds.
        std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1";
        sh("ip link set lo up");
        resetNftCalls();
        ubusReplies("{}");
        std::ofstream(ubusLog, std::ios::trunc);
    }

    void TearDown() override {
        sh("ip -all netns delete 2>/dev/null; true");
        if (sysMounted_) umount2("/sys", MNT_DETACH);
    }

private:
    bool sysMounted_ = false;
};

}  // namespace ovelix::ktest
