// What a save costs on a router, as testbed's save-config runs it (the
// process, both configuration reads, the save pipeline):
// - 256 access rules, one of them changed, with the controller running (the
//   live update over the access update socket);
// - the same with the controller stopped (check run, write, start until
//   table inet ovelix is loaded);
// - 32 PPP tunnels of which one changes its server, the controller running
//   (the locked road: dial lock, staging, down dial, UCI commit with its
//   reloads, dial chain, live update).
// Counters show the parts: a save that changes nothing and one configuration
// read, the check run and the service start alone, and the uci and ubus
// calls of a tunnel save with the cost of one uci call.
//
// The router is a sandboxed one (tests/support/sandbox.h) with the package's
// init script under the procd stand-in, the netifd and uci stand-ins and the
// built executable. Needs root.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "config/config_json.h"
#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

#include "direct_rules.h"
#include "in_router.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;
using bench::timedInRouter;

const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";
const std::string saveTool = tools + "save-config";
const std::string control = tools + "service-control";

// A router with br-lan, the small router's UCI packages, and two
// configurations a and b at /run/t/a.json and /run/t/b.json, a installed.
bool prepare(test::sandbox& router, const config::config& a, const config::config& b) {
    return router.ok() &&
           router.run("mkdir -p /run/t /etc/config && ip link add br-lan type bridge && "
                      "ip addr add 198.51.100.1/24 dev br-lan && ip link set br-lan up")
                   .status == 0 &&
           router.writeFile("/etc/config/network", ptest::routerNetwork) &&
           router.writeFile("/etc/config/firewall", ptest::routerFirewall) &&
           router.writeFile("/run/t/a.json", json::marshal(a), 0600) &&
           router.writeFile("/run/t/b.json", json::marshal(b), 0600) &&
           router.run("cp /run/t/a.json /etc/ovelix.json").status == 0;
}

bool startController(const test::sandbox& router) {
    return router.run("/etc/init.d/ovelix start").status == 0 &&
           test::pollRouter(router, "nft list table inet ovelix >/dev/null 2>&1 && [ -S /var/run/ovelix-access.sock ]",
                            30s);
}

// 256 direct rules; b moves rule 100 to another LAN address.
std::pair<config::config, config::config> manyRules() {
    config::config a = bench::directRules(256);
    config::config b = a;
    b.mutableRules()[100].Source = "10.0.9.1";
    return {a, b};
}

void saveRunningRoad256Rules(benchmark::State& state) {
    test::sandbox router;
    auto [a, b] = manyRules();
    if (!prepare(router, a, b) || !startController(router)) return state.SkipWithError("router set-up failed");
    const std::string next[] = {"/run/t/b.json", "/run/t/a.json"};
    int i = 0;
    for (auto _ : state) {
        const long us = timedInRouter(router, saveTool + " /etc/ovelix.json " + next[i++ % 2]);
        if (us < 0) return state.SkipWithError("the save failed");
        state.SetIterationTime(double(us) / 1e6);
    }
    // The same configuration again: process, reads, the controller's pass
    // over 256 unchanged rules.
    double unchanged = 0;
    for (int k = 0; k < 5; ++k) unchanged += double(timedInRouter(router, saveTool + " /etc/ovelix.json /etc/ovelix.json"));
    state.counters["unchanged_ms"] = unchanged / 5 / 1000;
    // One read and validation of the 256-rule file by a process of its own.
    double read = 0;
    for (int k = 0; k < 5; ++k) read += double(timedInRouter(router, "ovelix validate /etc/ovelix.json"));
    state.counters["validate_ms"] = read / 5 / 1000;
    router.run("/etc/init.d/ovelix stop");
}
BENCHMARK(saveRunningRoad256Rules)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void saveStoppedRoad256Rules(benchmark::State& state) {
    test::sandbox router;
    auto [a, b] = manyRules();
    if (!prepare(router, a, b)) return state.SkipWithError("router set-up failed");
    const std::string next[] = {"/run/t/b.json", "/run/t/a.json"};
    int i = 0;
    double check = 0, start = 0;
    for (auto _ : state) {
        const std::string to = next[i++ % 2];
        const long us = timedInRouter(router, saveTool + " /etc/ovelix.json " + to);
        if (us < 0) return state.SkipWithError("the save failed");
        state.SetIterationTime(double(us) / 1e6);
        // Untimed: the parts alone, and the service stopped again.
        state.PauseTiming();
        check += double(timedInRouter(router, "ovelix check " + to));
        if (timedInRouter(router, control + " stop 40000 5") < 0) return state.SkipWithError("no stop");
        start += double(timedInRouter(router, control + " start 5 1000"));
        if (timedInRouter(router, control + " stop 40000 5") < 0) return state.SkipWithError("no stop");
        state.ResumeTiming();
    }
    state.counters["check_ms"] = benchmark::Counter(check / 1000, benchmark::Counter::kAvgIterations);
    state.counters["start_ms"] = benchmark::Counter(start / 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(saveStoppedRoad256Rules)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// 32 PPTP nodes t1..t32; b gives t10 another server.
std::pair<config::config, config::config> manyTunnels() {
    config::config a;
    a.LAN = "br-lan";
    a.Rules = std::vector<config::rule>{};
    for (int i = 1; i <= 32; ++i) {
        config::node n;
        n.ID = fmt::format("t{}", i);
        n.Name = n.ID;
        n.Mode = "pptp";
        n.Network = n.ID;
        n.Server = n.Peer = fmt::format("192.0.2.{}", 100 + i);
        n.Username = "u";
        n.Password = "p";
        a.Nodes.push_back(n);
    }
    config::config b = a;
    b.Nodes[9].Server = b.Nodes[9].Peer = "192.0.2.200";
    return {a, b};
}

void saveLockedRoad32Tunnels(benchmark::State& state) {
    test::sandbox router;
    auto [a, b] = manyTunnels();
    if (!prepare(router, a, b) || !startController(router)) return state.SkipWithError("router set-up failed");
    const std::string next[] = {"/run/t/b.json", "/run/t/a.json"};
    int i = 0;
    double uci = 0, ubus = 0;
    for (auto _ : state) {
        const long us = timedInRouter(router, "UCI_STANDIN_LOG=/run/t/calls UBUS_STANDIN_LOG=/run/t/calls " + saveTool +
                                                  " /etc/ovelix.json " + next[i++ % 2]);
        if (us < 0) return state.SkipWithError("the save failed");
        state.SetIterationTime(double(us) / 1e6);
        state.PauseTiming();
        uci += std::strtod(router.run("grep -c '\"tool\": *\"uci\"' /run/t/calls").out.c_str(), nullptr);
        ubus += std::strtod(router.run("grep -c '\"tool\": *\"ubus\"' /run/t/calls").out.c_str(), nullptr);
        router.run("rm -f /run/t/calls");
        state.ResumeTiming();
    }
    state.counters["uci_calls"] = benchmark::Counter(uci, benchmark::Counter::kAvgIterations);
    state.counters["ubus_calls"] = benchmark::Counter(ubus, benchmark::Counter::kAvgIterations);
    double one = 0;
    for (int k = 0; k < 10; ++k) one += double(timedInRouter(router, "uci -q get network.t1.proto"));
    state.counters["uci_call_ms"] = one / 10 / 1000;
    router.run("/etc/init.d/ovelix stop");
}
BENCHMARK(saveLockedRoad32Tunnels)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
