// Lists far past their limits, or full of elements validation refuses, are
// refused with validation's own message while decoding holds no more than a
// limit's worth of them: memory stays bounded by the limits, not by the file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/config_json.h"

namespace ovelix::config {
namespace {

std::string repeated(std::string_view element, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += element;
    }
    return out;
}

struct boundCase {
    const char* name;
    std::string file;
    std::string error;
    std::function<std::size_t(const config&)> kept;
    std::size_t keptCount;
};

TEST(DecodeBounds, OversizedListsAreRefusedWithValidationsMessageHoldingALimitsWorth) {
    const std::size_t many = 100000;
    const std::string start = R"({"lan":"br-lan","rules":[],)";
    const boundCase cases[] = {
        {"nodes", start + R"("nodes":[)" + repeated("{}", many) + "]}",
         "invalid LAN device, firewall zone or more than 256 rules", [](const config& c) { return c.Nodes.size(); }, 257},
        {"rules", R"({"lan":"br-lan","rules":[)" + repeated("null", many) + "]}",
         "invalid LAN device, firewall zone or more than 256 rules", [](const config& c) { return c.rules().size(); }, 257},
        {"forwards", start + R"("forwards":[)" + repeated("{}", many) + "]}",
         "invalid LAN device, firewall zone or more than 256 rules", [](const config& c) { return c.Forwards.size(); }, 257},
        {"wireless", start + R"("wireless":[)" + repeated("{}", many) + "]}", "无线管理最多 256 条",
         [](const config& c) { return c.Wireless.size(); }, 257},
        {"block list", start + R"("block_list":[)" + repeated(R"("")", many) + "]}", "too many destination list entries",
         [](const config& c) { return c.BlockList.size(); }, 257},
        {"direct list", start + R"("direct_list":[)" + repeated(R"("")", many) + "]}", "too many destination list entries",
         [](const config& c) { return c.DirectList.size(); }, 257},
        {"rule sets", start + R"("rule_sets":[)" + repeated("{}", many) + "]}", "规则集不能超过64份",
         [](const config& c) { return c.RuleSets.size(); }, 65},
        {"subscriptions", start + R"("subscriptions":[)" + repeated("{}", many) + "]}", "too many subscriptions",
         [](const config& c) { return c.Subscriptions.size(); }, 33},
        {"bindings of a row",
         R"({"lan":"br-lan","rules":[{"source":"192.0.2.1","mode":"direct","lists":{"rules":[)" + repeated("{}", many) +
             "]}}]}",
         "每行最多选择64份列表", [](const config& c) { return c.rules().at(0).Lists->Rules.size(); }, 65},
        // Users have no limit: validation refuses the first bad one, and
        // nothing after it is kept.
        {"users", start + R"("users":[{"id":"u1","username":"a","password":"b"},)" + repeated("{}", many) + "]}",
         "代理转发用户 \"\" 的用户名、密码或 ID 无效", [](const config& c) { return c.Users.size(); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decodeConfig(c.file);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->text(), c.error);
        EXPECT_EQ(c.kept(d.value), c.keptCount);
    }
}

TEST(DecodeBounds, TypeErrorsPastTheKeptElementsAreStillFound) {
    const std::string file =
        R"({"lan":"br-lan","rules":[],"nodes":[)" + repeated("{}", 1000) + R"(,{"port":"1080"}]})";
    auto d = decodeConfig(file);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text(), "json: cannot unmarshal string into Go struct field node.nodes.port of type int");
    EXPECT_EQ(d.value.Nodes.size(), 257u);
}

TEST(DecodeBounds, ListsWithinTheirLimitsAndGoodUsersAreKeptWhole) {
    std::string users;
    for (int i = 0; i < 1000; ++i) users += (i ? "," : "") + fmt::format(R"({{"id":"u{}","username":"a","password":"b"}})", i);
    const std::string file = R"({"lan":"br-lan","rules":[],"block_list":[)" + repeated(R"("a.example")", 256) +
                             R"(],"users":[)" + users + "]}";
    auto d = decodeConfig(file);
    EXPECT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.value.BlockList.size(), 256u);
    EXPECT_EQ(d.value.Users.size(), 1000u);
}

// A save sends users back without their passwords (it keeps the stored
// ones): such a user must not end the list for the users after it.
TEST(DecodeBounds, AUserWithoutPasswordKeepsTheUsersAfterIt) {
    config c;
    ASSERT_TRUE(json::unmarshal(R"({"users":[{"id":"a","username":"x"},{"id":"b","username":"y","password":"p"},)"
                                R"({"id":"c","username":""},{"id":"d","username":"z","password":"p"}]})",
                                c));
    ASSERT_EQ(c.Users.size(), 3u);
    EXPECT_EQ(c.Users[1].ID, "b");
}

}  // namespace
}  // namespace ovelix::config
