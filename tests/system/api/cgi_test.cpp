// The HTTP management API as a CGI program in a sandboxed router, driven by
// hand: the CGI variables and the body set exactly as each test says (no
// web server in between), the reply parsed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "config/config.h"
#include "config/derived.h"
#include "support/api_front.h"
#include "support/management_files.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

// Runs the API as a CGI program with its variables and body set by hand, then parses what it
// writes to standard output. The tests follow a request through its stages: query and method,
// reading the configuration, the token, the body, and for a write the configuration lock with a
// second read of the file beneath it. Each refusal is tied to its stage by sending a request that
// a later stage would refuse as well. The last tests cover what surrounds a request, such as the
// service state, the environment of child processes, a stalled body and a killed request process.
const std::string plainFile = R"({"token":"s3cret","lan":"br-lan","rules":[]})";
const std::string bearer = "Bearer s3cret";
// Serves the tests as a mark of progress: a request that gets this text has passed the checks of
// its query, token and body.
const std::string notImplemented = "{\"error\":\"not implemented\"}\n";

class APICGI : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on a router that
    // did not open.
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/etc/config/network", lanNetworkPackage));
        configure(plainFile);
    }
    // The mode is 0600 because the file holds the token. An ASSERT in a helper leaves the helper
    // only: the failure is recorded, but the calling test goes on.
    void configure(const std::string& file) { ASSERT_TRUE(router.writeFile("/etc/ovelix.json", file, 0600)); }
    // Sends the valid token unless told otherwise. Passing nullopt leaves the Authorization header
    // out, which is not the same as sending an empty one.
    apiHTTPReply get(const std::string& query, std::optional<std::string> authorization = bearer) {
        return callCGI(router, {.query = query, .authorization = std::move(authorization)});
    }
    // A request with a body whose CONTENT_LENGTH is its length.
    apiHTTPReply send(const std::string& method, const std::string& query, const std::string& body) {
        // Tests that need a length and a body that disagree build their request with callCGI
        // directly.
        cgiRequest r{.method = method, .query = query, .authorization = bearer, .body = body};
        r.contentLength = bodyLength(r);
        return callCGI(router, r);
    }
    // Takes the lock without waiting and gives it up when true exits. The status is 0 only if
    // nobody else held the lock at that moment.
    bool lockFree() { return router.run("flock -n /var/run/ovelix-config.lock true").status == 0; }

    // The test framework builds a new fixture object for every test, so files, locks and processes
    // do not carry over from one to the next.
    sandbox router;
};

TEST_F(APICGI, RefusalsBeforeAuthenticationReachAClientWithoutToken) {
    struct row {
        const char* method;
        const char* query;
        int status;
        const char* error;
        // Every row states the header, so the table also demands that Allow is absent wherever
        // this is empty.
        const char* allow;  // "" when no Allow header
    };
    // The method name is case-sensitive, so "get" is refused. An action that exists but wants
    // another method gives 405 with an Allow header, while one the resource does not have gives
    // 400. The 401 rows are well-formed requests that lack nothing but the token.
    const row rows[] = {
        {"GET", "resource=%zz", 400, "invalid query string", ""},
        {"GET", "resource=status;id=x", 400, "invalid query string", ""},
        {"GET", "resource=status&resource=status", 400, "invalid query parameter", ""},
        {"GET", "id=1&resource=nodes&x=1", 400, "invalid query parameter", ""},
        {"GET", "resource=nosuch", 404, "resource not found", ""},
        {"GET", "resource=rule_sets&action=export_text", 400, "unsupported action for this resource", ""},
        {"POST", "resource=nodes&action=export_text&id=n1", 400, "this action does not accept query id", ""},
        {"GET", "resource=nodes&action=test", 405, "method not allowed", "POST"},
        {"POST", "resource=status", 405, "method not allowed", "GET"},
        {"get", "", 405, "method not allowed", "GET"},
        {"PUT", "resource=vpn", 405, "method not allowed", "GET, POST, PATCH, DELETE"},
        {"POST", "resource=settings", 405, "method not allowed", "GET, PATCH"},
        {"GET", "resource=status", 401, "invalid token", ""},
        {"GET", "resource=nodes&id=n1", 401, "invalid token", ""},
        {"POST", "resource=nodes", 401, "invalid token", ""},
    };
    for (const auto& r : rows) {
        // No row sends an Authorization header, so every 400, 404 and 405 here was decided before
        // the token was looked at.
        auto reply = callCGI(router, {.method = r.method, .query = r.query});
        EXPECT_EQ(reply.status, r.status) << r.method << " " << r.query << "\n" << reply.raw;
        EXPECT_EQ(reply.body, apiErrorBody(r.error)) << r.query;
        EXPECT_EQ(reply.header("Allow").value_or(""), r.allow) << r.query;
        // The challenge goes with a 401 and with no other status.
        EXPECT_EQ(reply.header("WWW-Authenticate").value_or(""), r.status == 401 ? "Bearer" : "") << r.query;
    }
}

TEST_F(APICGI, AnEmptyQueryOrResourceIsTheStatusWhoseHeadersAreTheThreeLines) {
    // A parameter that is present but empty counts as one not given, for id and action as well as
    // for resource.
    for (const char* query : {"", "resource=", "resource=&id=&action="}) {
        auto reply = get(query);
        ASSERT_EQ(reply.status, 200) << query << "\n" << reply.raw;
        // The full list is compared, so an additional header or another order fails as well.
        EXPECT_EQ(reply.headerLines(),
                  (std::vector<std::string>{"Status: 200 OK", "Content-Type: application/json", "Cache-Control: no-store"}));
        // No controller runs, so active is false and runtime_version is empty. enabled is true
        // because the configuration has no disabled member.
        EXPECT_EQ(reply.body, R"({"active":false,"configuration_warning":"","enabled":true,"revision":")" +
                                  preparedRevision(plainFile) + R"(","runtime_version":"","version":"0.10.1"})" "\n");
    }
    // An unset QUERY_STRING reads the same.
    auto unset = callCGI(router, {.query = std::nullopt, .authorization = bearer});
    EXPECT_EQ(unset.body, get("").body);
}

TEST_F(APICGI, TheTokenIsABearerCredentialInAnyCaseOfTheScheme) {
    struct row {
        std::optional<std::string> header;
        bool accepted;
    };
    // The scheme may be in any case, and blanks around it and before the token are dropped. A
    // colon or a tab does not separate the two. The token itself is compared exactly, so another
    // case or one more character is refused.
    const row rows[] = {
        {"Bearer s3cret", true},  {"bearer s3cret", true},    {"BEARER s3cret", true},
        {"Bearer  s3cret", true}, {" Bearer s3cret ", true},  {"Bearer", false},
        {"Bearer:s3cret", false}, {"Bearer\ts3cret", false},  {"Basic s3cret", false},
        {"Bearer S3CRET", false}, {"Bearer s3cret2", false},  {std::nullopt, false},
    };
    for (const auto& r : rows) {
        auto reply = get("resource=settings", r.header);
        EXPECT_EQ(reply.status, r.accepted ? 200 : 401) << r.header.value_or("(absent)") << "\n" << reply.raw;
    }
    // With no token configured nothing authenticates.
    configure(R"({"lan":"br-lan","rules":[]})");
    // An empty credential must not match a token that is not set, which a plain comparison of two
    // empty strings would allow.
    EXPECT_EQ(get("resource=status", "Bearer ").status, 401);
    EXPECT_EQ(get("resource=status", "Bearer x").status, 401);
}

TEST_F(APICGI, AnUnreadableConfigurationIs503AndAnIdOnAResourceWithoutIdsIs400) {
    EXPECT_EQ(get("resource=status&id=x").body, apiErrorBody("this resource has no id"));
    for (const char* r : {"settings", "lists", "config", "connections", "schema"})
        EXPECT_EQ(get(std::string("resource=") + r + "&id=x").status, 400) << r;
    // Refused only once the token has passed.
    EXPECT_EQ(get("resource=status&id=x", std::nullopt).status, 401);

    // The token is kept in this file, so without it no request can be authenticated and the answer
    // is 503, not 401.
    ASSERT_EQ(router.run("rm /etc/ovelix.json").status, 0);
    auto reply = get("resource=status");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, apiErrorBody("configuration unavailable"));
    // Before authentication: nothing says whether the token would pass.
    EXPECT_EQ(get("resource=status", std::nullopt).status, 503);
}

TEST_F(APICGI, SettingsListsAndConfigReplyTheirMembersAndNeverTheTokenButInConfig) {
    const std::string file =
        R"({"token":"s3cret","test_site":"ipinfo","manual_ppp":true,"direct_list":["198.51.100.0/24"],)"
        R"("lan":"br-lan","lan_zone":"lan","rules":[],"disabled":true})";
    configure(file);
    const std::string revision = preparedRevision(file);
    // The settings show has_token in place of the token, and test_host appears as an empty string
    // although the file does not set it.
    EXPECT_EQ(get("resource=settings").body,
              R"({"disabled":true,"has_token":true,"lan":"br-lan","lan_zone":"lan","manual_ppp":true,"revision":")" +
                  revision + R"(","test_host":"","test_site":"ipinfo"})" "\n");
    // A list the file does not have is reported as null, not as an empty array.
    EXPECT_EQ(get("resource=lists").body,
              R"({"block_list":null,"direct_list":["198.51.100.0/24"],"revision":")" + revision + "\"}\n");
    // The order of the members is the program's own: token comes first in the file and third in
    // the reply. A change to that order would fail this comparison of plain text.
    EXPECT_EQ(get("resource=config").body,
              R"({"config":{"test_site":"ipinfo","manual_ppp":true,"token":"s3cret",)"
              R"("direct_list":["198.51.100.0/24"],"lan":"br-lan","lan_zone":"lan","rules":[],"disabled":true},)"
              R"("revision":")" + revision + "\"}\n");
    auto status = nlohmann::json::parse(get("resource=status").body);
    // enabled is the opposite of the stored disabled.
    EXPECT_EQ(status["enabled"], false);
}

// The revision a client reads is the one it must present later: the
// configuration prepared as a write prepares it, not the file as stored.
TEST_F(APICGI, RevisionsAreOfTheConfigurationWithItsL2TPPortsAssigned) {
    // The node has no local_port, which is what makes the stored configuration differ from the
    // prepared one.
    const std::string file =
        R"({"token":"s3cret","lan":"br-lan","rules":[],"nodes":[{"id":"l2n","name":"L2TP","mode":"l2tp",)"
        R"("network":"l2n","server":"203.0.113.9","username":"bob","password":"pw","peer":"203.0.113.9"}]})";
    configure(file);
    auto asStored = config::decodeConfig(file);
    ASSERT_FALSE(asStored.error);
    const std::string prepared = preparedRevision(file);
    // Keeps the test meaningful: if the two revisions were equal, the loop below would pass
    // whichever of them the API replied.
    ASSERT_NE(config::configRevision(asStored.value), prepared);
    for (const char* resource : {"status", "settings", "lists", "config"}) {
        auto reply = nlohmann::json::parse(get(std::string("resource=") + resource).body);
        EXPECT_EQ(reply["revision"], prepared) << resource;
    }
    auto config = nlohmann::json::parse(get("resource=config").body);
    // The port shows up in the reply although the file never held one, so the client receives the
    // same configuration that the revision was computed from.
    EXPECT_TRUE(config["config"]["nodes"][0].contains("local_port")) << config.dump();
}

TEST_F(APICGI, TheDownloadIsTheListTextWithItsFiveHeaderLines) {
    // The angle brackets in the password must arrive as they are. An encoder that escapes them, as
    // some do for JSON inside HTML, would alter the credential.
    const std::string file =
        R"({"token":"s3cret","lan":"br-lan","rules":[],"users":[{"id":"u1","username":"alice","password":"p<w>"}]})";
    configure(file);
    auto reply = get("resource=users&action=export_text");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.headerLines(), (std::vector<std::string>{
                                       "Status: 200 OK",
                                       "Content-Type: text/tab-separated-values; charset=utf-8",
                                       "Cache-Control: no-store",
                                       "Content-Disposition: attachment; filename=ovelix-users.txt",
                                       "X-Config-Revision: " + preparedRevision(file),
                                   }));
    // A title line, a line of column names, then one row per user, all split by tabs. A column
    // that is not text names its type, as in disabled:bool, and \N marks the value this user does
    // not have.
    EXPECT_EQ(reply.body, "# ovelix users tsv\nid\tusername\tpassword\tdisabled:bool\nu1\talice\tp<w>\t\\N\n");
    // An empty list is its header and column lines.
    EXPECT_EQ(get("resource=subscriptions&action=export_text").body.substr(0, 27), "# ovelix subscriptions tsv\n");
}

// The credentials an L2TP exit has in UCI are what a download carries, and
// its revision is of the configuration holding them, as the router RPC's
// export gives it and a later import compares it.
TEST_F(APICGI, AVPNDownloadCarriesTheCredentialsOfUCIAndTheirRevision) {
    // The interface has the name of the node's network and a password unlike the stored one, so
    // the text shows which of the two was used.
    ASSERT_TRUE(router.writeFile("/etc/config/network",
                                 std::string(lanNetworkPackage) +
                                     "\nconfig interface 'l2n'\n\toption proto 'ov_l2tp'\n\toption ovelix_managed '1'\n"
                                     "\toption username 'bob'\n\toption password 'from-uci'\n"));
    configure(R"({"token":"s3cret","lan":"br-lan","rules":[],"nodes":[{"id":"l2n","name":"L2TP","mode":"l2tp",)"
              R"("network":"l2n","server":"203.0.113.9","username":"bob","password":"stored","peer":"203.0.113.9"}]})");
    auto reply = get("resource=vpn&action=export_text");
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_NE(reply.body.find("from-uci"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("stored"), std::string::npos);
    // Asks the router RPC for the same export. Text and revision must agree, or a file saved
    // through one interface could not be imported through the other.
    auto rpc = nlohmann::json::parse(
        router.run("echo '{\"section\":\"vpn\",\"action\":\"export\"}' | ovelix rpc call transfer_file").out);
    EXPECT_EQ(reply.header("X-Config-Revision"), rpc["revision"].get<std::string>());
    EXPECT_EQ(reply.body, rpc["text"].get<std::string>());
    // The status has to report this revision too, since a client may take the one it presents
    // later from there.
    EXPECT_EQ(nlohmann::json::parse(get("resource=status").body)["revision"], rpc["revision"]);
}

TEST_F(APICGI, TheAnnouncedLengthDecidesWhatIsReadUpToEachResourcesLimit) {
    // Exactly 12 bytes long, the number that the lengths in the table are built around.
    const std::string node = R"({"name":"n"})";
    struct row {
        const char* query;
        // The CONTENT_LENGTH as text, because malformed numbers are part of the test. nullopt
        // leaves the variable unset.
        std::optional<std::string> length;
        std::string body;
        std::string reply;
    };
    // This text also answers a missing, zero, negative or malformed length, not only one that is
    // too large.
    const std::string small = apiErrorBody("expected a JSON object of at most 65536 bytes");
    const std::string large = apiErrorBody("expected a JSON object of at most 16777216 bytes");
    // Read whole: the create is refused for its missing key.
    const std::string read = apiErrorBody("invalid id or protocol");
    // A body of exactly n bytes: an object padded with blanks.
    auto padded = [](std::size_t n) { return R"({"name":"n"})" + std::string(n - 12, ' '); };
    // An explicit plus sign and leading zeros are accepted, blanks on either side are not. Both
    // limits are inclusive: 65536 bytes are read and 65537 refused, and the same holds at
    // 16777216. A node import keeps the small limit although it is an import. The configuration
    // import announces 16777217 bytes but sends 12, so the announced figure alone is enough to
    // refuse it.
    const row rows[] = {
        {"resource=nodes", std::nullopt, node, small},
        {"resource=nodes", "0", node, small},
        {"resource=nodes", "-12", node, small},
        {"resource=nodes", " 12", node, small},
        {"resource=nodes", "12 ", node, small},
        {"resource=nodes", "twelve", node, small},
        {"resource=nodes", "+12", node, read},
        {"resource=nodes", "0012", node, read},
        {"resource=nodes", "65536", padded(65536), read},
        {"resource=nodes", "65537", padded(65537), small},
        {"resource=nodes&action=import", "65537", padded(65537), small},
        {"resource=rule_sets", "16777216", padded(16777216), read},
        {"resource=rule_sets", "16777217", padded(16777217), large},
        {"resource=config&action=import", "16777217", node, large},
        {"resource=vpn&action=import_text", "16777216", padded(16777216), notImplemented},
        // Fewer bytes than announced.
        {"resource=nodes", "13", node, apiErrorBody("expected one nonempty JSON object")},
    };
    for (const auto& r : rows) {
        auto reply = callCGI(router, {.method = "POST",
                                      .query = r.query,
                                      .authorization = bearer,
                                      .contentLength = r.length,
                                      .body = r.body,
                                      .limit = 60s});
        EXPECT_EQ(reply.body, r.reply) << r.query << " " << r.length.value_or("(absent)") << "\n" << reply.raw;
    }
}

TEST_F(APICGI, ABodyMustBeOneObjectWithMembers) {
    // An object without members is refused like something that is no object. Text or a second
    // object after the first is refused too, so a valid beginning does not save the body.
    for (const char* body : {"null", "[]", "{}", "{}x", "{\"a\":1}{\"b\":2}", "\"text\"", "42", "{\"a\":"}) {
        auto reply = send("PATCH", "resource=settings", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, apiErrorBody("expected one nonempty JSON object")) << body;
    }
    // Blanks and a newline around the object are no obstacle, and the announced length counts
    // them.
    EXPECT_EQ(send("PATCH", "resource=settings", " {\"lan\":\"br-lan\"}\n").body, notImplemented);
}

TEST_F(APICGI, DeleteAndActionsWithoutDataReadNoBody) {
    // No CONTENT_LENGTH and a body that is not JSON: neither is looked at.
    for (const char* query : {"resource=nodes&id=n1", "resource=rule_sets&action=refresh",
                              "resource=vpn&action=start&id=v1", "resource=settings&action=token"}) {
        // A query without an action is the deletion of an item; the others are actions and sent
        // with POST.
        const std::string method = std::string_view(query).find("action") == std::string_view::npos ? "DELETE" : "POST";
        auto reply = callCGI(router, {.method = method, .query = query, .authorization = bearer, .body = "garbage"});
        // "item not found" comes from looking the id up, so the DELETE got past the point where a
        // missing or malformed body would have stopped it.
        EXPECT_EQ(reply.body, method == "DELETE" ? apiErrorBody("item not found") : notImplemented)
            << query << "\n" << reply.raw;
    }
}

TEST_F(APICGI, ASecondWriterWhileTheLockIsHeldIsBusyAtOnceAndReadsGoOn) {
    // A background shell holds the lock and creates /run/held to say so. It lets go when
    // /run/release appears, or by itself after 600 rounds of 0.05 seconds, about 30 seconds, so a
    // failed test does not leave it waiting for good.
    router.run("(flock -n /var/run/ovelix-config.lock sh -c 'touch /run/held; "
               "for i in $(seq 600); do [ -e /run/release ] && break; sleep 0.05; done' &) >/dev/null 2>&1");
    // Without this wait the patch could reach the lock before the background shell does and would
    // not find it busy.
    ASSERT_TRUE(pollRouter(router, "test -e /run/held"));
    auto busy = send("PATCH", "resource=settings", R"({"lan":"br-lan"})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, apiErrorBody("configuration is busy, retry"));
    // Reading takes no lock, so a long write does not shut out clients that only look.
    EXPECT_EQ(get("resource=settings").status, 200);
    ASSERT_TRUE(router.writeFile("/run/release", ""));
    // The holder notices the release file only on its next round, so the test waits until the lock
    // can really be taken.
    ASSERT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true"));
    // A write releases the lock on its way out, whatever its reply.
    EXPECT_EQ(send("PATCH", "resource=settings", R"({"lan":"br-lan"})").body, notImplemented);
    EXPECT_TRUE(lockFree());
    // The same write once more: had the first one kept the lock, this one would be told that the
    // configuration is busy.
    EXPECT_EQ(send("PATCH", "resource=settings", R"({"lan":"br-lan"})").body, notImplemented);
}

// A token changed after the request was first authenticated (here while it
// waits for its body) is the one the write is checked against.
TEST_F(APICGI, TheSecondReadUnderTheLockAuthenticatesAgain) {
    // The first round rewrites the file with the same token and must succeed. It shows that the
    // refusal in the second round comes from the changed token and not from the file being
    // replaced.
    for (const char* token : {"s3cret", "rotated"}) {
        // The body comes through a named pipe. The sleeping process keeps the writing end open, so
        // the program finds neither data nor an end of file and waits for the 16 bytes it was
        // promised.
        ASSERT_EQ(router.run("rm -f /run/body.fifo /run/reply; mkfifo /run/body.fifo && "
                             "{ sleep 30 >/run/body.fifo 2>/dev/null & echo $! >/run/sleep.pid; } && "
                             "env -i QUERY_STRING=resource=settings REQUEST_METHOD=PATCH CONTENT_LENGTH=16 "
                             "HTTP_AUTHORIZATION='Bearer s3cret' /usr/bin/ovelix api </run/body.fifo >/run/reply 2>&1 & "
                             "echo $! >/run/request.pid")
                      .status,
                  0);
        // Authenticated once, it now waits in its body read.
        ASSERT_TRUE(pollRouter(router, "grep -q poll /proc/$(cat /run/request.pid)/wchan"));
        // Replaces the configuration while the request waits, after its first check of the token
        // and before the check under the lock.
        configure(std::string(R"({"token":")") + token + R"(","lan":"br-lan","rules":[]})");
        // Exactly the 16 bytes announced, so the body read ends although the sleeper still holds
        // the pipe open.
        ASSERT_EQ(router.run("printf '{\"lan\":\"br-lan\"}' >/run/body.fifo").status, 0);
        // The reply file is complete only once the process has gone.
        ASSERT_TRUE(pollRouter(router, "! kill -0 $(cat /run/request.pid) 2>/dev/null"));
        auto reply = parseCGIReply(router.readFile("/run/reply").value_or(""));
        if (std::string_view(token) == "s3cret") {
            EXPECT_EQ(reply.body, notImplemented) << reply.raw;
        } else {
            EXPECT_EQ(reply.status, 401) << reply.raw;
            EXPECT_EQ(reply.body, apiErrorBody("invalid token"));
        }
        // The next round makes the pipe anew and starts its own sleeper, so this one must not
        // linger. The token is put back because each round begins by authenticating with s3cret.
        router.run("kill $(cat /run/sleep.pid)");
        configure(plainFile);
    }
}

TEST_F(APICGI, LogsAskTheLogViewForTheIdsScopeOrOvelix) {
    ASSERT_EQ(router.run("logger -t pppd 'link is up'; logger -t ovelix 'controller started'").status, 0);
    // The log daemon takes messages in on its own time, so the test waits for the later of the two
    // before it reads.
    ASSERT_TRUE(pollRouter(router, "logread | grep -q 'controller started'"));
    auto ppp = get("resource=logs&id=ppp");
    ASSERT_EQ(ppp.status, 200) << ppp.raw;
    // The same view the router RPC gives for that scope.
    auto rpcPPP = router.run("echo '{\"scope\":\"ppp\"}' | ovelix rpc call logs");
    EXPECT_EQ(ppp.body, rpcPPP.out);
    EXPECT_NE(ppp.body.find("link is up"), std::string::npos);
    EXPECT_EQ(ppp.body.find("controller started"), std::string::npos);
    auto own = get("resource=logs");
    // Without an id the scope is ovelix. Each view must hold its own message and lack the other's,
    // so a log that was not filtered would fail.
    EXPECT_NE(own.body.find("controller started"), std::string::npos) << own.body;
    EXPECT_EQ(own.body.find("link is up"), std::string::npos);
    EXPECT_EQ(own.body, router.run("echo '{\"scope\":\"ovelix\"}' | ovelix rpc call logs").out);
    // An id is the scope as given, encoded, never pasted into the request.
    auto bad = get("resource=logs&id=ppp%22%2C%22scope%22%3A%22all");
    // Once decoded, the id contains quotes and a second scope member. Pasted into a JSON request
    // as it is, it would ask for the scope "all"; encoded, it is one odd name that no scope has.
    EXPECT_EQ(bad.status, 409);
    EXPECT_EQ(bad.body, apiErrorBody("invalid log scope"));
}

TEST_F(APICGI, ConnectionsAreTheLANClientListOrItsFailure) {
    // A permanent neighbour entry needs no traffic and does not age, so the address, the hardware
    // address and the state in the reply are fixed.
    ASSERT_EQ(router.run("ip link add br-lan type bridge && ip link set br-lan up && ip addr add 198.51.100.1/24 dev br-lan && "
                         "ip neigh add 198.51.100.5 lladdr 02:00:00:00:00:01 dev br-lan nud permanent")
                  .status,
              0);
    EXPECT_EQ(get("resource=connections").body,
              R"({"clients":[{"address":"198.51.100.5","mac":"02:00:00:00:00:01","state":"PERMANENT"}]})" "\n");
    configure(R"({"token":"s3cret","lan":"nosuch0","rules":[]})");
    auto failed = get("resource=connections");
    EXPECT_EQ(failed.status, 409);
    // The error must name the interface that could not be read, so an empty client list cannot be
    // mistaken for the outcome.
    EXPECT_NE(failed.body.find("nosuch0"), std::string::npos) << failed.body;
}

TEST_F(APICGI, StatusFollowsTheServiceUpAndDown) {
    const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";
    ASSERT_EQ(router.run("install -m 0755 " + tools + "fake-controller /usr/bin/fake-ovelix && "
                         "sed -i 's|^PROG=.*|PROG=/usr/bin/fake-ovelix|' /etc/init.d/ovelix")
                  .status,
              0);
    ASSERT_TRUE(router.writeFile("/etc/fake-controller", "version=0.9.9\n"));
    ASSERT_EQ(router.run("/etc/init.d/ovelix start").status, 0);
    // Starting returns before the controller has built its table, so the test waits for the table.
    ASSERT_TRUE(pollRouter(router, "nft list table inet ovelix >/dev/null 2>&1"));
    auto up = nlohmann::json::parse(get("resource=status").body);
    EXPECT_EQ(up["active"], true);
    EXPECT_EQ(up["runtime_version"], "0.9.9");
    EXPECT_EQ(up["version"], "0.10.1");

    ASSERT_EQ(router.run("/etc/init.d/ovelix stop").status, 0);
    // Waits for the table and the process both to be gone, so that the status is not read halfway
    // through a stop.
    ASSERT_TRUE(pollRouter(router, "! nft list table inet ovelix >/dev/null 2>&1 && ! pgrep -x fake-ovelix"));
    auto down = nlohmann::json::parse(get("resource=status").body);
    EXPECT_EQ(down["active"], false);
    EXPECT_EQ(down["runtime_version"], "");
}

// Some web servers turn a "Proxy:" request header into HTTP_PROXY, and
// lighttpd passes no PATH: the program drops the one and sets the other for
// everything it starts.
TEST_F(APICGI, ChildrenGetNoProxyFromTheRequestAndTheRoutersPath) {
    // Puts a wrapper in place of nft that notes its environment and then runs the real one, so
    // results stay the same. The table is made with the real program, which keeps the test's own
    // call out of the log.
    ASSERT_EQ(router.run("mv /usr/sbin/nft /usr/sbin/nft.real && printf '#!/bin/sh\\nenv >>/run/nft.env\\n"
                         "exec /usr/sbin/nft.real \"$@\"\\n' >/usr/sbin/nft && chmod 755 /usr/sbin/nft && "
                         "/usr/sbin/nft.real add table inet ovelix")
                  .status,
              0);
    auto reply = callCGI(router, {.query = "", .authorization = bearer, .environment = {"HTTP_PROXY=http://198.51.100.9:3128"}});
    // Proves that the status did find the table, and with it that the log holds something to
    // check.
    EXPECT_EQ(nlohmann::json::parse(reply.body)["active"], true) << reply.raw;
    auto env = router.readFile("/run/nft.env");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->find("HTTP_PROXY"), std::string::npos) << *env;
    EXPECT_NE(env->find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << *env;
    // A PATH that is given is kept.
    ASSERT_EQ(router.run(": >/run/nft.env").status, 0);
    // The same directories in another order: the default the program sets for itself could not
    // pass for this one.
    callCGI(router, {.query = "", .authorization = bearer, .environment = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"}});
    EXPECT_NE(router.readFile("/run/nft.env").value_or("").find("PATH=/usr/sbin:/sbin:/usr/bin:/bin\n"),
              std::string::npos);
}

TEST_F(APICGI, ABodyThatStallsIsAShortRead) {
    ASSERT_EQ(router.run("mkfifo /run/stall").status, 0);
    // The writer sends part of the body and stays, silent.
    auto r = router.run("{ (printf '{\"lan\":'; exec sleep 40) >/run/stall 2>/dev/null & echo $! >/run/writer.pid; }; "
                        "env -i QUERY_STRING=resource=settings REQUEST_METHOD=PATCH CONTENT_LENGTH=16 "
                        "HTTP_AUTHORIZATION='Bearer s3cret' /usr/bin/ovelix api </run/stall; echo \"rc=$?\"; "
                        "kill $(cat /run/writer.pid)",
                        60s);
    // The shell adds the exit code after the reply, so the text is cut at the last "rc=" before it
    // is parsed.
    auto reply = parseCGIReply(r.out.substr(0, r.out.rfind("rc=")));
    // Seven of the 16 announced bytes arrive. A body cut short by silence gets the same answer as
    // one that ends too early.
    EXPECT_EQ(reply.status, 400) << r.out << r.err;
    EXPECT_EQ(reply.body, apiErrorBody("expected one nonempty JSON object"));
    // A refusal is still a completed CGI reply, so the program exits with 0; the status line alone
    // carries the error.
    EXPECT_TRUE(r.out.ends_with("rc=0\n"));
    EXPECT_TRUE(lockFree());
}

// uhttpd SIGKILLs a CGI program at its script timeout. A write's work goes
// on in its own session, holding the lock until it has finished.
TEST_F(APICGI, AWriteOutlivesTheRequestProcessKilledUnderIt) {
    const std::string file =
        R"({"token":"s3cret","lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"pptp","network":"vpn",)"
        R"("server":"198.51.100.7","username":"alice","password":"pw","peer":"198.51.100.7"}]})";
    // Installed before the calls are held back, so the patch under test is the one that runs into
    // the hold.
    configure(file);
    // The UCI read of the L2TP credential refresh under the lock waits for /run/go.
    ASSERT_TRUE(holdUbusCalls(router, "uci get"));
    ASSERT_TRUE(router.writeFile("/run/body", R"({"lan":"br-lan"})"));
    ASSERT_EQ(router.run("env -i QUERY_STRING=resource=settings REQUEST_METHOD=PATCH CONTENT_LENGTH=16 "
                         "HTTP_AUTHORIZATION='Bearer s3cret' /usr/bin/ovelix api </run/body >/run/reply 2>&1 & "
                         "echo $! >/run/request.pid")
                  .status,
              0);
    // Once this file exists the write has taken the lock and is stopped in the middle of its work,
    // which is the moment the kill has to hit.
    ASSERT_TRUE(pollRouter(router, "test -e /run/waiting"));
    // The request process is killed as uhttpd kills it: its PID alone.
    ASSERT_EQ(router.run("kill -9 $(cat /run/request.pid)").status, 0);
    ASSERT_TRUE(pollRouter(router, "! kill -0 $(cat /run/request.pid) 2>/dev/null"));
    // The lock is still held and a process named ovelix still runs after the request process is
    // gone, so the work did not end with it.
    EXPECT_FALSE(lockFree());
    EXPECT_EQ(router.run("pgrep -x ovelix").status, 0);
    ASSERT_TRUE(router.writeFile("/run/go", ""));
    // Letting the held call go must bring the work to its end: the lock comes free and no process
    // stays behind.
    ASSERT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true && ! pgrep -x ovelix", 20s));
    EXPECT_EQ(router.readFile("/run/reply").value_or("?"), "");  // the killed process wrote nothing
}

}  // namespace
}  // namespace ovelix::test
