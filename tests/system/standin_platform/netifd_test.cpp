// The netifd model behind the ubus stand-in: it follows the committed
// network configuration, brings interfaces up with real devices (or pending,
// failing, refusing, or through a protocol handler script), and checks that
// the options are what the PPP staging writes. Also fw4, the firewall init
// script, ifup and logread.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/command.h"
#include "runtime/policy.h"
#include "support/private_kernel.h"

using namespace ovelix;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string confdir = "/run/test-netifd-config";
const std::string stateDir = "/run/netifd-standin";
const std::string syslogFile = "/run/test-netifd-syslog.log";

// An interface section as the PPP staging writes it.
std::string pptpSection(const std::string& name, const std::string& extra = "") {
    return "\nconfig interface '" + name +
           "'\n\toption ovelix_managed '1'\n\toption proto 'pptp'\n\toption server '198.51.100.7'\n"
           "\toption username 'u\"x'\n\toption password 'p'\n\toption auto '0'\n\toption defaultroute '0'\n"
           "\toption peerdns '0'\n\toption delegate '0'\n\toption ipv6 '0'\n\toption pppd_options 'nomppe'\n" +
           extra;
}

std::string l2tpSection(const std::string& name, const std::string& extra = "") {
    return "\nconfig interface '" + name +
           "'\n\toption ovelix_managed '1'\n\toption proto 'ov_l2tp'\n\toption server '203.0.113.9:1702'\n"
           "\toption username 'a\\\"b'\n\toption password 'p'\n\toption auto '0'\n\toption defaultroute '0'\n"
           "\toption peerdns '0'\n\toption delegate '0'\n\toption ipv6 '1'\n\toption ov_local_port '31701'\n" +
           extra;
}

class Netifd : public ktest::privateKernel {
protected:
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        setenv("UCI_STANDIN_CONFDIR", confdir.c_str(), 1);
        setenv("TESTBED_SYSLOG", syslogFile.c_str(), 1);
    }
    void SetUp() override {
        privateKernel::SetUp();
        for (const char* hook : {"UBUS_STANDIN_FAIL", "FW4_STANDIN_FAIL"}) unsetenv(hook);
        fs::remove_all(stateDir);
        fs::remove_all(confdir);
        fs::create_directories(confdir);
        fs::remove(syslogFile);
        network("\nconfig interface 'lan'\n\toption proto 'static'\n\toption device 'br-lan'\n" + pptpSection("vpn"));
    }
    void TearDown() override {
        // Nothing a handler started may outlive the test.
        for (const auto& name : {"vpn", "tun"}) (void)ubus({"call", std::string("network.interface.") + name, "down"});
        privateKernel::TearDown();
    }

    static void network(const std::string& text) { std::ofstream(confdir + "/network", std::ios::trunc) << text; }
    static void behaviour(const std::string& json) {
        fs::create_directories(stateDir);
        std::ofstream(stateDir + "/up.json", std::ios::trunc) << json;
    }
    static Result<std::string> ubus(const std::vector<std::string>& args) {
        return system::command("", "ubus", args);
    }
    static nlohmann::json status(const std::string& name) {
        auto out = ubus({"call", "network.interface." + name, "status"});
        EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().text());
        return out ? nlohmann::json::parse(*out) : nlohmann::json::object();
    }
    static Status up(const std::string& name) {
        auto out = ubus({"call", "network.interface", "up", "{\"interface\":\"" + name + "\"}"});
        if (!out) return fail(out.error());
        return {};
    }
    static std::string logread(const std::vector<std::string>& args = {}) {
        auto out = system::command("", "logread", args);
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? *out : "";
    }
    static bool deviceExists(const std::string& dev) { return fs::exists("/sys/class/net/" + dev); }
    // Polls (bounded) until the interface's status says up.
    static bool becomesUp(const std::string& name) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms))
            if (status(name).value("up", false)) return true;
        return false;
    }
};

}  // namespace

TEST_F(Netifd, KnownInterfacesFollowTheCommittedConfigurationOnReload) {
    auto s = status("vpn");
    EXPECT_EQ(s["up"], false);
    EXPECT_EQ(s["pending"], false);
    EXPECT_EQ(s["proto"], "pptp");
    EXPECT_FALSE(s.contains("l3_device"));
    EXPECT_FALSE(s.contains("errors"));

    network(l2tpSection("tun"));
    EXPECT_TRUE(ubus({"call", "network.interface.vpn", "status"})) << "nothing changes before a reload";
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    auto gone = ubus({"call", "network.interface.vpn", "status"});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().exitStatus(), 4);
    EXPECT_EQ(status("tun")["proto"], "ov_l2tp");
    auto unknown = up("vpn");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().exitStatus(), 4);
}

TEST_F(Netifd, UpBringsARealDeviceThatRoutesUseAndDownRemovesIt) {
    ASSERT_TRUE(up("vpn"));
    auto s = status("vpn");
    EXPECT_EQ(s["up"], true);
    EXPECT_EQ(s["pending"], false);
    EXPECT_EQ(s["l3_device"], "pptp-vpn");
    ASSERT_EQ(s["ipv4-address"].size(), 1u);
    std::string address = s["ipv4-address"][0]["address"];
    EXPECT_NE(ktest::sh("ip -o -4 addr show dev pptp-vpn").find(address), std::string::npos);
    EXPECT_EQ(runtime::currentDevice("vpn"), "pptp-vpn") << "the runtime reads the reply as netifd's";
    // The dump lists every interface's status under its name, as netifd's does.
    auto dumped = ubus({"call", "network.interface", "dump"});
    ASSERT_TRUE(dumped) << dumped.error().text();
    auto entries = nlohmann::json::parse(*dumped)["interface"];
    ASSERT_EQ(entries.size(), 2u) << *dumped;
    for (const auto& entry : entries) {
        auto own = entry;
        own.erase("interface");
        EXPECT_EQ(own, status(entry["interface"])) << entry;
    }
    runtime::routePass pass;
    EXPECT_EQ(runtime::currentDevice("vpn", pass), "pptp-vpn");
    EXPECT_EQ(runtime::currentDevice("lan", pass), "") << "not a PPP interface";
    ktest::sh("ip route add default dev pptp-vpn table 47000");
    EXPECT_TRUE(up("vpn")) << "an up of a running interface is no error";

    ASSERT_TRUE(ubus({"call", "network.interface.vpn", "down"}));
    EXPECT_FALSE(deviceExists("pptp-vpn"));
    s = status("vpn");
    EXPECT_EQ(s["up"], false);
    EXPECT_FALSE(s.contains("l3_device"));
    EXPECT_EQ(runtime::currentDevice("vpn"), "");
    std::string log = logread();
    for (const char* line : {"daemon.notice netifd: Interface 'vpn' is setting up now\n",
                             "daemon.notice netifd: Interface 'vpn' is now up\n",
                             "daemon.notice netifd: Interface 'vpn' is now down\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(Netifd, AVethDeviceReachesItsPeerInAnotherNamespace) {
    ktest::sh("ip netns add far");
    behaviour(R"({"vpn":{"device":"veth","netns":"far","address":"198.51.100.2","peer":"198.51.100.1"}})");
    ASSERT_TRUE(up("vpn"));
    ASSERT_EQ(status("vpn")["up"], true);
    EXPECT_NE(ktest::sh("ip -n far -o -4 addr show dev ptp0").find("198.51.100.1"), std::string::npos);
    ktest::sh("ping -c 1 -W 2 198.51.100.1 >/dev/null");
    ASSERT_TRUE(ubus({"call", "network.interface.vpn", "down"}));
    EXPECT_FALSE(deviceExists("pptp-vpn"));
}

TEST_F(Netifd, ScriptedUpsStayPendingComeUpLaterFailOrAreRefused) {
    network(pptpSection("vpn") + l2tpSection("tun"));
    behaviour(R"({"vpn":{"mode":"pending"},"tun":{"delay_ms":3600000}})");
    ASSERT_TRUE(up("vpn"));
    ASSERT_TRUE(up("tun"));
    auto s = status("tun");
    EXPECT_EQ(s["pending"], true);
    EXPECT_EQ(s["up"], false);
    EXPECT_FALSE(deviceExists("l2tp-tun"));
    // Its time has come (the state files are the model's clock).
    auto state = nlohmann::json::parse(ktest::readText(stateDir + "/interface/tun.json"));
    state["due"] = 0;
    std::ofstream(stateDir + "/interface/tun.json", std::ios::trunc) << state.dump();
    EXPECT_TRUE(becomesUp("tun"));
    EXPECT_EQ(status("tun")["l3_device"], "l2tp-tun");
    EXPECT_TRUE(deviceExists("l2tp-tun"));
    s = status("vpn");
    EXPECT_EQ(s["pending"], true) << "pending forever";
    EXPECT_EQ(s["up"], false);
    EXPECT_FALSE(deviceExists("pptp-vpn"));

    ASSERT_TRUE(ubus({"call", "network.interface.vpn", "down"}));
    behaviour(R"({"vpn":{"mode":"fail","errors":[{"subsystem":"pptp","code":"AUTH_FAILED"}],
                 "log":["pppd[4321]: Using interface pptp-vpn","pppd[4321]: Connection refused",
                        "netifd: vpn (4300): authentication failed"]}})");
    ASSERT_TRUE(up("vpn"));
    s = status("vpn");
    EXPECT_EQ(s["up"], false);
    EXPECT_EQ(s["pending"], false);
    EXPECT_EQ(s["errors"], nlohmann::json::parse(R"([{"subsystem":"pptp","code":"AUTH_FAILED"}])"));
    std::string log = logread({"-l", "3"});
    EXPECT_NE(log.find("daemon.notice pppd[4321]: Using interface pptp-vpn\n"), std::string::npos) << log;
    EXPECT_NE(log.find("daemon.notice netifd: vpn (4300): authentication failed\n"), std::string::npos) << log;
    EXPECT_EQ(logread({"-e", "Connection refused"}).find("is setting up"), std::string::npos);

    ASSERT_TRUE(ubus({"call", "network.interface.vpn", "down"}));
    behaviour(R"({"vpn":{"mode":"refuse","code":5,"message":"No data"}})");
    auto refused = up("vpn");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().exitStatus(), 5);
    EXPECT_EQ(status("vpn")["pending"], false);
}

TEST_F(Netifd, AReloadTakesARunningInterfaceDownWhenItsSettingsChange) {
    network(pptpSection("vpn") + l2tpSection("tun"));
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    ASSERT_TRUE(up("vpn"));
    ASSERT_TRUE(up("tun"));
    network(pptpSection("vpn", "\toption mtu '1400'\n") + l2tpSection("tun"));
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    EXPECT_EQ(status("vpn")["up"], false);
    EXPECT_FALSE(deviceExists("pptp-vpn"));
    EXPECT_EQ(status("tun")["up"], true) << "an unchanged interface keeps running";
    network(pptpSection("vpn"));
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    EXPECT_FALSE(deviceExists("l2tp-tun")) << "a vanished interface is taken down";
}

TEST_F(Netifd, OptionsTheStagingWouldNotWriteFailTheUpLoudly) {
    struct row {
        std::string section, reason;
    } rows[] = {
        {l2tpSection("tun", "\toption password 'un\"escaped'\n"), "password 'un\"escaped' is not escaped"},
        {l2tpSection("tun", "\toption username 'trailing\\'\n"), "is not escaped"},
        {l2tpSection("tun", "\toption server '203.0.113.9:1701'\n"), "is not the peer or peer:port"},
        {l2tpSection("tun", "\toption server 'l2tp.example.net'\n"), "is not the peer or peer:port"},
        {l2tpSection("tun", "\toption ov_local_port '1701'\n"), "ov_local_port '1701' is outside"},
        {l2tpSection("tun", "\toption pppd_options 'nomppe'\n"), "pppd_options on an L2TP interface"},
        {pptpSection("tun", "\toption server '198.51.100.7:1723'\n"), "is not the resolved IPv4 peer"},
        {pptpSection("tun", "\toption psk 'k'\n"), "psk on a PPTP interface"},
        {pptpSection("tun", "\toption auto '1'\n"), "auto is '1'"},
    };
    for (const auto& r : rows) {
        network(r.section);
        ASSERT_TRUE(ubus({"call", "network", "reload"}));
        auto out = up("tun");
        ASSERT_FALSE(out) << r.reason;
        EXPECT_EQ(out.error().exitStatus(), 2);
        EXPECT_NE(out.error().text().find(r.reason), std::string::npos) << out.error().text();
        EXPECT_EQ(status("tun")["pending"], false);
    }
    network(l2tpSection("tun"));
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    EXPECT_TRUE(up("tun")) << "what the staging writes is accepted";
}

TEST_F(Netifd, AHandlerScriptPerProtocolBringsTheTunnelUpAndDown) {
    network(l2tpSection("tun"));
    ASSERT_TRUE(ubus({"call", "network", "reload"}));
    fs::create_directories(stateDir + "/handlers");
    {
        std::ofstream h(stateDir + "/handlers/ov_l2tp");
        h << "#!/bin/sh\n"
             "case \"$1\" in\n"
             "setup)\n"
             "  echo \"dialing $NETIFD_INTERFACE on $NETIFD_DEVICE\"\n"
             "  case \"$NETIFD_OPTIONS\" in *'\"ov_local_port\": \"31701\"'*) echo options seen ;; esac\n"
             "  ip tuntap add dev \"$NETIFD_DEVICE\" mode tun && ip link set \"$NETIFD_DEVICE\" up || exit 1\n"
             "  echo '{\"up\":true,\"l3_device\":\"'\"$NETIFD_DEVICE\"'\",\"ipv4-address\":[{\"address\":\"100.64.9.1\","
             "\"mask\":32}]}'\n"
             "  exec sleep 60 ;;\n"
             "teardown) ip link del \"$NETIFD_DEVICE\"; echo done > /run/test-teardown ;;\n"
             "esac\n";
    }
    fs::permissions(stateDir + "/handlers/ov_l2tp", fs::perms(0755));
    ASSERT_TRUE(up("tun"));
    ASSERT_TRUE(becomesUp("tun"));
    auto s = status("tun");
    EXPECT_EQ(s["l3_device"], "l2tp-tun");
    EXPECT_EQ(s["ipv4-address"][0]["address"], "100.64.9.1");
    EXPECT_TRUE(deviceExists("l2tp-tun"));
    std::string log = logread();
    EXPECT_NE(log.find("netifd: tun ("), std::string::npos) << log;
    EXPECT_NE(log.find("): dialing tun on l2tp-tun\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): options seen\n"), std::string::npos) << log;

    auto state = nlohmann::json::parse(ktest::readText(stateDir + "/interface/tun.json"));
    int supervisor = state["supervisor"]["pid"];
    ASSERT_TRUE(ubus({"call", "network.interface.tun", "down"}));
    EXPECT_FALSE(deviceExists("l2tp-tun"));
    EXPECT_EQ(ktest::readText("/run/test-teardown"), "done\n");
    EXPECT_EQ(status("tun")["up"], false);
    // The supervisor was ours (spawned below this test's ubus call) and is gone or a zombie.
    std::string stat = ktest::readText("/proc/" + std::to_string(supervisor) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;

    // A handler that gives up reports its lines and leaves an error.
    {
        std::ofstream h(stateDir + "/handlers/ov_l2tp", std::ios::trunc);
        h << "#!/bin/sh\n[ \"$1\" = setup ] && echo 'Could not open control connection' && exit 1\nexit 0\n";
    }
    ASSERT_TRUE(up("tun"));
    bool failed = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !failed && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        failed = status("tun").contains("errors");
    ASSERT_TRUE(failed);
    EXPECT_EQ(status("tun")["errors"][0]["code"], "SETUP_FAILED");
    EXPECT_EQ(status("tun")["pending"], false);
    EXPECT_NE(logread().find("): Could not open control connection\n"), std::string::npos);
}

TEST_F(Netifd, ProtocolHandlersIfupFw4AndTheFirewallReload) {
    auto handlers = nlohmann::json::parse(*ubus({"call", "network", "get_proto_handlers"}));
    for (const char* name : {"pptp", "ov_l2tp", "l2tp", "static"}) EXPECT_TRUE(handlers.contains(name)) << name;
    fs::create_directories(stateDir);
    std::ofstream(stateDir + "/protocols") << "static dhcp\n";
    handlers = nlohmann::json::parse(*ubus({"call", "network", "get_proto_handlers"}));
    EXPECT_EQ(handlers.size(), 2u);
    EXPECT_FALSE(handlers.contains("ov_l2tp"));

    std::ofstream(ktest::ubusLog, std::ios::trunc);
    ASSERT_TRUE(system::command("", "ifup", {"vpn"}));
    std::string calls = ktest::readText(ktest::ubusLog);
    auto down = calls.find(R"("network.interface", "down")");
    auto upCall = calls.find(R"("network.interface", "up")");
    EXPECT_TRUE(down != std::string::npos && upCall != std::string::npos && down < upCall) << calls;
    EXPECT_EQ(status("vpn")["up"], true);
    EXPECT_FALSE(system::command("", "ifup", {"nope"}));

    std::ofstream(confdir + "/firewall") << "config zone\n\toption name 'lan'\n\nconfig zone\n\toption name "
                                            "'ov_egress'\n\nconfig forwarding\n\toption src 'lan'\n\toption dest "
                                            "'ov_egress'\n";
    EXPECT_TRUE(system::command("", "fw4", {"check"}));
    std::ofstream(confdir + "/firewall", std::ios::app) << "\nconfig forwarding\n\toption src 'lan'\n\toption dest 'x'\n";
    auto refused = system::command("", "fw4", {"check"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("zone 'x' does not exist"), std::string::npos) << refused.error().text();

    auto firewall = std::string(OVELIX_TESTBED_DIR) + "/bin/firewall";
    ASSERT_TRUE(system::command("", firewall, {"reload"}));
    ktest::sh("nft insert rule inet fw4 input udp dport 500 accept comment ovelix-test");
    ASSERT_TRUE(system::command("", firewall, {"reload"}));
    std::string table = ktest::sh("nft list table inet fw4");
    EXPECT_NE(table.find("chain input"), std::string::npos) << table;
    EXPECT_EQ(table.find("ovelix-test"), std::string::npos) << "a reload drops rules others inserted";
}
