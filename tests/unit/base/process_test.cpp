/*
 * Starts real children through spawn and checks what they report about themselves, or the error
 * text when they cannot start. The usual path is spawn, then waitChild, then exitError on the
 * status, and outputOf adds a pipe that collects the child's output. Several tests first spoil the
 * parent's own state, with an extra descriptor, a blocked signal or an ignored one, to show that
 * the child does not inherit it. That state belongs to the process or thread running the tests, so
 * it is put back once the child is done. File size limits and parent-death signals get the same
 * checks again because they start the child by another route.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"

namespace ovelix::proc {
namespace {

struct startFailureCase {
    const char* name;
    std::string program;
    std::string text;
};
// gtest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const startFailureCase& c, std::ostream* os) { *os << c.name; }


class SpawnStartFailure : public testing::TestWithParam<startFailureCase> {};

TEST_P(SpawnStartFailure, GivesGoStyleText) {
    // A program name without a slash is looked up in PATH and fails with the "exec:" text, while a
    // name with a slash is run as given and fails with "fork/exec" and the system's reason.
    auto r = spawn({.program = GetParam().program});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), GetParam().text);
}

// The last argument turns name into part of the test name, so names must be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Texts, SpawnStartFailure,
                         testing::Values(
                             startFailureCase{"missingOnPath", "ovelix-no-such-program",
                                              "exec: \"ovelix-no-such-program\": executable file not found in $PATH"},
                             startFailureCase{"missingPath", "/nonexistent/prog",
                                              "fork/exec /nonexistent/prog: no such file or directory"},
                             startFailureCase{"directory", "/", "fork/exec /: permission denied"}),
                         [](const auto& info) { return info.param.name; });

TEST(SpawnStartFailure, EmptyPathFindsNothingEvenInTheWorkingDirectory) {
    const char* old = getenv("PATH");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = old ? old : "";
    setenv("PATH", "", 1);
    auto r = spawn({.program = "sh"});
    // PATH is set back before the assertions, since a failing ASSERT returns at once and would
    // leave later tests with an empty search path.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exec: \"sh\": executable file not found in $PATH");
}

TEST(SpawnStartFailure, MissingProgramKeepsErrnoTestable) {
    // Callers can tell failures apart without parsing text: a failed exec carries its errno, a
    // failed PATH search carries the notFound kind.
    auto r = spawn({.program = "/nonexistent/prog"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().hasErrno(ENOENT));
    auto p = spawn({.program = "ovelix-no-such-program"});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().has(ErrorKind::notFound));
}

// A text of nullopt means the child succeeded and exitError must yield nothing; kind and code are
// then not looked at. Otherwise code is the exit status or the signal number, depending on kind.
struct exitCase {
    const char* name;
    std::string script;
    std::optional<std::string> text;
    ErrorKind kind;
    int code;
};
void PrintTo(const exitCase& c, std::ostream* os) { *os << c.name; }


class ExitError : public testing::TestWithParam<exitCase> {};

TEST_P(ExitError, NamesHowTheChildEnded) {
    auto pid = spawn({.program = "/bin/sh", .args = {"-c", GetParam().script}});
    ASSERT_TRUE(pid) << pid.error().text();
    auto status = waitChild(*pid);
    ASSERT_TRUE(status);
    auto e = exitError(*status);
    if (!GetParam().text) {
        EXPECT_FALSE(e);
        return;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), *GetParam().text);
    EXPECT_EQ(e->kind(), GetParam().kind);
    EXPECT_EQ(e->code(), GetParam().code);
}

// In the signal rows $$ is the shell's own process id, so the shell itself dies from the signal
// and the status says signal 9 or 15 instead of an exit code.
INSTANTIATE_TEST_SUITE_P(Statuses, ExitError,
                         testing::Values(exitCase{"success", "exit 0", std::nullopt, ErrorKind::plain, 0},
                                         exitCase{"status1", "exit 1", "exit status 1", ErrorKind::exitStatus, 1},
                                         exitCase{"status255", "exit 255", "exit status 255", ErrorKind::exitStatus, 255},
                                         exitCase{"killed", "kill -KILL $$", "signal: killed", ErrorKind::signal, 9},
                                         exitCase{"terminated", "kill -TERM $$", "signal: terminated", ErrorKind::signal,
                                                  15}),
                         [](const auto& info) { return info.param.name; });

// Runs a shell snippet as a child with its standard output on a pipe and
// returns what it printed.
std::string outputOf(spawnOptions o) {
    int p[2];
    // Close-on-exec keeps both pipe ends from showing up in the child as extra descriptors; only
    // the copy made for its standard output remains.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    o.stdoutFd = p[1];
    auto pid = spawn(o);
    // The parent's write end must be closed before reading, or read would never see end of file
    // and the loop would hang. It also ends the loop at once when spawn failed and there is no
    // child.
    close(p[1]);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().text());
    std::string out;
    char buf[4096];
    // The pipe is drained before the child is waited for. A child with more output than the pipe
    // holds would block in write and never exit if the order were reversed.
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    close(p[0]);
    if (pid) {
        EXPECT_TRUE(waitChild(*pid));
    }
    return out;
}

TEST(Spawn, ChildGetsOnlyTheNamedDescriptors) {
    // An extra descriptor numbered 50 or higher is open in the parent while ls starts, and it
    // would appear in the listing if the child received it.
    int leak = fcntl(2, F_DUPFD_CLOEXEC, 50);
    ASSERT_GE(leak, 50);
    // ls itself opens descriptor 3 for the directory it lists.
    std::string out = outputOf({.program = "/bin/ls", .args = {"/proc/self/fd"}});
    close(leak);
    EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(Spawn, StandardInputIsDevNullByDefault) {
    EXPECT_EQ(outputOf({.program = "/bin/sh", .args = {"-c", "readlink /proc/self/fd/0"}}), "/dev/null\n");
}

TEST(Spawn, ChildStartsWithEmptyMaskAndDefaultDispositions) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    // A blocked mask and an ignored disposition both survive exec, so the child has clean ones
    // only if spawn resets them.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    std::string out = outputOf({.program = "/bin/sh", .args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}});
    // Both settings are restored ahead of the checks because a failing ASSERT would leave the
    // function early.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The C library keeps its two internal real-time signals (32 and 33) to
    // itself; every ordinary signal must be back at its default.
    ASSERT_EQ(out.size(), std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n").size()) << out;
    // The first line is 25 characters: an 8-character label, 16 hex digits and the newline. The
    // digits of the second line thus start at 25 + 8 = 33. Signal n is bit n - 1, so the ignored
    // SIGPIPE, number 13, would show as 0x1000 and be caught by the mask for signals 1 to 31.
    EXPECT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n");
    EXPECT_EQ(std::stoull(out.substr(33, 16), nullptr, 16) & 0x7fffffffull, 0u) << out;  // signals 1-31
}

TEST(Spawn, NewProcessGroupMakesTheChildItsLeader) {
    std::string out = outputOf({.program = "/bin/sh",
                                .args = {"-c", "echo $$ $(ps -o pgid= -p $$)"},
                                .newProcessGroup = true});
    std::istringstream in(out);
    long pid = 0, pgid = 0;
    in >> pid >> pgid;
    // If the output could not be read, both numbers would be 0 and equal, so this check keeps the
    // comparison below from passing on nothing.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, pgid) << out;
}

TEST(Spawn, AFileSizeLimitKeepsEveryOtherPartOfTheChildsSetUp) {
    // That road forks instead of posix_spawn: the same descriptors, mask,
    // dispositions, process group and environment, plus the limit.
    int leak = fcntl(2, F_DUPFD_CLOEXEC, 50);
    ASSERT_GE(leak, 50);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    // The script prints one line for each property, and the getline calls below read them in the
    // same order, so a change to one needs the same change to the other. PATH is passed explicitly
    // because the given environment replaces the parent's and the script runs its tools by name.
    std::string out = outputOf({.program = "/bin/sh",
                                .args = {"-c", "ls /proc/self/fd | tr '\\n' ' '; echo; readlink /proc/self/fd/0; "
                                               "ulimit -f; echo $$ $(ps -o pgid= -p $$) $A; "
                                               "grep -E '^Sig(Blk|Ign)' /proc/self/status"},
                                .newProcessGroup = true,
                                .environment = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"},
                                .fileSizeLimit = 1048576});
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leak);
    std::istringstream in(out);
    std::string fds, stdinPath, blocks, pidLine, blk, ign;
    std::getline(in, fds);
    std::getline(in, stdinPath);
    std::getline(in, blocks);
    std::getline(in, pidLine);
    std::getline(in, blk);
    std::getline(in, ign);
    EXPECT_EQ(fds, "0 1 2 3 ") << out;  // ls's own directory descriptor is 3
    EXPECT_EQ(stdinPath, "/dev/null");
    // The limit is given to spawn in bytes: 1048576 / 512 = 2048.
    EXPECT_EQ(blocks, "2048");  // 512-byte blocks
    std::istringstream ids(pidLine);
    long pid = 0, pgid = 0;
    std::string a;
    ids >> pid >> pgid >> a;
    EXPECT_EQ(pid, pgid) << out;
    EXPECT_EQ(a, "1");
    EXPECT_EQ(blk, "SigBlk:\t0000000000000000") << out;
    // The label takes 8 characters and the mask 16, and substr would throw on a line too short to
    // reach the digits.
    ASSERT_GE(ign.size(), 24u) << out;
    EXPECT_EQ(std::stoull(ign.substr(8, 16), nullptr, 16) & 0x7fffffffull, 0u) << out;
}

TEST(Spawn, AFileSizeLimitReportsAnExecFailureAsTheSpawnsError) {
    // Here exec fails in a child that has already been forked, yet the caller must get the error
    // from spawn and not a process id whose exit status hides the reason.
    auto r = spawn({.program = "/nonexistent/prog", .fileSizeLimit = 4096});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(Spawn, EnvironmentReplacesTheInheritedOne) {
    EXPECT_EQ(outputOf({.program = "/usr/bin/env", .environment = std::vector<std::string>{"A=1", "B=two"}}),
              "A=1\nB=two\n");
}

// A parent-death signal takes the fork path: the child must start as every
// other child does.
TEST(SpawnWithParentDeathSignal, ChildGetsTheSameDescriptorsMaskAndInput) {
    int leak = fcntl(2, F_DUPFD_CLOEXEC, 50);
    ASSERT_GE(leak, 50);
    EXPECT_EQ(outputOf({.program = "/bin/ls", .args = {"/proc/self/fd"}, .parentDeathSignal = SIGKILL}),
              "0\n1\n2\n3\n");
    close(leak);
    EXPECT_EQ(outputOf({.program = "/bin/sh", .args = {"-c", "readlink /proc/self/fd/0"}, .parentDeathSignal = SIGKILL}),
              "/dev/null\n");
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::string out = outputOf({.program = "/bin/sh",
                                .args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"},
                                .parentDeathSignal = SIGKILL});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(out.substr(0, 25), "SigBlk:\t0000000000000000\n") << out;
    std::string group = outputOf({.program = "/bin/sh",
                                  .args = {"-c", "echo $$ $(ps -o pgid= -p $$)"},
                                  .newProcessGroup = true,
                                  .environment = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                  .parentDeathSignal = SIGKILL});
    std::istringstream in(group);
    long pid = 0, pgid = 0;
    in >> pid >> pgid;
    EXPECT_EQ(pid, pgid) << group;
}

TEST(SpawnWithParentDeathSignal, StartFailuresKeepTheirTexts) {
    auto missing = spawn({.program = "/nonexistent/prog", .parentDeathSignal = SIGKILL});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
    EXPECT_TRUE(missing.error().hasErrno(ENOENT));
    auto dir = spawn({.program = "/", .parentDeathSignal = SIGKILL});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "fork/exec /: permission denied");
}

TEST(SpawnWithParentDeathSignal, TheChildGetsItWhenTheStartingThreadEnds) {
    // The result starts as a failure, so it has a defined state before the thread assigns it.
    Result<pid_t> pid = fail("not started");
    // Linux ties the parent-death signal to the thread that created the child, not to the whole
    // process. Joining the thread is therefore enough to kill the sleep while the test process
    // lives on. Without the signal the sleep would end normally after 30 seconds and exitError
    // would have nothing to report.
    std::thread starter([&] { pid = spawn({.program = "/bin/sleep", .args = {"30"}, .parentDeathSignal = SIGKILL}); });
    starter.join();
    ASSERT_TRUE(pid) << pid.error().text();
    auto status = waitChild(*pid);
    ASSERT_TRUE(status);
    ASSERT_TRUE(exitError(*status));
    EXPECT_EQ(exitError(*status)->text(), "signal: killed");
}

TEST(ProcessStartTime, IsReadAfterTheLastParenthesis) {
    // A command name with blanks and parentheses must not shift the fields.
    auto pid = spawn({.program = "/bin/sh", .args = {"-c", "exec -a 'x) (y z' sleep 30"}});
    ASSERT_TRUE(pid);
    // Both start times are read while the child is alive, since its entry under /proc disappears
    // once waitChild has reaped it.
    auto own = processStartTime(getpid());
    auto child = processStartTime(*pid);
    kill(*pid, SIGKILL);
    waitChild(*pid);
    ASSERT_TRUE(own && child);
    // Equality is allowed because start times are counted in clock ticks, and parent and child can
    // start within the same one.
    EXPECT_GE(*child, *own);
    // This number lies above the highest process id Linux hands out, so no such process can exist.
    EXPECT_FALSE(processStartTime(0x7ffffff0));
}

TEST(Pidfd, SignalsTheProcessItNames) {
    auto pid = spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(pid);
    int fd = pidfdOpen(*pid);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(pidfdSignal(fd, SIGTERM));
    auto status = waitChild(*pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(exitError(*status)->text(), "signal: terminated");
    // The child must be reaped before this call, because a process that has ended but was not
    // waited for still accepts signals. Afterwards the descriptor still names the old process, so
    // the signal fails with ESRCH and cannot reach a new process that reuses the id.
    auto gone = pidfdSignal(fd, SIGTERM);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().hasErrno(ESRCH));
    close(fd);
}

}  // namespace
}  // namespace ovelix::proc
