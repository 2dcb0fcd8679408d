// A text list of names crafted to collide in the standard library's string
// hash must cost what any list of its size costs: the de-duplication table is
// keyed per process, so the crafted names spread like any others.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/destination_sets.h"
#include "config/distinct_entries.h"
#include "support/colliding_names.h"

namespace ovelix::config {
namespace {

using test::collidingNames;


TEST(DistinctEntries, NamesCraftedToCollideInTheStandardHashSpreadOut) {
    const auto names = collidingNames(20000);
    const std::size_t standard = std::hash<std::string_view>{}(names.front());
    std::size_t colliding = 0;
    for (const auto& n : names) colliding += std::hash<std::string_view>{}(n) == standard;
    ASSERT_EQ(colliding, names.size()) << "the generator no longer makes collisions";

    distinctEntries<1> entries;
    for (const auto& n : names) entries.insert(0, n);
    for (const auto& n : names) entries.insert(0, n);  // every one again: found, not added
    EXPECT_EQ(entries.count, names.size());
    EXPECT_EQ(entries.values[0], names);
    // At half load a well spread table walks a few dozen slots at worst; the
    // unkeyed hash walked one run as long as the list.
    EXPECT_LT(entries.longestProbe, 200u);
}

TEST(DistinctEntries, CraftedKeywordListKeepsItsEntriesInFirstSeenOrder) {
    const auto names = collidingNames(5000);
    std::string text;
    for (const auto& n : names) text += "keyword:" + n + "\n";
    text += "keyword:" + names[7] + "\n";
    auto rules = textListRules("crafted", text);
    ASSERT_TRUE(rules) << rules.error().text();
    ASSERT_EQ(rules->size(), 1u);
    const json::Value* keywords = (*rules)[0].find("domain_keyword");
    ASSERT_TRUE(keywords && keywords->isArray());
    ASSERT_EQ(keywords->asArray().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(keywords->asArray()[i].asString(), names[i]);
}

}  // namespace
}  // namespace ovelix::config
