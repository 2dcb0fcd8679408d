// The save while the controller runs: the live update over the access update
// socket, and around it, under the PPP dial lock, the tunnels that changed
// restaged, taken down before it and dialled after it; a failure puts UCI,
// the dial chain and the tunnels that were up back.
#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

// An access rule whose exit is the tunnel "vpn".
std::string routedTunnel(const std::string& server, const std::string& extra = "") {
    // Doubled braces are literal to fmt, and {0} fills server and peer alike. The extra text goes
    // in right after the password, so it has to bring its own leading comma.
    return fmt::format(R"({{"source":"198.51.100.20","mode":"pptp","network":"vpn","server":"{0}","peer":"{0}",)"
                       R"("username":"u","password":"p"{1}}})",
                       server, extra);
}

// Each test begins with run(), which installs a configuration and starts the controller, so that
// save() meets a running one. The assertions then look at the changing calls, the committed UCI,
// the installed file and the state of the tunnels.
class RunningRoad : public saveRouter {
protected:
    // A test that stopped at a failed assertion can still have its lock holder running, so that is
    // killed before the service is stopped.
    void TearDown() override {
        if (holder) router.run("kill " + *holder);
        router.run("/etc/init.d/ovelix stop");
    }
    void run(const std::string& installed) {
        install(installed);
        startController();
    }
    // The holder runs in the background and its output is polled for "locked". Without the wait a
    // save could get there first and take the lock itself.
    void holdDialLock() {
        must(lockHolder + " ppp-dial >/run/t/holder.out 2>&1 & echo $! >/run/t/holder.pid");
        ASSERT_TRUE(pollRouter(router, "grep -q locked /run/t/holder.out"));
        holder = file("/run/t/holder.pid");
    }
    void releaseDialLock() {
        if (holder) must("kill " + *holder);
        // Forgetting the pid keeps TearDown from killing the same process a second time.
        holder.reset();
    }
    void dialUp(const std::string& name) {
        must("ubus call network.interface up '{\"interface\":\"" + name + "\"}'");
        // Later steps route through the tunnel's device or compare with a tunnel that was up, so
        // the helper returns once the status says so.
        ASSERT_TRUE(pollRouter(router, "ubus call network.interface." + name + " status | grep -q '\"up\": true'"));
    }
    // The configuration the controller holds now.
    nlohmann::json installedJSON() { return nlohmann::json::parse(file("/etc/ovelix.json"), nullptr, false); }
    std::string dialChain() { return router.run("nft list chain inet ovelix dial").out; }

    std::optional<std::string> holder;
};

TEST_F(RunningRoad, OnlyAccessRulesChangingTakesNoDialLockAndTouchesNoTunnel) {
    // A routed tunnel with a list selection, saved unchanged but for its
    // remark: the same tunnel, so the quick road.
    auto withRemark = [](const std::string& remark) {
        return routedTunnel("192.0.2.30", R"(,"lists":{"direct":true,"block":false})" + remark);
    };
    run(configuration({withRemark(""), directRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21")}));
    dialUp("vpn");
    must("ip route replace default dev pptp-vpn table 47000");
    // Held through the whole save, so status 0 proves that the dial lock was not wanted: a save
    // that needs it ends with the busy error, as the next test shows.
    holdDialLock();
    const std::string next = configuration(
        {withRemark(R"(,"remark":"office")"), directRule("198.51.100.10"), directRule("198.51.100.11")},
        {pptpNode("t1", "192.0.2.21")});
    auto r = save(next);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    auto installed = installedJSON();
    ASSERT_EQ(installed["rules"].size(), 3u) << file("/etc/ovelix.json");
    EXPECT_EQ(installed["rules"][0]["remark"], "office");
    EXPECT_TRUE(interfaceUp("vpn"));
}

TEST_F(RunningRoad, OnlyAnAutoFlagChangingTakesTheLockButStagesAndDialsNothing) {
    run(configuration({directRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21")}));
    const std::string next = configuration({directRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21", true)});
    holdDialLock();
    // With the lock held elsewhere the save gives up with status 1. The very same configuration
    // goes through once the lock is free.
    auto busy = save(next);
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "ovelix ppp-dial is busy\n");
    releaseDialLock();

    auto r = save(next);
    ASSERT_EQ(r.status, 0) << r.err;
    // The flag shows up in the installed file and needs no UCI commit, so even this change to a
    // node leaves netifd alone.
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    EXPECT_EQ(installedJSON()["nodes"][0]["auto"], true);
}

TEST_F(RunningRoad, ARemovedTunnelGoesDownFirstAndAnAddedAutoTunnelIsDialledAfterTheUpdate) {
    run(configuration({directRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21")}));
    dialUp("t1");
    // The added tunnel's dial is refused: only logged.
    ASSERT_TRUE(router.writeFile("/var/run/netifd-standin/up.json", R"({"t2": {"mode": "refuse"}})"));
    const std::string next = configuration({directRule("198.51.100.10")}, {pptpNode("t2", "192.0.2.22", true)});
    auto r = save(next);
    ASSERT_EQ(r.status, 0) << r.err;
    // A refused dial does not fail the save: the status stays 0 and the message is prefixed with
    // the interface.
    EXPECT_NE(r.err.find("t2: "), std::string::npos) << r.err;
    // The refused up is tried again through ifup (a down and an up).
    const std::vector<std::string> expected = {"ubus call network.interface.t1 down",
                                               "uci commit network",
                                               "ubus call network reload",
                                               "uci commit firewall",
                                               "firewall reload",
                                               "ubus call network.interface up {\"interface\":\"t2\"}",
                                               "ubus call network.interface down {\"interface\":\"t2\"}",
                                               "ubus call network.interface up {\"interface\":\"t2\"}"};
    // The filter below matches the object network.interface.t2 with its dot, so the up and down
    // calls that carry t2 in their argument stay in the list.
    auto changes = changingCalls();
    // The L2TP and IPsec preparation of a dial is not at stake here.
    std::erase_if(changes, [](const std::string& c) { return c.starts_with("ubus call network.interface.t2"); });
    // The order is compared as well: t1 goes down before its section leaves UCI, and t2 is dialled
    // once network and firewall have been committed and reloaded.
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(committed("network.t1"), "<none>");
    EXPECT_EQ(committed("network.t2.proto"), "pptp\n");
    EXPECT_FALSE(interfaceUp("t1"));
    EXPECT_EQ(installedJSON()["nodes"][0]["id"], "t2");
}

TEST_F(RunningRoad, AChangedServerOfARoutedTunnelIsRefusedBeforeAnythingChanges) {
    run(configuration({routedTunnel("192.0.2.30")}));
    dialUp("vpn");
    must("ip route replace default dev pptp-vpn table 47000");
    const std::string installed = file("/etc/ovelix.json");
    const std::string options = router.run("uci show network.vpn").out;

    auto r = save(configuration({routedTunnel("192.0.2.31")}));
    EXPECT_EQ(r.status, 1);
    // The text says that vpn still has routing rules or old connections being kept, and that the
    // rules must be switched and the connections ended first.
    EXPECT_EQ(r.err, "连接 vpn 仍有分流规则或保留中的旧连接，请先切换相关规则并等待旧连接结束\n");
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    EXPECT_EQ(file("/etc/ovelix.json"), installed);
    EXPECT_EQ(router.run("uci show network.vpn").out, options);
    EXPECT_TRUE(interfaceUp("vpn"));
}

TEST_F(RunningRoad, ARefusedLiveUpdatePutsBackUCIAndTheDialChainAndDialsOnlyTheTunnelThatWasUp) {
    run(configuration({directRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21"), pptpNode("t2", "192.0.2.22")}));
    dialUp("t1");
    // t2 has to start out down, or the missing dial at the end would say nothing about the
    // rollback's choice.
    ASSERT_FALSE(interfaceUp("t2"));
    const std::string chain = dialChain();
    ASSERT_NE(chain.find("192.0.2.21"), std::string::npos) << chain;
    const std::string installed = file("/etc/ovelix.json");
    // Both servers change; the new rule's worker cannot bind, so the
    // controller refuses the update.
    coreThatCannotBind();
    const std::string next = configuration({directRule("198.51.100.10"), socksRule("198.51.100.12")},
                                           {pptpNode("t1", "192.0.2.31"), pptpNode("t2", "192.0.2.32")});
    auto r = save(next);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("应用 198.51.100.12 的访问规则失败")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "no rollback error: " << r.err;

    EXPECT_EQ(committed("network.t1.server"), "192.0.2.21\n");
    EXPECT_EQ(committed("network.t2.server"), "192.0.2.22\n");
    EXPECT_EQ(dialChain(), chain);
    EXPECT_EQ(file("/etc/ovelix.json"), installed);
    EXPECT_TRUE(interfaceUp("t1"));
    EXPECT_FALSE(interfaceUp("t2"));
    // The prefix keeps the calls on network.interface and on a single interface, and drops the uci
    // commits and the network reload.
    const std::vector<std::string> dials = [&] {
        std::vector<std::string> out;
        for (const auto& c : changingCalls())
            if (c.starts_with("ubus call network.interface")) out.push_back(c);
        return out;
    }();
    // Both servers changed, so both tunnels are taken down, t2 although it was not up. The
    // rollback then dials t1 alone.
    EXPECT_EQ(dials, (std::vector<std::string>{"ubus call network.interface.t1 down",
                                               "ubus call network.interface.t2 down",
                                               "ubus call network.interface up {\"interface\":\"t1\"}"}));
}

TEST_F(RunningRoad, AZoneChangeWithoutTunnelsTakesTheLockAndOnlyUpdates) {
    run(configuration({directRule("198.51.100.10")}));
    const std::string next = configuration({directRule("198.51.100.10")}, {}, R"(,"lan_zone":"guest")");
    holdDialLock();
    auto busy = save(next);
    // There is no node in either configuration, so it is the changed zone that asks for the lock.
    EXPECT_EQ(busy.err, "ovelix ppp-dial is busy\n");
    releaseDialLock();
    auto r = save(next);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(changingCalls(), std::vector<std::string>{});
    EXPECT_EQ(installedJSON()["lan_zone"], "guest");
}

}  // namespace
}  // namespace ovelix::test::savetest
