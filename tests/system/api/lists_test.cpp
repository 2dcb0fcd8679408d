// The list resources of the HTTP API in a sandboxed router: listings read
// as the router's clients see them, and item writes that go through the
// section save like a save from the web interface, on the stopped road and
// with the controller running (its table changes live), by the CGI driver
// and through lighttpd from a LAN host.
#include <nlohmann/json.hpp>

#include "config/derived.h"
#include "support/api_front.h"
#include "support/management_files.h"
#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

// Carries the same value as the "token" member below; the two must change together, or the
// requests no longer match the installed configuration.
const std::string bearer = "Bearer s3cret";
// Begins with a comma because it is spliced in after other members of the configuration object;
// tests append further members such as "disabled" to it in the same way.
const std::string token = R"(,"token":"s3cret")";

// Also the reference for the rename test, which parses this text again and compares the stored
// members with it one by one.
const std::string socksNode =
    R"({"id":"n1","name":"Socks","mode":"socks","server":"192.0.2.2","port":1081,"username":"u","password":"pw"})";
// The "outbound" member is a string that itself holds JSON, hence the escaped quotes; the nodes
// listing decodes it into "details".
const std::string sbpNode =
    R"({"id":"s1","name":"Sbp","mode":"sbp","outbound":"{\"type\":\"socks\",\"server\":\"192.0.2.2\",\"server_port\":1081}"})";

class APILists : public saveRouter {
protected:
    // Runs after each test, also those that never started the controller, so the result of the
    // stop is deliberately not looked at.
    void TearDown() override { router.run("/etc/init.d/ovelix stop"); }

    apiHTTPReply get(const std::string& query) { return callCGI(router, {.query = query, .authorization = bearer}); }
    // Sends a write through the CGI driver. The length is worked out from the finished request, so
    // the body has to be in place first; a DELETE goes out with no length set, while the other
    // methods have one even for an empty body.
    apiHTTPReply send(const std::string& method, const std::string& query, const std::string& body = "") {
        cgiRequest r{.method = method, .query = query, .authorization = bearer, .body = body};
        if (method != "DELETE") r.contentLength = bodyLength(r);
        return callCGI(router, r);
    }
    // Parses without exceptions: a body that is not JSON gives a discarded value and a failure
    // that prints the raw reply. The test goes on, but indexing such a value with a key throws.
    nlohmann::json json(const apiHTTPReply& r) {
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.raw;
        return j;
    }
    // Reads the file anew at each call, so a result taken before a write does not show that write.
    nlohmann::json stored() { return nlohmann::json::parse(file("/etc/ovelix.json"), nullptr, false); }
    // The write is replied as saved, with the revision of the file it left.
    void expectSaved(const std::string& method, const std::string& query, const std::string& body,
                     const std::string& id) {
        // The reply is taken before savedReply reads the file, since the expected revision is that
        // of the file after the write. Only the body is compared, not the status.
        auto reply = send(method, query, body);
        EXPECT_EQ(reply.body, savedReply(id)) << method << " " << query << " " << body;
    }
    // The reply of a write that saved the file now in place.
    std::string savedReply(const std::string& id) {
        // The reply is compared as text, so member order counts: nlohmann::json sorts its keys,
        // which gives id, ok, revision whatever the order written here. Call it after the write in
        // question and before the next one, as the revision comes from the file in place at that
        // moment.
        return nlohmann::json{{"ok", true}, {"id", id}, {"revision", preparedRevision(file("/etc/ovelix.json"))}}.dump() +
               "\n";
    }
    std::string table() { return router.run("nft list table inet ovelix").out; }
    // Keeps the order of the items, so comparing the result checks order as well as content. An
    // item without the key shows up as "?" instead of throwing.
    static std::vector<std::string> ids(const nlohmann::json& items, const char* key = "id") {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.value(key, "?"));
        return out;
    }
};

// Covers the views of one stored configuration first, then writes that must be refused. The
// configuration is disabled, so no controller is needed, and one copy of the file serves both for
// the expected revision and for the final check that nothing was written.
TEST_F(APILists, ListingsShowEachResourcesItemsAndNodesAndVPNShareOneIdSpace) {
    install(configuration({R"({"source":"02:00:00:00:00:aa","mode":"socks","dns":"system","server":"192.0.2.2",)"
                           R"("port":1081,"username":"u","password":"secret"})"},
                          {socksNode, pptpNode("v1", "192.0.2.4"), sbpNode}, token + R"(,"disabled":true)"));
    const std::string before = file("/etc/ovelix.json");

    auto nodes = get("resource=nodes");
    ASSERT_EQ(nodes.status, 200) << nodes.raw;
    auto listed = json(nodes);
    // The three stored nodes are split by protocol: n1 and s1 are listed here, the PPTP entry v1
    // only under vpn, although all three stand in one array of the file.
    EXPECT_EQ(ids(listed["items"]), (std::vector<std::string>{"n1", "s1"}));
    EXPECT_EQ(listed["revision"], preparedRevision(before));
    // A node is listed with its password, whereas the access rule further down comes back without
    // the one stored for it.
    EXPECT_EQ(listed["items"][0]["password"], "pw");
    EXPECT_FALSE(listed["items"][0].contains("details"));
    // Taken from the escaped outbound text: its server_port 1081 is listed as port 1081. The plain
    // node n1 has no "details", as its own members already say this.
    EXPECT_EQ(listed["items"][1]["details"], nlohmann::json::parse(R"({"type":"socks","server":"192.0.2.2","port":1081})"));
    EXPECT_FALSE(listed["items"][1].contains("status"));

    auto vpn = json(get("resource=vpn"));
    EXPECT_EQ(ids(vpn["items"]), std::vector<std::string>{"v1"});
    EXPECT_TRUE(vpn["items"][0]["status"].is_object()) << vpn.dump();

    // One item: the object alone; the other view's ids are not found.
    EXPECT_EQ(json(get("resource=vpn&id=v1"))["id"], "v1");
    EXPECT_EQ(get("resource=nodes&id=v1").body, apiErrorBody("item not found"));
    EXPECT_EQ(get("resource=vpn&id=n1").body, apiErrorBody("item not found"));

    // An access rule by its MAC in another case, without its secrets.
    auto rule = get("resource=access&id=02:00:00:00:00:AA");
    ASSERT_EQ(rule.status, 200) << rule.raw;
    EXPECT_EQ(json(rule), nlohmann::json::parse(R"({"source":"02:00:00:00:00:aa","mode":"socks","dns":"system",)"
                                                R"("server":"192.0.2.2","port":1081,"username":"u"})"));
    // An id that is neither an address nor a MAC gets the same answer as an unknown one, not an
    // error of its own.
    EXPECT_EQ(get("resource=access&id=no-address").body, apiErrorBody("item not found"));

    auto users = get("resource=users");
    // With no users configured the list is an empty array, not null or a missing member. The text
    // is compared whole, so "items" has to come before "revision".
    EXPECT_EQ(users.body, R"({"items":[],"revision":")" + preparedRevision(before) + "\"}\n");

    // Writes refused before the save: one id space, and vpn only of PPP.
    const std::pair<std::string, std::string> refusals[] = {
        {R"({"id":"v1","name":"Twin","mode":"socks","server":"192.0.2.2","port":1081})", "item already exists"},
        {R"({"name":"No key","mode":"socks","server":"192.0.2.2","port":1081})", "invalid id or protocol"},
        {R"({"id":null,"mode":"socks"})", R"(invalid or immutable field "id")"},
    };
    // The first case uses v1, which the nodes view does not show, and is still refused as
    // existing. A missing id and a null id are told apart: the former is an invalid id, the latter
    // an invalid field.
    for (const auto& [body, error] : refusals) EXPECT_EQ(send("POST", "resource=nodes", body).body, apiErrorBody(error));
    EXPECT_EQ(send("POST", "resource=vpn", R"({"id":"v2","mode":"socks"})").body, apiErrorBody("invalid id or protocol"));
    EXPECT_EQ(send("PATCH", "resource=nodes&id=n1", R"({"id":"n2"})").body,
              apiErrorBody(R"(invalid or immutable field "id")"));
    // Null does not mean "remove this member" in a patch; it is refused.
    EXPECT_EQ(send("PATCH", "resource=nodes&id=n1", R"({"name":null})").body,
              apiErrorBody(R"(invalid or immutable field "name")"));
    // Byte for byte the same file after all the refusals above, so none of them reached a save.
    EXPECT_EQ(file("/etc/ovelix.json"), before);
}

// Follows one rule through create, change of source, refused change and delete, checking after
// each successful write the reply, the stored file and the nftables table of the running
// controller.
TEST_F(APILists, ItemWritesOfAccessGoLiveOnTheRunningController) {
    install(configuration({directRule("198.51.100.10")}, {socksNode}, token));
    startController();

    auto created = send("POST", "resource=access", R"({"source":"198.51.100.11","mode":"direct","remark":"new"})");
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.body, savedReply("198.51.100.11"));
    // There is no polling here: the table must already hold the new address when the reply
    // arrives.
    EXPECT_NE(table().find("198.51.100.11"), std::string::npos);
    // A created rule is appended, so it stands at index 1 behind the installed rule for
    // 198.51.100.10.
    auto rule = stored()["rules"][1];
    EXPECT_EQ(rule["mode"], "direct");
    EXPECT_EQ(rule["remark"], "new");

    auto moved = send("PATCH", "resource=access&id=198.51.100.11", R"({"source":"198.51.100.12"})");
    EXPECT_EQ(moved.status, 200) << moved.raw;
    // The source is the rule's id, so changing it changes the id: the request names .11 and the
    // reply names .12.
    EXPECT_EQ(moved.body, savedReply("198.51.100.12"));
    // Not part of the patch, so it must survive the change of source, in the same place of the
    // list.
    EXPECT_EQ(stored()["rules"][1]["remark"], "new");
    // One listing serves both checks, so the new address is present and the old one absent in the
    // same state of the table.
    const std::string live = table();
    EXPECT_NE(live.find("198.51.100.12"), std::string::npos);
    EXPECT_EQ(live.find("198.51.100.11"), std::string::npos);

    // A source another rule has, in another notation too.
    const std::string before = file("/etc/ovelix.json");
    for (const char* taken : {"198.51.100.10", "::ffff:198.51.100.10"}) {
        // The second source is the IPv4-mapped IPv6 form of 198.51.100.10. Comparing the texts
        // alone would take it for a new address and let two rules claim one client.
        auto r = send("PATCH", "resource=access&id=198.51.100.12", nlohmann::json{{"source", taken}}.dump());
        EXPECT_EQ(r.status, 409) << taken;
        EXPECT_EQ(r.body, apiErrorBody("item already exists")) << taken;
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    auto deleted = send("DELETE", "resource=access&id=198.51.100.12");
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(deleted.body, savedReply("198.51.100.12"));
    EXPECT_EQ(stored()["rules"].size(), 1u);
    EXPECT_EQ(table().find("198.51.100.12"), std::string::npos);
    // Deleting is not silently repeatable: the second request finds no rule and says so.
    EXPECT_EQ(send("DELETE", "resource=access&id=198.51.100.12").body, apiErrorBody("item not found"));
}

// Shows the two ways a patch combines with what is stored: members that are not sent stay as they
// were, while an array that is sent takes the place of the stored array as a whole.
TEST_F(APILists, APatchOfANameKeepsEverySecretAndAListSentReplacesTheStoredOne) {
    const std::string ruleSets =
        R"(,"rule_sets":[{"id":"rs1","name":"R1","format":"text","content":"example.com\n"},)"
        R"({"id":"rs2","name":"R2","format":"text","content":"example.org\n"}])";
    install(configuration({R"({"source":"198.51.100.10","mode":"direct","lists":{"direct":true,"block":false,)"
                           R"("rules":[{"id":"rs1","action":"block"}]}})"},
                          {socksNode, pptpNode("v1", "192.0.2.4")}, token + R"(,"disabled":true)" + ruleSets));

    expectSaved("PATCH", "resource=nodes&id=n1", R"({"name":"Renamed"})", "n1");
    expectSaved("PATCH", "resource=vpn&id=v1", R"({"name":"Tunnel"})", "v1");
    auto nodes = stored()["nodes"];
    EXPECT_EQ(nodes[0]["name"], "Renamed");
    // The password is among the members compared, so a client can rename a node without sending
    // its secret again.
    for (const char* member : {"mode", "server", "port", "username", "password"})
        EXPECT_EQ(nodes[0][member], nlohmann::json::parse(socksNode)[member]) << member;
    EXPECT_EQ(nodes[1]["name"], "Tunnel");
    EXPECT_EQ(nodes[1]["password"], "p");
    EXPECT_EQ(nodes[1]["peer"], "192.0.2.4");

    // The binding sent is the whole new one: no action stays behind from
    // the stored binding, so the save refuses it.
    const std::string before = file("/etc/ovelix.json");
    auto actionless = send("PATCH", "resource=access&id=198.51.100.10", R"({"lists":{"rules":[{"id":"rs2"}]}})");
    // A refusal by the save itself is a 409; a patch that cannot be decoded is a 400, as the lists
    // resource shows in the next test.
    EXPECT_EQ(actionless.status, 409) << actionless.raw;
    EXPECT_EQ(actionless.body, apiErrorBody("列表 rs2 的处理动作无效"));
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    // The other members of "lists" merge: direct stays true.
    expectSaved("PATCH", "resource=access&id=198.51.100.10", R"({"lists":{"rules":[{"id":"rs2","action":"proxy"}]}})",
                "198.51.100.10");
    // Neither "direct" nor "block" was sent and both are kept, while the binding of rs1 is gone
    // because the new array names only rs2.
    EXPECT_EQ(stored()["rules"][0]["lists"],
              nlohmann::json::parse(R"({"direct":true,"block":false,"rules":[{"id":"rs2","action":"proxy"}]})"));
}

// The rule installed here leaves through n1, which is what makes deleting that node a refusal.
TEST_F(APILists, ARefusedSaveRepliesItsTextAndTheListsPatchDecodesStrictly) {
    install(configuration({R"({"source":"198.51.100.10","mode":"node","node":"n1","dns":"proxy"})"}, {socksNode},
                          token + R"(,"disabled":true)"));
    const std::string before = file("/etc/ovelix.json");

    auto inUse = send("DELETE", "resource=nodes&id=n1");
    EXPECT_EQ(inUse.status, 409) << inUse.raw;
    // The message names the node by its name, not by the id in the request, and gives the source
    // of the rule that holds it.
    EXPECT_EQ(inUse.body, apiErrorBody(R"(节点或连接 "Socks" 正被访问控制 198.51.100.10使用，请先更换该规则的出口后再删除)"));
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    const std::pair<std::string, std::string> refusals[] = {
        {R"({"direct_list":["example.com"],"colour":1})", R"(invalid field "colour")"},
        {R"({"block_list":null})", R"(invalid field "block_list")"},
        {R"({"direct_list":"example.com"})", "json: cannot unmarshal string into Go struct field "
                                             "config.direct_list of type []string"},
    };
    // The first body also carries a valid direct_list. The unknown member refuses the patch as a
    // whole, so the valid part must not be stored either.
    for (const auto& [body, error] : refusals) {
        auto r = send("PATCH", "resource=lists", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, apiErrorBody(error)) << body;
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    auto saved = send("PATCH", "resource=lists", R"({"direct_list":["example.com","192.0.2.0/24"]})");
    // This resource has no items, so its reply has neither id nor revision and savedReply does not
    // apply.
    EXPECT_EQ(saved.body, "{\"ok\":true}\n") << saved.raw;
    EXPECT_EQ(stored()["direct_list"], nlohmann::json::parse(R"(["example.com","192.0.2.0/24"])"));
    // The body decodes well, as an array of strings; it is the content of the entry that is
    // refused.
    EXPECT_EQ(send("PATCH", "resource=lists", R"({"block_list":["bad domain"]})").body,
              apiErrorBody(R"(invalid domain, IP or CIDR: "bad domain")"));
}

TEST_F(APILists, ADeletedSubscriptionTakesItsNodesInOneSaveAndANewURLIsDue) {
    const std::string subscriptions =
        R"(,"subscriptions":[{"id":"sub1","name":"S1","url":"https://198.51.100.9/a","update_time":"0405","updated":1700000000},)"
        R"({"id":"sub2","name":"S2","url":"https://198.51.100.9/b","update_time":"0405","updated":1700000001}])";
    auto subscribed = [](const char* id, const char* sub) {
        // Doubled braces are literal ones for fmt. The arguments go in as subscription, id, name:
        // subscribed("a1", "sub1") gives a node of sub1 whose id and name are both a1.
        return fmt::format(R"({{"subscription":"{}","id":"{}","name":"{}","mode":"sbp","outbound":)"
                           R"("{{\"type\":\"socks\",\"server\":\"192.0.2.2\",\"server_port\":1081}}"}})",
                           sub, id, id);
    };
    install(configuration({directRule("198.51.100.10")}, {socksNode, subscribed("a1", "sub1"), subscribed("b1", "sub2")},
                          token + R"(,"disabled":true)" + subscriptions));

    expectSaved("DELETE", "resource=subscriptions&id=sub1", "", "sub1");
    // Read once, so the subscriptions and the nodes checked come from the same file.
    auto after = stored();
    EXPECT_EQ(ids(after["subscriptions"]), std::vector<std::string>{"sub2"});
    // Only a1 belonged to sub1. The node without a subscription and the one of sub2 stay, in their
    // old order.
    EXPECT_EQ(ids(after["nodes"]), (std::vector<std::string>{"n1", "b1"}));

    expectSaved("PATCH", "resource=subscriptions&id=sub2", R"({"name":"Renamed"})", "sub2");
    // A change of name leaves the time of the last update alone; only the new URL below resets it.
    EXPECT_EQ(stored()["subscriptions"][0]["updated"], 1700000001);
    expectSaved("PATCH", "resource=subscriptions&id=sub2", R"({"url":"https://198.51.100.9/c"})", "sub2");
    EXPECT_EQ(stored()["subscriptions"][0].value("updated", 0), 0);  // left out when 0
    // A new URL does not drop the nodes fetched so far: b1 stays.
    EXPECT_EQ(ids(stored()["nodes"]), (std::vector<std::string>{"n1", "b1"}));
}

TEST_F(APILists, AWirelessCreateRepliesTheSourceOfItsBoundAccessPointWhichAccessStores) {
    ASSERT_TRUE(router.writeFile("/etc/config/wireless", routerWireless));
    ASSERT_TRUE(router.writeFile("/etc/config/dhcp", "\nconfig dnsmasq\n"));
    must("wireless-standin view");
    install(configuration({directRule("198.51.100.10")}, {}, token + R"(,"disabled":true)"));

    auto created = send("POST", "resource=wireless",
                        R"({"id":"lobby","ssid":"Lobby","radio":"radio0","bridge":"br-lan","key":"lobbykey123"})");
    ASSERT_EQ(created.status, 201) << created.raw;
    // The request named no section, so the name is read from the stored row, and the expected
    // source is derived from it.
    const std::string section = stored()["wireless"][0].value("section", "");
    ASSERT_FALSE(section.empty()) << file("/etc/ovelix.json");
    const std::string source = config::wirelessSectionSource(section);
    // This reply has a "source" beyond the members savedReply builds, so it is compared as JSON,
    // where member order does not matter.
    EXPECT_EQ(json(created), (nlohmann::json{{"ok", true},
                                             {"id", "lobby"},
                                             {"revision", preparedRevision(file("/etc/ovelix.json"))},
                                             {"source", source}}));
    // The request gave a key but no encryption; this is the value stored for it.
    EXPECT_EQ(stored()["wireless"][0]["encryption"], "psk2");

    auto listed = get("resource=wireless");
    ASSERT_EQ(listed.status, 200) << listed.raw;
    auto view = json(listed);
    EXPECT_EQ(view["items"][0]["source"], source);
    for (const char* member : {"radios", "bridges", "aps"}) EXPECT_TRUE(view[member].is_array()) << member << listed.body;

    // "wifi:" and the row's id names the bound access point: stored in its
    // section's form, and found by either.
    auto rule = send("POST", "resource=access", R"({"source":"wifi:lobby","mode":"direct"})");
    EXPECT_EQ(rule.status, 201) << rule.raw;
    // The reply gives the id in the form stored, not in the "wifi:lobby" form sent, so a client
    // can use it for its next request.
    EXPECT_EQ(json(rule)["id"], source);
    EXPECT_EQ(stored()["rules"][1]["source"], source);
    EXPECT_EQ(json(get("resource=access&id=wifi:lobby"))["source"], source);
}

// Repeats the create and the listing over real HTTP, which also covers what the CGI driver
// bypasses: the web server, its header handling and the reason phrase.
TEST_F(APILists, ALANClientChangesAnItemThroughTheWebServer) {
    install(configuration({directRule("198.51.100.10")}, {socksNode}, token));
    startController();
    // The client on a port of the router's bridge.
    ASSERT_TRUE(router.addHost({.name = "client", .routerDevice = "lan1", .hostAddresses = {"198.51.100.20/24"},
                                .gateway = "198.51.100.1"}));
    // Makes the client's port part of the LAN bridge, so that its requests come from the LAN.
    must("ip link set lan1 master br-lan");
    // The test has added its own client above, so the helper is told not to add one.
    auto ok = startWebFront(router, {.addClient = false});
    ASSERT_TRUE(ok) << ok.error().text();
    // A whole header line for curl, unlike the bearer constant, which holds the value alone.
    const std::string authorization = "Authorization: Bearer s3cret";

    auto created = curlAPI(router, {.method = "POST",
                                    .query = "resource=access",
                                    .headers = {authorization, "Content-Type: application/json"},
                                    .body = R"({"source":"198.51.100.11","mode":"direct"})"});
    EXPECT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.reason, "Created");
    EXPECT_EQ(created.body, savedReply("198.51.100.11"));
    EXPECT_NE(table().find("198.51.100.11"), std::string::npos);

    auto listed = curlAPI(router, {.query = "resource=access", .headers = {authorization}});
    ASSERT_EQ(listed.status, 200) << listed.raw;
    // Access items are keyed by "source"; with the default key each would read "?".
    EXPECT_EQ(ids(json(listed)["items"], "source"), (std::vector<std::string>{"198.51.100.10", "198.51.100.11"}));
}

}  // namespace
}  // namespace ovelix::test::savetest
