// Verification, extraction and linking of the private core, with bundles of
// stand-in core variants, in a private mount namespace (the run directory,
// the bundle and the link are paths under /run).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "config/config.h"
#include "core/core_commands.h"
#include "core/private_core.h"
#include "fixture.h"

using namespace ovelix;
using namespace ovelix::coretest;

namespace {

// Calls usePrivateCore on a bundle, run directory and link that all lie in the test's work
// directory, and checks what is left on disk after success and after failure. A test installs a
// bundle, may spoil it or the files around it, then calls use(), which counts the callbacks. The
// usual path is manifest and archive check, extraction under a temporary name, core check, link
// switch and callback. The tests break it at one step after another and expect the previous link
// to survive, with no temporary files left over.
class PrivateCore : public coreTest {
public:
    // The base class empties the work directory, so it must run first. The run directory is left
    // out on purpose: tests check whether the code creates it. Members are public because the
    // spoil functions below reach them through a PrivateCore reference, which protected access
    // would not allow.
    void SetUp() override {
        coreTest::SetUp();
        fs::create_directories(bundle);
        fs::create_directories(work + "/lib");
    }

    // Can be called again in the same test to put an intact bundle and manifest back after a case
    // has changed them.
    std::string install(const variant& v = {}) { return buildBundle(v, bundle); }
    // The directory is named after the digest of the unpacked core, so two variants can lie side
    // by side.
    std::string coreOf(const std::string& digest) const { return run + "/" + digest + "/sing-box"; }
    // Reads the link's text without following it, so dangling links can be compared too. A missing
    // link or a regular file gives an empty string.
    std::string linkText() const {
        std::error_code ec;
        auto t = fs::read_symlink(link, ec);
        return ec ? "" : t.string();
    }
    std::string manifestText() const { return readText(bundle + "/manifest.json"); }
    // Changes the first match and fails if there is none, so a changed manifest format cannot turn
    // a case into a test of the intact bundle. The assertion leaves this helper, not the calling
    // test.
    void editManifest(const std::string& from, const std::string& to) {
        std::string m = manifestText();
        auto at = m.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        m.replace(at, from.size(), to);
        writeText(bundle + "/manifest.json", m);
    }
    // Replaces sing-box.gz and writes its digest into the manifest.
    void replaceBundle(const std::string& bytes) {
        // Taken before the archive is overwritten, since the old digest is the text to look for in
        // the manifest.
        std::string old = sha256Hex(readText(bundle + "/sing-box.gz"));
        writeText(bundle + "/sing-box.gz", bytes);
        editManifest("\"sha256\": \"" + old + "\"", "\"sha256\": \"" + sha256Hex(bytes) + "\"");
    }

    // The callback is wrapped to count its runs, which tells a refusal before activation (0) from
    // a failed activation (1). The default configuration is empty and needs no core.
    Status use(const core::coreCallback& callback = [] { return Status{}; },
               const config::config& c = config::config{}) {
        ++calls;
        return core::usePrivateCore(link, run, bundle + "/sing-box.gz", bundle + "/manifest.json",
                                    [&] {
                                        ++callbacks;
                                        return callback();
                                    },
                                    c, limits);
    }

    const std::string bundle = work + "/bundle";
    const std::string run = work + "/run";
    const std::string link = work + "/lib/sing-box";
    // Handed over by use() at the time of the call, so a test that wants shorter limits sets them
    // first.
    core::reloadProbeLimits limits;
    int calls = 0;
    int callbacks = 0;
};

// Uses lstat, so a link is not followed, and drops the file type bits. A path that cannot be read
// gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(PrivateCore, WithoutALinkTheBundlesCoreIsExtractedCheckedAndLinked) {
    std::string digest = install();
    auto used = use();
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(linkText(), coreOf(digest));
    // The digest covers the unpacked executable, while the manifest's "sha256" entry covers the
    // compressed archive.
    EXPECT_EQ(sha256Hex(readText(coreOf(digest))), digest);
    EXPECT_EQ(modeOf(coreOf(digest)), 0755u);
    EXPECT_EQ(modeOf(run), 0700u);
    EXPECT_EQ(modeOf(run + "/" + digest), 0700u);
    EXPECT_TRUE(entriesWithPrefix(run + "/" + digest, ".core-").empty());
    EXPECT_TRUE(entriesWithPrefix(work + "/lib", ".core-link-").empty());
    // The linked core is the one the system now runs.
    auto version = core::coreVersion(link);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, "1.14.4");
}

TEST_F(PrivateCore, TheManifestAndTheBundleAreCheckedBeforeAnythingIsTouched) {
    install();
    // The target does not exist, so the link can only keep this text if nobody resolves or
    // rewrites it.
    fs::create_symlink("/nonexistent/previous", link);
    struct {
        const char* name;
        std::function<void(PrivateCore&)> spoil;
        std::string message;
    } cases[] = {
        {"missing manifest", [](PrivateCore& t) { fs::remove(t.bundle + "/manifest.json"); },
         "缺少独立核心清单: open " + bundle + "/manifest.json: no such file or directory"},
        {"not JSON", [](PrivateCore& t) { writeText(t.bundle + "/manifest.json", "version 1.14.4"); },
         "invalid character 'v' looking for beginning of value"},
        {"wrong architecture", [](PrivateCore& t) { t.editManifest("\"amd64\"", "\"arm64\""); },
         "核心版本、架构或大小不符合要求"},
        {"short digest", [](PrivateCore& t) { t.editManifest("\"source_sha256\": \"", "\"source_sha256\": \"0"); },
         "核心校验信息无效"},
        {"bundle changed", [](PrivateCore& t) { writeText(t.bundle + "/sing-box.gz", "other bytes"); },
         "独立核心压缩包校验失败，保留原运行环境"},
        {"digest in upper case", [](PrivateCore& t) {
             // The digest has the right value and differs in letter case alone. It is still
             // refused, so the comparison is by exact text.
             std::string d = sha256Hex(readText(t.bundle + "/sing-box.gz"));
             std::string upper = d;
             for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
             t.editManifest(d, upper);
         }, "独立核心压缩包校验失败，保留原运行环境"},
    };
    for (const auto& c : cases) {
        // Puts back what the case before has spoiled.
        install();
        c.spoil(*this);
        auto used = use();
        ASSERT_FALSE(used) << c.name;
        EXPECT_EQ(used.error().text(), c.message) << c.name;
        EXPECT_EQ(linkText(), "/nonexistent/previous") << c.name;
        // SetUp does not create this directory, so its absence shows that the refusal came before
        // any extraction began.
        EXPECT_FALSE(fs::exists(run)) << c.name;
    }
    EXPECT_EQ(callbacks, 0);
}

TEST_F(PrivateCore, ARegularFileInTheLinksPlaceIsRefused) {
    install();
    writeText(link, "not a link");
    auto used = use();
    ASSERT_FALSE(used);
    // readlink on a regular file fails with "invalid argument", and that error is passed on behind
    // the message.
    EXPECT_EQ(used.error().text(), "独立核心路径必须是插件管理的符号链接: readlink " + link + ": invalid argument");
    EXPECT_EQ(readText(link), "not a link");
    EXPECT_EQ(callbacks, 0);
}

TEST_F(PrivateCore, AFailingCallbackPutsThePreviousLinkBackExactlyOrRemovesANewOne) {
    install();
    auto refuse = [] { return Status(fail("activation refused")); };
    auto none = use(refuse);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "activation refused");
    EXPECT_FALSE(fs::is_symlink(link));
    // exists() follows links and is false for a dangling one as well, so the is_symlink check
    // above is needed to prove that the link itself is gone.
    EXPECT_FALSE(fs::exists(link));

    // A dangling link, written relative, comes back as the very same text.
    fs::create_symlink("../old/./sing-box", link);
    auto dangling = use(refuse);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().text(), "activation refused");
    EXPECT_EQ(linkText(), "../old/./sing-box");
    // Both attempts got as far as the callback: the link is switched first and taken back after
    // the failure.
    EXPECT_EQ(callbacks, 2);
    EXPECT_TRUE(entriesWithPrefix(work + "/lib", ".core-link-").empty());
}

TEST_F(PrivateCore, AnIntactLinkedCoreOfTheManifestIsKeptWithoutExtraction) {
    std::string digest = install();
    // The first call extracts and links the core that the second one has to find intact.
    ASSERT_TRUE(use());
    struct stat before{};
    ::stat(coreOf(digest).c_str(), &before);
    // An extraction would check against the manifest's version and fail: the
    // core reports 1.14.4. Keeping the linked core checks no version.
    editManifest("\"version\": \"1.14.4\"", "\"version\": \"1.15.0\"");
    auto kept = use([] { return Status(fail("callback result")); });
    ASSERT_FALSE(kept);
    // The callback's failure is returned as it is; nothing is rolled back.
    EXPECT_EQ(kept.error().text(), "callback result");
    EXPECT_EQ(linkText(), coreOf(digest));
    struct stat after{};
    ::stat(coreOf(digest).c_str(), &after);
    // An extraction would rename a new file into place and change the inode number. The same
    // number means the file was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The callback also runs for a core that is kept: once for the first call and once for this
    // one.
    EXPECT_EQ(callbacks, 2);
}

TEST_F(PrivateCore, ALinkedCoreOtherThanTheManifestsIsReplacedAndItsDirectoryRemoved) {
    // The name alone makes the variants differ in their bytes, and so in digest and directory.
    std::string old = install({.name = "old"});
    ASSERT_TRUE(use());
    ASSERT_EQ(linkText(), coreOf(old));
    // A new bundle (a fixed core) while the old private core still passes.
    std::string fixed = install({.name = "fixed"});
    ASSERT_NE(fixed, old);
    auto used = use();
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(linkText(), coreOf(fixed));
    // The old directory goes after a successful switch. The next test shows that a failed callback
    // leaves it in place.
    EXPECT_FALSE(fs::exists(run + "/" + old));
    EXPECT_TRUE(fs::exists(coreOf(fixed)));
}

TEST_F(PrivateCore, AFailedCallbackAfterASwitchKeepsThePreviousCoresDirectory) {
    std::string old = install({.name = "old"});
    ASSERT_TRUE(use());
    std::string next = install({.name = "next"});
    auto used = use([] { return Status(fail("hand-over failed")); });
    ASSERT_FALSE(used);
    EXPECT_EQ(linkText(), coreOf(old));
    EXPECT_TRUE(fs::exists(coreOf(old)));
    // The refused core's directory stays too: the rollback concerns the link, not the extracted
    // files.
    EXPECT_TRUE(fs::exists(coreOf(next)));
}

TEST_F(PrivateCore, ATamperedCoreIsExtractedAgain) {
    std::string digest = install();
    ASSERT_TRUE(use());
    std::string good = readText(coreOf(digest));
    // The link still names the right path, so nothing but the digest of the file's content can
    // reveal the change.
    writeText(coreOf(digest), good + "# tampered\n");
    auto used = use();
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(readText(coreOf(digest)), good);
    EXPECT_EQ(linkText(), coreOf(digest));
}

TEST_F(PrivateCore, AStreamThatIsNotExactlyTheManifestsSizeIsRefusedAndLeavesNothing) {
    std::string digest = install();
    std::string binarySize;
    {
        // The key with its quotes, colon and space is 8 characters long, so the number starts 8
        // past the match and runs up to the next comma.
        auto m = manifestText();
        auto at = m.find("\"size\": ") + 8;
        binarySize = m.substr(at, m.find(',', at) - at);
    }
    // A file already in the core's place must survive a refused extraction, which shows that the
    // new bytes are verified under another name before the rename.
    fs::create_directories(run + "/" + digest);
    writeText(coreOf(digest), "tampered target\n");
    // With -1 the stream is one byte longer than the manifest says, with 1 it ends one byte early.
    // Both must give the same error.
    for (long delta : {-1L, 1L}) {
        // Brings the true size back, which the edit below needs to find.
        install();
        editManifest("\"size\": " + binarySize, "\"size\": " + std::to_string(std::stol(binarySize) + delta));
        auto used = use();
        ASSERT_FALSE(used) << delta;
        EXPECT_EQ(used.error().text(), "独立核心解压校验失败") << delta;
        EXPECT_TRUE(entriesWithPrefix(run + "/" + digest, ".core-").empty());
        EXPECT_EQ(readText(coreOf(digest)), "tampered target\n");
        EXPECT_FALSE(fs::exists(link));
    }
}

TEST_F(PrivateCore, ACoreLongerThanTheManifestSaysIsRefusedThoughItBeginsWithTheRightBytes) {
    std::string digest = install();
    // One more gzip member: the stream decompresses to the right core
    // followed by more bytes; size and digest in the manifest stay.
    auto extra = system::command("", "sh", {"-c", "printf more | gzip -c"});
    ASSERT_TRUE(extra);
    // The archive's digest in the manifest is updated as well. Otherwise the archive check would
    // refuse first and the four extra bytes would never be unpacked.
    replaceBundle(readText(bundle + "/sing-box.gz") + *extra);
    auto used = use();
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().text(), "独立核心解压校验失败");
    EXPECT_FALSE(fs::exists(coreOf(digest)));
    EXPECT_TRUE(entriesWithPrefix(run + "/" + digest, ".core-").empty());
    EXPECT_FALSE(fs::exists(link));
}

TEST_F(PrivateCore, AnExtractedCoreThatCannotBeRenamedIntoPlaceFailsWithTheRename) {
    std::string digest = install();
    // A directory with something in it where the core goes.
    fs::create_directories(coreOf(digest) + "/inside");
    auto used = use();
    ASSERT_FALSE(used);
    const std::string text = used.error().text();
    // The temporary name has a part that cannot be predicted, so the text is compared at its
    // beginning and end.
    EXPECT_TRUE(text.starts_with("rename " + run + "/" + digest + "/.core-")) << text;
    EXPECT_TRUE(text.ends_with(" " + coreOf(digest) + ": is a directory")) << text;
    EXPECT_TRUE(entriesWithPrefix(run + "/" + digest, ".core-").empty());
    EXPECT_FALSE(fs::exists(link));
}

TEST_F(PrivateCore, WhenTheCallbackAndTheRollbackFailBothErrorsAreReturned) {
    install();
    // The callback fails after putting a directory where the link is, so
    // that the link cannot go back (or go away).
    auto blocking = [this] {
        // A directory with something in it can be neither unlinked nor replaced by renaming a link
        // over it, so both kinds of rollback fail.
        fs::remove(link);
        fs::create_directories(link + "/inside");
        return Status(fail("activation refused"));
    };
    auto none = use(blocking);
    ASSERT_FALSE(none);
    // The callback's error comes first and the rollback's follows on a new line. There was no link
    // before, so the rollback is a removal.
    EXPECT_EQ(none.error().text(), "activation refused\nremove " + link + ": is a directory");

    // The blocking directory has to be cleared before a link can be made in its place.
    fs::remove_all(link);
    fs::create_symlink("/old/sing-box", link);
    auto back = use(blocking);
    ASSERT_FALSE(back);
    const std::string text = back.error().text();
    // This time there was a link to restore, so the rollback is a rename of a temporary link and
    // its error names that step.
    EXPECT_TRUE(text.starts_with("activation refused\nrename " + work + "/lib/.core-link-")) << text;
    EXPECT_TRUE(text.ends_with(" " + link + ": is a directory")) << text;
}

TEST_F(PrivateCore, AMultiMemberGzipStreamIsOneExecutable) {
    // Gzip allows several members in a row, and a reader that stopped after the first would
    // produce a third of the file or so. The digest below covers the whole.
    std::string digest = install({.extra = {"--members", "3"}});
    auto used = use();
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(sha256Hex(readText(coreOf(digest))), digest);
}

TEST_F(PrivateCore, ABundleThatIsNotGzipFailsWithTheDecompressorsError) {
    install();
    // The manifest's digest is adjusted with the bytes, so the archive check passes and the error
    // is the decompressor's own.
    replaceBundle("#!/bin/sh\nexit 0\n");
    auto used = use();
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().text(), "gzip: invalid header");
    install();
    std::string gz = readText(bundle + "/sing-box.gz");
    // A gzip member ends in an 8-byte trailer. Cutting 12 bytes takes that and the last 4 bytes of
    // compressed data, so the stream ends in the middle.
    replaceBundle(gz.substr(0, gz.size() - 12));
    auto cut = use();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "unexpected EOF");
    EXPECT_FALSE(fs::exists(link));
}

TEST_F(PrivateCore, ARunDirectoryWithoutRoomForTheCoreRefusesTheExtraction) {
    install();
    // The mount point must exist before the small tmpfs can cover it.
    fs::create_directories(run);
    ASSERT_EQ(::mount("tmpfs", run.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
    // The result is kept and the mount taken away before the assertions, one of which may end the
    // test early.
    auto used = use();
    ::umount2(run.c_str(), MNT_DETACH);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().text(), "独立核心运行目录空间不足，保留原运行环境");
    EXPECT_FALSE(fs::exists(link));
}

TEST_F(PrivateCore, AvailableMemoryIsTestedOnlyWhereMeminfoSaysSo) {
    std::string digest = install();
    const std::string fake = work + "/meminfo";
    // The cases fix how the text is read. A missing line or one without a value skips the test,
    // while a value that is no number or is negative refuses. A low second line refuses even after
    // a high first one. The largest 64-bit number of kB, which would overflow if turned into
    // bytes, is accepted.
    struct {
        const char* meminfo;
        bool refused;
    } cases[] = {
        {"MemTotal: 1000000 kB\nMemAvailable: 1 kB\n", true},
        {"MemAvailable: lots kB\n", true},
        {"MemAvailable: 900000 kB\nMemAvailable: 2 kB\n", true},
        {"MemTotal: 1000000 kB\nMemFree: 1 kB\n", false},
        {"MemAvailable:\n", false},
        {"MemAvailable: 900000 kB\n", false},
        {"MemAvailable: -900000 kB\n", true},
        {"MemAvailable: 9223372036854775807 kB\n", false},
    };
    for (const auto& c : cases) {
        // Together with the removal of the link at the end of the loop, this keeps a core accepted
        // in one case from being reused in the next.
        fs::remove_all(run);
        writeText(fake, c.meminfo);
        // The bind mount covers the file in the test's private mount namespace alone. It is undone
        // before the assertions.
        ASSERT_EQ(::mount(fake.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr), 0);
        auto used = use();
        ::umount2("/proc/meminfo", MNT_DETACH);
        if (c.refused) {
            ASSERT_FALSE(used) << c.meminfo;
            EXPECT_EQ(used.error().text(), "可用内存不足以安全验证独立核心，保留原运行环境") << c.meminfo;
            // The refusal comes before a core appears under its final name.
            EXPECT_FALSE(fs::exists(coreOf(digest))) << c.meminfo;
        } else {
            EXPECT_TRUE(used) << c.meminfo << (used ? "" : used.error().text());
        }
        fs::remove(link);
    }
}

TEST_F(PrivateCore, AnExtractedCoreThatFailsItsCheckIsNotLinked) {
    limits.state = std::chrono::milliseconds(1000);
    // Declared outside the table because the last case holds a pointer to it, which must stay
    // valid through the loop.
    config::config proxied;
    {
        auto decoded = config::decodeConfig(
            R"({"lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"socks","server":"198.51.100.1","port":1080}]})");
        ASSERT_FALSE(decoded.error) << decoded.error->text();
        proxied = decoded.value;
    }
    struct {
        variant v;
        std::string message;
        const config::config* c;
    } cases[] = {
        {{.name = "newer", .version = "1.15.0"}, "独立核心验证失败，保留原运行环境: 核心版本与清单不符: 1.15.0", nullptr},
        {{.name = "beta", .version = "1.14.4-beta.1", .extra = {"--manifest-version", "1.14.4"}},
         "独立核心验证失败，保留原运行环境: sing-box 核心版本低于已验证最低版本 1.14.4，或不是稳定版本", nullptr},
        {{.name = "no_reload", .faults = "*:no-reload"},
         "独立核心验证失败，保留原运行环境: 核心不支持所需文件热更新行为，期望允许新连接=false", nullptr},
        {{.name = "refuses", .checkFail = "198.51.100.1"},
         "独立核心验证失败，保留原运行环境: 核心不支持现有配置: ", &proxied},
    };
    fs::create_symlink("/nonexistent/previous", link);
    for (auto& c : cases) {
        // Keeps the manifest at 1.14.4 while the core reports 1.15.0. Without it the two would
        // agree and there would be nothing to refuse.
        if (c.v.name == "newer") c.v.extra = {"--manifest-version", "1.14.4"};
        install(c.v);
        auto used = use([] { return Status{}; }, c.c ? *c.c : config::config{});
        ASSERT_FALSE(used) << c.v.name;
        // Compares the beginning alone, since the last message goes on with details from the
        // configuration check.
        EXPECT_EQ(used.error().text().substr(0, c.message.size()), c.message) << used.error().text();
        EXPECT_EQ(linkText(), "/nonexistent/previous");
    }
    // No core got through its check, so activation was never tried.
    EXPECT_EQ(callbacks, 0);
}

TEST_F(PrivateCore, ALinkedCoreThatNoLongerPassesIsExtractedAgainAndRefused) {
    // The kept core is checked too: a linked core of the manifest's digest
    // that fails its check is not used.
    std::string digest = install({.name = "flaky", .faults = "*:no-reload"});
    fs::create_directories(run + "/" + digest);
    fs::copy_file(bundle + "/sing-box.gz", work + "/copy.gz");
    // The core is put in place by hand because use() would refuse to link one that does not
    // reload. Its bytes match the manifest, so the digest cannot be what fails.
    ASSERT_EQ(::system(("gzip -dc " + work + "/copy.gz > " + coreOf(digest) + " && chmod 755 " + coreOf(digest)).c_str()), 0);
    fs::create_symlink(coreOf(digest), link);
    limits.state = std::chrono::milliseconds(500);
    auto used = use();
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().text(), "独立核心验证失败，保留原运行环境: 核心不支持所需文件热更新行为，期望允许新连接=false");
    // The link is left on the failing core: a refusal does not remove what was linked before.
    EXPECT_EQ(linkText(), coreOf(digest));
    EXPECT_EQ(callbacks, 0);
}

// Needs no fixture and works in a directory of its own under /tmp. The switch is seen from
// outside: the new text is there, no temporary link remains, and errors name the step that failed.
TEST(ReplaceCoreLink, SwitchesTheLinkInOneRenameAndCreatesItsDirectory) {
    char templ[] = "/tmp/ov-core-link-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    std::string dir = templ;
    std::string link = dir + "/lib/ovelix/sing-box";
    ASSERT_TRUE(core::replaceCoreLink(link, "/first"));
    EXPECT_EQ(fs::read_symlink(link).string(), "/first");
    EXPECT_EQ(modeOf(dir + "/lib/ovelix"), 0755u);
    ASSERT_TRUE(core::replaceCoreLink(link, "relative/second"));
    // The target is stored as given: a relative one is neither resolved nor checked for existence.
    EXPECT_EQ(fs::read_symlink(link).string(), "relative/second");
    EXPECT_TRUE(entriesWithPrefix(dir + "/lib/ovelix", ".core-link-").empty());
    // A directory in the link's place cannot be replaced by a link.
    fs::remove(link);
    fs::create_directories(link + "/inside");
    // Renaming a link over a directory fails, and the temporary link made for it must be removed
    // again.
    auto refused = core::replaceCoreLink(link, "/third");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("rename " + dir + "/lib/ovelix/.core-link-")) << refused.error().text();
    EXPECT_TRUE(entriesWithPrefix(dir + "/lib/ovelix", ".core-link-").empty());
    // A target the kernel cannot hold in a link.
    const std::string tooLong(5000, 'x');
    auto unlinkable = core::replaceCoreLink(dir + "/lib/ovelix/other", tooLong);
    ASSERT_FALSE(unlinkable);
    EXPECT_TRUE(unlinkable.error().text().starts_with("symlink " + tooLong + " " + dir + "/lib/ovelix/.core-link-"))
        << unlinkable.error().text().substr(0, 200);
    EXPECT_TRUE(unlinkable.error().text().ends_with(": file name too long")) << unlinkable.error().text().substr(5000);
    EXPECT_TRUE(entriesWithPrefix(dir + "/lib/ovelix", ".core-link-").empty());
    fs::remove_all(dir);
}

TEST(CoreDigest, IsTheLowerCaseSHA256OfTheFileOrItsOpenError) {
    char templ[] = "/tmp/ov-core-digest-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    std::string file = std::string(templ) + "/f";
    std::string big(200000, 'x');
    writeText(file, big);
    EXPECT_EQ(*core::coreDigest(file), sha256Hex(big));
    auto missing = core::coreDigest(std::string(templ) + "/absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + std::string(templ) + "/absent: no such file or directory");
    // On Linux a directory can be opened for reading and fails at the first read, so the error
    // begins with "read" and not "open".
    auto unreadable = core::coreDigest(templ);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "read " + std::string(templ) + ": is a directory");
    fs::remove_all(templ);
}

}  // namespace
