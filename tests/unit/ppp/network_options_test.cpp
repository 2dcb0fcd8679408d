// The interface options of a PPP exit and the escaping of L2TP credentials.
#include <gtest/gtest.h>

#include "ppp/uci_stage.h"

using namespace ovelix;

namespace {

config::rule pptp() {
    config::rule r;
    r.Mode = "pptp";
    r.Server = "vpn.example.net";
    r.Port = 1723;
    r.Peer = "192.0.2.7";
    r.Username = "user";
    r.Password = "secret";
    return r;
}

// Port 0 means no port was configured, and the server option is then the bare address.
config::rule l2tp() {
    config::rule r = pptp();
    r.Mode = "l2tp";
    r.Port = 0;
    return r;
}

}  // namespace

// Each input character must be escaped once. The two characters \" become the four characters
// \\\"; escaping quotes first and then doubling backslashes in a second pass would also double the
// backslash just added.
TEST(EscapeL2TPOption, DoublesBackslashesAndEscapesQuotesOnly) {
    struct row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"\\", "\\\\"},
        {"\\\"", "\\\\\\\""},
        {"sp ace 'single' $x\t", "sp ace 'single' $x\t"},
        {"中文\\", "中文\\\\"},
    };
    for (const auto& r : rows) EXPECT_EQ(ppp::escapeL2TPOption(r.in), r.out) << r.in;
}

TEST(NetworkOptions, PPTPExitWritesThePeerAndItsOwnPPPDOptions) {
    auto r = pptp();
    r.Username = "u\"q";
    r.Port = 443;
    // The server option comes from Peer, the address, and not from the host name in Server. The
    // user name keeps its bare quote, unlike in the L2TP case.
    ppp::uciOptions want = {
        {"ovelix_managed", "1"}, {"auto", "0"},         {"defaultroute", "0"},      {"peerdns", "0"},
        {"delegate", "0"},       {"proto", "pptp"},     {"server", "192.0.2.7"},    {"username", "u\"q"},
        {"password", "secret"},  {"ipv6", "0"},         {"pppd_options", "nomppe"},
    };
    EXPECT_EQ(ppp::networkOptions(r), want) << "the port is never written and the user name is not escaped";
    r.Encryption = "require-mppe-128";
    r.IPv6 = true;
    // PSK and LocalPort have no place in a PPTP exit. The whole maps are compared, so an extra
    // option written for either would fail the test.
    r.PSK = "ignored";
    r.LocalPort = 31701;
    want["pppd_options"] = "require-mppe-128";
    want["ipv6"] = "1";
    EXPECT_EQ(ppp::networkOptions(r), want);
}

TEST(NetworkOptions, L2TPExitWritesPortOnlyWhenNotTheStandardOne) {
    struct row {
        std::int64_t port;
        std::string server;
    } rows[] = {{0, "192.0.2.7"}, {1701, "192.0.2.7"}, {1702, "192.0.2.7:1702"}, {65535, "192.0.2.7:65535"}};
    for (const auto& row : rows) {
        auto r = l2tp();
        r.Port = row.port;
        EXPECT_EQ(ppp::networkOptions(r).at("server"), row.server) << row.port;
    }
}

TEST(NetworkOptions, L2TPExitEscapesCredentialsAndWritesPSKAndLocalPortOnlyWhenSet) {
    auto r = l2tp();
    r.Username = "a\"b";
    r.Password = "p\\ w";
    // Encryption is set on purpose: an L2TP exit must not turn it into pppd_options, which the
    // loop below checks is absent.
    r.Encryption = "never written";
    auto o = ppp::networkOptions(r);
    EXPECT_EQ(o.at("proto"), "ov_l2tp");
    EXPECT_EQ(o.at("username"), "a\\\"b");
    EXPECT_EQ(o.at("password"), "p\\\\ w");
    // With PSK empty and LocalPort zero the keys are left out altogether, not written with empty
    // values. Setting both fields makes them appear, the port as decimal text.
    for (const char* absent : {"psk", "ov_local_port", "pppd_options"}) EXPECT_FALSE(o.contains(absent)) << absent;
    r.PSK = "k";
    r.LocalPort = 32213;
    o = ppp::networkOptions(r);
    EXPECT_EQ(o.at("psk"), "k");
    EXPECT_EQ(o.at("ov_local_port"), "32213");
}
