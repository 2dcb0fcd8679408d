// The controller's PPP exits in a sandboxed router with the netifd stand-in:
// the automatic dial task brings up the exits marked auto and reports them
// ready, leaves the others alone, and the stop takes every PPP exit down.
// (The tunnel lane does the same against real tunnel servers.)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const char* const configuration = R"({
  "lan": "br-lan",
  "rules": [
    {"source": "198.51.100.10", "mode": "pptp", "network": "vpn", "server": "192.0.2.2", "peer": "192.0.2.2",
     "username": "alice", "password": "secret", "auto": true},
    {"source": "198.51.100.11", "mode": "l2tp", "network": "l2", "server": "192.0.2.3", "peer": "192.0.2.3",
     "username": "bob", "password": "secret"}
  ]
})";

class ControllerPPP : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        must("mkdir -p /run/t /etc/config && ip link add br-lan type bridge && "
             "ip addr add 198.51.100.1/24 dev br-lan && ip link set br-lan up");
        ASSERT_TRUE(router.writeFile("/etc/config/network", ptest::routerNetwork));
        ASSERT_TRUE(router.writeFile("/etc/config/firewall", ptest::routerFirewall));
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", configuration, 0600));
    }
    void must(const std::string& script) {
        auto r = router.run(script);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    bool poll(const std::string& script, std::chrono::milliseconds limit = 20s) {
        auto r = router.run(fmt::format("n=0; until {}; do n=$((n+1)); [ $n -lt {} ] || exit 1; sleep 0.05; done",
                                        script, limit / 50ms),
                            limit + 5s);
        return r.status == 0;
    }
    nlohmann::json interfaceStatus(const std::string& name) {
        auto r = router.run("ubus call network.interface." + name + " status");
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    std::string controllerLog() { return router.readFile("/run/t/ovelix.log").value_or(""); }

    sandbox router;
};

TEST_F(ControllerPPP, AutomaticDialBringsTheAutoExitUpAndTheStopTakesEveryExitDown) {
    must("OVELIX_PERIODS=upkeep=100,dial=100 ovelix run /etc/ovelix.json </dev/null >/run/t/ovelix.log 2>&1 & "
         "echo $! >/run/t/ovelix.pid");
    ASSERT_TRUE(poll("grep -q 'vpn 开机自动连接已就绪' /run/t/ovelix.log")) << controllerLog();
    auto vpn = interfaceStatus("vpn");
    EXPECT_EQ(vpn.value("up", false), true) << vpn.dump();
    EXPECT_EQ(vpn.value("l3_device", ""), "pptp-vpn") << vpn.dump();
    EXPECT_NE(interfaceStatus("l2").value("up", true), true) << "a manual exit is not dialled";
    EXPECT_EQ(controllerLog().find("l2 开机"), std::string::npos) << controllerLog();

    // The user brought the manual one up meanwhile; the stop takes it down too.
    must("ubus call network.interface up '{\"interface\":\"l2\"}'");
    ASSERT_TRUE(poll("ubus call network.interface.l2 status | grep -q '\"up\": true'"));
    must("pid=$(cat /run/t/ovelix.pid); kill -TERM $pid; "
         "n=0; while kill -0 $pid 2>/dev/null; do n=$((n+1)); [ $n -lt 400 ] || exit 1; sleep 0.05; done");
    EXPECT_EQ(interfaceStatus("vpn").value("up", true), false) << controllerLog();
    EXPECT_EQ(interfaceStatus("l2").value("up", true), false) << controllerLog();
}

}  // namespace
}  // namespace ovelix::test
