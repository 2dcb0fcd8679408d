// The HTTP management API behind a real web server: Debian's lighttpd on the
// router's LAN address serving the package's CGI entry as uhttpd serves it
// (testbed/bin/lighttpd-cgi), reached with curl from a LAN host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/api_front.h"
#include "support/management_files.h"
#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

// The configuration that SetUp installs. Its token must match the header below and the one written
// into the socket scripts, and the abandoned PATCH is checked by comparing the stored file with
// this text byte for byte.
const std::string plainFile = R"({"token":"s3cret","lan":"br-lan","rules":[]})";
const std::string authorization = "Authorization: Bearer s3cret";

// Each test builds its own sandbox with this configuration, calls start() to bring up the server,
// and then sends requests from the LAN side. What the server did on its own is told apart from
// what the program did through the server's log, where a run of the program begins with a "start "
// line.
class APIFront : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works on a router that
        // did not open.
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", plainFile, 0600));
    }
    void start(webFrontOptions options = {}) {
        // Kept because request() hands the same options to curlAPI; the two must describe one
        // server.
        front = options;
        auto ok = startWebFront(router, options);
        ASSERT_TRUE(ok) << ok.error().text();
    }
    apiHTTPReply request(curlRequest r) { return curlAPI(router, r, front); }
    // The runs of the CGI program so far.
    std::size_t starts() {
        // Counts log lines by prefix, so the "kill " and "exit " lines of the same run are not
        // counted. Tests take the count before and after a request and compare the two.
        std::size_t n = 0;
        for (const auto& line : webFrontLog(router))
            if (line.starts_with("start ")) ++n;
        return n;
    }
    // True when the lock can be taken at once, no process is named exactly ovelix, and the upload
    // directory is empty, hidden files included. It looks once and does not wait; where the
    // program may still be finishing, the tests poll for these conditions instead.
    bool nothingLeft() {
        return router.run("flock -n /var/run/ovelix-config.lock true && ! pgrep -x ovelix && "
                          "[ -z \"$(ls -A /run/lighttpd-cgi/upload)\" ]")
                   .status == 0;
    }

    sandbox router;
    webFrontOptions front;
};

TEST_F(APIFront, ALANClientGetsTheReadsByteForByteAsTheProgramWritesThem) {
    start();
    for (const char* query : {"resource=status", "resource=schema", "resource=settings", "resource=config"}) {
        auto http = request({.query = query, .headers = {authorization}});
        // The expected body comes from a second run of the program without the server in between,
        // so the comparison holds only for replies that do not change from one run to the next.
        auto cgi = callCGI(router, {.query = query, .authorization = "Bearer s3cret"});
        ASSERT_EQ(http.status, 200) << query << "\n" << http.raw;
        EXPECT_EQ(http.reason, "OK");
        EXPECT_EQ(http.body, cgi.body) << query;
        EXPECT_EQ(http.header("Content-Type"), "application/json");
        EXPECT_EQ(http.header("Cache-Control"), "no-store");
    }
}

TEST_F(APIFront, TheDownloadArrivesAsAnAttachmentWithItsRevision) {
    start();
    auto http = request({.query = "resource=nodes&action=export_text", .headers = {authorization}});
    auto cgi = callCGI(router, {.query = "resource=nodes&action=export_text", .authorization = "Bearer s3cret"});
    ASSERT_EQ(http.status, 200) << http.raw;
    EXPECT_EQ(http.body, cgi.body);
    EXPECT_TRUE(http.body.starts_with("# ovelix nodes tsv\n")) << http.body;
    EXPECT_EQ(http.header("Content-Type"), "text/tab-separated-values; charset=utf-8");
    EXPECT_EQ(http.header("Content-Disposition"), "attachment; filename=ovelix-nodes.txt");
    EXPECT_EQ(http.header("Cache-Control"), "no-store");
    // The expected revision is taken from the direct run, as it is not a fixed text; the next
    // check pins its length.
    EXPECT_EQ(http.header("X-Config-Revision"), cgi.header("X-Config-Revision"));
    EXPECT_EQ(http.header("X-Config-Revision")->size(), 64u);
}

TEST_F(APIFront, RefusalsCarryTheirStatusReasonAndHeaders) {
    start();
    // Sent without a token and still answered 404, not 401: an unknown resource is refused before
    // the token is asked for.
    auto unknown = request({.query = "resource=nosuch"});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.reason, "Not Found");
    EXPECT_EQ(unknown.body, apiErrorBody("resource not found"));

    auto anonymous = request({.query = "resource=status"});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.reason, "Unauthorized");
    EXPECT_EQ(anonymous.header("WWW-Authenticate"), "Bearer");

    // The token is valid and the resource exists, so the method, left at its default, is the only
    // reason for refusal. Allow must then name the one that works.
    auto wrongMethod = request({.query = "resource=nodes&action=test", .headers = {authorization}});
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.reason, "Method Not Allowed");
    EXPECT_EQ(wrongMethod.header("Allow"), "POST");
    EXPECT_EQ(wrongMethod.body, apiErrorBody("method not allowed"));

    // Two Authorization headers reach the program joined into one, which is
    // no bearer token.
    auto twice = request({.query = "resource=status", .headers = {authorization, authorization}});
    EXPECT_EQ(twice.status, 401) << twice.raw;
}

TEST_F(APIFront, BodiesOverTheLimitAreRefusedByTheProgramOrTheServer) {
    start();
    // The object is 12 bytes long, so 65537 - 12 spaces make the body 65537 bytes, one over the
    // limit. Spaces after a JSON value are valid, which leaves the size as the only thing to
    // refuse.
    const std::string padded = R"({"name":"n"})" + std::string(65537 - 12, ' ');
    auto over = request({.method = "POST", .query = "resource=nodes", .headers = {authorization}, .body = padded});
    EXPECT_EQ(over.status, 400) << over.raw;
    EXPECT_EQ(over.body, apiErrorBody("expected a JSON object of at most 65536 bytes"));
    // A chunked body arrives without CONTENT_LENGTH, as uhttpd passes it.
    auto chunked = request({.method = "POST",
                            .query = "resource=nodes",
                            .headers = {authorization, "Transfer-Encoding: chunked"},
                            .body = R"({"name":"n"})"});
    // The object itself is only 12 bytes, yet the answer is the one for an oversized body: a
    // missing length is refused the same way as one that is too large.
    EXPECT_EQ(chunked.body, apiErrorBody("expected a JSON object of at most 65536 bytes")) << chunked.raw;
    // Beyond the server's 32 MiB the program never starts.
    const std::size_t before = starts();
    // 32 MiB is 33554432 bytes; this body is one byte more.
    auto huge = request({.method = "POST",
                         .query = "resource=rule_sets",
                         .headers = {authorization},
                         .body = std::string(33554433, ' '),
                         .limit = 60s});
    // Only the first 200 characters of the reply go into the failure message.
    EXPECT_EQ(huge.status, 413) << huge.raw.substr(0, 200);
    EXPECT_EQ(starts(), before);
    EXPECT_TRUE(nothingLeft());
}

TEST_F(APIFront, WhatTheServerRefusesItselfStartsNoProgram) {
    start();
    const std::size_t before = starts();
    auto lower = request({.method = "get", .query = "resource=status", .headers = {authorization}});
    EXPECT_EQ(lower.status, 501) << lower.raw;
    // The number equals the body's real length of 12, so the plus sign alone makes the header
    // invalid.
    auto badLength = request({.method = "POST",
                              .query = "resource=nodes",
                              .headers = {authorization, "Content-Length: +12"},
                              .body = R"({"name":"n"})"});
    EXPECT_EQ(badLength.status, 400) << badLength.raw;
    auto notANumber = request({.method = "POST",
                               .query = "resource=nodes",
                               .headers = {authorization, "Content-Length: twelve"},
                               .body = R"({"name":"n"})"});
    EXPECT_EQ(notANumber.status, 400);
    EXPECT_EQ(starts(), before);
    // And what it lets through does start one.
    EXPECT_EQ(request({.query = "resource=status", .headers = {authorization}}).status, 200);
    // Shows that the count does move when the program runs; without this, a log that recorded
    // nothing would also satisfy the check before it.
    EXPECT_EQ(starts(), before + 1);
}

// The script reads until the server closes the connection. Its 40 s socket timeout lies above the
// program's 15 s stall bound, and the 60 s for the whole command above both, so the refusal
// arrives before either gives up.
TEST_F(APIFront, ABodyThatStallsIsRefusedAsShort) {
    start();
    // Nine bytes of sixteen, then silence with the connection open (HTTP/1.0:
    // the reply ends with the connection).
    auto r = router.runOn("client",
                          "python3 -c 'import socket,sys\n"
                          "s=socket.create_connection((\"198.51.100.1\",80))\n"
                          "s.sendall(b\"PATCH /cgi-bin/ovelix-api?resource=settings HTTP/1.0\\r\\nHost: r\\r\\n"
                          "Authorization: Bearer s3cret\\r\\nContent-Length: 16\\r\\n\\r\\n{\\\"lan\\\":\")\n"
                          "s.settimeout(40)\n"
                          "reply=b\"\"\n"
                          "while True:\n"
                          "    data=s.recv(4096)\n"
                          "    if not data: break\n"
                          "    reply+=data\n"
                          "sys.stdout.write(reply.decode())\n'",
                          60s);
    auto reply = parseHTTPReply(r.out);
    EXPECT_EQ(reply.status, 400) << r.out << r.err;
    EXPECT_EQ(reply.body, apiErrorBody("expected one nonempty JSON object"));
    // Polled, since the reply can reach the client before the program has exited and released the
    // lock.
    EXPECT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true && ! pgrep -x ovelix"));
}

TEST_F(APIFront, AClientLeavingMidBodyLeavesNothingBehind) {
    start();
    auto r = router.runOn("client",
                          "python3 -c 'import socket,time\n"
                          "s=socket.create_connection((\"198.51.100.1\",80))\n"
                          "s.sendall(b\"PATCH /cgi-bin/ovelix-api?resource=settings HTTP/1.1\\r\\nHost: r\\r\\n"
                          "Authorization: Bearer s3cret\\r\\nContent-Length: 60000\\r\\n\\r\\n{\\\"lan\\\":\")\n"
                          // Leave only once the program runs: a client gone
                          // before that never starts it at all.
                          "for _ in range(400):\n"
                          "    if any(l.startswith(\"start \") for l in open(\"/run/lighttpd-cgi/cgi.log\")): break\n"
                          "    time.sleep(0.05)\n"
                          "s.close()\n'");
    ASSERT_EQ(r.status, 0) << r.err;
    // The script stops waiting after 400 rounds of 0.05 s, about 20 s, and closes the connection
    // either way. Its exit status therefore does not prove that the program ran; this count does.
    ASSERT_EQ(starts(), 1u);
    // The program was killed or saw its body end short (at the latest when
    // its 15 s stall bound passed).
    ASSERT_TRUE(pollRouter(router, "lighttpd-cgi log | grep -q '^exit '", std::chrono::seconds(30)));
    EXPECT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true && ! pgrep -x ovelix && "
                                   "[ -z \"$(ls -A /run/lighttpd-cgi/upload)\" ]"));
    // The body was cut off, so none of it may be stored. A missing file reads as empty and fails
    // here too.
    EXPECT_EQ(router.readFile("/etc/ovelix.json").value_or(""), plainFile);
}

// uhttpd kills a program that sent no header within its script timeout;
// the write it began finishes in its own session and then frees the lock.
TEST_F(APIFront, AWriteOutlivesTheScriptTimeoutThatKillsItsRequest) {
    ASSERT_TRUE(router.writeFile("/etc/config/network", lanNetworkPackage));
    // The save stages the tunnel's firewall zone.
    ASSERT_TRUE(router.writeFile("/etc/config/firewall", ptest::routerFirewall));
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json",
                                 R"({"token":"s3cret","lan":"br-lan","disabled":true,"rules":[{"source":"192.0.2.10","mode":"pptp",)"
                                 R"("network":"vpn","server":"198.51.100.7","username":"alice","password":"pw",)"
                                 R"("peer":"198.51.100.7"}]})",
                                 0600));
    // Must be in place before the request. The held call creates /run/waiting when it is reached
    // and goes on once /run/go exists, which keeps the write unfinished for as long as the test
    // needs.
    ASSERT_TRUE(holdUbusCalls(router, "uci get"));
    // One second is enough, because the held call cannot return before the test lets it.
    start({.scriptTimeoutSeconds = 1});
    auto reply = request({.method = "PATCH",
                          .query = "resource=settings",
                          .headers = {authorization},
                          .body = R"({"test_host":"203.0.113.5"})"});
    EXPECT_EQ(reply.status, 502) << reply.raw;
    EXPECT_EQ(reply.body, "The process did not produce any response\n");
    auto log = webFrontLog(router);
    // Guards the index below, where the second line must record the kill and its cause.
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("kill ") && log[1].ends_with(" timeout")) << log[1];
    // Its work still holds the lock, waiting in the credential refresh.
    ASSERT_TRUE(pollRouter(router, "test -e /run/waiting"));
    EXPECT_NE(router.run("flock -n /var/run/ovelix-config.lock true").status, 0);
    // Lets the held call continue; the lock must then come free and the process end without any
    // further request.
    ASSERT_TRUE(router.writeFile("/run/go", ""));
    EXPECT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true && ! pgrep -x ovelix", 20s));
    // And the save it began is complete.
    auto saved = nlohmann::json::parse(router.readFile("/etc/ovelix.json").value_or(""), nullptr, false);
    EXPECT_EQ(saved.value("test_host", ""), "203.0.113.5") << saved.dump();
    // The PATCH named only test_host, so the rule's password must come through the save unchanged.
    EXPECT_EQ(saved.value("/rules/0/password"_json_pointer, ""), "pw");
}

// lighttpd itself passes no PATH: run directly by it, the program still
// finds nft and sees the running controller's table.
TEST_F(APIFront, RunDirectlyByLighttpdTheProgramStillFindsTheRoutersTools) {
    start({.direct = true});
    // A small script beside the API entry records the environment the server gives its programs.
    // It needs the execute bit, as the server runs it directly.
    auto env = router.run("printf '#!/bin/sh\\nenv >/run/cgi.env\\n' >/usr/share/testbed-www/cgi-bin/env && "
                          "chmod 755 /usr/share/testbed-www/cgi-bin/env");
    ASSERT_EQ(env.status, 0);
    // The reply is thrown away; the request only serves to run the script, which writes its
    // findings to a file.
    router.runOn("client", "curl -s -o /dev/null http://198.51.100.1/cgi-bin/env");
    auto seen = router.readFile("/run/cgi.env");
    ASSERT_TRUE(seen);
    // Confirms the condition the test rests on: with a PATH passed in, the status check below
    // would prove nothing about how the program finds nft.
    EXPECT_EQ(seen->find("PATH="), std::string::npos) << *seen;

    // The table alone is created, with no controller started; it is what makes status report
    // active, and the program must be able to run nft to see it.
    ASSERT_EQ(router.run("nft add table inet ovelix").status, 0);
    auto status = request({.query = "resource=status", .headers = {authorization}});
    ASSERT_EQ(status.status, 200) << status.raw;
    EXPECT_EQ(nlohmann::json::parse(status.body)["active"], true);
}

}  // namespace
}  // namespace ovelix::test
