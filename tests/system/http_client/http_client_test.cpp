// The download client against the scripted content server: the limits a
// hostile or broken server meets, TLS, redirects, proxies and what the
// client's texts never hold.
#include "sources/http_client.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/content_hosts.h"
#include "support/private_kernel.h"

namespace ovelix::sources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every URL carries it; no text of the client may.
constexpr std::string_view secret = "token=s3cr3t-subscription";

// Reads a log with one JSON object per line. Blank lines are skipped, and malformed text throws
// and fails the test.
std::vector<json> jsonLines(const std::string& path) {
    std::vector<json> out;
    std::istringstream in(ktest::readText(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// The field name includes its colon. For "VmRSS:" the number is parsed from offset 7, past the
// separator, and strtol skips the padding and stops before the unit. A field that is not found
// gives -1.
long residentKiB(std::string_view field) {
    std::istringstream in(ktest::readText("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

class HTTPClient : public ::testing::Test {
protected:
    // One private kernel per test program (ctest runs each test in a process
    // of its own): the mount and network namespaces, /etc as an overlay with
    // the test CA in its bundle, the content hosts.
    static void SetUpTestSuite() {
        // Creating namespaces and mounting both need the privilege.
        ASSERT_EQ(geteuid(), 0u) << "these tests need root";
        ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
        // Propagation is cut right after entering the new mount namespace and before the first
        // mount, otherwise the mounts below could spread to the host.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
        ASSERT_TRUE(ktest::overlayEtc());
        ktest::sh("ip link set lo up");
        ktest::sh(test::content::startScript());
    }
    static void TearDownTestSuite() { ktest::sh(test::content::stopScript()); }

    // libcurl takes proxies from the environment, so a value inherited from the caller would
    // divert requests. Each test starts without any and sets what it needs.
    void SetUp() override {
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY", "NO_PROXY"})
            unsetenv(v);
    }

    // Each call replaces the whole route table. The temporary stream is closed when the statement
    // ends, so the file is complete before the next request.
    static void routes(const json& r) { std::ofstream(test::content::script) << json{{"routes", r}}.dump(); }

    // Fetches with defaults of 1 MiB and 10 seconds. Every call through here also checks that the
    // error text holds neither the secret nor the host, so each test covers leaks along with its
    // own subject.
    static httpResult get(const std::string& url, std::size_t cap = 1 << 20,
                          std::chrono::milliseconds limit = std::chrono::seconds(10), std::string agent = "") {
        httpResult r = httpGet({.url = url, .timeLimit = limit, .maxBody = cap, .userAgent = std::move(agent)});
        EXPECT_EQ(r.detail.find(secret), std::string::npos) << "the URL leaked: " << r.detail;
        EXPECT_EQ(r.detail.find(test::content::host), std::string::npos) << "the host leaked: " << r.detail;
        return r;
    }
    // Adds the secret as the query, which gives the leak check in get() something to find.
    static std::string path(std::string_view p) { return std::string(p) + "?" + std::string(secret); }
};

TEST_F(HTTPClient, AStatus200GivesTheBodyAndOtherStatusesGiveTheirCode) {
    routes({{"/ok", {{"body", "line one\nline two\n"}}},
            {"/missing", {{"status", 404}, {"size", 4 << 20}}},
            {"/empty", {{"status", 204}}},
            {"/moved", {{"status", 301}}}});  // a redirect without a Location is final
    auto ok = get(test::content::url(path("/ok")));
    EXPECT_EQ(ok.outcome, httpOutcome::ok) << ok.detail;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "line one\nline two\n");
    // The 404 body of 4 MiB is above the 1 MiB cap, yet the outcome is the status and not a body
    // that is too large. "/none" has no route, and the server answers it with 404.
    for (auto [route, status] : {std::pair{"/missing", 404}, {"/empty", 204}, {"/moved", 301}, {"/none", 404}}) {
        auto r = get(test::content::url(path(route)));
        EXPECT_EQ(r.outcome, httpOutcome::status) << route << ": " << r.detail;
        EXPECT_EQ(r.status, status) << route;
        EXPECT_TRUE(r.body.empty()) << route;
    }
}

TEST_F(HTTPClient, TheBodyCapHoldsAndOneByteMoreFails) {
    const std::size_t cap = 2097152;
    // The three oversized routes differ in how the length is announced: by a header, by chunks, or
    // not at all. A check of the length header alone would miss the last two, so received bytes
    // have to be counted as well.
    routes({{"/exact", {{"size", cap}}},
            {"/over", {{"size", cap + 1}}},
            {"/over-chunked", {{"size", cap + 1}, {"chunked", true}}},
            {"/over-unbounded", {{"size", 3 * cap}, {"no_length", true}}}});
    auto exact = get(test::content::url(path("/exact")), cap);
    EXPECT_EQ(exact.outcome, httpOutcome::ok) << exact.detail;
    EXPECT_EQ(exact.body.size(), cap);
    for (const char* route : {"/over", "/over-chunked", "/over-unbounded"}) {
        auto r = get(test::content::url(path(route)), cap);
        EXPECT_EQ(r.outcome, httpOutcome::bodyTooLarge) << route << ": " << r.detail;
        // The status is still reported, while the partial body is dropped.
        EXPECT_EQ(r.status, 200) << route;
        EXPECT_TRUE(r.body.empty()) << route;
    }
}

TEST_F(HTTPClient, TheTimeLimitCoversTheBodyOfADrip) {
    // 40 bytes at one per 250 ms would take 10 s.
    routes({{"/drip", {{"size", 40}, {"drip", {{"bytes", 1}, {"every", 0.25}}}}},
            {"/slow", {{"delay", 10}, {"body", "late"}}}});
    // At one byte per 250 ms about six of the 40 bytes arrive in 1.5 seconds. The 200 was already
    // received, so the timeout counts as a failure of the body.
    auto drip = get(test::content::url(path("/drip")), 1 << 20, std::chrono::milliseconds(1500));
    EXPECT_EQ(drip.outcome, httpOutcome::bodyFailed) << drip.detail;
    EXPECT_EQ(drip.status, 200);
    EXPECT_EQ(drip.detail, "Timeout was reached");
    // No response line comes within 500 ms, so the same timeout is a transport failure with status
    // 0.
    auto slow = get(test::content::url(path("/slow")), 1 << 20, std::chrono::milliseconds(500));
    EXPECT_EQ(slow.outcome, httpOutcome::transport) << slow.detail;
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.detail, "Timeout was reached");
}

TEST_F(HTTPClient, ABodyCutShortAfterA200FailsAsTheBody) {
    // The response announces 100000 bytes and ends after 1000, so the missing rest must be noticed
    // instead of returning a short body as complete.
    routes({{"/cut", {{"size", 100000}, {"cut_after", 1000}}}});
    auto r = get(test::content::url(path("/cut")));
    EXPECT_EQ(r.outcome, httpOutcome::bodyFailed) << r.detail;
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.detail.empty());
}

TEST_F(HTTPClient, TenRedirectsAreFollowedAndAnEleventhFails) {
    routes({{"/final", {{"body", "arrived"}}}});
    auto ten = get(test::content::url("/hops/10/final?" + std::string(secret)));
    EXPECT_EQ(ten.outcome, httpOutcome::ok) << ten.detail;
    EXPECT_EQ(ten.body, "arrived");
    // One hop more than the limit is an error with status 0; the status of the last redirect is
    // not passed on.
    auto eleven = get(test::content::url("/hops/11/final?" + std::string(secret)));
    EXPECT_EQ(eleven.outcome, httpOutcome::transport) << eleven.detail;
    EXPECT_EQ(eleven.status, 0);
    EXPECT_EQ(eleven.detail, "Number of redirects hit maximum amount");
}

TEST_F(HTTPClient, RedirectsLeadOnlyToHTTPAndHTTPS) {
    // The first three targets leave HTTP and must fail, while the move from HTTP to HTTPS is
    // followed.
    routes({{"/file", {{"redirect", "file:///etc/passwd"}}},
            {"/ftp", {{"redirect", "ftp://" + std::string(test::content::host) + "/x"}}},
            {"/gopher", {{"redirect", "gopher://" + std::string(test::content::host) + "/x"}}},
            {"/secure", {{"redirect", test::content::secureURL("/final")}}},
            {"/final", {{"body", "arrived"}}}});
    for (const char* route : {"/file", "/ftp", "/gopher"}) {
        auto r = get(test::content::url(path(route)));
        EXPECT_EQ(r.outcome, httpOutcome::transport) << route << ": " << r.detail;
        // For the file target, a body here would mean that a remote server can make the client
        // read local files.
        EXPECT_TRUE(r.body.empty());
    }
    auto secure = get(test::content::url(path("/secure")));
    EXPECT_EQ(secure.outcome, httpOutcome::ok) << secure.detail;
    EXPECT_EQ(secure.body, "arrived");
    // The scheme is refused for the first URL too, not just for redirect targets. The URL itself
    // is well formed, so the outcome is transport and not badURL.
    auto ftp = get("ftp://" + std::string(test::content::host) + "/x?" + std::string(secret));
    EXPECT_EQ(ftp.outcome, httpOutcome::transport) << ftp.detail;
}

TEST_F(HTTPClient, TLSIsVerifiedAgainstTheSystemBundle) {
    routes({{"/ok", {{"body", "over tls"}}}});
    auto trusted = get(test::content::secureURL(path("/ok")));
    EXPECT_EQ(trusted.outcome, httpOutcome::ok) << trusted.detail;
    EXPECT_EQ(trusted.body, "over tls");
    auto unknown = get(test::content::untrustedURL(path("/ok")));
    EXPECT_EQ(unknown.outcome, httpOutcome::transport) << unknown.detail;
    EXPECT_EQ(unknown.detail, "SSL peer certificate or SSH remote key was not OK");
    // The certificate names 203.0.113.80, not the other end of the link.
    auto wrongName = get("https://203.0.113.250/ok?" + std::string(secret));
    EXPECT_EQ(wrongName.outcome, httpOutcome::transport) << wrongName.detail;
    // Only the requests that passed verification reached the server.
    auto log = jsonLines(test::content::requestLog);
    // A failed handshake ends before any HTTP request is sent, so just the first of the three
    // fetches is logged. The exact count relies on each test running in its own process with a
    // fresh log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["tls"], true);
}

TEST_F(HTTPClient, GzipIsDecodedAndABombStopsAtTheCapInBoundedMemory) {
    std::string text;
    // The text comes to 608,890 bytes, which stays below the 1 MiB cap once decoded.
    for (int i = 0; i < 20000; ++i) text += "DOMAIN-SUFFIX,example" + std::to_string(i) + ".com\n";
    routes({{"/gz", {{"body", text}, {"gzip", true}}},
            {"/bomb", {{"gzip_zeros", 512 << 20}}}});
    auto gz = get(test::content::url(path("/gz")), 1 << 20);
    EXPECT_EQ(gz.outcome, httpOutcome::ok) << gz.detail;
    EXPECT_EQ(gz.body, text);
    auto log = jsonLines(test::content::requestLog);
    ASSERT_FALSE(log.empty());
    // The client offers gzip and no other encoding.
    EXPECT_EQ(log.back()["headers"]["accept-encoding"], "gzip");

    // 512 MiB once decoded, about half a MiB on the wire; the cap is 1 MiB.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // The reset above brings the peak down to the current resident size, so this value is the
    // baseline for the later peak.
    const long before = residentKiB("VmRSS:");
    auto bomb = get(test::content::url(path("/bomb")), 1 << 20);
    const long peak = residentKiB("VmHWM:");
    // The bytes on the wire would fit under the cap, so this outcome shows that the limit applies
    // to decoded bytes.
    EXPECT_EQ(bomb.outcome, httpOutcome::bodyTooLarge) << bomb.detail;
    // 32 * 1024 KiB is 32 MiB, far below the 512 MiB that decoding everything before checking
    // would need.
    EXPECT_LT(peak - before, 32 * 1024) << "peak resident memory grew by " << peak - before << " KiB";
}

TEST_F(HTTPClient, HttpsProxyIsTakenFromTheLowerCaseVariable) {
    routes({{"/ok", {{"body", "tunnelled"}}}});
    setenv("https_proxy", test::content::proxyURL.c_str(), 1);
    auto r = get(test::content::secureURL(path("/ok")));
    EXPECT_EQ(r.outcome, httpOutcome::ok) << r.detail;
    EXPECT_EQ(r.body, "tunnelled");
    auto proxied = jsonLines(test::content::proxyLog);
    ASSERT_EQ(proxied.size(), 1u);
    // An HTTPS request goes through a tunnel, so the proxy learns the host and port while the path
    // travels inside TLS.
    EXPECT_EQ(proxied[0]["method"], "CONNECT");
    EXPECT_EQ(proxied[0]["target"], std::string(test::content::host) + ":443");
    // The server saw the proxy's side of the router, not a direct client.
    auto served = jsonLines(test::content::requestLog);
    ASSERT_EQ(served.size(), 1u);
    // The path with its query arrives at the server unchanged through the tunnel.
    EXPECT_EQ(served[0]["path"], path("/ok"));
}

TEST_F(HTTPClient, PlainHTTPGoesThroughHttpProxyButNeverThroughUpperCaseHTTPProxy) {
    routes({{"/ok", {{"body", "plain"}}}});
    // What a CGI request's "Proxy:" header would set: ignored.
    setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    // The upper-case variable names an address that refuses connections, so using it would turn
    // this fetch into a transport failure.
    auto direct = get(test::content::url(path("/ok")));
    EXPECT_EQ(direct.outcome, httpOutcome::ok) << direct.detail;
    EXPECT_TRUE(jsonLines(test::content::proxyLog).empty());

    // The upper-case variable is still set here, so the lower-case one must work beside it.
    setenv("http_proxy", test::content::proxyURL.c_str(), 1);
    auto proxied = get(test::content::url(path("/ok")));
    EXPECT_EQ(proxied.outcome, httpOutcome::ok) << proxied.detail;
    auto log = jsonLines(test::content::proxyLog);
    ASSERT_EQ(log.size(), 1u);
    // Plain HTTP is forwarded as an ordinary GET, where the HTTPS test sees CONNECT.
    EXPECT_EQ(log[0]["method"], "GET");
}

TEST_F(HTTPClient, AProxyThatCannotBeReachedIsATransportFailure) {
    // Nothing listens on this loopback port inside the private network namespace, so the
    // connection is refused at once instead of running into the time limit.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    auto r = get(test::content::secureURL(path("/ok")));
    EXPECT_EQ(r.outcome, httpOutcome::transport) << r.detail;
    EXPECT_EQ(r.detail, "Couldn't connect to server");
}

TEST_F(HTTPClient, AUserAgentIsSentOnlyWhenGiven) {
    routes({{"/ok", {{"body", "x"}}}});
    ASSERT_EQ(get(test::content::url(path("/ok")), 1024, std::chrono::seconds(10), "Ovelix/0.10.1").outcome,
              httpOutcome::ok);
    // The default agent is an empty string, which stands for sending no header at all.
    ASSERT_EQ(get(test::content::url(path("/ok")), 1024).outcome, httpOutcome::ok);
    auto log = jsonLines(test::content::requestLog);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["headers"]["user-agent"], "Ovelix/0.10.1");
    // The header must be absent, not present with an empty value or a library default.
    EXPECT_FALSE(log[1]["headers"].contains("user-agent")) << log[1].dump();
}

TEST_F(HTTPClient, AnUnusableURLFailsBeforeAnyRequest) {
    // The cases are an unclosed bracket, a port above 65535, a space in the host, a broken percent
    // escape in the host and a space in the path.
    for (std::string u : {"http://[203.0.113.80/x?", "http://203.0.113.80:99999/x?", "http://a b/x?", "http://%zz/x?",
                          "http://203.0.113.80/a b?"}) {
        auto r = get(u + std::string(secret));
        EXPECT_EQ(r.outcome, httpOutcome::badURL) << u << ": " << r.detail;
    }
    // Most of these name the real server address, so an empty log shows that the URL was rejected
    // before a request went out.
    EXPECT_TRUE(jsonLines(test::content::requestLog).empty());
}

TEST_F(HTTPClient, EndlessResponseHeadersAreCut) {
    routes({{"/flood", {{"header_bytes", 4 << 20}, {"body", "x"}}}});
    // The headers amount to 4 MiB while the body is one byte. Headers have a limit of their own,
    // and exceeding it is a transport failure rather than a body that is too large.
    auto r = get(test::content::url(path("/flood")));
    EXPECT_EQ(r.outcome, httpOutcome::transport) << r.detail;
    EXPECT_EQ(r.detail, "response headers too large");
}

TEST_F(HTTPClient, ItsSocketsAreCloseOnExecAndLibcurlIsMappedOnceUsed) {
    // Thirty bytes at one per 0.1 seconds keep the transfer open for about 3 seconds, long enough
    // to inspect its descriptors.
    routes({{"/drip", {{"size", 30}, {"drip", {{"bytes", 1}, {"every", 0.1}}}}}});
    std::atomic<bool> done{false};
    // A jthread joins in its destructor, so the early return of a failed assertion below does not
    // leave the thread running.
    std::jthread fetch([&] {
        get(test::content::url(path("/drip")));
        done = true;
    });
    // Once the server has the request, the transfer has all its descriptors.
    for (int round = 0; round < 250 && !done && jsonLines(test::content::requestLog).empty(); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the fetch had already ended, its sockets would be closed and the scan below would have
    // nothing to judge.
    ASSERT_FALSE(done) << "the drip ended before its descriptors were seen";
    int sockets = 0, inheritable = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Descriptors can close while the directory is being read, so a link that has vanished is
        // skipped here and a failed fcntl is skipped below.
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (ec || !target.string().starts_with("socket:")) continue;
        int flags = fcntl(std::stoi(e.path().filename().string()), F_GETFD);
        if (flags < 0) continue;
        ++sockets;
        // A socket without the flag would be inherited by any program the process starts during a
        // download.
        if (!(flags & FD_CLOEXEC)) ++inheritable;
    }
    fetch.join();
    // Without this, a scan that found no socket would pass the next check for the wrong reason.
    EXPECT_GE(sockets, 1) << "no socket seen during the transfer";
    EXPECT_EQ(inheritable, 0);
    // The mapping is looked up after the join, when the library has certainly been used.
    EXPECT_NE(ktest::readText("/proc/self/maps").find(curlLibraryName), std::string::npos);
}

}  // namespace
}  // namespace ovelix::sources
