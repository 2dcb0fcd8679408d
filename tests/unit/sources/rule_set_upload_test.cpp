// Chunked rule-set uploads into the staging file and the save step that takes
// them, in a private temporary directory (TMPDIR). The conversion of binary
// sets through the proxy core is tested with the stand-in core
// (tests/system/rule_set_convert).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "config/records.h"
#include "sources/rule_set_upload.h"
#include "support/tmpdir_as.h"

namespace ovelix::sources {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
const std::string key = std::string(32, 'a') + std::string(32, '0');

// A private TMPDIR, with the staging file of `key` by default.
struct stagingDir : test::privateTmpdir {
    stagingDir() : privateTmpdir("ov-rule-upload-test.") {}
    std::string staging(const std::string& k = key) const { return at("ovelix-upload-" + k); }
};

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string chunk(const std::string& k, const std::string& offset, const std::string& bytes) {
    return fmt::format(R"({{"key":"{}","offset":{},"data":"{}"}})", k, offset, base64::encode(bytes));
}

// The reply's text, or the error's.
std::string outcome(const Result<json::Value>& r) { return r ? json::encode(*r) : r.error().text(); }

struct chunkCase {
    const char* name;
    std::string request;
    std::string expected;      // reply or error text
    std::string fileAfter;     // "" : no staging file under `key`
};
void PrintTo(const chunkCase& c, std::ostream* os) { *os << c.name; }

class FirstChunk : public testing::TestWithParam<chunkCase> {};

TEST_P(FirstChunk, IsRefusedOrStartsTheFile) {
    stagingDir d;
    EXPECT_EQ(outcome(uploadChunk(GetParam().request)), GetParam().expected);
    if (GetParam().fileAfter.empty())
        EXPECT_FALSE(fs::exists(d.staging()));
    else
        EXPECT_EQ(slurp(d.staging()), GetParam().fileAfter == "<empty>" ? "" : GetParam().fileAfter);
}

const std::string ok = R"({"ok":true})";
const std::string badParameters = "上传参数无效";
const std::string badChunk = "上传分块无效";

INSTANTIATE_TEST_SUITE_P(
    Requests, FirstChunk,
    testing::Values(
        chunkCase{"key64", chunk(key, "0", "hello"), ok, "hello"},
        chunkCase{"emptyChunk", chunk(key, "0", ""), ok, "<empty>"},
        chunkCase{"key63", chunk(key.substr(1), "0", "x"), badParameters, ""},
        chunkCase{"key65", chunk(key + "a", "0", "x"), badParameters, ""},
        chunkCase{"keyNotHex", chunk(key.substr(1) + "g", "0", "x"), badParameters, ""},
        chunkCase{"keyMissing", R"({"offset":0,"data":""})", badParameters, ""},
        chunkCase{"negativeOffset", chunk(key, "-1", "x"), badParameters, ""},
        chunkCase{"fractionalOffset", chunk(key, "1.5", "x"),
                  "json: cannot unmarshal number 1.5 into Go struct field uploadRequest.offset of type int64", ""},
        chunkCase{"exponentOffset", chunk(key, "1e3", "x"),
                  "json: cannot unmarshal number 1e3 into Go struct field uploadRequest.offset of type int64", ""},
        chunkCase{"offsetBeyondInt64", chunk(key, "9223372036854775808", "x"),
                  "json: cannot unmarshal number 9223372036854775808 into Go struct field uploadRequest.offset of "
                  "type int64",
                  ""},
        // offset + size would wrap a signed sum.
        chunkCase{"largestOffset", chunk(key, "9223372036854775807", "x"), badChunk, ""},
        chunkCase{"offsetPastTheFile", chunk(key, "6291456", "x"), badChunk, ""},
        chunkCase{"notBase64", fmt::format(R"({{"key":"{}","offset":0,"data":"a-b="}})", key), badChunk, ""},
        chunkCase{"unpaddedBase64", fmt::format(R"({{"key":"{}","offset":0,"data":"aGk"}})", key), badChunk, ""},
        chunkCase{"chunkOfMaximumSize", chunk(key, "0", std::string(16384, 'z')), ok, std::string(16384, 'z')},
        chunkCase{"chunkTooLarge", chunk(key, "0", std::string(16385, 'z')), badChunk, ""},
        chunkCase{"notJSON", "key=1", "invalid character 'k' looking for beginning of value", ""},
        chunkCase{"cutShort", R"({"key":")", "unexpected EOF", ""},
        chunkCase{"onlyTheFirstValueCounts", chunk(key, "0", "first") + " {broken", ok, "first"}),
    [](const auto& info) { return info.param.name; });

TEST(UploadChunk, AKeyInUpperCaseNamesTheFileAsReceived) {
    stagingDir d;
    const std::string upper = std::string(32, 'A') + std::string(32, 'F');
    EXPECT_EQ(outcome(uploadChunk(chunk(upper, "0", "12"))), ok);
    EXPECT_EQ(outcome(uploadChunk(chunk(upper, "2", "34"))), ok);
    EXPECT_EQ(slurp(d.staging(upper)), "1234");
    EXPECT_FALSE(fs::exists(d.staging(std::string(32, 'a') + std::string(32, 'f'))));
}

TEST(UploadChunk, ChunksAppendInOrderAndARepeatedOrSkippedOneLeavesTheFile) {
    stagingDir d;
    ASSERT_EQ(outcome(uploadChunk(chunk(key, "0", "abc"))), ok);
    ASSERT_EQ(outcome(uploadChunk(chunk(key, "3", "def"))), ok);
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "3", "def"))), "上传偏移不匹配");
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "9", "xyz"))), "上传偏移不匹配");
    EXPECT_EQ(slurp(d.staging()), "abcdef");
    // Restarting under the same key fails with the open's error.
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "0", "new"))), "open " + d.staging() + ": file exists");
    EXPECT_EQ(slurp(d.staging()), "abcdef");
    // A later chunk of an upload that never started.
    const std::string other(64, 'c');
    EXPECT_EQ(outcome(uploadChunk(chunk(other, "3", "x"))), "open " + d.staging(other) + ": no such file or directory");
    EXPECT_FALSE(fs::exists(d.staging(other)));
}

TEST(UploadChunk, TheFileEndsAtSixMebibytesExactly) {
    stagingDir d;
    const std::size_t before = 6291456 - 16384;
    put(d.staging(), std::string(before, 'p'));
    ::chmod(d.staging().c_str(), 0600);
    EXPECT_EQ(outcome(uploadChunk(chunk(key, std::to_string(before), std::string(16384, 'q')))), ok);
    EXPECT_EQ(fs::file_size(d.staging()), 6291456u);
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "6291456", "r"))), badChunk);
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "6291456", ""))), ok);  // nothing to add
    EXPECT_EQ(fs::file_size(d.staging()), 6291456u);
}

TEST(UploadChunk, TheFileIsPrivate) {
    stagingDir d;
    ::umask(0);
    ASSERT_EQ(outcome(uploadChunk(chunk(key, "0", "x"))), ok);
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::lstat(d.staging().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(UploadChunk, APlantedLinkIsNeverWrittenThrough) {
    stagingDir d;
    // The target has the size the chunk's offset names.
    const std::string target = d.at("victim");
    put(target, "0123456789");
    ASSERT_EQ(::symlink(target.c_str(), d.staging().c_str()), 0);
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "10", "appended"))),
              "open " + d.staging() + ": too many levels of symbolic links");
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "0", "appended"))), "open " + d.staging() + ": file exists");
    EXPECT_EQ(slurp(target), "0123456789");
    EXPECT_TRUE(fs::is_symlink(d.staging()));
}

TEST(UploadChunk, AFifoAtTheNameNeitherBlocksNorTakesTheChunk) {
    stagingDir d;
    ASSERT_EQ(::mkfifo(d.staging().c_str(), 0600), 0);
    // No reader: the open fails at once instead of waiting for one.
    auto r = uploadChunk(chunk(key, "0", "x"));
    ASSERT_FALSE(r);
    r = uploadChunk(chunk(key, "1", "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + d.staging() + ": no such device or address");
}

TEST(UploadChunk, AnotherUsersFileOfTheRightSizeIsRefusedAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    stagingDir d;
    put(d.staging(), "0123456789");
    ASSERT_EQ(::chown(d.staging().c_str(), nobody, nobody), 0);
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "10", "appended"))), "上传偏移不匹配");
    EXPECT_EQ(slurp(d.staging()), "0123456789");
}

TEST(UploadChunk, AFirstChunkSweepsThisUsersUploadsOlderThanAnHour) {
    stagingDir d;
    const std::string stale = d.staging(std::string(64, '1'));
    const std::string recent = d.staging(std::string(64, '2'));
    put(stale, "old");
    put(recent, "new");
    timespec times[2] = {{std::time(nullptr) - 3601, 0}, {std::time(nullptr) - 3601, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
    // A later chunk sweeps nothing.
    ASSERT_EQ(outcome(uploadChunk(chunk(std::string(64, '2'), "3", "!"))), ok);
    EXPECT_TRUE(fs::exists(stale));
    ASSERT_EQ(outcome(uploadChunk(chunk(key, "0", "x"))), ok);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(slurp(recent), "new!");
}

TEST(UploadChunk, AChunkThatCannotBeWrittenWholeLeavesTheFileAsItWas) {
    stagingDir d;
    ASSERT_EQ(outcome(uploadChunk(chunk(key, "0", "12345"))), ok);
    // Files of this process may grow to 10 bytes: writes past it fail.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
    struct rlimit small = {10, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string later = outcome(uploadChunk(chunk(key, "5", std::string(20, 'x'))));
    const std::string first = outcome(uploadChunk(chunk(std::string(64, 'e'), "0", std::string(20, 'y'))));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_EQ(later, "write " + d.staging() + ": file too large");
    EXPECT_EQ(slurp(d.staging()), "12345");  // the 5 bytes that went in are cut off again
    EXPECT_EQ(first, "write " + d.staging(std::string(64, 'e')) + ": file too large");
    EXPECT_FALSE(fs::exists(d.staging(std::string(64, 'e'))));  // so offset 0 can come again
    EXPECT_EQ(outcome(uploadChunk(chunk(key, "5", "67890"))), ok);
    EXPECT_EQ(slurp(d.staging()), "1234567890");
}

TEST(UploadFileChunk, ReadsAtMost32768BytesOfRequest) {
    stagingDir d;
    auto through = [](const std::string& request) {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        // The pipe holds 64 KiB: the whole request is written before the read.
        EXPECT_EQ(::write(p[1], request.data(), request.size()), ssize_t(request.size()));
        ::close(p[1]);
        auto r = uploadFileChunk(p[0]);
        ::close(p[0]);
        return outcome(r);
    };
    const std::string request = chunk(key, "0", "abc");
    EXPECT_EQ(through(request + std::string(32768 - request.size(), ' ')), ok);
    // Leading blanks push the object's end past the limit: the cut request.
    EXPECT_EQ(through(std::string(32768 - request.size() + 1, ' ') + chunk(std::string(64, 'd'), "0", "abc")),
              "unexpected EOF");
    EXPECT_FALSE(fs::exists(d.staging(std::string(64, 'd'))));
}

// ---------------------------------------------------------------- the save step

config::config withSets(std::vector<config::destinationSet> sets) {
    config::config c;
    c.RuleSets = std::move(sets);
    return c;
}
config::destinationSet uploaded(const std::string& id, const std::string& format, const std::string& k) {
    config::destinationSet s;
    s.ID = id;
    s.Name = "set " + id;
    s.Format = format;
    s.Content = "typed before";
    s.ContentUpload = k;
    return s;
}

TEST(NormalizeDestinationSets, TakesEachStagedUploadAsTheContentAndRemovesIt) {
    stagingDir d;
    const std::string second(64, 'E');
    put(d.staging(), "domain:example.org\n");
    put(d.staging(second), R"({"version":3,"rules":[]})");
    config::destinationSet typed;
    typed.ID = "typed";
    typed.Name = "typed";
    typed.Format = "text";
    typed.Content = "full:a.example";
    auto c = withSets({uploaded("a", "text", key), typed, uploaded("b", "json", second)});
    ASSERT_TRUE(normalizeDestinationSets(c));
    EXPECT_EQ(c.RuleSets[0].Content, "domain:example.org\n");
    EXPECT_EQ(c.RuleSets[0].ContentUpload, "");
    EXPECT_EQ(c.RuleSets[1], typed);
    EXPECT_EQ(c.RuleSets[2].Content, R"({"version":3,"rules":[]})");
    EXPECT_EQ(c.RuleSets[2].Format, "json");
    EXPECT_FALSE(fs::exists(d.staging()));
    EXPECT_FALSE(fs::exists(d.staging(second)));
}

TEST(NormalizeDestinationSets, TextTakenInIsValidUTF8AsTheFileWillHoldIt) {
    stagingDir d;
    put(d.staging(), "domain:caf\xe9.example\n\xff");
    auto c = withSets({uploaded("a", "text", key)});
    ASSERT_TRUE(normalizeDestinationSets(c));
    EXPECT_EQ(c.RuleSets[0].Content, "domain:caf\xef\xbf\xbd.example\n\xef\xbf\xbd");
}

TEST(NormalizeDestinationSets, RefusesAKeyThatIsNot64HexadecimalDigits) {
    stagingDir d;
    for (const std::string& k : {key.substr(1), key + "0", key.substr(1) + "x"}) {
        put(d.staging(k), "x");
        auto c = withSets({uploaded("a", "text", k)});
        auto r = normalizeDestinationSets(c);
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error().text(), "规则集上传标识无效");
        EXPECT_TRUE(fs::exists(d.staging(k)));
    }
}

TEST(NormalizeDestinationSets, AnUploadThatIsGoneALinkOrTooLargeIsUnavailable) {
    stagingDir d;
    const std::string unavailable = "规则集上传内容不可用，请重新选择文件";
    auto attempt = [&](const std::string& k) {
        auto c = withSets({uploaded("a", "text", k)});
        auto r = normalizeDestinationSets(c);
        return r ? std::string("accepted") : r.error().text();
    };
    EXPECT_EQ(attempt(key), unavailable);  // never staged, or already taken

    const std::string linked(64, '3');
    put(d.at("target"), "full:a.example");
    ASSERT_EQ(::symlink(d.at("target").c_str(), d.staging(linked).c_str()), 0);
    EXPECT_EQ(attempt(linked), unavailable);
    EXPECT_TRUE(fs::is_symlink(d.staging(linked)));
    EXPECT_EQ(slurp(d.at("target")), "full:a.example");

    const std::string large(64, '4');
    put(d.staging(large), std::string(6291457, 'x'));
    EXPECT_EQ(attempt(large), unavailable);
    EXPECT_TRUE(fs::exists(d.staging(large)));

    const std::string directory(64, '5');
    fs::create_directory(d.staging(directory));
    EXPECT_EQ(attempt(directory), unavailable);

    const std::string exact(64, '6');
    put(d.staging(exact), std::string(6291456, 'x'));
    EXPECT_EQ(attempt(exact), "accepted");  // the content limit is validation's
}

TEST(NormalizeDestinationSets, AnotherUsersFileIsUnavailableAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
    stagingDir d;
    put(d.staging(), "full:planted.example");
    ASSERT_EQ(::chown(d.staging().c_str(), nobody, nobody), 0);
    auto c = withSets({uploaded("a", "text", key)});
    auto r = normalizeDestinationSets(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "规则集上传内容不可用，请重新选择文件");
    EXPECT_TRUE(fs::exists(d.staging()));
}

TEST(NormalizeDestinationSets, ABinarySetThatIsNotBase64WithinFourMebibytesIsRefusedByName) {
    stagingDir d;
    for (const std::string& content :
         {std::string("not base64!"), base64::encode(std::string(4194305, 'S'))}) {
        config::destinationSet s;
        s.ID = "bin";
        s.Name = "二进制";
        s.Format = "srs";
        s.Content = content;
        auto c = withSets({s});
        auto r = normalizeDestinationSets(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "规则集 二进制 的SRS内容无效");
    }
    // An uploaded binary file is taken as it is, not as text.
    put(d.staging(), "SRS\x03\xff\xfe");
    auto c = withSets({uploaded("bin", "srs", key)});
    c.RuleSets[0].Name = "up";
    auto r = normalizeDestinationSets(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "规则集 up 的SRS内容无效");
}

TEST(NormalizeDestinationSets, EveryRunSweepsThisUsersUploadsOlderThanAnHour) {
    stagingDir d;
    const std::string stale = d.staging(std::string(64, '7'));
    put(stale, "old");
    timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
    auto c = withSets({});
    ASSERT_TRUE(normalizeDestinationSets(c));
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace ovelix::sources
