// A sandboxed router for the save pipeline: the LAN bridge br-lan
// (198.51.100.1/24), /etc/config/network and firewall of a small router, the
// package's init script under the procd stand-in with the built executable,
// and testbed's save-config, which runs saveConfig from /etc/ovelix.json to a
// next configuration file under the configuration lock.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

namespace ovelix::test::savetest {

using namespace std::chrono_literals;

inline const std::string saveTool = std::string(OVELIX_BINARY_DIR) + "/testbed/save-config";
inline const std::string lockHolder = std::string(OVELIX_BINARY_DIR) + "/testbed/lock-holder";
inline const std::string standinCore = std::string(OVELIX_TESTBED_DIR) + "/sing-box/sing-box";
inline const std::string callLog = "/run/t/calls.log";
inline const std::string nextPath = "/run/t/next.json";

// A PPTP node whose tunnel is the netifd network of the same name.
inline std::string pptpNode(const std::string& name, const std::string& server, bool autoDial = false) {
    return fmt::format(R"({{"id":"{0}","name":"{0}","mode":"pptp","network":"{0}","server":"{1}","peer":"{1}",)"
                       R"("username":"u","password":"p"{2}}})",
                       name, server, autoDial ? R"(,"auto":true)" : "");
}
inline std::string directRule(const std::string& source) {
    return fmt::format(R"({{"source":"{}","mode":"direct"}})", source);
}
inline std::string socksRule(const std::string& source) {
    return fmt::format(R"({{"source":"{}","mode":"socks","dns":"system","server":"192.0.2.2","port":1081}})", source);
}
inline std::string configuration(const std::vector<std::string>& rules, const std::vector<std::string>& nodes = {},
                                 const std::string& extra = "") {
    auto list = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
        return "[" + out + "]";
    };
    return fmt::format(R"({{"lan":"br-lan"{},"rules":{},"nodes":{}}})", extra, list(rules), list(nodes));
}

// /etc/config/wireless of a router with one radio and its own access point
// on the LAN.
inline const char* const routerWireless = R"(
config wifi-device 'radio0'
	option type 'mac80211'
	option band '2g'
	option channel '6'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'psk2'
	option key 'homekey123'
	option network 'lan'
)";

// The bytes writeConfig gives a configuration text.
inline std::string installedBytes(const std::string& text) {
    auto decoded = config::decodeConfig(text);
    EXPECT_FALSE(decoded.error) << decoded.error->text();
    return config::encodeConfigIndent(decoded.value) + "\n";
}

class saveRouter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        must("mkdir -p /run/t /etc/config && ip link add br-lan type bridge && "
             "ip addr add 198.51.100.1/24 dev br-lan && ip link set br-lan up");
        ASSERT_TRUE(router.writeFile("/etc/config/network", ptest::routerNetwork));
        ASSERT_TRUE(router.writeFile("/etc/config/firewall", ptest::routerFirewall));
        // A crashed controller is started again after 50 ms, not 5 s.
        ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 50})"));
    }

    void must(const std::string& script, std::chrono::milliseconds limit = 30s) {
        auto r = router.run(script, limit);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    std::string file(const std::string& path) { return router.readFile(path).value_or("<missing>"); }

    // The installed configuration (written as the router writes one).
    void install(const std::string& text) {
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", installedBytes(text), 0600));
    }
    // save-config from the installed configuration to `next`, with the
    // calls of uci, ubus, fw4 and the init scripts logged, extra environment
    // words first and the tool's options (--wireless) before its files.
    shellResult save(const std::string& next, const std::string& environment = "", const std::string& options = "") {
        EXPECT_TRUE(router.writeFile(nextPath, next, 0600));
        EXPECT_TRUE(router.writeFile(callLog, ""));
        return router.run(fmt::format("UCI_STANDIN_LOG={0} UBUS_STANDIN_LOG={0} FW4_STANDIN_LOG={0} "
                                      "INIT_STANDIN_LOG={0} {1} {2} {4} /etc/ovelix.json {3}",
                                      callLog, environment, saveTool, nextPath, options),
                          90s);
    }

    // The calls of the last save, one line each ("uci commit network",
    // "ubus call network.interface.t1 down"), uci's stage options left out.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(file(callLog));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            std::vector<std::string> argv = j["argv"];
            std::string text = j["tool"];
            for (std::size_t i = 0; i < argv.size(); ++i) {
                if (j["tool"] == "uci" && argv[i] == "-q") continue;
                if (j["tool"] == "uci" && (argv[i] == "-p" || argv[i] == "-t")) {
                    ++i;
                    continue;
                }
                text += " " + argv[i];
            }
            out.push_back(text);
        }
        return out;
    }
    // Only the calls that change UCI, netifd or the firewall.
    std::vector<std::string> changingCalls() {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.starts_with("uci commit") || c.starts_with("ubus call network reload") ||
                (c.starts_with("ubus call network.interface") && !c.ends_with(" status")) ||
                c.starts_with("firewall"))
                out.push_back(c);
        return out;
    }

    bool tableLoaded() { return router.run("nft list table inet ovelix >/dev/null 2>&1").status == 0; }
    bool serviceRunning() { return router.run("/etc/init.d/ovelix running").status == 0; }
    std::string committed(const std::string& path) {
        auto r = router.run("uci -q get " + path);
        return r.status == 0 ? r.out : "<none>";
    }
    nlohmann::json interfaceStatus(const std::string& name) {
        auto r = router.run("ubus call network.interface." + name + " status");
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    bool interfaceUp(const std::string& name) { return interfaceStatus(name).value("up", false); }
    // Temporary stages left behind.
    std::string leftStages() { return router.run("ls -d /tmp/ov-uci-* 2>/dev/null").out; }

    // The proxy core becomes a variant whose every run fails to bind.
    void coreThatCannotBind() {
        ASSERT_TRUE(router.writeFile("/run/t/core-fail-bind",
                                     "#!/bin/sh\nSINGBOX_STANDIN_FAULTS='*:fail-bind' exec " + standinCore + " \"$@\"\n",
                                     0755));
        must("ln -sfn /run/t/core-fail-bind /usr/lib/ovelix/sing-box");
    }

    // The controller of the installed configuration, ready for live updates.
    void startController() {
        must("/etc/init.d/ovelix start");
        ASSERT_TRUE(pollRouter(router, "nft list table inet ovelix >/dev/null 2>&1 && [ -S /var/run/ovelix-access.sock ]",
                               20s))
            << router.run("logread | tail -20").out;
    }

    sandbox router;
};

}  // namespace ovelix::test::savetest
