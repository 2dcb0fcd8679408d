// Dialling an L2TP/IPsec exit: the dialler's steps against the netifd
// stand-in, the session guard table in the test's own kernel and the scripted
// VICI server (testbed/bin/fake-vici) in place of strongSwan, which this
// machine's kernel cannot give an SA. The tunnel lane has the real one.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ppp/dial.h"
#include "ppp/ipsec.h"
#include "ppp/vici.h"
#include "system/ipsec/fixture.h"
#include "system/ppp_dial/fixture.h"

using namespace ovelix;
using nlohmann::json;

namespace {

const std::string upSA = R"(ubus call network.interface up {"interface":"sa"})";
const std::string conn = "ovelix-l2tp-sa";

// The exit's connection as charon lists it, its child in the given state.
json listed(const std::string& state) {
    return {{conn,
             {{"uniqueid", "3"},
              {"version", "1"},
              {"state", "ESTABLISHED"},
              {"child-sas", {{conn + "-4", {{"name", conn}, {"state", state}, {"mode", "TRANSPORT"}}}}}}}};
}

class IpsecDial : public dtest::dialRouter {
protected:
    void SetUp() override {
        dtest::dialRouter::SetUp();
        std::filesystem::remove(std::string(ppp::viciSocketPath));
        std::filesystem::remove(itest::fakeLog);
        ppp::setDialTimings({.stopPoll = std::chrono::milliseconds(10), .stopLimit = std::chrono::milliseconds(500)});
    }
    void TearDown() override {
        vici_.stop();
        dtest::dialRouter::TearDown();
    }

    void startVici(const json& script) {
        std::ofstream(itest::fakeScript, std::ios::trunc) << script.dump();
        ASSERT_TRUE(vici_.start(std::string(OVELIX_TESTBED_DIR) + "/bin/fake-vici",
                                {"--socket", std::string(ppp::viciSocketPath), "--script", itest::fakeScript, "--log",
                                 itest::fakeLog}));
        ASSERT_TRUE(itest::waitForPath(std::string(ppp::viciSocketPath))) << "fake-vici did not listen";
    }
    // The VICI commands received since the last call, in order.
    std::vector<std::string> viciCommands() {
        std::vector<std::string> out;
        std::ifstream in(itest::fakeLog);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || n++ < seen_) continue;
            auto p = json::parse(line);
            if (p["type"] == "request") out.push_back(p["name"]);
        }
        seen_ = n;
        return out;
    }
    // The elements of one set of the session guard table ("" without the table).
    static std::string guardSet(const std::string& set) {
        auto out = system::command("", "nft", {"list", "set", "inet", std::string(ppp::ipsecSessionTable), set});
        return out ? *out : "";
    }

    itest::daemonProcess vici_;
    std::size_t seen_ = 0;
};

const std::vector<std::string> clearing = {"list-sas", "unload-conn", "terminate", "unload-shared"};
const std::vector<std::string> starting = {"load-shared", "load-conn", "initiate", "list-sas"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// While charon lists the connection, clearing it also looks up its IKE SA
// for a childless one to end.
const std::vector<std::string> clearingListed = clearing + std::vector<std::string>{"list-sas"};

TEST_F(IpsecDial, IpsecExitIsDialledOnANewPortInsideItsOwnSessionAndStopRemovesIt) {
    auto exit = dtest::ipsecExit("sa", "192.0.2.21", "key-one");
    auto c = dtest::withRules({exit});
    commitExits(c);
    startVici({{"list-sas", {{"child=" + conn, {listed("INSTALLED")}}}}});
    std::ofstream(std::string(ppp::lastIPsecPortFile)) << "32400";

    auto done = ppp::dialPPP("up", c, exit);
    ASSERT_TRUE(done) << done.error().text();
    // The committed session (port 32213) is cleared before the new port is
    // staged; the guard and the SA come before netifd's up.
    EXPECT_EQ(actions(), (std::vector<std::string>{"uci set network.sa.proto=ov_l2tp",
                                                   "uci set network.sa.ov_local_port=32401", "uci commit network",
                                                   "ubus call network reload", upSA}));
    EXPECT_EQ(viciCommands(), clearingListed + starting);
    EXPECT_EQ(text(std::string(ppp::lastIPsecPortFile)), "32401");
    EXPECT_EQ(ppp::currentL2TPPort("sa"), 32401);
    EXPECT_NE(guardSet("ready").find("32401"), std::string::npos) << guardSet("ready");
    EXPECT_NE(guardSet("inbound").find("203.0.113.9 . 32401 . 1701 . " + std::to_string(0x53000000 | 32401)),
              std::string::npos)
        << guardSet("inbound");
    EXPECT_EQ(interfaceState("sa")["up"], true);
    EXPECT_FALSE(exists(ppp::dialStatusPath("sa")));

    // Up with its SA installed: left alone.
    resetCalls();
    done = ppp::dialPPP("up", c, exit);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(viciCommands(), std::vector<std::string>{"list-sas"});

    // The stop removes the session of the committed port, not the configured one.
    ASSERT_TRUE(ppp::stopPPPTunnel(exit));
    EXPECT_EQ(actions(), std::vector<std::string>{"ubus call network.interface.sa down"});
    EXPECT_EQ(viciCommands(), clearingListed);
    EXPECT_EQ(guardSet("ready").find("32401"), std::string::npos) << guardSet("ready");
    EXPECT_EQ(guardSet("inbound").find("32401"), std::string::npos) << guardSet("inbound");
    EXPECT_EQ(interfaceState("sa")["up"], false);
}

TEST_F(IpsecDial, FailedIpsecDialLeavesNoSessionOrGuardElementBehind) {
    struct step {
        const char* name;
        json vici;            // the script; null: no strongSwan at all
        json up;              // netifd's behaviour on up
        std::string error;    // the start of the error
        std::vector<std::string> commands;  // the VICI commands, in order
        bool dialled;         // whether netifd was asked to bring it up
    };
    const json installedSA = {{"list-sas", {{"child=" + conn, {listed("INSTALLED")}}}}};
    const std::vector<step> steps = {
        {"no strongSwan", nullptr, json::object(), "无法连接 strongSwan，请安装并启动带 VICI 的 swanctl 服务", {}, false},
        {"negotiation fails",
         {{"commands", {{"initiate", {{"reply", {{"success", "no"}, {"errmsg", "peer did not answer"}}}}}}}},
         json::object(),
         "L2TP/IPsec 协商失败: ",
         clearing + std::vector<std::string>{"load-shared", "load-conn", "initiate"} + clearing,
         false},
        {"child not installed yet",
         {{"list-sas", {{"child=" + conn, {listed("CONNECTING")}}}}},
         json::object(),
         "未建立可用的 L2TP/IPsec 传输模式安全关联",
         clearingListed + starting + clearingListed,
         false},
        {"netifd refuses the up", installedSA, {{"sa", {{"mode", "refuse"}, {"message", "no carrier"}}}},
         "ifup sa: exit status 1", clearingListed + starting + clearingListed, true},
    };
    auto exit = dtest::ipsecExit("sa", "192.0.2.21", "key-one");
    auto c = dtest::withRules({exit});
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        commitExits(c);
        vici_.stop();
        std::filesystem::remove(std::string(ppp::viciSocketPath));
        std::filesystem::remove(itest::fakeLog);
        seen_ = 0;
        std::ofstream(std::string(ppp::lastIPsecPortFile), std::ios::trunc) << "32400";
        if (!s.vici.is_null()) startVici(s.vici);
        upBehaviour(s.up);

        auto done = ppp::dialPPP("up", c, exit);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().text().starts_with(s.error)) << done.error().text();
        EXPECT_EQ(text(ppp::dialStatusPath("sa")), done.error().text());
        EXPECT_EQ(viciCommands(), s.commands);
        auto a = actions();
        EXPECT_EQ(std::count(a.begin(), a.end(), upSA + " (rc 9)") > 0, s.dialled);
        // The guard table was made for the session, and the session is gone from it.
        EXPECT_NE(guardSet("ready"), "");
        EXPECT_EQ(guardSet("ready").find("elements"), std::string::npos) << guardSet("ready");
        EXPECT_EQ(guardSet("outbound").find("elements"), std::string::npos) << guardSet("outbound");
    }
}

TEST_F(IpsecDial, IpsecExitUpWithoutItsSAIsTakenDownAndDialledOnANewPort) {
    auto exit = dtest::ipsecExit("sa", "192.0.2.21", "key-one");
    auto c = dtest::withRules({exit});
    commitExits(c);
    setInterfaceState("sa", {{"up", true}, {"pending", false}});
    // The SA is still being negotiated, so it is not active, and the new
    // start ends without one too.
    startVici({{"list-sas", {{"child=" + conn, {listed("CONNECTING")}}}}});
    std::ofstream(std::string(ppp::lastIPsecPortFile)) << "32300";
    resetCalls();

    auto done = ppp::dialPPP("up", c, exit);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "未建立可用的 L2TP/IPsec 传输模式安全关联");
    auto a = actions();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.front(), "ubus call network.interface.sa down");
    EXPECT_NE(std::find(a.begin(), a.end(), "uci set network.sa.ov_local_port=32301"), a.end());
    EXPECT_EQ(viciCommands(), std::vector<std::string>{"list-sas"} + clearingListed + starting + clearingListed);
    EXPECT_EQ(guardSet("ready").find("elements"), std::string::npos) << guardSet("ready");
}

}  // namespace
