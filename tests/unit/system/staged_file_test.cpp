#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/process.h"
#include "system/staged_file.h"

namespace ovelix::system {
namespace {

namespace fs = std::filesystem;

struct tempDir {
    std::string path;
    tempDir() {
        char t[] = "/tmp/ov-staged-test.XXXXXX";
        path = mkdtemp(t);
    }
    ~tempDir() { fs::remove_all(path); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The part of a staging name after ".ovelix-" names this process as its
// writer: "<pid>-<start>-<random>", all decimal.
bool namesThisWriter(std::string_view rest) {
    const std::string self = fmt::format("{}-{}-", ::getpid(), *proc::processStartTime(::getpid()));
    if (!rest.starts_with(self)) return false;
    rest.remove_prefix(self.size());
    return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

// Runs `f` while this process may open no descriptor at all.
template <class F>
auto withoutDescriptors(F f) {
    struct rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit none = old;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    auto r = f();
    setrlimit(RLIMIT_NOFILE, &old);
    return r;
}

TEST(StageFile, CreatesAPrivateDotOvelixTemporaryBesideTheDestination) {
    tempDir d;
    for (bool durable : {false, true}) {
        // A successful open ends the attempts whatever errno still holds:
        // one temporary per call.
        errno = EEXIST;
        auto s = stageFile(d.path + "/target.json", "data", durable);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->destination, d.path + "/target.json");
        EXPECT_EQ(s->durable, durable);
        EXPECT_EQ(fs::path(s->temp).parent_path(), d.path);
        std::string name = fs::path(s->temp).filename();
        ASSERT_TRUE(name.starts_with(".ovelix-")) << name;
        EXPECT_TRUE(namesThisWriter(std::string_view(name).substr(8))) << name;
        struct stat st {};
        ASSERT_EQ(stat(s->temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(slurp(s->temp), "data");
        ASSERT_TRUE(s->commit());
        EXPECT_EQ(slurp(d.path + "/target.json"), "data");
    }
    EXPECT_EQ(d.names(), std::vector<std::string>{"target.json"});
}

TEST(StageFile, TemporaryNameUsesTheCleanedDirectoryOfTheDestination) {
    tempDir d;
    fs::create_directory(d.path + "/sub");
    for (std::string destination : {d.path + "//target.json", d.path + "/./sub/../target.json", d.path + "/sub/./"}) {
        auto s = stageFile(destination, "data", false);
        ASSERT_TRUE(s) << destination << ": " << s.error().text();
        std::string dir = destination.ends_with("/./") ? d.path + "/sub" : d.path;
        EXPECT_TRUE(s->temp.starts_with(dir + "/.ovelix-")) << destination << " -> " << s->temp;
        EXPECT_TRUE(namesThisWriter(std::string_view(s->temp).substr(dir.size() + 9))) << s->temp;
        fs::remove(s->temp);
    }
    // Directories that clean to the root or to ".", as Go's filepath.Dir
    // gives them; seen in the open that a zero descriptor limit refuses, so
    // nothing is created there.
    for (auto [destination, dir] : {std::pair{"/x/../f", "/"}, std::pair{"x/../f", "./"}}) {
        auto s = withoutDescriptors([&] { return stageFile(destination, "data", false); });
        ASSERT_FALSE(s) << destination;
        const std::string& t = s.error().text();
        std::string prefix = std::string("open ") + dir + ".ovelix-";
        EXPECT_TRUE(t.starts_with(prefix)) << destination << ": " << t;
        EXPECT_TRUE(t.ends_with(": too many open files")) << t;
        EXPECT_TRUE(namesThisWriter(std::string_view(t).substr(prefix.size(), t.find(':') - prefix.size()))) << t;
    }
}

TEST(StageFile, MissingDirectoryFailsWithoutLeavingAnything) {
    tempDir d;
    auto s = stageFile(d.path + "/missing/target.json", "data", true);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("open " + d.path + "/missing/.ovelix-")) << s.error().text();
    EXPECT_TRUE(s.error().text().ends_with(": no such file or directory")) << s.error().text();
    EXPECT_TRUE(s.error().hasErrno(ENOENT));
    EXPECT_TRUE(d.names().empty());
}

TEST(StageFile, WriteFailureRemovesTheTemporary) {
    // A file size limit makes the write fail part-way (EFBIG).
    tempDir d;
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    struct sigaction ignore {}, oldAction {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &oldAction);
    setrlimit(RLIMIT_FSIZE, &small);
    auto s = stageFile(d.path + "/target.json", std::string(4096, 'x'), true);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &oldAction, nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("write " + d.path + "/.ovelix-")) << s.error().text();
    EXPECT_TRUE(s.error().text().ends_with(": file too large")) << s.error().text();
    EXPECT_TRUE(d.names().empty());
}

TEST(StageFile, SyncFailureIsReportedAndRemovesTheTemporary) {
    // Files of a message-queue file system (a private instance) cannot be
    // flushed: fsync fails with EINVAL. Only a durable stage flushes.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
    ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWIPC), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    tempDir d;
    ASSERT_EQ(mount("mqueue", d.path.c_str(), "mqueue", 0, nullptr), 0);
    struct unmount {
        std::string path;
        ~unmount() { umount2(path.c_str(), MNT_DETACH); }
    } mounted{d.path};
    auto durable = stageFile(d.path + "/target", "", true);
    ASSERT_FALSE(durable);
    const std::string& t = durable.error().text();
    EXPECT_TRUE(t.starts_with("sync " + d.path + "/.ovelix-")) << t;
    EXPECT_TRUE(t.ends_with(": invalid argument")) << t;
    EXPECT_TRUE(d.names().empty());
    auto plain = stageFile(d.path + "/target", "", false);
    EXPECT_TRUE(plain) << plain.error().text();
    if (plain) fs::remove(plain->temp);
}

TEST(StagedFileCommit, FailedRenameLeavesTheTemporaryForTheCaller) {
    tempDir d;
    fs::create_directory(d.path + "/dest");
    fs::create_directory(d.path + "/dest/occupied");
    std::ofstream(d.path + "/dest/occupied/x") << "x";
    auto s = stageFile(d.path + "/dest/occupied", "data", false);
    ASSERT_TRUE(s);
    auto c = s->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "rename " + s->temp + " " + d.path + "/dest/occupied: is a directory");
    EXPECT_TRUE(fs::exists(s->temp));
    EXPECT_FALSE(replaceFile(d.path + "/dest/occupied", "data", false));
    EXPECT_EQ(d.names(), std::vector<std::string>{"dest"});
    // replaceFile removes its own temporary after the failed rename.
    std::vector<std::string> inDest;
    for (const auto& e : fs::directory_iterator(d.path + "/dest")) inDest.push_back(e.path().string());
    std::sort(inDest.begin(), inDest.end());
    EXPECT_EQ(inDest, (std::vector<std::string>{s->temp, d.path + "/dest/occupied"}));
}

TEST(StagedFileCommit, OnlyADurableCommitFlushesTheDirectory) {
    // The flush opens the directory: under a zero descriptor limit that open
    // fails, after the rename.
    tempDir d;
    for (bool durable : {false, true}) {
        auto s = stageFile(d.path + "/target.json", durable ? "durable" : "plain", durable);
        ASSERT_TRUE(s) << s.error().text();
        auto c = withoutDescriptors([&] { return s->commit(); });
        if (durable) {
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().text(), "open " + d.path + ": too many open files");
        } else {
            EXPECT_TRUE(c) << c.error().text();
        }
        EXPECT_EQ(slurp(d.path + "/target.json"), durable ? "durable" : "plain");
    }
    EXPECT_EQ(d.names(), std::vector<std::string>{"target.json"});
}

TEST(ReplaceFile, ConcurrentReaderSeesOldOrNewNeverMixed) {
    tempDir d;
    const std::string target = d.path + "/config.json";
    const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
    ASSERT_TRUE(replaceFile(target, a, true));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, mixed{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string seen = slurp(target);
            if (seen != a && seen != b) ++mixed;
            ++reads;
        }
    });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(replaceFile(target, i % 2 ? a : b, i % 10 == 0));
    // Let the reader see the last state at least once more.
    int before = reads.load();
    while (reads.load() < before + 2) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(d.names(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace ovelix::system

namespace ovelix::system {
namespace {

// A writer in a child process: it stages a file in dir, says its name on
// the pipe, and then either is killed at once or waits for its release.
struct childWriter {
    pid_t pid = -1;
    int release = -1;  // closing it lets a waiting writer end
    std::string temp;

    childWriter(const std::string& dir, bool killed) {
        int names[2], gate[2];
        if (::pipe(names) != 0 || ::pipe(gate) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(names[0]);
            ::close(gate[1]);
            auto s = stageFile(dir + "/target.json", "half of a configuration", true);
            const std::string name = s ? s->temp : "";
            (void)!::write(names[1], name.data(), name.size());
            ::close(names[1]);
            if (killed) ::kill(::getpid(), SIGKILL);
            char b;
            (void)!::read(gate[0], &b, 1);
            ::_exit(0);
        }
        ::close(names[1]);
        ::close(gate[0]);
        char buf[512];
        for (ssize_t n; (n = ::read(names[0], buf, sizeof buf)) > 0;) temp.append(buf, std::size_t(n));
        ::close(names[0]);
        release = gate[1];
        if (killed) end();
    }
    void end() {
        if (release >= 0) ::close(release);
        release = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~childWriter() { end(); }
};

TEST(AbandonedStaging, OnlyFilesOfWritersThatNoLongerRunAreRemoved) {
    tempDir d;
    childWriter killed(d.path, true);
    childWriter waiting(d.path, false);
    ASSERT_FALSE(killed.temp.empty());
    ASSERT_FALSE(waiting.temp.empty());
    auto own = stageFile(d.path + "/target.json", "mine", false);
    ASSERT_TRUE(own);
    // This PID with another start time: the PID was reused since its writer ended.
    const std::string reused = fmt::format("{}/.ovelix-{}-{}-7", d.path, ::getpid(), *proc::processStartTime(::getpid()) + 1);
    std::ofstream(reused) << "";
    // Names that do not say their writer (earlier versions), and names that
    // are not staging files of this system at all.
    for (const char* name : {".ovelix-12345", ".ovelix-new", ".ovelix-1-2", ".ovelix-x-1-2", "ovelix-999999-1-2",
                             ".ovelix-999999-1-2.json"})
        std::ofstream(d.path + "/" + name) << "";
    fs::create_directory(d.path + "/.ovelix-999999-1-3");
    fs::create_symlink(d.path + "/target.json", d.path + "/.ovelix-999999-1-4");

    auto removed = removeAbandonedStaging(d.path);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> want{killed.temp, reused};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    EXPECT_TRUE(fs::exists(waiting.temp)) << "its writer still runs";
    EXPECT_TRUE(fs::exists(own->temp));
    EXPECT_TRUE(fs::exists(d.path + "/.ovelix-12345"));

    // Once the writer has ended its file goes, and the unnamed one with it
    // when the caller knows no writer of that kind can be at work.
    waiting.end();
    removed = removeAbandonedStaging(d.path, true);
    std::sort(removed.begin(), removed.end());
    want = {waiting.temp, d.path + "/.ovelix-12345"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    want = {".ovelix-1-2",        fs::path(own->temp).filename(), ".ovelix-999999-1-2.json", ".ovelix-999999-1-3",
            ".ovelix-999999-1-4", ".ovelix-new",                  ".ovelix-x-1-2",           "ovelix-999999-1-2"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(d.names(), want);
}


TEST(AbandonedWriterDirectories, OnlyDirectoriesOfMakersThatNoLongerRunAreRemoved) {
    tempDir d;
    ::setenv("TMPDIR", d.path.c_str(), 1);
    auto own = makeWriterDirectory("ov-test-");
    ASSERT_TRUE(own);
    std::ofstream(*own + "/delta") << "kept";
    // This PID with another start time: its maker has ended.
    const std::string gone =
        fmt::format("{}/ov-test-{}-{}-7", d.path, ::getpid(), *proc::processStartTime(::getpid()) + 1);
    fs::create_directories(gone + "/network");
    std::ofstream(gone + "/network/delta") << "left";
    // Not such a directory: a file of that name, another prefix, an unnamed maker.
    std::ofstream(d.path + "/ov-test-999999-1-2") << "";
    fs::create_directory(d.path + "/ov-other-999999-1-3");
    fs::create_directory(d.path + "/ov-test-12345");

    auto removed = removeAbandonedWriterDirectories("ov-test-");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(removed, std::vector<std::string>{gone});
    std::vector<std::string> want = {fs::path(*own).filename(), "ov-other-999999-1-3", "ov-test-12345",
                                     "ov-test-999999-1-2"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(d.names(), want);
}

}  // namespace
}  // namespace ovelix::system
