// Shared pieces of the private-core tests: a private mount namespace with a
// tmpfs on /run and a network namespace per test (loopback only), stand-in
// core variants and core bundles made by testbed/sing-box/make-bundle.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_kernel.h"
#include "system/command.h"

namespace ovelix::coretest {

namespace fs = std::filesystem;

inline const std::string makeBundle = std::string(OVELIX_TESTBED_DIR) + "/sing-box/make-bundle";
inline const std::string standin = std::string(OVELIX_TESTBED_DIR) + "/sing-box/sing-box";
// Each test process has a TMPDIR of its own, so that what the probe leaves
// behind can be told from what tests in other processes are running.
inline const std::string tmp = "/run/tmp-" + std::to_string(getpid());

// One variant of the stand-in core: its options for make-bundle.
struct variant {
    std::string name = "good";
    std::string faults;
    std::string version;
    std::string checkFail;
    std::vector<std::string> extra;  // further make-bundle options
};

inline std::vector<std::string> bundleArgs(const variant& v, const std::string& outdir) {
    std::vector<std::string> args{outdir, "--name", v.name};
    if (!v.faults.empty()) args.insert(args.end(), {"--faults", v.faults});
    if (!v.version.empty()) args.insert(args.end(), {"--version", v.version});
    if (!v.checkFail.empty()) args.insert(args.end(), {"--check-fail", v.checkFail});
    args.insert(args.end(), v.extra.begin(), v.extra.end());
    return args;
}

// Builds the bundle into outdir and returns the variant's digest.
inline std::string buildBundle(const variant& v, const std::string& outdir) {
    auto out = system::command("", makeBundle, bundleArgs(v, outdir));
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    std::string digest = out ? *out : "";
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
    return digest;
}

// The variant as an executable file at path (its bundle goes to a scratch
// directory beside it).
inline std::string writeVariant(const variant& v, const std::string& path) {
    auto args = bundleArgs(v, path + ".bundle");
    args.insert(args.end(), {"--script", path});
    auto out = system::command("", makeBundle, args);
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return path;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Names in a directory that begin with the prefix.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

// Processes (other than this one) whose command line mentions the text.
inline std::vector<int> processesMentioning(const std::string& text) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int pid = std::stoi(name);
        if (pid == getpid()) continue;
        std::string cmdline = readText("/proc/" + name + "/cmdline");
        if (cmdline.find(text) != std::string::npos) out.push_back(pid);
    }
    return out;
}

class coreTest : public ktest::privateKernel {
protected:
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        fs::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        unsetenv("SINGBOX_STANDIN_FAULTS");
        unsetenv("SINGBOX_STANDIN_VERSION");
    }
    void SetUp() override {
        privateKernel::SetUp();
        fs::remove_all(work);
        fs::create_directories(work);
    }

    const std::string work = "/run/core-test";
};

}  // namespace ovelix::coretest
