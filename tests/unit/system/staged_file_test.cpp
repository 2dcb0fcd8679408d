#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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

TEST(StageFile, CreatesAPrivateDotOvelixTemporaryBesideTheDestination) {
    tempDir d;
    for (bool durable : {false, true}) {
        auto s = stageFile(d.path + "/target.json", "data", durable);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->destination, d.path + "/target.json");
        EXPECT_EQ(s->durable, durable);
        EXPECT_EQ(fs::path(s->temp).parent_path(), d.path);
        std::string name = fs::path(s->temp).filename();
        ASSERT_TRUE(name.starts_with(".ovelix-")) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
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
        EXPECT_EQ(s->temp.find_first_not_of("0123456789", dir.size() + 9), std::string::npos) << s->temp;
        fs::remove(s->temp);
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
