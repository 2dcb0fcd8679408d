// A nested binding's whole life with real tunnels: staged, it routes its mark
// into the outer L2TP device; the upkeep pass starts the nested PPTP worker
// (the real executable), which dials the real pptpd through the outer; an
// outer switch stops the worker and takes the inner down, and a close leaves
// nothing behind. netifd is the stand-in model; the outer L2TP tunnel is
// dialled by the lane's client and reported up to the model.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "ppp/nested_access.h"
#include "ppp/ppp_status.h"
#include "runtime/nested_pptp.h"
#include "runtime/process_registry.h"
#include "support/guest.h"
#include "system/ppp_dial/fixture.h"

namespace ovelix::test {
namespace {

config::node exitNode(const std::string& id, const std::string& mode, const std::string& network,
                      const std::string& peer, const std::string& user, const std::string& password) {
    config::node n;
    n.ID = id;
    n.Mode = mode;
    n.Network = network;
    n.Server = peer;
    n.Peer = peer;
    n.Username = user;
    n.Password = password;
    if (mode == "l2tp") n.LocalPort = 31701;
    if (mode == "pptp") n.Encryption = "require-mppe-128";
    return n;
}

bool eventually(const std::function<bool()>& ok, int seconds) {
    for (int i = 0; i < seconds * 5; ++i) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return ok();
}

class nestedBinding : public dtest::dialRouter {
protected:
    void TearDown() override {
        ppp::setNestedTimings({});
        dtest::dialRouter::TearDown();
    }

    // The lane: the router's outer L2TP tunnel to nb-out (dialled by the
    // lane's client), pptpd in nb-in behind it with the account bob and
    // `serverPassword`, and a configuration whose PPTP inner "inner" (bob
    // with `innerPassword`) is nested in the outer "outer". The worker is the
    // real executable.
    void lane(config::config& c, const std::string& serverPassword, const std::string& innerPassword) {
        ASSERT_EQ(peers("link - 198.51.100.2/24 nb-out 198.51.100.1/24").status, 0);
        ASSERT_EQ(peers("link nb-out 192.0.2.1/24 nb-in 192.0.2.2/24").status, 0);
        auto r = guestShell("ip -n nb-in route add 203.0.113.0/24 via 192.0.2.1 && "
                            "ip netns exec nb-out sysctl -qw net.ipv4.ip_forward=1");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(peers("l2tp-server nb-out --user alice --password s3cret").status, 0);
        r = peers("pptp-server nb-in --user bob --password '" + serverPassword +
                  "' --local 203.0.113.129 --remote 203.0.113.140-150");
        ASSERT_EQ(r.status, 0) << r.err;
        // The router's exits committed first: that removes tunnel devices of earlier tests.
        c = {};
        c.LAN = "br-lan";
        c.Nodes = {exitNode("out", "l2tp", "outer", "198.51.100.1", "alice", "s3cret"),
                   exitNode("out2", "pptp", "outer2", "198.51.100.9", "carol", "x"),
                   exitNode("p", "pptp", "inner", "192.0.2.2", "bob", innerPassword)};
        config::rule viaOuter;
        viaOuter.Source = "192.0.2.10";
        viaOuter.Mode = "node";
        viaOuter.Node = "p";
        viaOuter.PreNode = "out";
        c.Rules = std::vector<config::rule>{viaOuter};
        commitExits(c);
        r = peers("l2tp-client --server 198.51.100.1 --user alice --password s3cret --ifname l2tp-outer");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = guestShell(fmt::format(
            "modprobe -a pptp ppp_mppe 2>/dev/null; mkdir -p /usr/lib/pppd/2.4.9 && "
            "cp {0}/testbed/pptp.so /usr/lib/pppd/2.4.9/pptp.so && printf 'noauth\\n' > /etc/ppp/options.pptp && "
            "{{ grep -qx 'plugin pptp.so' /etc/ppp/options || echo 'plugin pptp.so' >> /etc/ppp/options; }} && "
            "nft add table inet fw4 && nft add chain inet fw4 input '{{ type filter hook input priority 0; }}'",
            OVELIX_BINARY_DIR));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        setInterfaceState("outer", {{"up", true}, {"l3_device", "l2tp-outer"}});
        auto t = ppp::currentNestedTimings();
        t.worker = OVELIX_EXECUTABLE;
        ppp::setNestedTimings(t);
    }

    static std::string serverLog() { return guestShell("cat /tmp/ovelix-peers/nb-in/pptp-server/pppd.log").out; }
};

TEST_F(nestedBinding, UpkeepDialsTheInnerThroughTheOuterAndSwitchAndCloseTakeItDown) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"nb-out", "nb-in"};
    config::config c;
    lane(c, "in ner", "in ner");
    if (HasFatalFailure()) return;

    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    auto binding = staged->at("inner");
    auto dialInner = [&] {
        binding->refresh(c);
        return eventually([] { return runtime::nestedPPTPState("inner").device == "pptp-inner"; }, 60);
    };
    ASSERT_TRUE(dialInner()) << serverLog();
    EXPECT_EQ(binding->route.device, "l2tp-outer");
    EXPECT_TRUE(ppp::statusUp(ppp::pppStatus("inner")));
    auto r = guestShell("ping -c 2 -i 0.2 -W 5 -I pptp-inner 203.0.113.129");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(runtime::registeredProcess("pptp:inner"));

    // A pass while it runs leaves the worker alone.
    auto worker = binding->pptpDone;
    binding->refresh(c);
    EXPECT_EQ(binding->pptpDone, worker);

    // The outer switches: the worker stops and the inner goes down.
    auto moved = c;
    (*moved.Rules)[0].PreNode = "out2";
    binding->switchPPTPOuter(config::nestedBindings(moved).at("inner"));
    EXPECT_TRUE(worker->fired());
    EXPECT_NE(guestShell("ip link show pptp-inner").status, 0);
    EXPECT_FALSE(std::filesystem::exists(runtime::nestedPPTPStatusPath("inner")));
    EXPECT_EQ(guestShell("ip route show table " + binding->route.table).out.find("default dev"), std::string::npos);

    // Back to the L2TP outer, dialled again by the next pass; then closed.
    binding->switchPPTPOuter(config::nestedBindings(c).at("inner"));
    ASSERT_TRUE(dialInner()) << serverLog();
    auto second = binding->pptpDone;
    EXPECT_TRUE(binding->close());
    EXPECT_TRUE(second->fired());
    EXPECT_NE(guestShell("ip link show pptp-inner").status, 0);
    EXPECT_FALSE(runtime::registeredProcess("pptp:inner"));
    EXPECT_EQ(guestShell("ip -4 rule show").out.find("lookup " + binding->route.table), std::string::npos);
    EXPECT_EQ(guestShell("nft list tables").out.find("ov_nested"), std::string::npos);
    EXPECT_EQ(guestShell("nft list chain inet fw4 input").out.find("ov nested PPTP"), std::string::npos);
    peers("hangup l2tp-outer");
}

TEST_F(nestedBinding, ASavedNewPasswordReachesTheRunningBindingAndItsNextDial) {
    OVELIX_REQUIRE_GUEST();
    guestNamespaces ns{"nb-out", "nb-in"};
    config::config c;
    lane(c, "new one", "old one");
    if (HasFatalFailure()) return;

    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    auto binding = staged->at("inner");
    // The old password: the server refuses it and the worker ends.
    binding->refresh(c);
    ASSERT_TRUE(binding->pptpDone);
    auto refused = binding->pptpDone;
    EXPECT_TRUE(refused->waitFor(std::chrono::seconds(60))) << serverLog();
    EXPECT_NE(guestShell("ip link show pptp-inner").status, 0);

    // The save with the new password carries the binding, which takes the
    // new records over; the next pass dials with them at once.
    auto saved = c;
    for (auto& n : saved.Nodes)
        if (n.ID == "p") n.Password = "new one";
    auto carried = ppp::stageNestedAccess(*staged, saved);
    ASSERT_TRUE(carried) << carried.error().text();
    ASSERT_EQ(carried->at("inner"), binding);
    binding->takeOver(config::nestedBindings(saved).at("inner"));
    binding->refresh(saved);
    ASSERT_TRUE(eventually([] { return runtime::nestedPPTPState("inner").device == "pptp-inner"; }, 60))
        << serverLog();
    EXPECT_NE(binding->pptpDone, refused);
    auto r = guestShell("ping -c 2 -i 0.2 -W 5 -I pptp-inner 203.0.113.129");
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_TRUE(binding->close());
    EXPECT_NE(guestShell("ip link show pptp-inner").status, 0);
    EXPECT_FALSE(runtime::registeredProcess("pptp:inner"));
    peers("hangup l2tp-outer");
}

}  // namespace
}  // namespace ovelix::test
