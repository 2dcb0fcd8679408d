#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "config/config.h"
#include "system/whole_file.h"
#include "config/config_json.h"
#include "config/validate.h"

namespace ovelix::config {
namespace {

// A valid configuration with every key set, texts that need escapes included.
config everyKey() {
    config c;
    c.TestSite = "ipinfo";
    c.TestHost = "probe.example";
    c.ManualPPP = true;
    c.Token = "t<o>&k";
    c.BlockList = {"ads.example"};
    c.DirectList = {"cn", "line.example"};
    c.RuleSets = {{"rs1", "Set \"one\"", "text", "a.example\nb.example", "up1", "https://example.com/l?a=1&b=2", true, "0330", 1700000000}};
    c.Subscriptions = {{"sub1", "订阅", "https://example.com/s", true, "0400", -1}};
    c.LAN = "br-lan";
    c.LANZone = "lan";
    rule r;
    r.Remark = "备注\t1";
    r.Lists = listSelection{true, true, {{"rs1", "proxy"}}};
    r.PreNode = "n1";
    r.DNS = "ali_https";
    r.Bypass = true;
    r.Encryption = "mppe";
    r.Outbound = R"({"type":"socks"})";
    r.Source = "192.0.2.10";
    r.Mode = "l2tp";
    r.Node = "n2";
    r.Network = "ovnet";
    r.IPv6 = true;
    r.Server = "198.51.100.1";
    r.Port = 1723;
    r.LocalPort = 31701;
    r.Username = "u";
    r.Password = std::string("p\x01\x7f", 3);
    r.PSK = "k";
    r.Peer = "198.51.100.1";
    r.Auto = true;
    c.Rules = std::vector<rule>{r};
    c.Wireless = {{"w1", "Guest", "radio0", "br-lan", true, "192.168.50.1/24", "2001:db8::1/64", "psk2", "secret12", "wifinet1", "guest", true}};
    node n;
    n.Subscription = "sub1";
    n.ID = "n1";
    n.Name = "Node\u20281";
    n.Mode = "socks";
    n.Server = "203.0.113.5";
    n.Port = 1080;
    n.Lists = listSelection{};
    c.Nodes = {n};
    c.Forwards = {{listSelection{false, true, {}}, true, "f1", "Forward", "0.0.0.0", 8080, "n1", "n2", "remote", "u1", true}};
    c.Users = {{"u1", "alice", "pw", true}};
    c.Disabled = true;
    return c;
}

const char* everyKeyCompact =
    R"({"test_site":"ipinfo","test_host":"probe.example","manual_ppp":true,"token":"t\u003co\u003e\u0026k",)"
    R"("block_list":["ads.example"],"direct_list":["cn","line.example"],)"
    R"("rule_sets":[{"id":"rs1","name":"Set \"one\"","format":"text","content":"a.example\nb.example","content_upload":"up1",)"
    R"("url":"https://example.com/l?a=1\u0026b=2","auto":true,"update_time":"0330","updated":1700000000}],)"
    R"("subscriptions":[{"id":"sub1","name":"订阅","url":"https://example.com/s","auto":true,"update_time":"0400","updated":-1}],)"
    R"("lan":"br-lan","lan_zone":"lan",)"
    R"("rules":[{"remark":"备注\t1","lists":{"direct":true,"block":true,"rules":[{"id":"rs1","action":"proxy"}]},)"
    R"("pre_node":"n1","dns":"ali_https","bypass":true,"encryption":"mppe","outbound":"{\"type\":\"socks\"}",)"
    R"("source":"192.0.2.10","mode":"l2tp","node":"n2","network":"ovnet","ipv6":true,"server":"198.51.100.1",)"
    R"("port":1723,"local_port":31701,"username":"u","password":"p\u0001)" "\x7f" R"(","psk":"k","peer":"198.51.100.1","auto":true}],)"
    R"("wireless":[{"id":"w1","ssid":"Guest","radio":"radio0","bridge":"br-lan","independent":true,"address":"192.168.50.1/24",)"
    R"("ipv6_address":"2001:db8::1/64","encryption":"psk2","key":"secret12","section":"wifinet1","network":"guest","disabled":true}],)"
    R"("nodes":[{"subscription":"sub1","id":"n1","name":"Node\u20281","lists":{"direct":false,"block":false},"mode":"socks",)"
    R"("server":"203.0.113.5","port":1080}],)"
    R"("forwards":[{"lists":{"direct":false,"block":true},"bypass":true,"id":"f1","name":"Forward","listen":"0.0.0.0",)"
    R"("port":8080,"node":"n1","pre_node":"n2","dns":"remote","user":"u1","disabled":true}],)"
    R"("users":[{"id":"u1","username":"alice","password":"pw","disabled":true}],"disabled":true})";

std::string golden(const std::string& name) {
    auto data = readWholeFile(std::string(OVELIX_SOURCE_DIR) + "/tests/unit/config/testdata/" + name, maxConfigFileBytes);
    return data ? *data : "missing golden file " + name;
}

TEST(ConfigCodec, EveryKeyEncodesToTheGoldenBytesAndRoundTrips) {
    config c = everyKey();
    std::string compact = encodeConfig(c);
    EXPECT_EQ(compact, everyKeyCompact);
    std::string indented = encodeConfigIndent(c);
    EXPECT_EQ(indented + "\n", golden("every_key.json"));
    for (const std::string& text : {compact, indented + "\n"}) {
        auto d = decodeConfig(text);
        ASSERT_FALSE(d.error) << d.error->text();
        EXPECT_EQ(encodeConfig(d.value), compact);
        EXPECT_EQ(encodeConfigIndent(d.value), indented);
        EXPECT_EQ(d.value.Nodes, c.Nodes);
        EXPECT_EQ(d.value.Rules, c.Rules);
    }
}

TEST(ConfigCodec, OmissionRulesPerRecord) {
    struct omissionCase {
        const char* name;
        std::string encoded;
        const char* want;
    };
    config empty;
    config emptyRules;
    emptyRules.Rules.emplace();
    rule withEmptyLists;
    withEmptyLists.Lists = listSelection{};
    const omissionCase cases[] = {
        {"absent rules are null", encodeConfig(empty), R"({"lan":"","rules":null})"},
        {"empty rules are []", encodeConfig(emptyRules), R"({"lan":"","rules":[]})"},
        {"clone keeps empty rules", encodeConfig(clone(emptyRules)), R"({"lan":"","rules":[]})"},
        {"clone keeps absent rules", encodeConfig(clone(empty)), R"({"lan":"","rules":null})"},
        {"rule", json::marshal(rule{}), R"({"mode":""})"},
        {"present empty lists", json::marshal(withEmptyLists), R"({"lists":{"direct":false,"block":false},"mode":""})"},
        {"node", json::marshal(node{}), R"({"id":"","name":"","mode":""})"},
        {"forward", json::marshal(forward{}), R"({"id":"","name":"","port":0,"node":""})"},
        {"user", json::marshal(forwardUser{}), R"({"id":"","username":""})"},
        {"wireless", json::marshal(wirelessRule{}), R"({"id":"","ssid":"","radio":"","bridge":""})"},
        {"rule set", json::marshal(destinationSet{}), R"({"id":"","name":"","format":""})"},
        {"subscription", json::marshal(subscription{}), R"({"id":"","name":"","url":"","update_time":""})"},
        {"list binding", json::marshal(listBinding{}), R"({"id":"","action":""})"},
        {"apply targets", json::marshal(applyTargets{}), R"({})"},
        {"apply targets set", json::marshal(applyTargets{{"192.0.2.1"}, {"f1"}}), R"({"access":["192.0.2.1"],"forwards":["f1"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.want) << c.name;
    EXPECT_EQ(encodeConfigIndent(empty), "{\n  \"lan\": \"\",\n  \"rules\": null\n}");
    EXPECT_EQ(encodeConfigIndent(emptyRules), "{\n  \"lan\": \"\",\n  \"rules\": []\n}");
}

TEST(ConfigCodec, InMemoryMembersAreNeverWritten) {
    config c = everyKey();
    std::string before = encodeConfig(c);
    c.recovery = recoveryNotice;
    c.apply = applyTargets{{"192.0.2.1"}, {"f1"}};
    c.fileRuleSets = true;
    EXPECT_EQ(encodeConfig(c), before);
    EXPECT_EQ(configRevision(c), sha256Hex(before));
}

struct decodeCase {
    const char* name;
    std::string in;
    std::string error;                       // "" for success
    std::function<bool(const config&)> check;  // on the returned value
};

TEST(ConfigDecode, DecoderRules) {
    const decodeCase cases[] = {
        {"keys match without regard to case", R"({"LAN":"br-lan","Rules":[{"SOURCE":"192.0.2.1","Mode":"direct","Pre_Node":"n"}]})", "",
         [](const config& c) { return c.LAN == "br-lan" && c.rules().at(0).Source == "192.0.2.1" && c.rules()[0].PreNode == "n"; }},
        {"kelvin sign and long s fold to k and s", "{\"to\u212aen\":\"x\",\"rules\":[{\"\u017fource\":\"192.0.2.2\"}]}", "",
         [](const config& c) { return c.Token == "x" && c.rules().at(0).Source == "192.0.2.2"; }},
        {"dotted and dotless i match no key", "{\"lan\":\"x\",\"rules\":[{\"\u0131pv6\":true,\"\u0130pv6\":true}]}", "",
         [](const config& c) { return c.LAN == "x" && !c.rules().at(0).IPv6; }},
        {"escaped keys are unescaped before matching", R"({"\u006can":"x"})", "", [](const config& c) { return c.LAN == "x"; }},
        {"a repeated scalar takes its last value", R"({"lan":"a","lan":"b"})", "", [](const config& c) { return c.LAN == "b"; }},
        {"a repeated list is decoded onto the earlier one",
         R"({"rules":[{"mode":"direct","lists":{"direct":true}}],"rules":[{"lists":{"block":true}}]})", "",
         [](const config& c) {
             const auto& r = c.rules().at(0);
             return c.rules().size() == 1 && r.Mode == "direct" && r.Lists && r.Lists->Direct && r.Lists->Block;
         }},
        {"a shorter repeated list truncates", R"({"block_list":["a","b"],"block_list":["c"]})", "",
         [](const config& c) { return c.BlockList == std::vector<std::string>{"c"}; }},
        {"null keeps a scalar", R"({"lan":"x","lan":null,"disabled":true,"disabled":null,"rules":[{"port":5,"port":null}]})", "",
         [](const config& c) { return c.LAN == "x" && c.Disabled && c.rules().at(0).Port == 5; }},
        {"null resets rules to absent", R"({"rules":[],"rules":null})", "", [](const config& c) { return !c.Rules; }},
        {"null resets a list selection", R"({"rules":[{"lists":{"direct":true},"lists":null}]})", "",
         [](const config& c) { return !c.rules().at(0).Lists; }},
        {"null clears a list", R"({"block_list":["a"],"block_list":null})", "", [](const config& c) { return c.BlockList.empty(); }},
        {"an empty list of rules is present", R"({"rules":[]})", "", [](const config& c) { return c.Rules && c.Rules->empty(); }},
        {"unknown keys are ignored", R"({"bogus":{"x":[1,2]},"lan":"x"})", "", [](const config& c) { return c.LAN == "x"; }},
        {"a fraction is refused for a whole number and decoding goes on", R"({"rules":[{"port":1.0,"mode":"direct"}],"lan":"x"})",
         "json: cannot unmarshal number 1.0 into Go struct field rule.rules.port of type int",
         [](const config& c) { return c.LAN == "x" && c.rules().at(0).Mode == "direct" && c.rules()[0].Port == 0; }},
        {"an exponent is refused for a whole number", R"({"rules":[{"port":1e2}]})",
         "json: cannot unmarshal number 1e2 into Go struct field rule.rules.port of type int", nullptr},
        {"a number beyond int64 is refused", R"({"rule_sets":[{"updated":9223372036854775808}]})",
         "json: cannot unmarshal number 9223372036854775808 into Go struct field destinationSet.rule_sets.updated of type int64", nullptr},
        {"the first of several type errors is returned", R"({"lan":5,"disabled":"yes","token":"t"})",
         "json: cannot unmarshal number into Go struct field config.lan of type string", [](const config& c) { return c.Token == "t"; }},
        {"embedded rule keys of a node name the node", R"({"nodes":[{"id":"n","port":"1"}]})",
         "json: cannot unmarshal string into Go struct field node.nodes.port of type int",
         [](const config& c) { return c.Nodes.at(0).ID == "n"; }},
        {"a list where an object belongs", R"({"rules":{}})", "json: cannot unmarshal object into Go struct field config.rules of type []config.rule",
         [](const config& c) { return !c.Rules; }},
        {"invalid UTF-8 becomes U+FFFD", "{\"lan\":\"a\xffz\"}", "", [](const config& c) { return c.LAN == "a\xef\xbf\xbdz"; }},
        {"a lone surrogate becomes U+FFFD", R"({"lan":"\ud800"})", "", [](const config& c) { return c.LAN == "\xef\xbf\xbd"; }},
        {"trailing white space is accepted", "{\"lan\":\"x\"}\n \t\r\n", "", [](const config& c) { return c.LAN == "x"; }},
        {"a second value is refused", R"({"lan":"x"} {"lan":"y"})", "expected one JSON configuration",
         [](const config& c) { return c.LAN == "x"; }},
        {"trailing garbage is refused", "{\"lan\":\"x\"}\n]", "expected one JSON configuration", nullptr},
        {"a leading byte order mark is a syntax error", "\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value",
         [](const config& c) { return c.LAN.empty() && !c.Rules; }},
        {"a raw control character is a syntax error", "{\"lan\":\"a\tb\"}", "invalid character '\\t' in string literal", nullptr},
        {"a syntax error decodes nothing", R"({"lan":"x","rules":[} )", "invalid character '}' looking for beginning of value",
         [](const config& c) { return c.LAN.empty(); }},
        {"empty input", " \n", "EOF", nullptr},
        {"truncated input", R"({"lan":)", "unexpected EOF", nullptr},
    };
    for (const auto& c : cases) {
        auto d = decodeConfig(c.in);
        // These inputs are about decoding; what a decoded value still lacks
        // is validation's to report.
        std::string want = c.error;
        if (want.empty()) {
            if (auto v = validate(d.value); !v) want = v.error().text();
        }
        EXPECT_EQ(d.error ? d.error->text() : "", want) << c.name;
        if (c.check) {
            EXPECT_TRUE(c.check(d.value)) << c.name;
        }
    }
}

TEST(ConfigDecode, EveryTruncationIsAnEarlyEndOfInput) {
    std::string compact = everyKeyCompact;
    for (std::size_t n = 1; n < compact.size(); ++n) {
        auto d = decodeConfig(compact.substr(0, n));
        ASSERT_TRUE(d.error) << n;
        ASSERT_EQ(d.error->text(), "unexpected EOF") << n;
    }
}

TEST(ConfigDecode, UncheckedGarbageNeverReadsPastTheEnd) {
    const char* garbage[] = {"", "{", "{\"lan\"", "{\"lan\":", "{\"rules\":[", "{\"rules\":[{\"port\":", "[", "t", "\"abc", "{\"lan\":\"\\"};
    for (const char* g : garbage) {
        config c;
        (void)json::decodeChecked(g, c);
        std::vector<std::string> list;
        (void)json::decodeChecked(g, list);
        EXPECT_EQ(encodeConfig(c).front(), '{') << g;
    }
}

TEST(ConfigDecode, UnknownKeysAreRefusedOnRequest) {
    forwardUser u;
    auto st = json::unmarshal(R"({"id":"u1","bogus":1,"username":"a"})", u, {.refuseUnknownKeys = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "json: unknown field \"bogus\"");
    EXPECT_EQ(u.Username, "a");
    EXPECT_TRUE(json::unmarshal(R"({"id":"u1","Username":"a"})", u, {.refuseUnknownKeys = true}));
}

// Two keys that differ only by case: the exact one wins over the folded one.
struct twoKeys {
    std::string lower, upper;
};
const json::recordTable<twoKeys>& jsonTable(const twoKeys*) {
    static const auto t = json::makeTable<twoKeys>("config.twoKeys", {{
        json::member("name", &twoKeys::lower),
        json::member("NAME", &twoKeys::upper),
    }});
    return t;
}

TEST(ConfigDecode, AnExactKeyMatchWinsOverAFoldedOne) {
    twoKeys k;
    ASSERT_TRUE(json::unmarshal(R"({"NAME":"u","name":"l","Name":"f"})", k));
    EXPECT_EQ(k.upper, "u");
    EXPECT_EQ(k.lower, "f");  // "Name" folds to the first field that matches
}

// A private directory for files, removed at the end.
struct tempDir {
    std::string path;
    tempDir() {
        char tmpl[] = "/tmp/ov-config-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~tempDir() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& data) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
};

TEST(ReadConfig, TheMainFileIsReadWithoutRecovery) {
    tempDir dir;
    config c = everyKey();
    std::string path = dir.write("ovelix.json", encodeConfigIndent(c) + "\n");
    auto r = readConfig(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->recovery.empty());
    EXPECT_EQ(configRevision(*r), configRevision(c));
}

TEST(ReadConfig, ABadMainFileFallsBackToTheValidCopyWithTheNotice) {
    tempDir dir;
    config c = everyKey();
    auto snap = configurationSnapshot(c);
    ASSERT_TRUE(snap);
    std::string path = dir.write("ovelix.json", "{\"lan\": ");
    dir.write("ovelix.json.valid", snap->valid);
    auto r = readConfig(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->recovery, recoveryNotice);
    EXPECT_EQ(encodeConfig(*r), encodeConfig(c));
    EXPECT_EQ(configRevision(*r), configRevision(c));
    EXPECT_EQ(configRevision(*r), snap->sha256);
}

TEST(ReadConfig, FailuresOfBothFilesNameBothCauses) {
    config c = everyKey();
    auto snap = configurationSnapshot(c);
    ASSERT_TRUE(snap);
    std::string reindented = R"({"config":)" + json::indent(snap->compact) + R"(,"sha256":")" + snap->sha256 + "\"}";
    std::string wrongSum = R"({"config":)" + snap->compact + R"(,"sha256":")" + std::string(64, '0') + "\"}";
    struct failCase {
        const char* name;
        std::optional<std::string> main, valid;
        std::string want;  // with PATH for the main file's path
    };
    const failCase cases[] = {
        {"both absent", std::nullopt, std::nullopt,
         "configuration unavailable: primary: open PATH: no such file or directory; snapshot: open PATH.valid: no such file or directory"},
        {"re-indented config fails the checksum", "{} {}", reindented,
         "configuration unavailable: primary: expected one JSON configuration; snapshot: valid configuration snapshot checksum mismatch"},
        {"wrong checksum", "", wrongSum,
         "configuration unavailable: primary: EOF; snapshot: valid configuration snapshot checksum mismatch"},
        {"valid copy not JSON", "{", "{\"config\":",
         "configuration unavailable: primary: unexpected EOF; snapshot: unexpected end of JSON input"},
    };
    for (const auto& fc : cases) {
        tempDir dir;
        std::string path = dir.path + "/ovelix.json";
        if (fc.main) dir.write("ovelix.json", *fc.main);
        if (fc.valid) dir.write("ovelix.json.valid", *fc.valid);
        auto r = readConfig(path);
        ASSERT_FALSE(r) << fc.name;
        std::string want = fc.want;
        for (std::size_t at; (at = want.find("PATH")) != std::string::npos;) want.replace(at, 4, path);
        EXPECT_EQ(r.error().text(), want) << fc.name;
    }
}

TEST(Snapshot, ValidCopyHoldsTheCompactBytesAndTheirChecksum) {
    config c = everyKey();
    auto snap = configurationSnapshot(c);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->compact, everyKeyCompact);
    EXPECT_EQ(snap->sha256, sha256Hex(everyKeyCompact));
    EXPECT_EQ(snap->sha256.size(), 64u);
    EXPECT_EQ(snap->valid, std::string(R"({"config":)") + everyKeyCompact + R"(,"sha256":")" + snap->sha256 + "\"}");
    EXPECT_EQ(configRevision(c), snap->sha256);
    // The revision of the empty configuration is over {"lan":"","rules":null}.
    EXPECT_EQ(configRevision(config{}), sha256Hex(R"({"lan":"","rules":null})"));
}

struct fileIdentity {
    ino_t inode = 0;
    std::string bytes;
};
std::optional<fileIdentity> identify(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto bytes = readWholeFile(path, maxConfigFileBytes);
    return fileIdentity{st.st_ino, bytes ? *bytes : ""};
}

TEST(RememberConfig, WritesTheValidCopyOnlyWhenItChanges) {
    tempDir dir;
    std::string path = dir.path + "/ovelix.json";
    config c = everyKey();
    auto snap = configurationSnapshot(c);
    ASSERT_TRUE(snap);

    ASSERT_TRUE(rememberConfig(path, c));
    auto first = identify(path + ".valid");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, snap->valid);

    ASSERT_TRUE(rememberConfig(path, clone(c)));  // unchanged: no write at all
    auto second = identify(path + ".valid");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->inode, first->inode);

    c.LAN = "br-guest";
    ASSERT_TRUE(rememberConfig(path, c));
    auto third = identify(path + ".valid");
    ASSERT_TRUE(third);
    EXPECT_NE(third->inode, first->inode);
    EXPECT_EQ(third->bytes, configurationSnapshot(c)->valid);

    config recovered = c;
    recovered.recovery = recoveryNotice;
    recovered.LAN = "br-other";
    ASSERT_TRUE(rememberConfig(path, recovered));  // a recovered configuration never replaces its source
    EXPECT_EQ(identify(path + ".valid")->inode, third->inode);
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_TRUE(e.path().filename() == "ovelix.json.valid") << e.path();
}

TEST(RememberConfig, AValidCopyItWroteIsReadBackWithTheSameRevision) {
    tempDir dir;
    std::string path = dir.path + "/ovelix.json";
    config c = everyKey();
    ASSERT_TRUE(rememberConfig(path, c));
    dir.write("ovelix.json", "not json");
    auto r = readConfig(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->recovery, recoveryNotice);
    EXPECT_EQ(configRevision(*r), configRevision(c));
}

TEST(Clone, ACloneIsAnEqualIndependentValue) {
    config c = everyKey();
    config copy = clone(c);
    EXPECT_EQ(encodeConfig(copy), encodeConfig(c));
    copy.mutableRules()[0].Lists->Rules.push_back({"rs2", "block"});
    copy.Nodes[0].Name = "changed";
    EXPECT_EQ(encodeConfig(c), everyKeyCompact);
}

TEST(ReadWholeFile, StopsAtItsLimitWithAClearError) {
    tempDir dir;
    const std::string exact = dir.write("exact", std::string(100, 'x'));
    auto read = readWholeFile(exact, 100);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->size(), 100u);

    auto over = readWholeFile(exact, 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "file " + exact + " is larger than 99 bytes");
    EXPECT_TRUE(over.error().hasErrno(EFBIG));

    // A device has no size to check first: it is read until the limit passes.
    auto endless = readWholeFile("/dev/zero", 1000);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().text(), "file /dev/zero is larger than 1000 bytes");

    auto missing = readWholeFile(dir.path + "/missing", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + dir.path + "/missing: no such file or directory");

    auto directory = readWholeFile(dir.path, 10);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(), "read " + dir.path + ": is a directory");
}

TEST(ReadAtMost, ReadsUpToItsBoundOrTheEnd) {
    tempDir dir;
    int fd = ::open(dir.write("small", "abc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto small = system::readAtMost(fd, 1000);
    ::close(fd);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, "abc");
    fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto bounded = system::readAtMost(fd, 200000);
    ::close(fd);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), 200000u);
}

TEST(ReadConfig, RefusesAConfigurationAndAValidCopyLargerThanTheLimit) {
    tempDir dir;
    const std::string path = dir.path + "/ovelix.json";
    // Sparse files: nothing on the disk, but more than the limit to read.
    for (const std::string& p : {path, path + ".valid"}) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(maxConfigFileBytes) + 1), 0);
        ::close(fd);
    }
    auto c = readConfig(path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), fmt::format("configuration unavailable: primary: configuration file {} is larger than "
                                            "33554432 bytes; snapshot: configuration file {}.valid is larger than "
                                            "33554432 bytes",
                                            path, path));

    auto endless = readConfig("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_TRUE(endless.error().text().starts_with(
        "configuration unavailable: primary: configuration file /dev/zero is larger than 33554432 bytes; snapshot: "))
        << endless.error().text();
}

}  // namespace
}  // namespace ovelix::config
