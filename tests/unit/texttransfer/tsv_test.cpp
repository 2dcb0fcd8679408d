/*
 * Tests the tab-separated text format in both directions: records become a header, a column line
 * and one line each, and such text is read back into one JSON object per line. The tests go from
 * whole texts through column names, cells and single lines back to whole files, with the limits on
 * size, rows and elements checked at their edges. Golden files pin the written bytes, while
 * generated records from a fixed seed check that what is written reads back unchanged. Results are
 * compared as exact strings, so number texts, member order and error messages all count.
 */
#include "texttransfer/tsv.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "config/config_json.h"
#include "texttransfer/text_tree.h"

namespace ovelix::texttransfer {
namespace {

using config::forward;
using config::forwardUser;
using config::listBinding;
using config::listSelection;
using config::node;
using config::rule;
using config::subscription;
using config::wirelessRule;

// Joins cells without escaping them, so expected texts must already contain the escapes.
std::string joinTabs(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "\t" : "") + cells[i];
    return out;
}

// Ends each line with LF, the last one too, as the encoder does.
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// The text of a successful result, or the error's text behind a marker, so
// one comparison checks both.
std::string errorOf(const auto& result) { return result ? std::string("<no error>") : result.error().text(); }

std::vector<std::string> values(const std::vector<textRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value);
    return out;
}

// A file of the given column line and data lines, header first.
std::string file(std::string_view list, const std::string& columns, const std::vector<std::string>& data) {
    std::string out = tsvHeader(list) + "\n" + columns + "\n";
    for (const auto& d : data) out += d + "\n";
    return out;
}

// ------------------------------------------------------------------ writing

TEST(EncodeTSV, ForwardExampleIsTheHeaderTheColumnLineAndOneLine) {
    forward f;
    f.ID = "fw1";
    f.Name = "web";
    f.Port = 8080;
    f.Node = "node1";
    f.Lists = listSelection{false, true, {listBinding{"set1", "proxy"}}};
    auto text = encodeTSV("forwards", std::vector<forward>{f});
    ASSERT_TRUE(text) << text.error().text();
    // The first thirteen columns are the fixed base columns of the list and keep their given
    // order; the two for the binding's members come from the data and follow. Members left out of
    // the JSON, such as listen, become \N. The 1 under lists/rules:array is no count but a marker
    // that the array exists.
    EXPECT_EQ(*text, lines({"# ovelix forwards tsv",
                            joinTabs({"id", "name", "listen", "port:number", "node", "pre_node", "dns", "user",
                                      "disabled:bool", "bypass:bool", "lists/direct:bool", "lists/block:bool",
                                      "lists/rules:array", "lists/rules/0/action", "lists/rules/0/id"}),
                            joinTabs({"fw1", "web", "\\N", "8080", "node1", "\\N", "\\N", "\\N", "\\N", "\\N",
                                      "false", "true", "1", "proxy", "set1"})}));
}

TEST(EncodeTSV, EmptyListIsTheHeaderAndTheBaseColumns) {
    for (std::string_view list : textTransferResources) {
        // The expected columns come from baseColumns itself, so this checks the layout of an empty
        // export for every list, not the names.
        std::vector<std::string> base(baseColumns(list).begin(), baseColumns(list).end());
        auto text = encodeTSV(list, std::span<const std::string>{});
        ASSERT_TRUE(text) << list;
        EXPECT_EQ(*text, tsvHeader(list) + "\n" + joinTabs(base) + "\n") << list;
        auto rows = parseTextRows(list, *text);
        ASSERT_TRUE(rows) << rows.error().text();
        EXPECT_TRUE(rows->empty());
    }
}

TEST(EncodeTSV, ForwardListsCellsAndWhatTheyReadBackAs) {
    forward without;
    without.ID = "a";
    without.Name = "n";
    without.Port = 1;
    without.Node = "x";
    forward falseFalse = without;
    // Lists is present here but holds nothing, which must stay distinct from the absent Lists of
    // the first record.
    falseFalse.ID = "b";
    falseFalse.Lists = listSelection{};
    auto text = encodeTSV("forwards", std::vector<forward>{without, falseFalse});
    ASSERT_TRUE(text);
    std::istringstream in(*text);
    std::string header, columns, first, second;
    std::getline(in, header);
    std::getline(in, columns);
    std::getline(in, first);
    std::getline(in, second);
    // The last three cells are direct, block and rules. All three are missing here, whereas the
    // second line has false twice.
    EXPECT_EQ(first, joinTabs({"a", "n", "\\N", "1", "x", "\\N", "\\N", "\\N", "\\N", "\\N", "\\N", "\\N", "\\N"}));
    EXPECT_EQ(second, joinTabs({"b", "n", "\\N", "1", "x", "\\N", "\\N", "\\N", "\\N", "\\N", "false", "false", "\\N"}));

    auto rows = parseTextRows("forwards", *text);
    ASSERT_TRUE(rows);
    // The first record comes back without lists and the second with its two false members. An
    // absent rules array is not invented for either.
    EXPECT_EQ(values(*rows), (std::vector<std::string>{
                                 R"({"id":"a","name":"n","node":"x","port":1})",
                                 R"({"id":"b","lists":{"block":false,"direct":false},"name":"n","node":"x","port":1})"}));
}

TEST(EncodeTSV, CellEscapesAndTheMissingMarker) {
    forwardUser u;
    u.ID = "u1";
    u.Username = "a\tb\nc\rd\\e";
    // A password that looks like the missing marker. Its backslash is doubled in the file, so it
    // reads back as text and not as an absent member.
    u.Password = "\\N";
    auto text = encodeTSV("users", std::vector<forwardUser>{u});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, lines({"# ovelix users tsv", "id\tusername\tpassword\tdisabled:bool",
                            "u1\ta\\tb\\nc\\rd\\\\e\t\\\\N\t\\N"}));
    auto rows = parseTextRows("users", *text);
    ASSERT_TRUE(rows);
    forwardUser back;
    ASSERT_TRUE(json::unmarshal((*rows)[0].value, back));
    EXPECT_EQ(back, u);
}

TEST(EncodeTSV, ControlCharactersOtherThanTheFourAreWrittenUnchanged) {
    // The space ends the escape \x7f; without it the b would be read as another hexadecimal digit.
    // The length of 6 counts the characters a, three control bytes, the space and b.
    EXPECT_EQ(tsvEscape(std::string("a\x01\x1f\x7f b", 6)), std::string("a\x01\x1f\x7f b", 6));
    EXPECT_EQ(tsvEscape("\\\t\n\r"), "\\\\\\t\\n\\r");
}

TEST(EncodeTSV, KindsOfEveryLeafAndExtraColumnsInByteOrder) {
    std::vector<std::string> records = {
        R"({"id":"1","z":null,"y":{},"x":[],"w":[1,"s",true,null,{},[]],"v":{"a~b/c:d":2.50}})"};
    auto text = encodeTSV("users", records);
    ASSERT_TRUE(text) << text.error().text();
    // A path part is written with ~0 for a tilde, ~1 for a slash and ~2 for a colon, so a~b/c:d
    // becomes a~0b~1c~2d. Arrays and empty objects get a marker column; v gets none, because its
    // child implies it. Byte order puts w/5:array before w:array, as a slash sorts before a colon.
    // 2.50 keeps its zero.
    EXPECT_EQ(*text,
              lines({"# ovelix users tsv",
                     joinTabs({"id", "username", "password", "disabled:bool", "v/a~0b~1c~2d:number", "w/0:number",
                               "w/1", "w/2:bool", "w/3:null", "w/4:object", "w/5:array", "w:array", "x:array",
                               "y:object", "z:null"}),
                     joinTabs({"1", "\\N", "\\N", "\\N", "2.50", "1", "s", "true", "1", "1", "1", "1", "1", "1",
                               "1"})}));
    auto rows = parseTextRows("users", *text);
    ASSERT_TRUE(rows) << rows.error().text();
    // The members come back sorted by name, whatever order the record had.
    EXPECT_EQ((*rows)[0].value, R"({"id":"1","v":{"a~b/c:d":2.50},"w":[1,"s",true,null,{},[]],"x":[],"y":{},"z":null})");
}

TEST(EncodeTSV, OnePathUnderTwoKindsIsTwoColumns) {
    std::vector<std::string> records = {R"({"id":"a","extra":1})", R"({"id":"b","extra":"one"})"};
    auto text = encodeTSV("users", records);
    ASSERT_TRUE(text);
    // A column is a path together with its kind. Each record fills the one that fits its value and
    // has \N in the other, so reading never sees both filled.
    EXPECT_EQ(*text, lines({"# ovelix users tsv", "id\tusername\tpassword\tdisabled:bool\textra\textra:number",
                            "a\t\\N\t\\N\t\\N\t\\N\t1", "b\t\\N\t\\N\t\\N\tone\t\\N"}));
}

TEST(EncodeTSV, NodeOutboundBecomesColumnsAndComesBackSortedWithNumberTexts) {
    node n;
    n.ID = "n1";
    n.Name = "vless one";
    n.Mode = "sbp";
    // The members are unsorted on purpose, to show that the reader sorts them, and 1.5e3 must not
    // turn into 1500.
    n.Outbound = R"({"type":"vless","server":"192.0.2.10","server_port":443,"tls":{"enabled":true,"alpn":["h2"]},"x":1.5e3})";
    auto text = encodeTSV("nodes", std::vector<node>{n});
    ASSERT_TRUE(text) << text.error().text();
    std::istringstream in(*text);
    std::string header, columns, row;
    std::getline(in, header);
    std::getline(in, columns);
    std::getline(in, row);
    EXPECT_EQ(columns, joinTabs({"id", "name", "mode", "server", "port:number", "username", "password",
                                 "subscription", "outbound/server", "outbound/server_port:number",
                                 "outbound/tls/alpn/0", "outbound/tls/alpn:array", "outbound/tls/enabled:bool",
                                 "outbound/type", "outbound/x:number"}));
    // The eight base cells come first, with \N for those the node lacks; the outbound string is
    // opened up into the columns after them. The 1 behind h2 marks the alpn array.
    EXPECT_EQ(row, joinTabs({"n1", "vless one", "sbp", "\\N", "\\N", "\\N", "\\N", "\\N", "192.0.2.10", "443", "h2",
                             "1", "true", "vless", "1.5e3"}));
    auto rows = parseTextRows("nodes", *text);
    ASSERT_TRUE(rows) << rows.error().text();
    node back;
    ASSERT_TRUE(json::unmarshal((*rows)[0].value, back));
    EXPECT_EQ(back.Outbound,
              R"({"server":"192.0.2.10","server_port":443,"tls":{"alpn":["h2"],"enabled":true},"type":"vless","x":1.5e3})");
    // The outbound differs from the original in member order alone and was checked above, so it is
    // put back to compare all the other fields at once.
    back.Outbound = n.Outbound;
    EXPECT_EQ(back, n);
}

TEST(EncodeTSV, OutboundExpandsOnlyForNodes) {
    rule r;
    r.Source = "192.0.2.1";
    r.Mode = "sbp";
    r.Outbound = R"({"type":"socks"})";
    auto text = encodeTSV("access", std::vector<rule>{r});
    ASSERT_TRUE(text);
    // In the access list the outbound stays one text cell under the last column, with its JSON
    // unopened.
    EXPECT_NE(text->find("\toutbound\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\t{\"type\":\"socks\"}\n"), std::string::npos) << *text;
}

TEST(EncodeTSV, OutboundThatIsNotJSONFailsTheExportWithTheReadersError) {
    node n;
    n.ID = "n1";
    n.Name = "x";
    n.Mode = "sbp";
    n.Outbound = "{not json";
    auto text = encodeTSV("nodes", std::vector<node>{n});
    ASSERT_FALSE(text);
    // The text is parsed to split it into columns, so broken JSON stops the export of the list;
    // the message is the parser's own.
    EXPECT_EQ(text.error().text(), "invalid character 'n' looking for beginning of object key string");
}

TEST(EncodeTSV, ListOutsideTextTransferIsRefused) {
    EXPECT_EQ(errorOf(encodeTSV("rule_sets", std::span<const std::string>{})), "不支持该列表的文本导出");
}

// A users record whose file text is exactly `size` bytes.
std::string usersTextOfSize(std::size_t size) {
    // Everything in the file except the user name. The rest of the size is filled with x, which
    // needs no escaping, so one character is one byte. The size must be at least as long as this
    // text, or the unsigned subtraction wraps around.
    const std::string fixed = "# ovelix users tsv\nid\tusername\tpassword\tdisabled:bool\nu\t\tp\t\\N\n";
    forwardUser u{"u", std::string(size - fixed.size(), 'x'), "p", false};
    auto text = encodeTSV("users", std::vector<forwardUser>{u});
    return text ? *text : "error: " + text.error().text();
}

TEST(EncodeTSV, FourMebibytesPassAndOneByteMoreFails) {
    // The bound is inclusive. The second call asks for one byte more and gets the error text
    // instead of the file.
    EXPECT_EQ(usersTextOfSize(maxTextBytes).size(), maxTextBytes);
    EXPECT_EQ(usersTextOfSize(maxTextBytes + 1), "error: 文本文件不能超过4MiB");
}

TEST(EncodeTSV, ManyRecordsOverTheBoundStopBeforeTheTextIsBuilt) {
    // 300 records of more than 20000 bytes each come to over 6 million bytes, well past the 4 MiB
    // bound.
    std::vector<std::string> records(300, R"({"id":")" + std::string(20000, 'a') + R"("})");
    EXPECT_EQ(errorOf(encodeTSV("users", records)), "文本文件不能超过4MiB");
}

TEST(EncodeTSV, DeeplyNestedOutboundNeitherRecursesNorGrowsWithoutBound) {
    node n;
    n.ID = "n1";
    n.Name = "x";
    n.Mode = "sbp";
    // Each level adds a column whose path is two bytes longer than the last, so the text grows
    // with the square of the depth: 9000 levels need some 81 million bytes. The 300 levels below
    // need some 90000 and pass.
    n.Outbound = std::string(9000, '[') + std::string(9000, ']');
    EXPECT_EQ(errorOf(encodeTSV("nodes", std::vector<node>{n})), "文本文件不能超过4MiB");
    n.Outbound = std::string(300, '[') + std::string(300, ']');
    auto text = encodeTSV("nodes", std::vector<node>{n});
    ASSERT_TRUE(text);
    auto rows = parseTextRows("nodes", *text);
    ASSERT_TRUE(rows) << rows.error().text();
    node back;
    ASSERT_TRUE(json::unmarshal((*rows)[0].value, back));
    EXPECT_EQ(back.Outbound, n.Outbound);
}

// ------------------------------------------------------------------ golden

std::string goldenPath(const std::string& name) {
    // OVELIX_SOURCE_DIR is defined by the build, so the tests find the golden files from any
    // working directory.
    return std::string(OVELIX_SOURCE_DIR) + "/tests/unit/texttransfer/golden/" + name;
}

// Reads in binary mode, so line ends reach the comparison untouched. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares with the golden file; OVELIX_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const std::string& name, const std::string& got) {
    // The variable just has to be present; its value is not looked at.
    if (std::getenv("OVELIX_UPDATE_GOLDEN")) {
        std::ofstream(goldenPath(name), std::ios::binary) << got;
        return;
    }
    std::string want = readFile(goldenPath(name));
    // An encoded list has at least its header, so an empty text means that the golden file is
    // missing.
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_EQ(got, want) << name;
}

// Encodes, compares with the golden file and reads the golden file back into
// the same records.
template <class R>
void goldenRoundTrip(const std::string& golden, std::string_view list, const std::vector<R>& records) {
    auto text = encodeTSV(list, records);
    ASSERT_TRUE(text) << text.error().text();
    expectGolden(golden, *text);
    // Reads the golden file and not the fresh text, so files written earlier are shown to stay
    // readable.
    auto rows = parseTextRows(list, readFile(goldenPath(golden)));
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ((*rows)[i].number, i + 3);
        R back;
        ASSERT_TRUE(json::unmarshal((*rows)[i].value, back)) << (*rows)[i].value;
        EXPECT_EQ(back, records[i]) << (*rows)[i].value;
    }
}

TEST(GoldenTSV, Nodes) {
    node a;
    a.ID = "n0123456789abcd";
    a.Name = "香港 01";
    a.Mode = "socks";
    a.Server = "192.0.2.20";
    a.Port = 1080;
    a.Username = "user";
    // A tab inside a value would split the cell if it were not escaped.
    a.Password = "pa\tss";
    a.Subscription = "sub1";
    node b;
    b.ID = "manual";
    b.Name = "direct socks";
    b.Mode = "socks";
    b.Server = "198.51.100.7";
    b.Port = 7890;
    // DNS is not among the base columns of nodes, so it adds a column, and the first node gets \N
    // there.
    b.DNS = "system";
    goldenRoundTrip("nodes.tsv", "nodes", std::vector<node>{a, b});
}

TEST(GoldenTSV, NodesWithVlessOutbound) {
    node n;
    n.ID = "vless1";
    n.Name = "vless";
    n.Mode = "sbp";
    // Sorted and compact, as the reader gives it back.
    n.Outbound = R"({"flow":"xtls-rprx-vision","packet_encoding":"xudp","server":"192.0.2.10","server_port":443,)"
                 R"("tls":{"alpn":["h2","http/1.1"],"enabled":true,"reality":{"enabled":true,"public_key":"k",)"
                 R"("short_id":"0123"},"server_name":"example.com","utls":{"enabled":true,"fingerprint":"chrome"}},)"
                 R"("transport":{"path":"/ws","type":"ws"},"type":"vless","uuid":"bf000d23-0752-40b4-affe-68f7707a9661"})";
    // Without an outbound this node has \N in every outbound column, and these must not add up to
    // an empty object when read back.
    node plain;
    plain.ID = "socks1";
    plain.Name = "plain";
    plain.Mode = "socks";
    plain.Server = "203.0.113.5";
    plain.Port = 1080;
    goldenRoundTrip("nodes_vless.tsv", "nodes", std::vector<node>{n, plain});
}

TEST(GoldenTSV, Vpn) {
    // The two VPN kinds fill different fields, so each line leaves cells missing that the other
    // one needs.
    node p;
    p.ID = "pptp1";
    p.Name = "office";
    p.Mode = "pptp";
    p.Server = "vpn.example.net";
    p.Username = "alice";
    p.Password = "secret";
    p.Encryption = "mppe";
    p.Auto = true;
    node l;
    l.ID = "l2tp1";
    l.Name = "branch";
    l.Mode = "l2tp";
    l.Network = "ovbranch";
    l.Server = "192.0.2.30";
    l.Username = "bob";
    l.Password = "pw";
    l.PSK = "shared";
    l.IPv6 = true;
    l.LocalPort = 32213;
    goldenRoundTrip("vpn.tsv", "vpn", std::vector<node>{p, l});
}

TEST(GoldenTSV, Forwards) {
    forward a;
    a.ID = "fw1";
    a.Name = "web";
    a.Listen = "0.0.0.0";
    a.Port = 8080;
    a.Node = "node1";
    a.PreNode = "pptp1";
    a.DNS = "cloudflare_https";
    a.User = "u1";
    // Two bindings give columns for the indexes 0 and 1; the second forward has no lists at all
    // and leaves them missing.
    a.Lists = listSelection{true, false, {listBinding{"set1", "proxy"}, listBinding{"set2", "block"}}};
    forward b;
    b.ID = "fw2";
    b.Name = "off";
    b.Port = 1081;
    b.Node = "node2";
    b.Disabled = true;
    b.Bypass = true;
    goldenRoundTrip("forwards.tsv", "forwards", std::vector<forward>{a, b});
}

TEST(GoldenTSV, Users) {
    // One password holds a backslash, which must be doubled in the file, and the other is empty.
    goldenRoundTrip("users.tsv", "users",
                    std::vector<forwardUser>{{"u1", "alice", "pa\\ss", false}, {"u2", "bob", "", true}});
}

TEST(GoldenTSV, Access) {
    // The three rules use an IP address, a MAC address and an access point as source. Each sets
    // other optional fields, so the column line is the union of them.
    rule a;
    a.Source = "192.168.1.20";
    a.Remark = "laptop";
    a.Mode = "node";
    a.Node = "node1";
    a.DNS = "default";
    a.Lists = listSelection{false, true, {listBinding{"ads", "block"}}};
    rule b;
    b.Source = "aa:bb:cc:dd:ee:ff";
    b.Mode = "direct";
    b.Bypass = true;
    rule c;
    c.Source = "wifi:guest";
    c.Mode = "l2tp";
    c.Server = "192.0.2.40";
    c.Username = "carol";
    c.Password = "pw";
    c.PSK = "k";
    c.Peer = "192.0.2.41";
    goldenRoundTrip("access.tsv", "access", std::vector<rule>{a, b, c});
}

TEST(GoldenTSV, Wireless) {
    wirelessRule a{"guest", "Guest WiFi", "radio0", "br-lan", true, "192.168.50.1/24", "", "psk2", "password1",
                   "ovguest", "ow01234567", false};
    // Unlike the first, this access point is open and has empty strings in several fields, so
    // empty and filled cells share their columns.
    wirelessRule b{"iot", "IoT", "radio1", "br-lan", false, "", "", "none", "", "", "", true};
    goldenRoundTrip("wireless.tsv", "wireless", std::vector<wirelessRule>{a, b});
}

TEST(GoldenTSV, Subscriptions) {
    // The address contains ? and &, which must come back as typed; the second record covers an
    // empty time and a zero.
    goldenRoundTrip("subscriptions.tsv", "subscriptions",
                    std::vector<subscription>{{"s1", "provider", "https://sub.example.com/x?token=a&b=c", true,
                                               "0430", 1767225600},
                                              {"s2", "manual", "http://192.0.2.50/list", false, "", 0}});
}

// ------------------------------------------------------------------ round trip

struct generator {
    std::mt19937 rng;

    // A number from 0 to n - 1. n must be at least 1, since 0 - 1 wraps around to the largest
    // value.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    bool coin() { return below(2) == 1; }

    // Texts drawn from the characters a cell must survive.
    std::string text() {
        // The pieces are those that mean something to the format: separators, line ends, escapes,
        // the missing marker, comment and header lines and path characters. Control bytes and
        // multi-byte characters join them, and so do texts that look like numbers or booleans.
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", " ", "\t", "\n", "\r", "\\", "\\N", "\\t", "#", "# ovelix nodes tsv", "~", "/", ":",
            "\"", "<", "&", "香", "\xE2\x80\xA8", "\x01", "\x7f", "N", "1", "true"};
        std::string out;
        // From 0 to 5 pieces, so empty texts occur as well.
        std::size_t n = below(6);
        for (std::size_t i = 0; i < n; ++i) out += pieces[below(pieces.size())];
        return out;
    }
    std::int64_t number() {
        // The last value is 2 to the power of 53 plus 1. A double cannot hold it, so a detour
        // through floating point would change it.
        static const std::vector<std::int64_t> picks = {0, 1, 443, 65535, -1, 9007199254740993LL};
        return picks[below(picks.size())];
    }
    std::optional<listSelection> lists() {
        // About half of the records have no lists; the others have 0 to 3 bindings, which covers
        // the empty array next to the absent object.
        if (coin()) return std::nullopt;
        listSelection s{coin(), coin(), {}};
        std::size_t n = below(4);
        for (std::size_t i = 0; i < n; ++i) s.Rules.push_back(listBinding{text(), text()});
        return s;
    }
    // A compact outbound with sorted members, as the reader gives it back.
    std::string outbound() {
        // Covers no outbound at all, empty containers, null, nested values and a member name with
        // a space, a tilde, a slash and a colon. The numbers -3e-7 and 1E+2 must keep their
        // spelling.
        static const std::vector<std::string> picks = {
            "",
            R"({"server":"192.0.2.1","server_port":443,"type":"vless"})",
            R"({"a":[],"b":{},"c":null,"d":[1,2.5,-3e-7,{"x":"\t\\"}],"e":{"f":{"g":true}}})",
            R"({"type":"shadowsocks","weird key/~:":1E+2})",
        };
        return picks[below(picks.size())];
    }
};

// Encodes the records, reads the text back and compares twice: first the JSON text, then the
// record built from it. The first check also catches members that reading into a record would fill
// in or drop silently.
template <class R>
void expectRoundTrip(std::string_view list, const std::vector<R>& records) {
    auto text = encodeTSV(list, records);
    ASSERT_TRUE(text) << text.error().text();
    auto rows = parseTextRows(list, *text);
    ASSERT_TRUE(rows) << rows.error().text() << "\n" << *text;
    ASSERT_EQ(rows->size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The same members and values as the record's JSON, members sorted.
        textTree tree;
        // marshal has its own member order, so its text is parsed and written again through the
        // tree to get the sorted form that the reader returns.
        auto want = parseTextTree(tree, json::marshal(records[i]));
        ASSERT_TRUE(want);
        EXPECT_EQ((*rows)[i].value, encodeCompact(tree, *want)) << *text;
        R back;
        ASSERT_TRUE(json::unmarshal((*rows)[i].value, back));
        EXPECT_EQ(back, records[i]) << (*rows)[i].value;
    }
}

TEST(RoundTripTSV, GeneratedRecordsOfEveryListReadBackAsThemselves) {
    // A fixed seed gives the same records on each run with the same standard library, so a failure
    // can be repeated.
    generator g{std::mt19937(20261231)};
    for (int round = 0; round < 40; ++round) {
        // From 0 to 5 records, the same number for each list in this round; empty lists are thus
        // covered.
        std::size_t n = g.below(6);
        std::vector<node> nodes, vpns;
        std::vector<rule> access;
        std::vector<forward> forwards;
        std::vector<forwardUser> users;
        std::vector<wirelessRule> wireless;
        std::vector<subscription> subscriptions;
        for (std::size_t i = 0; i < n; ++i) {
            node x;
            // The first cell starts with a letter: a line whose text begins
            // with "#" or is blank is a comment whatever its columns.
            x.ID = "i" + g.text();
            x.Name = g.text();
            // Half of the nodes get a real mode and the others any text, as the format does not
            // check modes.
            x.Mode = g.coin() ? "sbp" : g.text();
            x.Server = g.text();
            x.Port = g.number();
            x.Username = g.text();
            x.Password = g.text();
            x.Subscription = g.text();
            x.DNS = g.text();
            x.Outbound = g.outbound();
            x.Auto = g.coin();
            nodes.push_back(x);
            // The same node goes on as a VPN record, without an outbound and with the VPN fields
            // filled. The copy already in nodes is not affected.
            x.Outbound = "";
            x.PSK = g.text();
            x.Network = g.text();
            x.IPv6 = g.coin();
            x.LocalPort = g.number();
            vpns.push_back(x);

            rule r;
            r.Source = "i" + g.text();
            r.Remark = g.text();
            r.Mode = g.text();
            r.Node = g.text();
            r.PreNode = g.text();
            r.Bypass = g.coin();
            r.Lists = g.lists();
            r.Peer = g.text();
            access.push_back(r);

            forward f;
            f.ID = "i" + g.text();
            f.Name = g.text();
            f.Listen = g.text();
            f.Port = g.number();
            f.Node = g.text();
            f.User = g.text();
            f.Disabled = g.coin();
            f.Lists = g.lists();
            forwards.push_back(f);

            users.push_back(forwardUser{"i" + g.text(), g.text(), g.text(), g.coin()});
            wireless.push_back(wirelessRule{"i" + g.text(), g.text(), g.text(), g.text(), g.coin(), g.text(), g.text(),
                                            g.text(), g.text(), g.text(), g.text(), g.coin()});
            subscriptions.push_back(subscription{"i" + g.text(), g.text(), g.text(), g.coin(), g.text(), g.number()});
        }
        // Each list is checked on its own in every round, because base columns differ from list to
        // list.
        expectRoundTrip("nodes", nodes);
        expectRoundTrip("vpn", vpns);
        expectRoundTrip("access", access);
        expectRoundTrip("forwards", forwards);
        expectRoundTrip("users", users);
        expectRoundTrip("wireless", wireless);
        expectRoundTrip("subscriptions", subscriptions);
    }
}

// ------------------------------------------------------------------ column names

TEST(ParseTSVColumn, PathsAndKinds) {
    struct kase {
        std::string name;
        std::vector<std::string> path;
        std::string kind;
    };
    // Without a suffix the kind is string. The last colon splits name from kind, so a:b:bool names
    // the member a:b. Slashes split the path before the ~0, ~1 and ~2 escapes are resolved, which
    // lets a part contain a slash. Empty parts are kept: a single slash gives two of them.
    const std::vector<kase> cases = {
        {"id", {"id"}, "string"},
        {"id:string", {"id"}, "string"},
        {"port:number", {"port"}, "number"},
        {"lists/rules:array", {"lists", "rules"}, "array"},
        {"a:b:bool", {"a:b"}, "bool"},
        {"x:null", {"x"}, "null"},
        {"x:object", {"x"}, "object"},
        {"a~0b~1c~2d/e", {"a~b/c:d", "e"}, "string"},
        {"a//b", {"a", "", "b"}, "string"},
        {"/", {"", ""}, "string"},
    };
    for (const auto& c : cases) {
        auto col = parseTSVColumn(c.name);
        ASSERT_TRUE(col) << c.name << ": " << col.error().text();
        EXPECT_EQ(col->path, c.path) << c.name;
        EXPECT_EQ(col->kind, c.kind) << c.name;
    }
}

TEST(ParseTSVColumn, Refusals) {
    // Kinds are matched by exact case, and a trailing colon counts as an empty kind, not as no
    // kind. A tilde must be followed by a known digit, so one at the end or right before a slash
    // is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x:int", "不支持的列类型 int"},
        {"x:", "不支持的列类型 "},
        {"x:Number", "不支持的列类型 Number"},
        {"", "列名不能为空"},
        {":number", "列名不能为空"},
        {"a~3", "列名路径转义无效"},
        {"a~", "列名路径转义无效"},
        {"a~/b", "列名路径转义无效"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(errorOf(parseTSVColumn(name)), want) << name;
}

TEST(TsvUnescape, EscapesAndRefusals) {
    // Each doubled backslash in these literals is one in the cell. The cell \\N, with two
    // backslashes, yields the text \N.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"", ""}, {"a\\\\b", "a\\b"}, {"\\t\\n\\r", "\t\n\r"}, {"\\\\N", "\\N"}, {"plain", "plain"}};
    for (const auto& [cell, want] : good) {
        auto got = tsvUnescape(cell);
        ASSERT_TRUE(got) << cell;
        EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(errorOf(tsvUnescape("a\\x")), "无效的转义，请将反斜线写为\\\\");
    // The marker \N is no escape. It has to be recognised as a missing cell before the cell is
    // unescaped, or it fails here.
    EXPECT_EQ(errorOf(tsvUnescape("\\N")), "无效的转义，请将反斜线写为\\\\");
    EXPECT_EQ(errorOf(tsvUnescape("a\\")), "末尾反斜线必须写为\\\\");
}

// ------------------------------------------------------------------ data lines

TEST(DecodeTSVRow, CellsByKind) {
    struct kase {
        std::string column, cell, want;
    };
    // Blanks around numbers and booleans are ignored, those in text are kept, and a marker cell
    // must be exactly 1. Numbers fail in two ways: if none can be read, the cell is called no
    // number, while 01, 1 2 and 1x start with a valid one and are refused for what follows it. The
    // text of a number is kept, so 1e400 passes although no double can hold it. Errors name the
    // column as written, with its escapes.
    const std::vector<kase> cases = {
        {"s", "", R"({"s":""})"},
        {"s", "  spaced  ", R"({"s":"  spaced  "})"},
        {"s", "<&>", R"({"s":"\u003c\u0026\u003e"})"},
        {"n:number", "1.5e3", R"({"n":1.5e3})"},
        {"n:number", " 42 ", R"({"n":42})"},
        {"n:number", "-0", R"({"n":-0})"},
        {"n:number", "1e400", R"({"n":1e400})"},
        {"n:number", "", "error: n必须为数字"},
        {"n:number", "abc", "error: n必须为数字"},
        {"n:number", "true", "error: n必须为数字"},
        {"n:number", "\"1\"", "error: n必须为数字"},
        {"n:number", "[1]", "error: n必须为数字"},
        {"n:number", "1.", "error: n必须为数字"},
        {"n:number", "-", "error: n必须为数字"},
        {"n:number", "+1", "error: n必须为数字"},
        {"n:number", "1e", "error: n必须为数字"},
        {"n:number", "01", "error: n数字无效"},
        {"n:number", "1 2", "error: n数字无效"},
        {"n:number", "1x", "error: n数字无效"},
        {"b:bool", "true", R"({"b":true})"},
        {"b:bool", " T ", R"({"b":true})"},
        {"b:bool", "1", R"({"b":true})"},
        {"b:bool", "False", R"({"b":false})"},
        {"b:bool", "0", R"({"b":false})"},
        {"b:bool", "", "error: b必须为true/false或1/0"},
        {"b:bool", "yes", "error: b必须为true/false或1/0"},
        {"b:bool", "tRUE", "error: b必须为true/false或1/0"},
        {"x:null", "1", R"({"x":null})"},
        {"x:array", "1", R"({"x":[]})"},
        {"x:object", "1", R"({"x":{}})"},
        {"x:object", " 1", "error: x类型标记必须为1"},
        {"x:array", "true", "error: x类型标记必须为1"},
        {"a~1b/c:number", "x", "error: a~1b/c必须为数字"},
        {"s", "bad\\q", "error: 无效的转义，请将反斜线写为\\\\"},
    };
    for (const auto& c : cases) {
        auto col = parseTSVColumn(c.column);
        ASSERT_TRUE(col);
        // A single column is used, so the cell is the whole line and must not contain a tab.
        auto got = decodeTSVRow(std::vector<tsvColumn>{*col}, c.cell);
        EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want) << c.column << " = " << c.cell;
    }
}

Result<std::string> decodeLine(const std::vector<std::string>& names, const std::string& line) {
    std::vector<tsvColumn> cols;
    // The column names must be valid: the result is dereferenced without a check.
    for (const auto& n : names) cols.push_back(*parseTSVColumn(n));
    return decodeTSVRow(cols, line);
}

// Folds result and error into one string, so a table can hold both kinds of expectation.
std::string decoded(const std::vector<std::string>& names, const std::string& line) {
    auto got = decodeLine(names, line);
    return got ? *got : "error: " + got.error().text();
}

TEST(DecodeTSVRow, TreeBuilding) {
    struct kase {
        std::vector<std::string> columns;
        std::string line, want;
    };
    // An \N cell skips its column, so lists/rules without its marker becomes an object with the
    // member "0", not an array. Array indexes run from 0 to 16383, gaps become null, and +1 and -0
    // are read as numbers. A null gives way to a child, but text or a number conflicts with one.
    // One path may be filled through a single kind per line. Columns below outbound are written
    // back as one JSON string with sorted members; a plain outbound cell stays as it is.
    const std::vector<kase> cases = {
        // Shorter paths first, so an array column exists before its elements.
        {{"lists/rules/0/id", "lists/rules:array"}, "a\t1", R"({"lists":{"rules":[{"id":"a"}]}})"},
        {{"lists/rules/0/id", "lists/rules:array"}, "a\t\\N", R"({"lists":{"rules":{"0":{"id":"a"}}}})"},
        {{"a:array", "a/2"}, "1\tx", R"({"a":[null,null,"x"]})"},
        {{"a:array", "a/+1", "a/-0"}, "1\tx\ty", R"({"a":["y","x"]})"},
        {{"a:array", "a/16383:null"}, "1\t1", "16384 nulls"},
        {{"a:array", "a/16384"}, "1\tx", "error: 数组列下标无效"},
        {{"a:array", "a/-1"}, "1\tx", "error: 数组列下标无效"},
        {{"a:array", "a/x"}, "1\tx", "error: 数组列下标无效"},
        {{"a:array", "a/"}, "1\tx", "error: 数组列下标无效"},
        {{"a:null", "a/b"}, "1\tx", R"({"a":{"b":"x"}})"},
        {{"a", "a/b"}, "s\tx", "error: 列路径与已有字段冲突"},
        {{"a:number", "a/b/c"}, "1\tx", "error: 列路径与已有字段冲突"},
        {{"port:number", "port"}, "1\t2", "error: 同一字段填写了多种类型"},
        {{"port:number", "port"}, "1\t\\N", R"({"port":1})"},
        {{"port:number", "port"}, "\\N\t2", R"({"port":"2"})"},
        {{"a:object", "a/b:bool"}, "1\t1", R"({"a":{"b":true}})"},
        {{"a/b", "a/c"}, "x\ty", R"({"a":{"b":"x","c":"y"}})"},
        {{"a", "b"}, "\\N\t\\N", R"({})"},
        {{"a", "b"}, "x", "error: 应有2列，实际1列；列之间必须使用制表符"},
        {{"a", "b"}, "x\ty\tz", "error: 应有2列，实际3列；列之间必须使用制表符"},
        {{"outbound/type", "outbound/port:number"}, "vless\t1.5e3", R"({"outbound":"{\"port\":1.5e3,\"type\":\"vless\"}"})"},
        {{"outbound"}, "{\"b\":1,\"a\":2}", R"({"outbound":"{\"b\":1,\"a\":2}"})"},
        {{"outbound:number"}, "5", R"({"outbound":"5"})"},
        {{"outbound:null"}, "1", R"({"outbound":"null"})"},
    };
    for (const auto& c : cases) {
        std::string got = decoded(c.columns, c.line);
        if (c.want == "16384 nulls") {
            std::string nulls;
            for (int i = 0; i < 16384; ++i) nulls += i ? ",null" : "null";
            EXPECT_EQ(got, R"({"a":[)" + nulls + "]}");
        } else {
            EXPECT_EQ(got, c.want) << joinTabs(c.columns) << " | " << c.line;
        }
    }
}

TEST(DecodeTSVRow, LineThatWouldCreateMoreElementsThanTheBudgetIsRefused) {
    // Three arrays of 16384 elements fit the budget; five do not.
    std::vector<std::string> columns, cells;
    // Each pair of columns declares an array and sets its element 16383, which creates 16384
    // elements. Three arrays make 49152, below the limit of 65536, while five would make 81920.
    for (int i = 0; i < 5; ++i) {
        columns.push_back("a" + std::to_string(i) + ":array");
        columns.push_back("a" + std::to_string(i) + "/16383:null");
        // Missing cells create nothing, so the last two arrays cost nothing at first even though
        // their columns are there.
        cells.push_back(i < 3 ? "1" : "\\N");
        cells.push_back(i < 3 ? "1" : "\\N");
    }
    EXPECT_TRUE(decodeLine(columns, joinTabs(cells)));
    // Now all five arrays are filled, with the same columns as before.
    std::fill(cells.begin(), cells.end(), "1");
    EXPECT_EQ(decoded(columns, joinTabs(cells)), "error: 一行的字段和数组元素不能超过65536个");

    // A path deeper than the budget, and short columns that each walk a long
    // shared path again.
    std::string deep;
    // 70000 path parts in a single column, more than the 65536 allowed for a line.
    for (int i = 0; i < 70000; ++i) deep += i ? "/a" : "a";
    EXPECT_EQ(decoded({deep}, "x"), "error: 一行的字段和数组元素不能超过65536个");
    std::string prefix;
    // The shared prefix is counted again for each column that walks it: two columns take about
    // 60000 steps and pass, three take about 90000 and fail, although the finished tree would be
    // hardly larger.
    for (int i = 0; i < 30000; ++i) prefix += i ? "/p" : "p";
    EXPECT_TRUE(decodeLine({prefix + "/x", prefix + "/y"}, "1\t2"));
    EXPECT_EQ(decoded({prefix + "/x", prefix + "/y", prefix + "/z"}, "1\t2\t3"),
              "error: 一行的字段和数组元素不能超过65536个");

    // Through the file reader, with the line number.
    std::string text = "# ovelix users tsv\n" + joinTabs(columns) + "\n" + joinTabs(cells) + "\n";
    EXPECT_EQ(errorOf(parseTextRows("users", text)), "第3行：一行的字段和数组元素不能超过65536个");
}

// ------------------------------------------------------------------ whole files

TEST(ParseTextRows, HeaderLines) {
    struct kase {
        std::string name, text, want;
    };
    // The header is optional, may have blanks around it and may come again later, but a header of
    // another list is refused wherever it stands, even behind good data. Text that merely
    // resembles a header is an ordinary comment. A line of blanks or tabs is skipped, and so is a
    // comment with blanks before it.
    const std::vector<kase> cases = {
        {"no header", "id\tname\nfw1\tweb\n", "ok"},
        {"header", "# ovelix forwards tsv\nid\tname\nfw1\tweb\n", "ok"},
        {"header with blanks around", "  # ovelix forwards tsv \t\nid\tname\nfw1\tweb\n", "ok"},
        {"other list", "# ovelix nodes tsv\nid\tname\nfw1\tweb\n", "第1行：文件所属列表与当前页面不一致"},
        {"other list later", "id\tname\nfw1\tweb\n# ovelix nodes tsv\n", "第3行：文件所属列表与当前页面不一致"},
        {"same header later", "id\tname\n# ovelix forwards tsv\nfw1\tweb\n", "ok"},
        {"header with more", "# ovelix forwards tsv x\nid\tname\nfw1\tweb\n", "第1行：文件所属列表与当前页面不一致"},
        {"comment like a header", "#ovelix nodes tsv\n# ovelixnodes\nid\tname\nfw1\tweb\n", "ok"},
        {"blank and comment lines", "\n \t \n# note\nid\tname\n\t\t\n  # fw0\tx\nfw1\tweb\n\n", "ok"},
    };
    for (const auto& c : cases) {
        auto rows = parseTextRows("forwards", c.text);
        if (c.want == "ok") {
            ASSERT_TRUE(rows) << c.name << ": " << rows.error().text();
            // Every good text holds the same single record, so blank lines and comments must not
            // have become records.
            ASSERT_EQ(rows->size(), 1u) << c.name;
            EXPECT_EQ((*rows)[0].value, R"({"id":"fw1","name":"web"})") << c.name;
        } else {
            EXPECT_EQ(errorOf(rows), c.want) << c.name;
        }
    }
}

TEST(ParseTextRows, LineNumbersCountEveryLine) {
    auto rows = parseTextRows("users", "\n# c\nid\n\nu1\n# c\nu2");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<textRow>{{5, R"({"id":"u1"})"}, {7, R"({"id":"u2"})"}}));
}

TEST(ParseTextRows, ColumnLineRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"# ovelix users tsv\nid\tname\tid\n", "第2行：列名重复"},
        {"# ovelix users tsv\nid\tport:number\tport\n", "<no error>"},
        {"# ovelix users tsv\nid\t\tname\n", "第2行：列名不能为空"},
        {"\n\nid\tx:int\n", "第3行：不支持的列类型 int"},
        {"id\ta~9\n", "第1行：列名路径转义无效"},
        {"", "缺少制表符分隔的列名行"},
        {"# ovelix users tsv\n\n# only comments\n", "缺少制表符分隔的列名行"},
        {"id\nu1\tx\n", "第2行：应有1列，实际2列；列之间必须使用制表符"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(errorOf(parseTextRows("users", text)), want) << text;
}

TEST(ParseTextRows, ColumnLineIsSplitUntrimmed) {
    // Blanks at the edges become part of the names, so " id" is not the member id and a later step
    // has to refuse it.
    auto rows = parseTextRows("users", " id\tname \nu1\tx\n");
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ((*rows)[0].value, R"({" id":"u1","name ":"x"})");
}

TEST(ParseTextRows, ListsOutsideTextTransferAreRefused) {
    // The name is compared exactly, so Nodes with a capital letter is refused as well.
    for (std::string_view list : {"rule_sets", "settings", "", "Nodes"})
        EXPECT_EQ(errorOf(parseTextRows(list, "id\n")), "不支持该列表的文本导入") << list;
    // A column line without data is enough for success.
    for (std::string_view list : textTransferResources) EXPECT_TRUE(parseTextRows(list, "id\n")) << list;
}

TEST(ParseTextRows, SizeAndEncoding) {
    // A text that is too large and one that is not valid UTF-8 give the same message.
    const std::string bad = "请选择不超过4MiB的UTF-8文本文件";
    // The byte 0xFF occurs nowhere in valid UTF-8.
    EXPECT_EQ(errorOf(parseTextRows("users", "id\nu\xff\n")), bad);
    EXPECT_EQ(errorOf(parseTextRows("users", "id\n\xed\xa0\x80\n")), bad);  // a surrogate
    EXPECT_EQ(errorOf(parseTextRows("users", "id\n\xc0\xaf\n")), bad);      // overlong
    EXPECT_TRUE(parseTextRows("users", "id\n\xef\xbf\xbd\n"));              // U+FFFD itself is fine

    // The largest text that the encoder writes must be accepted by the reader too; one more LF
    // takes it over the limit.
    std::string exact = usersTextOfSize(maxTextBytes);
    ASSERT_EQ(exact.size(), maxTextBytes);
    auto rows = parseTextRows("users", exact);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(errorOf(parseTextRows("users", exact + "\n")), bad);

    // One line of the whole 4 MiB without its LF does not fit the line buffer.
    EXPECT_EQ(errorOf(parseTextRows("users", std::string(maxTextBytes, 'a'))), "读取文本失败：一行不能超过4MiB");
}

TEST(ParseTextRows, TwoHundredFiftySixLinesAndNoMore) {
    std::vector<std::string> data;
    // The ids u0 to u255 make exactly 256 rows.
    for (int i = 0; i < 256; ++i) data.push_back("u" + std::to_string(i));
    auto rows = parseTextRows("users", file("users", "id", data));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 256u);
    // Row 257 is well formed, so the number of rows is the sole reason for the refusal.
    data.push_back("u256");
    EXPECT_EQ(errorOf(parseTextRows("users", file("users", "id", data))), "最多导入256行记录");
    // The 257th line's own error comes first.
    data.back() = "a\\";
    EXPECT_EQ(errorOf(parseTextRows("users", file("users", "id", data))), "第259行：末尾反斜线必须写为\\\\");
}

TEST(ParseTextRows, CRLFAndByteOrderMarkReadLikePlainLF) {
    const std::string plain = "# ovelix users tsv\nid\tdisabled:bool\nu1\ttrue\nu2\t\\N\n";
    auto want = parseTextRows("users", plain);
    ASSERT_TRUE(want);
    // The same text with one and with two CR before each LF; both must read like the plain one.
    std::string crlf, crcrlf;
    for (char c : plain) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        crcrlf += c == '\n' ? std::string("\r\r\n") : std::string(1, c);
    }
    // The byte order mark is tried with both line ends, as the two are removed independently.
    for (const std::string& text : {crlf, crcrlf, "\xEF\xBB\xBF" + plain, "\xEF\xBB\xBF" + crlf}) {
        auto got = parseTextRows("users", text);
        ASSERT_TRUE(got) << got.error().text();
        // Line numbers are part of the comparison, so an extra CR must not count as a line.
        EXPECT_EQ(*got, *want);
    }
    // A third CR stays in the cell.
    auto three = parseTextRows("users", "id\nu1\r\r\r\n");
    ASSERT_TRUE(three);
    EXPECT_EQ((*three)[0].value, R"({"id":"u1\r"})");
}

TEST(ParseTextRows, DecodedRecordsTogetherAreBounded) {
    // Two long column names and many short lines: each record repeats the
    // names, so the records would be far larger than the text.
    std::string a(1800000, 'a'), b(1800000, 'b');
    // 256 rows are within the row limit, and the text of about 3.6 million bytes is below 4 MiB,
    // so neither of those limits can fire first.
    std::vector<std::string> data(256, "x\ty");
    // The size of one decoded record: 15 bytes of braces, quotes and values plus the two names,
    // 3600015 in all.
    const std::size_t record = std::string(R"({"":"x","":"y"})").size() + a.size() + b.size();
    const std::size_t line = maxDecodedBytes / record + 1 + 2;
    EXPECT_EQ(errorOf(parseTextRows("users", file("users", a + "\t" + b, data))),
              "第" + std::to_string(line) + "行：记录过大，全部记录合计不能超过32MiB");
}

}  // namespace
}  // namespace ovelix::texttransfer
