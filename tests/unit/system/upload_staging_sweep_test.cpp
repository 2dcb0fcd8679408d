// The sweep of abandoned uploads and the ownership test of an opened staging
// file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/tmpdir_as.h"
#include "system/upload_staging.h"

namespace ovelix::system {
namespace {

namespace fs = std::filesystem;

// Owner given to files that must look like another user's. Handing a file to it takes root, hence
// the geteuid checks below.
constexpr uid_t nobody = 65534;

struct sweepDir : test::privateTmpdir {
    sweepDir() : privateTmpdir("ov-upload-sweep-test.") {}
    // A file written `age` seconds ago.
    std::string put(const std::string& name, long age) const {
        std::string p = at(name);
        std::ofstream(p) << "bytes";
        // Access and modification time are both set to now minus the age, in whole seconds,
        // without following a link at the path.
        timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    }
};

TEST(RemoveStaleUploadStaging, RemovesOnlyThisUsersRegularStagingFilesPastTheAge) {
    sweepDir d;
    const std::string old = d.put("ovelix-upload-old", 3700);
    const std::string fresh = d.put("ovelix-upload-fresh", 60);
    const std::string unrelated = d.put("other-old-file", 7200);
    const std::string target = d.put("link-target", 7200);
    ASSERT_EQ(::symlink(target.c_str(), d.at("ovelix-upload-link").c_str()), 0);
    // The link's own times are aged too; otherwise it could survive just for being fresh, and the
    // test would not show that links are spared.
    timespec linkTimes[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.at("ovelix-upload-link").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
    std::optional<std::string> foreign;
    if (::geteuid() == 0) {
        foreign = d.put("ovelix-upload-foreign", 7200);
        ASSERT_EQ(::chown(foreign->c_str(), nobody, nobody), 0);
    }

    // With a limit of 3600 seconds the file aged 3700 goes and the one aged 60 stays. The others
    // are 7200 seconds old, so it is their name, type or owner that must save them.
    removeStaleUploadStaging(std::chrono::seconds(3600));

    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(unrelated));
    // is_symlink looks at the link itself, while exists would follow it to its target.
    EXPECT_TRUE(fs::is_symlink(d.at("ovelix-upload-link")));
    EXPECT_TRUE(fs::exists(target));
    if (foreign) {
        EXPECT_TRUE(fs::exists(*foreign));
    }
}

TEST(OwnUploadStaging, IsARegularFileOfTheEffectiveUserAndNoOtherIsTaken) {
    sweepDir d;
    const std::string key(64, 'b');
    std::ofstream(d.at("ovelix-upload-" + key)) << "x";
    auto mine = openUploadStaging(key, 10);
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_TRUE(ownUploadStaging(*mine));
    // The rest hands the file to another user, which an ordinary user cannot do, so it is skipped
    // once the first half has passed.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    ASSERT_EQ(::chown(d.at("ovelix-upload-" + key).c_str(), nobody, nobody), 0);
    // Root can still open the foreign file for appending, so here the caller must judge the
    // recorded owner with ownUploadStaging; openUploadStaging below refuses by itself with EPERM.
    auto appended = appendUploadStaging(key);
    ASSERT_TRUE(appended) << appended.error().text();
    EXPECT_EQ(appended->owner, nobody);
    EXPECT_FALSE(ownUploadStaging(*appended));
    // Taking it is refused outright.
    auto taken = openUploadStaging(key, 10);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), d.at("ovelix-upload-" + key) + " belongs to another user");
    EXPECT_TRUE(taken.error().hasErrno(EPERM));
}

}  // namespace
}  // namespace ovelix::system
