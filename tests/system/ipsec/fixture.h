// A private kernel for the L2TP/IPsec operations: a fresh network namespace
// per test (real nft), a private /run (so /var/run/charon.vici and the
// last-port file are the test's own), and the daemons that answer on the
// VICI socket: the scripted fake-vici of testbed/bin or strongSwan's real
// charon. Every daemon a test starts is stopped at its end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "config/records.h"
#include "ppp/vici.h"
#include "support/private_kernel.h"

namespace ovelix::itest {

inline const std::string fakeScript = "/run/fake-vici.json";
inline const std::string fakeLog = "/run/fake-vici.log";
inline const std::string charonDir = "/run/test-charon";
inline const std::string charonProgram = "/usr/lib/ipsec/charon";

// Polls for a path, at most for the bound.
inline bool waitForPath(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(path);
}

// A daemon started by a test: SIGTERM at the end, SIGKILL when it does not
// go within 5 s.
struct daemonProcess {
    pid_t pid = -1;

    daemonProcess() = default;
    daemonProcess(const daemonProcess&) = delete;
    daemonProcess& operator=(const daemonProcess&) = delete;
    ~daemonProcess() { stop(); }

    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnvironment = {}) {
        proc::spawnOptions o;
        o.program = program;
        o.args = args;
        o.newProcessGroup = true;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        o.environment = env;
        auto p = proc::spawn(o);
        if (!p) {
            ADD_FAILURE() << p.error().text();
            return false;
        }
        pid = *p;
        return true;
    }

    void stop() {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid, SIGKILL);  // anything it left in its group
        pid = -1;
    }
};

// An L2TP/IPsec exit to 198.51.100.1 from the first port of the range.
inline config::rule ipsecExit() {
    config::rule r;
    r.Mode = "l2tp";
    r.Network = "vpn";
    r.Server = "198.51.100.1";
    r.Peer = "198.51.100.1";
    r.PSK = "shared secret";
    r.LocalPort = 32213;
    return r;
}

// A strongswan.conf for charon with the plugins the connection needs and
// its log (written line by line, so a test can read it while charon runs).
inline std::string charonConf(const std::string& logPath) {
    return "charon {\n"
           "  load_modular = no\n"
           "  load = random nonce aes sha1 sha2 hmac gcm kdf openssl pem pkcs1 x509 pubkey kernel-netlink "
           "socket-default vici\n"
           "  install_routes = no\n"
           "  filelog { log { path = " +
           logPath + "\n default = 1\n flush_line = yes } }\n}\n";
}

// A VICI message as JSON: a text is a string, a list an array, a section an object.
inline nlohmann::json toJSON(const ppp::viciMessage& m) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : m) {
        switch (value.type) {
        case ppp::viciValue::kind::text: out[key] = value.text; break;
        case ppp::viciValue::kind::list: out[key] = value.items; break;
        case ppp::viciValue::kind::section: out[key] = toJSON(value.section); break;
        }
    }
    return out;
}

class ipsecKernel : public ktest::privateKernel {
protected:
    void SetUp() override {
        privateKernel::SetUp();
        std::filesystem::remove(std::string(ppp::viciSocketPath));
        std::filesystem::remove("/run/ovelix-last-ipsec-port");
        std::filesystem::remove(fakeLog);
        std::filesystem::remove_all(charonDir);
    }

    void TearDown() override {
        fake_.stop();
        charon_.stop();
        privateKernel::TearDown();
    }

    // The scripted server on /var/run/charon.vici (see testbed/bin/fake-vici).
    void startFake(const nlohmann::json& script) {
        writeScript(script);
        // A socket left by a daemon that had to be killed must not pass for
        // the new one's.
        std::filesystem::remove(std::string(ppp::viciSocketPath));
        ASSERT_TRUE(fake_.start(std::string(OVELIX_TESTBED_DIR) + "/bin/fake-vici",
                                {"--socket", std::string(ppp::viciSocketPath), "--script", fakeScript, "--log", fakeLog}));
        ASSERT_TRUE(waitForPath(std::string(ppp::viciSocketPath))) << "fake-vici did not listen";
    }
    static void writeScript(const nlohmann::json& script) { std::ofstream(fakeScript, std::ios::trunc) << script.dump(); }

    // What the fake server received: one object per packet.
    static std::vector<nlohmann::json> received() {
        std::vector<nlohmann::json> out;
        std::ifstream in(fakeLog);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // The names of the command requests received, in order.
    static std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& p : received())
            if (p["type"] == "request") out.push_back(p["name"]);
        return out;
    }

    // strongSwan's charon in this test's namespaces, its VICI socket at the
    // default path.
    void startCharon() {
        std::filesystem::create_directories(charonDir);
        std::ofstream(charonDir + "/strongswan.conf") << charonConf(charonDir + "/charon.log");
        ASSERT_TRUE(charon_.start(charonProgram, {}, {"STRONGSWAN_CONF=" + charonDir + "/strongswan.conf"}));
        ASSERT_TRUE(waitForPath(std::string(ppp::viciSocketPath))) << "charon did not listen";
    }
    static std::string charonLog() { return ktest::readText(charonDir + "/charon.log"); }

    daemonProcess fake_;
    daemonProcess charon_;
};

}  // namespace ovelix::itest
