/*
 * Tests the export of configuration lists to tab-separated text and the merge of such text back
 * into a configuration. sample() builds one configuration with records in every transferable list;
 * tests export from it or import small texts made by tsv() over it. An import returns a new
 * configuration and a count and leaves the one passed in alone, so results are compared with the
 * sample. Failures are compared by their exact text, including the line number, which counts from
 * the top of the file.
 */
#include "texttransfer/list_transfer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/derived.h"

namespace ovelix::texttransfer {
namespace {

using config::node;
using config::rule;

// A file of the list: header, column line, data lines; data starts at line 3.
std::string tsv(std::string_view list, const std::string& columns, const std::vector<std::string>& data) {
    std::string out = tsvHeader(list) + "\n" + columns + "\n";
    for (const auto& d : data) out += d + "\n";
    return out;
}

// Turns success into a fixed marker, so a test that expects an error fails with a readable
// difference when there is none.
std::string errorOf(const auto& result) { return result ? std::string("<no error>") : result.error().text(); }

node makeNode(std::string id, std::string name, std::string mode) {
    node n;
    n.ID = std::move(id);
    n.Name = std::move(name);
    n.Mode = std::move(mode);
    return n;
}

rule accessRule(std::string source, std::string remark) {
    rule r;
    r.Source = std::move(source);
    r.Remark = std::move(remark);
    // The rules differ in source and remark alone, which is all the identity tests look at.
    r.Mode = "direct";
    return r;
}

// One small configuration with records in every transferable list.
config::config sample() {
    config::config c;
    node socks = makeNode("p1", "proxy one", "socks");
    socks.Server = "192.0.2.20";
    socks.Port = 1080;
    socks.Password = "secret";
    node sub = makeNode("s1", "from sub", "sbp");
    // Written compactly with sorted members, the form an import produces; any other layout would
    // make the export and import test below see a difference.
    sub.Outbound = R"({"server":"192.0.2.10","server_port":443,"tls":{"alpn":["h2"],"enabled":true},"type":"vless"})";
    sub.Subscription = "sub1";
    node pptp = makeNode("v1", "office", "pptp");
    pptp.Server = "198.51.100.1";
    pptp.Username = "u";
    pptp.Password = "p";
    node l2tp = makeNode("v2", "branch", "l2tp");
    l2tp.Server = "198.51.100.2";
    l2tp.PSK = "psk";
    // VPN and proxy nodes are interleaved, in the order v1, p1, v2, s1, so a merge that regroups
    // the list by kind would show up in the ids.
    c.Nodes = {pptp, socks, l2tp, sub};

    config::forward f;
    f.ID = "fw1";
    f.Name = "web";
    f.Port = 8080;
    f.Node = "p1";
    // Direct off, block on and one binding, so nested members and an array take part in the round
    // trip.
    f.Lists = config::listSelection{false, true, {config::listBinding{"set1", "proxy"}}};
    c.Forwards = {f};

    c.Users = {config::forwardUser{"u1", "alice", "pw", false}};

    config::wirelessRule ap;
    ap.ID = "guest";
    ap.SSID = "Guest";
    ap.Radio = "radio0";
    ap.Bridge = "br-guest";
    ap.Section = "ovelix_guest";
    ap.Key = "wifikey1";
    c.Wireless = {ap};

    // One rule for each kind of source: a MAC address, an IP address and a wireless section. The
    // last must name the section of the access point above, since its id is looked up through it.
    c.Rules = std::vector<rule>{accessRule("aa:bb:cc:dd:ee:ff", "laptop"), accessRule("192.0.2.55", "phone"),
                                accessRule(config::wirelessSectionSource("ovelix_guest"), "guests")};

    config::subscription s;
    s.ID = "sub1";
    s.Name = "main";
    s.URL = "https://203.0.113.5/sub";
    s.UpdateTime = "0400";
    s.Updated = 1700000000;
    c.Subscriptions = {s};
    return c;
}

std::vector<std::string> ids(const std::vector<node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.ID);
    return out;
}

// ------------------------------------------------------------------ export

TEST(ExportTextRows, NodesAndVpnSplitTheOneNodeListByModeInItsOrder) {
    const config::config c = sample();
    auto nodes = exportTextRows("nodes", c);
    ASSERT_TRUE(nodes) << nodes.error().text();
    EXPECT_EQ(nodes->count, 2u);
    // The text is parsed again rather than searched directly, so the checks do not depend on which
    // columns the export chose.
    auto rows = parseTextRows("nodes", nodes->text);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_NE((*rows)[0].value.find("\"id\":\"p1\""), std::string::npos);
    EXPECT_NE((*rows)[0].value.find("\"password\":\"secret\""), std::string::npos);  // every stored field
    EXPECT_NE((*rows)[1].value.find("\"id\":\"s1\""), std::string::npos);

    auto vpn = exportTextRows("vpn", c);
    ASSERT_TRUE(vpn);
    // v1 and v2 are the VPN records; together with the two proxy nodes above they make up the four
    // nodes of the sample.
    EXPECT_EQ(vpn->count, 2u);
    EXPECT_TRUE(vpn->text.starts_with("# ovelix vpn tsv\n"));
    auto vrows = parseTextRows("vpn", vpn->text);
    ASSERT_TRUE(vrows);
    ASSERT_EQ(vrows->size(), 2u);
    EXPECT_NE((*vrows)[0].value.find("\"id\":\"v1\""), std::string::npos);
    EXPECT_NE((*vrows)[1].value.find("\"psk\":\"psk\""), std::string::npos);
}

TEST(ExportTextRows, AListOutsideTextTransferIsRefused) {
    for (std::string_view list : {"rule_sets", "settings", ""})
        EXPECT_EQ(errorOf(exportTextRows(list, sample())), "不支持该列表的文本导出") << list;
}

TEST(ExportTextRows, AnEmptyListIsTheHeaderAndTheBaseColumns) {
    auto text = exportTextRows("access", config::config{});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->count, 0u);
    // Two line ends: the header and the column line, with no data after them.
    EXPECT_EQ(std::count(text->text.begin(), text->text.end(), '\n'), 2);
}

TEST(ExportImport, EveryListComesBackAsTheSameConfiguration) {
    const config::config c = sample();
    // The whole configuration is encoded and not just the list at hand, so a change to any other
    // list during the import is caught as well.
    const std::string before = config::encodeConfig(c);
    for (std::string_view list : textTransferResources) {
        SCOPED_TRACE(std::string(list));
        auto text = exportTextRows(list, c);
        ASSERT_TRUE(text) << text.error().text();
        auto back = importTextRows(list, text->text, c);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->count, text->count);
        // Importing an export over its own source replaces each record with itself, so content and
        // order must both come out unchanged.
        EXPECT_EQ(config::encodeConfig(back->next), before);
    }
}

// ------------------------------------------------------------------ merge errors

TEST(ImportTextRows, RowsThatAreNoRecordOfTheListFailWithTheirLine) {
    const config::config c = sample();
    struct row {
        std::string what, list, columns;
        std::vector<std::string> data;
        std::string error;
    };
    const row rows[] = {
        {"a nodes row with a vpn node's id", "nodes", "id\tname\tmode", {"v1\tx\tsocks"},
         "第3行：标识已被其它类型记录使用"},
        {"a vpn row with a proxy node's id", "vpn", "id\tname\tmode", {"p1\tx\tpptp"}, "第3行：标识已被其它类型记录使用"},
        {"a nodes row of mode pptp", "nodes", "id\tname\tmode", {"new\tx\tpptp"}, "第3行：记录标识或类型无效"},
        {"a vpn row of mode socks", "vpn", "id\tname\tmode", {"new\tx\tsocks"}, "第3行：记录标识或类型无效"},
        {"a missing id", "nodes", "id\tname\tmode", {"\\N\tx\tsocks"}, "第3行：记录标识或类型无效"},
        {"an empty id", "users", "id\tusername", {"\tbob"}, "第3行：记录标识或类型无效"},
        {"an access source without selector", "access", "source\tmode", {"not-an-address\tdirect"},
         "第3行：记录标识或类型无效"},
        {"one id twice", "forwards", "id\tname\tport:number",
         {"fw9\ta\t1", "# a comment between", "fw9\tb\t2"}, "第5行：文件中有重复标识 fw9"},
        {"a member the record lacks", "users", "id\tnickname", {"u2\tbob"}, "第3行：json: unknown field \"nickname\""},
        {"a value of the wrong type", "users", "id\tusername:number", {"u2\t5"},
         "第3行：json: cannot unmarshal number into Go struct field forwardUser.username of type string"},
    };
    for (const row& r : rows) {
        auto got = importTextRows(r.list, tsv(r.list, r.columns, r.data), c);
        EXPECT_EQ(errorOf(got), r.error) << r.what;
    }
}

TEST(ImportTextRows, ParseErrorsPassThroughUnchanged) {
    // The list name is checked before the text, so the empty text does not matter here.
    EXPECT_EQ(errorOf(importTextRows("rule_sets", "", sample())), "不支持该列表的文本导入");
    EXPECT_EQ(errorOf(importTextRows("users", "# ovelix users tsv\n", sample())), "缺少制表符分隔的列名行");
}

TEST(ImportTextRows, AFileWithoutDataLinesCountsNothingAndChangesNothing) {
    config::config c = sample();
    c.Rules.reset();  // an absent list stays absent
    auto got = importTextRows("access", tsv("access", "source\tmode", {}), c);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->count, 0u);
    // The revision covers the whole configuration; an empty rule list written in place of the
    // absent one would be a change that the user never made.
    EXPECT_EQ(config::configRevision(got->next), config::configRevision(c));
}

// ------------------------------------------------------------------ upserts

TEST(ImportTextRows, RowsReplaceTheirRecordWholeAndNewOnesFollowEveryNode) {
    const config::config c = sample();
    // p1 loses its password (the "\N" empties it); n9 is new.
    auto got = importTextRows("nodes",
                              tsv("nodes", "id\tname\tmode\tserver\tport:number\tpassword",
                                  {"n9\tnew one\tsocks\t192.0.2.30\t1081\t\\N", "p1\trenamed\tsocks\t192.0.2.21\t1080\t\\N"}),
                              c);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->count, 2u);
    const auto& nodes = got->next.Nodes;
    // p1 keeps its place although it comes second in the file, and n9 goes behind every node, VPN
    // nodes included, although it comes first.
    EXPECT_EQ(ids(nodes), (std::vector<std::string>{"v1", "p1", "v2", "s1", "n9"}));
    EXPECT_EQ(nodes[1].Name, "renamed");
    EXPECT_EQ(nodes[1].Server, "192.0.2.21");
    // The row replaces the record and does not patch it: the stored password "secret" is gone
    // because the row holds no value for it.
    EXPECT_EQ(nodes[1].Password, "");
    EXPECT_EQ(nodes[0], c.Nodes[0]);
    EXPECT_EQ(nodes[2], c.Nodes[2]);
    EXPECT_EQ(nodes[3], c.Nodes[3]);
    EXPECT_EQ(nodes[4].Name, "new one");
    // The current configuration is not touched.
    EXPECT_EQ(config::encodeConfig(c), config::encodeConfig(sample()));
}

TEST(ImportTextRows, NodeSubscriptionsAreKeptWhenEmptyAndMustExist) {
    const config::config c = sample();
    // The row ends in a tab, so its subscription cell is empty and not absent. The stored link
    // "sub1" survives, unlike other members, which a row can empty.
    auto kept = importTextRows("nodes", tsv("nodes", "id\tname\tmode\tsubscription", {"s1\tfrom sub\tsbp\t"}), c);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->next.Nodes[3].Subscription, "sub1");

    auto missing =
        importTextRows("nodes", tsv("nodes", "id\tname\tmode\tsubscription", {"n8\t新节点\tsocks\tsub404"}), c);
    // The message names the node by its name and not by its id n8, and the whole import fails.
    EXPECT_EQ(errorOf(missing), "节点 新节点 引用的订阅不存在，请先导入订阅管理文件");
}

TEST(ImportTextRows, ASubscriptionWhoseUrlChangesIsUpdatedZero) {
    const config::config c = sample();
    const std::string columns = "id\tname\turl\tupdate_time\tupdated:number";
    // The address changes from .5 to .6. The row brings an update time of 99, yet the result is 0,
    // because that time belongs to the content of the old address.
    auto changed = importTextRows("subscriptions", tsv("subscriptions", columns, {"sub1\tmain\thttps://203.0.113.6/sub\t0400\t99"}), c);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->next.Subscriptions[0].URL, "https://203.0.113.6/sub");
    EXPECT_EQ(changed->next.Subscriptions[0].Updated, 0);

    auto same = importTextRows("subscriptions", tsv("subscriptions", columns, {"sub1\tmain\thttps://203.0.113.5/sub\t0400\t99"}), c);
    ASSERT_TRUE(same);
    // With the address unchanged the row's own 99 is taken, replacing the stored 1700000000.
    EXPECT_EQ(same->next.Subscriptions[0].Updated, 99);
}

TEST(ImportTextRows, AccessSourcesInAnyNotationAreOneIdentity) {
    const config::config c = sample();
    struct row {
        // Each data line holds source, mode and remark.
        std::string what;
        std::vector<std::string> data;
        std::string error;  // empty: succeeds
        // Expected sources after the import, in order; left empty when the row expects an error.
        std::vector<std::string> sources;
        std::vector<std::string> remarks;
    };
    // The form in which the sample stores the access point's rule, built by the same helper so
    // that the test does not depend on its spelling.
    const std::string apStored = config::wirelessSectionSource("ovelix_guest");
    const row rows[] = {
        {"an upper-case MAC replaces the rule and keeps the row's notation",
         {"AA:BB:CC:DD:EE:FF\tdirect\tnew laptop"},
         "",
         {"AA:BB:CC:DD:EE:FF", "192.0.2.55", apStored},
         {"new laptop", "phone", "guests"}},
        {"hyphens and case are one MAC",
         {"aa-bb-cc-dd-ee-ff\tdirect\tone", "AA:BB:CC:DD:EE:FF\tdirect\ttwo"},
         "第4行：文件中有重复标识 ether saddr aa:bb:cc:dd:ee:ff"},
        {"an IPv4-mapped IPv6 address is its IPv4 address",
         {"::ffff:192.0.2.55\tdirect\tmapped"},
         "",
         {"aa:bb:cc:dd:ee:ff", "::ffff:192.0.2.55", apStored},
         {"laptop", "mapped", "guests"}},
        {"wifi: and the access point's id replaces the stored wifi:ap form and is stored in it",
         {"wifi:guest\tdirect\tvisitors"},
         "",
         {"aa:bb:cc:dd:ee:ff", "192.0.2.55", apStored},
         {"laptop", "phone", "visitors"}},
        {"a new source is appended",
         {"192.0.2.77\tdirect\tprinter"},
         "",
         {"aa:bb:cc:dd:ee:ff", "192.0.2.55", apStored, "192.0.2.77"},
         {"laptop", "phone", "guests", "printer"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto got = importTextRows("access", tsv("access", "source\tmode\tremark", r.data), c);
        if (!r.error.empty()) {
            EXPECT_EQ(errorOf(got), r.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        std::vector<std::string> sources, remarks;
        // Sources and remarks are collected side by side, so the order of the rules and the
        // replaced content are checked together.
        for (const auto& a : got->next.rules()) {
            sources.push_back(a.Source);
            remarks.push_back(a.Remark);
        }
        EXPECT_EQ(sources, r.sources);
        EXPECT_EQ(remarks, r.remarks);
    }
}

TEST(MergeTextList, TheFirstFailureReturnsNoRecords) {
    std::vector<config::forwardUser> users = {{"u1", "alice", "pw", false}};
    // The rows carry their own line numbers, and the error reports that number, not the index in
    // the vector. Row 3 is good and row 4 has an empty id, so a partial result would hold bob.
    std::vector<textRow> rows = {{3, R"({"id":"u2","username":"bob"})"}, {4, R"({"id":"","username":"x"})"}};
    // The first function gives the key by which records are matched; the second decides whether a
    // record belongs to the list. It accepts everything here, so the refusal must come from the
    // empty key.
    listIdentity<config::forwardUser> identity{[](const config::forwardUser& u) { return u.ID; },
                                               [](const config::forwardUser&) { return true; }};
    auto merged = mergeTextList(users, rows, identity);
    EXPECT_EQ(errorOf(merged), "第4行：记录标识或类型无效");
    // With the bad row gone the same input succeeds, which shows that the earlier failure left the
    // original users as they were.
    rows.pop_back();
    merged = mergeTextList(users, rows, identity);
    ASSERT_TRUE(merged);
    // u2 matches no stored id, so bob is appended behind alice.
    ASSERT_EQ(merged->size(), 2u);
    EXPECT_EQ((*merged)[1].Username, "bob");
}

}  // namespace
}  // namespace ovelix::texttransfer
