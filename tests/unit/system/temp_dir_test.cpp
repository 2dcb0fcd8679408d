/*
 * Checks how the temporary root follows TMPDIR and how new directories are made beneath it. Each
 * test first puts TMPDIR in place with a scoped tmpdirAs object, since the functions under test
 * take the root from the environment and not as an argument.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/tmpdir_as.h"
#include "system/temp_dir.h"

namespace ovelix::system {
namespace {

namespace fs = std::filesystem;

using test::tmpdirAs;

TEST(TemporaryDirectory, FollowsTmpdirAndFallsBackToTmp) {
    struct row {
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    for (const row& r : {row{std::nullopt, "/tmp"}, row{"", "/tmp"}, row{"/run/elsewhere", "/run/elsewhere"}}) {
        tmpdirAs env(r.tmpdir);
        EXPECT_EQ(temporaryDirectory(), r.expected) << r.tmpdir.value_or("(unset)");
    }
}

TEST(TemporaryDirectory, NewDirectoriesArePrivateAndDistinct) {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a string literal.
    char t[] = "/tmp/ov-temp-dir-test.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    const std::string root = std::string(t) + "/";  // a trailing slash adds none
    tmpdirAs env(root);
    auto first = makeTemporaryDirectory("ov-x-");
    auto second = makeTemporaryDirectory("ov-x-");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(*first, *second);
    for (const std::string& dir : {*first, *second}) {
        EXPECT_TRUE(dir.starts_with(std::string(t) + "/ov-x-")) << dir;
        // The 6 is the length of "/ov-x-", so what remains is the part that tells the directories
        // apart, and it must be decimal digits.
        const std::string digits = dir.substr(std::string(t).size() + 6);
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << dir;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    fs::remove_all(t);
}

TEST(TemporaryDirectory, MissingRootFailsAsItsStat) {
    tmpdirAs env("/nonexistent-ovelix-root");
    auto dir = makeTemporaryDirectory("ov-x-");
    // A missing root is not created on demand: the call fails, and the error names the root, not
    // the directory that was to be made.
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "stat /nonexistent-ovelix-root: no such file or directory");
}

}  // namespace
}  // namespace ovelix::system
