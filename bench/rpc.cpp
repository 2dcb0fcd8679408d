// The router RPC as rpcd runs it, one process per call: the wall time of
// `ovelix rpc list` (the floor of every call: process start, no lock, no
// configuration), of `rpc call get` and `rpc call editor` on a configuration
// at its limits (256 access rules, 256 nodes, 256 forwards) and of get with
// 64 PPP exits (one netifd status read each, through the ubus stand-in,
// which is a Python program: on a router ubus answers far faster), each in a
// sandboxed router with the package's plugin entry. The reply sizes are
// reported too: ubus bounds a message at about 1 MiB.
//
// The peak heap of the same calls is measured in this process (rpcCall in
// private mount and network namespaces of its own: tmpfs /run, an overlay
// on /etc, the stand-ins of testbed/bin first on PATH), counted by the
// benchmark's operator new.
//
// Needs root.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/init.h"
#include "peak_memory.h"
#include "private_router.h"
#include "in_router.h"
#include "store/rpc.h"
#include "support/management_files.h"
#include "support/sandbox.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string networkPackage(test::lanNetworkPackage);

// 256 rules through 256 proxy nodes and 256 forwards: every list at its limit.
config::config limitsConfig() {
    config::config c;
    c.LAN = "br-lan";
    c.Token = "benchmark-token";
    std::vector<config::rule> rules;
    for (int i = 0; i < 256; ++i) {
        config::node n;
        n.ID = fmt::format("n{}", i);
        n.Name = fmt::format("Proxy node {} <{}>", i, i);
        n.Mode = "sbp";
        n.Outbound = fmt::format(R"({{"type":"socks","server":"198.51.100.{}","server_port":{}}})", 1 + i % 250,
                                 1080 + i);
        c.Nodes.push_back(n);
        config::rule r;
        r.Source = fmt::format("10.0.{}.{}", i / 200, 1 + i % 200);
        r.Remark = fmt::format("device {}", i);
        r.Mode = "node";
        r.Node = n.ID;
        rules.push_back(r);
        config::forward f;
        f.ID = fmt::format("f{}", i);
        f.Name = fmt::format("forward {}", i);
        f.Port = 20000 + i;
        f.Node = n.ID;
        c.Forwards.push_back(f);
    }
    c.Rules = rules;
    return c;
}

// 64 access rules out through PPTP tunnels of their own.
config::config pppConfig() {
    config::config c;
    c.LAN = "br-lan";
    std::vector<config::rule> rules;
    for (int i = 0; i < 64; ++i) {
        config::rule r;
        r.Source = fmt::format("10.0.0.{}", 1 + i);
        r.Mode = "pptp";
        r.Network = fmt::format("vpn{}", i);
        r.Server = fmt::format("198.51.100.{}", 1 + i);
        r.Peer = r.Server;
        r.Username = "user";
        r.Password = "secret";
        rules.push_back(r);
    }
    c.Rules = rules;
    return c;
}

void runInRouter(benchmark::State& state, const std::string& command, const config::config* c) {
    test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    if (!router.writeFile("/etc/config/network", networkPackage) ||
        (c && !router.writeFile("/etc/ovelix.json", config::encodeConfigIndent(*c) + "\n", 0600)))
        return state.SkipWithError("router set-up failed");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t = bench::timedOutputInRouter(router, command);
        if (t.micros < 0) return state.SkipWithError("the call failed");
        state.SetIterationTime(double(t.micros) / 1e6);
        bytes = t.bytes;
    }
    state.counters["reply_kib"] = double(bytes) / 1024;
}

void rpcList(benchmark::State& state) { runInRouter(state, "/usr/libexec/rpcd/ovelix list", nullptr); }
void rpcGetAtLimits(benchmark::State& state) {
    const auto c = limitsConfig();
    runInRouter(state, "/usr/libexec/rpcd/ovelix call get </dev/null", &c);
}
void rpcEditorAtLimits(benchmark::State& state) {
    const auto c = limitsConfig();
    runInRouter(state, "/usr/libexec/rpcd/ovelix call editor </dev/null", &c);
}
void rpcGetWith64PPPExits(benchmark::State& state) {
    const auto c = pppConfig();
    runInRouter(state, "/usr/libexec/rpcd/ovelix call get </dev/null", &c);
}
BENCHMARK(rpcList)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rpcGetAtLimits)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rpcEditorAtLimits)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rpcGetWith64PPPExits)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- in this process

bool privateRouterFiles() {
    static int done = -1;
    if (done >= 0) return done == 1;
    done = 0;
    if (!bench::enterPrivateRouter(false)) return false;
    fs::create_directories("/etc/config");
    std::ofstream("/etc/config/network") << networkPackage;
    ::setenv("TESTBED_SYSLOG", "/run/syslog.log", 1);
    config::init();
    done = 1;
    return true;
}

void heapOfCall(benchmark::State& state, const char* method, const config::config& c) {
    if (!privateRouterFiles()) return state.SkipWithError("private namespaces need root");
    std::ofstream("/etc/ovelix.json", std::ios::trunc) << config::encodeConfigIndent(c) << "\n";
    std::size_t peak = 0, bytes = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto reply = store::rpcCall(method);
            bytes = store::replyLine(reply).size();
            if (!reply) state.SkipWithError(reply.error().text().c_str());
        });
    }
    state.counters["peak_heap_kib"] = double(peak) / 1024;
    state.counters["reply_kib"] = double(bytes) / 1024;
}

void heapOfGetAtLimits(benchmark::State& state) { heapOfCall(state, "get", limitsConfig()); }
void heapOfEditorAtLimits(benchmark::State& state) { heapOfCall(state, "editor", limitsConfig()); }
void heapOfGetWith64PPPExits(benchmark::State& state) { heapOfCall(state, "get", pppConfig()); }
BENCHMARK(heapOfGetAtLimits)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(heapOfEditorAtLimits)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(heapOfGetWith64PPPExits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
