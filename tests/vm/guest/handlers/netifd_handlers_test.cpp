// The netifd stand-in with the guest's protocol handlers (testbed/vm/netifd):
// an up of a committed "pptp" and an "ov_l2tp" interface dials real tunnels
// to real servers, and the system's own status and policy-routing code finds
// and uses the devices, named as on the router.
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/mark_plan.h"
#include "runtime/policy.h"
#include "support/guest.h"
#include "support/private_kernel.h"
#include "system/command.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string confdir = "/run/test-handlers-config";
const std::string stateDir = "/run/netifd-standin";
const std::string syslogFile = "/run/test-handlers-syslog.log";

// The two interfaces as the PPP staging commits them (L2TP credentials
// escaped for double-quoted pppd options).
const std::string networkPackage =
    "\nconfig interface 'vpn1'\n\toption ovelix_managed '1'\n\toption auto '0'\n\toption defaultroute '0'\n"
    "\toption peerdns '0'\n\toption delegate '0'\n\toption proto 'pptp'\n\toption server '198.51.100.1'\n"
    "\toption username 'alice'\n\toption password 'pa\"ss'\n\toption ipv6 '0'\n"
    "\toption pppd_options 'require-mppe-128'\n"
    "\nconfig interface 'vpn2'\n\toption ovelix_managed '1'\n\toption auto '0'\n\toption defaultroute '0'\n"
    "\toption peerdns '0'\n\toption delegate '0'\n\toption proto 'ov_l2tp'\n\toption server '198.51.100.1:1702'\n"
    "\toption username 'b\\\"ob'\n\toption password 'x\\\\y'\n\toption ipv6 '0'\n\toption ov_local_port '31701'\n";

class netifdHandlers : public ktest::privateKernel {
protected:
    static void SetUpTestSuite() {
        if (!inTestGuest()) return;
        privateKernel::SetUpTestSuite();
        setenv("UCI_STANDIN_CONFDIR", confdir.c_str(), 1);
        setenv("TESTBED_SYSLOG", syslogFile.c_str(), 1);
        // The guest runs emulated, on a machine that may be busy.
        setenv("NETIFD_STANDIN_TEARDOWN_SECONDS", "30", 1);
    }
    void SetUp() override {
        OVELIX_REQUIRE_GUEST();
        privateKernel::SetUp();
        fs::remove_all(stateDir);
        fs::create_directories(stateDir + "/handlers");
        for (const char* proto : {"pptp", "ov_l2tp"})
            fs::create_symlink(std::string(OVELIX_TESTBED_DIR) + "/vm/netifd/" + proto,
                               stateDir + "/handlers/" + proto);
        fs::create_directories(confdir);
        std::ofstream(confdir + "/network", std::ios::trunc) << networkPackage;
        active_ = true;
    }
    void TearDown() override {
        if (!active_) return;
        for (const char* name : {"vpn1", "vpn2"}) (void)ubus({"call", std::string("network.interface.") + name, "down"});
        peers("stop srv");
        privateKernel::TearDown();
    }

    static Result<std::string> ubus(const std::vector<std::string>& args) {
        return system::command("", "ubus", args, 20s);
    }
    static nlohmann::json status(const std::string& name) {
        auto out = ubus({"call", "network.interface." + name, "status"});
        EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().text());
        return out ? nlohmann::json::parse(*out) : nlohmann::json::object();
    }
    // Polls (bounded: dialling under emulation takes seconds) until the
    // interface is up or no longer pending.
    static nlohmann::json settled(const std::string& name) {
        nlohmann::json st;
        for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms)) {
            st = status(name);
            if (st.value("up", false) || !st.value("pending", false)) break;
        }
        return st;
    }
    // The system's own status read. Each one is a ubus run under the system's
    // 5 s command limit, which a stand-in in an emulated guest on a busy
    // machine can overrun; a read that missed is the next upkeep pass's work.
    static std::string deviceOf(const std::string& network) {
        std::string device;
        for (int pass = 0; pass < 5 && device.empty(); ++pass) device = runtime::currentDevice(network);
        return device;
    }
    static bool pingsWithMark(std::uint32_t mark, const std::string& to) {
        return guestShell("ping -c 3 -i 0.3 -W 5 -m " + std::to_string(mark) + " " + to).status == 0;
    }

    bool active_ = false;
};

config::rule tunnelExit(const std::string& mode, const std::string& network) {
    config::rule r;
    r.Mode = mode;
    r.Source = "192.168.1.20";
    r.Network = network;
    r.Server = "198.51.100.1";
    return r;
}

TEST_F(netifdHandlers, PptpAndL2tpInterfacesComeUpThroughTheStandinAndTheSystemRoutesThroughThem) {
    auto r = peers("link - 198.51.100.2/24 srv 198.51.100.1/24");
    ASSERT_EQ(r.status, 0) << r.err;
    // A host behind the servers that only the tunnels lead to.
    ASSERT_EQ(guestShell("ip -n srv addr add 192.0.2.100/32 dev lo").status, 0);
    r = peers("pptp-server srv --user alice --password 'pa\"ss'");
    ASSERT_EQ(r.status, 0) << r.err;
    r = peers("l2tp-server srv --port 1702 --user 'b\"ob' --password 'x\\y' --local 203.0.113.2 "
              "--remote 203.0.113.40-203.0.113.50");
    ASSERT_EQ(r.status, 0) << r.err;

    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    for (const char* name : {"vpn1", "vpn2"}) {
        auto up = ubus({"call", "network.interface", "up", std::string("{\"interface\":\"") + name + "\"}"});
        ASSERT_TRUE(up) << up.error().text();
    }
    auto pptp = settled("vpn1");
    auto l2tp = settled("vpn2");
    ASSERT_TRUE(pptp.value("up", false)) << pptp.dump() << ktest::readText(syslogFile);
    ASSERT_TRUE(l2tp.value("up", false)) << l2tp.dump() << ktest::readText(syslogFile);
    EXPECT_EQ(pptp["l3_device"], "pptp-vpn1");
    EXPECT_EQ(pptp["ipv4-address"][0]["address"], "203.0.113.20");
    EXPECT_EQ(pptp["ipv4-address"][0]["ptpaddress"], "203.0.113.1");
    EXPECT_EQ(l2tp["l3_device"], "l2tp-vpn2");
    EXPECT_EQ(l2tp["ipv4-address"][0]["ptpaddress"], "203.0.113.2");
    // The L2TP session runs from the committed local port to the server's port.
    EXPECT_NE(ktest::sh("ip l2tp show tunnel").find("UDP source / dest ports: 31701/1702"), std::string::npos);
    EXPECT_NE(ktest::readText(syslogFile).find("netifd: Interface 'vpn2' is now up"), std::string::npos);

    // The system's status read finds the devices, and its PPP policies send
    // marked traffic through them.
    EXPECT_EQ(deviceOf("vpn1"), "pptp-vpn1");
    EXPECT_EQ(deviceOf("vpn2"), "l2tp-vpn2");
    EXPECT_FALSE(pingsWithMark(0, "192.0.2.100")) << "no route leads there without a policy";
    std::vector<runtime::policy> policies;
    for (auto& p : runtime::accessPolicies(0, tunnelExit("pptp", "vpn1"), std::nullopt)) policies.push_back(p);
    for (auto& p : runtime::accessPolicies(1, tunnelExit("l2tp", "vpn2"), std::nullopt)) policies.push_back(p);
    std::vector<std::function<void()>> removers;
    for (const auto& p : policies) {
        auto installed = p.install();
        ASSERT_TRUE(installed) << installed.error().text();
        removers.push_back(*installed);
    }
    // (Retried for the same reason as deviceOf.)
    runtime::routePass cache;
    for (int pass = 0; pass < 5; ++pass) {
        cache = {};
        runtime::refreshRoutes(policies, cache);
        if (cache.devices["vpn1"] == "pptp-vpn1" && cache.devices["vpn2"] == "l2tp-vpn2") break;
    }
    EXPECT_EQ(cache.devices["vpn1"], "pptp-vpn1");
    EXPECT_EQ(cache.devices["vpn2"], "l2tp-vpn2");
    EXPECT_TRUE(pingsWithMark(config::pppAccessMark(0), "192.0.2.100"));
    EXPECT_TRUE(pingsWithMark(config::pppAccessMark(1), "192.0.2.100"));
    for (auto it = removers.rbegin(); it != removers.rend(); ++it) (*it)();

    // A down hangs up: the device and the dialling processes are gone.
    for (const char* name : {"vpn1", "vpn2"}) {
        auto down = ubus({"call", std::string("network.interface.") + name, "down"});
        ASSERT_TRUE(down) << down.error().text();
        EXPECT_FALSE(status(name).value("up", true));
    }
    EXPECT_FALSE(fs::exists("/sys/class/net/pptp-vpn1"));
    EXPECT_FALSE(fs::exists("/sys/class/net/l2tp-vpn2"));
    EXPECT_EQ(runtime::currentDevice("vpn1"), "");
    EXPECT_EQ(guestShell("pgrep -af '[/]tmp/ovelix-peers/client/'").out, "");
    EXPECT_FALSE(fs::exists("/run/ppp-pptp-vpn1.pid"));
    EXPECT_FALSE(fs::exists("/run/ppp-l2tp-vpn2.pid"));
}

TEST_F(netifdHandlers, AWrongPasswordFailsTheUpWithAnAuthenticationError) {
    ASSERT_EQ(peers("link - 198.51.100.2/24 srv 198.51.100.1/24").status, 0);
    ASSERT_EQ(peers("pptp-server srv --user alice --password other").status, 0);
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    ASSERT_TRUE(ubus({"call", "network.interface", "up", "{\"interface\":\"vpn1\"}"}));
    auto st = settled("vpn1");
    EXPECT_FALSE(st.value("up", true));
    EXPECT_FALSE(st.value("pending", true));
    ASSERT_TRUE(st.contains("errors")) << st.dump();
    EXPECT_EQ(st["errors"][0]["code"], "AUTH_FAILED") << st.dump();
    EXPECT_EQ(st["errors"][0]["subsystem"], "pptp");
    EXPECT_FALSE(fs::exists("/sys/class/net/pptp-vpn1"));
}

}  // namespace
}  // namespace ovelix::test
