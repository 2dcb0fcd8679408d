/*
 * Exercises the life of an upload staging file: its key is checked, its path is built from TMPDIR,
 * and it is created, appended to, opened for reading and removed. The tests plant links, fifos,
 * directories and oversized files at the staging name and check the errno that comes back. They
 * also swap or grow the file between two calls, to pin down which steps work on the open
 * descriptor and which on the name. Each file test owns a stagingDir, which must exist before the
 * first call because the path depends on TMPDIR.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/tmpdir_as.h"
#include "system/upload_staging.h"

namespace ovelix::system {
namespace {

namespace fs = std::filesystem;

// A valid key shared by the tests: 64 times the hexadecimal digit a.
const std::string key(64, 'a');

// A private temporary directory, named by TMPDIR while the test runs.
struct stagingDir : test::privateTmpdir {
    stagingDir() : privateTmpdir("ov-upload-staging-test.") {}
    std::string staging() const { return at("ovelix-upload-" + key); }
};

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
// Returns the whole file, or an empty string if it cannot be opened, so a missing file and an
// empty one look the same here.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ValidUploadKey, IsExactlySixtyFourHexadecimalDigitsOfEitherCase) {
    EXPECT_TRUE(validUploadKey(key));
    // Also 64 digits, mixing both cases: 16 + 6 + 16 + 16 + 10.
    EXPECT_TRUE(validUploadKey("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"));
    // One digit too few, one too many, and two strings of the right length that end in a character
    // outside the hexadecimal digits. The slash matters because the key becomes part of a file
    // name.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(63, 'a') + "/", std::string()})
        EXPECT_FALSE(validUploadKey(bad)) << bad;
}

TEST(UploadStagingPath, IsTheTemporaryDirectoryThePrefixAndTheKeyAsGiven) {
    {
        test::tmpdirAs env(std::nullopt);
        // The path is built without checking the key, so short keys work here, and the upper-case
        // letters stay as they are.
        EXPECT_EQ(uploadStagingPath("ABCdef"), "/tmp/ovelix-upload-ABCdef");
    }
    {
        test::tmpdirAs env("");
        EXPECT_EQ(uploadStagingPath(key), "/tmp/ovelix-upload-" + key);
    }
    {
        // The root already ends in a slash, and the path must not get a second one.
        test::tmpdirAs env("/run/t/");
        EXPECT_EQ(uploadStagingPath("k"), "/run/t/ovelix-upload-k");
    }
}

TEST(OpenUploadStaging, ReadsARegularFileUpToItsLimitThroughTheDescriptor) {
    stagingDir d;
    put(d.staging(), "0123456789");
    // The limit is inclusive: ten bytes pass with a limit of 10, while the refusal table below
    // uses 11 to fail.
    auto f = openUploadStaging(key, 10);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->regular);
    EXPECT_EQ(f->size, 10u);
    // The name now points elsewhere: the read still takes the opened file.
    ASSERT_EQ(::rename(d.staging().c_str(), d.at("moved").c_str()), 0);
    put(d.staging(), "swapped in");
    auto bytes = readUploadStaging(*f, 10);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, "0123456789");
}

TEST(OpenUploadStaging, RefusesWhatIsNoRegularFileWithinTheLimitAndLeavesItInPlace) {
    stagingDir d;
    struct row {
        std::string what;
        // Puts the row's object at the staging name; it runs after the name has been cleared.
        std::function<void()> make;
        int errnoValue;
    };
    const std::string target = d.at("target");
    put(target, "secret");
    const row rows[] = {
        {"missing", [] {}, ENOENT},
        {"link to a real file", [&] { fs::create_symlink(target, d.staging()); }, ELOOP},
        {"dangling link", [&] { fs::create_symlink(d.at("nowhere"), d.staging()); }, ELOOP},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(d.staging().c_str(), 0600), 0); }, EINVAL},
        {"directory", [&] { fs::create_directory(d.staging()); }, EINVAL},
        {"one byte past the limit", [&] { put(d.staging(), std::string(11, 'x')); }, EFBIG},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears what the previous row left. For a link this removes the link and not its target,
        // so the target survives all rows.
        fs::remove_all(d.staging());
        r.make();
        auto f = openUploadStaging(key, 10);
        ASSERT_FALSE(f);
        EXPECT_TRUE(f.error().hasErrno(r.errnoValue)) << f.error().text();
        // The missing row makes nothing, so there is nothing that could have been left in place.
        if (r.errnoValue != ENOENT) {
            // symlink_status does not follow links, so the dangling link counts as existing too.
            EXPECT_TRUE(fs::exists(fs::symlink_status(d.staging())));
        }
    }
    EXPECT_EQ(slurp(target), "secret");
}

TEST(ReadUploadStaging, AFileThatGrowsPastTheLimitAfterTheOpenFails) {
    stagingDir d;
    put(d.staging(), "short");
    auto f = openUploadStaging(key, 10);
    ASSERT_TRUE(f) << f.error().text();
    // Adds 16 bytes to the 5 that were there at the open. The size seen then was within the limit,
    // so the read must enforce the limit again by itself: 21 is more than 10.
    std::ofstream(d.staging(), std::ios::app) << "and now too long";
    auto bytes = readUploadStaging(*f, 10);
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().hasErrno(EFBIG)) << bytes.error().text();
}

TEST(CreateUploadStaging, MakesANewPrivateFileAndNeverOpensAnExistingName) {
    stagingDir d;
    ::umask(022);
    auto f = createUploadStaging(key);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->regular);
    EXPECT_EQ(f->size, 0u);
    ASSERT_EQ(::write(f->fd.fd, "abc", 3), 3);
    struct stat st {};
    ASSERT_EQ(::stat(d.staging().c_str(), &st), 0);
    // With a umask of 022 a file requested as 0666 would show 0644, so 0600 proves that the mode
    // was asked for explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(d.staging()), "abc");

    // The name is taken now, and creation must fail instead of opening or truncating the file with
    // "abc" in it.
    auto again = createUploadStaging(key);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + d.staging() + ": file exists");

    // A link planted at the name, dangling or not, is no way to create a file
    // elsewhere.
    fs::remove(d.staging());
    fs::create_symlink(d.at("made-through-link"), d.staging());
    EXPECT_FALSE(createUploadStaging(key));
    EXPECT_FALSE(fs::exists(d.at("made-through-link")));
}

TEST(AppendUploadStaging, OpensOnlyAnExistingFileAtItsEndAndTellsItsSize) {
    stagingDir d;
    auto missing = appendUploadStaging(key);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().hasErrno(ENOENT));
    // The failed append must not have created the file as a side effect.
    EXPECT_FALSE(fs::exists(d.staging()));

    put(d.staging(), "abc");
    auto f = appendUploadStaging(key);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->regular);
    EXPECT_EQ(f->size, 3u);
    // The descriptor already stands at the end, so the bytes follow "abc" without a seek by the
    // caller.
    ASSERT_EQ(::write(f->fd.fd, "def", 3), 3);
    EXPECT_EQ(slurp(d.staging()), "abcdef");
}

TEST(AppendUploadStaging, RefusesALinkAndDoesNotWaitForAFifoReader) {
    stagingDir d;
    const std::string target = d.at("target");
    put(target, "keep");
    fs::create_symlink(target, d.staging());
    auto link = appendUploadStaging(key);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().hasErrno(ELOOP)) << link.error().text();
    EXPECT_EQ(slurp(target), "keep");

    fs::remove(d.staging());
    ASSERT_EQ(::mkfifo(d.staging().c_str(), 0600), 0);
    auto fifo = appendUploadStaging(key);  // no reader: fails at once
    ASSERT_FALSE(fifo);
    // ENXIO is what a non-blocking open for writing gives on a fifo that nobody reads; a blocking
    // open would hang the test.
    EXPECT_TRUE(fifo.error().hasErrno(ENXIO)) << fifo.error().text();
}

TEST(RemoveUploadStaging, RemovesTheNameNotALinksTargetAndToleratesAGoneFile) {
    stagingDir d;
    const std::string target = d.at("target");
    put(target, "keep");
    put(d.staging(), "x");
    auto f = openUploadStaging(key, 10);
    ASSERT_TRUE(f);
    fs::remove(d.staging());
    // The name now holds a link instead of the opened file. Removal goes by name, so the link goes
    // and its target stays.
    fs::create_symlink(target, d.staging());
    ASSERT_TRUE(removeUploadStaging(*f));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.staging())));
    EXPECT_EQ(slurp(target), "keep");
    // The name is already gone, and that counts as success, so cleaning up twice is harmless.
    EXPECT_TRUE(removeUploadStaging(*f));
}

}  // namespace
}  // namespace ovelix::system
