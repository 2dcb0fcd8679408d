/*
 * Runs the command in a sandboxed router and compares its exit status, standard output and
 * standard error exactly. The word shapes are table cases that share one sandbox through a static
 * pointer, while the tests that pass a configuration path build their own. Wrong shapes end with
 * status 2 and the usage text, failures after that with status 1 and one line of error.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

const std::string usage = "usage: ovelix validate|render|check|run CONFIG.json\n";

struct shapeCase {
    const char* name;
    std::string command;
    int status;
    std::string out;
    std::string err;
};
// Lets GoogleTest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const shapeCase& c, std::ostream* os) { *os << c.name; }


class CommandLine : public testing::TestWithParam<shapeCase> {
protected:
    static void SetUpTestSuite() { router = new sandbox(); }
    static void TearDownTestSuite() {
        delete router;
        router = nullptr;
    }
    static sandbox* router;
};
sandbox* CommandLine::router = nullptr;

TEST_P(CommandLine, ShapeGivesStatusStreamAndText) {
    // The suite set-up only builds the sandbox, so each case checks that it opened before using
    // it.
    ASSERT_TRUE(router->ok()) << router->openError();
    auto r = router->run(GetParam().command);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CommandLine,
    testing::Values(shapeCase{"noArguments", "ovelix", 2, "", usage},
                    shapeCase{"validateWithoutPath", "ovelix validate", 2, "", usage},
                    shapeCase{"validateWithTwoPaths", "ovelix validate a b", 2, "", usage},
                    shapeCase{"unknownSingleWord", "ovelix frobnicate", 2, "", usage},
                    shapeCase{"threeWords", "ovelix run a b", 2, "", usage},
                    shapeCase{"version", "ovelix version", 0, "0.10.1\n", ""}),
    [](const auto& info) { return info.param.name; });

// The configuration is read before the word is looked at, so an unknown word
// with a missing file reports the read error (exactly what readConfig says).
TEST(CommandLineReadsFirst, UnknownWordWithMissingFileReportsTheReadError) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // The expected text comes from calling the reader here, outside the sandbox, so the path has
    // to be missing in both places.
    auto expected = config::readConfig("/nonexistent/ovelix.json");
    ASSERT_FALSE(expected);
    // Even "version" fails here, though alone it succeeds: with a second word the file is read
    // first.
    for (const char* word : {"frobnicate", "validate", "version"}) {
        auto r = router.run(std::string("ovelix ") + word + " /nonexistent/ovelix.json");
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, expected.error().text() + "\n") << word;
    }
}

TEST(CommandLineReadsFirst, ReadableConfigurationThenUnknownWordIsReportedQuoted) {
    const std::string example = std::string(OVELIX_SOURCE_DIR) + "/examples/ovelix.json";
    if (!config::readConfig(example)) GTEST_SKIP() << "configuration reading is not built yet";
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // The shell strips the single quotes, so the word is fro"b, and the message prints its quote
    // escaped.
    auto unknown = router.run("ovelix 'fro\"b' " + example);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "unknown command \"fro\\\"b\"\n");
    auto valid = router.run("ovelix validate " + example);
    EXPECT_EQ(valid.status, 0);
    EXPECT_EQ(valid.out, "configuration valid\n");
}

}  // namespace
}  // namespace ovelix::test
