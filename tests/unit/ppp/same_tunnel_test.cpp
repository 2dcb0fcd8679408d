/*
 * Checks which differences between two rules leave their tunnel the same and which make it
 * another. Each table row edits a fresh copy of one L2TP rule, and the two are compared in both
 * argument orders, so an asymmetric comparison fails. Separate cases cover a network name derived
 * from the source when none is configured, and a default rule, which stands for no tunnel.
 */
#include <functional>

#include <gtest/gtest.h>

#include "ppp/same_tunnel.h"

namespace ovelix::ppp {
namespace {

// Network is filled in, so in the table test the source does not decide the name. PSK and Lists
// are filled too, so that clearing either is a real difference.
config::rule l2tpRule() {
    config::rule r;
    r.Source = "192.0.2.10";
    r.Remark = "office";
    r.Mode = "l2tp";
    r.Network = "vpn";
    r.Server = "vpn.example.net";
    r.Port = 1701;
    r.Peer = "198.51.100.7";
    r.Username = "alice";
    r.Password = "secret";
    r.PSK = "shared";
    r.LocalPort = 32213;
    r.Lists = config::listSelection{.Direct = true, .Rules = {{.ID = "ads", .Action = "block"}}};
    return r;
}

TEST(SameTunnel, ComparesWhatDefinesTheTunnelByContentAndNothingElse) {
    // Both outcomes matter: a false "same" would hide a changed tunnel, and a false "different"
    // would make a new remark look like one.
    struct edit {
        const char* what;
        std::function<void(config::rule&)> change;
        bool same;
    };
    const edit edits[] = {
        {"a copy", [](config::rule&) {}, true},
        {"auto flag", [](config::rule& r) { r.Auto = true; }, true},
        {"remark", [](config::rule& r) { r.Remark = "home"; }, true},
        {"dns", [](config::rule& r) { r.DNS = "system"; }, true},
        {"source, the network name being configured", [](config::rule& r) { r.Source = "192.0.2.11"; }, true},
        {"bypass", [](config::rule& r) { r.Bypass = true; }, true},
        {"mode", [](config::rule& r) { r.Mode = "pptp"; }, false},
        {"network name", [](config::rule& r) { r.Network = "vpn2"; }, false},
        {"node", [](config::rule& r) { r.Node = "n1"; }, false},
        {"server", [](config::rule& r) { r.Server = "other.example.net"; }, false},
        {"port", [](config::rule& r) { r.Port = 1702; }, false},
        {"peer", [](config::rule& r) { r.Peer = "198.51.100.8"; }, false},
        {"username", [](config::rule& r) { r.Username = "bob"; }, false},
        {"password", [](config::rule& r) { r.Password = "other"; }, false},
        {"psk", [](config::rule& r) { r.PSK = ""; }, false},
        {"encryption", [](config::rule& r) { r.Encryption = "require-mppe-128"; }, false},
        {"ipv6", [](config::rule& r) { r.IPv6 = true; }, false},
        {"local port", [](config::rule& r) { r.LocalPort = 32214; }, false},
        {"list binding", [](config::rule& r) { r.Lists->Rules[0].Action = "direct"; }, false},
        {"no list selection", [](config::rule& r) { r.Lists.reset(); }, false},
    };
    const config::rule base = l2tpRule();
    for (const auto& e : edits) {
        config::rule changed = base;
        e.change(changed);
        EXPECT_EQ(sameTunnel(base, changed), e.same) << e.what;
        EXPECT_EQ(sameTunnel(changed, base), e.same) << e.what;
    }
}

TEST(SameTunnel, ADerivedNetworkNameFollowsTheSourceButNotItsNotation) {
    config::rule a = l2tpRule();
    // Without a configured name the source decides it, and two spellings of one MAC address must
    // give one name: upper case with dashes equals lower case with colons, while a last byte of 02
    // does not equal 01.
    a.Network.clear();
    a.Source = "aa:bb:cc:dd:ee:01";
    config::rule b = a;
    b.Source = "AA-BB-CC-DD-EE-01";
    EXPECT_TRUE(sameTunnel(a, b));
    b.Source = "aa:bb:cc:dd:ee:02";
    EXPECT_FALSE(sameTunnel(a, b));
}

TEST(SameTunnel, ATunnelIsNotTheSameAsNoTunnel) {
    EXPECT_FALSE(sameTunnel(l2tpRule(), config::rule{}));
    EXPECT_TRUE(sameTunnel(config::rule{}, config::rule{}));
}

}  // namespace
}  // namespace ovelix::ppp
