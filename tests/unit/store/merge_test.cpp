// The merges of a section save with the stored configuration, and the checks
// that read nothing outside the process.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_json.h"
#include "store/commit_section.h"
#include "unit/store/config_text.h"

namespace ovelix::store {
namespace {

using nlohmann::json;

config::config parse(const std::string& text) { return test::configFrom(text); }

std::string withRules(const std::string& rules, const std::string& nodes = "[]", const std::string& extra = "") {
    return R"({"lan":"br-lan")" + extra + R"(,"rules":)" + rules + R"(,"nodes":)" + nodes + "}";
}

// The first access rule (or node) of `sent` after merging with `old`.
json mergedRule(const std::string& old, const std::string& sent, bool partial) {
    config::config current = parse(withRules("[" + old + "]"));
    config::config next = parse(withRules("[" + sent + "]"));
    auto ok = mergeStored(next, partial, current);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
    return json::parse(config::encodeConfig(next))["rules"][0];
}
json mergedNode(const std::string& old, const std::string& sent, bool partial = true,
                const std::string& extra = "") {
    config::config current = parse(withRules("[]", "[" + old + "]", extra));
    config::config next = parse(withRules("[]", "[" + sent + "]", extra));
    auto ok = mergeStored(next, partial, current);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
    return json::parse(config::encodeConfig(next))["nodes"][0];
}

std::string socks(const std::string& server, const std::string& password = "", const std::string& source = "192.0.2.10") {
    return R"({"source":")" + source + R"(","mode":"socks","server":")" + server +
           R"(","port":1080,"username":"u","password":")" + password + R"(","peer":"203.0.113.1"})";
}

TEST(MergeStored, AccessRuleSecretsAreTakenOnlyForTheSameModeServerAndUser) {
    struct secretCase {
        const char* name;
        std::string old, sent;
        bool partial;
        const char* password;  // after the merge, "" when none
        const char* peer;
    };
    const std::string pptpOld =
        R"({"source":"192.0.2.10","mode":"pptp","server":"vpn.example","username":"u","password":"p","peer":"203.0.113.5"})";
    const std::string pptpSent = R"({"source":"192.0.2.10","mode":"pptp","server":"vpn.example","username":"u"})";
    const secretCase cases[] = {
        {"same socks rule, empty password", socks("192.0.2.1", "p"), socks("192.0.2.1"), true, "p", "203.0.113.1"},
        {"the same source in another notation", socks("192.0.2.1", "p", "::ffff:192.0.2.10"), socks("192.0.2.1"), true, "p", "203.0.113.1"},
        {"a new password wins", socks("192.0.2.1", "p"), socks("192.0.2.1", "q"), true, "q", "203.0.113.1"},
        {"another server drops password and peer", socks("192.0.2.1", "p"), socks("192.0.2.2"), true, "", ""},
        {"another user drops the password only", socks("192.0.2.1", "p"),
         R"({"source":"192.0.2.10","mode":"socks","server":"192.0.2.1","port":1080,"username":"v"})", true, "", "203.0.113.1"},
        {"another source is another rule", socks("192.0.2.1", "p", "192.0.2.11"), socks("192.0.2.1"), true, "", ""},
        {"pptp in a section save", pptpOld, pptpSent, true, "p", "203.0.113.5"},
        {"pptp in a whole save stays empty", pptpOld, pptpSent, false, "", "203.0.113.5"},
        {"socks in a whole save", socks("192.0.2.1", "p"), socks("192.0.2.1"), false, "p", "203.0.113.1"},
    };
    for (const auto& c : cases) {
        json r = mergedRule(c.old, c.sent, c.partial);
        EXPECT_EQ(r.value("password", ""), c.password) << c.name;
        EXPECT_EQ(r.value("peer", ""), c.peer) << c.name;
    }
}

TEST(MergeStored, ModeFieldsThatDoNotBelongAreCleared) {
    json direct = mergedRule("{}", R"({"source":"192.0.2.10","mode":"direct","node":"n","psk":"k","encryption":"mppe"})", true);
    EXPECT_FALSE(direct.contains("node"));
    EXPECT_FALSE(direct.contains("psk"));
    EXPECT_EQ(direct.value("encryption", ""), "mppe");

    json l2tp = mergedRule("{}", R"({"source":"192.0.2.10","mode":"l2tp","psk":"k","encryption":"mppe","peer":"198.51.100.9"})", true);
    EXPECT_EQ(l2tp.value("psk", ""), "k");
    EXPECT_FALSE(l2tp.contains("encryption"));
    EXPECT_FALSE(l2tp.contains("peer"));  // never sent back: resolved again

    json node = mergedRule("{}", R"({"source":"192.0.2.10","mode":"node","node":"n"})", true);
    EXPECT_EQ(node.value("node", ""), "n");
}

TEST(MergeStored, L2TPKeepsItsLocalPortWhileItsKindOfPortStaysTheSame) {
    auto rule = [](const char* psk, int port) {
        std::string r = R"({"source":"192.0.2.10","mode":"l2tp","server":"192.0.2.1","username":"u")";
        if (*psk) r += R"(,"psk":")" + std::string(psk) + "\"";
        if (port) r += ",\"local_port\":" + std::to_string(port);
        return r + "}";
    };
    struct portCase {
        const char* name;
        std::string old, sent;
        int port;
    };
    const portCase cases[] = {
        {"with PSK, stored with PSK", rule("k", 32300), rule("k2", 0), 32300},
        {"without PSK, stored without", rule("", 31800), rule("", 0), 31800},
        {"without PSK, stored with: as sent", rule("k", 32300), rule("", 32400), 32400},
        {"with PSK, stored without: as sent", rule("", 31800), rule("k", 0), 0},
        {"stored as another mode", socks("192.0.2.1"), rule("", 31900), 31900},
        {"stored without a port", rule("", 0), rule("", 31900), 31900},
    };
    for (const auto& c : cases) EXPECT_EQ(mergedRule(c.old, c.sent, true).value("local_port", 0), c.port) << c.name;
}

TEST(MergeStored, NodesKeepNetworkOutboundAndSubscriptionByTheirRules) {
    // A VPN node sent without network keeps its generated name; a socks node loses any.
    EXPECT_EQ(mergedNode(R"({"id":"v","name":"V","mode":"pptp","network":"ovold"})", R"({"id":"v","name":"V","mode":"pptp"})")
                  .value("network", ""),
              "ovold");
    EXPECT_EQ(mergedNode(R"({"id":"v","name":"V","mode":"pptp","network":"ovold"})",
                         R"({"id":"v","name":"V","mode":"pptp","network":"mine"})")
                  .value("network", ""),
              "mine");
    EXPECT_FALSE(mergedNode(R"({"id":"x","name":"X","mode":"socks","network":"a"})",
                            R"({"id":"x","name":"X","mode":"socks","network":"b"})")
                     .contains("network"));

    // Source cleared, node set to its own id.
    json n = mergedNode("{}", R"({"id":"x","name":"X","mode":"socks","source":"192.0.2.1","node":"other"})");
    EXPECT_FALSE(n.contains("source"));
    EXPECT_EQ(n["node"], "x");

    const std::string outbound = R"({\"type\":\"socks\",\"server\":\"192.0.2.7\",\"server_port\":1080})";
    const std::string sbpOld = R"({"id":"s","name":"S","mode":"sbp","outbound":")" + outbound + R"("})";
    EXPECT_EQ(mergedNode(sbpOld, R"({"id":"s","name":"S","mode":"sbp"})").value("outbound", ""),
              R"({"server":"192.0.2.7","server_port":1080,"type":"socks"})");

    // A subscription node sent back without its subscription keeps it while
    // the subscription exists.
    const std::string sub = R"(,"subscriptions":[{"id":"feed","name":"F","url":"https://f.example/","update_time":"0300"}])";
    const std::string subOld = R"({"subscription":"feed","id":"s","name":"S","mode":"sbp","outbound":")" + outbound + R"("})";
    EXPECT_EQ(mergedNode(subOld, R"({"id":"s","name":"S","mode":"sbp"})", true, sub).value("subscription", ""), "feed");
    EXPECT_FALSE(mergedNode(subOld, R"({"id":"s","name":"S","mode":"sbp"})").contains("subscription"));
}

TEST(MergeStored, SbpOutboundsAreTakenOnlyFromSbpAndStoredAsNormalisedJSON) {
    struct outboundCase {
        const char* name;
        std::string old, sent;
        std::string outbound;  // the stored outbound after the merge, or the error
        bool fails = false;
    };
    const std::string socksOld = R"({"id":"s","name":"Node s","mode":"socks","server":"192.0.2.7","port":1080,"outbound":"x"})";
    const outboundCase cases[] = {
        {"empty outbound of a node stored as socks", socksOld, R"({"id":"s","name":"Node s","mode":"sbp"})",
         R"(node "Node s": invalid sing-box outbound JSON)", true},
        {"a share link", "{}", R"({"id":"s","name":"Node s","mode":"sbp","outbound":"  socks5://192.0.2.8:1081  "})",
         R"({"server":"192.0.2.8","server_port":1081,"type":"socks","version":"5"})"},
        {"an object with keys out of order and a tag", "{}",
         R"({"id":"s","name":"Node s","mode":"sbp","outbound":" {\"type\":\"http\",\"tag\":\"t\",\"server_port\":8080,\"server\":\"proxy.example\"}"})",
         R"({"server":"proxy.example","server_port":8080,"type":"http"})"},
        {"an unsupported type", "{}",
         R"({"id":"s","name":"Node s","mode":"sbp","outbound":"{\"type\":\"wireguard\",\"server\":\"a.example\",\"server_port\":1}"})",
         R"(node "Node s": unsupported sing-box outbound type)", true},
        {"text that is no link", "{}", R"({"id":"s","name":"Node \"s\"","mode":"sbp","outbound":"not a link"})",
         R"(node "Node \"s\"": invalid sing-box outbound JSON)", true},
    };
    for (const auto& c : cases) {
        config::config current = parse(withRules("[]", "[" + c.old + "]"));
        config::config next = parse(withRules("[]", "[" + c.sent + "]"));
        auto ok = mergeStored(next, true, current);
        if (c.fails) {
            ASSERT_FALSE(ok) << c.name;
            EXPECT_EQ(ok.error().text(), c.outbound) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << ok.error().text();
        json stored = json::parse(next.Nodes[0].Outbound);
        json want = json::parse(c.outbound);
        for (const auto& [k, v] : want.items()) EXPECT_EQ(stored[k], v) << c.name << " " << k;
        EXPECT_FALSE(stored.contains("tag")) << c.name;
        // Compact, keys sorted.
        EXPECT_EQ(next.Nodes[0].Outbound, stored.dump()) << c.name;
    }
}

TEST(MergeStored, NodeExitsMergeLikeAccessRules) {
    const std::string old =
        R"({"id":"v","name":"V","mode":"l2tp","server":"vpn.example","username":"u","password":"p","psk":"k","peer":"203.0.113.5","local_port":32222})";
    json n = mergedNode(old, R"({"id":"v","name":"V","mode":"l2tp","server":"vpn.example","username":"u","psk":"k"})");
    EXPECT_EQ(n.value("password", ""), "p");
    EXPECT_EQ(n.value("peer", ""), "203.0.113.5");
    EXPECT_EQ(n.value("local_port", 0), 32222);
    json whole = mergedNode(old, R"({"id":"v","name":"V","mode":"l2tp","server":"vpn.example","username":"u","psk":"k"})", false);
    EXPECT_FALSE(whole.contains("password"));
}

TEST(MergeStored, ForwardUsersKeepTheirStoredPassword) {
    config::config current = parse(R"({"lan":"br-lan","users":[{"id":"a","username":"x","password":"pa"},{"id":"b","username":"y","password":"pb"}]})");
    config::config next = parse(R"({"lan":"br-lan","users":[{"id":"b","username":"renamed"},{"id":"a","username":"x","password":"new"},{"id":"c","username":"z"}]})");
    ASSERT_TRUE(mergeStored(next, true, current));
    EXPECT_EQ(next.Users[0].Password, "pb");
    EXPECT_EQ(next.Users[1].Password, "new");
    EXPECT_EQ(next.Users[2].Password, "");

    config::config forwards = parse(R"({"lan":"br-lan","users":[{"id":"a","username":"x"}]})");
    ASSERT_TRUE(prepareForwards(forwards, current));
    EXPECT_EQ(forwards.Users[0].Password, "pa");
    // prepareForwards validates: a user without any password is refused.
    config::config lacking = parse(R"({"lan":"br-lan","users":[{"id":"c","username":"x"}]})");
    EXPECT_FALSE(prepareForwards(lacking, current));
}

TEST(CheckRemovedNodeReferences, NamesTheNodeAndTheRuleOrForwardStillUsingIt) {
    const config::config current = parse(withRules("[]", R"([{"id":"a","name":"Node A","mode":"socks","server":"192.0.2.1","port":1},
        {"id":"b","name":"Node B","mode":"socks","server":"192.0.2.1","port":1}])"));
    struct referenceCase {
        const char* name;
        std::string next;
        std::string error;
    };
    const referenceCase cases[] = {
        {"a rule's node", withRules(R"([{"source":"192.0.2.10","mode":"node","node":"a"}])", R"([{"id":"b","name":"B","mode":"socks"}])"),
         R"(节点或连接 "Node A" 正被访问控制 192.0.2.10使用，请先更换该规则的出口后再删除)"},
        {"a rule's pre-node", withRules(R"([{"source":"192.0.2.10","mode":"node","node":"a","pre_node":"b"}])", R"([{"id":"a","name":"A","mode":"socks"}])"),
         R"(节点或连接 "Node B" 正被访问控制 192.0.2.10使用，请先更换该规则的出口后再删除)"},
        {"wireless rules come after the others",
         withRules(R"([{"source":"wifi:w1","mode":"node","node":"a"},{"source":"192.0.2.10","mode":"node","node":"b"}])"),
         R"(节点或连接 "Node B" 正被访问控制 192.0.2.10使用，请先更换该规则的出口后再删除)"},
        {"a forward's pre-node", R"({"lan":"br-lan","nodes":[{"id":"a","name":"A","mode":"socks"}],"forwards":[{"id":"f","name":"F","port":1080,"node":"a","pre_node":"b"}]})",
         R"(节点或连接 "Node B" 正被代理转发端口 1080使用，请先更换该规则的出口后再删除)"},
        {"an id that never existed is left to validation", withRules(R"([{"source":"192.0.2.10","mode":"node","node":"zz"}])"), ""},
        {"nothing removed", withRules(R"([{"source":"192.0.2.10","mode":"node","node":"a"}])", R"([{"id":"a","name":"A","mode":"socks"}])"), ""},
    };
    for (const auto& c : cases) {
        auto ok = checkRemovedNodeReferences(current, parse(c.next));
        EXPECT_EQ(ok ? "" : ok.error().text(), c.error) << c.name;
    }
}

TEST(PrepareConfig, MergesChecksAndValidatesAConfigurationWithoutTunnels) {
    const config::config current = parse(R"({"lan":"br-lan","rules":[)" + socks("192.0.2.1", "secret") + R"(],
        "nodes":[{"id":"a","name":"A","mode":"socks","server":"192.0.2.1","port":1080}]})");
    config::config next = parse(R"({"lan":"br-lan","rules":[)" + socks("192.0.2.1") + R"(],"nodes":[]})");
    EXPECT_TRUE(prepareConfig(next, true, current));
    EXPECT_EQ(next.rules()[0].Password, "secret");

    config::config dangling = parse(R"({"lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"node","node":"a"}]})");
    auto ok = prepareConfig(dangling, true, current);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), R"(节点或连接 "A" 正被访问控制 192.0.2.10使用，请先更换该规则的出口后再删除)");

    config::config invalid = parse(R"({"lan":"","rules":[]})");
    EXPECT_FALSE(prepareConfig(invalid, true, current));
}

}  // namespace
}  // namespace ovelix::store

namespace ovelix::store {
namespace {

// Until rule-set uploads are there, a save that needs them is refused
// before anything outside changes.
TEST(CommitSection, StepsNotBuiltYetRefuseOnlyWhatNeedsThem) {
    const config::config current = parse(R"({"lan":"br-lan","rules":[],
        "wireless":[{"id":"w1","ssid":"Home","radio":"radio0","bridge":"br-lan","encryption":"none","section":"wifinet1"}]})");
    auto commit = [&](const std::string& section, const std::string& next) {
        config::config c = parse(next);
        auto ok = commitSection(c, section, current);
        return ok ? std::string() : ok.error().text();
    };
    EXPECT_EQ(commit("rule_sets", R"({"lan":"br-lan","rules":[],"rule_sets":[{"id":"a","name":"A","format":"text","content_upload":"00"}]})"),
              "not implemented");
    EXPECT_EQ(commit("rule_sets", R"({"lan":"br-lan","rules":[],"rule_sets":[{"id":"a","name":"A","format":"srs","content":"U1JT"}]})"),
              "not implemented");
    // A plain set passes the rule-set step: the next step refuses it here.
    EXPECT_EQ(commit("rule_sets", R"({"lan":"br-lan","rules":[],"rule_sets":[{"id":"a","name":"A","format":"text","content":"x.example"}],
        "nodes":[{"id":"b","name":"B","mode":"sbp","outbound":"nonsense"}]})"),
              R"(node "B": invalid sing-box outbound JSON)");
}

}  // namespace
}  // namespace ovelix::store
