// One create, update or delete of a list item on a working copy: the
// refusals with their statuses and texts, what a change keeps, the access
// source forms, the subscription follow-ups and the strict member decoder.
#include <gtest/gtest.h>

#include <string>

#include "api/api_mutation.h"
#include "config/config.h"
#include "config/derived.h"

namespace ovelix::api {
namespace {

// The tests reach into this fixture by position: Nodes[0] is n1, Nodes[1] is v1, rules()[0] is the
// rule with the hardware address and Subscriptions[1] is sub2. Reordering the items makes those
// indices point elsewhere, and a new node also changes the id lists compared after deletions.
// Other details are relied on too: s1 and s2 belong to different subscriptions, w1 has a section
// while w2 has none, and manual_ppp is true.
const char* const stored = R"({"lan":"br-lan","manual_ppp":true,
  "subscriptions":[{"id":"sub1","name":"S1","url":"https://198.51.100.9/a","update_time":"0405","updated":1700000000},
                   {"id":"sub2","name":"S2","url":"https://198.51.100.9/b","update_time":"0405","updated":1700000001}],
  "rules":[{"source":"02:00:00:00:00:aa","mode":"socks","dns":"system","server":"192.0.2.2","port":1081,
            "username":"u","password":"secret","lists":{"direct":true,"block":false,"rules":[{"id":"rs1","action":"block"}]}},
           {"source":"192.0.2.10","mode":"direct"}],
  "wireless":[{"id":"w1","ssid":"Home","radio":"radio0","bridge":"br-lan","encryption":"psk2","key":"12345678","section":"wifinet1"},
              {"id":"w2","ssid":"Guest","radio":"radio0","bridge":"br-lan","encryption":"none"}],
  "nodes":[{"id":"n1","name":"Socks","mode":"socks","server":"192.0.2.3","port":1080,"username":"u","password":"pw"},
           {"id":"v1","name":"VPN","mode":"pptp","server":"192.0.2.4","username":"u","password":"pw","psk":"k"},
           {"subscription":"sub1","id":"s1","name":"From sub1","mode":"sbp","outbound":"{\"type\":\"socks\",\"server\":\"192.0.2.5\",\"server_port\":1080}"},
           {"subscription":"sub2","id":"s2","name":"From sub2","mode":"sbp","outbound":"{\"type\":\"socks\",\"server\":\"192.0.2.5\",\"server_port\":1080}"}],
  "forwards":[{"id":"f1","name":"F","port":1080,"node":"n1","lists":{"direct":false,"block":true}}],
  "users":[{"id":"u1","username":"alice","password":"pw"}],
  "rule_sets":[{"id":"rs1","name":"R","format":"text","content":"example.com\n"}]})";

// Each call decodes the text afresh, so a test may alter its copy without affecting another test.
// EXPECT is used because a fatal ASSERT returns without a value and cannot stand in a function
// that returns one. The error text is read only when the expectation fails, which is when an error
// exists.
config::config storedConfig() {
    auto d = config::decodeConfig(stored);
    EXPECT_FALSE(d.error) << d.error->text();
    return d.value;
}

// A body as the front decodes it.
apiBody body(std::string_view text) {
    apiBody b;
    EXPECT_TRUE(json::unmarshal(text, b)) << text;
    return b;
}

// One row of the refusal table. id is the query id, with an empty string for a request that has
// none, and body must parse as JSON, since body() reports a parse failure as a test failure.
struct refusal {
    const char* method;
    const char* resource;
    const char* id;
    const char* body;
    int status;
    std::string error;
};

TEST(APIMutation, RefusalsCarryTheirStatusAndTextAndChangeNothing) {
    const config::config current = storedConfig();
    // Each row runs against the same current, so no row relies on one before it. A conflict row
    // therefore needs its twin in the fixture: creating v1 through nodes gives 409 although v1 is
    // a vpn item that nodes cannot find, because the id is compared over the list both views
    // share.
    const refusal rows[] = {
        {"POST", "nodes", "n9", R"({"id":"n9","mode":"socks"})", 400, "create uses id in the body, update and delete require query id"},
        {"PATCH", "nodes", "", R"({"name":"x"})", 400, "create uses id in the body, update and delete require query id"},
        {"DELETE", "access", "", "{}", 400, "create uses source in the body, update and delete require query id"},
        {"PATCH", "nodes", "n9", R"({"name":"x"})", 404, "item not found"},
        {"DELETE", "users", "u9", "{}", 404, "item not found"},
        // nodes and vpn are two views of one list.
        {"PATCH", "nodes", "v1", R"({"name":"x"})", 404, "item not found"},
        {"DELETE", "vpn", "n1", "{}", 404, "item not found"},
        {"PATCH", "nodes", "n1", R"({"id":"n2"})", 400, R"(invalid or immutable field "id")"},
        {"POST", "nodes", "", R"({"id":null,"mode":"socks"})", 400, R"(invalid or immutable field "id")"},
        {"PATCH", "nodes", "n1", R"({"name":null})", 400, R"(invalid or immutable field "name")"},
        {"PATCH", "nodes", "n1", R"({"subscription":"sub1"})", 400, R"(invalid or immutable field "subscription")"},
        {"PATCH", "access", "192.0.2.10", R"({"password":"x"})", 400, R"(invalid or immutable field "password")"},
        {"PATCH", "wireless", "w1", R"({"section":"wifinet9"})", 400, R"(invalid or immutable field "section")"},
        {"POST", "nodes", "", R"({"name":"no key","mode":"socks"})", 400, "invalid id or protocol"},
        {"POST", "access", "", R"({"remark":"no key"})", 400, "invalid source or protocol"},
        {"POST", "vpn", "", R"({"id":"v2","mode":"socks"})", 400, "invalid id or protocol"},
        {"PATCH", "nodes", "n1", R"({"mode":"l2tp"})", 400, "invalid id or protocol"},
        {"POST", "nodes", "", R"({"id":"v1","mode":"socks"})", 409, "item already exists"},
        {"POST", "vpn", "", R"({"id":"n1","mode":"l2tp"})", 409, "item already exists"},
        {"POST", "users", "", R"({"id":"u1","username":"bob"})", 409, "item already exists"},
        // The same address in another notation is the same source.
        {"PATCH", "access", "192.0.2.10", R"({"source":"02:00:00:00:00:AA"})", 409, "item already exists"},
        {"POST", "access", "", R"({"source":"::ffff:192.0.2.10"})", 409, "item already exists"},
        {"PATCH", "nodes", "n1", R"({"name":5})", 400,
         "json: cannot unmarshal number into Go struct field node.name of type string"},
        {"PATCH", "forwards", "f1", R"({"lists":{"rules":"x"}})", 400,
         "json: cannot unmarshal string into Go struct field listSelection.lists.rules of type []config.listBinding"},
        {"PUT", "users", "u1", R"({"username":"x"})", 405, "method not allowed"},
    };
    for (const auto& r : rows) {
        auto [result, next] = apiMutation(r.method, r.resource, r.id, body(r.body), current);
        EXPECT_EQ(result.status, r.status) << r.method << " " << r.resource << " " << r.body;
        // ASSERT rather than EXPECT, since the next line dereferences the error. A row that
        // unexpectedly succeeds ends the test here instead of reading an absent error.
        ASSERT_TRUE(result.error) << r.method << " " << r.resource << " " << r.body;
        EXPECT_EQ(result.error->text(), r.error) << r.method << " " << r.resource << " " << r.body;
        // Comparing the encoded text covers the whole configuration at once. It would show a
        // change that was merged before a later check refused it, such as n1 left in mode l2tp
        // after its 400.
        EXPECT_EQ(config::encodeConfig(next), config::encodeConfig(current)) << r.body;
    }
}

TEST(APIMutation, APatchChangesOnlyTheMembersSentAndKeepsEverySecret) {
    const config::config current = storedConfig();
    // The body holds only a name, so password and psk have to come through from the stored node.
    // The same call proves that vpn finds v1 by its id among nodes of both kinds.
    auto [result, next] = apiMutation("PATCH", "vpn", "v1", body(R"({"name":"Renamed"})"), current);
    ASSERT_FALSE(result.error) << result.error->text();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.key, "v1");
    // The expected node is a copy of the stored one with a single member changed, so the
    // comparison covers members this test does not name. The two checks after it spell out the
    // credentials, so that losing one fails with a clear message.
    config::node expected = current.Nodes[1];
    expected.Name = "Renamed";
    EXPECT_EQ(next.Nodes[1], expected);
    EXPECT_EQ(next.Nodes[1].Password, "pw");
    EXPECT_EQ(next.Nodes[1].PSK, "k");
    // Nothing else moved.
    next.Nodes[1] = current.Nodes[1];
    // With the one changed node put back, the two configurations must encode to the same text. Any
    // side effect on another list or setting shows up here.
    EXPECT_EQ(config::encodeConfig(next), config::encodeConfig(current));
}

// An array in a body replaces the stored one: its elements start empty, so
// a binding keeps nothing of the stored binding at its index. The object
// around it merges member by member.
TEST(APIMutation, ListBindingsSentReplaceTheStoredOnesWithFreshElements) {
    // The stored binding at index 0 is rs1 with action block, and the body sends one binding with
    // only an id. Decoding into the existing element would give x with action block, so the empty
    // action expected below tells replacement from merging.
    const config::config current = storedConfig();
    auto [result, next] =
        apiMutation("PATCH", "access", "02:00:00:00:00:aa", body(R"({"lists":{"rules":[{"id":"x"}]}})"), current);
    ASSERT_FALSE(result.error) << result.error->text();
    const auto& lists = next.rules()[0].Lists;
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->Rules, (std::vector<config::listBinding>{{"x", ""}}));
    // direct was not sent and is true in the fixture, so it survives: the lists object merges
    // while the rules array inside it is replaced.
    EXPECT_TRUE(lists->Direct);
    // The stored configuration is not touched.
    EXPECT_EQ(current.rules()[0].Lists->Rules[0].Action, "block");
}

TEST(APIMutation, CreatesStartFromTheTemplateAndAppendDeletesKeepTheOrder) {
    // Not const, because each successful create below becomes the starting point of the next one.
    config::config current = storedConfig();
    struct create {
        const char* resource;
        const char* body;
    };
    // The bodies carry little more than the key of each item. Whatever else is asserted
    // afterwards, such as mode node, dns proxy or encryption psk2, must therefore come from the
    // template and not from the request.
    const create creates[] = {
        {"vpn", R"({"id":"v2","mode":"l2tp"})"},
        {"access", R"({"source":"192.0.2.30"})"},
        {"wireless", R"({"id":"w3","ssid":"New"})"},
        {"rule_sets", R"({"id":"rs2","name":"R2"})"},
        {"subscriptions", R"({"id":"sub3","name":"S3","url":"https://198.51.100.9/c"})"},
        {"users", R"({"id":"u2","username":"bob"})"},
    };
    for (const auto& c : creates) {
        auto [result, next] = apiMutation("POST", c.resource, "", body(c.body), current);
        ASSERT_FALSE(result.error) << c.resource << ": " << result.error->text();
        EXPECT_EQ(result.status, 201);
        // Carrying next over lets the six creates pile up in one configuration, so the checks on
        // back() after the loop see them all. The nodes are then n1, v1, s1, s2, v2.
        current = std::move(next);
    }
    // manual_ppp is set, so a new VPN node does not dial by itself.
    EXPECT_EQ(current.Nodes.back().ID, "v2");
    EXPECT_FALSE(current.Nodes.back().Auto);
    EXPECT_EQ(current.rules().back().Source, "192.0.2.30");
    EXPECT_EQ(current.rules().back().Mode, "node");
    EXPECT_EQ(current.rules().back().DNS, "proxy");
    EXPECT_EQ(current.Wireless.back().Encryption, "psk2");
    EXPECT_EQ(current.RuleSets.back().Format, "text");
    EXPECT_EQ(current.RuleSets.back().UpdateTime, "0405");
    EXPECT_EQ(current.Subscriptions.back().UpdateTime, "0405");
    EXPECT_EQ(current.Users.back().Username, "bob");

    // The same kind of create with manual_ppp cleared gives Auto true, so the template depends on
    // the configuration at the time of the create and not on a fixed default.
    current.ManualPPP = false;
    auto [dialling, withAuto] = apiMutation("POST", "vpn", "", body(R"({"id":"v3","mode":"pptp"})"), current);
    ASSERT_FALSE(dialling.error);
    EXPECT_TRUE(withAuto.Nodes.back().Auto);

    // The result goes into a new copy, and current was not replaced by withAuto above. That is why
    // v3 is missing from the ids expected below: n1, v1, s1, s2, v2 without n1 leaves v1, s1, s2,
    // v2. The deletion succeeds although forward f1 names n1 as its node.
    auto [deleted, without] = apiMutation("DELETE", "nodes", "n1", {}, current);
    ASSERT_FALSE(deleted.error);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.key, "n1");
    std::vector<std::string> ids;
    for (const auto& n : without.Nodes) ids.push_back(n.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"v1", "s1", "s2", "v2"}));
}

TEST(APIMutation, AccessSourcesAreFoundInAnyNotationAndStoredInTheAccessPointForm) {
    const config::config current = storedConfig();
    // Built with the same section name that w1 has in the fixture. If that section changes there,
    // this line has to follow.
    const std::string ap = config::wirelessSectionSource("wifinet1");
    // "wifi:" and the id of a bound access point is stored in its section form.
    auto [created, next] = apiMutation("POST", "access", "", body(R"({"source":"wifi:w1","mode":"direct"})"), current);
    ASSERT_FALSE(created.error) << created.error->text();
    // The reply key is the stored form and not the text that was sent, so a client can use it
    // directly as the query id of its next request, as the loop below does.
    EXPECT_EQ(created.key, ap);
    EXPECT_EQ(next.rules().back().Source, ap);
    // And found again by either form.
    for (const std::string& id : {std::string("wifi:w1"), ap}) {
        auto [changed, after] = apiMutation("PATCH", "access", id, body(R"({"remark":"AP"})"), next);
        ASSERT_FALSE(changed.error) << id << ": " << changed.error->text();
        EXPECT_EQ(after.rules().back().Remark, "AP");
    }
    // An unbound row keeps its "wifi:" form.
    auto [unbound, guest] = apiMutation("POST", "access", "", body(R"({"source":"wifi:w2","mode":"direct"})"), current);
    ASSERT_FALSE(unbound.error);
    // w2 has no section in the fixture, so there is no section form to convert to.
    EXPECT_EQ(unbound.key, "wifi:w2");

    // A MAC in capitals finds the rule; the key replied is the stored source.
    auto [found, renamed] = apiMutation("PATCH", "access", "02:00:00:00:00:AA", body(R"({"remark":"r"})"), current);
    ASSERT_FALSE(found.error) << found.error->text();
    // Lower case although the request used capitals: the query id serves only to find the rule and
    // does not rewrite its source.
    EXPECT_EQ(found.key, "02:00:00:00:00:aa");
    // A changed source is the new key.
    auto [moved, after] = apiMutation("PATCH", "access", "192.0.2.10", body(R"({"source":"192.0.2.11"})"), current);
    ASSERT_FALSE(moved.error);
    EXPECT_EQ(moved.key, "192.0.2.11");
    // A source that is no address names nothing.
    auto [none, same] = apiMutation("DELETE", "access", "no-address", {}, current);
    // On a delete, an unusable source is answered as a missing item with 404 and not as a
    // malformed request with 400.
    EXPECT_EQ(none.status, 404);
}

TEST(APIMutation, AnAbsentAccessListStaysAbsentUntilARuleIsAdded) {
    config::config current = storedConfig();
    // An absent list is a different state from an empty one. reset() produces the absent state,
    // which the fixture does not have.
    current.Rules.reset();
    auto [refused, unchanged] = apiMutation("PATCH", "access", "192.0.2.10", body(R"({"remark":"x"})"), current);
    EXPECT_EQ(refused.status, 404);
    // Looking for the rule must not create the list. A lookup that put an empty list in place of
    // the absent one would still answer 404, but would fail here.
    EXPECT_FALSE(unchanged.Rules);
    // The fixture has a rule for this very source, so this create would be a 409 there. With the
    // list absent there is nothing to collide with, and the new list holds exactly this one rule.
    auto [created, next] = apiMutation("POST", "access", "", body(R"({"source":"192.0.2.10"})"), current);
    ASSERT_FALSE(created.error);
    ASSERT_TRUE(next.Rules);
    EXPECT_EQ(next.Rules->size(), 1u);
}

TEST(APIMutation, ADeletedSubscriptionTakesItsNodesAndANewURLIsDue) {
    const config::config current = storedConfig();
    auto [deleted, next] = apiMutation("DELETE", "subscriptions", "sub1", {}, current);
    ASSERT_FALSE(deleted.error);
    std::vector<std::string> ids;
    for (const auto& n : next.Nodes) ids.push_back(n.ID);
    // Only s1 belongs to sub1. n1 and v1 have no subscription and s2 belongs to sub2, so these
    // three stay, in their stored order.
    EXPECT_EQ(ids, (std::vector<std::string>{"n1", "v1", "s2"}));

    auto [moved, refreshed] = apiMutation("PATCH", "subscriptions", "sub2", body(R"({"url":"https://198.51.100.9/new"})"), current);
    ASSERT_FALSE(moved.error);
    // Zero replaces the stored time and marks the subscription as due. The reset touches only the
    // subscription whose url changed, and its nodes stay in place until a refresh, as the next two
    // checks show.
    EXPECT_EQ(refreshed.Subscriptions[1].Updated, 0);
    EXPECT_EQ(refreshed.Subscriptions[0].Updated, 1700000000);
    EXPECT_EQ(refreshed.Nodes.size(), current.Nodes.size());

    // The url is sent again with its stored value, together with a real change of name. The time
    // must stay, so the follow-up has to depend on a changed value and not on the member being
    // present in the body.
    auto [kept, same] = apiMutation("PATCH", "subscriptions", "sub2",
                                    body(R"({"url":"https://198.51.100.9/b","name":"Renamed"})"), current);
    ASSERT_FALSE(kept.error);
    EXPECT_EQ(same.Subscriptions[1].Updated, 1700000001);
}

// A batch applies many mutations onto one copy.
TEST(APIMutation, MutationsApplyOneAfterAnotherOntoOneWorkingCopy) {
    // applyAPIMutation changes the configuration it is given, unlike apiMutation, which returns a
    // new one. Each call therefore sees the results of the calls before it.
    config::config working = storedConfig();
    for (const char* id : {"u1"}) {
        auto r = applyAPIMutation("PATCH", "users", id, body(R"({"disabled":true})"), working);
        ASSERT_FALSE(r.error);
    }
    auto r = applyAPIMutation("POST", "users", "", body(R"({"id":"u2","username":"bob"})"), working);
    ASSERT_FALSE(r.error);
    // This u2 exists only because the previous call added it, so the 409 proves that duplicates
    // are checked against the working copy. The size and the name bob below show that the refused
    // create left nothing behind.
    auto refused = applyAPIMutation("POST", "users", "", body(R"({"id":"u2","username":"carol"})"), working);
    EXPECT_EQ(refused.status, 409);
    ASSERT_EQ(working.Users.size(), 2u);
    EXPECT_TRUE(working.Users[0].Disabled);
    EXPECT_EQ(working.Users[1].Username, "bob");
}

TEST(APIMutation, TheFieldDecoderRefusesMembersNotAllowedOrNullAndDecodesStrictly) {
    config::config c = storedConfig();
    c.DirectList = {"192.0.2.0/24", "198.51.100.0/24"};
    // The four rows are a name outside the allowed ones, an allowed name with null, an allowed
    // name in the wrong letter case, and an allowed name with a value of the wrong type. The first
    // three are refused by member name, the last by the JSON decoder with its own text.
    const std::pair<const char*, std::string> refused[] = {
        {R"({"direct_list":["a"],"token":"x"})", R"(invalid field "token")"},
        {R"({"block_list":null})", R"(invalid field "block_list")"},
        {R"({"Direct_List":["a"]})", R"(invalid field "Direct_List")"},
        {R"({"direct_list":"a"})", "json: cannot unmarshal string into Go struct field config.direct_list of type []string"},
    };
    for (const auto& [text, error] : refused) {
        // The second argument is one string holding the allowed member names, separated by spaces.
        auto ok = decodeAPIFields(body(text), "direct_list block_list", c);
        ASSERT_FALSE(ok) << text;
        EXPECT_EQ(ok.error().text(), error) << text;
    }
    config::config d = storedConfig();
    // Two entries are stored and one is sent. Ending with exactly one shows that the array is
    // replaced and not appended to or overwritten index by index, while block_list, allowed but
    // not sent, keeps its entry.
    d.DirectList = {"192.0.2.0/24", "198.51.100.0/24"};
    d.BlockList = {"ads.example"};
    ASSERT_TRUE(decodeAPIFields(body(R"({"direct_list":["203.0.113.0/24"]})"), "direct_list block_list", d));
    EXPECT_EQ(d.DirectList, std::vector<std::string>{"203.0.113.0/24"});
    EXPECT_EQ(d.BlockList, std::vector<std::string>{"ads.example"});
}

TEST(APIMutation, SourcesAreTheSameWhenTheirMatchesAre) {
    // Equal text is not enough: two sources are the same only if they can be matched at all. Hence
    // garbage and the empty string do not even equal themselves, nor does a multicast hardware
    // address, recognised by the lowest bit of its first octet (03 is binary 11).
    const std::tuple<const char*, const char*, bool> rows[] = {
        {"02:00:00:00:00:aa", "02-00-00-00-00-AA", true},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"2001:db8::1", "2001:0db8:0:0::1", true},
        {"wifi:w1", "wifi:w1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"garbage", "garbage", false},
        {"", "", false},
        {"03:00:00:00:00:01", "03:00:00:00:00:01", false},  // multicast
    };
    for (const auto& [a, b, same] : rows) EXPECT_EQ(sameAPISource(a, b), same) << a << " " << b;
}

}  // namespace
}  // namespace ovelix::api
