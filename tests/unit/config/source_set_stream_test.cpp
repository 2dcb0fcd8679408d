// Source rule sets are checked rule by rule, each parsed from its own bytes;
// what they accept and refuse, and the messages, are those of decoding the
// whole document.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "config/destination_sets.h"

namespace ovelix::config {
namespace {

TEST(SourceSets, RuleByRuleReadingKeepsTheVerdictsOfTheWholeDocument) {
    struct setCase {
        const char* content;
        std::string error;   // empty: accepted
        std::string rules;   // the rules, compact, when accepted
    };
    const std::string invalid = "规则集 S 不是有效的 sing-box source JSON";
    const setCase cases[] = {
        {R"({"version":3,"rules":[{"domain":["a"]},{"type":"logical","mode":"and","rules":[{"port":[1]},{"domain":["b"]}]}]})",
         "", R"([{"domain":["a"]},{"mode":"and","rules":[{"port":[1]},{"domain":["b"]}],"type":"logical"}])"},
        {R"({"version":3,"rules":[{"type":"logical","mode":"and","rules":[{"port":[1]},null]}]})", "规则集 S 含有空匹配规则", ""},
        {R"({"version":3,"rules":null})", "", "[]"},
        {R"({"version":3})", "", "[]"},
        // A number beyond float64 anywhere makes the document undecodable.
        {R"({"version":3,"x":[1e400],"rules":[{"domain":["a"]}]})", invalid, ""},
        {R"({"version":3,"rules":[{"port":[1e400]}]})", invalid, ""},
        // A bad element is found before an empty rule that comes earlier.
        {R"({"version":3,"rules":[{},7]})", invalid, ""},
        {R"({"version":3,"rules":[{},{"domain":["a"]}]})", "规则集 S 含有空匹配规则", ""},
        {R"({"version":3,"rules":[null]})", "规则集 S 含有空匹配规则", ""},
        {R"({"version":3,"rules":[{"domain":["a"]},{"Domain":["b"]}]})", "规则集 S 不支持字段 Domain", ""},
        {R"({"version":3,"rules":[{"type":"logical","rules":[]}]})", "规则集 S 的逻辑规则无效", ""},
        {R"({"version":3,"rules":{}})", invalid, ""},
        {R"({"version":5,"rules":[]})", invalid, ""},
        {R"(null)", invalid, ""},
        {R"([])", invalid, ""},
        // A repeated key, in any case, decodes onto the list before it.
        {R"({"version":1,"Rules":[{"domain":["x"]}],"rules":[{"invert":true}]})", "",
         R"([{"domain":["x"],"invert":true}])"},
        {R"({"version":1,"rules":[{"domain":["x"]},{"port":[2]}],"RULES":[{"port":[1]}]})", "",
         R"([{"domain":["x"],"port":[1]}])"},
        // An empty or null list drops what came before; a null element empties its rule.
        {R"({"version":1,"rules":[{"domain":["x"]},{"port":[2]}],"rules":[],"Rules":[{"port":[1]}]})", "",
         R"([{"port":[1]}])"},
        {R"({"version":1,"rules":[{"domain":["x"]}],"RULES":[null]})", "规则集 S 含有空匹配规则", ""},
        // A rule's own faults come in the order of its keys, before any in its
        // nested rules; those come in the order of the list.
        {R"({"version":3,"rules":[{"zz":1,"rules":[]}]})", "规则集 S 的逻辑规则无效", ""},
        {R"({"version":3,"rules":[{"rules":[],"aa":1}]})", "规则集 S 不支持字段 aa", ""},
        {R"({"version":3,"rules":[{"zz":1,"type":"logical","rules":[{"Domain":[1]}]}]})", "规则集 S 不支持字段 zz", ""},
        {R"({"version":3,"rules":[{"type":"logical","rules":[{"type":"logical","rules":[{"x":1}]},null]}]})",
         "规则集 S 不支持字段 x", ""},
        {R"({"version":3,"rules":[{"type":"logical","rules":[{"port":[1]},7]}]})", "规则集 S 的逻辑规则无效", ""},
        // Within a rule, a repeated key replaces the value before it, faults and all.
        {R"({"version":3,"rules":[{"type":"logical","rules":[null],"rules":[{"domain":["a"]}]}]})", "",
         R"([{"rules":[{"domain":["a"]}],"type":"logical"}])"},
        {R"({"version":3,"rules":[{"type":"logical","rules":[{"domain":["a"]}],"rules":7}]})",
         "规则集 S 的逻辑规则无效", ""},
        // Values of other keys are not rules, whatever they hold.
        {R"({"version":3,"rules":[{"domain":[{"rules":null,"x":[{}]}],"port":{"rules":[]}}]})", "",
         R"([{"domain":[{"rules":null,"x":[{}]}],"port":{"rules":[]}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        destinationSet set;
        set.ID = "s";
        set.Name = "S";
        set.Format = "json";
        set.Content = c.content;
        auto rules = destinationSetRules(set);
        if (!c.error.empty()) {
            ASSERT_FALSE(rules);
            EXPECT_EQ(rules.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(rules) << rules.error().text();
        EXPECT_EQ(json::encode(json::Value(*rules)), c.rules);
        std::size_t visited = 0;
        ASSERT_TRUE(forEachSetRule(set, [&](json::Value&&) { ++visited; }));
        EXPECT_EQ(visited, rules->size());
    }
}

}  // namespace
}  // namespace ovelix::config
