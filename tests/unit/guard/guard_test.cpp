/*
 * Checks the guard's text and files without touching the kernel. The rendered nft script is
 * compared with the shared cases, and guardClassification then reduces such a script to the lines
 * that assign flows to sources. Saving a snapshot relies on that reduction to decide whether the
 * older copy beside it, named with ".previous", may stay. Recovery reads the current file first
 * and the older one next, and hands the rules to a callback, which the tests replace with a
 * recorder or a refusal. The PassWall tests work on strings alone. Each snapshot test has its own
 * temporary folder, so they can run in any order.
 */
#include "guard/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json_record.h"
#include "guard/passwall.h"
#include "unit/guard/guard_cases.h"

namespace ovelix::guard {
namespace {

// An empty fixture that exists to carry the parameter: gtest runs the test below once per
// guardCase.
class GuardText : public testing::TestWithParam<testcases::guardCase> {};

TEST_P(GuardText, RendersExactlyTheExpectedScript) {
    const testcases::guardCase& k = GetParam();
    // The whole script is compared, so the order of the steps and every blank count, not just the
    // presence of the rules.
    EXPECT_EQ(guardRules(k.wireless, k.lanSets, k.configuration), k.want);
}

// The case name replaces gtest's running number, which keeps a test filter valid when cases are
// added or moved.
INSTANTIATE_TEST_SUITE_P(Cases, GuardText, testing::ValuesIn(testcases::guardCases()),
                         [](const auto& info) { return info.param.name; });

// Bridge ingress, classify and source_ rules stay in their order; table, input and forward lines
// go. The last input line lacks its line feed and must get one, so that two scripts differing only
// there still compare equal.
TEST(GuardClassification, KeepsTheLinesThatDecideWhichFlowsAreClassified) {
    const std::string script =
        "add table inet ovelix_guard\n"
        "add rule bridge ovelix_guard ingress iifname \"a\" meta mark set 0x1\n"
        "add rule inet ovelix_guard input counter drop\n"
        "add rule inet ovelix_guard classify ct direction reply return\n"
        "add rule inet ovelix_guard source_3 return\n"
        "add rule inet ovelix_guard forward counter drop\n"
        "add rule inet ovelix_guard classify ip saddr 192.0.2.1 goto source_0";  // no final line feed
    EXPECT_EQ(guardClassification(script),
              "add rule bridge ovelix_guard ingress iifname \"a\" meta mark set 0x1\n"
              "add rule inet ovelix_guard classify ct direction reply return\n"
              "add rule inet ovelix_guard source_3 return\n"
              "add rule inet ovelix_guard classify ip saddr 192.0.2.1 goto source_0\n");
    // No lines in, no lines out: the added line feed must not appear for an empty script.
    EXPECT_EQ(guardClassification(""), "");
}

// ---------------------------------------------------------------- snapshots

struct tempDir {
    std::string path;
    tempDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ov-guard-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // Runs as well when a failed ASSERT returns early from the test, so no folder stays behind in
    // /tmp.
    ~tempDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up in a
// comparison as "" and not as an error of its own.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Tells whether a file was replaced even when its bytes are the same, since a new file renamed
// into place brings another inode. A missing file gives 0.
ino_t inode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The exact bytes expected on disk, with no blanks and no final line feed. The checksum covers the
// plain rules and not their JSON-escaped form, so a reader has to decode first and hash
// afterwards.
std::string snapshotBytes(const std::string& rules) {
    return "{\"version\":1,\"rules\":" + json::marshal(rules) + ",\"sha256\":\"" + sha256Hex(rules) + "\"}";
}

// Building blocks for the rotation tests. classifyA and classifyB differ in the source address and
// survive guardClassification, while inputX and inputY are filtered out. classifyA + inputX and
// classifyA + inputY are thus different scripts with the same classification.
const std::string classifyA = "add rule inet ovelix_guard classify ip saddr 192.0.2.10 goto source_0\n";
const std::string classifyB = "add rule inet ovelix_guard classify ip saddr 192.0.2.11 goto source_0\n";
const std::string inputX = "add rule inet ovelix_guard input counter drop\n";
const std::string inputY = "add rule inet ovelix_guard input fib daddr type local return\n";

TEST(GuardSnapshot, IsWrittenAsCompactJsonWithItsChecksum) {
    tempDir dir;
    const std::string path = dir.path + "/ovelix-guard.json";
    const std::string rules = classifyA + "add rule bridge ovelix_guard ingress iifname \"<&>\"\n";
    ASSERT_TRUE(saveGuardSnapshot(path, rules));
    EXPECT_EQ(readText(path), snapshotBytes(rules));
    EXPECT_NE(readText(path).find("\\u003c\\u0026\\u003e"), std::string::npos);
    // The first save also fills the older copy.
    EXPECT_EQ(readText(path + ".previous"), snapshotBytes(rules));
    auto back = readGuardSnapshot(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Rules, rules);
    // 0600 keeps the snapshot readable and writable for its owner alone.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
}

TEST(GuardSnapshot, RotationKeepsTheLastDifferentClassification) {
    tempDir dir;
    const std::string path = dir.path + "/g.json", previous = path + ".previous";
    ASSERT_TRUE(saveGuardSnapshot(path, classifyA + inputX));

    // The same script again writes neither file.
    ino_t cur = inode(path), prev = inode(previous);
    ASSERT_TRUE(saveGuardSnapshot(path, classifyA + inputX));
    EXPECT_EQ(inode(path), cur);
    EXPECT_EQ(inode(previous), prev);

    // Same classification, other input chain: the current one moves down.
    ASSERT_TRUE(saveGuardSnapshot(path, classifyA + inputY));
    EXPECT_EQ(readText(path), snapshotBytes(classifyA + inputY));
    EXPECT_EQ(readText(previous), snapshotBytes(classifyA + inputX));

    // Another classification: the new script goes into both.
    ASSERT_TRUE(saveGuardSnapshot(path, classifyB + inputY));
    EXPECT_EQ(readText(path), snapshotBytes(classifyB + inputY));
    EXPECT_EQ(readText(previous), snapshotBytes(classifyB + inputY));
}

TEST(GuardSnapshot, AnInvalidCurrentSnapshotIsReplacedAndTheOlderCopyKept) {
    struct rotationCase {
        const char* name;
        std::string current;   // file contents, "" for none
        std::string previous;
        std::string script;
        std::string wantCurrent;
        std::string wantPrevious;
    };
    // Well-formed JSON of the right version whose checksum does not fit its rules, so it is the
    // checksum test that has to refuse it.
    const std::string corrupt = "{\"version\":1,\"rules\":\"x\",\"sha256\":\"00\"}";
    // A corrupt current file is overwritten but does not move down into the older copy. What
    // happens to that copy depends on its classification: classifyA + inputX stays beside the new
    // classifyA + inputY, while classifyB gives way to the new script. In the last case the
    // current file already fits and just the missing copy is filled in.
    const rotationCase cases[] = {
        {"both missing: both get the new script", "", "", classifyA, snapshotBytes(classifyA),
         snapshotBytes(classifyA)},
        {"corrupt current, previous with the same classification stays", corrupt, snapshotBytes(classifyA + inputX),
         classifyA + inputY, snapshotBytes(classifyA + inputY), snapshotBytes(classifyA + inputX)},
        {"corrupt current, previous classifying differently is replaced", corrupt, snapshotBytes(classifyB),
         classifyA, snapshotBytes(classifyA), snapshotBytes(classifyA)},
        {"valid current, missing previous gets the current one", snapshotBytes(classifyA + inputX), "",
         classifyA + inputX, snapshotBytes(classifyA + inputX), snapshotBytes(classifyA + inputX)},
    };
    for (const rotationCase& k : cases) {
        SCOPED_TRACE(k.name);
        tempDir dir;
        const std::string path = dir.path + "/g.json";
        // The stream is a temporary and closes at the end of the statement, so the bytes are on
        // disk before the save reads them.
        if (!k.current.empty()) std::ofstream(path, std::ios::binary) << k.current;
        if (!k.previous.empty()) std::ofstream(path + ".previous", std::ios::binary) << k.previous;
        ASSERT_TRUE(saveGuardSnapshot(path, k.script));
        EXPECT_EQ(readText(path), k.wantCurrent);
        EXPECT_EQ(readText(path + ".previous"), k.wantPrevious);
    }
}

TEST(GuardSnapshot, ReadingRefusesWhatIsNotAUsableSnapshot) {
    tempDir dir;
    const std::string path = dir.path + "/g.json";
    // What parses but breaks a rule (version, checksum, empty rules) gets this one message. JSON
    // that does not parse or has a wrong type keeps the decoder's own text.
    const std::string invalid = "invalid protection snapshot: " + path;
    struct readCase {
        const char* name;
        std::string bytes;
        std::string want;  // error text, "" for success
    };
    // "wrong checksum" pairs the rules "x\n" with the digest of "y\n". "empty rules" carries a
    // fitting checksum and is refused all the same, because a snapshot without rules would protect
    // nothing.
    const readCase cases[] = {
        {"good", snapshotBytes("x\n"), ""},
        {"unknown keys are ignored", "{\"version\":1,\"rules\":\"x\\n\",\"sha256\":\"" + sha256Hex("x\n") +
                                         "\",\"extra\":true}", ""},
        {"wrong checksum", "{\"version\":1,\"rules\":\"x\\n\",\"sha256\":\"" + sha256Hex("y\n") + "\"}", invalid},
        {"upper-case checksum", "{\"version\":1,\"rules\":\"x\",\"sha256\":\"2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881\"}", invalid},
        {"version 2", "{\"version\":2,\"rules\":\"x\\n\",\"sha256\":\"" + sha256Hex("x\n") + "\"}", invalid},
        {"empty rules", "{\"version\":1,\"rules\":\"\",\"sha256\":\"" + sha256Hex("") + "\"}", invalid},
        {"not JSON", "{\"version\":1,", "unexpected end of JSON input"},
        {"version of another type", "{\"version\":\"1\",\"rules\":\"x\\n\"}",
         "json: cannot unmarshal string into Go struct field guardSnapshot.version of type int"},
    };
    for (const readCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << k.bytes;
        auto s = readGuardSnapshot(path);
        if (k.want.empty()) EXPECT_TRUE(s) << s.error().text();
        else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().text(), k.want);
        }
    }
    auto missing = readGuardSnapshot(dir.path + "/none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + dir.path + "/none.json: no such file or directory");
}

TEST(GuardSnapshot, RecoveryFallsBackToTheOlderCopyWhenTheCurrentOneIsCorrupt) {
    tempDir dir;
    const std::string path = dir.path + "/g.json";
    std::ofstream(path, std::ios::binary) << "{\"version\":1,\"rules\":\"x\",\"sha256\":\"00\"}";
    std::ofstream(path + ".previous", std::ios::binary) << snapshotBytes(classifyA);
    std::vector<std::string> applied;
    // Stands in for loading the script into the kernel. It keeps what it was given, so the test
    // can tell which copies were tried.
    auto apply = [&](const std::string& rules) -> Status {
        applied.push_back(rules);
        return {};
    };
    // The capture has to start before the call, because the recovery reports its progress on
    // stderr and not through its result.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(restoreGuardSnapshot(path, apply));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Protection snapshot unavailable: invalid protection snapshot: " + path + "\n" +
                  "Recovered protection from " + path + ".previous\n");
    // One entry: the corrupt current snapshot was rejected before its rules could reach apply.
    EXPECT_EQ(applied, std::vector<std::string>{classifyA});
}

TEST(GuardSnapshot, RecoveryReportsEveryFailureAndAppliesNothingWhenNoneIsUsable) {
    tempDir dir;
    const std::string path = dir.path + "/g.json";
    std::ofstream(path, std::ios::binary) << snapshotBytes(classifyA);
    // The current snapshot is valid here, so the first failure comes from applying it. A refused
    // script must lead on to the older copy just as an unreadable file does.
    auto refuse = [](const std::string&) -> Status { return fail("nft says no"); };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(restoreGuardSnapshot(path, refuse));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Protection snapshot unavailable: nft says no\n"
              "Protection snapshot unavailable: open " + path + ".previous: no such file or directory\n");
}

// ---------------------------------------------------------------- PassWall script

const std::string passwallScript =
    "#!/bin/sh\n"
    "NFTABLE_NAME=\"inet passwall\"\n"
    "nft \"add chain $NFTABLE_NAME dstnat {\"\n"
    "nft \"chain dstnat { type nat hook prerouting priority dstnat - 1; }\"\n"
    "nft \"chain mangle_prerouting { type filter hook prerouting priority mangle; }\"\n"
    "nft \"add rule $NFTABLE_NAME dstnat ip protocol tcp jump PSW_REDIRECT\"\n"
    "nft \"insert rule $NFTABLE_NAME dstnat meta l4proto udp jump PSW_DNS\"\n"
    "nft \"add rule $NFTABLE_NAME mangle_prerouting meta nfproto ipv4 jump PSW_MANGLE\"\n"
    "nft \"add rule $NFTABLE_NAME mangle_output meta nfproto ipv4 jump PSW_OUTPUT\"\n";

// Puts the label test directly after the chain name, giving for instance "dstnat ct label & 126 !=
// 126 ip protocol tcp jump PSW_REDIRECT". Connections carrying label 126, which the guard's source
// chains set, then skip PassWall's jumps. The mangle_output line keeps its text.
std::string patchedPasswall() {
    std::string s = passwallScript;
    for (std::string plain : {"add rule $NFTABLE_NAME dstnat ", "insert rule $NFTABLE_NAME dstnat ",
                              "add rule $NFTABLE_NAME mangle_prerouting "}) {
        auto at = s.find(plain);
        s.insert(at + plain.size(), "ct label & 126 != 126 ");
    }
    return s;
}

TEST(PasswallScript, InstallPatchesOnlyTheTwoChainsAndRemovalUndoesIt) {
    auto patched = patchPasswallScript(passwallScript, true);
    ASSERT_TRUE(patched) << patched.error().text();
    EXPECT_EQ(*patched, patchedPasswall());
    // Installing over an already patched script must change nothing; a second label test per rule
    // would break the exact removal checked next.
    auto again = patchPasswallScript(*patched, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *patched);
    auto removed = patchPasswallScript(*patched, false);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, passwallScript);
    // Removal asks nothing of the layout.
    auto other = patchPasswallScript("echo nothing here\n", false);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "echo nothing here\n");
}

TEST(PasswallScript, InstallRefusesLayoutsItCannotPatchSafely) {
    // Takes the script by value, so the shared constant stays whole. It replaces the first
    // occurrence, and a text that is absent makes std::string::replace throw, so a case cannot
    // silently test the unchanged script.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct refusalCase {
        const char* name;
        std::string text;
        std::string want;
    };
    // Each case spoils one thing the patch relies on. "position" and "handle" are refused because
    // nft expects them right after the chain name, which is where the label test would be
    // inserted. In the last case the mangle_output rule is still present but does not count as a
    // mangle_prerouting entry.
    const refusalCase cases[] = {
        {"no table name", replace(passwallScript, "NFTABLE_NAME=\"inet passwall\"", "NFTABLE_NAME=x"),
         "unsupported PassWall nftables entry layout"},
        {"no mangle chain", replace(passwallScript, "chain mangle_prerouting {", "chain other {"),
         "unsupported PassWall nftables entry layout"},
        {"positioned dstnat entry",
         replace(passwallScript, "add rule $NFTABLE_NAME dstnat ip", "add rule $NFTABLE_NAME dstnat position 4 ip"),
         "unsupported positioned PassWall entry: dstnat"},
        {"handle in mangle entry",
         replace(passwallScript, "add rule $NFTABLE_NAME mangle_prerouting meta",
                 "add rule $NFTABLE_NAME mangle_prerouting handle 9 meta"),
         "unsupported positioned PassWall entry: mangle_prerouting"},
        {"no mangle entry", replace(passwallScript, "add rule $NFTABLE_NAME mangle_prerouting ", "add rule x "),
         "PassWall entry not found: mangle_prerouting"},
    };
    for (const refusalCase& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = patchPasswallScript(k.text, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), k.want);
    }
}

}  // namespace
}  // namespace ovelix::guard
