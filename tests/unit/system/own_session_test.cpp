// Work that outlives its caller: a child of its own session whose answer the
// caller waits for, and which finishes even when the caller is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "system/own_session.h"
#include "system/temp_dir.h"

namespace ovelix::system {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string link(const std::string& path) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    return ec ? "" : target.string();
}

// Polls every 10 ms, at most `limit`.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gone, or a zombie waiting for its reaper.
bool ended(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

TEST(OwnSession, TheWorkRunsInAChildLeadingItsOwnSessionAndItsAnswerComesBack) {
    const pid_t self = getpid();
    auto answer = runInOwnSession([] {
        std::ostringstream s;
        s << getpid() << " " << getsid(0) << " " << getpgrp() << " " << getppid() << " " << link("/proc/self/fd/1")
          << " " << link("/proc/self/fd/0");
        return s.str();
    });
    ASSERT_TRUE(answer) << answer.error().text();
    std::istringstream in(*answer);
    pid_t pid = 0, sid = 0, group = 0, parent = 0;
    std::string out, input;
    in >> pid >> sid >> group >> parent >> out >> input;
    EXPECT_NE(pid, self);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(parent, self);
    EXPECT_EQ(out, "/dev/null");                   // nothing but the answer reaches the caller
    EXPECT_EQ(input, link("/proc/self/fd/0"));     // the request is still there to read
}

TEST(OwnSession, LargeAnswersArriveWhole) {
    auto answer = runInOwnSession([] { return std::string(3 << 20, 'x') + "end"; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), (3u << 20) + 3);
    EXPECT_TRUE(answer->ends_with("xend"));
}

TEST(OwnSession, AWorkThatDiesBeforeAnsweringIsAnError) {
    auto killed = runInOwnSession([] {
        ::raise(SIGKILL);
        return std::string("never");
    });
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().text(), "work ended without an answer: signal: killed");
    auto thrown = runInOwnSession([]() -> std::string { throw std::runtime_error("no"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text(), "work ended without an answer: exit status 70");
}

TEST(OwnSession, TheWorkFinishesWhenItsCallerIsKilled) {
    auto dir = makeTemporaryDirectory("ov-session-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    const fs::path started = fs::path(*dir) / "started", go = fs::path(*dir) / "go", done = fs::path(*dir) / "done";

    // The caller, as rpcd's plugin process: it waits for the work's answer.
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        auto answer = runInOwnSession([&] {
            std::ofstream(started) << getpid();
            for (int i = 0; i < 1000 && !fs::exists(go); ++i) std::this_thread::sleep_for(10ms);
            std::ofstream(done) << "finished";
            return std::string("answer nobody reads");
        });
        _exit(answer ? 0 : 1);
    }
    ASSERT_TRUE(eventually([&] { return !readText(started).empty(); }));
    const pid_t work = std::stoi(readText(started));
    // rpcd at its time limit: SIGKILL to the plugin's PID alone.
    ASSERT_EQ(kill(caller, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status));

    std::ofstream(go) << "";
    EXPECT_TRUE(eventually([&] { return readText(done) == "finished"; }));
    // And then it ends (its reaper is this machine's init or subreaper).
    EXPECT_TRUE(eventually([&] { return ended(work); }));
    fs::remove_all(*dir);
}

}  // namespace
}  // namespace ovelix::system
