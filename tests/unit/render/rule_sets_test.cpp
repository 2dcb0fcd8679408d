/*
 * Exercises the compilation of destination rule sets and the block and direct lists into a policy,
 * and the route and DNS rules that a row gets from that policy. compileDestinationPolicy runs on a
 * small configuration in inline mode, where definitions carry the rules, and in file mode, where
 * they only name files. rowRules then combines such a policy with a row's selection and must give
 * its rules in a fixed order. Results are turned into nlohmann values by structure(), so key order
 * inside objects does not count while order inside arrays does.
 */
#include "render/rule_sets.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/destination_sets.h"
#include "config/validate.h"
#include "fixtures/destination_sets.h"

namespace ovelix::render {
namespace {

using nlohmann::json;
using config::destinationSet;
using config::destinationSetRules;
using config::listBinding;
using config::listSelection;
using fixtures::jsonSet;
using fixtures::structure;
using fixtures::textSet;

// Adds an overload for the whole policy to the fixture's structure(), which still handles the
// nested values. Each map starts as an empty object so that a policy without entries compares
// equal to {} and not to null. encodedDefinitions is left out, as the byte test compares it
// directly.
json structure(const destinationPolicy& p) {
    json out = json::object();
    out["ruleSetDefinitions"] = structure(p.ruleSetDefinitions);
    out["matchers"] = json::object();
    for (const auto& [k, v] : p.matchers) out["matchers"][k] = structure(v);
    out["dnsSets"] = json::object();
    for (const auto& [k, v] : p.dnsSets) out["dnsSets"][k] = v;
    out["needsResolve"] = json::object();
    for (const auto& [k, v] : p.needsResolve) out["needsResolve"][k] = v;
    return out;
}

// Bit 0x1 stands for the direct list, 0x2 for the block list and 0x4 for bindings. An unset
// selection gives 0x3 whereas an empty one gives 0, so the two must not be merged.
TEST(Mask, AbsentSelectionMeansBothFixedListsAndBindingsSetBitFour) {
    EXPECT_EQ(mask(std::nullopt), 0x3);
    EXPECT_EQ(mask(listSelection{}), 0);
    EXPECT_EQ(mask(listSelection{true, false, {}}), 0x1);
    EXPECT_EQ(mask(listSelection{false, true, {}}), 0x2);
    EXPECT_EQ(mask(listSelection{true, true, {{"a", "proxy"}}}), 0x7);
}

TEST(DestinationSetRules, DeeplyNestedLogicalRulesUpToTheDecoderLimitAreChecked) {
    std::string content = R"({"version":1,"rules":)";
    // Close to the decoder's nesting limit of 10000.
    const int depth = 4990;
    // Each round opens an array and an object, so 4990 rounds make 9980 levels. The outer object
    // adds one and the innermost rule list three more, 9984 in all, just under the limit.
    for (int i = 0; i < depth; ++i) content += R"([{"type":"logical","rules":)";
    content += R"([{"domain":["a"]}])";
    for (int i = 0; i < depth; ++i) content += "}]";
    content += "}";
    auto rules = destinationSetRules(jsonSet("deep", content));
    ASSERT_TRUE(rules) << rules.error().text();
    // The nesting ends in a domain match, so the filter has to walk down all levels before it can
    // keep the single top rule.
    EXPECT_EQ(domainOnlyRules(*rules).size(), 1u);

    config::config c;
    c.RuleSets = {jsonSet("deep", content)};
    auto policy = compileDestinationPolicy(c);
    ASSERT_TRUE(policy) << policy.error().text();
    EXPECT_FALSE(policy->needsResolve.contains("set-deep"));
    // The content has no ip_cidr and so sets no resolve flag, but it does get a DNS set because a
    // domain-only rule is left.
    EXPECT_EQ(policy->dnsSets.at("dest-deep"), "destdns-deep");
}

TEST(DomainOnlyRules, KeepsRulesMatchingOnDomainsOnly) {
    // A rule with a port or ip_cidr condition is dropped, and one such branch drops a whole
    // logical rule. A logical rule with an empty list and a rule without conditions go too. The
    // last rule stays: it is not of type logical, so its nested list does not count against it.
    auto in = ovelix::json::parse(R"([
        {"domain":["a"]},
        {"ip_cidr":["192.0.2.0/24"]},
        {"domain":["b"],"port":[443]},
        {"invert":true,"domain_keyword":["c"]},
        {"type":"logical","mode":"or","rules":[{"domain_regex":["d"]},{"domain_suffix":["e"]}]},
        {"type":"logical","mode":"or","rules":[{"domain":["f"]},{"ip_cidr":["198.51.100.0/24"]}]},
        {"type":"logical","rules":[]},
        {"mode":"and"},
        {"domain":["g"],"rules":[{"ip_cidr":["203.0.113.0/24"]}]}
    ])");
    ASSERT_TRUE(in);
    auto out = domainOnlyRules(in->asArray());
    EXPECT_EQ(structure(out), json::parse(R"([
        {"domain":["a"]},
        {"invert":true,"domain_keyword":["c"]},
        {"type":"logical","mode":"or","rules":[{"domain_regex":["d"]},{"domain_suffix":["e"]}]},
        {"domain":["g"],"rules":[{"ip_cidr":["203.0.113.0/24"]}]}
    ])"));
}

// ---- compilation ----

config::config smallConfig(bool fileMode) {
    config::config c;
    c.fileRuleSets = fileMode;
    // The sets cover a domain mixed with a prefix, JSON content, prefixes only and no content at
    // all.
    c.RuleSets = {
        textSet("work", "Intranet.Example\n192.0.2.0/24"),
        jsonSet("ads", R"({"version":3,"rules":[{"domain_suffix":["ads.example"]},{"ip_cidr":["198.51.100.0/24"]}]})"),
        textSet("ips", "203.0.113.0/24\n2001:db8::/32"),
        textSet("none", ""),
    };
    c.BlockList = {"tracker.example", "198.51.100.7"};
    c.DirectList = {"full:router.example"};
    return c;
}

TEST(CompileDestinationPolicy, InlineModeCarriesTheRulesAndSkipsEmptySets) {
    auto policy = compileDestinationPolicy(smallConfig(false));
    ASSERT_TRUE(policy) << policy.error().text();
    // work and ads get a second definition with just their domain rules, ips gets none since
    // nothing in it matches on a domain, and the empty set disappears altogether. The fixed lists
    // are not rule sets here: their rules stand in the matcher itself, with the bare address
    // written as /32. The direct list holds only a domain and therefore has no resolve entry.
    EXPECT_EQ(structure(*policy), json::parse(R"({
      "ruleSetDefinitions": [
        {"type":"inline","tag":"dest-work","rules":[{"domain_suffix":["intranet.example"]},{"ip_cidr":["192.0.2.0/24"]}]},
        {"type":"inline","tag":"destdns-work","rules":[{"domain_suffix":["intranet.example"]}]},
        {"type":"inline","tag":"dest-ads","rules":[{"domain_suffix":["ads.example"]},{"ip_cidr":["198.51.100.0/24"]}]},
        {"type":"inline","tag":"destdns-ads","rules":[{"domain_suffix":["ads.example"]}]},
        {"type":"inline","tag":"dest-ips","rules":[{"ip_cidr":["203.0.113.0/24","2001:db8::/32"]}]}
      ],
      "matchers": {
        "set-work": [{"rule_set":["dest-work"]}],
        "set-ads": [{"rule_set":["dest-ads"]}],
        "set-ips": [{"rule_set":["dest-ips"]}],
        "fixed-block": [{"domain_suffix":["tracker.example"]},{"ip_cidr":["198.51.100.7/32"]}],
        "fixed-direct": [{"domain":["router.example"]}]
      },
      "dnsSets": {"dest-work":"destdns-work","dest-ads":"destdns-ads"},
      "needsResolve": {"set-work":true,"set-ads":true,"set-ips":true,"fixed-block":true}
    })"));
}

TEST(CompileDestinationPolicy, FileModePointsEverySetAndFixedListAtItsFile) {
    auto policy = compileDestinationPolicy(smallConfig(true));
    ASSERT_TRUE(policy) << policy.error().text();
    // The path is built from the tag, so a renamed tag means a renamed file.
    auto local = [](std::string tag) {
        return json{{"type", "local"}, {"tag", tag}, {"format", "source"},
                    {"path", "/var/run/ovelix-rule-sets/" + tag + ".json"}};
    };
    json defs = json::array();
    // Definitions follow configuration order, each set's full list before its domain list. ips and
    // the empty set get both files too, unlike in inline mode.
    for (std::string id : {"work", "ads", "ips", "none"}) {
        defs.push_back(local("dest-" + id));
        defs.push_back(local("destdns-" + id));
    }
    for (std::string name : {"block", "direct"}) {
        defs.push_back(local("fixed-" + name));
        defs.push_back(local("dns-fixed-" + name));
    }
    // Each matcher is marked for resolving, even fixed-direct with its single domain, because the
    // flag does not depend on the content in this mode.
    json want = {
        {"ruleSetDefinitions", defs},
        {"matchers",
         {{"set-work", json::parse(R"([{"rule_set":["dest-work"]}])")},
          {"set-ads", json::parse(R"([{"rule_set":["dest-ads"]}])")},
          {"set-ips", json::parse(R"([{"rule_set":["dest-ips"]}])")},
          {"set-none", json::parse(R"([{"rule_set":["dest-none"]}])")},
          {"fixed-block", json::parse(R"([{"rule_set":["fixed-block"]}])")},
          {"fixed-direct", json::parse(R"([{"rule_set":["fixed-direct"]}])")}}},
        {"dnsSets",
         {{"dest-work", "destdns-work"}, {"dest-ads", "destdns-ads"}, {"dest-ips", "destdns-ips"},
          {"dest-none", "destdns-none"}, {"fixed-block", "dns-fixed-block"}, {"fixed-direct", "dns-fixed-direct"}}},
        {"needsResolve",
         {{"set-work", true}, {"set-ads", true}, {"set-ips", true}, {"set-none", true}, {"fixed-block", true},
          {"fixed-direct", true}}},
    };
    EXPECT_EQ(structure(*policy), want);
}

TEST(CompileDestinationPolicy, FirstFailingSetOrFixedListEndsCompilation) {
    struct tc {
        std::string name;
        std::function<void(config::config&)> change;
        std::string want;
    };
    // Errors call a set by its name and the fixed lists block and direct. The last case breaks
    // both a set and the block list and expects the set's error, which fixes the order of
    // compilation.
    const std::vector<tc> cases = {
        {"bad set", [](config::config& c) { c.RuleSets[2].Content = "keyword:"; }, "规则集 name-ips 第1行为空"},
        {"bad block list", [](config::config& c) { c.BlockList.push_back("bad_name"); }, "规则集 block 第3行域名无效"},
        {"bad direct list", [](config::config& c) { c.DirectList.push_back("regexp:"); }, "规则集 direct 第2行为空"},
        {"set before fixed list",
         [](config::config& c) {
             c.BlockList.push_back("bad_name");
             c.RuleSets[3].Format = "yaml";
             c.RuleSets[3].Content = "x";
         },
         "规则集 name-none 格式无效"},
    };
    // The same errors are due in both modes, so file mode must still parse the content although
    // its definitions do not show it.
    for (bool fileMode : {false, true}) {
        for (const tc& c : cases) {
            config::config cfg = smallConfig(fileMode);
            c.change(cfg);
            auto policy = compileDestinationPolicy(cfg);
            ASSERT_FALSE(policy) << c.name;
            EXPECT_EQ(policy.error().text(), c.want) << c.name;
        }
    }
}

TEST(CompileDestinationPolicy, FileModeRefusesAnIDThatIsNoIdentifier) {
    // In file mode the ID ends up in a file name. The refused values are a relative path, a name
    // with a hyphen and one of 16 letters, and the error repeats the ID in quotes.
    for (std::string id : {std::string("../etc"), std::string("a-b"), std::string(16, 'a')}) {
        config::config c = smallConfig(true);
        c.RuleSets[0].ID = id;
        auto policy = compileDestinationPolicy(c);
        ASSERT_FALSE(policy) << id;
        EXPECT_EQ(policy.error().text(), "invalid rule-set ID \"" + id + "\"") << id;
        // The same configuration passes inline, where the ID is only part of a tag.
        c.fileRuleSets = false;
        EXPECT_TRUE(compileDestinationPolicy(c)) << id;
    }
}

TEST(CompileDestinationPolicy, ResolveFollowsTheQuotedIPCIDRTextOfTheEncodedRules) {
    struct tc {
        std::string name;
        destinationSet set;
        bool resolve;
    };
    // The flag comes from a text search for ip_cidr between two quote characters in the encoded
    // rules. The keyword a"ip_cidr is encoded as "a\"ip_cidr", where the escaped quote and the
    // closing one enclose the key, so it matches. In a"ip_cidr"b the key is followed by a
    // backslash instead, and in xip_cidr no quote comes directly before it, so neither matches.
    const std::vector<tc> cases = {
        {"a prefix entry", textSet("s", "192.0.2.0/24"), true},
        {"domains only", textSet("s", "a.example\nkeyword:cidr"), false},
        {"a keyword equal to the key", textSet("s", "keyword:ip_cidr"), true},
        {"a keyword ending in a quote and the key", textSet("s", "keyword:a\"ip_cidr"), true},
        {"a keyword holding the key between quotes", textSet("s", "keyword:a\"ip_cidr\"b"), false},
        {"a keyword merely containing the key", textSet("s", "keyword:xip_cidr"), false},
        {"a nested prefix rule", jsonSet("s", R"({"version":1,"rules":[{"type":"logical","rules":[{"ip_cidr":["::/0"]}]}]})"),
         true},
        {"a key ending in a quote and the key inside a value",
         jsonSet("s", R"({"version":1,"rules":[{"port":{"a\"ip_cidr":1}}]})"), true},
    };
    for (const tc& c : cases) {
        auto rules = destinationSetRules(c.set);
        ASSERT_TRUE(rules) << c.name << ": " << rules.error().text();
        // Checks the expectation against the encoded text first, so a wrong table entry stops here
        // and is not mistaken for a wrong policy.
        ASSERT_EQ(ovelix::json::encode(ovelix::json::Value(*rules)).find("\"ip_cidr\"") != std::string::npos, c.resolve)
            << c.name;
        config::config cfg;
        cfg.RuleSets = {c.set};
        auto policy = compileDestinationPolicy(cfg);
        ASSERT_TRUE(policy) << c.name << ": " << policy.error().text();
        EXPECT_EQ(policy->needsResolve.contains("set-s"), c.resolve) << c.name;
    }
}

TEST(CompileDestinationPolicy, DefinitionsWrittenFromTheBytesAreThoseOfTheValues) {
    // No outcome is spelled out per entry; the two ways of building the definitions only have to
    // agree. Among the inputs are repeated keys, list names that differ only in case, number
    // spellings, invalid UTF-8 and one key written both literally and as an escape.
    const std::vector<std::string> contents = {
        // The verdicts of domainOnlyRules, each in a set of its own.
        R"({"version":3,"rules":[{"domain":["a"]},{"ip_cidr":["192.0.2.0/24"]},{"domain":["b"],"port":[443]}]})",
        R"({"version":3,"rules":[{"invert":true,"domain_keyword":["c"]},{"mode":"and"}]})",
        R"({"version":3,"rules":[{"type":"logical","mode":"or","rules":[{"domain_regex":["d"]},{"domain_suffix":["e"]}]}]})",
        R"({"version":3,"rules":[{"type":"logical","mode":"or","rules":[{"domain":["f"]},{"ip_cidr":["::/0"]}]}]})",
        R"({"version":3,"rules":[{"domain":["g"],"rules":[{"ip_cidr":["203.0.113.0/24"]}]}]})",
        R"({"version":3,"rules":[{"mode":"or","rules":[{"domain":["h"]},{"type":"logical","rules":[{"port":[1]}]}]}]})",
        // Repeated keys, in the rule, in a value and of the list itself.
        R"({"version":3,"rules":[{"type":"logical","rules":[{"ip_cidr":["::/0"]}],"rules":[{"domain":["j"]}]}]})",
        R"({"version":3,"rules":[{"domain":["k"],"port":{"b":1,"a":2,"b":3}}]})",
        R"({"version":1,"rules":[{"domain":["x"]},{"port":[2]}],"RULES":[{"port":[1]},null],"Rules":[{"invert":true},{"port":[3]}]})",
        // Numbers, escapes and text as parsing gives them back.
        R"({"version":3,"rules":[{"port":[1.0,1e2,-0,0.000001,1e21],"domain":["\u0041<>&\u2028\ud800","\"ip_cidr"]}]})",
        "{\"version\":3,\"rules\":[{\"domain\":[\"\xff\xfe\"],\"port\":{\"\xc3\xa9\":1,\"\\u00e9\":2}}]}",
        R"( { "version" : 3 , "rules" : [ { "domain" : [ "a" , "b" ] , "port" : [ ] } , { "port" : { } } ] } )",
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        config::config c;
        c.RuleSets = {jsonSet("s", content), textSet("t", "a.example\n192.0.2.0/24\nkeyword:ip_cidr")};
        auto values = compileDestinationPolicy(c);
        auto bytes = compileDestinationPolicy(c, {.encodeDefinitions = true});
        ASSERT_TRUE(values) << values.error().text();
        ASSERT_TRUE(bytes) << bytes.error().text();
        // encodedDefinitions is expected to be the definitions joined by commas without enclosing
        // brackets, so it is rebuilt that way and compared byte for byte.
        std::string joined;
        for (const auto& d : values->ruleSetDefinitions) {
            if (!joined.empty()) joined += ',';
            joined += ovelix::json::encode(d);
        }
        EXPECT_EQ(bytes->encodedDefinitions, joined);
        EXPECT_EQ(bytes->dnsSets, values->dnsSets);
        EXPECT_EQ(bytes->needsResolve, values->needsResolve);
    }
}

// ---- row rules ----

TEST(RowRules, OrderAndShapeOfRouteAndDNSRules) {
    // Both results must outlive the table below, because its cases hold plain pointers into them.
    auto inline_ = compileDestinationPolicy(smallConfig(false));
    auto file = compileDestinationPolicy(smallConfig(true));
    ASSERT_TRUE(inline_ && file);
    const std::vector<std::string> in = {"client-in-0", "dns-in-client-in-0-v4"};
    const json inbound = {"client-in-0", "dns-in-client-in-0-v4"};
    // Each expected rule carries the row's full inbound list, added here so that the table shows
    // only what differs.
    auto withIn = [&](std::string text) {
        json j = json::parse(text);
        j["inbound"] = inbound;
        return j;
    };

    struct tc {
        std::string name;
        const destinationPolicy* policy;
        std::optional<listSelection> lists;
        std::string dnsServer;
        json route;
        json dns;
    };
    // Route rules open with a resolve step only if a chosen set or list needs addresses, then come
    // block, proxy and direct. With work, ads and ips bound in that order, the route still runs
    // ips, ads, the fixed direct list, work. DNS rules keep this order but leave out ips, which
    // has no domain set inline. An empty DNS server name becomes system.
    const std::vector<tc> cases = {
        {"no selection gets both fixed lists", &*inline_, std::nullopt, "dns-client-in-0-v4",
         {withIn(R"({"action":"resolve","server":"dns-client-in-0-v4","strategy":"prefer_ipv4"})"),
          withIn(R"({"domain_suffix":["tracker.example"],"action":"reject"})"),
          withIn(R"({"ip_cidr":["198.51.100.7/32"],"action":"reject"})"),
          withIn(R"({"domain":["router.example"],"outbound":"list-direct"})")},
         {withIn(R"({"domain_suffix":["tracker.example"],"action":"reject"})"),
          withIn(R"({"domain":["router.example"],"action":"route","server":"system"})")}},
        {"an empty selection gets nothing", &*inline_, listSelection{}, "system", json::array(), json::array()},
        {"an IP-only set resolves first and gives no DNS rule", &*inline_,
         listSelection{false, false, {{"ips", "proxy"}}}, "",
         {withIn(R"({"action":"resolve","server":"system","strategy":"prefer_ipv4"})"),
          withIn(R"({"rule_set":["dest-ips"],"outbound":"client-out-0"})")},
         json::array()},
        {"a set without rules leaves no trace inline", &*inline_, listSelection{false, false, {{"none", "block"}}},
         "system", json::array(), json::array()},
        {"actions run block, proxy, direct whatever the binding order", &*inline_,
         listSelection{true, false, {{"work", "direct"}, {"ads", "proxy"}, {"ips", "block"}}}, "dns-x",
         {withIn(R"({"action":"resolve","server":"dns-x","strategy":"prefer_ipv4"})"),
          withIn(R"({"rule_set":["dest-ips"],"action":"reject"})"),
          withIn(R"({"rule_set":["dest-ads"],"outbound":"client-out-0"})"),
          withIn(R"({"domain":["router.example"],"outbound":"list-direct"})"),
          withIn(R"({"rule_set":["dest-work"],"outbound":"list-direct"})")},
         {withIn(R"({"rule_set":["destdns-ads"],"action":"route","server":"dns-x"})"),
          withIn(R"({"domain":["router.example"],"action":"route","server":"system"})"),
          withIn(R"({"rule_set":["destdns-work"],"action":"route","server":"system"})")}},
        {"file mode: fixed lists are rule sets and always resolve", &*file, listSelection{false, true, {}}, "dns-x",
         {withIn(R"({"action":"resolve","server":"dns-x","strategy":"prefer_ipv4"})"),
          withIn(R"({"rule_set":["fixed-block"],"action":"reject"})")},
         {withIn(R"({"rule_set":["dns-fixed-block"],"action":"reject"})")}},
        {"file mode: an empty set still has its rule sets", &*file, listSelection{false, false, {{"none", "proxy"}}},
         "dns-x",
         {withIn(R"({"action":"resolve","server":"dns-x","strategy":"prefer_ipv4"})"),
          withIn(R"({"rule_set":["dest-none"],"outbound":"client-out-0"})")},
         {withIn(R"({"rule_set":["destdns-none"],"action":"route","server":"dns-x"})")}},
        {"a binding to an unknown set adds nothing", &*inline_, listSelection{false, false, {{"gone", "proxy"}}},
         "system", json::array(), json::array()},
    };
    for (const tc& c : cases) {
        // The arguments after the policy are the row's inbounds, its selection, the outbound for
        // proxy matches and the DNS server for its lookups.
        auto out = rowRules(*c.policy, in, c.lists, "client-out-0", c.dnsServer);
        EXPECT_EQ(structure(out.route), c.route) << c.name;
        EXPECT_EQ(structure(out.dns), c.dns) << c.name;
    }
}

TEST(RuleSetFile, NamesTheHotListFileOfATag) {
    EXPECT_EQ(ruleSetFile("dest-work"), "/var/run/ovelix-rule-sets/dest-work.json");
    EXPECT_EQ(ruleSetFile("dns-fixed-block"), "/var/run/ovelix-rule-sets/dns-fixed-block.json");
}

}  // namespace
}  // namespace ovelix::render
