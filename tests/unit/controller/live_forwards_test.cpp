// The pure parts of the live forward listeners: the redirect and backend-set
// texts, the exit comparison and the listener a forward is built into.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/mark_plan.h"
#include "controller/live_forwards.h"
#include "fixtures/nodes.h"

namespace ovelix::controller {
namespace {

// Forwards start out as a bypass, so a test that wants its Node to count has to clear Bypass as
// well.
config::forward fwd(const std::string& id, const std::string& listen, int port) {
    config::forward f;
    f.ID = id;
    f.Name = id;
    f.Listen = listen;
    f.Port = port;
    f.Bypass = true;
    return f;
}

// A listener in a slot that counts as running (its exit event has not fired).
forwardListenerPtr runningListener(const config::forward& f, int slot) {
    auto l = std::make_shared<forwardListener>();
    l->id = f.ID;
    l->Public = f;
    l->slot = slot;
    // A fresh event has not fired, which makes running() true. Tests get the other two states by
    // replacing it: null for a listener that was not started, a fired event for one that has
    // exited.
    l->done = runtime::newDoneEvent();
    return l;
}

// Port and mark both follow from the slot: the port is 43500 plus the slot, and the mark is
// 0xa5800000 plus the slot shifted left by 12 bits. Slot 511 (0x1ff) thus gives port 44011 and
// mark 0xa59ff000. The mask 0x00000fff keeps the low 12 bits already in the connection mark.
TEST(ForwardDispatch, OneRedirectPerRunningListenerWithItsAddressMatch) {
    auto stopped = runningListener(fwd("s", "", 1090), 7);
    stopped->done = nullptr;
    auto exited = runningListener(fwd("e", "", 1091), 8);
    exited->done = runtime::firedDoneEvent();
    const std::vector<forwardListenerPtr> list{
        runningListener(fwd("a", "", 1080), 0),
        runningListener(fwd("b", "0.0.0.0", 1081), 1),
        stopped,
        runningListener(fwd("c", "::", 1082), 2),
        exited,
        runningListener(fwd("d", "192.0.2.1", 1083), 511),
        runningListener(fwd("e", "2001:db8:0:0::1", 1084), 3),
    };
    EXPECT_EQ(forwardDispatch(list),
              "flush chain inet ovelix forward_redirect\n"
              "add rule inet ovelix forward_redirect meta nfproto ipv4 tcp dport 1080 "
              "ct mark set (ct mark & 0x00000fff) | 0xa5800000 counter redirect to :43500\n"
              "add rule inet ovelix forward_redirect meta nfproto ipv4 tcp dport 1081 "
              "ct mark set (ct mark & 0x00000fff) | 0xa5801000 counter redirect to :43501\n"
              "add rule inet ovelix forward_redirect meta nfproto ipv6 tcp dport 1082 "
              "ct mark set (ct mark & 0x00000fff) | 0xa5802000 counter redirect to :43502\n"
              "add rule inet ovelix forward_redirect ip daddr 192.0.2.1 tcp dport 1083 "
              "ct mark set (ct mark & 0x00000fff) | 0xa59ff000 counter redirect to :44011\n"
              "add rule inet ovelix forward_redirect ip6 daddr 2001:db8::1 tcp dport 1084 "
              "ct mark set (ct mark & 0x00000fff) | 0xa5803000 counter redirect to :43503\n");
    // The flush is written even with no listeners, so that redirects from an earlier dispatch
    // disappear.
    EXPECT_EQ(forwardDispatch({}), "flush chain inet ovelix forward_redirect\n");
}

TEST(ForwardBackends, EverySlotOnceInOrderOfFirstAppearance) {
    auto a = runningListener(fwd("a", "", 1080), 4);
    auto b = runningListener(fwd("b", "", 1081), 0);
    auto c = runningListener(fwd("c", "", 1082), 9);
    c->done = nullptr;  // planned, not started: protected all the same
    // The groups name slots 4, 0, 0, 9, 4; dropping repeats while keeping the order leaves 4, 0,
    // 9, hence ports 43504, 43500, 43509.
    EXPECT_EQ(forwardBackendsText({{a, b}, {b}, {c, a}}),
              "flush set inet ovelix forward_backends\n"
              "add element inet ovelix forward_backends { 43504, 43500, 43509 }\n");
    // Without listeners there is no add line at all, since nftables does not accept an empty
    // element list.
    EXPECT_EQ(forwardBackendsText({{}, {}}), "flush set inet ovelix forward_backends\n");
}

TEST(ForwardExitChanged, ComparesNodePreNodeAndBypassOfTheNormalisedForwards) {
    config::forward viaNode = fwd("f", "", 1080);
    viaNode.Bypass = false;
    viaNode.Node = "n1";
    viaNode.PreNode = "n2";
    viaNode.DNS = "system";
    struct exitCase {
        const char* name;
        config::forward before, after;
        bool changed;
    };
    // Copies viaNode for each case, so a case differs from it only in what its own lambda changes
    // and cases cannot affect each other.
    auto with = [&](auto change) {
        config::forward f = viaNode;
        change(f);
        return f;
    };
    // Bypass is still true here, so Node is a leftover that must not count as a difference.
    config::forward bypassA = fwd("f", "", 1080);
    bypassA.Node = "n1";
    bypassA.DNS = "google_udp";
    // The reverse situation: Bypass is false and PreNode is still "n2", but without a Node the
    // forward is treated as a bypass and the pre-node is ignored.
    config::forward noNode = with([](config::forward& f) { f.Node.clear(); });
    const exitCase cases[] = {
        {"same", viaNode, viaNode, false},
        {"dns only", viaNode, with([](config::forward& f) { f.DNS = "ali_udp"; }), false},
        {"port, listen and user", viaNode,
         with([](config::forward& f) {
             f.Port = 1090;
             f.Listen = "::";
             f.User = "u1";
         }),
         false},
        {"node", viaNode, with([](config::forward& f) { f.Node = "n3"; }), true},
        {"pre-node", viaNode, with([](config::forward& f) { f.PreNode = ""; }), true},
        {"bypass", viaNode, with([](config::forward& f) { f.Bypass = true; }), true},
        {"two bypass forwards with other leftovers", bypassA, fwd("f", "", 1080), false},
        {"no node is a bypass", noNode, fwd("f", "", 1080), false},
    };
    for (const auto& c : cases) EXPECT_EQ(forwardExitChanged(c.before, c.after), c.changed) << c.name;
}

using fixtures::pptpNode;
using fixtures::socksNode;

// The worker binds to the wildcard of the family, because an nftables redirect delivers to an
// address of the incoming interface, which a socket on loopback alone would miss. The listener's
// own address field uses loopback instead, with the same port: slot 5 gives 43505 for both.
TEST(NewForwardListener, WorkerListensOnItsSlotsBackendPortInTheFamilyOfThePublicAddress) {
    config::config c;
    c.LAN = "br-lan";
    c.Nodes = {socksNode("n1", 1081)};
    c.BlockList = {"blocked.example"};
    config::forward f = fwd("f1", "2001:db8::1", 1080);
    f.Bypass = false;
    f.Node = "n1";
    f.DNS = "system";
    f.User = "u1";
    f.Lists = config::listSelection{.Direct = false, .Block = true, .Rules = {}};
    // A second forward comes first in the list, so the single inbound checked below shows that
    // only the forward passed in is built.
    c.Forwards = {fwd("other", "", 1070), f};
    c.Users = {config::forwardUser{.ID = "u1", .Username = "user", .Password = "secret", .Disabled = false}};

    auto built = newForwardListener(5, c, f);
    ASSERT_TRUE(built) << built.error().text();
    // Refers into built, which therefore has to outlive the signature comparisons at the end.
    const forwardListener& l = **built;
    EXPECT_EQ(l.id, "f1");
    EXPECT_EQ(l.address, "[::1]:43505");
    EXPECT_EQ(l.slot, 5);
    EXPECT_EQ(l.Public, f);
    EXPECT_TRUE(l.hotLists);
    EXPECT_TRUE(l.routes.empty()) << "a socks node needs no policy route";
    // Building only prepares the listener; it does not count as running until it has been started.
    EXPECT_FALSE(l.running());

    auto data = nlohmann::json::parse(l.data);
    ASSERT_EQ(data["inbounds"].size(), 1u) << l.data;
    const auto& in = data["inbounds"][0];
    EXPECT_EQ(in["tag"], "forward-in-f1");
    EXPECT_EQ(in["type"], "mixed");
    EXPECT_EQ(in["listen"], "::");
    EXPECT_EQ(in["listen_port"], 43505);
    // The forward's User is an id that is looked up in c.Users; only name and password reach the
    // inbound.
    EXPECT_EQ(in["users"], nlohmann::json::parse(R"([{"username":"user","password":"secret"}])"));
    EXPECT_NE(l.data.find("fixed-block"), std::string::npos) << "lists come from the hot list files: " << l.data;

    // The list contents are not part of either text; the signature ignores the selection too.
    config::config other = c;
    other.BlockList = {"elsewhere.example"};
    other.Forwards[1].Lists.reset();
    auto again = newForwardListener(5, other, other.Forwards[1]);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->signature, l.signature);
    // The changes made to other so far left the signature alone, so DNS is what alters it here.
    // forwardExitChanged ignores DNS, so a DNS edit changes the signature without counting as a
    // new exit.
    other.Forwards[1].DNS = "google_udp";
    auto dns = newForwardListener(5, other, other.Forwards[1]);
    ASSERT_TRUE(dns);
    EXPECT_NE((*dns)->signature, l.signature);
}

TEST(NewForwardListener, BypassForwardOnIPv4ListensOnTheWildcardAndDialsLoopback) {
    config::config c;
    c.LAN = "br-lan";
    config::forward f = fwd("f1", "192.0.2.1", 1080);
    f.DNS = "google_udp";  // replaced by the bypass DNS
    c.Forwards = {f};
    auto built = newForwardListener(0, c, f);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ((*built)->address, "127.0.0.1:43500");
    auto data = nlohmann::json::parse((*built)->data);
    EXPECT_EQ(data["inbounds"][0]["listen"], "0.0.0.0");
    EXPECT_EQ(data["inbounds"][0]["listen_port"], 43500);
    // With no User set, the users key is absent rather than an empty list.
    EXPECT_EQ(data["inbounds"][0].count("users"), 0u);
    EXPECT_NE((*built)->data.find("223.5.5.5"), std::string::npos) << (*built)->data;
}

// Unlike a socks node, a PPTP node needs policy routing, and its table and mark come from the
// slot, which keeps listeners in different slots apart.
TEST(NewForwardListener, PPTPNodeGivesTheSlotsPolicyRoutes) {
    config::config c;
    c.LAN = "br-lan";
    c.Nodes = {pptpNode("vpn1", "192.0.2.60")};
    config::forward f = fwd("f1", "", 1080);
    f.Bypass = false;
    f.Node = "vpn1";
    c.Forwards = {f};
    auto built = newForwardListener(3, c, f);
    ASSERT_TRUE(built) << built.error().text();
    // Fatal on a wrong size, because the checks below index into routes.
    ASSERT_EQ((*built)->routes.size(), 2u);
    EXPECT_EQ((*built)->routes[0].table, std::to_string(config::forwardTable(3)));
    EXPECT_EQ((*built)->routes[0].mark, fmt::format("0x{:x}", config::forwardMark(3)));
}

}  // namespace
}  // namespace ovelix::controller
