// The pure parts of the live access rules: the identity of a running rule
// and the dispatch text of an update.
#include <gtest/gtest.h>

#include "controller/live_access.h"
#include "render/nft_rules.h"

namespace ovelix::controller {
namespace {

// Fills in fields whatever the mode, including ones a given exit has no use for. A key that fails
// to drop such a field then differs from the sparse expected exit, which a half-empty rule would
// not reveal.
config::rule full(const std::string& mode) {
    config::rule r;
    r.Remark = "remark";
    r.Source = "192.0.2.10";
    r.Mode = mode;
    r.DNS = "cloudflare_https";
    r.PreNode = "pre";
    r.Outbound = R"({"type":"socks"})";
    r.Server = "198.51.100.1";
    r.Port = 1080;
    r.LocalPort = 31701;
    r.Username = "u";
    r.Password = "p";
    r.PSK = "k";
    r.Peer = "198.51.100.2";
    r.Network = "wan2";
    r.IPv6 = true;
    r.Encryption = "aes";
    r.Auto = true;
    return r;
}

// Each case runs a fully filled rule through accessRuntimeKey and compares the result with a
// hand-built exit. Whatever the expected exit leaves unset, such as Remark and LocalPort, has to
// be cleared, so that editing it does not give the rule a new identity.
TEST(AccessRuntimeKey, KeepsOnlyTheFieldsThatDefineTheExit) {
    struct keyCase {
        const char* name;
        config::rule rule;
        config::rule exit;
        bool transparent;
    };
    config::rule socksExit;
    socksExit.Source = "192.0.2.10";
    socksExit.Mode = "socks";
    socksExit.DNS = "cloudflare_https";
    socksExit.PreNode = "pre";
    socksExit.Outbound = R"({"type":"socks"})";
    socksExit.Server = "198.51.100.1";
    socksExit.Port = 1080;
    socksExit.Username = "u";
    socksExit.Password = "p";
    config::rule sbpExit = socksExit;
    sbpExit.Mode = "sbp";
    // A direct exit keeps only source and mode: DNS, pre-node and server settings all drop out.
    config::rule directExit;
    directExit.Source = "192.0.2.10";
    directExit.Mode = "direct";
    // Shared by the ppp, pptp and l2tp cases, so the key must turn all three modes into "ppp". The
    // network name identifies the exit here; server and credentials are left out of the key.
    config::rule pppExit;
    pppExit.Source = "192.0.2.10";
    pppExit.Mode = "ppp";
    pppExit.Network = "wan2";
    pppExit.IPv6 = true;
    pppExit.DNS = "cloudflare_https";
    pppExit.PreNode = "pre";
    std::vector<keyCase> cases = {
        {"socks", full("socks"), socksExit, true},
        {"sbp", full("sbp"), sbpExit, true},
        {"direct", full("direct"), directExit, false},
        {"ppp", full("ppp"), pppExit, true},
        {"pptp", full("pptp"), pppExit, true},
        {"l2tp", full("l2tp"), pppExit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accessKey k = accessRuntimeKey(c.rule);
        EXPECT_EQ(k.Source, "192.0.2.10");
        EXPECT_EQ(k.exit, c.exit);
        EXPECT_EQ(k.transparent, c.transparent);
        // full() sets no Lists, yet a transparent rule gets 3, which is 0x1 for Direct plus 0x2
        // for Block: a missing selection counts as both switched on.
        EXPECT_EQ(k.listMask, c.transparent ? 3 : 0);
        EXPECT_EQ(k.listRules, "");
    }
    // A managed PPP exit without a network is keyed by its generated name.
    config::rule unnamed = full("pptp");
    unnamed.Network.clear();
    EXPECT_EQ(accessRuntimeKey(unnamed).exit.Network, config::networkName(unnamed));
    // The comparison above would also hold if both names were empty; the prefix rules that out.
    EXPECT_TRUE(accessRuntimeKey(unnamed).exit.Network.starts_with("ov"));
}

TEST(AccessRuntimeKey, ListSelectionsCountByContent) {
    config::rule a = full("socks");
    a.Lists = config::listSelection{.Direct = true, .Block = false, .Rules = {{"work", "proxy"}, {"ads", "block"}}};
    config::rule b = a;  // an equal selection held apart
    EXPECT_EQ(accessRuntimeKey(a), accessRuntimeKey(b));
    // 0x5 is 0x1 for Direct plus 0x4, which comes with the custom rules. 0x2 stays clear because
    // Block is false, even though one custom rule has the action "block".
    EXPECT_EQ(accessRuntimeKey(a).listMask, 0x5);
    EXPECT_EQ(accessRuntimeKey(a).listRules, R"([{"id":"work","action":"proxy"},{"id":"ads","action":"block"}])");
    // Only one action changes, with ids and order kept, and that must already be enough to
    // separate the keys.
    b.Lists->Rules[1].Action = "direct";
    EXPECT_NE(accessRuntimeKey(a), accessRuntimeKey(b));
    config::rule blockOnly = full("ppp");
    blockOnly.Lists = config::listSelection{.Direct = false, .Block = true, .Rules = {}};
    EXPECT_EQ(accessRuntimeKey(blockOnly).listMask, 0x2);
    EXPECT_EQ(accessRuntimeKey(blockOnly).listRules, "");
    // A direct rule's lists do not enter its key.
    config::rule direct = full("direct");
    direct.Lists = a.Lists;
    EXPECT_EQ(accessRuntimeKey(direct).listMask, 0);
    EXPECT_EQ(accessRuntimeKey(direct).listRules, "");
}

// The slot supplies the number in the chain names client_N and client_dns_N; a stopped rule gets
// no dispatch.
accessRulePtr ruleAt(int slot, bool stopped = false) {
    auto r = std::make_shared<runningAccessRule>();
    r->slot = slot;
    r->stopped = stopped;
    return r;
}

config::config twoRules() {
    config::config c;
    c.LAN = "br-lan";
    config::rule a;
    a.Source = "192.0.2.10";
    a.Mode = "socks";
    a.Server = "198.51.100.1";
    a.Port = 1080;
    config::rule b;
    b.Source = "192.0.2.11";
    b.Mode = "direct";
    c.Rules = std::vector<config::rule>{a, b};
    return c;
}

// The order of the head matters: nftables refuses to delete a chain that a rule still jumps to, so
// clients and dns_redirect are flushed before the chains of slot 1 go. Slot 0, named in the last
// argument, gets no line in the head and keeps its chain contents, while slot 5 is set up. Adding
// an existing chain changes nothing, so the flush after each add is what guarantees an empty
// start.
TEST(AccessDispatch, RemovedChainsGoAndNewSlotsStartEmpty) {
    const config::config c = twoRules();
    const std::string text = accessDispatch({ruleAt(0), ruleAt(5)}, {ruleAt(3), ruleAt(4, true)}, {ruleAt(1)}, c, {0});
    const std::string head =
        "flush chain inet ovelix clients\nflush chain inet ovelix dns_redirect\n"
        "flush chain inet ovelix client_1\ndelete chain inet ovelix client_1\n"
        "flush chain inet ovelix client_dns_1\ndelete chain inet ovelix client_dns_1\n"
        "add chain inet ovelix client_5\nflush chain inet ovelix client_5\n"
        "add chain inet ovelix client_dns_5\nflush chain inet ovelix client_dns_5\n";
    // Has to be fatal: with a text shorter than the head, the substr below would throw.
    ASSERT_TRUE(text.starts_with(head)) << text;
    const std::vector<int> slots{0, 5};
    // Slot 4 is passed as draining too but is stopped, so only slot 3 remains.
    const std::vector<int> draining{3};
    EXPECT_EQ(text.substr(head.size()), render::accessFlowRules(slots, {0}, draining, c));
}

// Draining rules are still reached through a goto to their chains, but without a source address
// match, and no chain is added because theirs are already in place.
TEST(AccessDispatch, DisabledConfigurationDispatchesOnlyDrainingRules) {
    config::config c = twoRules();
    c.Disabled = true;
    const std::string text = accessDispatch({}, {ruleAt(0), ruleAt(1)}, {}, c, {});
    EXPECT_NE(text.find("goto client_0"), std::string::npos) << text;
    EXPECT_NE(text.find("goto client_1"), std::string::npos) << text;
    EXPECT_EQ(text.find("saddr"), std::string::npos) << text;
    EXPECT_EQ(text.find("add chain"), std::string::npos) << text;
}

}  // namespace
}  // namespace ovelix::controller
