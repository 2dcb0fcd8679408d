/*
 * Checks that errors gain context and can be combined without losing the errno or exit status that
 * callers test for.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.h"

namespace ovelix {
namespace {

TEST(Error, WrapKeepsTheCauseTestable) {
    // Each wrap puts its text in front, so the outermost step reads first while the errno stays
    // that of the innermost cause.
    Error e = wrap(wrap(errnoError(ENOENT), "open /x"), "read configuration");
    EXPECT_EQ(e.text(), "read configuration: open /x: no such file or directory");
    EXPECT_TRUE(e.hasErrno(ENOENT));
    EXPECT_FALSE(e.hasErrno(EACCES));
    EXPECT_EQ(e.errnoCode(), ENOENT);
    EXPECT_FALSE(e.exitStatus().has_value());
}

TEST(Error, JoinPutsOnePartPerLineAndSkipsAbsentParts) {
    // The absent part leaves no empty line, and the exit status of the second part is still found
    // through the joined error.
    auto j = join(std::vector<std::optional<Error>>{Error("first"), std::nullopt, Error("exit status 1", ErrorKind::exitStatus, 1)});
    ASSERT_TRUE(j);
    EXPECT_EQ(j->text(), "first\nexit status 1");
    EXPECT_EQ(j->exitStatus(), 1);
    EXPECT_FALSE(join(std::vector<Error>{}).has_value());
}

TEST(Error, ErrnoTextsAreGoStyleLowerCase) {
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
    EXPECT_EQ(errnoText(EACCES), "permission denied");
    EXPECT_EQ(pathError("open", "/p", ENOENT).text(), "open /p: no such file or directory");
}

}  // namespace
}  // namespace ovelix
