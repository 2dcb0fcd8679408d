// `ovelix validate` reads the installed configuration the way every command
// does: the main file, else its checksummed valid copy.
#include <gtest/gtest.h>

#include "config/config.h"
#include "render/nft_rules.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

// The one source of the main files, the valid copy and the rendered script below, so that the
// expected texts agree with each other.
config::config example() {
    config::config c;
    c.LAN = "br-lan";
    c.mutableRules();
    return c;
}

TEST(ValidateCommand, ReadsTheMainFileOrFallsBackToTheValidCopy) {
    auto snap = config::configurationSnapshot(example());
    ASSERT_TRUE(snap);
    std::string tampered = snap->valid;
    // Swaps six characters for six others, so the copy stays well formed and only its checksum no
    // longer fits. The text must contain "br-lan": otherwise find gives npos and replace throws.
    tampered.replace(tampered.find("br-lan"), 6, "br-wan");
    struct validateCase {
        const char* name;
        std::string main;
        // Without a value no copy is written, which is how the cases reach the "no such file" half
        // of the error.
        std::optional<std::string> valid;
        int status;
        std::string out, err;
    };
    // A main file can fail by its syntax or by its content, such as a rule naming a node that does
    // not exist; both lead to the copy. With a good copy the command succeeds and prints the
    // notice on standard error; with none or a bad one the error gives both reasons, primary
    // first.
    const validateCase cases[] = {
        {"a valid main file", config::encodeConfigIndent(example()) + "\n", std::nullopt, 0, "configuration valid\n", ""},
        {"a broken main file with its valid copy", "{\"lan\":", snap->valid, 0, "configuration valid\n",
         std::string(config::recoveryNotice) + "\n"},
        {"an invalid main file with its valid copy", "{\"lan\":\"br lan\",\"rules\":[]}", snap->valid, 0, "configuration valid\n",
         std::string(config::recoveryNotice) + "\n"},
        {"an invalid main file without a copy", "{\"lan\":\"br-lan\",\"rules\":[{\"source\":\"192.0.2.1\",\"mode\":\"node\",\"node\":\"n\"}]}",
         std::nullopt, 1, "",
         "configuration unavailable: primary: rule 1: node \"n\" does not exist; snapshot: open /etc/ovelix.json.valid: no such file or directory\n"},
        {"a second value with a tampered copy", "{} {}", tampered, 1, "",
         "configuration unavailable: primary: expected one JSON configuration; snapshot: valid configuration snapshot checksum mismatch\n"},
        {"a broken main file without a copy", "[", std::nullopt, 1, "",
         "configuration unavailable: primary: unexpected EOF; snapshot: open /etc/ovelix.json.valid: no such file or directory\n"},
    };
    for (const auto& c : cases) {
        // A new sandbox for each case, so that a valid copy written for one cannot rescue the
        // next.
        sandbox router;
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", c.main));
        if (c.valid) {
            ASSERT_TRUE(router.writeFile("/etc/ovelix.json.valid", *c.valid));
        }
        auto r = router.run("ovelix validate /etc/ovelix.json");
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// The notice goes with the commands that take the configuration: render keeps
// its script alone on standard output; an unknown word reports only itself.
TEST(ValidateCommand, RecoveryNoticeGoesOnStandardErrorOnlyWithCommandsThatTakeTheConfiguration) {
    auto snap = config::configurationSnapshot(example());
    ASSERT_TRUE(snap);
    struct noticeCase {
        const char* word;
        int status;
        std::string out, err;
    };
    // The script expected from render is built here by calling the renderer on the same
    // configuration, so a notice mixed into standard output would break the comparison.
    const noticeCase cases[] = {
        {"render", 0, render::nftRules(example()), std::string(config::recoveryNotice) + "\n"},
        {"frobnicate", 1, "", "unknown command \"frobnicate\"\n"},
    };
    for (const auto& c : cases) {
        sandbox router;
        ASSERT_TRUE(router.ok()) << router.openError();
        // The main file is cut short for both words, so the configuration can only come from the
        // copy.
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", "{\"lan\":"));
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json.valid", snap->valid));
        auto r = router.run(std::string("ovelix ") + c.word + " /etc/ovelix.json");
        EXPECT_EQ(r.status, c.status) << c.word;
        EXPECT_EQ(r.out, c.out) << c.word;
        EXPECT_EQ(r.err, c.err) << c.word;
    }
}

}  // namespace
}  // namespace ovelix::test
