#include "render/rule_sets.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/validate.h"

namespace ovelix::render {
namespace {

using nlohmann::json;
using config::destinationSet;
using config::listBinding;
using config::listSelection;

json structure(const ovelix::json::Value& v) { return json::parse(ovelix::json::encode(v)); }
json structure(const ovelix::json::Array& v) { return structure(ovelix::json::Value(v)); }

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

destinationSet textSet(std::string id, std::string content) {
    destinationSet s;
    s.ID = id;
    s.Name = "name-" + id;
    s.Content = std::move(content);
    return s;
}

destinationSet jsonSet(std::string id, std::string content) {
    destinationSet s = textSet(std::move(id), std::move(content));
    s.Format = "json";
    return s;
}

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

TEST(Mask, AbsentSelectionMeansBothFixedListsAndBindingsSetBitFour) {
    EXPECT_EQ(mask(std::nullopt), 0x3);
    EXPECT_EQ(mask(listSelection{}), 0);
    EXPECT_EQ(mask(listSelection{true, false, {}}), 0x1);
    EXPECT_EQ(mask(listSelection{false, true, {}}), 0x2);
    EXPECT_EQ(mask(listSelection{true, true, {{"a", "proxy"}}}), 0x7);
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

TEST(DestinationSetRules, DeeplyNestedLogicalRulesUpToTheDecoderLimitAreChecked) {
    std::string content = R"({"version":1,"rules":)";
    // Close to the decoder's nesting limit of 10000.
    const int depth = 4990;
    for (int i = 0; i < depth; ++i) content += R"([{"type":"logical","rules":)";
    content += R"([{"domain":["a"]}])";
    for (int i = 0; i < depth; ++i) content += "}]";
    content += "}";
    auto rules = destinationSetRules(jsonSet("deep", content));
    ASSERT_TRUE(rules) << rules.error().text();
    EXPECT_EQ(domainOnlyRules(*rules).size(), 1u);

    config::config c;
    c.RuleSets = {jsonSet("deep", content)};
    auto policy = compileDestinationPolicy(c);
    ASSERT_TRUE(policy) << policy.error().text();
    EXPECT_FALSE(policy->needsResolve.contains("set-deep"));
    EXPECT_EQ(policy->dnsSets.at("dest-deep"), "destdns-deep");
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

TEST(DomainOnlyRules, KeepsRulesMatchingOnDomainsOnly) {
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

// ---- validation ----

config::config baseConfig() {
    config::config c;
    c.RuleSets = {textSet("work", "a.example\n192.0.2.0/24"), textSet("empty", "")};
    return c;
}

config::rule proxyRule(std::optional<listSelection> lists) {
    config::rule r;
    r.Source = "192.0.2.10";
    r.Mode = "socks";
    r.Lists = std::move(lists);
    return r;
}

TEST(ValidateDestinationSets, RefusesBadSetsAndSelectionsWithTheirMessages) {
    struct tc {
        std::string name;
        std::function<void(config::config&)> change;
        std::string want;  // "" = valid
    };
    auto withRule = [](std::optional<listSelection> lists, std::string mode = "socks") {
        return [lists, mode](config::config& c) {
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
        return [n](config::config& c) {
            c.RuleSets.clear();
            for (std::size_t i = 0; i < n; ++i) c.RuleSets.push_back(textSet("s" + std::to_string(i), ""));
        };
    };
    const std::vector<tc> cases = {
        {"base", [](config::config&) {}, ""},
        {"64 sets", manySets(64), ""},
        {"65 sets", manySets(65), "规则集不能超过64份"},
        {"id with a dash", [](config::config& c) { c.RuleSets[0].ID = "a-b"; }, "规则集名称或ID无效"},
        {"16-character id", [](config::config& c) { c.RuleSets[0].ID = std::string(16, 'a'); }, "规则集名称或ID无效"},
        {"15-character id", [](config::config& c) { c.RuleSets[0].ID = std::string(15, 'a'); }, ""},
        {"repeated id", [](config::config& c) { c.RuleSets[1].ID = "work"; }, "规则集名称或ID无效"},
        {"blank name", [](config::config& c) { c.RuleSets[0].Name = " \u3000\t"; }, "规则集名称或ID无效"},
        {"name of 121 bytes", [](config::config& c) { c.RuleSets[0].Name = std::string(121, 'n'); },
         "规则集名称或ID无效"},
        {"name of 120 bytes", [](config::config& c) { c.RuleSets[0].Name = std::string(120, 'n'); }, ""},
        {"content of 4 MiB", [](config::config& c) { c.RuleSets[1].Content = "#" + std::string(4194303, 'x'); }, ""},
        {"content over 4 MiB", [](config::config& c) { c.RuleSets[1].Content = "#" + std::string(4194304, 'x'); },
         "单份规则集最大4MiB，总计最大8MiB"},
        {"total of 8 MiB",
         [](config::config& c) {
             c.RuleSets = {textSet("a", "#" + std::string(4194303, 'x')), textSet("b", "#" + std::string(4194303, 'x'))};
         },
         ""},
        {"total over 8 MiB",
         [](config::config& c) {
             c.RuleSets = {textSet("a", "#" + std::string(4194303, 'x')), textSet("b", "#" + std::string(4194303, 'x')),
                           textSet("c", "#")};
         },
         "单份规则集最大4MiB，总计最大8MiB"},
        {"ftp URL", [](config::config& c) { c.RuleSets[0].URL = "ftp://lists.example/a"; }, "规则集 name-work URL无效"},
        {"URL without host", [](config::config& c) { c.RuleSets[0].URL = "https:///a"; }, "规则集 name-work URL无效"},
        {"URL with a space in the host", [](config::config& c) { c.RuleSets[0].URL = "http://a b/"; },
         "规则集 name-work URL无效"},
        {"URL in capitals", [](config::config& c) { c.RuleSets[0].URL = "HTTPS://Lists.Example:8443/a?b#c"; }, ""},
        {"auto refresh with a bad time",
         [](config::config& c) {
             c.RuleSets[0].URL = "https://lists.example/a";
             c.RuleSets[0].Auto = true;
             c.RuleSets[0].UpdateTime = "2400";
         },
         "订阅 \"name-work\" 的更新时间格式为 HHMM，例如 0405"},
        {"auto refresh without a URL",
         [](config::config& c) {
             c.RuleSets[0].Auto = true;
             c.RuleSets[0].UpdateTime = "0405";
         },
         "invalid subscription \"name-work\""},
        {"auto refresh complete",
         [](config::config& c) {
             c.RuleSets[0].URL = "http://lists.example/a";
             c.RuleSets[0].Auto = true;
             c.RuleSets[0].UpdateTime = "0405";
         },
         ""},
        {"content that does not parse", [](config::config& c) { c.RuleSets[1].Content = "a.example\nkeyword:"; },
         "规则集 name-empty 第2行为空"},
        {"a row without lists", withRule(std::nullopt), ""},
        {"64 bindings",
         [&](config::config& c) {
             manySets(64)(c);
             withRule(bindings(64))(c);
         },
         ""},
        {"65 bindings",
         [&](config::config& c) {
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
         [](config::config& c) {
             auto r = proxyRule(listSelection{false, false, {{"empty", "proxy"}}});
             r.Bypass = true;
             c.mutableRules().push_back(r);
         },
         ""},
        {"proxy to an empty set in a disabled configuration",
         [&](config::config& c) {
             c.Disabled = true;
             withRule(listSelection{false, false, {{"empty", "proxy"}}})(c);
         },
         ""},
        {"block and direct to an empty set", withRule(listSelection{true, true, {{"empty", "block"}}}), ""},
        {"forward with a node binds an empty set for proxy",
         [](config::config& c) {
             config::forward f;
             f.Node = "n1";
             f.Lists = listSelection{false, false, {{"empty", "proxy"}}};
             c.Forwards.push_back(f);
         },
         "设为强制代理的列表 name-empty 尚未加载"},
        {"forward without a node binds an empty set for proxy",
         [](config::config& c) {
             config::forward f;
             f.Lists = listSelection{false, false, {{"empty", "proxy"}}};
             c.Forwards.push_back(f);
         },
         ""},
        {"disabled forward binds an empty set for proxy",
         [](config::config& c) {
             config::forward f;
             f.Node = "n1";
             f.Disabled = true;
             f.Lists = listSelection{false, false, {{"empty", "proxy"}}};
             c.Forwards.push_back(f);
         },
         ""},
        {"access rows are checked before forwards",
         [](config::config& c) {
             config::forward f;
             f.Lists = listSelection{false, false, {{"gone", "block"}}};
             c.Forwards.push_back(f);
             c.mutableRules().push_back(proxyRule(listSelection{false, false, {{"first", "block"}}}));
         },
         "列表不存在或重复选择: first"},
    };
    for (const tc& c : cases) {
        config::config cfg = baseConfig();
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
    config::config c;
    c.RuleSets = {textSet("big", std::string(4194305, '_'))};
    auto st = validateDestinationSets(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "单份规则集最大4MiB，总计最大8MiB");
}

// ---- compilation ----

config::config smallConfig(bool fileMode) {
    config::config c;
    c.fileRuleSets = fileMode;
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
    auto local = [](std::string tag) {
        return json{{"type", "local"}, {"tag", tag}, {"format", "source"},
                    {"path", "/var/run/ovelix-rule-sets/" + tag + ".json"}};
    };
    json defs = json::array();
    for (std::string id : {"work", "ads", "ips", "none"}) {
        defs.push_back(local("dest-" + id));
        defs.push_back(local("destdns-" + id));
    }
    for (std::string name : {"block", "direct"}) {
        defs.push_back(local("fixed-" + name));
        defs.push_back(local("dns-fixed-" + name));
    }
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
    for (std::string id : {std::string("../etc"), std::string("a-b"), std::string(16, 'a')}) {
        config::config c = smallConfig(true);
        c.RuleSets[0].ID = id;
        auto policy = compileDestinationPolicy(c);
        ASSERT_FALSE(policy) << id;
        EXPECT_EQ(policy.error().text(), "invalid rule-set ID \"" + id + "\"") << id;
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
        ASSERT_EQ(ovelix::json::encode(ovelix::json::Value(*rules)).find("\"ip_cidr\"") != std::string::npos, c.resolve)
            << c.name;
        config::config cfg;
        cfg.RuleSets = {c.set};
        auto policy = compileDestinationPolicy(cfg);
        ASSERT_TRUE(policy) << c.name << ": " << policy.error().text();
        EXPECT_EQ(policy->needsResolve.contains("set-s"), c.resolve) << c.name;
    }
}

// ---- row rules ----

TEST(RowRules, OrderAndShapeOfRouteAndDNSRules) {
    auto inline_ = compileDestinationPolicy(smallConfig(false));
    auto file = compileDestinationPolicy(smallConfig(true));
    ASSERT_TRUE(inline_ && file);
    const std::vector<std::string> in = {"client-in-0", "dns-in-client-in-0-v4"};
    const json inbound = {"client-in-0", "dns-in-client-in-0-v4"};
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
