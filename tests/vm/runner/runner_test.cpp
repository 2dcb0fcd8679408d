// The guest runner (testbed/vm/run) seen from this machine: what reaches the
// command, what comes back, that nothing of the guest stays here, and that a
// hanging command is stopped at its limit with nothing left running.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string runner = std::string(OVELIX_TESTBED_DIR) + "/vm/run";

// Starts the runner with these arguments and returns its status, stdout and stderr. `limit` is the
// caller's own bound on the whole run, separate from the `-t` limit the runner applies to the
// guest command.
shellResult run(std::vector<std::string> args, std::chrono::milliseconds limit = 600s,
                std::vector<std::string> extraEnvironment = {}) {
    // With no extras `env` stays empty. Otherwise it is a full list: this process's variables
    // first, then the extras, so a name set in both appears twice with the inherited value ahead.
    std::optional<std::vector<std::string>> env;
    if (!extraEnvironment.empty()) {
        env.emplace();
        for (char** e = environ; *e; ++e) env->push_back(*e);
        env->insert(env->end(), extraEnvironment.begin(), extraEnvironment.end());
    }
    return runProgram(runner, std::move(args), limit, "", std::move(env));
}

// A directory of this machine for one test, removed at the end.
struct scratch {
    std::string path;
    scratch() {
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer. If it fails, `path`
        // stays empty, which the tests assert against before using it.
        std::string t = (fs::temp_directory_path() / "ovelix-vm-test.XXXXXX").string();
        if (mkdtemp(t.data())) path = t;
    }
    ~scratch() {
        // The error_code overload keeps remove_all from throwing out of the destructor, which
        // would end the test program.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// A missing file reads as an empty string, so a result the guest never wrote shows up as a failed
// expectation.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A /proc file of a process that may end while it is read (then: what was read).
std::string readProcFile(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    // Proc files report a size of 0, so this reads until end of file. An error, such as the
    // process having gone, also ends the loop and keeps the earlier chunks.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    close(fd);
    return out;
}

// Processes of this machine whose command line mentions `text`.
std::vector<std::string> processesMentioning(const std::string& text) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        // Process directories in /proc start with a digit; this passes over entries such as `self`
        // and `net`.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmd = readProcFile(std::string("/proc/") + e->d_name + "/cmdline");
        // The kernel separates the arguments with NUL bytes. As spaces, they let `text` match
        // across several words.
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(text) != std::string::npos) found.push_back(std::string(e->d_name) + ": " + cmd);
    }
    closedir(d);
    return found;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. 77 is the status the runner gives when no guest can boot.
#define SKIP_WHEN_NO_GUEST(r) \
    if ((r).status == 77) GTEST_SKIP() << (r).err

TEST(vmRunner, CommandGetsItsWordsDirectoryAndEnvironmentAndItsStatusAndOutputComeBack) {
    scratch work, results;
    ASSERT_FALSE(work.path.empty());
    ASSERT_FALSE(results.path.empty());
    std::string probe = "/usr/ovelix-vm-probe-" + std::to_string(getpid());
    // `$HOME` must arrive unexpanded and the empty word must survive: printf repeats its format
    // per argument, giving `a|b c||$HOME|`. `wrote` appears only if both touches succeeded in the
    // guest, which gives the later checks for absent files their meaning.
    auto r = run({"-C", work.path, "-w", results.path, "-e", "GREETING=it's here", "--", "sh", "-c",
                  "printf '%s|' \"$@\"; echo; pwd; echo \"$GREETING\"; echo oops >&2; "
                  "grep -o 'ovelix.guest=1' /proc/cmdline; uname -r > " +
                      results.path + "/kernel; touch " + probe + " /etc/ovelix-vm-probe && echo wrote; exit 7",
                  "sh", "a", "b c", "", "$HOME"});
    SKIP_WHEN_NO_GUEST(r);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "a|b c||$HOME|\n" + work.path + "\nit's here\novelix.guest=1\nwrote\n");
    EXPECT_NE(r.err.find("oops\n"), std::string::npos) << r.err;
    // The guest runs a kernel of its own, writes through to the share only.
    std::string kernel = readText(results.path + "/kernel");
    EXPECT_FALSE(kernel.empty());
    EXPECT_FALSE(fs::exists(probe));
    EXPECT_FALSE(fs::exists("/etc/ovelix-vm-probe"));
    // The runner got this path as its `-w` argument, so a leftover process would still show it in
    // its command line.
    EXPECT_TRUE(processesMentioning(results.path).empty());
}

TEST(vmRunner, RunsATestProgramOfThisBuildInsideTheGuest) {
    scratch results;
    ASSERT_FALSE(results.path.empty());
    // The XML report is written inside the guest and read back here through the shared directory.
    auto r = run({"-C", OVELIX_BINARY_DIR, "-w", results.path, "--", std::string(OVELIX_BINARY_DIR) + "/unit_base",
                  "--gtest_filter=*Quote*", "--gtest_output=xml:" + results.path + "/base.xml"});
    SKIP_WHEN_NO_GUEST(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out;
    std::string xml = readText(results.path + "/base.xml");
    EXPECT_NE(xml.find("<testsuites"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
}

TEST(vmRunner, HangingCommandIsStoppedAtItsTimeLimitAndNothingIsLeftRunning) {
    // Nothing is written here; the unique path just marks the runner's command line for the
    // process search below.
    scratch marker;
    ASSERT_FALSE(marker.path.empty());
    // It ignores SIGTERM, so the limit has to end it with SIGKILL.
    auto r = run({"-t", "2", "-w", marker.path, "--", "sh", "-c", "trap '' TERM; echo started; while :; do sleep 1; done"});
    SKIP_WHEN_NO_GUEST(r);
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.out, "started\n");
    EXPECT_NE(r.err.find("'sh' was stopped at its time limit of 2 s"), std::string::npos) << r.err;
    EXPECT_TRUE(processesMentioning(marker.path).empty());
}

// No skip here: the kernel version named does not exist, so 77 is the expected result on any
// machine.
TEST(vmRunner, SaysPlainlyWhenNoGuestCanBoot) {
    auto r = run({"--", "true"}, 30s, {"OVELIX_VM_KVER=0.0.0-absent"});
    EXPECT_EQ(r.status, 77);
    EXPECT_NE(r.err.find("vm: the guest cannot boot on this machine: no kernel /boot/vmlinuz-0.0.0-absent"),
              std::string::npos)
        << r.err;
    r = run({"--check"}, 30s, {"OVELIX_VM_KVER=0.0.0-absent"});
    EXPECT_EQ(r.status, 77);
}

// Status 2 rather than 77 shows that the arguments are checked before the guest is considered, so
// no skip is needed.
TEST(vmRunner, RefusesAMalformedRequestBeforeBooting) {
    auto r = run({"-t", "soon", "--", "true"}, 30s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the time limit must be a whole number of seconds"), std::string::npos) << r.err;
    // A variable name cannot start with a digit.
    r = run({"-e", "1BAD=x", "--", "true"}, 30s);
    EXPECT_EQ(r.status, 2);
    r = run({}, 30s);
    EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace ovelix::test
