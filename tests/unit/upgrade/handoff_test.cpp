// The handoff file: its bytes (a committed golden file that every later
// version must keep reading and writing the same), round trips of every
// field, the refusals of an unsafe or foreign file, and the worker check
// against real child processes.
#include "upgrade/handoff.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_time.h"
#include "base/process.h"
#include "runtime/process_registry.h"

namespace ovelix::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Anchored at the source directory given by the build, so the golden file is found whatever
// directory the test runs from.
const std::string golden = std::string(OVELIX_SOURCE_DIR) + "/tests/unit/upgrade/testdata/handoff-v1.json";

// Opened in binary mode because the golden test compares exact bytes. A file that can't be opened
// gives an empty string, not an error, so a caller that needs the file must check for that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The two parts are added before the cast, so nanos counts forward even from a negative second:
// at(-1, 500000000) is half a second before 1970, not one and a half.
json::timePoint at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
    return json::timePoint{duration_cast<json::timePoint::duration>(seconds{unixSeconds} + nanoseconds{nanos})};
}

// A private directory for the files of one test, removed afterwards.
class handoffFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty TMPDIR counts as unset; otherwise the test directory would become a path
        // relative to the working directory.
        const char* t = std::getenv("TMPDIR");
        // The process ID in the name keeps test processes running side by side apart. Tests within
        // one process share the name, which is why the directory is cleared before use and again
        // in TearDown.
        dir = fs::path(t && *t ? t : "/tmp") / fmt::format("ovelix-handoff-test-{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writing to the same name again replaces the content, which the loops below rely on when they
    // reuse one file name.
    std::string write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0600)) {
        const std::string path = (dir / name).string();
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the mode changes and before a test reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // The mode is set explicitly because a newly created file gets its mode from the umask,
        // and the decoder judges the file by its mode.
        fs::permissions(path, mode);
        return path;
    }

    fs::path dir;
};

TEST(HandoffTime, WritesAndReadsTimesAsGo) {
    struct written {
        json::timePoint t;
        std::string text;
    };
    // The fraction keeps its leading zeros and loses its trailing ones: 120000000 ns becomes .12,
    // 1 ns becomes .000000001, and zero leaves no dot at all. A default time point is written as
    // year 1, Go's zero time, and not as a date in 1970.
    for (const auto& c : std::vector<written>{
             {json::timePoint{}, "0001-01-01T00:00:00Z"},
             {at(1798729445), "2026-12-31T15:04:05Z"},
             {at(1798729445, 123456789), "2026-12-31T15:04:05.123456789Z"},
             {at(1798729445, 120000000), "2026-12-31T15:04:05.12Z"},
             {at(1798729445, 1), "2026-12-31T15:04:05.000000001Z"},
             {at(951782400), "2000-02-29T00:00:00Z"},
             {at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
         }) {
        EXPECT_EQ(json::formatTime(c.t), c.text);
        auto back = json::parseTime(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        // Exact equality, so a time point that lost even one nanosecond on the way through the
        // text would fail.
        EXPECT_EQ(*back, c.t) << c.text;
    }
}

TEST(HandoffTime, ReadsZonesAndRefusesWhatGoRefuses) {
    struct read {
        std::string text;
        json::timePoint t;
    };
    // Offsets are subtracted to reach UTC: 23:04:05.5 at +08:00 is 15:04:05.5, and 10:04:05 at
    // -05:00 is 15:04:05. Digits after the ninth are cut off, so .1234567891234 reads as 123456789
    // ns.
    for (const auto& c : std::vector<read>{
             {"2026-12-31T23:04:05.5+08:00", at(1798729445, 500000000)},
             {"2026-12-31T10:04:05-05:00", at(1798729445)},
             {"2026-12-31T15:04:05.1234567891234Z", at(1798729445, 123456789)},
             // Go's zero time in another zone is still the zero time.
             {"0001-01-01T08:00:00+08:00", json::timePoint{}},
         }) {
        auto t = json::parseTime(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().text();
        EXPECT_EQ(*t, c.t) << c.text;
    }
    // Among these are a missing time, a space for the T, no zone, a day and an hour that don't
    // exist, a one-digit offset hour, a dot without digits and a lower-case z. The year 1000 is
    // well formed and still refused, although year 1 is accepted as the zero time.
    for (const char* bad : {"", "2026-12-31", "2026-12-31 15:04:05Z", "2026-12-31T15:04:05", "2026-02-30T00:00:00Z",
                            "2026-12-31T24:00:00Z", "2026-12-31T15:04:05+8:00", "2026-12-31T15:04:05.Z",
                            "2026-12-31T15:04:05z", "1000-01-01T00:00:00Z"})
        EXPECT_FALSE(json::parseTime(bad)) << bad;
}

// What the golden file holds, field by field: written by a controller with
// two access rules (one retired), a forward, a nested binding and three
// workers.
TEST(HandoffGolden, ReadsTheCommittedFileAndWritesItBackUnchanged) {
    const std::string bytes = readFile(golden);
    ASSERT_FALSE(bytes.empty()) << golden;
    runtimeHandoff h;
    ASSERT_TRUE(json::unmarshal(bytes, h));
    EXPECT_EQ(h.Protocol, 1);
    EXPECT_EQ(h.PID, 4242);
    EXPECT_EQ(h.LockFD, 7);
    EXPECT_EQ(h.PreviousFD, 9);
    EXPECT_EQ(h.Config.LAN, "br-lan");
    ASSERT_EQ(h.Config.rules().size(), 2u);
    EXPECT_EQ(h.Config.rules()[0].Source, "198.51.100.10");
    EXPECT_EQ(h.Sets, "flush set inet ovelix lan4\nadd element inet ovelix lan4 { 198.51.100.0/24 }\n");
    EXPECT_EQ(h.WirelessNFT, "");

    ASSERT_EQ(h.Access.size(), 1u);
    const savedAccess& a = h.Access[0];
    EXPECT_EQ(a.Exit.Mode, "socks");
    EXPECT_EQ(a.Exit.Server, "192.0.2.2");
    EXPECT_EQ(a.Pre.Mode, "");
    EXPECT_EQ(a.Source, "198.51.100.10");
    EXPECT_TRUE(a.Transparent);
    EXPECT_EQ(a.ListMask, 4);
    // Compared as text, so a change of spacing or key order inside the rules would show here even
    // if the JSON meant the same.
    EXPECT_EQ(a.ListRules, R"([{"ID":"ads","Action":"block"}])");
    EXPECT_EQ(a.Slot, 0);
    ASSERT_EQ(a.Routes.size(), 2u);
    EXPECT_EQ(a.Routes[1], (savedPolicy{"-6", "0x10000", "47000", "10000", "::/0", "", "", false}));
    EXPECT_EQ(a.RetiredAt, json::timePoint{});
    EXPECT_TRUE(a.HotLists);
    EXPECT_EQ(a.Core, "/usr/lib/ovelix/cores/sing-box-1.14.4");

    ASSERT_EQ(h.RetiredAccess.size(), 1u);
    EXPECT_EQ(h.RetiredAccess[0].Slot, 3);
    EXPECT_EQ(h.RetiredAccess[0].RetiredAt, at(1798729445, 123456789));
    EXPECT_TRUE(h.RetiredAccess[0].Routes.empty());  // written as null

    ASSERT_EQ(h.Forwards.size(), 1u);
    const savedForward& f = h.Forwards[0];
    EXPECT_EQ(f.ID, "f1");
    EXPECT_EQ(f.Address, "127.0.0.1:43500");
    EXPECT_EQ(f.Public.Port, 8080);
    EXPECT_EQ(f.Data, "{\"log\":{}}<&>");
    // The length is given because the value starts with a zero byte; without it the string would
    // end there and be empty. Three escaped bytes and three letters make six.
    EXPECT_EQ(f.Signature, std::string("\x00\xff\x10sig", 6));
    EXPECT_EQ(f.RetryAt, at(1798729450, 500000000));
    EXPECT_EQ(f.RetiredAt, json::timePoint{});
    EXPECT_TRUE(h.RetiredForwards.empty());

    ASSERT_EQ(h.Nested.size(), 1u);
    const savedNested& n = h.Nested.at("vpn_inner");
    EXPECT_EQ(n.Inner.Mode, "l2tp");
    EXPECT_EQ(n.Inner.LocalPort, 1701);
    EXPECT_EQ(n.Outer.Mode, "pptp");
    EXPECT_EQ(n.Route.Device, "l2tp-vpn_inner");
    EXPECT_EQ(n.Fingerprint, "pptp-vpn_outer");
    EXPECT_EQ(n.Mark, 0u);
    EXPECT_TRUE(h.EndingNested.empty());

    ASSERT_EQ(h.Processes.size(), 3u);
    EXPECT_EQ(h.Processes.at("[::1]:41000").PID, 5001);
    EXPECT_EQ(h.Processes.at("[::1]:41000").Started, "123456");
    EXPECT_EQ(h.Processes.at("[::1]:41000").Directory, "/tmp/ov-listener-3141592");
    EXPECT_EQ(h.Processes.at("pptp:vpn_x").Directory, "");

    // Reading alone would not notice a change in key order, escaping, the use of null or the final
    // newline. Writing the parsed state back and comparing bytes does.
    EXPECT_EQ(encodeHandoff(h), bytes);
}

// Every field set to something other than its zero value survives the trip
// through the file's bytes.
runtimeHandoff fullHandoff() {
    runtimeHandoff h;
    h.Protocol = 1;
    h.PID = 31337;
    h.LockFD = 5;
    h.PreviousFD = 6;
    h.Config.LAN = "br-lan";
    h.Config.Token = "t<o>k&n\u2028";
    h.Sets = "sets";
    h.WirelessNFT = "table inet ovelix_wireless {}\n";
    savedAccess a;
    a.Exit.Mode = "pptp";
    a.Exit.Network = "vpn_a";
    a.Pre.Mode = "direct";
    a.Source = "wifi:ap0123abcd";
    a.Transparent = true;
    // The largest mask the reader takes; BadFieldsAreDecodingErrors shows 256 being refused.
    a.ListMask = 255;
    a.ListRules = "[]";
    a.Slot = 511;
    a.Routes = {{"-4", "0x1ff0000", "47511", "10511", "0.0.0.0/0", "vpn_a", "pptp-vpn_a", false},
                {"-6", "0x1ff0000", "47511", "10511", "::/0", "vpn_a", "", true}};
    a.RetiredAt = at(1798729445, 999999999);
    a.Stopped = true;
    a.HotLists = true;
    a.Core = "/c";
    h.Access = {a};
    // The entry already stored in Access is a copy and keeps slot 511; the change reaches just the
    // two retired entries made from it next.
    a.Slot = 7;
    h.RetiredAccess = {a, a};
    savedForward f;
    f.ID = "f";
    f.Address = "[::1]:43501";
    f.Public.ID = "f";
    f.Public.Listen = "::";
    f.Public.Port = 1;
    f.Slot = 1;
    // Four bytes, 0 to 3, with the length given because the first is zero. In the file they appear
    // as the base64 text AAECAw==.
    f.Data = std::string("\0\1\2\3", 4);
    f.Routes = a.Routes;
    f.RetryAt = at(1);
    f.RetiredAt = at(2, 3);
    f.Stopped = true;
    f.Signature = "s";
    f.HotLists = true;
    f.Core = "/c";
    h.Forwards = {f};
    h.RetiredForwards = {f};
    savedNested n;
    n.Inner.Mode = "pptp";
    n.Inner.Network = "in";
    n.Outer.Mode = "l2tp";
    n.Route = a.Routes[0];
    n.Fingerprint = "fp";
    n.RetryAt = at(1798729445);
    n.Mark = 0x20000000;
    h.Nested = {{"in", n}};
    h.EndingNested = {n};
    h.Processes = {{"[::1]:41511", {12, "34", "/tmp/ov-listener-1", nullptr}}, {"pptp:in", {13, "35", "", nullptr}}};
    return h;
}

TEST(HandoffRoundTrip, EveryFieldSurvivesTheFile) {
    const runtimeHandoff h = fullHandoff();
    const std::string bytes = encodeHandoff(h);
    // The file ends in exactly one newline after the closing brace, and the size sum in
    // ReadsAtMost32MiB counts on it.
    ASSERT_TRUE(bytes.ends_with("}\n"));
    EXPECT_EQ(bytes.find('<'), std::string::npos);
    EXPECT_NE(bytes.find(R"("token":"t\u003co\u003ek\u0026n\u2028")"), std::string::npos);
    runtimeHandoff back;
    ASSERT_TRUE(json::unmarshal(bytes, back));
    // Since the fields hold non-zero values, one that the reader skipped would come back as zero
    // and change these bytes. A field that the writer left out would go unnoticed here, which the
    // key list and the key counts below make up for.
    EXPECT_EQ(encodeHandoff(back), bytes);
    EXPECT_EQ(back.Access[0].Routes, h.Access[0].Routes);
    EXPECT_EQ(back.Access[0].RetiredAt, h.Access[0].RetiredAt);
    EXPECT_EQ(back.Forwards[0].Data, h.Forwards[0].Data);
    EXPECT_EQ(back.Nested.at("in").Mark, 0x20000000u);
    EXPECT_EQ(back.Processes.at("pptp:in").Started, "35");
    EXPECT_EQ(back.RetiredAccess.size(), 2u);

    // Keys in the table's order, every one always written.
    auto doc = nlohmann::json::parse(bytes);
    std::vector<std::string> keys;
    // Parsed a second time because the plain json type sorts its keys, while ordered_json keeps
    // them in the order of the file.
    const auto ordered = nlohmann::ordered_json::parse(bytes);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Protocol", "PID", "LockFD", "Config", "Sets", "WirelessNFT", "Access",
                                              "RetiredAccess", "Forwards", "RetiredForwards", "Nested",
                                              "EndingNested", "Processes", "PreviousFD"}));
    EXPECT_EQ(doc["Forwards"][0]["Data"], "AAECAw==");
    EXPECT_EQ(doc["Forwards"][0]["RetiredAt"], "1970-01-01T00:00:02.000000003Z");
    // These counts fail as soon as a key is added or removed, a reminder that the file's format
    // has changed and that the golden file is affected.
    EXPECT_EQ(doc["Access"][0].size(), 12u);
    EXPECT_EQ(doc["Nested"]["in"].size(), 6u);
    EXPECT_EQ(doc["Access"][0]["Routes"][0].size(), 8u);
}

TEST(HandoffRoundTrip, EmptyStateIsWrittenWithNullsAndReadBack) {
    runtimeHandoff h;
    h.Protocol = 1;
    const std::string bytes = encodeHandoff(h);
    auto doc = nlohmann::json::parse(bytes);
    // Empty lists and tables are written as null, not as [] or {}, and the byte comparison with
    // the golden file depends on that choice.
    for (const char* key : {"Access", "RetiredAccess", "Forwards", "RetiredForwards", "Nested", "EndingNested",
                            "Processes"})
        EXPECT_TRUE(doc[key].is_null()) << key;
    savedForward f;
    auto forwardDoc = nlohmann::json::parse(json::marshal(f));
    EXPECT_TRUE(forwardDoc["Data"].is_null());
    EXPECT_EQ(forwardDoc["RetryAt"], "0001-01-01T00:00:00Z");
    // A reader takes empty lists and tables as well as null.
    runtimeHandoff back;
    // Keys that are absent keep their default values, and a key the reader doesn't know is passed
    // over instead of failing the whole document.
    ASSERT_TRUE(json::unmarshal(R"({"Protocol":1,"Access":[],"Nested":{},"Processes":{},"Unknown":[1]})", back));
    EXPECT_TRUE(back.Access.empty());
    EXPECT_EQ(back.Protocol, 1);
}

TEST(HandoffRoundTrip, BadFieldsAreDecodingErrors) {
    // In turn: text that isn't base64, text that isn't a time, a number for a time, a mask one
    // past 255, and a quoted number. The reader converts and clamps none of them.
    for (const char* doc : {R"({"Forwards":[{"Data":"not base64!"}]})", R"({"Forwards":[{"RetryAt":"yesterday"}]})",
                            R"({"Forwards":[{"RetryAt":5}]})", R"({"Access":[{"ListMask":256}]})",
                            R"({"PID":"4242"})"}) {
        runtimeHandoff h;
        EXPECT_FALSE(json::unmarshal(doc, h)) << doc;
    }
}

TEST_F(handoffFiles, DecodesTheGoldenFile) {
    // With false as the second argument the saved workers aren't compared with running processes,
    // so the made-up PIDs in the golden file do no harm.
    auto h = decodeHandoff(write("h.json", readFile(golden)), false);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->PID, 4242);
    EXPECT_EQ(h->Processes.size(), 3u);  // no worker check: nothing dropped
}

TEST_F(handoffFiles, RefusesUnsafeFiles) {
    const std::string good = encodeHandoff(fullHandoff());
    const std::string target = write("target.json", good);
    // The link leads to a file that would be accepted by itself, so the refusal must come from
    // looking at the link and not at its target.
    fs::create_symlink(target, dir / "link.json");
    fs::create_directory(dir / "dir.json");
    // The directory gets the mode of an acceptable file, which leaves its type as the sole ground
    // for refusing it.
    fs::permissions(dir / "dir.json", fs::perms(0600));
    // Mode 0700 gives nothing to group or others and is refused all the same: the owner's execute
    // bit is enough.
    for (const std::string& path : {write("open.json", good, fs::perms(0644)), write("exec.json", good, fs::perms(0700)),
                                    (dir / "link.json").string(), (dir / "dir.json").string()}) {
        auto h = decodeHandoff(path, false);
        ASSERT_FALSE(h) << path;
        EXPECT_EQ(h.error().text(), "unsafe handoff file") << path;
    }
    // Restores the owner's search permission before TearDown removes the tree.
    fs::permissions(dir / "dir.json", fs::perms(0700));
    auto missing = decodeHandoff((dir / "missing.json").string(), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "lstat " + (dir / "missing.json").string() + ": no such file or directory");
    auto unset = decodeHandoff("", false);
    ASSERT_FALSE(unset);
    // An empty path takes the same route as a missing file, so the message has nothing between the
    // operation and the colon.
    EXPECT_EQ(unset.error().text(), "lstat : no such file or directory");
}

TEST_F(handoffFiles, RefusesForeignProtocolsAndDescriptors) {
    struct change {
        int protocol, pid, lockFD;
    };
    // Each row departs in one value from a combination that is accepted, 1, 4242 and 7: the
    // protocol is too high or too low, the PID is 1 or 0, or the lock descriptor is 2, one of the
    // standard streams.
    for (const auto& c : std::vector<change>{{2, 4242, 7}, {0, 4242, 7}, {1, 1, 7}, {1, 0, 7}, {1, 4242, 2}}) {
        runtimeHandoff h = fullHandoff();
        h.Protocol = c.protocol;
        h.PID = c.pid;
        h.LockFD = c.lockFD;
        // The encoder writes these values without objection; refusing them is up to the decoder.
        auto decoded = decodeHandoff(write("h.json", encodeHandoff(h)), false);
        ASSERT_FALSE(decoded) << c.protocol << " " << c.pid << " " << c.lockFD;
        EXPECT_EQ(decoded.error().text(), "unsupported runtime handoff");
    }
}

TEST_F(handoffFiles, ReadsAtMost32MiB) {
    const runtimeHandoff h = fullHandoff();
    // The search text is eight characters long, so adding 8 to its position lands just inside the
    // opening quote of the value. Reading stops at the limit, in the middle of the padding, and
    // the unfinished string is what gives the unexpected EOF.
    std::string big = encodeHandoff(h);
    // Padding inside a string value: the same document, 33 MiB long.
    big.insert(big.find("\"Sets\":\"") + 8, std::string(33 * 1024 * 1024, 'x'));
    auto decoded = decodeHandoff(write("big.json", big), false);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "unexpected EOF");
    // Just under the limit it is read.
    std::string fits = encodeHandoff(h);
    // The document fills the limit exactly; only its newline lies beyond.
    fits.insert(fits.find("\"Sets\":\"") + 8, std::string(handoffLimit + 1 - fits.size(), 'x'));
    ASSERT_EQ(fits.size(), handoffLimit + 1);
    auto read = decodeHandoff(write("fits.json", fits), false);
    ASSERT_TRUE(read) << read.error().text();
    // Besides empty, blank and cut-off input, this covers an array in place of the object and a
    // second value begun after a complete one. After the object the decoder accepts white space,
    // as in the file's own final newline.
    for (const char* doc : {"", "  \n", "{\"Protocol\":1", "[1]", "{\"Protocol\":1}{", "nul"}) {
        auto bad = decodeHandoff(write("bad.json", doc), false);
        EXPECT_FALSE(bad) << doc;
    }
    // A file with no content reports EOF, which tells it apart from a document that breaks off and
    // reports unexpected EOF.
    EXPECT_EQ(decodeHandoff(write("empty.json", ""), false).error().text(), "EOF");
}

// Real children stand for the workers: one alive with its start time, one
// exited and reaped (its PID unused), and PIDs whose saved start time is
// wrong (the PID now names another process).
class workerCheck : public handoffFiles {
protected:
    // The base SetUp runs first because the checks write their files into its directory.
    void SetUp() override {
        handoffFiles::SetUp();
        // The 30 seconds outlast a test and also bound how long the child lingers if the test
        // process dies before TearDown.
        auto child = proc::spawn({.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(child);
        // Stored before the second child is started, so TearDown still ends this one if a later
        // assertion fails.
        alive = *child;
        auto brief = proc::spawn({.program = "true"});
        ASSERT_TRUE(brief);
        // Until it is waited for, an exited child stays a zombie and keeps its PID. Reaping it is
        // what leaves the PID without a process.
        ASSERT_TRUE(proc::waitChild(*brief));
        exited = *brief;
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and then alive may still be 0. Calling kill with 0
        // would signal the test's own process group.
        if (alive > 0) {
            ::kill(alive, SIGKILL);
            (void)proc::waitChild(alive);
        }
        handoffFiles::TearDown();
    }

    // Provides one worker owner of each kind. The rules' workers are keyed by 41000 plus the slot,
    // so slot 0 is [::1]:41000 (active) and slot 1 is [::1]:41001 (retired); the forwards' workers
    // are keyed by address, 43500 active and 43501 retired.
    runtimeHandoff base() {
        runtimeHandoff h;
        h.Protocol = 1;
        h.PID = 4242;
        h.LockFD = 3;
        savedAccess a;
        a.Slot = 0;
        h.Access = {a};
        a.Slot = 1;
        h.RetiredAccess = {a};
        savedForward f;
        f.Address = "127.0.0.1:43500";
        h.Forwards = {f};
        f.Address = "127.0.0.1:43501";
        h.RetiredForwards = {f};
        return h;
    }

    // Runs the worker check on a file with an accepted mode. The file stays in place afterwards,
    // so a test can decode it again without the check.
    Result<runtimeHandoff> check(const runtimeHandoff& h) { return decodeHandoff(write("h.json", encodeHandoff(h)), true); }

    // A path directly inside the temporary directory, beside the test's own directory. It is never
    // created: the tests use its name alone.
    std::string listenerDir() const { return (dir.parent_path() / "ov-listener-99").string(); }

    pid_t alive = 0;
    pid_t exited = 0;
};

TEST_F(workerCheck, UnchangedWorkersPassAndStay) {
    runtimeHandoff h = base();
    const std::string started = runtime::processStarted(alive);
    // An empty start time is what a PID without a process yields, so going on with one would make
    // the comparison below meaningless.
    ASSERT_FALSE(started.empty());
    h.Processes = {{"[::1]:41000", {alive, started, "", nullptr}},
                   {"pptp:vpn", {exited, "777", "", nullptr}}};  // gone: no start time, so unchanged
    auto checked = check(h);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->Processes.size(), 2u);
}

// All four entries point at the same live process, and the recorded start time decides whether it
// counts as the same worker. TMPDIR is set to the parent of the test's directory so that
// listenerDir() lies directly in the temporary directory as the decoder sees it.
TEST_F(workerCheck, ReplacedListenerAndRetiredWorkersAreDropped) {
    const std::string wrong = "1";  // the live child's PID with another start time
    ::setenv("TMPDIR", dir.parent_path().c_str(), 1);
    runtimeHandoff h = base();
    h.Processes = {
        {"[::1]:41000", {alive, wrong, listenerDir(), nullptr}},   // active, but a listener directory
        {"[::1]:41001", {alive, wrong, "", nullptr}},              // only a retired rule's worker
        {"127.0.0.1:43501", {alive, wrong, "/elsewhere", nullptr}},  // only a retired listener's
        {"127.0.0.1:43500", {alive, runtime::processStarted(alive), "", nullptr}},
    };
    auto checked = check(h);
    ::unsetenv("TMPDIR");
    // TMPDIR is removed before this point because a fatal assertion returns from the test at once
    // and would leave it set for the tests that follow.
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_EQ(checked->Processes.size(), 1u);
    EXPECT_TRUE(checked->Processes.contains("127.0.0.1:43500"));
}

TEST_F(workerCheck, ReplacedActiveWorkersFail) {
    ::setenv("TMPDIR", dir.parent_path().c_str(), 1);
    struct worker {
        std::string key;
        std::string started;
        std::string directory;
    };
    // A mismatch on an active worker refuses the whole file instead of dropping the entry. The
    // last row's directory does lie directly in the temporary directory, but its name doesn't
    // begin with ov-listener-.
    for (const auto& w : std::vector<worker>{
             {"pptp:vpn_inner", "1", ""},                              // nested PPTP worker replaced
             {"[::1]:41000", "1", "/var/ov-listener-1"},               // not directly in the temporary directory
             {"[::1]:41000", "1", (dir / "ov-listener-1").string()},   // one level too deep
             {"127.0.0.1:43500", "", ""},                              // no start time recorded
             {"pptp:x", "1", dir.parent_path().string() + "/ov-other"},
         }) {
        runtimeHandoff h = base();
        // A key that is active and retired at once counts as active.
        h.RetiredForwards.push_back(h.Forwards[0]);
        h.Processes = {{w.key, {alive, w.started, w.directory, nullptr}}};
        auto checked = check(h);
        ASSERT_FALSE(checked) << w.key << " " << w.directory;
        EXPECT_EQ(checked.error().text(), fmt::format("worker {} changed during upgrade", w.key));
        // Without the check the same file is read.
        EXPECT_TRUE(decodeHandoff((dir / "h.json").string(), false));
    }
    ::unsetenv("TMPDIR");
}

TEST(HandoffRestore, RefusesAnotherControllersFile) {
    runtimeHandoff h = fullHandoff();
    // One more than this process's own PID is certain to differ from it. Descriptors 5 and 6 from
    // the fixture aren't prepared here, so the owner has to be checked before they are used.
    h.PID = ::getpid() + 1;
    auto r = restoreRuntime(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "handoff belongs to another controller");
}

TEST(HandoffRestore, FailsOnALockDescriptorThatIsNotOpen) {
    runtimeHandoff h;
    h.Protocol = 1;
    h.PID = ::getpid();
    // High enough that the test process isn't expected to have it open, and the PID is its own, so
    // the restore gets past the owner check and fails on the descriptor.
    h.LockFD = 1000;
    auto r = restoreRuntime(h);
    ASSERT_FALSE(r);
    // The message names the lock file's path although the failing call works on the descriptor
    // number.
    EXPECT_EQ(r.error().text(), "stat /var/run/ovelix-runtime.lock: bad file descriptor");
}

}  // namespace
}  // namespace ovelix::upgrade
