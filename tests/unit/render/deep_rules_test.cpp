// Logical rules nest as deep as the JSON parser allows. Checking and
// rendering the deepest valid rule set costs no call stack per level: both
// run on a thread with the 128 KiB stack the router's C library gives.
#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/destination_sets.h"
#include "render/rule_sets.h"
#include "render/sing_box.h"

namespace ovelix::render {
namespace {

// Runs `work` on a thread of its own with a stack of `bytes`.
void onSmallStack(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto run = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// A source rule set whose one rule is `levels` logical rules deep around
// `leaf`. Each level is two JSON levels (its object and its "rules" list).
std::string nestedSet(int levels, const std::string& leaf) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += R"({"type":"logical","mode":"and","rules":[)";
        close += "]}";
    }
    return R"({"version":3,"rules":[)" + open + leaf + close + "]}";
}

// The document nests 2 + 2 * levels + 2 deep with the leaf's list: 10000
// levels, the parser's limit, at 4998.
constexpr int deepest = 4998;

config::config deepConfig(int levels) {
    config::config c;
    c.LAN = "br-lan";
    c.RuleSets = {
        {"domains", "Domains", "json", nestedSet(levels, R"({"domain":["a.example"]})"), "", "", false, "", 0},
        {"prefixes", "Prefixes", "json", nestedSet(levels, R"({"ip_cidr":["192.0.2.0/24"]})"), "", "", false, "", 0},
    };
    config::rule r;
    r.Source = "192.0.2.10";
    r.Mode = "socks";
    r.Server = "198.51.100.1";
    r.Port = 1080;
    r.Lists = config::listSelection{true, true, {{"domains", "proxy"}, {"prefixes", "direct"}}};
    c.mutableRules().push_back(r);
    return c;
}

TEST(DeepRules, TheDeepestValidRuleSetValidatesAndRendersOnA128KiBStack) {
    const std::string file = config::encodeConfigIndent(deepConfig(deepest)) + "\n";
    std::optional<Error> decodeError;
    std::size_t documentBytes = 0, definitions = 0;
    std::optional<Error> renderError;
    onSmallStack(128 * 1024, [&] {
        auto decoded = config::decodeConfig(file);
        decodeError = decoded.error;
        if (decoded.error) return;
        auto policy = compileDestinationPolicy(decoded.value);
        if (!policy) {
            renderError = policy.error();
            return;
        }
        definitions = policy->ruleSetDefinitions.size();
        auto doc = singBox(decoded.value);
        if (!doc) renderError = doc.error();
        else documentBytes = doc->json.size();
    });
    ASSERT_FALSE(decodeError) << decodeError->text();
    ASSERT_FALSE(renderError) << renderError->text();
    // Both sets inline, and the domain set's DNS copy with its whole depth.
    EXPECT_EQ(definitions, 3u);
    EXPECT_GT(documentBytes, 3 * deepest * std::string_view(R"({"mode":"and","rules":[]})").size());
}

TEST(DeepRules, OneLevelMoreIsRefusedAsNoSourceJSON) {
    auto decoded = config::decodeConfig(config::encodeConfig(deepConfig(deepest + 1)));
    ASSERT_TRUE(decoded.error);
    EXPECT_EQ(decoded.error->text(), "规则集 Domains 不是有效的 sing-box source JSON");
}

}  // namespace
}  // namespace ovelix::render
