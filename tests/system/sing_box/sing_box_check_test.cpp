// Every document the renderer produces for the representative configurations
// must pass the proxy core's own configuration check, and a document broken
// on purpose must not.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/sing_box_configs.h"
#include "render/sing_box.h"

namespace ovelix::render {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

// An absolute path taken from a compile-time macro, so the tests do not depend on the directory
// they start in.
const std::string core = std::string(OVELIX_TESTBED_DIR) + "/sing-box/sing-box";
// Must equal the directory of the paths that rendered local rule sets carry: the check script
// creates this directory and then writes the placeholders to those paths, so a mismatch makes the
// redirection fail.
const char* hotListDir = "/var/run/ovelix-rule-sets";

// A status of -1 means there is no exit code to report, because the pipe did not open or the
// command ended on a signal. Real exit codes run from 0 to 255, so the two never mix.
struct outcome {
    int status = -1;
    std::string output;
};

// The shell folds stderr into stdout, so a refusal message lands in output whichever stream
// carries it. Output is read to its end before pclose, since closing early could cut the command
// off in the middle of writing.
outcome run(const std::string& commandLine) {
    outcome o;
    FILE* p = popen((commandLine + " 2>&1").c_str(), "r");
    if (!p) return o;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.output.append(buf, n);
    int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// A private directory for the documents, removed at the end of each test.
struct scratch {
    fs::path dir;
    scratch() {
        std::string t = (fs::temp_directory_path() / "ov-singbox-check-XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why t is a mutable string. On failure dir
        // stays empty; the tests assert on that and the destructor then removes nothing.
        if (mkdtemp(t.data())) dir = t;
    }
    ~scratch() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = dir / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child process opens it.
        std::ofstream(p) << text;
        return p;
    }
};

// Runs the core's check. Documents that point at hot list files are checked in
// a private mount namespace whose /run holds placeholder files for them, as a
// freshly started worker sees them.
outcome check(const scratch& s, const fs::path& file) {
    std::ifstream in(file);
    // With exceptions off, text that is not JSON yields a discarded value that fails is_object(),
    // so it goes straight to the core for a verdict.
    const njson doc = njson::parse(in, nullptr, false);
    std::string placeholders;
    if (doc.is_object() && doc.contains("route") && doc["route"].contains("rule_set")) {
        for (const auto& rs : doc["route"]["rule_set"])
            if (rs.value("type", "") == "local")
                placeholders += "printf '%s' '{\"version\":3,\"rules\":[]}' > '" + rs["path"].get<std::string>() + "'\n";
    }
    if (placeholders.empty()) return run(core + " check -c " + file.string());
    // The order matters: the tmpfs hides the host's /run and starts empty, so the directory has to
    // be made before the placeholders. set -e stops at the first failed step, and exec makes the
    // core's exit status the script's own.
    const fs::path script = s.write("check.sh", "set -e\nmount -t tmpfs ov-hot-lists /run\nmkdir -p " +
                                                    std::string(hotListDir) + "\n" + placeholders + "exec " + core +
                                                    " check -c " + file.string() + "\n");
    // Private propagation keeps the tmpfs mount from reaching the host's mount table.
    return run("unshare --mount --propagation private sh " + script.string());
}

TEST(SingBoxCheck, CoreAcceptsEveryRenderedDocument) {
    ASSERT_TRUE(fs::exists(core)) << core;
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    for (const auto& [name, c] : fixtures::representativeConfigs()) {
        // Each configuration is rendered with a zero and a non-zero probe mark, so both forms of
        // the document reach the core.
        for (std::uint32_t probe : {0u, 0x537000ffu}) {
            auto doc = singBoxConfig(std::nullopt, std::nullopt, probe, c);
            ASSERT_TRUE(doc) << name << ": " << doc.error().text();
            ASSERT_TRUE(doc->needed) << name;
            auto result = check(s, s.write(name + ".json", doc->json));
            EXPECT_EQ(result.status, 0) << name << " (probe mark " << probe << "): " << result.output << "\n"
                                        << doc->json;
        }
    }
}

TEST(SingBoxCheck, CoreRefusesABrokenDocument) {
    ASSERT_TRUE(fs::exists(core)) << core;
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    auto base = singBox(fixtures::destinationLists(false));
    ASSERT_TRUE(base) << base.error().text();
    // The edits address entries by position, such as the seventh route rule, so they depend on the
    // order in which the renderer emits this fixture. A non-const index past the end of a JSON
    // array adds nulls instead of failing.
    struct breakage {
        const char* name;
        const char* named;  // what the refusal must point at
        std::function<void(njson&)> apply;
    } cases[] = {
        {"dangling detour", "nowhere", [](njson& d) { d["outbounds"][0]["detour"] = "nowhere"; }},
        {"dangling DNS server", "dns-nowhere", [](njson& d) { d["dns"]["rules"][1]["server"] = "dns-nowhere"; }},
        {"dangling rule set", "dest-nowhere", [](njson& d) { d["route"]["rules"][6]["rule_set"] = {"dest-nowhere"}; }},
        {"unknown key", "sniff_everything", [](njson& d) { d["inbounds"][0]["sniff_everything"] = true; }},
        {"fractional port", "41000.5", [](njson& d) { d["inbounds"][0]["listen_port"] = 41000.5; }},
        {"bad prefix", "203.0.113.0/33", [](njson& d) { d["route"]["rule_set"][0]["rules"][2]["ip_cidr"] = {"203.0.113.0/33"}; }},
        {"bad regular expression", "(?=x)", [](njson& d) { d["route"]["rule_set"][2]["rules"][0]["domain_regex"] = {"(?=x)"}; }},
    };
    for (const auto& c : cases) {
        // Parsed afresh for each case so that one breakage does not carry over into the next.
        njson doc = njson::parse(base->json);
        c.apply(doc);
        auto result = check(s, s.write("broken.json", doc.dump()));
        EXPECT_NE(result.status, 0) << c.name << " was accepted";
        // A non-zero status could also come from a failed setup step, so the output has to name
        // the broken value as well.
        EXPECT_NE(result.output.find(c.named), std::string::npos) << c.name << ": " << result.output;
    }
}

}  // namespace
}  // namespace ovelix::render
