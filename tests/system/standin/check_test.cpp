// The stand-in core's `version` and `check`: which documents it accepts and refuses.
#include <functional>

#include <gtest/gtest.h>

#include "system/standin/harness.h"

namespace standin {
namespace {

using nlohmann::json;

// A document shaped like the ones ovelix renders: one socks access row with
// its DNS inbounds and a rule set, one forward, and the list-direct exit, plus
// one outbound of every node type users may paste.
json fullDocument() {
    // Parsed anew on each call, so a caller may change its copy freely. The cases below pick
    // entries by position: route rule 6 is the one leading to client-out-1, and outbound 3 is
    // n-http. Inserting or reordering entries therefore means updating those indices. The raw
    // literal ends at the first closing parenthesis followed by a double quote, so no JSON string
    // inside it may end in a parenthesis. Backslashes reach the JSON parser untouched, which turns
    // each pair into one.
    return json::parse(R"({
  "log": {"timestamp": true},
  "inbounds": [
    {"tag": "client-in-1", "type": "tproxy", "listen": "::", "listen_port": 41001},
    {"tag": "dns-in-client-in-1-v4", "type": "direct", "listen": "0.0.0.0", "listen_port": 42002},
    {"tag": "dns-in-client-in-1-v6", "type": "direct", "listen": "::", "listen_port": 42003},
    {"tag": "forward-in-f1", "type": "mixed", "listen": "0.0.0.0", "listen_port": 43501,
     "users": [{"username": "u", "password": "p"}]}
  ],
  "outbounds": [
    {"tag": "client-pre-1", "type": "socks", "version": "5", "server": "192.0.2.2", "server_port": 1080},
    {"tag": "client-out-1", "type": "socks", "version": "5", "server": "proxy.example", "server_port": 1081,
     "username": "a", "password": "b", "detour": "client-pre-1", "routing_mark": 1398800639},
    {"tag": "forward-out-f1", "type": "direct", "routing_mark": 1397751039, "domain_resolver": "dns-f1"},
    {"tag": "n-http", "type": "http", "server": "192.0.2.3", "server_port": 8080, "tls": {"enabled": true}},
    {"tag": "n-ss", "type": "shadowsocks", "server": "192.0.2.3", "server_port": 8388,
     "method": "aes-128-gcm", "password": "x"},
    {"tag": "n-vmess", "type": "vmess", "server": "192.0.2.3", "server_port": 443, "uuid": "u",
     "security": "auto", "alter_id": 0, "transport": {"type": "ws", "path": "/"}},
    {"tag": "n-vless", "type": "vless", "server": "192.0.2.3", "server_port": 443, "uuid": "u",
     "flow": "xtls-rprx-vision", "tls": {"enabled": true, "server_name": "a.example",
     "utls": {"enabled": true, "fingerprint": "chrome"}, "reality": {"enabled": true, "public_key": "k"}}},
    {"tag": "n-trojan", "type": "trojan", "server": "192.0.2.3", "server_port": 443, "password": "x"},
    {"tag": "n-hy", "type": "hysteria", "server": "192.0.2.3", "server_port": 443, "up_mbps": 10,
     "down_mbps": 50, "auth_str": "x"},
    {"tag": "n-hy2", "type": "hysteria2", "server": "192.0.2.3", "server_port": 443, "password": "x",
     "obfs": {"type": "salamander", "password": "y"}},
    {"tag": "n-tuic", "type": "tuic", "server": "192.0.2.3", "server_port": 443, "uuid": "u",
     "password": "x", "congestion_control": "bbr"},
    {"tag": "n-anytls", "type": "anytls", "server": "192.0.2.3", "server_port": 443, "password": "x"},
    {"tag": "n-ssh", "type": "ssh", "server": "192.0.2.3", "server_port": 22, "user": "root",
     "password": "x"},
    {"tag": "n-stls", "type": "shadowtls", "server": "192.0.2.3", "server_port": 443, "version": 3,
     "password": "x", "tls": {"enabled": true, "server_name": "a.example"}},
    {"tag": "list-direct", "type": "direct", "domain_resolver": "system"}
  ],
  "dns": {
    "servers": [
      {"type": "local", "tag": "system"},
      {"type": "https", "tag": "dns-client-in-1-v4", "server": "1.1.1.1",
       "tls": {"server_name": "cloudflare-dns.com"}, "detour": "client-out-1"},
      {"type": "https", "tag": "dns-client-in-1-v6", "server": "2606:4700:4700::1111",
       "tls": {"server_name": "cloudflare-dns.com"}, "detour": "client-out-1"},
      {"type": "udp", "tag": "dns-f1", "server": "223.5.5.5"}
    ],
    "rules": [
      {"inbound": ["client-in-1", "dns-in-client-in-1-v4", "dns-in-client-in-1-v6"],
       "rule_set": ["destdns-work"], "action": "route", "server": "dns-client-in-1-v4"},
      {"inbound": ["client-in-1"], "domain_suffix": ["blocked.example"], "action": "reject"},
      {"inbound": ["dns-in-client-in-1-v4"], "action": "route", "server": "dns-client-in-1-v4"},
      {"inbound": ["client-in-1"], "action": "route", "server": "dns-client-in-1-v4"}
    ],
    "final": "system", "strategy": "prefer_ipv4", "reverse_mapping": true
  },
  "route": {
    "default_mark": 255, "default_domain_resolver": "system",
    "rules": [
      {"action": "sniff", "timeout": "1s"},
      {"inbound": ["dns-in-client-in-1-v4"], "action": "hijack-dns"},
      {"inbound": ["client-in-1"], "action": "hijack-dns", "protocol": "dns"},
      {"inbound": ["client-in-1"], "action": "resolve", "server": "dns-client-in-1-v4", "strategy": "prefer_ipv4"},
      {"inbound": ["client-in-1"], "domain_suffix": ["blocked.example"], "action": "reject"},
      {"inbound": ["client-in-1"], "rule_set": ["dest-work"], "outbound": "list-direct"},
      {"inbound": ["client-in-1"], "outbound": "client-out-1"},
      {"inbound": ["forward-in-f1"], "outbound": "forward-out-f1"}
    ],
    "rule_set": [
      {"type": "inline", "tag": "dest-work", "rules": [
        {"domain": ["Mixed.Case"]}, {"domain_suffix": ["example.com"]}, {"domain_keyword": ["kw"]},
        {"domain_regex": ["^a+\\.example$", "\\p{Han}+\\.cn$", "(?<w>x)\\Qa.b\\E", "\\x{4e2d}", "a(?i)b|c"]},
        {"ip_cidr": ["10.1.2.3/8", "::1", "2001:db8::/32"]},
        {"type": "logical", "mode": "and", "rules": [{"port": [80, 443]}, {"network": "tcp"},
          {"port_range": ["1000:2000"], "invert": true}, {"protocol": "tls"}]}]},
      {"type": "inline", "tag": "destdns-work", "rules": [{"domain_suffix": ["example.com"]}]}
    ]
  }
})");
}

// The change is applied to a fresh full document, so a case states just its difference from a
// document that passes. The message is matched as a substring of the output. A refusal case must
// set it, because the search there takes the pointer without a null test.
struct checkCase {
    const char* name;
    std::function<void(json&)> change;
    const char* message;  // nullptr: accepted
};

// GoogleTest builds a new fixture object for each test, so the directory is shared by the cases of
// one test but not between tests.
class CheckTest : public ::testing::Test {
protected:
    // Overwrites the same file on each call, so cases run one after another and a result belongs
    // to the latest document. Dumping keeps the number kinds apart: 41001.0 is written with its
    // fraction and reaches the command as a float, which one refusal case relies on.
    finished check(const json& doc) {
        writeFile(dir.file("sing-box.json"), doc.dump());
        return runCommand({standinPath, "check", "-c", dir.file("sing-box.json")});
    }
    tempDir dir;
};

// The whole output is compared, final newline included, so an extra line or a changed prefix fails
// as surely as a different number.
TEST_F(CheckTest, VersionReportsTheSupportedRelease) {
    auto r = runCommand({standinPath, "version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "sing-box version 1.14.4\n");
}

TEST_F(CheckTest, AcceptsRenderedDocumentsSilently) {
    // The second case replaces the document outright, showing that a lone route section with one
    // rule set is enough and that inbounds, outbounds and DNS may be absent. The third empties the
    // DNS rules while the servers stay, so unreferenced servers are accepted. The last gives the
    // mark as text: 0xff is 15 * 16 + 15 = 255, the same value the full document holds as a
    // number.
    std::vector<checkCase> cases = {
        {"full document", [](json&) {}, nullptr},
        {"list check without inbounds",
         [](json& d) {
             d = json::parse(R"({"route":{"rule_set":[{"type":"inline","tag":"dest-a.json","rules":
               [{"domain":["a.example"]},{"type":"logical","mode":"or","rules":[{"port":53}]}]}]}})");
         },
         nullptr},
        {"socks row with dns system",
         [](json& d) { d["dns"]["rules"] = json::array(); d["dns"]["reverse_mapping"] = false; }, nullptr},
        {"mark as hex text", [](json& d) { d["route"]["default_mark"] = "0xff"; }, nullptr},
    };
    for (const auto& c : cases) {
        json doc = fullDocument();
        c.change(doc);
        auto r = check(doc);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
        // Success must print nothing, so even a warning beside a zero status fails the case.
        EXPECT_EQ(r.output, "") << c.name;
    }
}

TEST_F(CheckTest, RefusesBrokenDocumentsWithAMessage) {
    // Swaps the rules inside the first rule set, dest-work, and keeps its tag. Route rule 5 still
    // finds the set, so the refusal has to come from the new rules and not from a dangling
    // reference. The inner lambda captures a copy because it is called long after this parameter
    // is gone.
    auto ruleSet = [](json rules) {
        return [rules](json& d) { d["route"]["rule_set"][0]["rules"] = rules; };
    };
    // Each case breaks one thing. The duplicate tag renames outbound 3 to n-ss, which outbound 4
    // already holds. The loop works because client-out-1 already detours through client-pre-1, so
    // pointing client-pre-1 back closes the circle. Port 70000 lies above the 16-bit limit of
    // 65535, and 41001.0 is refused for its notation although its value is whole. The regular
    // expression cases follow the limits of Go's regexp package, which has no lookahead and no \Z
    // and caps a repeat count at 1000, so 1001 is the first one refused.
    std::vector<checkCase> cases = {
        {"dangling route outbound", [](json& d) { d["route"]["rules"][6]["outbound"] = "client-out-9"; },
         "outbound not found: client-out-9"},
        {"dangling detour", [](json& d) { d["outbounds"][1]["detour"] = "client-pre-9"; },
         "outbound not found: client-pre-9"},
        {"dangling dns server", [](json& d) { d["dns"]["rules"][2]["server"] = "dns-x"; },
         "DNS server not found: dns-x"},
        {"dangling resolver", [](json& d) { d["outbounds"][2]["domain_resolver"] = "dns-x"; },
         "DNS server not found: dns-x"},
        {"dangling rule set", [](json& d) { d["route"]["rules"][5]["rule_set"] = {"dest-x"}; },
         "rule-set not found: dest-x"},
        {"dangling inbound", [](json& d) { d["route"]["rules"][7]["inbound"] = {"forward-in-x"}; },
         "inbound not found: forward-in-x"},
        {"duplicate tag", [](json& d) { d["outbounds"][3]["tag"] = "n-ss"; }, "duplicate outbound tag"},
        {"detour loop", [](json& d) { d["outbounds"][0]["detour"] = "client-out-1"; }, "detour loop"},
        {"unknown top-level key", [](json& d) { d["routes"] = json::object(); }, "unknown field \"routes\""},
        {"unknown inbound key", [](json& d) { d["inbounds"][0]["sniff"] = true; }, "unknown field \"sniff\""},
        {"unknown outbound key", [](json& d) { d["outbounds"][4]["nodeName"] = "x"; }, "unknown field"},
        {"unknown headless key", ruleSet(json::parse(R"([{"domains":["a.example"]}])")), "unknown field"},
        {"fractional port", [](json& d) { d["outbounds"][0]["server_port"] = 1080.5; },
         "cannot unmarshal number 1080.5"},
        {"port zero as float", [](json& d) { d["inbounds"][0]["listen_port"] = 41001.0; }, "cannot unmarshal"},
        {"port out of range", [](json& d) { d["outbounds"][0]["server_port"] = 70000; }, "cannot unmarshal"},
        {"port as text", [](json& d) { d["outbounds"][0]["server_port"] = "1080"; }, "cannot unmarshal"},
        {"bad cidr", ruleSet(json::parse(R"([{"ip_cidr":["10.0.0.0/33"]}])")), "parse ip_cidr"},
        {"cidr with zone", ruleSet(json::parse(R"([{"ip_cidr":["fe80::1%eth0"]}])")), "parse ip_cidr"},
        {"bad regex", ruleSet(json::parse(R"([{"domain_regex":["a(b"]}])")), "error parsing regexp"},
        {"perl lookahead", ruleSet(json::parse(R"([{"domain_regex":["(?=a)b"]}])")), "error parsing regexp"},
        {"regex repeat over 1000", ruleSet(json::parse(R"([{"domain_regex":["a{1001}"]}])")), "invalid repeat count"},
        {"nested repetition", ruleSet(json::parse(R"([{"domain_regex":["a*+"]}])")), "nested repetition"},
        {"regex \\Z", ruleSet(json::parse(R"([{"domain_regex":["a\\Z"]}])")), "invalid escape sequence"},
        {"empty rule", ruleSet(json::parse(R"([{}])")), "missing conditions"},
        {"empty logical rule", ruleSet(json::parse(R"([{"type":"logical","mode":"and","rules":[]}])")),
         "logical rules"},
        {"logical rule without rules", ruleSet(json::parse(R"([{"type":"logical","mode":"or"}])")),
         "logical rules"},
        {"logical rule with bad mode",
         ruleSet(json::parse(R"([{"type":"logical","mode":"xor","rules":[{"port":1}]}])")), "unknown value"},
        {"logical member empty",
         ruleSet(json::parse(R"([{"type":"logical","mode":"and","rules":[{}]}])")), "missing conditions"},
        {"unknown outbound type", [](json& d) { d["outbounds"][3]["type"] = "wireguard2"; },
         "unknown outbound type"},
        {"unknown action", [](json& d) { d["route"]["rules"][4]["action"] = "drop"; }, "unknown rule action"},
        {"route rule without outbound", [](json& d) { d["route"]["rules"][6].erase("outbound"); },
         "missing outbound"},
        {"bad listen address", [](json& d) { d["inbounds"][0]["listen"] = "any"; }, "invalid IP address"},
        {"bad duration", [](json& d) { d["route"]["rules"][0]["timeout"] = "1 second"; }, "invalid duration"},
        {"not an object", [](json& d) { d = json::array(); }, "decode config"},
    };
    for (const auto& c : cases) {
        // A fresh document per case keeps an earlier breakage from causing the refusal that a
        // later case expects.
        json doc = fullDocument();
        c.change(doc);
        auto r = check(doc);
        // Exactly 1 is required, so a run that ends with some other non-zero code does not pass
        // for a refusal.
        EXPECT_EQ(r.status, 1) << c.name;
        // The message ties the refusal to the intended breakage; without it, a case whose edit hit
        // the wrong entry could still pass on status alone.
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    }
}

TEST_F(CheckTest, ReadsLocalRuleSetFilesAndTheirVersions) {
    struct fileCase {
        const char* content;
        bool ok;
    };
    // Versions 1, 3 and 4 pass while 0 and 5 fail, which pins both ends of the accepted range, and
    // a file with no version is refused too. Several entries put the version after the rules, so
    // the reader cannot depend on key order. The remaining refusals cover a bad address inside a
    // rule, an unknown key and text cut off in the middle.
    std::vector<fileCase> cases = {
        {R"({"version":3,"rules":[]})", true},
        {R"({"rules":[{"domain_suffix":["a.example"]}],"version":3})", true},
        {R"({"rules":[],"version":1})", true},
        {R"({"rules":[],"version":4})", true},
        {R"({"rules":[],"version":0})", false},
        {R"({"rules":[],"version":5})", false},
        {R"({"rules":[]})", false},
        {R"({"rules":[{"ip_cidr":["300.0.0.1"]}],"version":3})", false},
        {R"({"rules":[],"version":3,"extra":1})", false},
        {R"({"rules":[)", false},
    };
    for (const auto& c : cases) {
        // The file is rewritten at the same path before each run, so the document stays the same
        // between cases and just the file's content decides the verdict.
        writeFile(dir.file("dest-work.json"), c.content);
        json doc = fullDocument();
        // Takes the place of the inline set under the same tag, so the route rule that names
        // dest-work still resolves. The braces become a JSON object because each element is a pair
        // starting with a string.
        doc["route"]["rule_set"][0] = {{"type", "local"}, {"tag", "dest-work"}, {"format", "source"},
                                       {"path", dir.file("dest-work.json")}};
        auto r = check(doc);
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << c.content << ": " << r.output;
    }
    // Starts again from a full document and names a file that this test does not create, so the
    // one thing wrong is the absent file.
    json doc = fullDocument();
    doc["route"]["rule_set"][0] = {{"type", "local"}, {"tag", "dest-work"}, {"format", "source"},
                                   {"path", dir.file("missing.json")}};
    EXPECT_EQ(check(doc).status, 1) << "a missing local file is refused";
}

TEST_F(CheckTest, HooksFailOnAPatternAndCountInvocations) {
    // Written by hand because the fixture's check() passes no environment variables, which both
    // hooks need.
    writeFile(dir.file("sing-box.json"), fullDocument().dump());
    std::string counter = dir.file("count");
    // The text dest-work occurs in the full document as a rule set tag, so the hook turns a
    // document that otherwise passes into a refusal. The output must repeat the pattern, which
    // tells a forced failure from a real one.
    auto r = runCommand({standinPath, "check", "-c", dir.file("sing-box.json")},
                        {"SINGBOX_STANDIN_CHECK_FAIL=dest-work", "SINGBOX_STANDIN_CHECK_COUNT=" + counter});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("dest-work"), std::string::npos) << r.output;
    // The same file with a pattern it does not contain: the hook stays quiet and the normal
    // verdict, acceptance, comes through.
    r = runCommand({standinPath, "check", "-c", dir.file("sing-box.json")},
                   {"SINGBOX_STANDIN_CHECK_FAIL=no-such-text", "SINGBOX_STANDIN_CHECK_COUNT=" + counter});
    EXPECT_EQ(r.status, 0) << r.output;
    // One line per run, holding the path that was checked. Two lines show that the file is
    // appended to rather than replaced, and that the refused first run was counted as well.
    EXPECT_EQ(readFile(counter), dir.file("sing-box.json") + "\n" + dir.file("sing-box.json") + "\n");
}

}  // namespace
}  // namespace standin

namespace standin {
namespace {

// A round trip: source to compiled file and back. It uses a plain TEST with its own directory, as
// it needs no configuration document.
TEST(RuleSetCommand, DecompileGivesBackTheSourceOfACompiledFile) {
    tempDir dir;
    writeFile(dir.file("in.json"), R"({"rules":[{"domain_suffix":["a.example"]}],"version":2})");
    auto compiled = runCommand({standinPath, "rule-set", "compile", "--output", dir.file("set.srs"), dir.file("in.json")});
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    auto back = runCommand({standinPath, "rule-set", "decompile", "--output", dir.file("out.json"), dir.file("set.srs")});
    ASSERT_EQ(back.status, 0) << back.output;
    // Both sides are parsed before the comparison, so spacing and key order may differ while keys
    // and values, the version included, must survive the trip.
    EXPECT_EQ(nlohmann::json::parse(readFile(dir.file("out.json"))),
              nlohmann::json::parse(readFile(dir.file("in.json"))));
    // Feeds the JSON source where a compiled file belongs. The command must refuse it and leave no
    // output file, so that nothing on disk can be taken for a result.
    auto notBinary = runCommand({standinPath, "rule-set", "decompile", "--output", dir.file("x.json"), dir.file("in.json")});
    EXPECT_EQ(notBinary.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.json")));
}

}  // namespace
}  // namespace standin
