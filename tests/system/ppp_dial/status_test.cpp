// Status of PPP exits from the netifd stand-in, the nested PPTP state file,
// the dial status file and reasons found in fixture lines of the system log.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "ppp/dial.h"
#include "ppp/ppp_status.h"
#include "runtime/nested_pptp.h"
#include "system/ppp_dial/fixture.h"

using namespace ovelix;

namespace {

class Status : public dtest::dialRouter {};

std::string encoded(const ppp::pppStatusTable& t) { return json::encode(json::Value(t)); }

TEST_F(Status, InterfaceUnknownToNetifdHasNoValues) {
    auto t = ppp::pppStatus("nosuch");
    EXPECT_EQ(encoded(t), R"({"device":null,"errors":null,"interface":"nosuch","pending":null,"up":null})");
    EXPECT_FALSE(ppp::statusUp(t));
    EXPECT_FALSE(ppp::statusPending(t));
}

TEST_F(Status, UpInterfaceReportsDeviceAndFirstAddressIPv4BeforeIPv6) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    upBehaviour({{"vpn", {{"address", "100.64.7.1"}, {"address6", "2001:db8::7"}}}});
    ASSERT_TRUE(ppp::dial("vpn", "up"));
    auto t = ppp::pppStatus("vpn");
    EXPECT_EQ(t["up"], json::Value(true));
    EXPECT_EQ(t["pending"], json::Value(false));
    EXPECT_EQ(t["device"], json::Value("pptp-vpn"));
    EXPECT_EQ(t["ipaddr"], json::Value("100.64.7.1"));
    EXPECT_TRUE(ppp::statusUp(t));

    // Only an IPv6 address: that one.
    setInterfaceState("vpn", {{"ipv4-address", nlohmann::json::array()},
                              {"ipv6-address", {{{"address", "2001:db8::7"}, {"mask", 64}}}}});
    EXPECT_EQ(ppp::pppStatus("vpn")["ipaddr"], json::Value("2001:db8::7"));
    // None at all: no key.
    setInterfaceState("vpn", {{"ipv6-address", nlohmann::json::array()}});
    EXPECT_FALSE(ppp::pppStatus("vpn").contains("ipaddr"));
}

TEST_F(Status, FailedInterfaceCarriesNetifdErrorsAndOnlyABooleanTrueCountsAsUp) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    upBehaviour({{"vpn", {{"mode", "fail"}}}});
    ASSERT_TRUE(ppp::dial("vpn", "up"));
    auto t = ppp::pppStatus("vpn");
    EXPECT_EQ(json::encode(t["errors"].asArray()[0]), R"({"code":"CONNECT_FAILED","subsystem":"pptp"})");
    EXPECT_FALSE(ppp::statusUp(t));
    for (auto v : {json::Value("true"), json::Value(1), json::Value(nullptr)}) {
        EXPECT_FALSE(ppp::statusUp({{"up", v}}));
        EXPECT_FALSE(ppp::statusPending({{"pending", v}}));
    }
}

TEST_F(Status, RunningNestedPptpWorkerWithoutDeviceIsPendingWhateverNetifdSays) {
    auto c = dtest::withRules({dtest::pptpExit()});
    commitExits(c);
    upBehaviour({{"vpn", {{"device", "none"}}}});
    ASSERT_TRUE(ppp::dial("vpn", "up"));
    ASSERT_TRUE(ppp::pppStatus("vpn")["up"].asBool());
    std::ofstream(runtime::nestedPPTPStatusPath("vpn"))
        << runtime::nestedPPTPPidText(getpid(), *proc::processStartTime(getpid()));
    auto t = ppp::pppStatus("vpn");
    EXPECT_EQ(encoded(t), R"({"device":"","interface":"vpn","pending":true,"up":false})");
    auto shown = ppp::pppDisplayStatus({}, dtest::pptpExit());
    EXPECT_EQ(shown["up"], json::Value(false));
    EXPECT_EQ(shown["pending"], json::Value(true));
}

TEST_F(Status, LogReasonsFollowTheAttemptsOfEachExit) {
    auto c = dtest::withRules({dtest::pptpExit(), dtest::l2tpExit(), dtest::pptpExit("quiet", "192.0.2.12")});
    logLines({
        // vpn: the server refused; the failed authentication that follows
        // in the same attempt does not replace that.
        "netifd: Interface 'vpn' is setting up now",
        "pppd[1234]: Using interface pptp-vpn",
        "pppd[1234]: Connection refused",
        "pppd[1234]: MS-CHAP authentication failed: E=691",
        // l2: a refusal, then a new attempt and a failed authentication.
        "pppd[77]: Using interface l2tp-l2 ",
        "pppd[77]: Could not open control connection",
        "netifd: Interface 'l2' is setting up now",
        "pppd[78]: Using interface l2tp-l2",
        "pppd[78]: authentication failed",
        // quiet: a reason, then a new attempt that clears it.
        "netifd: quiet (4321): pptp: unrecognized option 'mppe'",
        "netifd: Interface 'quiet' is setting up now",
        // Not our exits: a device of no PPP exit, a netifd line of another interface.
        "pppd[99]: Using interface ppp0",
        "pppd[99]: authentication failed",
        "netifd: wan (12): Connection refused",
    });
    auto reasons = ppp::pppLogErrors(c);
    EXPECT_EQ(reasons, (ppp::logReasons{
                           {"vpn", "PPTP 服务器拒绝控制连接（TCP 1723）"},
                           {"l2", "PPP 认证失败，请核对账号、密码及服务端认证方式"},
                       }));

    // A netifd message replaces a refusal.
    logLines({"netifd: vpn (1240): authentication failed"});
    EXPECT_EQ(ppp::pppLogErrors(c)["vpn"], "PPP 认证失败，请核对账号、密码及服务端认证方式");

    // Without PPP exits, or with an unreadable log: no reasons.
    EXPECT_TRUE(ppp::pppLogErrors(dtest::withRules({})).empty());
    setenv("LOGREAD_STANDIN_FAIL", "1", 1);
    EXPECT_TRUE(ppp::pppLogErrors(c).empty());
    unsetenv("LOGREAD_STANDIN_FAIL");
}

TEST_F(Status, DisplayStatusExplainsAFailureByTheDialStatusFileFirstThenTheLog) {
    auto exit = dtest::l2tpExit();
    exit.Auto = false;
    auto c = dtest::withRules({exit});
    commitExits(c);
    ppp::logReasons reasons{{"l2", "PPP 认证失败，请核对账号、密码及服务端认证方式"}};

    auto shown = ppp::pppDisplayStatus(reasons, exit);
    EXPECT_EQ(shown["error"], json::Value("PPP 认证失败，请核对账号、密码及服务端认证方式"));
    EXPECT_EQ(shown["auto"], json::Value(false));
    EXPECT_EQ(shown["ipsec"], json::Value(false));
    EXPECT_EQ(shown["local_port"], json::Value(31702));

    std::ofstream(ppp::dialStatusPath("l2")) << "ubus call network.interface up: exit status 4: Not found";
    shown = ppp::pppDisplayStatus(reasons, exit);
    EXPECT_EQ(shown["error"], json::Value("ubus call network.interface up: exit status 4: Not found"));

    // An empty status file does not count; without a reason there is no error.
    std::ofstream(ppp::dialStatusPath("l2"), std::ios::trunc);
    EXPECT_EQ(ppp::pppDisplayStatus(reasons, exit)["error"], reasons["l2"]);
    EXPECT_FALSE(ppp::pppDisplayStatus({}, exit).contains("error"));

    // Up: the values read, no error whatever the file says.
    std::ofstream(ppp::dialStatusPath("l2")) << "old failure";
    ASSERT_TRUE(ppp::dial("l2", "up"));
    shown = ppp::pppDisplayStatus(reasons, exit);
    EXPECT_EQ(shown["up"], json::Value(true));
    EXPECT_FALSE(shown.contains("error"));
    EXPECT_EQ(shown["device"], json::Value("l2tp-l2"));
}

TEST_F(Status, IpsecExitUpWithoutItsSecurityAssociationIsShownDown) {
    auto exit = dtest::ipsecExit("sa", "192.0.2.21", "key");
    auto c = dtest::withRules({exit});
    commitExits(c);
    ASSERT_TRUE(ppp::dial("sa", "up"));
    auto shown = ppp::pppDisplayStatus({}, exit);
    EXPECT_EQ(shown["up"], json::Value(false));
    EXPECT_EQ(shown["ipsec"], json::Value(true));
    EXPECT_EQ(shown["error"], json::Value("L2TP/IPsec 安全关联未建立"));
    EXPECT_EQ(shown["local_port"], json::Value(32213));
}

}  // namespace
