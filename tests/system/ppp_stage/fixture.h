// A private router file system for the PPP staging: /etc is an overlay with
// /etc/config/network and firewall of a small router, the uci, ubus, fw4 and
// firewall init stand-ins are where the system calls them, and every call of
// them is logged to one file in call order.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/command.h"
#include "support/call_log.h"
#include "support/private_kernel.h"

namespace ovelix::ptest {

inline const std::string callLog = "/run/test-calls.log";
inline const std::string stageRoot = "/run/test-tmp";

// Both in the form uci commits them (a blank line before each section and
// one at the end), so a commit that puts everything back gives these bytes.
inline const char* const routerNetwork = R"(
config interface 'loopback'
	option device 'lo'
	option proto 'static'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.0.2.1'

config interface 'wan'
	option device 'eth1'
	option proto 'dhcp'

)";

inline const char* const routerFirewall = R"(
config defaults
	option input 'REJECT'

config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	option input 'REJECT'

config forwarding
	option src 'lan'
	option dest 'wan'

)";

class routerFiles : public ktest::privateKernel {
protected:
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        ASSERT_TRUE(ktest::overlayEtc());
        std::filesystem::create_directories("/etc/init.d");
        std::filesystem::remove("/etc/init.d/firewall");
        ASSERT_EQ(symlink((std::string(OVELIX_TESTBED_DIR) + "/bin/firewall").c_str(), "/etc/init.d/firewall"), 0);
        setenv("TMPDIR", stageRoot.c_str(), 1);
        setenv("TESTBED_SYSLOG", "/run/testbed-syslog.log", 1);
        for (const char* log : {"UCI_STANDIN_LOG", "UBUS_STANDIN_LOG", "FW4_STANDIN_LOG"})
            setenv(log, callLog.c_str(), 1);
    }

    void SetUp() override {
        privateKernel::SetUp();
        resetRouter();
    }

    // The router's files as they were before the test, no hooks, no calls logged.
    static void resetRouter() {
        for (const char* hook : {"UCI_STANDIN_FAIL", "UBUS_STANDIN_FAIL", "FW4_STANDIN_FAIL"}) unsetenv(hook);
        std::filesystem::remove_all("/run/netifd-standin");
        std::filesystem::remove_all(stageRoot);
        std::filesystem::remove_all(ktest::uciSaveDir);
        std::filesystem::create_directories(stageRoot);
        std::filesystem::create_directories("/etc/config");
        std::ofstream("/etc/config/network", std::ios::trunc) << routerNetwork;
        std::ofstream("/etc/config/firewall", std::ios::trunc) << routerFirewall;
        resetCalls();
    }

    static void resetCalls() { std::ofstream(callLog, std::ios::trunc); }

    // The calls since the last reset, one line each (ktest::loggedCalls).
    static std::vector<std::string> calls() { return ktest::loggedCalls(callLog); }

    // Only the calls that change something outside the stage.
    static std::vector<std::string> commitCalls() {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.starts_with("uci commit") || c.starts_with("ubus call network reload") || c.starts_with("fw4") ||
                c.starts_with("firewall"))
                out.push_back(c);
        return out;
    }

    // Committed UCI values (plain uci, no stage); "" when absent.
    static std::string committed(const std::string& path) {
        auto out = system::command("", "uci", {"-q", "get", path});
        if (!out) return "";
        std::string s = *out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    static bool exists(const std::string& path) { return bool(system::command("", "uci", {"-q", "get", path})); }

    static std::string uci(const std::vector<std::string>& args) {
        auto out = system::command("", "uci", args);
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? *out : "";
    }

    // Directories left in the temporary directory.
    static std::vector<std::string> leftInTemp() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(stageRoot)) out.push_back(e.path().filename());
        return out;
    }
};

}  // namespace ovelix::ptest
