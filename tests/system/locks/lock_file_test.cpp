/*
 * These tests run the lock-holder program inside a sandboxed router and judge the lock by what it
 * prints and by its exit status. Each test opens its own sandbox, so no lock or log carries over
 * between tests. A holder started through holdInBackground stays alive until it is killed, while
 * one run with --leave-child exits by itself and so can be run in the foreground.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string holder = std::string(OVELIX_BINARY_DIR) + "/testbed/lock-holder";

// Starts a holder of the named lock in the background and waits (bounded)
// until it says whether it got the lock; returns its PID inside the router.
std::string holdInBackground(const sandbox& router, const std::string& name, const std::string& log) {
    // All three streams are redirected, so the background holder keeps nothing of the run's own
    // output open, and that output is just the PID from echo.
    auto started = router.run("setsid " + holder + " " + name + " >" + log + " 2>&1 </dev/null & echo $!");
    EXPECT_EQ(started.status, 0) << started.err;
    // The loop waits for a non-empty log, at most 500 rounds of 10 ms, about 5 s.
    auto said = router.run("for i in $(seq 500); do [ -s " + log + " ] && break; sleep 0.01; done; cat " + log);
    EXPECT_TRUE(said.out.starts_with("locked")) << said.out;
    std::string pid = started.out;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
}

TEST(LockFile, SecondHolderFailsWithBusyUntilTheFirstProcessDies) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    std::string first = holdInBackground(router, "config", "/tmp/first");

    auto second = router.run(holder + " config");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "ovelix config is busy\n");
    // Other names are other locks.
    auto other = router.run(holder + " ppp-dial --leave-child");
    EXPECT_TRUE(other.out.starts_with("locked -1\n")) << other.out;

    EXPECT_EQ(router.run("stat -c '%a %s' /var/run/ovelix-config.lock").out, "600 0\n");
    ASSERT_EQ(router.run("kill -KILL " + first).status, 0);
    // The kill can return before the process is gone, so the attempt is repeated until it
    // succeeds.
    auto again = router.run("for i in $(seq 500); do " + holder + " config --leave-child >/tmp/again && break; sleep 0.01; done; cat /tmp/again");
    EXPECT_TRUE(again.out.starts_with("locked -1\n")) << again.out;
    EXPECT_EQ(router.run("test -e /var/run/ovelix-config.lock && echo kept").out, "kept\n");
}

TEST(LockFile, ChildrenOfAHolderDoNotInheritTheLock) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // The holder starts a long-lived child and exits: if the lock's
    // descriptor leaked into the child, the lock would stay taken.
    auto left = router.run(holder + " config --leave-child");
    ASSERT_NE(left.out.find("child "), std::string::npos) << left.out;
    auto next = router.run(holder + " config --leave-child");
    EXPECT_TRUE(next.out.starts_with("locked -1\n")) << next.out;
}

TEST(LockFile, RuntimeLockKeepsItsDescriptorForTheHandOver) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    auto r = router.run(holder + " runtime --leave-child");
    ASSERT_TRUE(r.out.starts_with("locked ")) << r.out;
    int fd = -1;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "locked %d", &fd), 1) << r.out;
    // Descriptors 0 to 2 are the standard streams, so a kept lock descriptor is at least 3.
    EXPECT_GE(fd, 3) << r.out;
}

TEST(LockFile, UnopenableLockFileGivesTheOpenError) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // A directory at the lock's path makes the open itself fail.
    ASSERT_EQ(router.run("mkdir /run/ovelix-dir.lock").status, 0);
    auto r = router.run(holder + " dir");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open /var/run/ovelix-dir.lock: is a directory\n");
}

}  // namespace
}  // namespace ovelix::test
