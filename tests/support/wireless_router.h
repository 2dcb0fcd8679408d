// A router with radios for tests that call the wireless management in
// process: the private kernel of private_kernel.h, an overlay on /etc whose
// /etc/config the test fills, the wireless model behind the ubus stand-in
// (testbed/lib/wireless.py) and its view of /sys/class/net. Every test starts
// with br-lan (a real bridge) and eth1 (a plain device, one end of a veth
// pair), no UCI packages and a fresh model.
//
//   writeUCI("wireless", text);   // committed package files
//   startRadios();                // the model reads them, the view appears
//   stations("default_radio0", R"({"02:00:00:00:00:01": {}})");
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/private_kernel.h"

namespace ovelix::ktest {

inline const std::string wirelessStandinDir = "/run/wireless-standin";

class wirelessRouter : public privateKernel {
protected:
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        ASSERT_TRUE(overlayEtc());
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
    }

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
};

}  // namespace ovelix::ktest
