// The router RPC as rpcd runs it: the package's plugin entry
// /usr/libexec/rpcd/ovelix and its ACL in a sandboxed router, called through
// the rpcd-exec harness (testbed/bin/rpcd-exec), with the netifd, ubus and
// logread stand-ins behind it and the router's own kernel for the
// neighbour table and table inet ovelix.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "config/config.h"
#include "config/derived.h"
#include "support/management_files.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

// The plugin's listing is compared as bytes: methods in alphabetical order, an empty string as the
// sample value of each argument, and a closing newline. A new method or argument has to be entered
// here, in the count of fifteen below and in one of the two method lists of the gateway test.
const std::string listReply =
    R"({"connections":{},"dial":{"action":"","node":"","source":""},"editor":{},"get":{},)"
    R"("import_nodes":{"text":""},"inspect_uri":{"uri":""},"logs":{"scope":""},"management":{"section":""},)"
    R"("probe":{"id":"","kind":""},"refresh_rules":{"id":""},"refresh_subscription":{"id":""},)"
    R"("reset":{"confirm":"","revision":""},"save":{"apply":"","config":"","revision":"","section":""},)"
    R"("transfer_file":{"action":"","key":"","revision":"","section":""},"upload_file":{"data":"","key":"","offset":""}})"
    "\n";

// GoogleTest builds a new fixture object for each test, so files, interfaces and locks left by one
// test do not reach the next. An RPC failure is a JSON "error" reply with exit status 0, which is
// why the helpers below can expect status 0 even where a test wants an error.
class RouterRPC : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running. Only the network package is
    // written; the reset case further down depends on the dhcp package being absent.
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/etc/config/network", lanNetworkPackage));
    }
    // A call as rpcd makes it; the reply line as the plugin wrote it.
    shellResult call(const std::string& method, const std::string& arguments = "{}", const std::string& options = "",
                     std::chrono::milliseconds limit = 30s) {
        // Only the arguments are quoted for the shell. The options and the method are spliced in
        // as they are, so one options string can carry several words, such as "--gateway read",
        // but must itself be valid shell text.
        return router.run("rpcd-exec " + options + " call ovelix " + method + " " + shellQuote(arguments), limit);
    }
    std::string reply(const std::string& method, const std::string& arguments = "{}") {
        auto r = call(method, arguments);
        // This has to be EXPECT, since the ASSERT macros return without a value and do not compile
        // in a function returning a string. After a failure the output is still returned, and the
        // caller's comparison shows it too.
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        return r.out;
    }
    // Standard input exactly as given (no rpcd sends such requests).
    std::string rawReply(const std::string& method, const std::string& input) {
        // The input goes in through run's third argument and not through the command line, so it
        // needs no quoting and may be empty, null or cut short.
        auto r = router.run("rpcd-exec --stdin call ovelix " + method, 30s, input);
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        return r.out;
    }
    // The plugin run directly, as rpcd never runs it (a method it did not list).
    std::string pluginReply(const std::string& method) {
        // With /dev/null as standard input the plugin reads an empty request at once and cannot
        // wait for a caller.
        auto r = router.run("/usr/libexec/rpcd/ovelix call " + method + " </dev/null");
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        return r.out;
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void configure(const std::string& file) { ASSERT_TRUE(router.writeFile("/etc/ovelix.json", file, 0600)); }

    sandbox router;
};

TEST_F(RouterRPC, ListsTheFifteenMethodsByteForByteAndRpcdRegistersThemAll) {
    for (const char* command : {"ovelix rpc list", "/usr/libexec/rpcd/ovelix list"}) {
        // Both the program's own subcommand and the installed plugin entry must give the same
        // bytes, so neither may add text of its own.
        auto r = router.run(command);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out, listReply) << command;
    }
    auto listed = router.run("rpcd-exec list");
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto objects = nlohmann::json::parse(listed.out);
    ASSERT_TRUE(objects.contains("ovelix")) << listed.out;
    EXPECT_EQ(objects["ovelix"].size(), 15u);
    // The listing's empty sample strings come back from rpcd-exec as the type name "string", and a
    // method without arguments as an empty object.
    EXPECT_EQ(objects["ovelix"]["upload_file"], nlohmann::json::parse(R"({"data":"string","key":"string","offset":"string"})"));
    EXPECT_EQ(objects["ovelix"]["get"], nlohmann::json::object());
}

TEST_F(RouterRPC, EveryOtherShapeOfTheCommandAnswersInvalidInvocationWithStatusZero) {
    // Each entry carries its own leading space because it is appended directly to "ovelix rpc". "
    // call" lacks the method, " call get extra" has one word too many, and " List" shows that the
    // subcommand is case-sensitive.
    for (const char* args : {"", " list extra", " call", " call a b", " List", " call get extra"}) {
        auto r = router.run(std::string("ovelix rpc") + args + " </dev/null");
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out, "{\"error\":\"invalid rpcd invocation\"}\n") << args;
        EXPECT_EQ(r.err, "") << args;
    }
}

TEST_F(RouterRPC, TheGatewayGrantsReadMethodsToReadersAndEveryMethodToWriters) {
    configure(R"({"lan":"br-lan","rules":[]})");
    for (const char* method : {"get", "connections", "logs"}) {
        auto r = call(method, R"({"scope":"all"})", "--gateway read");
        // Only status 6, the refusal, is ruled out. What the three methods answer is not judged
        // here, so one request body can serve them all.
        EXPECT_NE(r.status, 6) << method << ": " << r.err;
    }
    // These twelve and the three above make up the fifteen listed methods.
    for (const char* method : {"editor", "management", "transfer_file", "save", "dial", "reset", "probe",
                               "inspect_uri", "import_nodes", "refresh_rules", "refresh_subscription", "upload_file"}) {
        auto refused = call(method, "{}", "--gateway read");
        EXPECT_EQ(refused.status, 6) << method;
        EXPECT_EQ(refused.err, "Access denied\n") << method;
        // An empty request is enough, because status 0 shows only that the call was let through;
        // the reply may well be a JSON error about missing arguments.
        auto granted = call(method, "{}", "--gateway write");
        EXPECT_EQ(granted.status, 0) << method << ": " << granted.err;
    }
    // The gateway's session key is one more key the request records ignore.
    auto editor = call("management", R"({"section":"api_token"})", "--gateway write");
    // The expected revision is that of the file written at the top of the test, so this also shows
    // that none of the calls granted in the loop changed the configuration. A configuration
    // without a token gives an empty string, not null.
    EXPECT_EQ(editor.out, R"({"config":{"api_token":""},"revision":")" + preparedRevision(R"({"lan":"br-lan","rules":[]})") +
                              "\"}\n");
}

TEST_F(RouterRPC, ALockFreedWithinThreeSecondsIsTakenAndOneHeldLongerIsBusy) {
    configure(R"({"lan":"br-lan","rules":[]})");
    const std::string editor = R"({"config":{"lan":"br-lan","rules":[]},"configuration_warning":"","revision":")" +
                               preparedRevision(R"({"lan":"br-lan","rules":[]})") + "\"}\n";
    // Another holder of the lock, until `until` is true.
    auto hold = [&](const std::string& until) {
        // The markers of an earlier holder are removed first, or the poll below would see a stale
        // /run/held. The new one is touched only after flock has the lock. The condition is placed
        // inside a single-quoted script, so it must not contain single quotes, and its $i belongs
        // to that inner loop. Without a release the loop still ends after 400 × 0.05 s, about 20
        // seconds.
        router.run("rm -f /run/held /run/release; (flock -n /var/run/ovelix-config.lock sh -c 'touch /run/held; "
                   "for i in $(seq 400); do " + until + " && break; sleep 0.05; done' &) >/dev/null 2>&1");
        // The lock is taken in the background, so the test waits for the marker; otherwise the RPC
        // call could get the lock first.
        ASSERT_TRUE(pollRouter(router, "test -e /run/held"));
    };
    // Freed about a second into the call's wait of three.
    hold("[ $i -ge 20 ]");
    // The holder leaves its loop when i reaches 20, after 19 sleeps of 0.05 s or about 0.95 s. The
    // call must wait that long and then give the normal reply.
    EXPECT_EQ(reply("editor"), editor);
    // The next holder also uses flock -n, which gives up at once on a taken lock, so the lock must
    // be free before it starts.
    ASSERT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true"));
    // Held for good.
    hold("[ -e /run/release ]");
    // The holder's limit of about 20 seconds outlasts this call and the next one, each of which
    // waits about three seconds before it reports the lock as busy.
    EXPECT_EQ(reply("editor"), "{\"error\":\"ovelix config is busy\"}\n");
    // An unknown method waits for the lock as well, and meets it busy.
    EXPECT_EQ(pluginReply("nosuch"), "{\"error\":\"ovelix config is busy\"}\n");
    ASSERT_TRUE(router.writeFile("/run/release", ""));
    ASSERT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true", 15s));
    // The same call now gets past the lock and fails on its name, so the method is looked up only
    // after the lock is held.
    EXPECT_EQ(pluginReply("nosuch"), "{\"error\":\"unknown RPC method\"}\n");
}

TEST_F(RouterRPC, WithBothFilesUnreadableTheReadingMethodsAnswerOnTheFallback) {
    // Neither configuration file has been written in this test. The fallback is disabled and has
    // null rules, and its text has to match byte for byte, because the editor reply and the
    // revision below are both built from it.
    const std::string fallback =
        R"({"lan":"br-lan","lan_zone":"lan","rules":null,"disabled":true})";
    const std::string warning = "主配置和有效副本均不可用；防泄露快照保持独立。请导入正确配置或明确重置。";
    // The fallback has a revision like any stored configuration. A client has to send it back to
    // save or reset from this state.
    const std::string revision = preparedRevision(fallback);
    EXPECT_EQ(reply("editor"), R"({"config":)" + fallback + R"(,"configuration_warning":")" + warning +
                                   R"(","revision":")" + revision + "\"}\n");
    // This reply also carries status tables, so it is parsed and only the fields that concern the
    // fallback are compared.
    auto get = nlohmann::json::parse(reply("get"));
    EXPECT_EQ(get["config"], nlohmann::json::parse(fallback));
    EXPECT_EQ(get["revision"], revision);
    EXPECT_EQ(get["configuration_warning"], warning);
    EXPECT_EQ(reply("management", R"({"section":"users"})"),
              R"({"config":{"users":null},"revision":")" + revision + "\"}\n");

    // The message names both files, the main one first, so that either cause can be seen from a
    // single reply.
    const std::string readError =
        "{\"error\":\"configuration unavailable: primary: open /etc/ovelix.json: no such file or directory; "
        "snapshot: open /etc/ovelix.json.valid: no such file or directory\"}\n";
    // Unlike the three methods above, these calls do not accept the fallback and report the read
    // failure itself. The unknown method gets the same error, so the configuration is read before
    // the method name is judged.
    EXPECT_EQ(reply("connections"), readError);
    EXPECT_EQ(reply("dial", R"({"action":"up"})"), readError);
    EXPECT_EQ(pluginReply("nosuch"), readError);

    // Only a save of the whole configuration may replace what cannot be read.
    EXPECT_EQ(reply("save", R"({"section":"nodes","config":"[]","revision":")" + revision + "\"}"),
              "{\"error\":\"配置不可用，请先导入完整配置或重置\"}\n");
    // (It goes on: an empty configuration is then refused by validation.)
    EXPECT_EQ(reply("save", R"({"config":"{}","revision":")" + revision + "\"}"),
              "{\"error\":\"invalid LAN device, firewall zone or more than 256 rules\"}\n");
    // The same empty configuration that failed validation a moment ago now fails on its revision,
    // so the revision is compared before the content is validated.
    EXPECT_EQ(reply("save", R"({"config":"{}","revision":"stale"})"),
              "{\"error\":\"configuration changed, reload the page before saving\"}\n");
    // The revision is correct here; the lower-case confirmation alone causes the refusal.
    EXPECT_EQ(reply("reset", R"({"confirm":"reset","revision":")" + revision + "\"}"),
              "{\"error\":\"重置确认无效或配置已变化，请刷新页面后重试\"}\n");
    // (It goes on with the fallback: this router has no DHCP package to scan.)
    EXPECT_EQ(reply("reset", R"({"confirm":"RESET","revision":")" + revision + "\"}"),
              "{\"error\":\"无法读取 dhcp 配置\"}\n");

    // A broken main file with a good valid copy is read from the copy.
    configure("{broken");
    // The copy is readable JSON but does not pass its checksum. An error that speaks of the
    // checksum proves that the reader went on from the broken main file to the copy.
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json.valid", "{\"config\":{}}"));
    EXPECT_NE(reply("connections").find("valid configuration snapshot checksum mismatch"), std::string::npos);
}

// Every secret kind blanked, what is known of them instead, HTML characters
// escaped, a PPP rule up in netifd and a PPP node with a dial error.
TEST_F(RouterRPC, GetRepliesTheBlankedConfigurationWithItsStatusTablesExactly) {
    // The entries are chosen in pairs so that each derived table shows both outcomes: a rule with
    // a password and rules without, a node with credentials and one with an outbound, a forward
    // with a user and one without.
    const std::string file = R"({
 "token": "api-secret",
 "subscriptions": [{"id": "s1", "name": "Sub", "url": "https://sub.example.invalid/x", "update_time": "0300"}],
 "lan": "br-lan",
 "rules": [
  {"remark": "<Laptop> & co", "source": "192.0.2.10", "mode": "pptp", "network": "vpn", "server": "198.51.100.7",
   "username": "alice", "password": "pptp-pass", "peer": "198.51.100.7", "auto": true},
  {"source": "192.0.2.11", "mode": "node", "node": "sb1"},
  {"source": "192.0.2.12", "mode": "direct"}
 ],
 "wireless": [{"id": "w1", "ssid": "Home & <Guest>", "radio": "radio0", "bridge": "br-lan", "encryption": "psk2",
               "key": "wifi-secret"}],
 "nodes": [
  {"id": "l2n", "name": "L2TP <node>", "mode": "l2tp", "network": "l2n", "server": "203.0.113.9", "port": 1701,
   "username": "bob", "password": "l2tp-pass", "psk": "l2tp-psk", "peer": "203.0.113.9"},
  {"id": "sb1", "name": "Proxy & more", "mode": "sbp",
   "outbound": "{\"type\":\"socks\",\"server\":\"198.51.100.20\",\"server_port\":1080,\"tag\":\"x\"}"}
 ],
 "forwards": [{"id": "f1", "name": "fw", "port": 1080, "node": "sb1", "user": "u1"},
              {"id": "f3", "name": "fw3", "port": 1082, "node": "sb1"}],
 "users": [{"id": "u1", "username": "bob", "password": "user-pass"}]
})";
    configure(file);
    // The file is named after the first rule's network, "vpn". Its device, address and up state
    // return in "status" under the rule's source address, 192.0.2.10.
    ASSERT_TRUE(router.writeFile("/var/run/netifd-standin/interface/vpn.json",
                                 R"({"proto":"pptp","up":true,"pending":false,"l3_device":"pptp-vpn",)"
                                 R"("ipv4-address":[{"address":"100.64.7.1","mask":32}]})"));
    // This text becomes "error" in the node's entry of "node_status". No interface file is written
    // for l2n, so its device, pending and up values are null there.
    ASSERT_TRUE(router.writeFile("/var/run/ovelix-ppp-l2n.status", "peer did not answer"));
    // An empty table is enough for the reply's "active" to be true; no chains or rules are added.
    ASSERT_EQ(router.run("nft add table inet ovelix").status, 0);

    // The outer keys are sorted, while the records inside "config" keep their own field order.
    // Passwords, keys, the token, the subscription address, the outbound and also the peer fields
    // are left out or emptied. What remains known is told apart: f1 has a user and gives true in
    // "forward_secrets", f3 has none and gives false; sb1's outbound is reduced to type, server
    // and port. The revision is computed from the full file, not from the blanked view.
    const std::string expected =
        R"({"active":true,"config":{"subscriptions":[{"id":"s1","name":"Sub","url":"","update_time":"0300"}],)"
        R"("lan":"br-lan","rules":[{"remark":"\u003cLaptop\u003e \u0026 co","source":"192.0.2.10","mode":"pptp",)"
        R"("network":"vpn","server":"198.51.100.7","username":"alice","auto":true},)"
        R"({"source":"192.0.2.11","mode":"node","node":"sb1"},{"source":"192.0.2.12","mode":"direct"}],)"
        R"("wireless":[{"id":"w1","ssid":"Home \u0026 \u003cGuest\u003e","radio":"radio0","bridge":"br-lan",)"
        R"("encryption":"psk2"}],"nodes":[{"id":"l2n","name":"L2TP \u003cnode\u003e","mode":"l2tp",)"
        R"("network":"l2n","server":"203.0.113.9","port":1701,"local_port":32213,"username":"bob"},)"
        R"({"id":"sb1","name":"Proxy \u0026 more","mode":"sbp"}],"forwards":[{"id":"f1","name":"fw","port":1080,)"
        R"("node":"sb1","user":"u1"},{"id":"f3","name":"fw3","port":1082,"node":"sb1"}],)"
        R"("users":[{"id":"u1","username":"bob"}]},"configuration_warning":"",)"
        R"("forward_secrets":{"f1":true,"f3":false},)"
        R"("has_password":{"192.0.2.10":true,"192.0.2.11":false,"192.0.2.12":false},"has_token":true,"l2tp":true,)"
        R"("node_details":{"sb1":{"port":1080,"server":"198.51.100.20","type":"socks"}},)"
        R"("node_secrets":{"l2n":true,"sb1":false},)"
        R"("node_status":{"l2n":{"auto":false,"device":null,"error":"peer did not answer","errors":null,)"
        R"("interface":"l2n","ipsec":true,"pending":null,"up":null}},"pptp":true,"revision":")" +
        preparedRevision(file) +
        R"(","runtime_version":"","status":{"192.0.2.10":{"auto":true,"device":"pptp-vpn","errors":null,)"
        R"("interface":"vpn","ipaddr":"100.64.7.1","ipsec":false,"pending":false,"up":true}},"version":"0.10.1"})"
        "\n";
    EXPECT_EQ(reply("get"), expected);
    // The file itself keeps every secret.
    EXPECT_NE(router.readFile("/etc/ovelix.json").value_or("").find("user-pass"), std::string::npos);

    // "pptp" and "l2tp" follow netifd's protocol handlers.
    ASSERT_TRUE(router.writeFile("/var/run/netifd-standin/protocols", "dhcp static pptp\n"));
    // The L2TP node is still configured, so "l2tp" turning false can come only from the handler
    // list, which no longer names it.
    auto get = nlohmann::json::parse(reply("get"));
    EXPECT_EQ(get["pptp"], true);
    EXPECT_EQ(get["l2tp"], false);
}

TEST_F(RouterRPC, ManagementRepliesItsSectionsAndDialRefusesUnknownActions) {
    // The token contains an ampersand to show the escaping in the section reply, and direct_list,
    // rule_sets and subscriptions are left out to show how unset lists appear.
    const std::string file =
        R"({"token":"t&k","block_list":["ads.example"],"lan":"br-lan","rules":[],)"
        R"("users":[{"id":"u1","username":"bob","password":"pw"}]})";
    configure(file);
    const std::string revision = preparedRevision(file);
    // Unlike get, this section returns the password in clear, which is why the access list gives
    // management to writers and not to readers.
    EXPECT_EQ(reply("management", R"({"section":"users"})"),
              R"({"config":{"users":[{"id":"u1","username":"bob","password":"pw"}]},"revision":")" + revision + "\"}\n");
    // The file's "token" field is called "api_token" in this section.
    EXPECT_EQ(reply("management", R"({"section":"api_token"})"),
              R"({"config":{"api_token":"t\u0026k"},"revision":")" + revision + "\"}\n");
    // One section name returns three fields. Lists absent from the file are null, not empty
    // arrays.
    EXPECT_EQ(reply("management", R"({"section":"rule_sets"})"),
              R"({"config":{"block_list":["ads.example"],"direct_list":null,"rule_sets":null},"revision":")" +
                  revision + "\"}\n");
    EXPECT_EQ(reply("management", R"({"section":"subscriptions"})"),
              R"({"config":{"subscriptions":null},"revision":")" + revision + "\"}\n");
    // The wireless view (its own tests are the wireless module's) with the current revision.
    auto wireless = nlohmann::json::parse(reply("management", R"({"section":"wireless"})"));
    // The wireless section differs from the others: with nothing configured it returns an empty
    // array where they return null.
    EXPECT_EQ(wireless["revision"], revision) << wireless;
    EXPECT_EQ(wireless["config"], nlohmann::json::parse(R"({"wireless":[]})")) << wireless;
    EXPECT_EQ(reply("management", R"({"section":"nodes"})"), "{\"error\":\"invalid management section\"}\n");
    // No rule has this source, yet the error is about the request, so the action is checked before
    // the rule is looked up. The next call has a valid action and reaches that lookup.
    EXPECT_EQ(reply("dial", R"({"source":"192.0.2.10","action":"stop"})"), "{\"error\":\"invalid dial request\"}\n");
    EXPECT_EQ(reply("dial", R"({"source":"192.0.2.10","action":"up"})"),
              "{\"error\":\"managed PPP rule not found\"}\n");
}

TEST_F(RouterRPC, RequestsAreReadByTheFirstObjectCutAtTheLimitAndRefusedWhenNull) {
    const std::string file = R"({"token":"tok","lan":"br-lan","rules":[]})";
    configure(file);
    // Getting this reply means that the section name was read correctly from the raw input.
    const std::string token = R"({"config":{"api_token":"tok"},"revision":")" + preparedRevision(file) + "\"}\n";
    const std::string invalid = "{\"error\":\"invalid management request\"}\n";
    // Key names match without regard to case; values do not, as the refused scope "PPP" at the end
    // shows.
    EXPECT_EQ(rawReply("management", R"({"SECTION":"api_token"})"), token);
    EXPECT_EQ(rawReply("management", R"({"section":"api_token"} trailing {"section":"users"})"), token);
    // The text around the padding takes 32 bytes, so this request is 3932 bytes long and the next
    // one 4132. The limit lies between them: the longer request loses its closing quote and brace
    // and is no longer a complete object.
    EXPECT_EQ(rawReply("management", R"({"section":"api_token","pad":")" + std::string(3900, 'x') + "\"}"), token);
    EXPECT_EQ(rawReply("management", R"({"section":"api_token","pad":")" + std::string(4100, 'x') + "\"}"), invalid);
    // Null, an array and empty input are refused alike, so none of them is taken for a request
    // with empty fields.
    EXPECT_EQ(rawReply("management", "null"), invalid);
    EXPECT_EQ(rawReply("management", "[]"), invalid);
    EXPECT_EQ(rawReply("management", ""), invalid);
    EXPECT_EQ(rawReply("logs", "null"), "{\"error\":\"invalid log request\"}\n");
    EXPECT_EQ(rawReply("logs", R"({"scope":"PPP"})"), "{\"error\":\"invalid log scope\"}\n");
}

TEST_F(RouterRPC, LogsKeepTheScopesLastThreeHundredLinesAndReportAFailingLogread) {
    // The stored log as /dev/log receives it; logread prints it in its own form.
    auto logFixture = [&](int matching) {
        // Each matching line is followed by a kernel line, so a filter that lets everything
        // through, or a cut made before filtering, changes the counts below.
        std::string lines;
        for (int i = 0; i < matching; ++i) {
            lines += "<30>Jan  4 22:05:00 ovelix[42]: line " + std::to_string(i) + "\n";
            lines += "<30>Jan  4 22:05:00 kernel: noise " + std::to_string(i) + "\n";
        }
        lines += "<30>Jan  4 22:05:01 ovelix-subscriptions: 订阅 更新成功\n";
        lines += "<30>Jan  4 22:05:02 pppd[77]: Using interface pptp-vpn\n";
        ASSERT_TRUE(router.writeFile("/run/testbed-syslog.log", lines));
    };
    logFixture(250);
    // The fixture has 502 lines. Cutting to 300 before filtering would leave 149 numbered lines
    // and the subscription line, 150 in all; the expected 251 shows that the scope is applied
    // first.
    auto ovelix = nlohmann::json::parse(reply("logs", R"({"scope":"ovelix"})"))["lines"];
    ASSERT_EQ(ovelix.size(), 251u);  // and the subscription line, whose tag holds the word
    EXPECT_TRUE(ovelix[0].get<std::string>().ends_with("ovelix[42]: line 0")) << ovelix[0];
    EXPECT_TRUE(ovelix[250].get<std::string>().ends_with("ovelix-subscriptions: 订阅 更新成功")) << ovelix[250];
    auto ppp = nlohmann::json::parse(reply("logs", R"({"scope":"ppp"})"))["lines"];
    ASSERT_EQ(ppp.size(), 1u);
    EXPECT_TRUE(ppp[0].get<std::string>().ends_with("pppd[77]: Using interface pptp-vpn")) << ppp[0];
    // A scope without matching lines gives an empty array, not null and not an error.
    EXPECT_EQ(reply("logs", R"({"scope":"ipsec"})"), "{\"lines\":[]}\n");

    logFixture(400);
    ovelix = nlohmann::json::parse(reply("logs", R"({"scope":"ovelix"})"))["lines"];
    ASSERT_EQ(ovelix.size(), 300u);
    EXPECT_TRUE(ovelix[0].get<std::string>().ends_with("ovelix[42]: line 101")) << ovelix[0];
    auto all = nlohmann::json::parse(reply("logs", R"({"scope":"all"})"))["lines"];
    ASSERT_EQ(all.size(), 300u);
    EXPECT_TRUE(all[299].get<std::string>().ends_with("pppd[77]: Using interface pptp-vpn")) << all[299];

    // The variable has to stand before rpcd-exec in the command, and call() can add text only
    // after it, so the command is written out here.
    auto failing = router.run("LOGREAD_STANDIN_FAIL=1 rpcd-exec call ovelix logs '{\"scope\":\"all\"}'");
    EXPECT_EQ(failing.out, "{\"error\":\"读取系统日志失败\"}\n");
}

TEST_F(RouterRPC, ConnectionsListTheRealNeighboursOfTheLanDeviceWithTheirLeaseNames) {
    configure(R"({"lan":"br-lan","rules":[]})");
    // The neighbours are added out of order and include two that must not be listed: a multicast
    // address and a failed entry without a hardware address. nodad skips duplicate address
    // detection, so the IPv6 address is usable at once.
    ASSERT_EQ(router.run("ip link add br-lan type bridge && ip link set br-lan up && "
                         "ip addr add 192.0.2.1/24 dev br-lan && ip addr add 2001:db8::1/64 dev br-lan nodad && "
                         "ip neigh add 192.0.2.20 lladdr 02:00:00:00:00:03 dev br-lan nud stale && "
                         "ip neigh add 192.0.2.5 lladdr 02:00:00:00:00:01 dev br-lan nud permanent && "
                         "ip neigh add 2001:db8::5 lladdr 02:00:00:00:00:01 dev br-lan nud reachable && "
                         "ip neigh add 224.0.0.5 lladdr 01:00:5e:00:00:05 dev br-lan && "
                         "ip neigh add 192.0.2.9 dev br-lan nud failed && "
                         "ip neigh add 192.0.2.6 lladdr 02:00:00:00:00:02 dev br-lan nud stale")
                  .status,
              0);
    // Names are found by hardware address, not by IP address. The address ending in 03 has two
    // leases, and the later one, "printer", wins although it is for 192.0.2.21. A "*" means that
    // the client gave no name.
    ASSERT_TRUE(router.writeFile("/tmp/dhcp.leases", "1700000000 02:00:00:00:00:01 192.0.2.5 laptop 01:02\n"
                                                     "1700000000 02:00:00:00:00:02 192.0.2.6 * *\n"
                                                     "1700000000 02:00:00:00:00:03 192.0.2.20 old-name *\n"
                                                     "1700000000 02:00:00:00:00:03 192.0.2.21 printer *\n"));
    EXPECT_EQ(reply("connections"),
              R"({"clients":[{"address":"192.0.2.5","mac":"02:00:00:00:00:01","name":"laptop","state":"PERMANENT"},)"
              R"({"address":"192.0.2.6","mac":"02:00:00:00:00:02","state":"STALE"},)"
              R"({"address":"192.0.2.20","mac":"02:00:00:00:00:03","name":"printer","state":"STALE"},)"
              R"({"address":"2001:db8::5","mac":"02:00:00:00:00:01","name":"laptop","state":"REACHABLE"}]})"
              "\n");
    // Without a lease file there are no names; without neighbours no clients.
    router.run("rm /tmp/dhcp.leases; ip neigh flush dev br-lan nud all; ip neigh del 192.0.2.5 dev br-lan");
    EXPECT_EQ(reply("connections"), "{\"clients\":[]}\n");

    // The device does not exist, so ip itself fails; its exit status and error text are passed on
    // in the reply, with the quotes escaped for JSON.
    configure(R"({"lan":"nosuch0","rules":[]})");
    EXPECT_EQ(reply("connections"),
              "{\"error\":\"ip -j neigh show dev nosuch0: exit status 1: Cannot find device \\\"nosuch0\\\"\"}\n");
}

// rpcd kills a plugin at its time limit; the call it began goes on in its
// own session, finishes its write and then frees the lock.
TEST_F(RouterRPC, ACallOutlivesThePluginKilledAtItsTimeLimit) {
    // The rule starts with auto set to true, so that "down" has a stored value to change and the
    // finished write can be recognised in the file.
    const std::string file =
        R"({"lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"pptp","network":"vpn","server":"198.51.100.7",)"
        R"("username":"alice","password":"pw","peer":"198.51.100.7","auto":true}]})";
    configure(file);
    // The UCI read of the L2TP credential refresh under the lock waits for /run/go.
    ASSERT_TRUE(holdUbusCalls(router, "uci get"));

    // The held UCI read cannot return before /run/go exists, so the 0.3 s limit is sure to pass
    // while the call is still at work.
    auto killed = call("dial", R"({"source":"192.0.2.10","action":"down"})", "--timeout 0.3");
    EXPECT_EQ(killed.status, 5) << killed.out << killed.err;  // no response: the plugin was killed
    EXPECT_EQ(killed.err, "Command failed: No response\n");
    // The work goes on in its own session and holds the lock ...
    EXPECT_NE(router.run("flock -n /var/run/ovelix-config.lock true").status, 0);
    EXPECT_EQ(router.run("pgrep -x ovelix").status, 0);
    // ... until it has stored the auto flag of "down" and ended.
    ASSERT_TRUE(router.writeFile("/run/go", ""));
    // Both conditions are needed before the file is read: the lock is free and no ovelix process
    // is left that could still write.
    ASSERT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true && ! pgrep -x ovelix", 20s));
    auto stored = router.readFile("/etc/ovelix.json");
    ASSERT_TRUE(stored);
    // A false auto flag is not written at all, so the key must be missing from the whole file. The
    // rule itself must remain; the space after the colon below comes from the stored form, as the
    // input had none.
    EXPECT_EQ(stored->find("\"auto\""), std::string::npos) << *stored;
    EXPECT_NE(stored->find("\"source\": \"192.0.2.10\""), std::string::npos) << *stored;
}

}  // namespace
}  // namespace ovelix::test
