// Every test of this program runs in a private router corner: its own PID
// namespace (the program is its first process, so whatever a test starts
// ends with the program, however it ends), its own mount namespace (a tmpfs
// on /run, which also holds uci's default save directory, overlays on /etc
// and on /usr, where /usr/lib/ovelix/sing-box leads to the stand-in core)
// and a fresh network namespace per test (see fixture.h).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/process_registry.h"
#include "support/private_kernel.h"

namespace {

[[noreturn]] void die(const char* step) {
    std::fprintf(stderr, "corner: %s: %s\n", step, std::strerror(errno));
    std::exit(1);
}

void check(bool ok, const char* step) {
    if (!ok) die(step);
}

void overlay(const std::string& dir, const std::string& name) {
    const std::string base = "/run/.overlay-" + name;
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const std::string options = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    check(::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0, dir.c_str());
}

// Runs this program again as the first process of a new PID namespace with
// its own /proc: when the program ends, however it ends, the kernel ends
// every process left in the namespace.
void enterPidNamespace() {
    if (std::getenv("OVELIX_CORNER")) return;
    ::setenv("OVELIX_CORNER", "1", 1);
    std::ifstream in("/proc/self/cmdline");
    std::vector<std::string> args{"unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                                  std::filesystem::read_symlink("/proc/self/exe").string()};
    std::string arg;
    std::getline(in, arg, '\0');  // the program itself
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execvp("unshare", argv.data());
    die("exec unshare");
}

class corner : public testing::Environment {
public:
    // Runs in main before any test (and before any thread exists).
    void SetUp() override {
        check(::geteuid() == 0, "these tests need root");
        enterPidNamespace();
        check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
        check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
        check(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs /run");
        overlay("/etc", "etc");
        check(ovelix::ktest::linkStandinCore(), "core link");
        check(::mkdir("/run/work", 01777) == 0, "work dir");
        ::setenv("TMPDIR", "/run/work", 1);
        const std::string path = std::string(OVELIX_TESTBED_DIR) + "/bin:" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("UBUS_STANDIN_STATE", "/run/test-ubus-state.json", 1);
        // uci's pending changes in the private /run, never the machine's /tmp/.uci.
        ::setenv("UCI_STANDIN_SAVEDIR", "/run/test-uci-default", 1);
    }

    void TearDown() override {
        for (const auto& [key, entry] : ovelix::runtime::registeredProcesses())
            if (auto w = ovelix::runtime::adoptedProcess(key); w.stop) w.stop();
    }
};

[[maybe_unused]] testing::Environment* const registered = testing::AddGlobalTestEnvironment(new corner);

}  // namespace
