// Dialling against the netifd stand-in: the dial lock, the calls of up, down
// and restart in order, the L2TP protocol switch, the dial status file, the
// automatic dial task and the user's dial command with its auto flag.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "guard/write_config.h"
#include "ppp/dial.h"
#include "ppp/ppp_staging.h"
#include "system/command.h"
#include "system/ppp_dial/fixture.h"

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// These are whole lines of the call log and are compared as exact strings, so the spacing of the
// JSON matters.
const std::string upVPN = R"(ubus call network.interface up {"interface":"vpn"})";
const std::string upL2 = R"(ubus call network.interface up {"interface":"l2"})";
// The lock is taken by a separate program, so the cases meet it as they would meet another running
// process.
const std::string holder = std::string(OVELIX_BINARY_DIR) + "/testbed/lock-holder";

// An access rule whose PPTP node "inner" (n1) is dialled through the PPTP
// node "outer" (n2).
config::config nestedConfig() {
    // The second argument of the exit helpers is the source address. It stays empty here because a
    // node is reached by its ID, not by a client address.
    config::node inner, outer;
    static_cast<config::rule&>(inner) = dtest::pptpExit("inner", "");
    inner.ID = "n1";
    inner.Name = "inner";
    static_cast<config::rule&>(outer) = dtest::pptpExit("outer", "");
    outer.ID = "n2";
    outer.Name = "outer";
    // The access rule joins the two by ID: Node names the inner connection and PreNode the outer
    // one that carries it. This binding is what makes "inner" a nested exit.
    config::rule access;
    access.Source = "192.0.2.30";
    access.Mode = "node";
    access.Node = "n1";
    access.PreNode = "n2";
    config::config c = dtest::withRules({access});
    c.Nodes = {inner, outer};
    return c;
}

// Adds three things to the dial fixture: a lock held by another process, a configuration installed
// on disk, and a bounded wait on the call log. The lock holder is the one resource it owns, and
// TearDown ends it.
class Dial : public dtest::dialRouter {
protected:
    // Holds the named lock in another process until the test ends.
    void holdLock(const std::string& name) {
        // The redirections let the shell return while the holder runs on. A background job of a
        // non-interactive shell leads no process group, so setsid does not fork and $! is the ID
        // of the holder itself.
        auto pid = ktest::sh("setsid " + holder + " " + name + " >/run/holder.out 2>&1 </dev/null & echo $!");
        holderPID_ = std::stoi(pid);
        // Waits for the holder's first output, for about five seconds (500 times 0.01 s). Going on
        // before it says "locked" would let the dial win the race for the lock.
        auto said = ktest::sh("for i in $(seq 500); do [ -s /run/holder.out ] && break; sleep 0.01; done; cat /run/holder.out");
        ASSERT_TRUE(said.starts_with("locked")) << said;
    }
    void TearDown() override {
        // The test for a positive ID matters, since kill with 0 would signal the whole process
        // group of the test.
        if (holderPID_ > 0) {
            ::kill(holderPID_, SIGTERM);
            // kill -0 sends nothing and just asks whether the process exists. Waiting for its end
            // means the lock is released before the next case wants it.
            ktest::sh("for i in $(seq 500); do kill -0 " + std::to_string(holderPID_) +
                      " 2>/dev/null || break; sleep 0.01; done");
        }
        // The base class cleans up last, once no holder is left running in its environment.
        dtest::dialRouter::TearDown();
    }

    // /etc/ovelix.json as the automatic dial reads it.
    static void installConfig(const config::config& c) {
        // Uses the program's own writer rather than a plain file, so the guard that belongs to the
        // configuration is put in place as well.
        auto written = guard::writeConfig(c);
        ASSERT_TRUE(written) << written.error().text();
    }

    // Polls (bounded) until the call log holds at least n ups of the network.
    bool waitForUps(const std::string& up, std::size_t n) {
        // Sleeps for ten seconds at most, 1000 times 10 ms. Whole lines are compared, so a caller
        // waiting for refused ups has to include the " (rc 9)" suffix.
        for (int i = 0; i < 1000; ++i) {
            auto a = actions();
            if (std::size_t(std::count(a.begin(), a.end(), up)) >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Zero means that no holder was started.
    int holderPID_ = 0;
};

TEST_F(Dial, BusyDialLockFailsAtOnceWithItsErrorAndWritesNoStatusFile) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    holdLock("ppp-dial");
    auto done = ppp::dialPPP("up", c, dtest::pptpExit());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "ovelix ppp-dial is busy");
    // Losing the lock says nothing about the connection, so the status file, which reports on the
    // exit, is not written.
    EXPECT_FALSE(exists(ppp::dialStatusPath("vpn")));
    EXPECT_TRUE(actions().empty());

    installConfig(c);
    auto attempt = ppp::tryAutomaticPPP("/etc/ovelix.json", "vpn");
    // An unfinished attempt keeps the exit on the automatic task's list, so a busy lock costs one
    // pass and not the whole connection.
    EXPECT_FALSE(attempt.done);
    ASSERT_TRUE(attempt.error);
    EXPECT_EQ(attempt.error->text(), "ovelix ppp-dial is busy");
    EXPECT_TRUE(actions().empty());
}

TEST_F(Dial, AnExitThatIsUpIsNotDialledAgainAndLosesItsStatusFile) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    // This first dial really brings the interface up, and the second one below then finds it so.
    ASSERT_TRUE(ppp::dialPPP("up", c, dtest::pptpExit()));
    ASSERT_EQ(actions(), std::vector<std::string>{upVPN});
    // Plants the message of an earlier failure, to show that it is removed even when no call is
    // issued.
    std::ofstream(ppp::dialStatusPath("vpn")) << "old failure";
    resetCalls();
    auto done = ppp::dialPPP("up", c, dtest::pptpExit());
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_TRUE(actions().empty());
    EXPECT_FALSE(exists(ppp::dialStatusPath("vpn")));
}

TEST_F(Dial, DownUpAndRestartIssueTheirCallsInOrder) {
    // Each row gives the action, the state before it, the exit, the exact calls expected and the
    // state afterwards. A "down" is sent even when the interface is already down, and a "restart"
    // sends its down first in either state.
    struct testCase {
        const char* action;
        bool upBefore;
        config::rule exit;
        std::vector<std::string> calls;
        bool upAfter;
    };
    const std::string downVPN = "ubus call network.interface.vpn down";
    const std::string downL2 = "ubus call network.interface.l2 down";
    const testCase cases[] = {
        {"up", false, dtest::pptpExit(), {upVPN}, true},
        {"down", true, dtest::pptpExit(), {downVPN}, false},
        {"down", false, dtest::pptpExit(), {downVPN}, false},
        {"restart", true, dtest::pptpExit(), {downVPN, upVPN}, true},
        {"restart", false, dtest::pptpExit(), {downVPN, upVPN}, true},
        // A plain L2TP exit whose interface already has our protocol and port
        // is dialled without touching UCI.
        {"up", false, dtest::l2tpExit(), {upL2}, true},
        {"restart", true, dtest::l2tpExit(), {downL2, upL2}, true},
        {"down", true, dtest::l2tpExit(), {downL2}, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.action) + " of " + t.exit.Network + (t.upBefore ? " (up)" : " (down)"));
        // Both exits are configured in every row, so a call to the wrong interface would show up
        // in the log.
        auto c = dtest::withRules({dtest::pptpExit(), dtest::l2tpExit()});
        commitExits(c);
        if (t.upBefore) {
            // The row's starting state is reached by a real dial, whose calls are then dropped
            // from the log.
            ASSERT_TRUE(ppp::dialPPP("up", c, t.exit));
            resetCalls();
        }
        auto done = ppp::dialPPP(t.action, c, t.exit);
        EXPECT_TRUE(done) << done.error().text();
        EXPECT_EQ(actions(), t.calls);
        EXPECT_EQ(interfaceState(t.exit.Network)["up"], t.upAfter);
        EXPECT_FALSE(exists(ppp::dialStatusPath(t.exit.Network)));
    }
}

TEST_F(Dial, PlainL2tpInterfaceIsSwitchedToOurProtocolAndLocalPortBeforeTheUp) {
    auto c = dtest::withRules({dtest::l2tpExit()});
    commitExits(c);
    // Puts the interface back to the router's stock protocol, without our port. The final echo
    // shows that the whole chain of commands succeeded.
    ASSERT_EQ(ktest::sh("uci set network.l2.proto=l2tp && uci delete network.l2.ov_local_port && "
                        "uci commit network && ubus call network reload >/dev/null && echo ok"),
              "ok\n");
    // The router dialled it with its own handler already.
    upBehaviour({{"l2", {{"device", "none"}}}});
    // Uses the bare dial, because dialPPP would switch the protocol first and there would be no
    // earlier dial by the stock handler.
    ASSERT_TRUE(ppp::dial("l2", "up"));
    upBehaviour(nlohmann::json::object());
    resetCalls();

    auto done = ppp::dialPPP("up", c, dtest::l2tpExit());
    ASSERT_TRUE(done) << done.error().text();
    // The order matters. The down makes the old handler let go while its protocol is still
    // configured, the commit has to precede the reload for netifd to see the change, and the up
    // comes last so that it runs with the new handler.
    EXPECT_EQ(actions(), (std::vector<std::string>{
                             "ubus call network.interface.l2 down",
                             "uci set network.l2.proto=ov_l2tp",
                             "uci set network.l2.ov_local_port=31702",
                             "uci commit network",
                             "ubus call network reload",
                             upL2,
                         }));
    EXPECT_EQ(committed("network.l2.proto"), "ov_l2tp");
    EXPECT_EQ(committed("network.l2.ov_local_port"), "31702");
    EXPECT_EQ(ppp::currentL2TPPort("l2"), 31702);
    EXPECT_EQ(interfaceState("l2")["up"], true);
    // The device name is the interface name with the prefix "l2tp-".
    EXPECT_EQ(interfaceState("l2")["l3_device"], "l2tp-l2");
}

TEST_F(Dial, L2tpHandlerInstalledAfterARefusedDialIsFoundWithoutARestart) {
    auto c = dtest::withRules({dtest::l2tpExit()});
    commitExits(c);
    ASSERT_EQ(ktest::sh("uci set network.l2.proto=l2tp && uci delete network.l2.ov_local_port && "
                        "uci commit network && echo ok"),
              "ok\n");
    std::filesystem::create_directories(dtest::netifdDir);
    std::ofstream(dtest::netifdDir + "/protocols") << "dhcp l2tp ppp pppoe pptp static\n";
    auto refused = ppp::dialPPP("up", c, dtest::l2tpExit());
    ASSERT_FALSE(refused);
    // The message says that netifd has not loaded ov_l2tp and asks the user to install the plugin
    // and restart the network service.
    EXPECT_EQ(refused.error().text(), "netifd 未加载 ov_l2tp，请安装插件后重启网络服务");

    // The handler installed and the network service restarted, as the
    // message asks: the next dial finds it.
    std::ofstream(dtest::netifdDir + "/protocols", std::ios::trunc) << "dhcp l2tp ov_l2tp ppp pppoe pptp static\n";
    // The test is still the same process, so the earlier negative answer must not have been
    // remembered.
    auto dialled = ppp::dialPPP("up", c, dtest::l2tpExit());
    ASSERT_TRUE(dialled) << dialled.error().text();
    EXPECT_EQ(committed("network.l2.proto"), "ov_l2tp");
    EXPECT_TRUE(ppp::netifdHasProtocol("ov_l2tp"));
    // Once listed, it is not asked for again.
    resetCalls();
    // A positive answer is kept, and the log therefore shows no further query for the handlers.
    EXPECT_TRUE(ppp::netifdHasProtocol("ov_l2tp"));
    for (const auto& call : calls()) EXPECT_EQ(call.find("get_proto_handlers"), std::string::npos) << call;
}

TEST_F(Dial, L2tpInterfaceOfAnotherServiceIsRefusedAndTheRefusalIsTheStatus) {
    auto c = dtest::withRules({dtest::l2tpExit()});
    commitExits(c);
    // An interface by that name that we did not stage, and one we staged
    // whose protocol another tool changed.
    for (const char* script : {"uci delete network.l2.ovelix_managed && uci set network.l2.proto=l2tp && uci commit network",
                               "uci set network.l2.proto=pppoe && uci commit network"}) {
        SCOPED_TRACE(script);
        // Staged afresh for each script, so the second one starts with the managed marker that the
        // first one deleted. It then fails on the protocol alone.
        commitExits(c);
        ktest::sh(script);
        resetCalls();
        auto done = ppp::dialPPP("up", c, dtest::l2tpExit());
        ASSERT_FALSE(done);
        // The message says that interface l2 is not an L2TP interface managed by Ovelix.
        EXPECT_EQ(done.error().text(), "接口 l2 不是Ovelix管理的 L2TP 接口");
        EXPECT_EQ(text(ppp::dialStatusPath("l2")), "接口 l2 不是Ovelix管理的 L2TP 接口");
        // Mode 600 limits the status file to its owner.
        EXPECT_EQ(ktest::sh("stat -c %a " + ppp::dialStatusPath("l2")), "600\n");
        EXPECT_TRUE(actions().empty());
    }
}

TEST_F(Dial, FailedDialLeavesItsErrorInTheStatusFileUntilTheNextDial) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    upBehaviour({{"vpn", {{"mode", "refuse"}, {"message", "no carrier"}}}});
    auto done = ppp::dialPPP("up", c, dtest::pptpExit());
    ASSERT_FALSE(done);
    // ubus refused; ifup, tried next, failed too and is the error.
    EXPECT_EQ(actions(), (std::vector<std::string>{upVPN + " (rc 9)", "ubus call network.interface down {\"interface\":\"vpn\"}",
                                                   upVPN + " (rc 9)"}));
    // The error kept is that of ifup, the last attempt, and the status file holds the same text.
    EXPECT_TRUE(done.error().text().starts_with("ifup vpn: exit status 1: ")) << done.error().text();
    EXPECT_EQ(text(ppp::dialStatusPath("vpn")), done.error().text());

    upBehaviour(nlohmann::json::object());
    // The same exit now succeeds, and success is what removes the file.
    done = ppp::dialPPP("up", c, dtest::pptpExit());
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_FALSE(exists(ppp::dialStatusPath("vpn")));
}

TEST_F(Dial, L2tpIpsecExitsToOnePeerWithAnotherKeyAreRefusedWhileTheOtherIsLive) {
    // The first two exits share a peer but not a key, while the third has the key of the first.
    // Their local ports differ, so a refusal cannot come from a port clash.
    auto first = dtest::ipsecExit("sa", "192.0.2.21", "key-one");
    auto second = dtest::ipsecExit("sb", "192.0.2.22", "key-two");
    second.LocalPort = 32214;
    auto same = dtest::ipsecExit("sc", "192.0.2.23", "key-one");
    same.LocalPort = 32215;
    auto c = dtest::withRules({first, second, same});
    commitExits(c);
    for (const char* state : {"up", "pending"}) {
        SCOPED_TRACE(state);
        // An interface that is still connecting holds the peer just as one that is up, so both
        // states have to block the second key.
        setInterfaceState("sa", {{"up", std::string(state) == "up"}, {"pending", std::string(state) == "pending"}});
        resetCalls();
        auto done = ppp::dialPPP("up", c, second);
        ASSERT_FALSE(done);
        // The message says that interface sa, to the same IPsec peer, is in use with a different
        // pre-shared key.
        EXPECT_EQ(done.error().text(), "同一 IPsec 对端的接口 sa 正在使用不同的预共享密钥");
        EXPECT_EQ(text(ppp::dialStatusPath("sb")), done.error().text());
        EXPECT_TRUE(actions().empty());
    }
    // Without a resolved peer nothing is allocated or dialled.
    setInterfaceState("sa", {{"up", false}, {"pending", false}});
    // This exit shares its key with "sa", which is down by now, so the empty Peer is the one
    // remaining reason to refuse.
    auto unresolved = same;
    unresolved.Peer = "";
    auto done = ppp::dialPPP("up", c, unresolved);
    ASSERT_FALSE(done);
    // The message says that the resolved L2TP/IPsec peer is missing and asks the user to save the
    // connection again.
    EXPECT_EQ(done.error().text(), "缺少已解析的 L2TP/IPsec 对端，请重新保存此连接");
    EXPECT_TRUE(actions().empty());
}

TEST_F(Dial, AutomaticDialBringsAnAutoExitUpAndReportsItReadyInTheNextPass) {
    auto c = dtest::withRules({dtest::pptpExit(), dtest::l2tpExit()});
    commitExits(c);
    installConfig(c);
    // Shortens the wait between passes, as readiness is noticed in a pass after the one that
    // dialled.
    ppp::setDialTimings({.automaticPass = 20ms});
    testing::internal::CaptureStderr();
    std::stop_source stop;
    // The call blocks until its exits are done, so it runs on a thread of its own while the test
    // keeps the stop source.
    auto task = std::async(std::launch::async, [&] { ppp::dialAutomaticPPP(stop.get_token(), "/etc/ovelix.json", c); });
    bool ended = task.wait_for(60s) == std::future_status::ready;
    // Stop is requested even after a timeout. Otherwise the wait below could hang instead of
    // letting the assertion fail.
    stop.request_stop();
    task.wait();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the task returns once every exit is ready";
    // The rules list vpn before l2, so seeing l2 first shows that the order comes from the names.
    EXPECT_EQ(actions(), (std::vector<std::string>{upL2, upVPN})) << "each dialled once, in name order";
    // The text reports that the automatic connection at boot is ready for that interface.
    EXPECT_NE(log.find("l2 开机自动连接已就绪"), std::string::npos) << log;
    EXPECT_NE(log.find("vpn 开机自动连接已就绪"), std::string::npos) << log;
}

TEST_F(Dial, AutomaticDialRetriesAFailingExitAndStopsAtOnceWhenCancelled) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    installConfig(c);
    upBehaviour({{"vpn", {{"mode", "refuse"}, {"message", "no carrier"}}}});
    ppp::setDialTimings({.automaticPass = 10ms});
    testing::internal::CaptureStderr();
    std::stop_source stop;
    auto task = std::async(std::launch::async, [&] { ppp::dialAutomaticPPP(stop.get_token(), "/etc/ovelix.json", c); });
    // Counts the refused form of the line, and an attempt logs two of them, so six lines mean
    // three attempts.
    bool retried = waitForUps(upVPN + " (rc 9)", 6);  // three attempts, each ubus and then ifup
    // Back to the router's own wait between passes: cancellation must not wait it out.
    ppp::setDialTimings({});
    stop.request_stop();
    // The bound turns a task that ignores the request into a failed expectation, as long as it
    // ends at some point.
    bool stopped = task.wait_for(30s) == std::future_status::ready;
    task.wait();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(retried);
    EXPECT_TRUE(stopped);
    // The text says that dialling at boot failed and will be retried later, followed by the error
    // of ifup.
    EXPECT_NE(log.find("vpn 开机拨号失败，稍后重试: ifup vpn: exit status 1"), std::string::npos) << log;
}

TEST_F(Dial, AutomaticDialLeavesManualNestedAndRemovedExitsAlone) {
    auto manual = dtest::pptpExit();
    manual.Auto = false;
    auto c = dtest::withRules({manual});
    commitExits(c);
    installConfig(c);
    std::stop_source stop;
    // A manual exit is not on the task's list, so the call can run on the test's own thread
    // without blocking it.
    ppp::dialAutomaticPPP(stop.get_token(), "/etc/ovelix.json", c);  // nothing to dial: returns at once
    EXPECT_TRUE(actions().empty());

    // Marked auto when the task started, manual, removed or disabled since.
    auto started = dtest::withRules({dtest::pptpExit()});
    config::config removed = dtest::withRules({});
    config::config disabled = dtest::withRules({dtest::pptpExit()});
    disabled.Disabled = true;
    // The stored configuration decides, not the one the task started with. In each of the three,
    // "vpn" is no longer to be dialled, which is reported as done without an error, so the task
    // drops it instead of retrying.
    for (const config::config* now : {&c, &removed, &disabled}) {
        installConfig(*now);
        resetCalls();
        auto attempt = ppp::tryAutomaticPPP("/etc/ovelix.json", "vpn");
        EXPECT_TRUE(attempt.done);
        EXPECT_FALSE(attempt.error);
        EXPECT_TRUE(actions().empty());
    }

    // An exit that became the inner of a nested binding is the nested
    // access's to dial.
    config::config nested = nestedConfig();
    commitExits(nested);
    installConfig(nested);
    auto attempt = ppp::tryAutomaticPPP("/etc/ovelix.json", "inner");
    // Done means the automatic task is finished with this exit, not that it is connected.
    EXPECT_TRUE(attempt.done);
    EXPECT_TRUE(actions().empty());

    // The same task cancelled before its first attempt dials nothing.
    installConfig(started);
    // A stop source cannot be reset, so this check comes after the calls that needed it unstopped.
    stop.request_stop();
    ppp::dialAutomaticPPP(stop.get_token(), "/etc/ovelix.json", started);
    EXPECT_TRUE(actions().empty());
}

TEST_F(Dial, StoredAutoFlagIsWrittenThroughWriteConfig) {
    auto c = dtest::withRules({dtest::pptpExit()});
    config::node n;
    // The node gets an interface of its own, so that the rule and the node can be told apart when
    // the flag is stored.
    static_cast<config::rule&>(n) = dtest::l2tpExit("nl2", "");
    n.ID = "n7";
    n.Name = "node l2tp";
    c.Nodes = {n};
    commitExits(c);
    // The exit passed in just identifies what to change. The flag is written to the file and also
    // to c, which is taken by reference.
    ASSERT_TRUE(ppp::storePPPAuto(false, c, dtest::pptpExit()));
    EXPECT_FALSE(c.rules()[0].Auto) << "the caller's copy shows the new flag";
    // The same call finds an exit that belongs to a node, given in its rule form.
    ASSERT_TRUE(ppp::storePPPAuto(false, c, config::nodeRule(c.Nodes[0])));
    EXPECT_FALSE(c.Nodes[0].Auto);

    // Reads the file again, since the checks above looked at the copy in memory alone.
    auto read = config::readConfig("/etc/ovelix.json");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(read->rules()[0].Auto);
    EXPECT_FALSE(read->Nodes[0].Auto);
    EXPECT_TRUE(exists(guard::validConfigPath));
    EXPECT_EQ(ktest::sh("nft list table inet ovelix_guard >/dev/null && echo guarded"), "guarded\n")
        << "the guard of the written configuration is installed";

    // This exit is well formed but belongs to no rule or node of c, so there is no place to store
    // its flag.
    auto stranger = dtest::pptpExit("other", "192.0.2.99");
    auto refused = ppp::storePPPAuto(true, c, stranger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "managed PPP rule not found");
}

TEST_F(Dial, DialCommandChecksItsExitAndTheControllerAndStoresTheAutoFlag) {
    std::filesystem::create_directories("/etc/init.d");
    {
        std::ofstream s("/etc/init.d/ovelix", std::ios::trunc);
        s << "#!/bin/sh\necho \"$@\" >> /run/init-calls\n";
    }
    std::filesystem::permissions("/etc/init.d/ovelix", std::filesystem::perms(0755));
    // The script appends, so a file left from before would spoil the exact comparison below.
    std::filesystem::remove("/run/init-calls");
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    installConfig(c);

    // An exit is chosen by node ID or, when that is empty, by the source address of its rule. Both
    // ways give the same error when nothing matches.
    auto missing = ppp::changePPPDialState("", "192.0.2.77", "up", c);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "managed PPP rule not found");
    missing = ppp::changePPPDialState("n9", "", "up", c);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "managed PPP rule not found");

    // The controller is stopped: "down" still works and turns auto off.
    for (const char* action : {"up", "restart"}) {
        // The refusal comes before any change, as the checks after the loop confirm: the flag is
        // still on and no call was made.
        auto refused = ppp::changePPPDialState("", "192.0.2.10", action, c);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "start Ovelix before dialing");
    }
    EXPECT_TRUE(c.rules()[0].Auto);
    EXPECT_TRUE(actions().empty());
    auto done = ppp::changePPPDialState("", "192.0.2.10", "down", c);
    ASSERT_TRUE(done) << done.error().text();
    // A "down" clears the flag in memory and on disk, so the automatic dial does not bring the
    // connection back against the user's wish.
    EXPECT_FALSE(c.rules()[0].Auto);
    EXPECT_FALSE(config::readConfig("/etc/ovelix.json")->rules()[0].Auto);
    EXPECT_EQ(actions(), std::vector<std::string>{"ubus call network.interface.vpn down"});

    // Running: "up" enables the service, stores auto and dials; "restart"
    // leaves the flag as it is.
    ktest::sh("nft add table inet ovelix");
    // The table created just before is what makes the controller count as running; no controller
    // process is started here.
    resetCalls();
    done = ppp::changePPPDialState("", "192.0.2.10", "up", c);
    ASSERT_TRUE(done) << done.error().text();
    // The script was called once, so neither the earlier refusals nor the "down" touched the
    // service.
    EXPECT_EQ(text("/run/init-calls"), "enable\n");
    EXPECT_TRUE(config::readConfig("/etc/ovelix.json")->rules()[0].Auto);
    EXPECT_EQ(actions(), std::vector<std::string>{upVPN});
    // The flag is switched off by hand first, so a restart that stored it would show in the file.
    c.mutableRules()[0].Auto = false;
    installConfig(c);
    resetCalls();
    done = ppp::changePPPDialState("", "192.0.2.10", "restart", c);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_FALSE(config::readConfig("/etc/ovelix.json")->rules()[0].Auto);
    EXPECT_EQ(actions(), (std::vector<std::string>{"ubus call network.interface.vpn down", upVPN}));
}

TEST_F(Dial, DialCommandRefusesTheInnerOfANestedBinding) {
    config::config c = nestedConfig();
    for (const char* action : {"up", "down", "restart"}) {
        // The inner connection is refused for each action, "down" included, because the nested
        // access controls it.
        auto refused = ppp::changePPPDialState("n1", "", action, c);
        ASSERT_FALSE(refused);
        // The message says that connection inner is controlled by a nested tunnel rule, which has
        // to be removed first.
        EXPECT_EQ(refused.error().text(), "连接 inner 由隧道嵌套规则控制，请先移除该规则");
    }
    // The refusal happens before a dial begins, so it leaves no status behind.
    EXPECT_FALSE(exists(ppp::dialStatusPath("inner")));
}

}  // namespace
