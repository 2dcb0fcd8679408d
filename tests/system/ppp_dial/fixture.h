// A router whose PPP exits are staged and committed, with netifd played by
// the stand-in model behind ubus: exits to dial, the dial calls in order,
// the netifd state of an interface, fixture lines in the system log.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/derived.h"
#include "ppp/dial.h"
#include "ppp/uci_stage.h"
#include "system/ppp_stage/fixture.h"

namespace ovelix::dtest {

inline const std::string netifdDir = "/run/netifd-standin";
inline const std::string syslogFile = "/run/testbed-syslog.log";

inline config::rule pptpExit(const std::string& network = "vpn", const std::string& source = "192.0.2.10") {
    config::rule r;
    r.Source = source;
    r.Mode = "pptp";
    r.Network = network;
    r.Server = "198.51.100.7";
    r.Peer = "198.51.100.7";
    r.Username = "alice";
    r.Password = "secret";
    r.Auto = true;
    return r;
}

inline config::rule l2tpExit(const std::string& network = "l2", const std::string& source = "192.0.2.11") {
    config::rule r;
    r.Source = source;
    r.Mode = "l2tp";
    r.Network = network;
    r.Server = "203.0.113.9";
    r.Port = 1701;
    r.Peer = "203.0.113.9";
    r.Username = "bob";
    r.Password = "pass";
    r.LocalPort = 31702;
    r.Auto = true;
    return r;
}

inline config::rule ipsecExit(const std::string& network, const std::string& source, const std::string& psk) {
    config::rule r = l2tpExit(network, source);
    r.PSK = psk;
    r.LocalPort = 32213;
    return r;
}

inline config::config withRules(std::vector<config::rule> rules) {
    config::config c;
    c.LAN = "br-lan";
    c.Rules = std::move(rules);
    return c;
}

class dialRouter : public ptest::routerFiles {
protected:
    void SetUp() override {
        ptest::routerFiles::SetUp();
        std::filesystem::remove(syslogFile);
        ppp::setDialTimings({});
        for (const auto& e : std::filesystem::directory_iterator("/run"))
            if (e.path().filename().string().starts_with("ovelix-")) std::filesystem::remove(e.path());
    }
    void TearDown() override {
        ppp::setDialTimings({});
        ptest::routerFiles::TearDown();
    }

    // The router's network package with the configuration's exits as the
    // staging writes them (netifd reads it at its first call), and no device
    // left of an earlier up in this test.
    static void commitExits(const config::config& c) {
        ktest::sh("for d in $(ls /sys/class/net); do case $d in pptp-*|l2tp-*) ip link del $d;; esac; done");
        std::filesystem::remove_all(netifdDir);
        std::string text = ptest::routerNetwork;
        for (const auto& [name, exit] : config::tunnels(c)) {
            text += "\nconfig interface '" + name + "'\n";
            for (const auto& [option, value] : ppp::networkOptions(exit))
                text += "\toption " + option + " '" + value + "'\n";
        }
        std::ofstream("/etc/config/network", std::ios::trunc) << text;
        resetCalls();
    }

    // The calls that change something: uci writes and commits, netifd's up,
    // down and reload, ifup; reads (status, get, show) left out.
    static std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (auto& c : calls()) {
            bool change = c.starts_with("uci set") || c.starts_with("uci commit") || c.starts_with("uci delete") ||
                          c.starts_with("ifup") || c.starts_with("ubus call network reload") ||
                          (c.starts_with("ubus call network.interface") &&
                           (c.find(" up") != std::string::npos || c.find(" down") != std::string::npos));
            if (change) out.push_back(c);
        }
        return out;
    }

    static nlohmann::json interfaceState(const std::string& name) {
        std::ifstream in(netifdDir + "/interface/" + name + ".json");
        return nlohmann::json::parse(in);
    }
    static void setInterfaceState(const std::string& name, const nlohmann::json& changes) {
        // The model reads the committed packages on its first call.
        (void)system::command("", "ubus", {"call", "network.interface." + name, "status"});
        auto st = interfaceState(name);
        st.update(changes);
        std::ofstream(netifdDir + "/interface/" + name + ".json", std::ios::trunc) << st.dump();
    }
    static void upBehaviour(const nlohmann::json& table) {
        std::filesystem::create_directories(netifdDir);
        std::ofstream(netifdDir + "/up.json", std::ios::trunc) << table.dump();
    }

    static bool exists(const std::string& path) { return std::filesystem::exists(path); }
    static std::string text(const std::string& path) { return ktest::readText(path); }

    // Fixture lines of the system log, as syslog(3) sends them.
    static void logLines(const std::vector<std::string>& lines) {
        std::ofstream out(syslogFile, std::ios::app);
        for (const auto& l : lines) out << "<29>Dec 31 13:36:05 " << l << "\n";
    }
};

}  // namespace ovelix::dtest
