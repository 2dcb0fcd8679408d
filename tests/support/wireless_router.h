// A router with radios for tests that call the wireless management in
// process: the private kernel of private_kernel.h, an overlay on /etc whose
// /etc/config the test fills, the wireless model behind the ubus stand-in
// (testbed/lib/wireless.py) and its view of /sys/class/net, and an overlay on
// /usr holding hostapd's scripts (the fixtures of testbed/hostap). Every test
// starts with br-lan (a real bridge) and eth1 (a plain device, one end of a
// veth pair), no UCI packages, a fresh model without knobs and both hostapd
// scripts in place.
//
//   writeUCI("wireless", text);   // committed package files
//   startRadios();                // the model reads them, the view appears
//   stations("default_radio0", R"({"02:00:00:00:00:01": {}})");
//   knobs(R"({"radios": {"radio0": {"pending": true}}})");
//   reloadRadios();               // what `ubus call network reload` does to them
//   starts()["default_radio0"];   // how often its interface was started
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/private_kernel.h"
#include "wireless/hot_update.h"

namespace ovelix::ktest {

inline const std::string wirelessStandinDir = "/run/wireless-standin";

class wirelessRouter : public privateKernel {
protected:
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        ASSERT_TRUE(overlayEtc());
        ASSERT_TRUE(overlayUsr());
        setenv("WIRELESS_STANDIN_DIR", wirelessStandinDir.c_str(), 1);
        setenv("NETIFD_STANDIN_DIR", "/run/netifd-standin", 1);
        setenv("TESTBED_SYSLOG", "/run/testbed-syslog.log", 1);
        unsetenv("UCI_STANDIN_CONFDIR");
    }

    void SetUp() override {
        privateKernel::SetUp();
        unsetenv("UBUS_STANDIN_FAIL");
        std::filesystem::remove_all(wirelessStandinDir);
        std::filesystem::remove_all("/run/netifd-standin");
        std::filesystem::remove_all("/etc/config");
        std::filesystem::create_directories("/etc/config");
        sh("ip link add br-lan type bridge && ip link add eth1 type veth peer name eth1-peer");
        std::filesystem::remove_all(hostapDir);
        std::filesystem::create_directories(hostapDir);
        for (const char* name : {"hostapd.uc", "common.uc"})
            std::filesystem::copy_file(std::string(OVELIX_TESTBED_DIR) + "/hostap/" + name, hostapDir + "/" + name);
    }

    static inline const std::string hostapDir = "/usr/share/hostap";

    static void writeUCI(const std::string& name, const std::string& text) {
        std::ofstream("/etc/config/" + name, std::ios::trunc) << text;
    }

    // The model starts the committed radios (as the router does at boot) and
    // the sysfs view shows their interfaces beside the real devices.
    static void startRadios() { sh("wireless-standin view"); }

    // The stations an access point serves (the clients of get_clients).
    static void stations(const std::string& section, const std::string& clients) {
        std::filesystem::create_directories(wirelessStandinDir + "/stations");
        std::ofstream(wirelessStandinDir + "/stations/" + section + ".json", std::ios::trunc) << clients;
    }

    // Replaces the model's knobs (testbed/README.md, "Knobs").
    static void knobs(const std::string& json) {
        auto set = system::command("", "wireless-standin", {"knobs", json});
        EXPECT_TRUE(set) << (set ? "" : set.error().text());
    }

    static void reloadRadios() { sh("wireless-standin reload"); }

    // Section -> how often an interface of it was started.
    static std::map<std::string, int> starts() {
        std::map<std::string, int> out;
        auto parsed = nlohmann::json::parse(readText(wirelessStandinDir + "/starts.json"), nullptr, false);
        if (parsed.is_object())
            for (auto& [section, n] : parsed.items()) out[section] = n.get<int>();
        return out;
    }

    // The argument lists the ucode stand-in was run with, in order.
    static std::vector<std::vector<std::string>> ucodeRuns() {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(wirelessStandinDir + "/ucode.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
        return out;
    }

    // A fake clock for the radio wait: each sleep moves it on by `step` and
    // is counted; `onSleep` runs at every sleep (a reload that the wait lives
    // through).
    struct fakeClock {
        std::chrono::steady_clock::time_point t{};
        std::chrono::milliseconds step{200};
        std::vector<std::chrono::milliseconds> slept;
        std::function<void()> onSleep;

        wireless::waitClock clock() {
            return {.now = [this] { return t; },
                    .sleep = [this](std::chrono::milliseconds d) {
                        slept.push_back(d);
                        t += step;
                        if (onSleep) onSleep();
                    }};
        }
    };
};

}  // namespace ovelix::ktest
