// Binary rule sets converted by the proxy core behind the core link, in a
// private mount namespace (tests/support/private_kernel.h) whose /usr/lib/ovelix/sing-box leads to a wrapper
// of the stand-in core: the wrapper notes what it was given, then becomes the
// stand-in (or a core that hangs, or one that writes without end).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "config/records.h"
#include "sources/rule_set_upload.h"
#include "support/private_kernel.h"
#include "system/command.h"

namespace ovelix::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This directory is emptied before each test, while the one below stays for the whole suite and
// holds the wrapper script, its log and the compiled sets.
const std::string tmp = "/run/tmp";
const std::string work = "/run/convert";
const std::string calls = work + "/calls.log";
const std::string standin = "/run/.usr-overlay/standin/sing-box";

class Conversion : public ktest::privateKernel {
protected:
    // This function hides the base class's function of the same name, so the base has to be called
    // explicitly, and first, before anything is linked or written. TMPDIR is set for the whole
    // process, so the code under test creates its work directories where the tests look for them.
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        ASSERT_TRUE(ktest::linkStandinCore());
        fs::create_directories(work);
        setenv("TMPDIR", tmp.c_str(), 1);
    }

    // Besides emptying the directory and the log, this puts the ordinary core back, so a hanging
    // or endless core set by one test does not stay for the next.
    void SetUp() override {
        privateKernel::SetUp();
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        std::ofstream(calls, std::ios::trunc);
        core("exec " + standin + " \"$@\"");
    }

    // The core link leads to a script that logs the mode of the work
    // directory and of the input, then runs `body`.
    static void core(const std::string& body) {
        const std::string script = work + "/core";
        std::ofstream(script, std::ios::trunc)
            << "#!/bin/sh\n"
            << "echo \"$*\" >> " << calls << "\n"
            << "stat -c '%a %U %n' \"$(dirname \"$5\")\" \"$5\" >> " << calls << "\n"
            << body << "\n";
        fs::permissions(script, fs::perms(0755));
        // create_symlink fails if the name exists, so the previous link is removed first.
        fs::remove("/usr/lib/ovelix/sing-box");
        fs::create_symlink(script, "/usr/lib/ovelix/sing-box");
    }

    // The stand-in's binary form of a source rule set.
    static std::string compiled(const std::string& source) {
        // The stream is closed at the end of this statement, so the compiler run below finds the
        // whole text.
        std::ofstream(work + "/set.json", std::ios::trunc) << source;
        auto made = system::command("", standin, {"rule-set", "compile", "--output", work + "/set.srs", work + "/set.json"},
                                    std::chrono::seconds(30));
        EXPECT_TRUE(made) << made.error().text();
        return ktest::readText(work + "/set.srs");
    }

    static config::config binarySet(const std::string& bytes) {
        config::destinationSet s;
        s.ID = "bin";
        s.Name = "公司列表";
        s.Format = "srs";
        // Content holds binary data as base64 text, so raw bytes have to be encoded before they go
        // into the set.
        s.Content = base64::encode(bytes);
        config::config c;
        c.RuleSets.push_back(s);
        return c;
    }

    // Only names with the work directory's prefix count; other entries in the directory, such as a
    // staged upload, are ignored.
    static bool workDirectoriesLeft() {
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("ovelix-rules-")) return true;
        return false;
    }
};

TEST_F(Conversion, ABinarySetBecomesTheCoresSourceJSONInAPrivateWorkDirectoryThatIsThenGone) {
    const std::string source = R"({"version":3,"rules":[{"domain_suffix":["example.org"]},{"ip_cidr":["198.51.100.0/24"]}]})";
    auto c = binarySet(compiled(source));
    auto done = normalizeDestinationSets(c);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(c.RuleSets[0].Format, "json");
    // Both sides are parsed, since the core's output is indented and the source is not.
    EXPECT_EQ(json::parse(c.RuleSets[0].Content), json::parse(source));
    EXPECT_FALSE(workDirectoriesLeft());

    // The wrapper wrote one line with the arguments and two from stat, the directory first. The
    // modes had to be noted while the core ran, because the directory is gone by now.
    std::istringstream log(ktest::readText(calls));
    std::string args, dirMode, inputMode;
    std::getline(log, args);
    std::getline(log, dirMode);
    std::getline(log, inputMode);
    const std::string prefix = "rule-set decompile --output ";
    ASSERT_TRUE(args.starts_with(prefix + tmp + "/ovelix-rules-")) << args;
    // find counts from the start of the line, so the prefix length is subtracted to get the length
    // of the directory name alone.
    const std::string dir = args.substr(prefix.size(), args.find("/source.json") - prefix.size());
    EXPECT_EQ(args, prefix + dir + "/source.json " + dir + "/input.srs");
    EXPECT_EQ(dirMode, "700 root " + dir);
    EXPECT_EQ(inputMode, "600 root " + dir + "/input.srs");
}

TEST_F(Conversion, ACoreThatRefusesTheSetFailsNamingTheSet) {
    auto c = binarySet("SRS\x03 not zlib");
    auto r = normalizeDestinationSets(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("规则集 公司列表 SRS解码失败: /usr/lib/ovelix/sing-box rule-set decompile "
                                             "--output " + tmp + "/ovelix-rules-"))
        << r.error().text();
    EXPECT_NE(r.error().text().find(": exit status 1: FATAL"), std::string::npos) << r.error().text();
    // A failed conversion leaves the set in its old format.
    EXPECT_EQ(c.RuleSets[0].Format, "srs");
    EXPECT_FALSE(workDirectoriesLeft());
}

TEST_F(Conversion, ACoreThatHangsIsEndedAfterFiveSeconds) {
    // With exec the sleep replaces the shell, so ending the started process ends the sleep too.
    core("exec sleep 60");
    auto c = binarySet(compiled(R"({"version":3,"rules":[{"domain":["a.example"]}]})"));
    auto started = std::chrono::steady_clock::now();
    auto r = normalizeDestinationSets(c);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has(ErrorKind::timeout)) << r.error().text();
    EXPECT_NE(r.error().text().find("SRS解码失败: "), std::string::npos) << r.error().text();
    // The bound leaves room for a slow machine but stays well below 60 seconds, so the sleep
    // cannot have run out by itself.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_FALSE(workDirectoriesLeft());
}

TEST_F(Conversion, ASmallSetThatInflatesPastFourMebibytesFailsWithoutFillingTheDirectory) {
    // About 5 MiB of source once the core writes it indented.
    std::string domains;
    // Each entry takes 20 bytes with quotes and comma, so the list is about 4,000,000 bytes, still
    // under the limit of 4,194,304; the core's indentation takes the output past it.
    for (int i = 0; i < 200000; ++i) domains += fmt::format("{}\"d{:08}.example\"", i ? "," : "", i);
    const std::string binary = compiled(R"({"version":3,"rules":[{"domain":[)" + domains + "]}]}");
    ASSERT_GT(binary.size(), 4u);
    // The input is under 1 MiB, so a check of the input size alone would not catch this set.
    ASSERT_LT(binary.size(), 1u << 20);
    auto c = binarySet(binary);
    auto r = normalizeDestinationSets(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("规则集 公司列表 SRS解码失败: ")) << r.error().text();
    // The stand-in ignores SIGXFSZ, as Python does: its write fails instead.
    EXPECT_NE(r.error().text().find("File too large"), std::string::npos) << r.error().text();
    EXPECT_FALSE(workDirectoriesLeft());

    // A core that writes without end is stopped at the limit by the kernel.
    core("exec head -c 100000000 /dev/zero > \"$4\"");
    c = binarySet(binary);
    r = normalizeDestinationSets(c);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("signal: file size limit exceeded"), std::string::npos) << r.error().text();
    EXPECT_FALSE(workDirectoriesLeft());

    // Exactly at the limit plus one byte: written, then refused on reading.
    core(fmt::format("exec head -c {} /dev/zero > \"$4\"", 4194305));
    // 4194305 is 4 × 1024 × 1024 + 1. The core can write that many bytes and end normally, so the
    // size check on reading has to refuse them.
    c = binarySet(binary);
    r = normalizeDestinationSets(c);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("is larger than 4194304 bytes"), std::string::npos) << r.error().text();
}

TEST_F(Conversion, TheConvertedSourceIsValidUTF8) {
    // printf turns \351 into the single byte E9, which is not valid UTF-8 before a full stop. The
    // expected text has the replacement character U+FFFD, bytes EF BF BD, in its place and is
    // otherwise unchanged.
    core("printf '{\"version\":3,\"rules\":[{\"domain\":[\"caf\\351.example\"]}]}' > \"$4\"");
    auto c = binarySet("SRS\x03");
    auto done = normalizeDestinationSets(c);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(c.RuleSets[0].Content, "{\"version\":3,\"rules\":[{\"domain\":[\"caf\xef\xbf\xbd.example\"]}]}");
}

TEST_F(Conversion, AStagedBinaryUploadIsTakenThenConverted) {
    const std::string key(64, 'b');
    const std::string source = R"({"version":3,"rules":[{"domain":["up.example"]}]})";
    // The staged file holds base64 text, the same form as Content, and its name ends in the key
    // that the set carries in ContentUpload.
    std::ofstream(tmp + "/ovelix-upload-" + key, std::ios::binary) << base64::encode(compiled(source));
    config::destinationSet s;
    s.ID = "up";
    s.Name = "up";
    s.Format = "srs";
    s.ContentUpload = key;
    config::config c;
    c.RuleSets.push_back(s);
    auto done = normalizeDestinationSets(c);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(c.RuleSets[0].Format, "json");
    // The key is cleared and the staged file removed below, so the set no longer refers to an
    // upload that has been used up.
    EXPECT_EQ(c.RuleSets[0].ContentUpload, "");
    EXPECT_EQ(json::parse(c.RuleSets[0].Content), json::parse(source));
    EXPECT_FALSE(fs::exists(tmp + "/ovelix-upload-" + key));
}

}  // namespace
}  // namespace ovelix::sources
