/*
 * Runs real programs through command and checks both forms of its result: the child's output on
 * success, or an error with a text, kinds and an optional exit status. Failures of one shape go
 * through a table of failureCase rows, while time limits, concurrent calls and the file size limit
 * have tests of their own. Two of the time limit tests need the PID of a process they did not
 * start themselves: the child prints it, and the test reads it back from the end of the error
 * text, where the output stands.
 */
#include <signal.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "system/command.h"

namespace ovelix::system {
namespace {

using namespace std::chrono_literals;

TEST(Command, ReturnsCombinedOutputUnchangedOnSuccess) {
    // The pieces go to stdout, stderr and stdout in turn, so the expected string needs both
    // streams collected in one sequence. Spaces at the edges stay here, whereas an error text has
    // its output trimmed.
    auto out = command("", "/bin/sh", {"-c", "printf ' out\\n'; printf 'err \\n' >&2; printf tail"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, " out\nerr \ntail");
}

TEST(Command, FeedsStandardInputFromTheText) {
    // 1 MiB is more than a Linux pipe holds by default, so input of this size cannot simply be
    // written ahead of a child that is not reading yet. The empty input below must still reach end
    // of file, or cat would not finish by itself.
    std::string big(1 << 20, 'x');
    auto out = command(big, "wc", {"-c"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, std::to_string(big.size()) + "\n");
    auto none = command("", "cat", {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST(Command, InputTheChildDoesNotReadIsNotAnError) {
    // The child's exit status 0 decides the result, whatever becomes of the unread megabyte.
    auto out = command(std::string(1 << 20, 'y'), "true", {});
    EXPECT_TRUE(out) << out.error().text();
}

struct failureCase {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    // Program, space, arguments joined by spaces, then ": ", the cause, ": " and the trimmed
    // output. The separators stay when a part is empty, as in "false : exit status 1: ".
    std::string text;
    // Empty when the program could not be started, since then no exit status exists.
    std::optional<int> exitStatus;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// failureCase.
void PrintTo(const failureCase& c, std::ostream* os) { *os << c.name; }


class CommandFailure : public testing::TestWithParam<failureCase> {};

TEST_P(CommandFailure, ReportsProgramArgumentsCauseAndTrimmedOutput) {
    auto r = command("", GetParam().program, GetParam().args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), GetParam().text);
    EXPECT_EQ(r.error().exitStatus(), GetParam().exitStatus);
}

// Each row's name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores. A doubled backslash reaches the shell as one, and the expected text repeats the
// command in that unexpanded form.
INSTANTIATE_TEST_SUITE_P(
    Texts, CommandFailure,
    testing::Values(
        failureCase{"exitStatus", "/bin/sh", {"-c", "echo '  Error: No such file or directory  '; exit 1"},
                    "/bin/sh -c echo '  Error: No such file or directory  '; exit 1: exit status 1: Error: No such file or "
                    "directory",
                    1},
        failureCase{"stderrJoinsAndUnicodeSpaceTrims", "/bin/sh", {"-c", "printf '\\n\\t\\342\\200\\200a\\n' >&2; printf 'b\\302\\240\\343\\200\\200\\r\\n'; exit 3"},
                    "/bin/sh -c printf '\\n\\t\\342\\200\\200a\\n' >&2; printf 'b\\302\\240\\343\\200\\200\\r\\n'; exit 3: exit status 3: a\nb",
                    3},
        // U+2028 and U+2000..U+200A are trimmed; U+200B is no white space.
        failureCase{"lineSeparatorAndTheU2000SpacesTrim", "/bin/sh", {"-c", "printf '\\342\\200\\250\\342\\200\\212a\\342\\200\\213\\342\\200\\212\\342\\200\\250'; exit 4"},
                    "/bin/sh -c printf '\\342\\200\\250\\342\\200\\212a\\342\\200\\213\\342\\200\\212\\342\\200\\250'; exit 4: exit status 4: a\xe2\x80\x8b",
                    4},
        failureCase{"notOnPath", "ovelix-no-such-program", {"a", "b"},
                    "ovelix-no-such-program a b: exec: \"ovelix-no-such-program\": executable file not found in $PATH: ",
                    std::nullopt},
        failureCase{"missingPath", "/nonexistent/nft", {"-f", "-"},
                    "/nonexistent/nft -f -: fork/exec /nonexistent/nft: no such file or directory: ", std::nullopt},
        failureCase{"noArguments", "false", {}, "false : exit status 1: ", 1}),
    [](const auto& info) { return info.param.name; });

TEST(Command, MuchOutputBeforeFailingEndsTheErrorWithTheTrimmedOutput) {
    // The lines alone make 100000 * 5 = 500000 bytes, so the output has to be drained while the
    // child runs; a full pipe would block it before it gets to exit 2.
    auto r = command("", "/bin/sh", {"-c", "yes line | head -n 100000; echo last; exit 2"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().ends_with("line\nline\nlast")) << r.error().text().substr(0, 200);
    EXPECT_EQ(r.error().exitStatus(), 2);
}

TEST(Command, TimeLimitKillsTheWholeGroupEvenWhenAGrandchildHoldsTheOutput) {
    // The child prints its PID (= its group), starts a grandchild that keeps
    // the pipe, and waits. Both must be gone when command returns.
    auto r = command("", "/bin/sh", {"-c", "echo $$; sleep 60 & wait"}, 300ms);
    ASSERT_FALSE(r);
    const std::string& t = r.error().text();
    EXPECT_TRUE(t.starts_with("/bin/sh -c echo $$; sleep 60 & wait: signal: killed: ")) << t;
    EXPECT_TRUE(r.error().has(ErrorKind::timeout));
    EXPECT_TRUE(r.error().has(ErrorKind::signal));
    // The trimmed output ends the text, so the digits after the last space are the PID: "killed:
    // 4711" gives 4711.
    pid_t group = std::stoi(t.substr(t.rfind(' ') + 1));
    // The killed grandchild is an orphan now; its reaping is not ours, so poll.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // Signal 0 only tests for existence, and the negative number addresses the whole group.
        // ESRCH means no member is left; 500 rounds of 10 ms bound the wait to about five seconds.
        gone = kill(-group, 0) != 0 && errno == ESRCH;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the process group survived";
}

TEST(Command, TimeLimitDoesNotWaitForAnEscapedHolderOfTheOutput) {
    // A grandchild in a session of its own outlives the kill of the group and
    // keeps the pipe open; command still returns at the limit.
    auto r = command("", "/bin/sh", {"-c", "setsid sleep 60 & echo $!"}, 300ms);
    ASSERT_FALSE(r);
    const std::string& t = r.error().text();
    // The shell itself exits at once after printing the PID of its background job. The cause is
    // therefore the pipe still held open, not a killed child.
    pid_t escaped = std::stoi(t.substr(t.rfind(' ') + 1));
    // Nothing else here ends the sleep, so it is killed before the expectations are checked.
    kill(escaped, SIGKILL);
    EXPECT_TRUE(t.starts_with("/bin/sh -c setsid sleep 60 & echo $!: exec: WaitDelay expired before I/O complete: "))
        << t;
    EXPECT_TRUE(r.error().has(ErrorKind::timeout));
}

TEST(Command, TimeLimitKillsAChildThatLeftItsProcessGroup) {
    // The child joins this test's process group before it hangs; the kill at
    // the limit must still reach it, or the call would wait for ever.
    auto r = command("", "/usr/bin/python3",
                     {"-c", "import os, time; os.setpgid(0, os.getpgid(os.getppid())); time.sleep(60)"}, 300ms);
    ASSERT_FALSE(r);
    // Ending in ": " also shows that the child printed nothing, such as a Python traceback from a
    // refused setpgid.
    EXPECT_TRUE(r.error().text().ends_with(": signal: killed: ")) << r.error().text();
    EXPECT_TRUE(r.error().has(ErrorKind::timeout));
}

TEST(Command, ConcurrentCallsKeepTheirOwnChildAndOutput) {
    std::vector<std::thread> tasks;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        tasks.emplace_back([t, &wrong] {
            for (int i = 0; i < 10; ++i) {
                // Unique to one call, for example "3-7", so output taken from another call's child
                // shows up as a mismatch.
                std::string word = std::to_string(t) + "-" + std::to_string(i);
                auto out = command(word, "cat", {});
                if (!out || *out != word) ++wrong;
            }
        });
    for (auto& task : tasks) task.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Command, AFileSizeLimitStopsTheProgramAtThatManyBytes) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/ov-command-fsize.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/out";
    // SIGXFSZ at its default ends the writer; the file holds exactly the limit.
    auto cut = command("", "/bin/sh", {"-c", "exec head -c 100000 /dev/zero > " + file},
                       commandLimits{.fileSize = 4096});
    // With exec, head takes the shell's place and the signal ends command's direct child. A shell
    // left in between would report an exit status instead.
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text().find("signal: file size limit exceeded") != std::string::npos)
        << cut.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    // Within the limit, and the standard descriptors and time limit as ever.
    auto fits = command("in", "/bin/sh", {"-c", "cat > " + file + "; echo done"},
                        commandLimits{.time = 2s, .fileSize = 4096});
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(*fits, "done\n");
    auto slow = command("", "sleep", {"30"}, commandLimits{.time = 200ms, .fileSize = 4096});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().has(ErrorKind::timeout));
    // A failed start must keep its own message when a file size limit is set, as in the
    // missingPath row without one.
    auto missing = command("", "/nonexistent/program", {}, commandLimits{.fileSize = 4096});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().find("fork/exec /nonexistent/program: no such file or directory") !=
                std::string::npos)
        << missing.error().text();
    ::unlink(file.c_str());
    ::rmdir(dir);
}

TEST(Command, DefaultTimeLimitIsFiveSeconds) { EXPECT_EQ(commandTimeLimit, 5000ms); }

}  // namespace
}  // namespace ovelix::system
