// The router RPC methods probe and inspect_uri as rpcd calls them (the
// rpcd-exec harness and the package's plugin entry in the sandbox).
#include "system/probe/fixture.h"

namespace ovelix::test::probetest {
namespace {

// Requests go through rpcd-exec: call() passes a JSON object as an argument, raw() feeds any text
// on standard input. The installed configuration gives one direct access rule and the node n1.
class ProbeRPC : public probeRouter {
protected:
    void SetUp() override {
        probeRouter::SetUp();
        if (HasFatalFailure()) return;
        install(configuration({R"({"source":"198.51.100.20","mode":"direct"})"}, {socksNode("n1")}));
    }
    // The options stand before the word call, so they steer the harness and not the method. The
    // status is left to the caller, because the time-limit test expects it to be non-zero.
    shellResult call(const std::string& method, const std::string& arguments, const std::string& options = "") {
        return router.run(fmt::format("SINGBOX_STANDIN_DNS={} rpcd-exec {} call ovelix {} {}", dnsFixture, options,
                                      method, shellQuote(arguments)),
                          60s);
    }
    // Standard input exactly as given.
    std::string raw(const std::string& method, const std::string& input) {
        auto r = router.run("rpcd-exec --stdin call ovelix " + method, 30s, input);
        // Refused input still ends with status 0; the error is in the reply.
        EXPECT_EQ(r.status, 0) << method << ": " << r.err;
        return r.out;
    }
};

TEST_F(ProbeRPC, AProbeRepliesItsResultWithSortedKeysAndKeysOfAnyCase) {
    // KIND and Id are taken for kind and id, and the extra ubus_rpc_session key is accepted
    // without an error.
    auto r = call("probe", R"({"KIND":"access","Id":"198.51.100.20","ubus_rpc_session":"x"})");
    ASSERT_EQ(r.status, 0) << r.err;
    // The latency differs from run to run, so the line is checked in two pieces, before and after
    // its value.
    EXPECT_EQ(r.out.rfind(R"({"exit_code":0,"http_code":"200","id":"198.51.100.20","kind":"access","latency_ms":)", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find(R"(,"ok":true,"output_b64":"MjAzLjAuMTEzLjI0OQo=","scope":"access-egress","tool":"curl",)"
                         R"("url":"http://icanhazip.com/"})"
                         "\n"),
              std::string::npos)
        << r.out;
    // A failed probe is a result too, never an error reply.
    auto missing = call("probe", R"({"kind":"node","id":"n9"})");
    auto j = json::parse(missing.out);
    EXPECT_EQ(j["error"], "node not found");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(leftovers(), "");
}

TEST_F(ProbeRPC, NullOrAnyRequestThatIsNoObjectIsAnInvalidProbeRequest) {
    for (const char* method : {"probe", "inspect_uri"}) {
        for (const char* input : {"null", "[1]", "\"text\"", "7", "true"})
            EXPECT_EQ(raw(method, input), "{\"error\":\"invalid probe request\"}\n") << method << " " << input;
        // What does not parse keeps the reader's own words.
        EXPECT_EQ(raw(method, R"({"kind":)"), "{\"error\":\"unexpected EOF\"}\n") << method;
        // This is an object, so it passes the check above and fails on the type of its field. Both
        // methods answer with the same text, struct name included.
        EXPECT_EQ(raw(method, R"({"kind":5})"),
                  "{\"error\":\"json: cannot unmarshal number into Go struct field probeRequest.kind of type "
                  "string\"}\n")
            << method;
    }
}

TEST_F(ProbeRPC, InspectURIShowsWhatALinkWouldBecomeWithoutProbingOrSaving) {
    const std::string before = router.readFile("/etc/ovelix.json").value_or("");
    auto r = call("inspect_uri", R"({"uri":"socks5://u:p@192.0.2.1:1080#<&>"})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"label":"\u003c\u0026\u003e","outbound_json":"{\"password\":\"p\",\"server\":\"192.0.2.1\",)"
                     R"(\"server_port\":1080,\"type\":\"socks\",\"username\":\"u\",\"version\":\"5\"}"})"
                     "\n");
    EXPECT_EQ(call("inspect_uri", R"({"uri":"hello"})").out, "{\"error\":\"unsupported node input\"}\n");
    // The unchanged configuration file shows that nothing was saved, and the empty request log
    // that no site was asked.
    EXPECT_EQ(router.readFile("/etc/ovelix.json").value_or(""), before);
    EXPECT_EQ(router.readFile(content::requestLog).value_or("?"), "");
}

TEST_F(ProbeRPC, AProbeCutOffByRpcdsTimeLimitStillEndsAndRemovesWhatItSetUp) {
    startNode();
    if (HasFatalFailure()) return;
    // curl takes 3 s to start; rpcd gives up on the plugin after 1 s.
    curlWrapper("sleep 3");
    auto r = call("probe", R"({"kind":"node","id":"n1"})", "--timeout 1");
    EXPECT_NE(r.status, 0) << r.out;
    // The directories must be seen first: the wait for their removal below would also succeed if
    // the probe had died before making them.
    ASSERT_TRUE(pollRouter(router, "ls -d /tmp/ov-probe-* >/dev/null 2>&1", 5s)) << "the probe did not go on";
    ASSERT_TRUE(pollRouter(router, "! ls -d /tmp/ov-probe-* /tmp/ov-http-probe-* >/dev/null 2>&1", 30s));
    EXPECT_EQ(leftovers(), "");
    // It did reach the site through the node.
    EXPECT_EQ(nodeSources().size(), 1u);
}

}  // namespace
}  // namespace ovelix::test::probetest
