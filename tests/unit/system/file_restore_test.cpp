/*
 * Backs up files in a scratch directory, changes or removes the originals, and checks what
 * restoreFile makes of them. A backup comes from backupFile or is built in place from a path and
 * content; one without content stands for an absent file, and restoring it removes whatever file
 * is there. Directory listings after a success and after failures show that no temporary is left.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "system/file_restore.h"

namespace ovelix::system {
namespace {

namespace fs = std::filesystem;

// The destructor removes the directory with its contents, also when a failed ASSERT leaves the
// test early.
struct scratch {
    std::string path;
    scratch() {
        char t[] = "/tmp/ov-restore-test.XXXXXX";
        path = mkdtemp(t);
    }
    ~scratch() { fs::remove_all(path); }
    std::string at(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
        // Directory iteration has no fixed order, so sorting makes the list comparable with a
        // literal.
        std::sort(out.begin(), out.end());
        return out;
    }
};

void put(const std::string& path, const std::string& text, mode_t mode) {
    // The unnamed stream is flushed and closed at the end of this statement. The chmod after it
    // sets the exact mode, regardless of the umask or the mode an existing file had.
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
mode_t modeOf(const std::string& p) {
    struct stat st {};
    // The mask drops the file type bits. A file that cannot be examined gives 0, which fails a
    // comparison with 0644.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileRestore, PutsBackTheBytesAndModeThatTheBackupSaw) {
    scratch d;
    const std::string f = d.at("network");
    put(f, "config interface 'lan'\n", 0644);
    auto backup = backupFile(f, 1 << 20);
    ASSERT_TRUE(backup) << backup.error().text();
    ASSERT_TRUE(backup->content);
    // A commit replaced it meanwhile, with another mode.
    put(f, "changed", 0600);
    ASSERT_TRUE(restoreFile(*backup));
    EXPECT_EQ(slurp(f), "config interface 'lan'\n");
    EXPECT_EQ(modeOf(f), 0644u);
    EXPECT_EQ(d.names(), std::vector<std::string>{"network"}) << "nothing left beside it";

    // Gone by now: created again with the backup's mode.
    fs::remove(f);
    ASSERT_TRUE(restoreFile(*backup));
    EXPECT_EQ(slurp(f), "config interface 'lan'\n");
    EXPECT_EQ(modeOf(f), 0644u);
}

TEST(FileRestore, KeepsTheOwnerOfTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    scratch d;
    const std::string f = d.at("wireless");
    put(f, "before", 0640);
    // Two different numbers, so swapped user and group IDs would be noticed. The later chown to 0
    // makes the restore change both back.
    ASSERT_EQ(::chown(f.c_str(), 1234, 5678), 0);
    auto backup = backupFile(f, 100);
    ASSERT_TRUE(backup);
    put(f, "after", 0600);
    ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
    ASSERT_TRUE(restoreFile(*backup));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileRestore, ABackupWithoutModeTakesTheFileThereOr0600) {
    scratch d;
    const std::string f = d.at("dhcp");
    put(f, "now", 0640);
    // Only path and content are set, so the mode comes from the file in place, 0640; once that is
    // removed, the same call falls back to 0600.
    ASSERT_TRUE(restoreFile({.path = f, .content = "old"}));
    EXPECT_EQ(slurp(f), "old");
    EXPECT_EQ(modeOf(f), 0640u);
    fs::remove(f);
    ASSERT_TRUE(restoreFile({.path = f, .content = "old"}));
    EXPECT_EQ(modeOf(f), 0600u);
}

TEST(FileRestore, AbsenceIsBackedUpAndRestoredByRemoval) {
    scratch d;
    const std::string f = d.at("firewall");
    auto backup = backupFile(f, 100);
    ASSERT_TRUE(backup) << backup.error().text();
    // Two levels: the backup itself succeeded, and its empty content records that there was no
    // file.
    EXPECT_FALSE(backup->content);
    put(f, "created by the commit", 0600);
    ASSERT_TRUE(restoreFile(*backup));
    EXPECT_FALSE(fs::exists(f));
    EXPECT_TRUE(restoreFile(*backup)) << "already gone is no error";
}

TEST(FileRestore, FailuresSayWhichFileAndLeaveNothingBehind) {
    scratch d;
    const std::string big = d.at("big");
    // One byte over the limit of 100 passed below.
    put(big, std::string(101, 'x'), 0600);
    auto tooLarge = backupFile(big, 100);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text(), "file " + big + " is larger than 100 bytes");

    // A directory where the file was: the rename fails, the temporary goes.
    const std::string dir = d.at("config");
    // The inner directory keeps this one from being empty, so a plain remove fails on it as well
    // as the rename.
    fs::create_directories(dir + "/inside");
    auto over = restoreFile({.path = dir, .content = "x"});
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().text().starts_with("rename ")) << over.error().text();
    auto gone = restoreFile({.path = dir, .content = std::nullopt});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text().starts_with("remove " + dir + ": ")) << gone.error().text();
    EXPECT_EQ(d.names(), (std::vector<std::string>{"big", "config"}));
}

}  // namespace
}  // namespace ovelix::system
