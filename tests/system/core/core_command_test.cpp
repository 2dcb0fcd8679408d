// `ovelix prepare-core` and `ovelix core-status` in a sandboxed router: the
// bundle at /usr/share/ovelix/core is made from a stand-in core variant, the
// private core lands in /var/run/ovelix-core and the core link follows it.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "system/command.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

// Runs the real command line in a sandboxed router and judges it by exit status, the exact text on
// both output streams and the core link it leaves behind. The fixture writes a minimal
// configuration, and a test that needs a core builds a bundle, whose digest then predicts the
// directory the link must point into. Failure cases compare the link with its earlier text, since
// a refused core must not disturb the one in use.
const std::string makeBundle = std::string(OVELIX_TESTBED_DIR) + "/sing-box/make-bundle";
const std::string holder = std::string(OVELIX_BINARY_DIR) + "/testbed/lock-holder";

// Strips newlines and spaces from the end alone, so that command output can be compared or spliced
// into a path. Empty input stays empty.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

class CoreCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running against a router that did not
        // open.
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","rules":[]})"));
    }
    // The bundle of a variant at the router's bundle path; its digest.
    std::string bundle(const std::string& options = "") {
        // The options go into a shell line unquoted, so a caller quotes what the shell must not
        // expand, as in --faults '*:no-reload'.
        auto r = router.run(makeBundle + " " + options + " /usr/share/ovelix/core");
        // Not an ASSERT, which cannot be used in a function that returns a value. After a failed
        // build the test goes on with whatever was printed.
        EXPECT_EQ(r.status, 0) << r.err;
        return trimmed(r.out);
    }
    std::string linkText() { return trimmed(router.run("readlink /usr/lib/ovelix/sing-box").out); }

    sandbox router;
};

TEST_F(CoreCommand, PrepareCoreLinksTheVerifiedPrivateCoreAndCoreStatusReportsIt) {
    std::string digest = bundle();
    auto prepared = router.run("ovelix prepare-core", 60s);
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(prepared.out, "");
    EXPECT_EQ(prepared.err, "");
    EXPECT_EQ(linkText(), "/var/run/ovelix-core/" + digest + "/sing-box");
    // stat prints one line per path: the run directory and the digest's directory below it are
    // both open to their owner alone.
    EXPECT_EQ(router.run("stat -c %a /var/run/ovelix-core /var/run/ovelix-core/" + digest).out, "700\n700\n");

    auto status = router.run("ovelix core-status");
    EXPECT_EQ(status.status, 0) << status.err;
    // /var/run is a link to /run: the path is resolved through every link.
    EXPECT_EQ(status.out, R"({"minimum":"1.14.4","path":"/run/ovelix-core/)" + digest +
                              R"(/sing-box","version":"1.14.4"})" "\n");

    // Prepared again with the same bundle, the link stays as it is.
    auto again = router.run("ovelix prepare-core", 60s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(linkText(), "/var/run/ovelix-core/" + digest + "/sing-box");
}

TEST_F(CoreCommand, ANewBundleReplacesTheLinkedCoreAndItsDirectory) {
    std::string first = bundle("--name first");
    ASSERT_EQ(router.run("ovelix prepare-core", 60s).status, 0);
    // The version changes along with the name, so the status below can show 1.15.2 only by asking
    // the new core.
    std::string second = bundle("--name second --version 1.15.2");
    auto prepared = router.run("ovelix prepare-core", 60s);
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(linkText(), "/var/run/ovelix-core/" + second + "/sing-box");
    // The listing is exactly one name: the first core's directory is gone once the second is
    // linked.
    EXPECT_EQ(router.run("ls /var/run/ovelix-core").out, second + "\n");
    EXPECT_EQ(router.run("ovelix core-status").out,
              R"({"minimum":"1.14.4","path":"/run/ovelix-core/)" + second + R"(/sing-box","version":"1.15.2"})" "\n");
}

TEST_F(CoreCommand, FailuresPrintTheErrorAndLeaveTheLinkAsItWas) {
    std::string before = linkText();
    // readlink prints nothing for a missing link, so without this check the later comparisons
    // could pass on two empty strings.
    ASSERT_FALSE(before.empty());
    // No bundle at all.
    auto missing = router.run("ovelix prepare-core");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "缺少独立核心清单: open /usr/share/ovelix/core/manifest.json: no such file or directory\n");
    // A run directory that cannot hold the core.
    bundle();
    ASSERT_EQ(router.run("mkdir -p /var/run/ovelix-core && mount -t tmpfs -o size=1m tmpfs /var/run/ovelix-core").status, 0);
    auto full = router.run("ovelix prepare-core");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "独立核心运行目录空间不足，保留原运行环境\n");
    EXPECT_EQ(linkText(), before);
    // The small tmpfs has to go before the next case, or that one would fail for lack of space
    // before its core is tried.
    ASSERT_EQ(router.run("umount /var/run/ovelix-core").status, 0);
    // A core that does not reload its rule sets is not linked.
    bundle("--name frozen --faults '*:no-reload'");
    auto frozen = router.run("ovelix prepare-core", 60s);
    EXPECT_EQ(frozen.status, 1);
    EXPECT_EQ(frozen.err, "独立核心验证失败，保留原运行环境: 核心不支持所需文件热更新行为，期望允许新连接=false\n");
    EXPECT_EQ(linkText(), before);
}

TEST_F(CoreCommand, TheCoreLockIsTakenOnceAndTheConfigurationMustBeReadable) {
    bundle();
    // In a background job setsid does not fork, so $! is the holder's own pid and the kill further
    // down hits the process with the lock.
    auto started = router.run("setsid " + holder + " core >/tmp/holder 2>&1 </dev/null & echo $!");
    ASSERT_EQ(started.status, 0);
    // Waits up to 500 times 10 ms, about 5 seconds, for the holder's first output. Running
    // prepare-core sooner could win the lock itself.
    auto said = router.run("for i in $(seq 500); do [ -s /tmp/holder ] && break; sleep 0.01; done; cat /tmp/holder");
    ASSERT_TRUE(said.out.starts_with("locked")) << said.out;
    auto busy = router.run("ovelix prepare-core");
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "ovelix core is busy\n");
    // core-status takes no lock.
    EXPECT_EQ(router.run("ovelix core-status").status, 0);
    ASSERT_EQ(router.run("kill -KILL " + trimmed(started.out)).status, 0);

    ASSERT_EQ(router.run("rm /etc/ovelix.json").status, 0);
    // The killed holder may keep the lock for a moment, so a busy answer is retried. Success or
    // another error ends the loop, and the last attempt's error text is printed.
    auto unreadable = router.run("for i in $(seq 500); do ovelix prepare-core 2>/tmp/err && break; "
                                 "grep -q busy /tmp/err || break; sleep 0.01; done; cat /tmp/err");
    EXPECT_TRUE(unreadable.out.starts_with("configuration unavailable: primary: ")) << unreadable.out;
}

TEST_F(CoreCommand, CoreStatusOfABrokenLinkReportsRunningTheLinkItself) {
    ASSERT_EQ(router.run("ln -sfn /nonexistent/sing-box /usr/lib/ovelix/sing-box").status, 0);
    auto status = router.run("ovelix core-status");
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_TRUE(status.err.starts_with("/usr/lib/ovelix/sing-box version: fork/exec /usr/lib/ovelix/sing-box: "
                                       "no such file or directory"))
        << status.err;
    // An old core is refused by its version.
    ASSERT_EQ(router.run("printf '#!/bin/sh\\necho sing-box version 1.14.3\\n' >/tmp/old && chmod 755 /tmp/old && "
                         "ln -sfn /tmp/old /usr/lib/ovelix/sing-box").status, 0);
    auto old = router.run("ovelix core-status");
    EXPECT_EQ(old.status, 1);
    EXPECT_EQ(old.err, "sing-box 核心版本低于已验证最低版本 1.14.4，或不是稳定版本\n");
}

TEST_F(CoreCommand, FurtherArgumentsGoOnToTheGeneralDispatch) {
    // With an extra argument the path is tried as the configuration, hence an error about that and
    // not about the core.
    auto r = router.run("ovelix prepare-core /nonexistent/ovelix.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("configuration unavailable: primary: ")) << r.err;
    // Two extra arguments end with status 2, apart from the 1 of a command that ran and failed.
    auto s = router.run("ovelix core-status x y");
    EXPECT_EQ(s.status, 2);
}

}  // namespace
}  // namespace ovelix::test
