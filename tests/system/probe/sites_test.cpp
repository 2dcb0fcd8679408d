// Probes from the router itself (direct exits) against the test sites: what
// the result holds for each way a site answers, the order of the sites, and
// the set-up failures before any site is tried.
#include "system/probe/fixture.h"

namespace ovelix::test::probetest {
namespace {

// The probes here use one direct access rule, so no node or tunnel lies between curl and the test
// sites. Tests change what the sites answer, the hosts file or curl itself, then read the result.
class Sites : public probeRouter {
protected:
    void SetUp() override {
        probeRouter::SetUp();
        if (HasFatalFailure()) return;
        install(configuration({R"({"source":"198.51.100.20","mode":"direct"})"}));
    }
    json probeAccess() { return probe("access", "198.51.100.20"); }
};

TEST_F(Sites, ADirectAccessProbeFetchesThePlainSiteFromTheRouterWithExactlyTheResultKeys) {
    auto r = probeAccess();
    // Comparing the whole set also proves what is absent: a plain success carries no error,
    // fallback, stderr_b64 or headers_b64.
    EXPECT_EQ(keysOf(r), (std::set<std::string>{"exit_code", "http_code", "id", "kind", "latency_ms", "ok",
                                                "output_b64", "scope", "tool", "url"}))
        << r.dump();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["id"], "198.51.100.20");
    EXPECT_EQ(r["kind"], "access");
    EXPECT_EQ(r["scope"], "access-egress");
    EXPECT_EQ(r["tool"], "curl");
    EXPECT_EQ(r["url"], plainSite);
    EXPECT_EQ(r["http_code"], "200");
    EXPECT_EQ(r["exit_code"], 0);
    EXPECT_TRUE(r["latency_ms"].is_number_integer());
    // The router's own side of the upstream link.
    EXPECT_EQ(decoded(r, "output_b64"), "203.0.113.249\n");
    // The keys of the reply line are sorted.
    auto line = router.run(fmt::format("{} access 198.51.100.20", runProbeTool)).out;
    // Key order is checked on the raw line, and the match stops before the latency value, which
    // varies.
    EXPECT_EQ(line.rfind(R"({"exit_code":0,"http_code":"200","id":"198.51.100.20","kind":"access","latency_ms":)", 0),
              0u)
        << line;
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Sites, WithTestSiteIpinfoTheJSONSiteComesFirstAndASuccessOnThePlainSiteIsAFallback) {
    install(configuration({R"({"source":"198.51.100.20","mode":"direct"})"}, {}, R"(,"test_site":"ipinfo")"));
    auto first = probeAccess();
    EXPECT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["url"], jsonSite);
    EXPECT_FALSE(first.contains("fallback"));
    EXPECT_EQ(decoded(first, "output_b64"), R"({"ip": "203.0.113.249"})");

    // Now the JSON site fails with 404 and the plain one answers, so the second probe has to move
    // on to its second site.
    routes({{"/", {{"echo", "text"}}}, {"/json", {{"status", 404}}}});
    auto second = probeAccess();
    EXPECT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(second["url"], plainSite);
    EXPECT_EQ(second["fallback"], true);
    // The failed first attempt leaves no trace in a successful result except the fallback flag.
    EXPECT_FALSE(second.contains("headers_b64"));
    EXPECT_FALSE(second.contains("stderr_b64"));
    // The JSON site was asked first, over TLS.
    auto log = router.readFile(content::requestLog).value_or("");
    std::vector<std::pair<std::string, bool>> asked;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line);
        asked.emplace_back(j["path"], j["tls"]);
    }
    // One line comes from the first probe, which stopped at its success, and two from the second.
    // The count is asserted because the indexes below rely on it.
    ASSERT_EQ(asked.size(), 3u) << log;
    EXPECT_EQ(asked[1], (std::pair<std::string, bool>{"/json", true}));
    EXPECT_EQ(asked[2], (std::pair<std::string, bool>{"/", false}));
}

TEST_F(Sites, AnAnswerWithoutBodyAndAnHTTPErrorFailWithTheirReasonsPerSite) {
    // A 204 has no body. curl itself succeeds, so exit_code is 0 and the probe still fails: a zero
    // exit status alone does not mean ok.
    routes({{"/", {{"status", 204}}}, {"/json", {{"status", 204}}}});
    auto empty = probeAccess();
    EXPECT_EQ(empty["ok"], false) << empty.dump();
    EXPECT_EQ(empty["error"], "测试站请求失败");
    EXPECT_EQ(empty["http_code"], "204");
    EXPECT_EQ(empty["exit_code"], 0);
    EXPECT_EQ(empty["url"], jsonSite);
    // The flag tells that the reported attempt was on the second site, not that it succeeded.
    // Without test_site the plain site comes first, so the JSON site is the fallback here.
    EXPECT_EQ(empty["fallback"], true);
    EXPECT_FALSE(empty.contains("output_b64"));
    // Each site tried adds one line, its URL and its reason, in the order of the attempts and
    // without a newline at the end.
    EXPECT_EQ(decoded(empty, "stderr_b64"),
              plainSite + ": empty response from test URL\n" + jsonSite + ": empty response from test URL");
    EXPECT_EQ(decoded(empty, "headers_b64").rfind("HTTP/1.1 204", 0), 0u) << decoded(empty, "headers_b64");

    noRoutes();
    auto missing = probeAccess();
    EXPECT_EQ(missing["ok"], false) << missing.dump();
    EXPECT_EQ(missing["http_code"], "404");
    EXPECT_EQ(decoded(missing, "stderr_b64"), plainSite + ": HTTP 404\n" + jsonSite + ": HTTP 404");
    // The last attempt's body and headers.
    EXPECT_EQ(decoded(missing, "output_b64"), "not found\n");
    EXPECT_EQ(decoded(missing, "headers_b64").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(leftovers(), "");
}

TEST_F(Sites, ARefusedConnectionGivesCurlsOwnTextAndExitStatus) {
    // Both names now lead to the router's own loopback, where ports 80 and 443 refuse the
    // connection. That is curl's exit status 7.
    ASSERT_TRUE(router.writeFile("/etc/hosts", fmt::format("127.0.0.1 localhost {} {}\n", plainHost, jsonHost)));
    auto r = probeAccess();
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["exit_code"], 7);
    // curl writes 000 as the code when no HTTP answer came.
    EXPECT_EQ(r["http_code"], "000");
    auto report = decoded(r, "stderr_b64");
    // Only the start of curl's message is compared, up to the port; what follows is left open.
    EXPECT_EQ(report.rfind(plainSite + ": curl: (7) Failed to connect to " + plainHost + " port 80", 0), 0u) << report;
    EXPECT_NE(report.find("\n" + jsonSite + ": curl: (7) Failed to connect to " + jsonHost + " port 443"),
              std::string::npos)
        << report;
}

TEST_F(Sites, ACurlThatOutlivesItsLimitIsKilledAndReportedWithExitCodeMinusOne) {
    // The plain site fails at once; curl for the JSON site never ends.
    noRoutes();
    // The wrapper looks for the JSON host among curl's arguments, so the plain site is still
    // really fetched. With exec, sleep takes over the wrapper's own process, and the kill reaches
    // it directly.
    curlWrapper(fmt::format(R"(case "$*" in *{}*) exec sleep 60 ;; esac)", jsonHost));
    // The longer limit leaves room for the 9 s that pass before the kill.
    auto r = probe("access", "198.51.100.20", 40s);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["exit_code"], -1);
    EXPECT_EQ(r["url"], jsonSite);
    // The default makes an absent key and an empty one both acceptable: the killed curl never
    // printed a code.
    EXPECT_EQ(r.value("http_code", ""), "");
    EXPECT_EQ(decoded(r, "stderr_b64"), plainSite + ": HTTP 404\n" + jsonSite + ": signal: killed");
    // No time from curl: the probe's own, past the kill at 9 s.
    EXPECT_GE(r["latency_ms"].get<long>(), 9000);
    EXPECT_EQ(router.run("pgrep -x sleep").status, 1) << "the killed curl left its process";
    EXPECT_EQ(leftovers(), "");
}

struct setupCase {
    const char* name;
    std::string kind;
    std::string id;
    std::string error;
};
// gtest finds this overload by its name and shows the case's name in its messages instead of the
// struct's raw bytes.
void PrintTo(const setupCase& c, std::ostream* os) { *os << c.name; }

// Inherits the set-up of Sites; the test then replaces that configuration with its own.
class SetupFailures : public Sites, public ::testing::WithParamInterface<setupCase> {};

TEST_P(SetupFailures, EndTheProbeBeforeAnySiteIsTried) {
    install(R"({"lan":"br-lan","rules":[{"source":"198.51.100.20","mode":"direct"}],)"
            R"("nodes":[{"id":"n1","name":"n1","mode":"socks","dns":"system","server":"203.0.113.80","port":1080}],)"
            R"("forwards":[{"id":"f1","name":"f1","port":18081,"node":"n1","disabled":true}]})");
    const auto& c = GetParam();
    auto r = probe(c.kind, c.id);
    // exit_code, http_code, tool and url are missing because curl was never run. The scope is
    // already known for an access probe and stays in its result.
    std::set<std::string> keys = {"error", "id", "kind", "latency_ms", "ok"};
    if (c.kind == "access") keys.insert("scope");
    EXPECT_EQ(keysOf(r), keys) << r.dump();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["id"], c.id);
    EXPECT_EQ(r["kind"], c.kind);
    EXPECT_EQ(router.readFile(content::requestLog).value_or("?"), "");
}

// unknownKind uses a source that has a rule, so only the kind is wrong. A missing vpn id gives the
// same text as a missing node, and a disabled forward the same as an absent one. The lambda turns
// the names into test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Probes, SetupFailures,
    ::testing::Values(setupCase{"unknownKind", "rule", "198.51.100.20", "invalid probe"},
                      setupCase{"missingNode", "node", "n9", "node not found"},
                      setupCase{"missingVPN", "vpn", "n9", "node not found"},
                      setupCase{"sourceWithoutRule", "access", "198.51.100.99", "rule not found"},
                      setupCase{"missingForward", "forward", "f9", "listener is disabled or missing"},
                      setupCase{"disabledForward", "forward", "f1", "listener is disabled or missing"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ovelix::test::probetest
