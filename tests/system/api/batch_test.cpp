// Batches and the one-item switches of the API through the CGI driver in a
// sandboxed router whose saves take the stopped road: all or nothing, one
// save, every refusal with its status and text.
#include <fmt/format.h>

#include "config/config.h"
#include "config/derived.h"
#include "system/api/fixture.h"

namespace ovelix::test::apitest {
namespace {

// `n` users u0, u1, ... and two subscriptions due for updates.
std::string withUsers(int n) {
    // Both subscriptions start with auto set, so a disable has something to clear on each of them.
    json c = json::parse(R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[],"subscriptions":[)"
                         R"({"id":"s1","name":"A","url":"https://192.0.2.5/a","auto":true,"update_time":"0405"},)"
                         R"({"id":"s2","name":"B","url":"https://192.0.2.5/b","auto":true,"update_time":"0405"}]})");
    // Set to an array before the loop, so that n of 0 gives an empty list and not a missing
    // member.
    c["users"] = json::array();
    for (int i = 0; i < n; ++i)
        c["users"].push_back({{"id", fmt::format("u{}", i)}, {"username", fmt::format("user{}", i)}, {"password", "pw"}});
    return c.dump();
}

// The range is half open: idsOf(0, 256) is u0 to u255, which is 256 ids.
json idsOf(int from, int to) {
    json ids = json::array();
    for (int i = from; i < to; ++i) ids.push_back(fmt::format("u{}", i));
    return ids;
}

// Gives each test three users and two subscriptions, and sends batches through one helper that
// hands back refusals and successes alike.
class APIBatch : public apiRouter {
protected:
    void SetUp() override {
        apiRouter::SetUp();
        install(withUsers(3));
    }
    apiHTTPReply batch(const std::string& resource, const json& sent) {
        return post("resource=" + resource + "&action=batch", sent.dump());
    }
};

TEST_F(APIBatch, BatchesTakeOneTo256IdsAndAnActionWord) {
    // With 257 users every id of the longest list exists, so its refusal can only be about the
    // number of ids.
    install(withUsers(257));
    const std::string before = file("/etc/ovelix.json");
    const json refusedBodies[] = {
        {{"action", "disable"}, {"ids", idsOf(0, 257)}},
        {{"action", "disable"}, {"ids", json::array()}},
        {{"action", "disable"}},
        {{"action", "disable"}, {"ids", "u1"}},
        {{"action", "disable"}, {"ids", {"u1"}}, {"force", true}},
    };
    for (const auto& sent : refusedBodies) {
        auto reply = batch("users", sent);
        // The dump of 257 ids is cut to 80 characters to keep a failure message readable.
        EXPECT_EQ(reply.status, 400) << sent.dump().substr(0, 80);
        EXPECT_EQ(reply.body, apiErrorBody("expected action and 1..256 ids")) << sent.dump().substr(0, 80);
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    // 256 is the largest batch allowed. It covers u0 to u255, so u256 must come out untouched.
    auto reply = batch("users", {{"action", "disable"}, {"ids", idsOf(0, 256)}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(body(reply), (json{{"count", 256}, {"ok", true}, {"revision", revision()}}));
    auto users = stored()["users"];
    ASSERT_EQ(users.size(), 257u);
    EXPECT_EQ(users[0]["disabled"], true);
    EXPECT_EQ(users[255]["disabled"], true);
    EXPECT_FALSE(users[256].contains("disabled"));
}

TEST_F(APIBatch, ABatchDeleteWithAMissingIdDeletesNothing) {
    const std::string before = file("/etc/ovelix.json");
    // The two ids that exist come first, so deleting along the way would have removed them before
    // nosuch was reached.
    auto reply = batch("users", {{"action", "delete"}, {"ids", {"u0", "u1", "nosuch"}}});
    EXPECT_EQ(reply.status, 404) << reply.raw;
    EXPECT_EQ(reply.body, apiErrorBody("item not found"));
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    auto done = batch("users", {{"action", "delete"}, {"ids", {"u2", "u0"}}});
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(body(done)["count"], 2);
    auto users = stored()["users"];
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["id"], "u1");
}

TEST_F(APIBatch, EachActionIsRefusedOnTheResourcesWithoutItsSwitch) {
    const std::string before = file("/etc/ovelix.json");
    struct row {
        const char* resource;
        const char* action;
        const char* error;
    };
    // The action is judged before the ids: u0 is no access rule or node, yet those rows get the
    // text about the switch and not "item not found". start and batch are words the API uses
    // elsewhere but not inside a batch.
    const row rows[] = {
        {"access", "enable", "resource has no enable switch"},
        {"nodes", "disable", "resource has no enable switch"},
        {"users", "direct", "resource has no proxy mode"},
        {"subscriptions", "proxy", "resource has no proxy mode"},
        {"users", "start", "batch action must be delete, enable, disable, direct or proxy"},
        {"users", "batch", "batch action must be delete, enable, disable, direct or proxy"},
    };
    for (const auto& r : rows) {
        auto reply = batch(r.resource, {{"action", r.action}, {"ids", {"u0"}}});
        EXPECT_EQ(reply.status, 400) << r.resource << " " << r.action;
        EXPECT_EQ(reply.body, apiErrorBody(r.error)) << r.resource << " " << r.action;
    }
    // Two plain strings in braces make a JSON array, not an object, since neither is a pair. An
    // empty id is refused with the same text as a repeated one.
    for (const json& ids : {json{"u0", "u0"}, json{"u0", ""}}) {
        auto reply = batch("users", {{"action", "disable"}, {"ids", ids}});
        EXPECT_EQ(reply.status, 400) << ids.dump();
        EXPECT_EQ(reply.body, apiErrorBody("empty or duplicate id")) << ids.dump();
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);
}

TEST_F(APIBatch, ADisableOnSubscriptionsClearsAutoOnEachUnderOneRevision) {
    // For subscriptions the switch is auto, so a disable drops that member, where for users it
    // adds disabled. The ids are given in the opposite order to the stored list, which must not
    // matter.
    auto reply = batch("subscriptions", {{"action", "disable"}, {"ids", {"s2", "s1"}}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(body(reply), (json{{"count", 2}, {"ok", true}, {"revision", revision()}}));
    for (const auto& s : stored()["subscriptions"]) EXPECT_FALSE(s.contains("auto")) << s.dump();
}

// The one-item switch is the same batch of its one id.
TEST_F(APIBatch, AOneItemSwitchIsABatchOfItsId) {
    auto one = post("resource=users&action=disable&id=u1");
    ASSERT_EQ(one.status, 200) << one.raw;
    EXPECT_EQ(body(one), (json{{"count", 1}, {"ok", true}, {"revision", revision()}}));
    auto users = stored()["users"];
    EXPECT_EQ(users[1]["disabled"], true);
    // Only the named user changes; the neighbour has no disabled member at all, not one set to
    // false.
    EXPECT_FALSE(users[0].contains("disabled"));
    auto missing = post("resource=users&action=enable&id=nosuch");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, apiErrorBody("item not found"));
}

TEST_F(APIBatch, OneItemSwitchesNeedAnId) {
    // Without this refusal a switch that lost its id could be read as one meant for the whole
    // list. The text differs from that of a batch without ids.
    for (const char* query : {"resource=users&action=disable", "resource=access&action=direct"}) {
        auto reply = post(query);
        EXPECT_EQ(reply.status, 400) << query;
        EXPECT_EQ(reply.body, apiErrorBody("action requires id")) << query;
    }
}

// An access id is the stored rule's in any written form; a "wifi:" id is
// the same source as its "wifi:ap" form.
TEST_F(APIBatch, AccessIdsAreNormalisedBeforeTheyAreMatchedAndCompared) {
    // Builds the "wifi:ap" form with the program's own function and not by hand, so the test
    // follows the way a source is derived from the section.
    config::wirelessRule w;
    w.ID = "w1";
    w.Section = "wifinet3";
    const std::string wifi = config::wirelessSource(w);
    ASSERT_TRUE(wifi.starts_with("wifi:ap")) << wifi;
    // Leaves the rules array open, so that it can be closed either with the wireless rule added or
    // with just the two plain ones.
    const std::string prefix = R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[)"
                              R"({"source":"02:aa:bb:cc:dd:ee","mode":"direct"},{"source":"198.51.100.20","mode":"direct"})";
    install(prefix + R"(,{"source":")" + wifi + R"(","mode":"direct"}],"wireless":[{"id":"w1","ssid":"guest","radio":"radio0","bridge":"br-lan",)"
                    R"("encryption":"psk2","key":"wireless key","section":"wifinet3"}]})");
    const std::string before = file("/etc/ovelix.json");
    // The two ids differ as text but mean one rule. They count as a repeat only if the comparison
    // is made after normalising.
    auto twice = batch("access", {{"action", "direct"}, {"ids", {"wifi:w1", wifi}}});
    EXPECT_EQ(twice.status, 400) << twice.raw;
    EXPECT_EQ(twice.body, apiErrorBody("empty or duplicate id"));
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    install(prefix + "]}");
    auto reply = post("resource=access&action=direct&id=02:AA:BB:CC:DD:EE");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(body(reply), (json{{"count", 1}, {"ok", true}, {"revision", revision()}}));
    auto rules = stored()["rules"];
    EXPECT_EQ(rules[0]["source"], "02:aa:bb:cc:dd:ee");
    // The direct action is stored as bypass set to true, and the rule with the other source must
    // not gain it.
    EXPECT_EQ(rules[0]["bypass"], true);
    EXPECT_FALSE(rules[1].contains("bypass"));
}

}  // namespace
}  // namespace ovelix::test::apitest
