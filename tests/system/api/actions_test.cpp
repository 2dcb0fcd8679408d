// The API's settings, token, probes, dial control, node import, list text
// import and whole-configuration import and reset, through the CGI driver in
// a sandboxed router whose saves take the stopped road.
#include <regex>

#include "config/derived.h"
#include "ppp/uci_stage.h"
#include "support/content_hosts.h"
#include "system/api/fixture.h"

namespace ovelix::test::apitest {
namespace {

const std::string plain = R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[]})";

class APIActions : public apiRouter {
protected:
    // Starts each test from the same token and an empty rule list. A test that needs nodes, users
    // or rules calls install again, which replaces this configuration as a whole.
    void SetUp() override {
        apiRouter::SetUp();
        install(plain);
    }
};

// regex_match must cover the whole string, so this accepts exactly 64 lower-case hex digits. An
// empty string fails, which is what a reply without a token turns into below.
bool hexToken(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{64}")); }

TEST_F(APIActions, EachTokenReplacesTheOneBeforeAndAuthenticatesTheNextRequest) {
    auto first = post("resource=settings&action=token");
    ASSERT_EQ(first.status, 200) << first.raw;
    // value() gives "" when the member is absent, so a missing token shows up as a failed hexToken
    // check and not as an exception.
    const std::string t1 = body(first).value("token", "");
    EXPECT_TRUE(hexToken(t1)) << first.body;
    // Comparing the whole object also fails on an extra member, which a check of the single token
    // would let through.
    EXPECT_EQ(body(first), (json{{"ok", true}, {"token", t1}}));

    // The first action has already retired the fixture's token, so this request has to carry t1
    // itself. Its success shows that t1 works before t2 replaces it.
    auto second = request("POST", "resource=settings&action=token", "", "Bearer " + t1);
    ASSERT_EQ(second.status, 200) << second.raw;
    const std::string t2 = body(second).value("token", "");
    EXPECT_TRUE(hexToken(t2)) << second.body;
    EXPECT_NE(t1, t2);

    // The installed token and t1 must both be refused, so a replacement retires its direct
    // predecessor as well as the oldest one.
    EXPECT_EQ(get("resource=status", bearer).status, 401);
    EXPECT_EQ(get("resource=status", "Bearer " + t1).status, 401);
    EXPECT_EQ(get("resource=status", "Bearer " + t2).status, 200);
    EXPECT_EQ(stored()["token"], t2);
}

TEST_F(APIActions, ASettingsPatchChangesWhatItSendsKeepsTheRestAndRepliesTheSavedRevision) {
    // Every member installed here except manual_ppp is left out of the patch, so the checks below
    // can tell a merge from a replacement of the settings.
    install(R"({"token":"s3cret","test_site":"ipinfo","manual_ppp":true,"direct_list":["198.51.100.0/24"],)"
            R"("lan":"br-lan","lan_zone":"lan","disabled":true,"rules":[]})");
    auto reply = patch("resource=settings", R"({"test_host":"203.0.113.7","manual_ppp":false})");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    // revision() is read after the save, so the reply has to name the configuration as it now
    // stands and not the one the patch was applied to.
    EXPECT_EQ(body(reply), (json{{"ok", true}, {"revision", revision()}}));
    auto saved = stored();
    EXPECT_EQ(saved["test_host"], "203.0.113.7");
    // A false switch is stored by dropping its member: the file goes from "manual_ppp":true to no
    // manual_ppp at all.
    EXPECT_FALSE(saved.contains("manual_ppp"));
    EXPECT_EQ(saved["test_site"], "ipinfo");
    EXPECT_EQ(saved["lan_zone"], "lan");
    EXPECT_EQ(saved["token"], "s3cret");
    EXPECT_EQ(saved["direct_list"], json::array({"198.51.100.0/24"}));
    EXPECT_EQ(saved["disabled"], true);
}

TEST_F(APIActions, ASettingsPatchRefusesMembersItDoesNotTakeNullsAndWrongTypes) {
    // Taken before the first row and compared once after the last, so a write by a single refused
    // patch is enough to fail the test.
    const std::string before = file("/etc/ovelix.json");
    struct row {
        const char* body;
        const char* error;
    };
    // has_token is something the settings reply shows but a patch cannot send, and rules belongs
    // to the configuration but not to the settings. A null does not count as a way to clear a
    // member, and a wrong type is reported with the member's path and the type expected.
    const row rows[] = {
        {R"({"has_token":true})", R"(invalid field "has_token")"},
        {R"({"rules":[]})", R"(invalid field "rules")"},
        {R"({"lan":null})", R"(invalid field "lan")"},
        {R"({"disabled":"yes"})", "json: cannot unmarshal string into Go struct field config.disabled of type bool"},
    };
    for (const auto& r : rows) {
        auto reply = patch("resource=settings", r.body);
        EXPECT_EQ(reply.status, 400) << r.body << "\n" << reply.raw;
        EXPECT_EQ(reply.body, apiErrorBody(r.error)) << r.body;
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);
}

// An empty token turns the API off: nothing authenticates any more.
TEST_F(APIActions, ASettingsPatchWithAnEmptyTokenLocksEveryLaterRequestOut) {
    auto reply = patch("resource=settings", R"({"token":""})");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_FALSE(stored().contains("token"));
    // The old token, a Bearer scheme with nothing after it and an empty string are each tried. The
    // second matters most: an empty credential equals an empty token when the two are simply
    // compared, so the unset token has to be refused before any comparison.
    for (const auto& authorization : {bearer, std::string("Bearer "), std::string()}) {
        auto refused = get("resource=settings", authorization);
        EXPECT_EQ(refused.status, 401) << authorization;
        EXPECT_EQ(refused.body, apiErrorBody("invalid token"));
    }
    // The API offers no way back: the patch that would set a token again needs a valid token
    // itself.
    EXPECT_EQ(patch("resource=settings", R"({"token":"s3cret"})").status, 401);
}

TEST_F(APIActions, ATestOnAccessProbesTheRuleByItsStoredSource) {
    install(R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[{"source":"02:aa:bb:cc:dd:ee","mode":"pptp",)"
            R"("network":"vpn","server":"198.51.100.7","peer":"198.51.100.7","username":"u","password":"p"}]})");
    // The id is sent in upper case while the rule is stored in lower case. The reply has to carry
    // the stored spelling, which shows that the id was normalised and matched to the rule.
    auto reply = post("resource=access&action=test&id=02:AA:BB:CC:DD:EE");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    auto result = body(reply);
    EXPECT_EQ(result["id"], "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(result["kind"], "access");
    // A probe that fails is still a 200, with the outcome in ok and error. The text says the PPP
    // tunnel is not connected, so the rule was found and its tunnel looked at, unlike the "rule
    // not found" of the next request.
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "PPP 隧道未连接");
    // A source no rule has is probed as written, and found by none.
    auto none = body(post("resource=access&action=test&id=02:aa:bb:cc:dd:ef"));
    EXPECT_EQ(none["id"], "02:aa:bb:cc:dd:ef");
    EXPECT_EQ(none["error"], "rule not found");

    // Leaving out the id is a fault of the request and gives 400, while an id that matches nothing
    // comes back as a probe result with its own error text.
    auto missing = post("resource=nodes&action=test");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, apiErrorBody("test requires id"));
    auto node = body(post("resource=nodes&action=test&id=nosuch"));
    EXPECT_EQ(node["kind"], "node");
    EXPECT_EQ(node["error"], "node not found");
}

TEST_F(APIActions, DialActionsTakeOnlyPPTPAndL2TPNodes) {
    install(R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[],"nodes":[)"
            R"({"id":"s1","name":"socks","mode":"socks","server":"192.0.2.2","port":1080}]})");
    // s1 exists but is a SOCKS node, nosuch does not exist and the redial names no id. All three
    // get the same 404, so the reply does not tell a node of the wrong kind from a missing one.
    for (const char* query : {"resource=vpn&action=start&id=s1", "resource=vpn&action=stop&id=nosuch",
                              "resource=vpn&action=redial"}) {
        auto reply = post(query);
        EXPECT_EQ(reply.status, 404) << query;
        EXPECT_EQ(reply.body, apiErrorBody("vpn not found")) << query;
    }
}

TEST_F(APIActions, ANodeImportNeedsOneTextMemberAndAddsTheNodesWith201) {
    const std::string before = file("/etc/ovelix.json");
    // An empty text, a second member beside a valid text, and a number in place of the string. The
    // middle one shows that unknown members are refused and not ignored.
    for (const char* sent : {R"({"text":""})", R"({"text":"socks5://192.0.2.2:1080","name":"x"})", R"({"text":7})"}) {
        auto reply = post("resource=nodes&action=import", sent);
        EXPECT_EQ(reply.status, 400) << sent;
        EXPECT_EQ(reply.body, apiErrorBody("expected text containing one node per line")) << sent;
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    // The text ends in a newline, yet the count must be 2: the empty piece after it is not taken
    // for a third node. The part after "#" becomes the item's label in the reply and the node's
    // name in the file.
    auto reply = post("resource=nodes&action=import",
                      json{{"text", "socks5://192.0.2.2:1080#first\nsocks5://192.0.2.3:1081#second\n"}}.dump());
    ASSERT_EQ(reply.status, 201) << reply.raw;
    auto imported = body(reply);
    EXPECT_EQ(imported["count"], 2);
    ASSERT_EQ(imported["items"].size(), 2u);
    EXPECT_EQ(imported["items"][0]["label"], "first");
    auto nodes = stored()["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    // The id in the reply must be the one stored, since a client uses it to address the new node
    // in later requests.
    EXPECT_EQ(nodes[0]["id"], imported["items"][0]["id"]);
    EXPECT_EQ(nodes[1]["name"], "second");
    // A line that is no node stores nothing; the service's text is the 409.
    auto bad = post("resource=nodes&action=import", R"({"text":"socks5://192.0.2.4:1080\nnot a node"})");
    EXPECT_EQ(bad.status, 409) << bad.raw;
    // The first line of that text was a valid node, so a count still at 2 shows that the import
    // stores all of its lines or none.
    EXPECT_EQ(stored()["nodes"].size(), 2u);
}

TEST_F(APIActions, AResetWantsTheExactWordAndTheCurrentRevision) {
    ASSERT_TRUE(router.writeFile("/etc/config/dhcp", "config dhcp 'lan'\n\toption interface 'lan'\n"));
    const std::string before = file("/etc/ovelix.json");
    // Read once and used for the refusals and for the reset that succeeds. This works because a
    // refused reset saves nothing, so the revision stays current throughout.
    const std::string current = revision();
    struct row {
        std::string body;
        int status;
        const char* error;
    };
    const row rows[] = {
        {json{{"revision", current}, {"confirm", "reset"}}.dump(), 400, "explicit confirmation required: RESET"},
        {json{{"revision", current}}.dump(), 400, "explicit confirmation required: RESET"},
        {json{{"revision", current}, {"confirm", "RESET"}, {"config", {}}}.dump(), 400,
         "explicit confirmation required: RESET"},
        {json{{"revision", std::string(64, '0')}, {"confirm", "RESET"}}.dump(), 409,
         "configuration changed, fetch a new revision"},
    };
    // The lower-case word, no word at all and an extra member beside the right word all give the
    // same 400. Only the last row passes that check and fails on its revision, with 409.
    for (const auto& r : rows) {
        auto reply = post("resource=config&action=reset", r.body);
        EXPECT_EQ(reply.status, r.status) << r.body << "\n" << reply.raw;
        EXPECT_EQ(reply.body, apiErrorBody(r.error)) << r.body;
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    auto reset = post("resource=config&action=reset", json{{"revision", current}, {"confirm", "RESET"}}.dump());
    ASSERT_EQ(reset.status, 200) << reset.raw;
    EXPECT_EQ(reset.body, "{\"ok\":true}\n");
    // The empty configuration holds no token: the API is closed.
    EXPECT_FALSE(stored().contains("token"));
    // The empty configuration keeps rules as an empty array; a null or an absent member would fail
    // here.
    EXPECT_EQ(stored()["rules"], json::array());
}

TEST_F(APIActions, AConfigImportIsCheckedAsAWholeConfigurationBeforeItIsSaved) {
    const std::string before = file("/etc/ovelix.json");
    const std::string current = revision();
    // Takes the whole body from the caller, so each case below can get one member wrong and leave
    // the others right.
    auto import = [&](const json& sent) { return post("resource=config&action=import", sent.dump()); };

    auto word = import({{"revision", current}, {"confirm", "import"}, {"config", {{"lan", "br-lan"}}}});
    EXPECT_EQ(word.body, apiErrorBody("explicit confirmation required: IMPORT"));
    // The confirmation is right here, so the 409 can come only from the revision. A client can
    // tell it from the 400 cases, which fetching a new revision would not cure.
    auto stale = import({{"revision", "x"}, {"confirm", "IMPORT"}, {"config", {{"lan", "br-lan"}}}});
    EXPECT_EQ(stale.status, 409);
    // The additional brace level around the rule makes rules an array holding one object; with one
    // level fewer it would be the object itself. The error counts rules from 1, so the first entry
    // is "rule 1".
    auto invalid = import({{"revision", current},
                           {"confirm", "IMPORT"},
                           {"config", {{"lan", "br-lan"}, {"rules", {{{"source", "not an address"}, {"mode", "direct"}}}}}}});
    EXPECT_EQ(invalid.status, 400) << invalid.raw;
    EXPECT_EQ(invalid.body, apiErrorBody("rule 1: expected IPv4, IPv6 or unicast MAC"));
    auto missing = import({{"revision", current}, {"confirm", "IMPORT"}});
    EXPECT_EQ(missing.status, 400) << missing.raw;
    EXPECT_EQ(file("/etc/ovelix.json"), before);

    // legacy is not a member the configuration knows. An import accepts it and drops it on saving,
    // where a settings patch refuses an unknown member outright.
    auto done = import({{"revision", current},
                        {"confirm", "IMPORT"},
                        {"config", {{"token", "s3cret"}, {"lan", "br-lan"}, {"disabled", true}, {"legacy", 1},
                                    {"rules", {{{"source", "198.51.100.20"}, {"mode", "direct"}}}}}}});
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(done.body, "{\"ok\":true}\n");
    auto saved = stored();
    EXPECT_EQ(saved["rules"][0]["source"], "198.51.100.20");
    EXPECT_FALSE(saved.contains("legacy"));
}

TEST_F(APIActions, AListTextImportWantsTheRevisionOfItsExport) {
    install(R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[],)"
            R"("users":[{"id":"u1","username":"alice","password":"pw"}]})");
    auto exported = get("resource=users&action=export_text");
    ASSERT_EQ(exported.status, 200) << exported.raw;
    // Adds one row to the export, with its fields split by tabs in the order id, username,
    // password, disabled. The last field is the two characters \N, which stand for a value that is
    // not set.
    const std::string text = exported.body + "u2\tbob\tpw2\t\\N\n";
    // The header carries the revision the exported text belongs to. Without it the value is "" and
    // the last import below would fail as out of date.
    const std::string current = exported.header("X-Config-Revision").value_or("");

    auto stale = post("resource=users&action=import_text", json{{"text", text}, {"revision", "old"}}.dump());
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, apiErrorBody("configuration changed, fetch a new revision"));
    // Text and revision are both right here, so the refusal can only be about the extra id member.
    auto extra = post("resource=users&action=import_text",
                      json{{"text", text}, {"revision", current}, {"id", "u1"}}.dump());
    EXPECT_EQ(extra.body, apiErrorBody(R"(invalid field "id")"));
    EXPECT_EQ(stored()["users"].size(), 1u);

    auto done = post("resource=users&action=import_text", json{{"text", text}, {"revision", current}}.dump());
    ASSERT_EQ(done.status, 200) << done.raw;
    // The count is 2 although only bob is new: it covers the rows of the text, and u1 is matched
    // to the stored user and not added a second time.
    EXPECT_EQ(body(done), (json{{"count", 2}, {"ok", true}, {"revision", revision()}}));
    auto users = stored()["users"];
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1]["username"], "bob");
}

// Two PPTP nodes, p1 dialled only through p2 (an access rule nests them),
// and a SOCKS node.
const std::string nestedVPN =
    R"({"token":"s3cret","lan":"br-lan","disabled":true,)"
    R"("rules":[{"source":"192.0.2.30","mode":"node","node":"p1","pre_node":"p2"}],"nodes":[)" +
    savetest::pptpNode("p1", "198.51.100.7") + "," + savetest::pptpNode("p2", "198.51.100.8") +
    R"(,{"id":"s1","name":"socks","mode":"socks","server":"192.0.2.2","port":1080}]})";

// Extends the action tests with what a dial needs and with a view of the interface calls it makes.
// Tests send through dial() and read the calls back with ups().
class APIDial : public APIActions {
protected:
    void SetUp() override {
        APIActions::SetUp();
        installTunnels(nestedVPN);
    }
    // The configuration, its tunnels as a save stages them into UCI (L2TP
    // ports assigned), and the table a running controller has loaded:
    // dialling wants all three.
    void installTunnels(const std::string& text) {
        install(text);
        // Decodes the same text that was installed and assigns the ports here as well, so the UCI
        // sections agree with what the API derives from the file.
        auto c = config::decodeConfig(text).value;
        ASSERT_TRUE(config::assignL2TPPorts(c));
        // Begins again from the router's basic network and writes the file whole. A second call,
        // as in the L2TP test, therefore leaves no section of the earlier tunnels behind.
        std::string network = ptest::routerNetwork;
        for (const auto& [name, exit] : config::tunnels(c)) {
            network += "\nconfig interface '" + name + "'\n";
            for (const auto& [option, value] : ppp::networkOptions(exit))
                network += "\toption " + option + " '" + value + "'\n";
        }
        ASSERT_TRUE(router.writeFile("/etc/config/network", network));
        // Adding a table that already exists is no error for nft, so installTunnels can run twice
        // in one test.
        must("nft add table inet ovelix");
    }
    apiHTTPReply dial(const std::string& query, const std::string& sent = "") {
        EXPECT_TRUE(router.writeFile(savetest::callLog, ""));
        return request("POST", query, sent, bearer,
                       {"UCI_STANDIN_LOG=" + savetest::callLog, "UBUS_STANDIN_LOG=" + savetest::callLog});
    }
    std::vector<std::string> ups() {
        std::vector<std::string> out;
        // An up call names its interface in the JSON argument and a down call names it in the
        // object path, hence the two patterns. Other logged calls are passed over, and the order
        // of the log is kept.
        for (auto& c : calls())
            if (c.starts_with("ubus call network.interface up") ||
                (c.starts_with("ubus call network.interface.") && c.ends_with(" down")))
                out.push_back(c);
        return out;
    }
};

TEST_F(APIDial, AStartDialsTheNodeAndStoresItsAutoFlag) {
    auto reply = dial("resource=vpn&action=start&id=p2");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "{\"ok\":true}\n");
    // Comparing the full list shows that a start brings the interface up once and takes nothing
    // down first, unlike a redial.
    EXPECT_EQ(ups(), (std::vector<std::string>{R"(ubus call network.interface up {"interface":"p2"})"}));
    EXPECT_EQ(stored()["nodes"][1]["auto"], true);
    // A tunnel that only runs nested is the dial command's refusal.
    auto nested = dial("resource=vpn&action=start&id=p1");
    // p1 is refused because an access rule nests it inside p2. The text says that the nesting rule
    // controls the connection and has to be removed first.
    EXPECT_EQ(nested.status, 409);
    EXPECT_EQ(nested.body, apiErrorBody("连接 p1 由隧道嵌套规则控制，请先移除该规则"));
}

TEST_F(APIDial, ADialBatchWithAnUnknownOrRepeatedIdDialsNothing) {
    const std::string before = file("/etc/ovelix.json");
    // Each list opens with p2, which could be dialled. If ids were checked one by one while
    // dialling, p2 would be up before the bad id was met, and the empty ups() would fail.
    for (const char* ids : {R"(["p2","nosuch"])", R"(["p2","s1"])", R"(["p2","p2"])", R"(["p2",""])"}) {
        auto reply = dial("resource=vpn&action=batch", std::string(R"({"action":"start","ids":)") + ids + "}");
        EXPECT_EQ(reply.status, 400) << ids;
        EXPECT_EQ(reply.body, apiErrorBody("duplicate or unknown VPN id")) << ids;
        EXPECT_EQ(ups(), std::vector<std::string>{}) << ids;
    }
    EXPECT_EQ(file("/etc/ovelix.json"), before);
}

TEST_F(APIDial, ADialBatchGoesOnPastAFailedDialAndRepliesAnItemPerId) {
    // p1, the one that is refused, comes first on purpose: p2 is then dialled only if the batch
    // carries on after a failure. The reply stays 200 and each id has its own ok.
    auto reply = dial("resource=vpn&action=batch", R"({"action":"start","ids":["p1","p2"]})");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(body(reply), (json{{"items",
                                  {{{"id", "p1"}, {"ok", false}, {"error", "连接 p1 由隧道嵌套规则控制，请先移除该规则"}},
                                   {{"id", "p2"}, {"ok", true}}}}}));
    EXPECT_EQ(ups(), (std::vector<std::string>{R"(ubus call network.interface up {"interface":"p2"})"}));
}

// The configuration read again before the next dial gets its L2TP ports
// as every request does: the second tunnel is not dialled on port 0.
TEST_F(APIDial, EachDialOfABatchSeesTheL2TPPortsOfAPreparedConfiguration) {
    // Doubled braces are literal braces to fmt. The id also serves as name and network, so the UCI
    // section of l2 is network.l2, which is read below.
    auto l2tp = [](const std::string& id, const std::string& server) {
        return fmt::format(R"({{"id":"{0}","name":"{0}","mode":"l2tp","network":"{0}","server":"{1}","peer":"{1}",)"
                           R"("username":"u","password":"p"}})",
                           id, server);
    };
    const std::string text = R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[],"nodes":[)" +
                             l2tp("l1", "203.0.113.9") + "," + l2tp("l2", "203.0.113.10") + "]}";
    installTunnels(text);
    // The port that installTunnels staged for the second tunnel. It must exist before the batch,
    // or finding it unchanged afterwards would prove nothing.
    const std::string port = committed("network.l2.ov_local_port");
    ASSERT_NE(port, "<none>");
    auto reply = dial("resource=vpn&action=batch", R"({"action":"redial","ids":["l1","l2"]})");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(body(reply), (json{{"items", {{{"id", "l1"}, {"ok", true}}, {{"id", "l2"}, {"ok", true}}}}}));
    EXPECT_EQ(committed("network.l2.ov_local_port"), port);
    // A redial is a down followed by an up, and l1 is finished before l2 is touched.
    EXPECT_EQ(ups(), (std::vector<std::string>{"ubus call network.interface.l1 down",
                                               R"(ubus call network.interface up {"interface":"l1"})",
                                               "ubus call network.interface.l2 down",
                                               R"(ubus call network.interface up {"interface":"l2"})"}));
}

// A "Proxy:" request header reaches a CGI program as HTTP_PROXY: a
// download must not take it.
TEST_F(APIActions, ARuleSetRefreshGoesStraightToItsServerWhateverHTTPProxySays) {
    must(content::startScript());
    // Stops the content server in its destructor, so it also goes away when a failed ASSERT leaves
    // the test early.
    struct stop {
        sandbox& router;
        ~stop() { router.run(content::stopScript()); }
    } stopping{router};
    ASSERT_TRUE(router.writeFile(content::script, json{{"routes", {{"/set", {{"body", "full:new.example\n"}}}}}}.dump()));
    // Only set a has a URL. Set b holds nothing but inline content, so a refresh of all sets has
    // one to fetch and must count 1.
    install(R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[],"rule_sets":[)"
            R"({"id":"a","name":"A","format":"text","content":"full:old.example","url":")" +
            content::url("/set") + R"("},{"id":"b","name":"B","format":"text","content":"full:b.example"}]})");
    auto reply = request("POST", "resource=rule_sets&action=refresh", "", bearer,
                         {"HTTP_PROXY=" + content::proxyURL});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "{\"count\":1,\"ok\":true}\n");
    EXPECT_EQ(stored()["rule_sets"][0]["content"], "full:new.example\n");
    // The empty proxy log means something only together with the next check: the request did reach
    // the server, and not by way of the proxy.
    EXPECT_EQ(file(content::proxyLog), "");
    EXPECT_NE(file(content::requestLog).find("/set"), std::string::npos);

    auto missing = post("resource=rule_sets&action=refresh&id=nosuch");
    EXPECT_EQ(missing.status, 409) << missing.raw;
}

TEST_F(APIActions, ASubscriptionRefreshRepliesItsItemsAndGoesStraightToItsServer) {
    // The plain configuration has no subscriptions. Refreshing all of none is a success with an
    // empty list, not an error.
    auto none = post("resource=subscriptions&action=refresh");
    ASSERT_EQ(none.status, 200) << none.raw;
    EXPECT_EQ(none.body, "{\"items\":[]}\n");

    must(content::startScript());
    struct stop {
        sandbox& router;
        ~stop() { router.run(content::stopScript()); }
    } stopping{router};
    ASSERT_TRUE(router.writeFile(content::script,
                                 json{{"routes", {{"/feed", {{"body", "socks5://192.0.2.2:1080#first\n"
                                                                      "socks5://192.0.2.3:1081#second\n"}}}}}}.dump()));
    install(R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[],"subscriptions":[)"
            R"({"id":"sub1","name":"feed","url":")" + content::url("/feed") + R"(","update_time":"0405"}]})");
    auto reply = request("POST", "resource=subscriptions&action=refresh&id=sub1", "", bearer,
                         {"HTTP_PROXY=" + content::proxyURL});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "{\"items\":[{\"id\":\"sub1\",\"nodes\":2,\"ok\":true}]}\n");
    auto nodes = stored()["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    // Nodes that come from a feed carry the id of their subscription, which tells them from nodes
    // added by hand.
    EXPECT_EQ(nodes[1]["subscription"], "sub1");
    EXPECT_EQ(file(content::proxyLog), "");
    EXPECT_NE(file(content::requestLog).find("/feed"), std::string::npos);

    auto missing = post("resource=subscriptions&action=refresh&id=nosuch");
    // An unknown subscription is a 409 and leaves the list of items out, while the refresh of a
    // known one reports its outcome inside an item.
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.body, apiErrorBody("subscription not found"));
}

}  // namespace
}  // namespace ovelix::test::apitest
