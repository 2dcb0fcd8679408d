#include "config/destination_sets.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/validate.h"
#include "fixtures/destination_sets.h"

namespace ovelix::config {
namespace {

using nlohmann::json;
using fixtures::jsonSet;
using fixtures::structure;
using fixtures::textSet;

// ---- destinationCIDR and mask ----

TEST(DestinationCIDR, AcceptsPrefixesAndBareAddressesAndRefusesZonesAndNames) {
    struct tc {
        std::string in;
        std::string want;  // "" = not ok
    };
    const std::vector<tc> cases = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"192.0.2.7", "192.0.2.7/32"},
        {"::1", "::1/128"},
        {"2001:db8::1/32", "2001:db8::/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1/128"},
        {"fe80::1%eth0", ""},
        {"10.0.0.0/33", ""},
        {"10.0.0.0/08", ""},
        {"01.2.3.4", ""},
        {"example.com", ""},
        {"", ""},
    };
    for (const tc& c : cases) {
        auto p = destinationCIDR(c.in);
        if (c.want.empty()) {
            EXPECT_FALSE(p) << c.in;
        } else {
            ASSERT_TRUE(p) << c.in;
            EXPECT_EQ(p->str(), c.want) << c.in;
        }
    }
}

// ---- text lists ----

TEST(TextList, LinesBecomeRulesByKindInFixedOrder) {
    struct tc {
        std::string name;
        std::string text;
        std::string want;  // rules as JSON, or the error text
    };
    const std::vector<tc> cases = {
        {"mixed kinds, case and comments",
         "Example.COM\n.example.org\nfull:Mixed.Case\n10.1.2.3/8\n::1\n# a comment\n\n",
         R"([{"domain":["Mixed.Case"]},{"domain_suffix":["example.com","example.org"]},)"
         R"({"ip_cidr":["10.0.0.0/8","::1/128"]}])"},
        {"byte-order mark on any line and CR LF ends",
         "\xEF\xBB\xBF" "a.example\r\n\xEF\xBB\xBF" "b.example\r\n",
         R"([{"domain_suffix":["a.example","b.example"]}])"},
        {"every prefix keeps the case of its value",
         "keyword:GooGle\nregexp:^Ads\\.(\ndomain:Sub.Example\nfull:x.example",
         R"([{"domain":["x.example"]},{"domain_suffix":["Sub.Example"]},{"domain_keyword":["GooGle"]},)"
         R"({"domain_regex":["^Ads\\.("]}])"},
        {"duplicates after normalising count once, first wins",
         "a.example\nA.Example\n.a.example\n10.1.2.3/8\n10.0.0.0/8\n",
         R"([{"domain_suffix":["a.example"]},{"ip_cidr":["10.0.0.0/8"]}])"},
        {"white space around lines and a comment after blanks",
         "  a.example \t\n \u3000# note\n\t\n\u00a0b.example\u2003",
         R"([{"domain_suffix":["a.example","b.example"]}])"},
        {"an address after full: is a domain", "full:192.0.2.1",
         R"([{"domain":["192.0.2.1"]}])"},
        {"kelvin sign lowers to k", "\u212A.example", R"([{"domain_suffix":["k.example"]}])"},
        {"dotted capital I lowers to i", "\u0130.example", R"([{"domain_suffix":["i.example"]}])"},
        {"other letters do not lower to ASCII", "\u00C9.example", "规则集 t 第1行域名无效"},
        {"trailing dot allowed", "example.com.", R"([{"domain_suffix":["example.com."]}])"},
        {"only comments and blanks", "# x\n\n  \n", "[]"},
        {"empty keyword", "a.example\nkeyword:", "规则集 t 第2行为空"},
        {"empty regexp", "regexp:", "规则集 t 第1行为空"},
        {"domain: alone", "domain:", "规则集 t 第1行域名无效"},
        {"full: alone", "full:", "规则集 t 第1行域名无效"},
        {"a bare dot", "\n.", "规则集 t 第2行域名无效"},
        {"two leading dots", "..example.com", "规则集 t 第1行域名无效"},
        {"underscore in a domain", "a_b.example", "规则集 t 第1行域名无效"},
        {"value after a prefix is not trimmed", "full: a.example", "规则集 t 第1行域名无效"},
        {"a mark after a leading blank stays", " \xEF\xBB\xBF" "a.example", "规则集 t 第1行域名无效"},
        {"a prefix written in capitals is a plain suffix", "FULL:a.example", "规则集 t 第1行域名无效"},
        {"a CIDR after domain:", "domain:10.0.0.0/8", "规则集 t 第1行域名无效"},
        {"a zone is no address", "fe80::1%eth0", "规则集 t 第1行域名无效"},
        {"line numbers count skipped lines", "a.example\n\n# c\nb..c/", "规则集 t 第4行域名无效"},
    };
    for (const tc& c : cases) {
        auto rules = textListRules("t", c.text);
        if (c.want.starts_with("[")) {
            ASSERT_TRUE(rules) << c.name << ": " << rules.error().text();
            EXPECT_EQ(structure(*rules), json::parse(c.want)) << c.name;
        } else {
            ASSERT_FALSE(rules) << c.name;
            EXPECT_EQ(rules.error().text(), c.want) << c.name;
        }
    }
}

TEST(TextList, HostNameLengthBound) {
    const std::string label(253, 'a');
    EXPECT_TRUE(textListRules("t", label));
    EXPECT_TRUE(textListRules("t", label + "."));
    EXPECT_FALSE(textListRules("t", label + "a"));
    EXPECT_FALSE(textListRules("t", "full:" + label + ".."));
    // keywords have no length rule
    EXPECT_TRUE(textListRules("t", "keyword:" + std::string(10000, 'k')));
}

std::string distinctLines(std::size_t n, std::size_t repeatsEvery = 0) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += "d" + std::to_string(i) + ".example\n";
        if (repeatsEvery && i % repeatsEvery == 0) text += "d0.example\nfull:x.example\n";
    }
    return text;
}

TEST(TextList, AcceptsOneHundredThousandDistinctEntriesAndRefusesOneMore) {
    auto atLimit = textListRules("big", distinctLines(100000));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ((*atLimit)[0].find("domain_suffix")->asArray().size(), 100000u);

    // The entry of "full:" counts as one more distinct entry; its repeats do not.
    EXPECT_TRUE(textListRules("big", distinctLines(99999, 1000)));
    auto over = textListRules("big", distinctLines(100000, 1000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "规则集 big 超过十万条");
}

TEST(TextList, StopsAtTheLimitBeforeReadingTheRest) {
    // A refusal past the limit is reported even when a later line is invalid:
    // nothing after entry 100001 is read.
    auto over = textListRules("big", distinctLines(100001) + "bad_line\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "规则集 big 超过十万条");
}

// Random lines from an alphabet rich in the characters the syntax cares
// about. Whatever a list yields, writing its rules back as prefixed lines
// and reading them again gives the same rules.
TEST(TextList, RandomListsRoundTripThroughTheirPrefixedForm) {
    std::mt19937 rng(20261231);
    const std::vector<std::string> pieces = {
        "a", "Z", "0", "9", "f", ".", "-", "_", ":", "/", "%", " ", "\t", "#", "\r", "\xEF\xBB\xBF", "\u3000",
        "full:", "domain:", "keyword:", "regexp:", "example", "10.1.2.3", "/8", "::1", "2001:db8::", "\u212A"};
    const std::vector<std::pair<std::string, std::string>> prefixOf = {
        {"domain", "full:"}, {"domain_suffix", "domain:"}, {"domain_keyword", "keyword:"},
        {"domain_regex", "regexp:"}, {"ip_cidr", ""}};
    int accepted = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        int lines = 1 + static_cast<int>(rng() % 3);
        for (int l = 0; l < lines; ++l) {
            int len = static_cast<int>(rng() % 6);
            for (int k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
            text += '\n';
        }
        auto rules = textListRules("r", text);
        if (!rules) {
            EXPECT_TRUE(rules.error().text().starts_with("规则集 r 第")) << rules.error().text();
            continue;
        }
        ++accepted;
        std::string again;
        for (const auto& rule : *rules) {
            ASSERT_EQ(rule.asObject().size(), 1u);
            const auto& [kind, values] = *rule.asObject().begin();
            std::string prefix;
            for (const auto& [k, p] : prefixOf)
                if (k == kind) prefix = p;
            for (const auto& v : values.asArray()) again += prefix + v.asString() + "\n";
        }
        auto reread = textListRules("r", again);
        ASSERT_TRUE(reread) << again;
        EXPECT_EQ(structure(*reread), structure(*rules)) << text;
    }
    EXPECT_GT(accepted, 1000);
}

// ---- source sets ----

TEST(DestinationSetRules, SourceJSONIsCheckedRuleByRule) {
    struct tc {
        std::string name;
        std::string content;
        std::string want;  // rules as JSON, or the error text
    };
    const std::string invalid = "规则集 name-s 不是有效的 sing-box source JSON";
    const std::vector<tc> cases = {
        {"version 4 with a domain rule and a logical rule",
         R"({"version":4,"rules":[{"domain":["a.example"]},)"
         R"({"type":"logical","mode":"and","rules":[{"port":[443]},{"domain_suffix":["b.example"]}]}]})",
         R"([{"domain":["a.example"]},{"type":"logical","mode":"and","rules":[{"port":[443]},)"
         R"({"domain_suffix":["b.example"]}]}])"},
        {"every allowed key", R"({"version":1,"rules":[{"mode":"or","type":"default","invert":true,)"
         R"("domain":[],"domain_suffix":[],"domain_keyword":[],"domain_regex":[],"ip_cidr":[],)"
         R"("network":"tcp","protocol":"tls","port":1,"port_range":"1:2"}]})",
         R"([{"mode":"or","type":"default","invert":true,"domain":[],"domain_suffix":[],"domain_keyword":[],)"
         R"("domain_regex":[],"ip_cidr":[],"network":"tcp","protocol":"tls","port":1,"port_range":"1:2"}])"},
        {"keys of the document match without regard to case",
         R"({"VERSION":2,"Rules":[{"domain":["a"]}]})", R"([{"domain":["a"]}])"},
        {"no rules at all", R"({"version":3})", "[]"},
        {"null rules", R"({"version":3,"rules":null})", "[]"},
        {"a repeated rules key decodes onto the earlier list",
         R"({"version":1,"rules":[{"domain":["a"]},{"port":[1]}],"rules":[{"ip_cidr":["192.0.2.0/24"]}]})",
         R"([{"domain":["a"],"ip_cidr":["192.0.2.0/24"]}])"},
        {"version 0", R"({"version":0,"rules":[]})", invalid},
        {"version 5", R"({"version":5,"rules":[]})", invalid},
        {"no version", R"({"rules":[]})", invalid},
        {"fractional version", R"({"version":1.0,"rules":[]})", invalid},
        {"version as text", R"({"version":"1","rules":[]})", invalid},
        {"a bad version before a good one", R"({"version":"x","version":2})", invalid},
        {"not JSON", R"({"version":1,)", invalid},
        {"trailing data", R"({"version":1} x)", invalid},
        {"a list document", R"([{"version":1}])", invalid},
        {"null document", "null", invalid},
        {"rules not a list", R"({"version":1,"rules":{"domain":["a"]}})", invalid},
        {"a rule that is no object", R"({"version":1,"rules":["a"]})", invalid},
        {"an empty rule", R"({"version":1,"rules":[{}]})", "规则集 name-s 含有空匹配规则"},
        {"a null rule", R"({"version":1,"rules":[null]})", "规则集 name-s 含有空匹配规则"},
        {"an unknown key", R"({"version":1,"rules":[{"domain":["a"],"geosite":["x"]}]})",
         "规则集 name-s 不支持字段 geosite"},
        {"an unknown key inside a logical rule",
         R"({"version":1,"rules":[{"type":"logical","rules":[{"process_name":["x"]}]}]})",
         "规则集 name-s 不支持字段 process_name"},
        {"a logical rule with no members", R"({"version":1,"rules":[{"type":"logical","rules":[]}]})",
         "规则集 name-s 的逻辑规则无效"},
        {"a logical rule with null members", R"({"version":1,"rules":[{"rules":null}]})",
         "规则集 name-s 的逻辑规则无效"},
        {"a logical rule holding an object", R"({"version":1,"rules":[{"rules":{"domain":["a"]}}]})",
         "规则集 name-s 的逻辑规则无效"},
        {"a logical rule holding a number", R"({"version":1,"rules":[{"rules":[1]}]})",
         "规则集 name-s 的逻辑规则无效"},
        {"an empty member of a logical rule", R"({"version":1,"rules":[{"rules":[{}]}]})",
         "规则集 name-s 含有空匹配规则"},
    };
    for (const tc& c : cases) {
        auto rules = destinationSetRules(jsonSet("s", c.content));
        if (c.want.starts_with("[")) {
            ASSERT_TRUE(rules) << c.name << ": " << rules.error().text();
            EXPECT_EQ(structure(*rules), json::parse(c.want)) << c.name;
        } else {
            ASSERT_FALSE(rules) << c.name;
            EXPECT_EQ(rules.error().text(), c.want) << c.name;
        }
    }
}

TEST(DestinationSetRules, NestingPastTheDecoderLimitIsInvalidJSON) {
    std::string content = R"({"version":1,"rules":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    auto rules = destinationSetRules(jsonSet("deep", content));
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().text(), "规则集 name-deep 不是有效的 sing-box source JSON");
}

TEST(DestinationSetRules, MutatedSourceJSONGivesRulesOrOneOfTheSetMessages) {
    const std::string base =
        R"({"version":2,"rules":[{"domain":["a"]},{"type":"logical","rules":[{"port":[1]},{"ip_cidr":["::/0"]}]}]})";
    const std::string chars = "{}[]\",:0123456789 aeilnrsuv_";
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        std::string content = base;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % content.size();
            switch (rng() % 3) {
            case 0: content[at] = chars[rng() % chars.size()]; break;
            case 1: content.erase(at, 1 + rng() % 3); break;
            default: content.insert(at, 1, chars[rng() % chars.size()]); break;
            }
            if (content.empty()) content = "{";
        }
        auto rules = destinationSetRules(jsonSet("m", content));
        if (rules) {
            EXPECT_TRUE(destinationSetRules(jsonSet("m", ovelix::json::encode(ovelix::json::Object{
                {"version", 1}, {"rules", *rules}})))) << content;
            continue;
        }
        EXPECT_TRUE(rules.error().text().starts_with("规则集 name-m ")) << rules.error().text();
    }
}

TEST(DestinationSetRules, FormatDecidesTheParserAndEmptyContentHasNoRules) {
    destinationSet s = textSet("s", "");
    for (std::string format : {"", "text", "json", "yaml"}) {
        s.Format = format;
        auto rules = destinationSetRules(s);
        ASSERT_TRUE(rules) << format;
        EXPECT_TRUE(rules->empty()) << format;
    }
    s.Content = "a.example";
    s.Format = "yaml";
    auto bad = destinationSetRules(s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "规则集 name-s 格式无效");
    s.Format = "text";
    EXPECT_TRUE(destinationSetRules(s));
    s.Format = "json";
    EXPECT_FALSE(destinationSetRules(s));
}

// ---- validation ----

config baseConfig() {
    config c;
    c.RuleSets = {textSet("work", "a.example\n192.0.2.0/24"), textSet("empty", "")};
    return c;
}

rule proxyRule(std::optional<listSelection> lists) {
    rule r;
    r.Source = "192.0.2.10";
    r.Mode = "socks";
    r.Lists = std::move(lists);
    return r;
}

TEST(ValidateDestinationSets, RefusesBadSetsAndSelectionsWithTheirMessages) {
    struct tc {
        std::string name;
        std::function<void(config&)> change;
        std::string want;  // "" = valid
    };
    auto withRule = [](std::optional<listSelection> lists, std::string mode = "socks") {
        return [lists, mode](config& c) {
            auto r = proxyRule(lists);
            r.Mode = mode;
            c.mutableRules().push_back(r);
        };
    };
    auto bindings = [](std::size_t n) {
        listSelection s;
        for (std::size_t i = 0; i < n; ++i) s.Rules.push_back({"s" + std::to_string(i), "block"});
        return s;
    };
    auto manySets = [](std::size_t n) {
        return [n](config& c) {
            c.RuleSets.clear();
            for (std::size_t i = 0; i < n; ++i) c.RuleSets.push_back(textSet("s" + std::to_string(i), ""));
        };
    };
    const std::vector<tc> cases = {
        {"base", [](config&) {}, ""},
        {"64 sets", manySets(64), ""},
        {"65 sets", manySets(65), "规则集不能超过64份"},
        {"id with a dash", [](config& c) { c.RuleSets[0].ID = "a-b"; }, "规则集名称或ID无效"},
        {"16-character id", [](config& c) { c.RuleSets[0].ID = std::string(16, 'a'); }, "规则集名称或ID无效"},
        {"15-character id", [](config& c) { c.RuleSets[0].ID = std::string(15, 'a'); }, ""},
        {"repeated id", [](config& c) { c.RuleSets[1].ID = "work"; }, "规则集名称或ID无效"},
        {"blank name", [](config& c) { c.RuleSets[0].Name = " \u3000\t"; }, "规则集名称或ID无效"},
        {"name of 121 bytes", [](config& c) { c.RuleSets[0].Name = std::string(121, 'n'); },
         "规则集名称或ID无效"},
        {"name of 120 bytes", [](config& c) { c.RuleSets[0].Name = std::string(120, 'n'); }, ""},
        {"content of 4 MiB", [](config& c) { c.RuleSets[1].Content = "#" + std::string(4194303, 'x'); }, ""},
        {"content over 4 MiB", [](config& c) { c.RuleSets[1].Content = "#" + std::string(4194304, 'x'); },
         "单份规则集最大4MiB，总计最大8MiB"},
        {"total of 8 MiB",
         [](config& c) {
             c.RuleSets = {textSet("a", "#" + std::string(4194303, 'x')), textSet("b", "#" + std::string(4194303, 'x'))};
         },
         ""},
        {"total over 8 MiB",
         [](config& c) {
             c.RuleSets = {textSet("a", "#" + std::string(4194303, 'x')), textSet("b", "#" + std::string(4194303, 'x')),
                           textSet("c", "#")};
         },
         "单份规则集最大4MiB，总计最大8MiB"},
        {"ftp URL", [](config& c) { c.RuleSets[0].URL = "ftp://lists.example/a"; }, "规则集 name-work URL无效"},
        {"URL without host", [](config& c) { c.RuleSets[0].URL = "https:///a"; }, "规则集 name-work URL无效"},
        {"URL with a space in the host", [](config& c) { c.RuleSets[0].URL = "http://a b/"; },
         "规则集 name-work URL无效"},
        {"URL in capitals", [](config& c) { c.RuleSets[0].URL = "HTTPS://Lists.Example:8443/a?b#c"; }, ""},
        {"auto refresh with a bad time",
         [](config& c) {
             c.RuleSets[0].URL = "https://lists.example/a";
             c.RuleSets[0].Auto = true;
             c.RuleSets[0].UpdateTime = "2400";
         },
         "订阅 \"name-work\" 的更新时间格式为 HHMM，例如 0405"},
        {"auto refresh without a URL",
         [](config& c) {
             c.RuleSets[0].Auto = true;
             c.RuleSets[0].UpdateTime = "0405";
         },
         "invalid subscription \"name-work\""},
        {"auto refresh complete",
         [](config& c) {
             c.RuleSets[0].URL = "http://lists.example/a";
             c.RuleSets[0].Auto = true;
             c.RuleSets[0].UpdateTime = "0405";
         },
         ""},
        {"content that does not parse", [](config& c) { c.RuleSets[1].Content = "a.example\nkeyword:"; },
         "规则集 name-empty 第2行为空"},
        {"a row without lists", withRule(std::nullopt), ""},
        {"64 bindings",
         [&](config& c) {
             manySets(64)(c);
             withRule(bindings(64))(c);
         },
         ""},
        {"65 bindings",
         [&](config& c) {
             manySets(64)(c);
             withRule(bindings(65))(c);
         },
         "每行最多选择64份列表"},
        {"unknown set", withRule(listSelection{false, false, {{"nope", "block"}}}), "列表不存在或重复选择: nope"},
        {"set bound twice", withRule(listSelection{false, false, {{"work", "block"}, {"work", "direct"}}}),
         "列表不存在或重复选择: work"},
        {"unknown action", withRule(listSelection{false, false, {{"work", "drop"}}}), "列表 work 的处理动作无效"},
        {"proxy to a loaded set", withRule(listSelection{false, false, {{"work", "proxy"}}}), ""},
        {"proxy to an empty set from a proxying row", withRule(listSelection{false, false, {{"empty", "proxy"}}}),
         "设为强制代理的列表 name-empty 尚未加载"},
        {"proxy to an empty set from a direct row",
         withRule(listSelection{false, false, {{"empty", "proxy"}}}, "direct"), ""},
        {"proxy to an empty set from a bypass row",
         [](config& c) {
             auto r = proxyRule(listSelection{false, false, {{"empty", "proxy"}}});
             r.Bypass = true;
             c.mutableRules().push_back(r);
         },
         ""},
        {"proxy to an empty set in a disabled configuration",
         [&](config& c) {
             c.Disabled = true;
             withRule(listSelection{false, false, {{"empty", "proxy"}}})(c);
         },
         ""},
        {"block and direct to an empty set", withRule(listSelection{true, true, {{"empty", "block"}}}), ""},
        {"forward with a node binds an empty set for proxy",
         [](config& c) {
             forward f;
             f.Node = "n1";
             f.Lists = listSelection{false, false, {{"empty", "proxy"}}};
             c.Forwards.push_back(f);
         },
         "设为强制代理的列表 name-empty 尚未加载"},
        {"forward without a node binds an empty set for proxy",
         [](config& c) {
             forward f;
             f.Lists = listSelection{false, false, {{"empty", "proxy"}}};
             c.Forwards.push_back(f);
         },
         ""},
        {"disabled forward binds an empty set for proxy",
         [](config& c) {
             forward f;
             f.Node = "n1";
             f.Disabled = true;
             f.Lists = listSelection{false, false, {{"empty", "proxy"}}};
             c.Forwards.push_back(f);
         },
         ""},
        {"access rows are checked before forwards",
         [](config& c) {
             forward f;
             f.Lists = listSelection{false, false, {{"gone", "block"}}};
             c.Forwards.push_back(f);
             c.mutableRules().push_back(proxyRule(listSelection{false, false, {{"first", "block"}}}));
         },
         "列表不存在或重复选择: first"},
    };
    for (const tc& c : cases) {
        config cfg = baseConfig();
        c.change(cfg);
        auto st = validateDestinationSets(cfg);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().text(), c.want) << c.name;
        }
    }
}

TEST(ValidateDestinationSets, ContentLimitsAreCheckedBeforeParsing) {
    // An over-sized set is refused for its size even though parsing it would
    // also fail: the parse never runs.
    config c;
    c.RuleSets = {textSet("big", std::string(4194305, '_'))};
    auto st = validateDestinationSets(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "单份规则集最大4MiB，总计最大8MiB");
}

}  // namespace
}  // namespace ovelix::config
