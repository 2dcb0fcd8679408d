// LAN clients and the router itself reach upstream hosts through the public
// ports of forwards (SOCKS5 and HTTP CONNECT, with and without a user), and
// nothing reaches a backend port but what the redirect sends there.
#include "system/live_forwards/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

class ForwardTraffic : public liveForwardsTest {
protected:
    void SetUp() override {
        liveForwardsTest::SetUp();
        if (HasFatalFailure()) return;
        addServers();
        if (HasFatalFailure()) return;
        addClient("c10", "198.51.100.10");
    }

    // An HTTP GET of the upstream server through a proxy, from a LAN client
    // (or from the router itself when client is empty): the server's reply.
    shellRun fetch(const std::string& client, const std::string& proxy, bool tunnel = false) {
        const std::string curl = fmt::format("curl -sS --max-time 5 --connect-timeout 2 {} -x {} http://203.0.113.10/",
                                             tunnel ? "-p" : "", proxy);
        return sh(client.empty() ? curl : fmt::format("ip netns exec {} {}", client, curl));
    }
};

struct proxyCase {
    const char* name;
    std::string proxy;  // curl's proxy URL
    bool tunnel;        // HTTP CONNECT
    std::string inbound;
    friend void PrintTo(const proxyCase& c, std::ostream* os) { *os << c.name; }
};

class ThroughPublicPort : public ForwardTraffic, public ::testing::WithParamInterface<proxyCase> {};

TEST_P(ThroughPublicPort, ClientReachesTheUpstreamHost) {
    const proxyCase& c = GetParam();
    // A bypass forward without user and a forward through node n1 that requires one.
    const config::config conf = withForwards({forwardVia("open", 1080, ""), forwardVia("auth", 1081, "n1", "u1")});
    startAll(conf);
    startPlanned();
    ASSERT_TRUE(listenerOf("open") && listenerOf("open")->running());
    ASSERT_TRUE(listenerOf("auth") && listenerOf("auth")->running());
    ASSERT_TRUE(system::command(forwardDispatch(forwards.listeners), "nft", {"-f", "-"}));

    auto got = fetch("c10", c.proxy, c.tunnel);
    ASSERT_TRUE(got.ok) << got.out;
    auto reply = nlohmann::json::parse(got.out, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << got.out;
    EXPECT_EQ(reply["method"], "GET");
    auto seen = coreConnections(c.inbound);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["destination"], "203.0.113.10:80");
    EXPECT_EQ(seen[0]["outbound"], c.inbound == "forward-in-open" ? "forward-out-open" : "forward-out-auth");
    EXPECT_EQ(seen[0]["pid"], forwardPid(listenerOf(c.inbound == "forward-in-open" ? "open" : "auth")));
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ThroughPublicPort,
    testing::Values(proxyCase{"Socks5WithoutUser", "socks5://198.51.100.1:1080", false, "forward-in-open"},
                    proxyCase{"HttpConnectWithoutUser", "http://198.51.100.1:1080", true, "forward-in-open"},
                    proxyCase{"Socks5WithUser", "socks5://user:secret@198.51.100.1:1081", false, "forward-in-auth"},
                    proxyCase{"HttpConnectWithUser", "http://user:secret@198.51.100.1:1081", true, "forward-in-auth"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardTraffic, WrongOrMissingUserIsRefused) {
    startAll(withForwards({forwardVia("auth", 1081, "n1", "u1")}));
    startPlanned();
    ASSERT_TRUE(system::command(forwardDispatch(forwards.listeners), "nft", {"-f", "-"}));
    for (const char* proxy : {"socks5://198.51.100.1:1081", "socks5://user:wrong@198.51.100.1:1081"})
        EXPECT_FALSE(fetch("c10", proxy).ok) << proxy;
    EXPECT_FALSE(fetch("c10", "http://user:wrong@198.51.100.1:1081", true).ok);
    EXPECT_TRUE(fetch("c10", "socks5://user:secret@198.51.100.1:1081").ok);
}

TEST_F(ForwardTraffic, DirectConnectionToABackendPortIsDropped) {
    startAll(withForwards({}));
    auto applied = apply(withForwards({forwardVia("open", 1080, "")}));
    ASSERT_TRUE(applied) << applied.error().text();
    const auto l = listenerOf("open");
    ASSERT_TRUE(l && l->running());
    ASSERT_EQ(l->slot, 0);
    const std::string set = sh("nft list set inet ovelix forward_backends").out;
    EXPECT_NE(set.find("43500"), std::string::npos) << set;

    // The worker listens on the wildcard, yet the LAN gets through only by the public port.
    EXPECT_FALSE(fetch("c10", "socks5://198.51.100.1:43500").ok);
    EXPECT_TRUE(coreConnections("forward-in-open").empty());
    EXPECT_TRUE(fetch("c10", "socks5://198.51.100.1:1080").ok);
    EXPECT_EQ(coreConnections("forward-in-open").size(), 1u);
}

TEST_F(ForwardTraffic, LocallyGeneratedTrafficToThePublicPortIsRedirected) {
    startAll(withForwards({}));
    auto applied = apply(withForwards({forwardVia("open", 1080, "")}));
    ASSERT_TRUE(applied) << applied.error().text();
    for (const char* proxy : {"socks5://198.51.100.1:1080", "socks5://127.0.0.1:1080"}) {
        auto got = fetch("", proxy);
        EXPECT_TRUE(got.ok) << proxy << ": " << got.out;
    }
    EXPECT_EQ(coreConnections("forward-in-open").size(), 2u);
    // Nothing listens on the public port itself.
    EXPECT_FALSE(sh("ss -Hltn 'sport = :1080' | grep -q LISTEN").ok);
}

TEST_F(ForwardTraffic, IPv6ForwardOnTheWildcardServesIPv6Clients) {
    auto r = sh(fmt::format("{}/lan-client c6 br-lan 198.51.100.20/24 198.51.100.1 2001:db8:1::20/64 2001:db8:1::1",
                            hosts));
    ASSERT_TRUE(r.ok) << r.out;
    config::forward f = forwardVia("six", 1080, "n1", "u1");
    f.Listen = "::";
    startAll(withForwards({}));
    auto applied = apply(withForwards({f}));
    ASSERT_TRUE(applied) << applied.error().text();
    const auto l = listenerOf("six");
    ASSERT_TRUE(l && l->running());
    EXPECT_EQ(l->address, "[::1]:43500");
    EXPECT_NE(runtime::registeredProcess("[::1]:43500"), std::nullopt);
    const std::string redirect = chain("forward_redirect").value_or("");
    EXPECT_NE(redirect.find("meta nfproto ipv6 tcp dport 1080"), std::string::npos) << redirect;

    auto got = fetch("c6", "socks5://user:secret@[2001:db8:1::1]:1080");
    ASSERT_TRUE(got.ok) << got.out;
    auto seen = coreConnections("forward-in-six");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].value("source", "").starts_with("[2001:db8:1::20]")) << seen[0].dump();
    // The IPv4 path of the same port is not redirected.
    EXPECT_FALSE(fetch("c6", "socks5://user:secret@198.51.100.1:1080").ok);
}

TEST_F(ForwardTraffic, ForwardsOnSpecificAddressesMatchOnlyTheirAddress) {
    auto r = sh(fmt::format("{}/lan-client c6 br-lan 198.51.100.20/24 198.51.100.1 2001:db8:1::20/64 2001:db8:1::1 && "
                            "ip addr add 198.51.100.2/24 dev br-lan",
                            hosts));
    ASSERT_TRUE(r.ok) << r.out;
    config::forward four = forwardVia("four", 1080, "");
    four.Listen = "198.51.100.1";
    config::forward six = forwardVia("six", 1081, "");
    six.Listen = "2001:db8:1:0::1";
    startAll(withForwards({}));
    auto applied = apply(withForwards({four, six}));
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(listenerOf("four")->address, "127.0.0.1:43500");
    EXPECT_EQ(listenerOf("six")->address, "[::1]:43501");
    const std::string redirect = chain("forward_redirect").value_or("");
    EXPECT_NE(redirect.find("ip daddr 198.51.100.1 tcp dport 1080"), std::string::npos) << redirect;
    EXPECT_NE(redirect.find("ip6 daddr 2001:db8:1::1 tcp dport 1081"), std::string::npos) << redirect;

    EXPECT_TRUE(fetch("c6", "socks5://198.51.100.1:1080").ok);
    EXPECT_TRUE(fetch("c6", "socks5://[2001:db8:1::1]:1081").ok);
    EXPECT_FALSE(fetch("c6", "socks5://198.51.100.2:1080").ok) << "another address of the router";
    EXPECT_EQ(coreConnections("forward-in-four").size(), 1u);
    EXPECT_EQ(coreConnections("forward-in-six").size(), 1u);
}

}  // namespace
}  // namespace ovelix::controller
