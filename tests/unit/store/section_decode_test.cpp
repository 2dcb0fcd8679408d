/*
 * Checks how one section of a configuration, sent as JSON text, is merged into the stored one.
 * Most cases go through decode(), which runs decodeSection on a copy made from storedText and
 * returns the error text with the copy encoded back to JSON. Expectations are therefore about the
 * encoded form, where many empty members are simply absent. An empty section name stands for the
 * whole configuration, which is decoded leniently, while the named sections refuse unknown keys.
 * The last test calls decodeDestinationMetadata directly, with its strict flag both off and on.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_json.h"
#include "store/section_decode.h"
#include "unit/store/config_text.h"

namespace ovelix::store {
namespace {

using nlohmann::json;

config::config stored(const std::string& text) { return test::configFrom(text); }

// Parsing the encoded text again makes comparisons independent of key order and of blanks, while
// members the encoder leaves out show up as missing keys.
json view(const config::config& c) { return json::parse(config::encodeConfig(c)); }

// The stored configuration every case starts from.
const std::string storedText = R"({
  "token": "secret-token", "test_site": "ipinfo", "test_host": "probe.example", "manual_ppp": true,
  "block_list": ["ads.example"], "direct_list": ["203.0.113.7"],
  "rule_sets": [{"id":"a","name":"A","format":"text","content":"a.example\n"},
                {"id":"b","name":"B","format":"text","content":"b.example\n","url":"https://b.example/list","updated":7}],
  "subscriptions": [{"id":"s1","name":"S1","url":"https://s1.example/sub","update_time":"0300","updated":100},
                    {"id":"s2","name":"S2","url":"https://s2.example/sub","update_time":"0300","updated":200}],
  "lan": "br-lan", "lan_zone": "lan",
  "rules": [{"source":"192.0.2.10","mode":"socks","server":"192.0.2.1","port":1080,"username":"u","password":"p"}],
  "wireless": [{"id":"w1","ssid":"Home","radio":"radio0","bridge":"br-lan","encryption":"psk2","key":"wifikey12","section":"wifinet1"}],
  "nodes": [{"id":"v1","name":"VPN","mode":"pptp","server":"192.0.2.2","username":"u","password":"p"},
            {"id":"x1","name":"Socks","mode":"socks","server":"192.0.2.3","port":1080},
            {"subscription":"s1","id":"sa","name":"From S1","mode":"sbp","outbound":"{}"},
            {"subscription":"s2","id":"sb","name":"From S2","mode":"sbp","outbound":"{}"}],
  "users": [{"id":"u1","username":"alice","password":"pw"}],
  "forwards": [{"id":"f1","name":"F","port":1080,"node":"x1"}]
})";

struct decoded {
    std::string error;  // empty on success
    // The copy as the call left it. It is filled after a failure too, so a case has to look at
    // error before it relies on this.
    json config;
};

decoded decode(std::string_view section, const std::string& text) {
    // The stored text is parsed anew for each call, so no case sees what another one changed.
    config::config copy = config::clone(stored(storedText));
    copy.recovery = "warning";
    copy.apply.Access = {"192.0.2.10"};
    auto ok = decodeSection(section, text, copy);
    return {ok ? "" : ok.error().text(), view(copy)};
}

// The ids in stored order, which lets a case check position as well as presence. The argument is
// const, and nlohmann's operator[] must not be used for a missing key there, so the configuration
// has to contain nodes.
std::vector<std::string> nodeIDs(const json& c) {
    std::vector<std::string> ids;
    for (const auto& n : c["nodes"]) ids.push_back(n["id"]);
    return ids;
}

// The sent text is all that remains: token, users, subscriptions and the other stored members go,
// and future_key is dropped without an error. Blanks around the object are accepted, and "Nodes"
// is taken as nodes.
TEST(DecodeSection, WholeConfigurationReplacesEverythingAndDropsUnknownKeys) {
    config::config copy = stored(storedText);
    // Both members get a value first, so that finding them empty afterwards shows that the decode
    // cleared them.
    copy.recovery = "warning";
    copy.apply.Forwards = {"f1"};
    ASSERT_TRUE(decodeSection("", R"( {"lan":"br-lan","future_key":{"x":1},"rules":[],"Nodes":[{"id":"n","name":"N","mode":"direct"}]} )", copy));
    EXPECT_EQ(config::encodeConfig(copy), R"({"lan":"br-lan","rules":[],"nodes":[{"id":"n","name":"N","mode":"direct"}]})");
    EXPECT_EQ(copy.recovery, "");
    EXPECT_EQ(copy.apply, config::applyTargets{});
}

// The stored content returns only for a set whose id is already known and which sends neither
// content nor content_upload. An empty content is a value of its own and clears the text. In the
// case with the repeated key, set b stands first in the array and still gets "b.example\n", so the
// match is by id and not by index.
TEST(DecodeSection, RuleSetContentIsKeptWhenTheSetLeavesItOut) {
    struct contentCase {
        const char* name;
        std::string section;
        std::string text;
        std::vector<std::string> contents;  // of the decoded sets, in order
    };
    const std::string whole = R"({"lan":"br-lan","rule_sets":)";
    const contentCase cases[] = {
        {"whole: left out", "", whole + R"([{"id":"a","name":"A","format":"text"},{"id":"b","name":"B","format":"text"}]})",
         {"a.example\n", "b.example\n"}},
        {"whole: sent empty", "", whole + R"([{"id":"a","name":"A","format":"text","content":""}]})", {""}},
        {"whole: sent as Content, which the decoder takes", "", whole + R"([{"id":"a","name":"A","format":"text","Content":"new\n"}]})",
         {"new\n"}},
        {"whole: an upload instead", "", whole + R"([{"id":"a","name":"A","format":"text","content_upload":"ab"}]})", {""}},
        {"whole: a new set", "", whole + R"([{"id":"c","name":"C","format":"text"}]})", {""}},
        {"whole: a key given twice, the last array", "",
         whole + R"([{"id":"a","name":"A","format":"text","content":"x"}],"rule_sets":[{"id":"b","name":"B","format":"text"}]})",
         {"b.example\n"}},
        {"section: left out", "rule_sets", R"({"rule_sets":[{"id":"b","name":"B","format":"text"}]})", {"b.example\n"}},
        {"section: sent empty", "rule_sets", R"({"rule_sets":[{"id":"b","name":"B","format":"text","content":""}]})", {""}},
        {"section: CONTENT", "rule_sets", R"({"RULE_SETS":[{"id":"b","name":"B","format":"text","CONTENT":"z"}]})", {"z"}},
    };
    for (const auto& c : cases) {
        auto d = decode(c.section, c.text);
        ASSERT_EQ(d.error, "") << c.name;
        std::vector<std::string> contents;
        // An empty content may be missing from the encoded set, so a missing key is read as the
        // empty text.
        for (const auto& s : d.config["rule_sets"]) contents.push_back(s.value("content", ""));
        EXPECT_EQ(contents, c.contents) << c.name;
    }
}

TEST(DecodeSection, RuleSetsSectionTakesTheFixedListsAndRefusesUnknownKeys) {
    auto d = decode("rule_sets", R"({"rule_sets":[],"block_list":["x.example"]})");
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.config["block_list"], json::parse(R"(["x.example"])"));
    EXPECT_FALSE(d.config.contains("direct_list"));
    EXPECT_FALSE(d.config.contains("rule_sets"));

    // Unknown keys are refused both inside a set and beside the lists, and the message names the
    // key.
    EXPECT_EQ(decode("rule_sets", R"({"rule_sets":[{"id":"a","name":"A","format":"text","colour":1}]})").error,
              R"(json: unknown field "colour")");
    EXPECT_EQ(decode("rule_sets", R"({"rule_sets":[],"token":"x"})").error, R"(json: unknown field "token")");
    EXPECT_NE(decode("rule_sets", R"({"rule_sets":"a"})").error, "");
}

// Stored are v1 (pptp), x1 (socks), and sa and sb from subscriptions. The section vpn owns the
// pptp and l2tp nodes, the section nodes the other ones without a subscription. Replaced nodes
// leave and the new ones are appended, so sending v2 as vpn turns v1, x1, sa, sb into x1, sa, sb,
// v2.
TEST(DecodeSection, NodeSectionsReplaceOnlyTheirOwnCategory) {
    auto vpn = decode("vpn", R"([{"id":"v2","name":"L2TP","mode":"l2tp","server":"192.0.2.9"}])");
    ASSERT_EQ(vpn.error, "");
    EXPECT_EQ(nodeIDs(vpn.config), (std::vector<std::string>{"x1", "sa", "sb", "v2"}));

    auto nodes = decode("nodes", R"([{"id":"x2","name":"New","mode":"socks","server":"192.0.2.4","port":1080}])");
    ASSERT_EQ(nodes.error, "");
    EXPECT_EQ(nodeIDs(nodes.config), (std::vector<std::string>{"v1", "sa", "sb", "x2"}));

    // An empty array clears the category, here x1, and leaves VPN and subscription nodes alone.
    auto none = decode("nodes", "[]");
    ASSERT_EQ(none.error, "");
    EXPECT_EQ(nodeIDs(none.config), (std::vector<std::string>{"v1", "sa", "sb"}));

    // Two ways to fail: a mode that belongs to the other section, or a subscription id, which
    // neither section accepts even when the mode fits.
    const std::pair<const char*, const char*> refused[] = {
        {"vpn", R"([{"id":"x","name":"X","mode":"socks"}])"},
        {"nodes", R"([{"id":"x","name":"X","mode":"pptp"}])"},
        {"vpn", R"([{"id":"x","name":"X","mode":"l2tp","subscription":"s1"}])"},
        {"nodes", R"([{"id":"x","name":"X","mode":"sbp","subscription":"s1"}])"},
    };
    for (const auto& [section, text] : refused) EXPECT_EQ(decode(section, text).error, "invalid node category") << text;
}

// The check reaches nested objects, as with lists.extra in access. It also goes by section: rules
// is a key of the whole configuration but not of settings, and token is none of a subscription.
TEST(DecodeSection, ListSectionsRefuseUnknownKeysEverywhere) {
    const std::pair<const char*, const char*> cases[] = {
        {"users", R"([{"id":"u","username":"a","shoe":1}])"},
        {"access", R"([{"source":"192.0.2.1","mode":"direct","lists":{"direct":true,"extra":1}}])"},
        {"forwards", R"([{"id":"f","name":"F","port":1,"node":"x1","colour":"red"}])"},
        {"wireless", R"([{"id":"w","ssid":"s","radio":"r","bridge":"b","channel":6}])"},
        {"subscriptions", R"([{"id":"s","name":"S","url":"https://x.example","update_time":"0300","token":"t"}])"},
        {"vpn", R"([{"id":"v","name":"V","mode":"pptp","secret":"x"}])"},
        {"settings", R"({"lan":"br-lan","rules":[]})"},
    };
    for (const auto& [section, text] : cases)
        EXPECT_TRUE(decode(section, text).error.starts_with("json: unknown field")) << section << " " << text;
}

// The encoded rules keep what was sent, null or [], so a caller can tell a list that was never set
// from one that was emptied.
TEST(DecodeSection, AccessKeepsTheDifferenceOfNullAndAnEmptyList) {
    EXPECT_TRUE(decode("access", "null").config["rules"].is_null());
    EXPECT_EQ(decode("access", "[]").config["rules"], json::array());
    auto one = decode("access", R"([{"source":"192.0.2.11","mode":"direct"}])");
    EXPECT_EQ(one.config["rules"], json::parse(R"([{"source":"192.0.2.11","mode":"direct"}])"));
}

// Decoding over the stored array in place would let a new row inherit what it leaves out. The
// wireless row w2 would take key and section of w1 at index 0.
TEST(DecodeSection, ArrayElementsStartEmptyInsteadOfTakingTheStoredRowAtTheirIndex) {
    auto d = decode("wireless", R"([{"id":"w2","ssid":"Guest","radio":"radio0","bridge":"br-lan","encryption":"none"}])");
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.config["wireless"], json::parse(R"([{"id":"w2","ssid":"Guest","radio":"radio0","bridge":"br-lan","encryption":"none"}])"));

    // Here u9 takes the index of u1, whose password is "pw". Neither row may show a password: not
    // u9 through the index, and not u1 through its id.
    auto users = decode("users", R"([{"id":"u9","username":"bob"},{"id":"u1","username":"alice"}])");
    EXPECT_EQ(users.config["users"], json::parse(R"([{"id":"u9","username":"bob"},{"id":"u1","username":"alice"}])"));

    auto forwards = decode("forwards", R"([{"id":"f2","name":"G","port":2000}])");
    // The encoder writes node even when it is empty, so the stored "x1" must not show through.
    EXPECT_EQ(forwards.config["forwards"], json::parse(R"([{"id":"f2","name":"G","port":2000,"node":""}])"));
}

// An absent or empty token keeps the stored one, because the other settings can then be saved
// without sending it. Only clear_token removes it, and a new non-empty token wins even over
// clear_token.
TEST(DecodeSection, SettingsTakeTheirKeysAndTheTokenOnlyByItsOwnRule) {
    struct settingsCase {
        const char* text;
        const char* token;  // nullptr: none
    };
    const settingsCase cases[] = {
        {R"({"lan":"br-lan2"})", "secret-token"},
        {R"({"lan":"br-lan2","token":"","clear_token":false})", "secret-token"},
        {R"({"lan":"br-lan2","clear_token":true})", nullptr},
        {R"({"lan":"br-lan2","token":"new-token"})", "new-token"},
        {R"({"lan":"br-lan2","token":"new-token","clear_token":true})", "new-token"},
    };
    for (const auto& c : cases) {
        auto d = decode("settings", c.text);
        ASSERT_EQ(d.error, "") << c.text;
        EXPECT_EQ(d.config["lan"], "br-lan2");
        // Absent keys become empty.
        EXPECT_FALSE(d.config.contains("lan_zone")) << c.text;
        // The stored values were "ipinfo" and true, so their absence shows that keys left out are
        // reset and not kept.
        EXPECT_FALSE(d.config.contains("test_site")) << c.text;
        EXPECT_FALSE(d.config.contains("manual_ppp")) << c.text;
        // The null row has no text to compare with, so it checks that the key is gone altogether.
        if (c.token) EXPECT_EQ(d.config.value("token", ""), c.token) << c.text;
        else EXPECT_FALSE(d.config.contains("token")) << c.text;
        // Nothing else changes.
        EXPECT_EQ(d.config["block_list"], json::parse(R"(["ads.example"])"));
    }
    // Each value is non-empty or true, since an empty one would be left out by the encoder and
    // look as if it had not been taken.
    auto all = decode("settings", R"({"lan":"br-x","lan_zone":"z","disabled":true,"test_site":"t","test_host":"h","manual_ppp":true})");
    ASSERT_EQ(all.error, "");
    for (const char* key : {"lan", "lan_zone", "disabled", "test_site", "test_host", "manual_ppp"})
        EXPECT_TRUE(all.config.contains(key)) << key;
}

// An empty url means the stored one, matched by id. The updated time is never taken from the
// request: s1 sends 999 and keeps 100, and the new s3 sends 5 and gets none. Leaving out s2 also
// removes its node sb.
TEST(DecodeSection, SubscriptionsMergeUrlAndRefreshTimeAndDropTheNodesOfRemovedOnes) {
    auto d = decode("subscriptions", R"([
        {"id":"s1","name":"S1","url":"","update_time":"0300","updated":999},
        {"id":"s3","name":"S3","url":"https://s3.example/sub","update_time":"0300","updated":5}])");
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.config["subscriptions"][0]["url"], "https://s1.example/sub");
    EXPECT_EQ(d.config["subscriptions"][0]["updated"], 100);
    EXPECT_FALSE(d.config["subscriptions"][1].contains("updated"));
    EXPECT_EQ(nodeIDs(d.config), (std::vector<std::string>{"v1", "x1", "sa"}));

    // A different url drops the refresh time, 200 before, but the nodes already fetched stay until
    // the subscription itself is removed. Here that is s1, and sa goes with it.
    auto changed = decode("subscriptions", R"([{"id":"s2","name":"S2","url":"https://other.example/","update_time":"0300"}])");
    ASSERT_EQ(changed.error, "");
    EXPECT_FALSE(changed.config["subscriptions"][0].contains("updated"));
    EXPECT_EQ(nodeIDs(changed.config), (std::vector<std::string>{"v1", "x1", "sb"}));

    // Sending the stored url again counts as unchanged, so the time survives.
    auto same = decode("subscriptions", R"([{"id":"s2","name":"S2","url":"https://s2.example/sub","update_time":"0300"}])");
    EXPECT_EQ(same.config["subscriptions"][0]["updated"], 200);
}

// Section names are matched exactly, unlike the keys inside the text. Only white space may follow
// the value; a second value is an error for a named section and for the whole configuration.
TEST(DecodeSection, RefusesUnknownSectionsAndAnythingAfterTheValue) {
    EXPECT_EQ(decode("routes", "[]").error, "invalid configuration section");
    EXPECT_EQ(decode("Users", "[]").error, "invalid configuration section");
    EXPECT_NE(decode("users", "[] []").error, "");
    EXPECT_NE(decode("", R"({"lan":"br-lan"} {"lan":"x"})").error, "");
    EXPECT_NE(decode("users", "").error, "");
    EXPECT_EQ(decode("users", " [] \n").error, "");
    EXPECT_NE(decode("users", R"({"id":"u"})").error, "");
}

// Each text is one set. Strict only adds the refusal of unknown keys; a wrong type fails in both
// modes.
TEST(DecodeDestinationMetadata, StrictRefusesUnknownKeysAndTheFirstErrorIsReturned) {
    const std::vector<config::destinationSet> old = {{.ID = "a", .Content = "one"}, {.ID = "a", .Content = "two"}};
    auto lenient = decodeDestinationMetadata({R"({"id":"a","extra":1})", "null"}, old, false);
    ASSERT_TRUE(lenient);
    ASSERT_EQ(lenient->size(), 2u);
    EXPECT_EQ((*lenient)[0].Content, "two");  // of a repeated id the last
    // A null element is no error and gives an empty set. It has no id that matches an old one, so
    // it gets no content.
    EXPECT_EQ((*lenient)[1].Content, "");

    auto strict = decodeDestinationMetadata({R"({"id":"a","extra":1})"}, old, true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().text(), R"(json: unknown field "extra")");

    // Both texts have a wrong type. The message is about updated in the first, so the number given
    // as id in the second is not what gets reported.
    auto typed = decodeDestinationMetadata({R"({"id":"a","updated":"x"})", R"({"id":1})"}, old, false);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(),
              "json: cannot unmarshal string into Go struct field destinationSet.updated of type int64");
}

}  // namespace
}  // namespace ovelix::store
