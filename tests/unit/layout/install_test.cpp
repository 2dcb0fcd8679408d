// The router package as a packager installs it: `cmake --install BUILD
// --prefix /usr` into a DESTDIR lays out exactly the router's files with
// OpenWrt's modes, and the installed executable runs.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/package_layout.h"
#include "support/sandbox.h"

extern char** environ;

namespace ovelix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PackageInstall : public testing::Test {
protected:
    void SetUp() override {
        std::string dir = (fs::temp_directory_path() / "ov-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        root_ = dir;
        destdir_ = root_ / "destdir";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The install as a packager runs it: DESTDIR set, the usual umask (the
    // files' modes are set by the install rules; the folders it creates on
    // the way get the umask's, as with any install).
    shellResult install() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("DESTDIR=")) env.emplace_back(*e);
        env.push_back("DESTDIR=" + destdir_.string());
        return runProgram("/bin/sh", {"-c", "umask 022 && exec \"$0\" --install \"$1\" --prefix /usr", OVELIX_CMAKE,
                                      OVELIX_BINARY_DIR},
                          120s, "", env);
    }

    fs::path root_, destdir_;
};

TEST_F(PackageInstall, HoldsExactlyTheRoutersFilesWithOpenWrtModes) {
    auto installed = install();
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    // Wanted: every path of the package, and each folder on the way to one
    // (0755, as a package's folders are).
    std::map<std::string, mode_t> want;
    for (const auto& p : packageLayout()) {
        want[std::string(p.path)] = p.mode;
        for (fs::path parent = fs::path(p.path).parent_path(); parent != "/"; parent = parent.parent_path())
            want.emplace(parent.string(), S_IFDIR | 0755);
    }
    std::map<std::string, mode_t> got;
    for (const auto& entry : fs::recursive_directory_iterator(destdir_)) {
        struct stat st{};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
        got["/" + fs::relative(entry.path(), destdir_).string()] = st.st_mode & (S_IFMT | 07777);
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(fs::is_empty(destdir_ / "usr/share/ovelix/core")) << "the package puts the core bundle there";
}

TEST_F(PackageInstall, ShipsThePackageFilesAsWrittenAndARunnableExecutable) {
    auto installed = install();
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    for (const auto& p : packageLayout()) {
        if (p.source.empty()) continue;
        std::string text = readAll(fs::path(OVELIX_SOURCE_DIR) / "package/files" / p.source);
        EXPECT_FALSE(text.empty()) << p.source;
        EXPECT_EQ(readAll(destdir_ / fs::path(p.path).relative_path()), text) << p.path;
    }
    auto version = runProgram((destdir_ / "usr/bin/ovelix").string(), {"version"}, 10s);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string(config::ovelixVersion) + "\n");
}

}  // namespace
}  // namespace ovelix::test
