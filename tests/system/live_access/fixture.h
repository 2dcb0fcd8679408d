// The router of one live-access test: a fresh network namespace with the LAN
// bridge br-lan (198.51.100.1/24), forwarding on, and a controller's access
// state started from a configuration the way the controller starts it (the
// configuration file written, hot list files prepared, rules started in the
// slots of their index, the main table and the LAN sets loaded in one batch).
// Optional hosts: LAN clients behind br-lan and the upstream "up"
// (192.0.2.2 on wan0, serving 203.0.113.10) with echo servers and a SOCKS
// node (the stand-in core on 192.0.2.2:1081).
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/command.h"
#include "config/config.h"
#include "config/mark_plan.h"
#include "controller/live_access.h"
#include "guard/write_config.h"
#include "render/nft_rules.h"
#include "runtime/conntrack.h"
#include "runtime/hot_lists.h"
#include "runtime/lan_sets.h"
#include "runtime/process_registry.h"

namespace ovelix::controller::fixture {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
inline const std::string core = "/usr/lib/ovelix/sing-box";
inline const std::string coreEvents = "/run/t/core-events.jsonl";
inline const std::string forwardText = "flush chain inet ovelix forward_redirect\n";

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shell script in the router; `ok` false when it failed.
struct shellRun {
    bool ok = false;
    std::string out;
};
inline shellRun sh(const std::string& script, std::chrono::milliseconds limit = 20s) {
    auto r = system::command("", "sh", {"-c", script}, limit);
    if (r) return {true, *r};
    return {false, r.error().text()};
}

inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline config::rule socksRule(const std::string& source, int port = 1081) {
    config::rule r;
    r.Source = source;
    r.Mode = "socks";
    r.DNS = "system";
    r.Server = "192.0.2.2";
    r.Port = port;
    return r;
}
inline config::rule directRule(const std::string& source) {
    config::rule r;
    r.Source = source;
    r.Mode = "direct";
    return r;
}
inline config::config withRules(std::vector<config::rule> rules) {
    config::config c;
    c.LAN = "br-lan";
    c.Rules = std::move(rules);
    return c;
}

// The worker's PID of a slot, or 0.
inline int workerPid(int slot) {
    auto e = runtime::registeredProcess(fmt::format("[::1]:{}", config::port(slot)));
    return e ? e->PID : 0;
}
inline bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The rules of a chain of table inet ovelix; nullopt when the chain is missing.
inline std::optional<std::string> chain(const std::string& name) {
    auto r = system::command("", "nft", {"list", "chain", "inet", "ovelix", name});
    if (!r) return std::nullopt;
    return *r;
}

// A tracked TCP flow from a LAN address carrying a slot's connection mark.
inline bool insertFlow(int slot, int sourcePort) {
    return sh(fmt::format("conntrack -I -p tcp -s 198.51.100.99 -d 203.0.113.99 --sport {} --dport 80 "
                          "--state ESTABLISHED -u ASSURED -t 600 -m {}",
                          sourcePort, config::accessFlowMark(slot)))
        .ok;
}
inline bool flowTracked(int slot) {
    auto marks = runtime::trackedSlots();
    return marks && marks->contains(config::accessFlowMark(slot));
}

class liveAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
        sysMounted = true;
        std::ofstream("/proc/sys/net/ipv6/conf/default/addr_gen_mode") << "1";
        std::ofstream("/run/test-ubus-state.json") << R"({"objects":{}})";
        for (const char* path : {"/etc/ovelix.json", "/etc/ovelix.json.valid", "/etc/ovelix-guard.json",
                                 "/etc/ovelix-guard.json.previous", "/run/ovelix-rule-sets", "/run/t"})
            fs::remove_all(path);
        fs::create_directories("/run/t");  // this test's own scratch files
        ::setenv("SINGBOX_STANDIN_EVENTS", coreEvents.c_str(), 1);
        auto up = sh("ip link set lo up && ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                     "ip link set br-lan up && sysctl -qw net.ipv4.ip_forward=1");
        ASSERT_TRUE(up.ok) << up.out;
    }

    void TearDown() override {
        unshadow();
        for (auto& r : access.rules) r->close();
        for (auto& r : access.retired) r->close();
        for (const auto& [key, entry] : runtime::registeredProcesses())
            if (auto w = runtime::adoptedProcess(key); w.stop) w.stop();
        sh("for n in $(ip netns list | cut -d' ' -f1); do "
           "for p in $(ip netns pids $n); do kill -9 $p; done; ip netns delete $n; done; true");
        if (sysMounted) ::umount2("/sys", MNT_DETACH);
    }

    // The controller's start for a configuration.
    void start(const config::config& c) {
        auto written = guard::writeConfig(c);
        ASSERT_TRUE(written) << written.error().text();
        auto hot = runtime::initializeHotLists(c);
        ASSERT_TRUE(hot) << hot.error().text();
        auto sets = runtime::lanSets(c);
        ASSERT_TRUE(sets) << sets.error().text();
        auto started = access.start(c);
        ASSERT_TRUE(started) << started.error().text();
        access.sets = *sets;
        auto loaded = system::command(render::nftRules(c) + *sets + forwardText, "nft", {"-f", "-"});
        ASSERT_TRUE(loaded) << loaded.error().text();
    }

    Status update(config::config c, const config::applyTargets& apply = {}) {
        c.apply = apply;
        return access.update(forwardText, c);
    }

    // Slot of the running rule of a source, or -1.
    int slotOf(const std::string& source) {
        for (const auto& r : access.rules)
            if (r->key.Source == source) return r->slot;
        return -1;
    }
    std::set<int> retiredSlots() {
        std::set<int> out;
        for (const auto& r : access.retired) out.insert(r->slot);
        return out;
    }

    // Hosts: LAN clients, the upstream with its servers and the SOCKS node.
    void addClient(const std::string& name, const std::string& address) {
        auto r = sh(fmt::format("{}/lan-client {} br-lan {}/24 198.51.100.1", hosts, name, address));
        ASSERT_TRUE(r.ok) << r.out;
    }
    void addUpstream() {
        auto r = sh(fmt::format("{}/upstream up wan0 192.0.2.1/24 192.0.2.2/24 203.0.113.10", hosts));
        ASSERT_TRUE(r.ok) << r.out;
        std::ofstream("/run/t/node.json") << R"({"inbounds":[{"tag":"node-in","type":"mixed","listen":"192.0.2.2",)"
                                           R"("listen_port":1081}],"outbounds":[{"tag":"direct","type":"direct"}],)"
                                           R"("route":{"rules":[{"inbound":["node-in"],"outbound":"direct"}]}})";
        // Bounded: whatever happens to the test, they end within two minutes.
        auto bg = sh(fmt::format(
            "ip netns exec up timeout 120 {0}/servers --ready /run/t/servers.ready tcp-echo:7 </dev/null "
            ">/run/t/servers.log 2>&1 & "
            "ip netns exec up env SINGBOX_STANDIN_EVENTS=/run/t/node-events.jsonl timeout 120 {1} run -c /run/t/node.json "
            "</dev/null >/run/t/node.log 2>&1 &",
            hosts, core));
        ASSERT_TRUE(bg.ok) << bg.out;
        ASSERT_TRUE(pollUntil([] { return fs::exists("/run/t/servers.ready"); })) << readFile("/run/t/servers.log");
        ASSERT_TRUE(pollUntil([] { return sh("ip netns exec up ss -Hltn 'sport = :1081' | grep -q LISTEN").ok; }))
            << readFile("/run/t/node.log");
    }

    // A stream from a client to the upstream echo server (through a SOCKS
    // proxy when probeOptions is "--socks HOST:PORT"): "one" is echoed now,
    // "two" once the gate file exists. Runs in the background.
    void holdStream(const std::string& client, const std::string& name, const std::string& probeOptions = "") {
        auto r = sh(fmt::format("(ip netns exec {0} {1}/probe {3} tcp-hold 203.0.113.10 7 /run/t/{2}.gate "
                                ">/run/t/{2}.out 2>&1; echo $? >/run/t/{2}.status) </dev/null >/dev/null 2>&1 &",
                                client, hosts, name, probeOptions));
        ASSERT_TRUE(r.ok) << r.out;
        ASSERT_TRUE(pollUntil([&] { return readFile("/run/t/" + name + ".out").starts_with("one\n"); }))
            << readFile("/run/t/" + name + ".out");
    }
    // Opens the gate and waits for the stream's end: its output and status.
    std::pair<std::string, std::string> finishStream(const std::string& name) {
        std::ofstream("/run/t/" + name + ".gate") << "";
        EXPECT_TRUE(pollUntil([&] { return !readFile("/run/t/" + name + ".status").empty(); }, 20s));
        return {readFile("/run/t/" + name + ".out"), readFile("/run/t/" + name + ".status")};
    }

    // Connections the access workers saw from a LAN address, by worker PID.
    std::vector<nlohmann::json> coreConnectionsFrom(const std::string& address) {
        std::vector<nlohmann::json> out;
        std::istringstream in(readFile(coreEvents));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || j.value("event", "") != "connection") continue;
            if (j.value("source", "").starts_with(address + ":")) out.push_back(j);
        }
        return out;
    }

    // Puts a program (a shell script) first on PATH until unshadow or the
    // end of the test.
    void shadow(const std::string& program, const std::string& script) {
        fs::create_directories("/run/t/bin");
        std::ofstream("/run/t/bin/" + program) << "#!/bin/sh\n" << script << "\n";
        fs::permissions("/run/t/bin/" + program, fs::perms::owner_all);
        if (savedPath.empty()) {
            savedPath = std::getenv("PATH");
            ::setenv("PATH", ("/run/t/bin:" + savedPath).c_str(), 1);
        }
    }
    void unshadow() {
        if (savedPath.empty()) return;
        ::setenv("PATH", savedPath.c_str(), 1);
        savedPath.clear();
        fs::remove_all("/run/t/bin");
    }

    liveAccess access;
    bool sysMounted = false;
    std::string savedPath;
};

}  // namespace ovelix::controller::fixture
