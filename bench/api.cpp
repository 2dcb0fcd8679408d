// The HTTP management API as a router's clients meet it, in a sandboxed
// router:
//   - GET status requests per second through the testbed's web front
//     (lighttpd, each request one run of the CGI program under the uhttpd
//     environment wrapper), from a LAN host: one client on one keep-alive
//     connection, then four at once; with a controller running (the fake
//     controller under the procd stand-in, its table loaded) and without.
//     Every status request asks procd for the controller through the ubus
//     stand-in (a Python program; OpenWrt's ubus answers far faster) and
//     runs nft, so the figures are a floor for a router, not a ceiling.
//   - CPU time (user + system, the program and the children it waited for)
//     and peak resident memory of one status request and of GET config on
//     the largest configuration that passes, the program run by the
//     testbed's peak-rss inside the router with the CGI variables set.
//
// Needs root.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "largest_config.h"
#include "support/api_front.h"
#include "support/management_files.h"
#include "support/sandbox.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;

const std::string plainFile = R"({"token":"bench-token","lan":"br-lan","rules":[]})";

// The fake controller as the service ovelix: version 0.10.1, its table
// loaded while it runs.
bool startController(const test::sandbox& router) {
    const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";
    return router.run("install -m 0755 " + tools + "fake-controller /usr/bin/fake-ovelix && "
                      "sed -i 's|^PROG=.*|PROG=/usr/bin/fake-ovelix|' /etc/init.d/ovelix && "
                      "/etc/init.d/ovelix start")
                   .status == 0 &&
           test::pollRouter(router, "nft list table inet ovelix >/dev/null 2>&1");
}

// `clients` curl processes at once on the LAN host, each sending `each`
// status requests over one keep-alive connection. The microseconds all took
// and how many were answered 200.
struct burst {
    long micros = -1;
    int ok = 0;
};
burst statusBurst(const test::sandbox& router, int clients, int each) {
    std::string urls;
    for (int i = 0; i < each; ++i) urls += " -o /dev/null " + test::apiURL({}, "resource=status");
    const std::string one = "curl -s -H 'Authorization: Bearer bench-token' -w '%{http_code}\\n'" + urls;
    std::string script = "t0=$(date +%s%N); ";
    for (int c = 0; c < clients; ++c) script += one + " >/tmp/burst." + std::to_string(c) + " & ";
    script += "wait; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 )) $(cat /tmp/burst.* | grep -c '^200$')";
    auto r = router.runOn("client", script, 300s);
    burst b;
    if (r.status != 0 || std::sscanf(r.out.c_str(), "%ld %d", &b.micros, &b.ok) != 2) {
        std::fprintf(stderr, "burst failed: %s%s\n", r.out.c_str(), r.err.c_str());
        return {};
    }
    return b;
}

void statusThroughLighttpd(benchmark::State& state, int clients, bool controller) {
    test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    if (!router.writeFile("/etc/ovelix.json", plainFile, 0600)) return state.SkipWithError("configuration");
    if (auto ok = test::startWebFront(router); !ok) return state.SkipWithError(ok.error().text().c_str());
    if (controller && !startController(router)) return state.SkipWithError("controller did not start");
    constexpr int each = 50;
    double requests = 0, seconds = 0;
    for (auto _ : state) {
        auto b = statusBurst(router, clients, each);
        if (b.micros < 0 || b.ok != clients * each) return state.SkipWithError("requests failed");
        state.SetIterationTime(double(b.micros) / 1e6);
        requests += clients * each;
        seconds += double(b.micros) / 1e6;
    }
    state.counters["requests_per_second"] = requests / seconds;
}

void statusOneClientControllerUp(benchmark::State& s) { statusThroughLighttpd(s, 1, true); }
void statusOneClientControllerDown(benchmark::State& s) { statusThroughLighttpd(s, 1, false); }
void statusFourClientsControllerUp(benchmark::State& s) { statusThroughLighttpd(s, 4, true); }
void statusFourClientsControllerDown(benchmark::State& s) { statusThroughLighttpd(s, 4, false); }
BENCHMARK(statusOneClientControllerUp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(statusOneClientControllerDown)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(statusFourClientsControllerUp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(statusFourClientsControllerDown)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- one request

// With `quietUbus`, ubus is a shell script that answers {} at once, so that
// the figures are the program's own and nft's.
void oneRequest(benchmark::State& state, const std::string& file, const std::string& token, const char* query,
                bool quietUbus = false) {
    test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    if (!router.writeFile("/etc/ovelix.json", file, 0600) ||
        !router.writeFile("/etc/config/network", test::lanNetworkPackage))
        return state.SkipWithError("configuration");
    if (quietUbus && (!router.writeFile("/run/quiet-ubus", "#!/bin/sh\necho '{}'\n", 0755) ||
                      router.run("ln -sfn /run/quiet-ubus /bin/ubus").status != 0))
        return state.SkipWithError("ubus");
    const std::string request =
        fmt::format("env -i QUERY_STRING={} REQUEST_METHOD=GET HTTP_AUTHORIZATION='Bearer {}' ", query, token);
    // The reply is a success, and its size.
    auto reply = router.run(request + "/usr/bin/ovelix api >/run/reply; head -c 15 /run/reply; wc -c </run/reply", 120s);
    if (!reply.out.starts_with("Status: 200 OK\r"))
        return state.SkipWithError(("the request failed: " + reply.out.substr(0, 200)).c_str());
    const double replyKiB = std::stod(reply.out.substr(15)) / 1024;
    const std::string command = request + OVELIX_BINARY_DIR + "/testbed/peak-rss /usr/bin/ovelix api";
    long peak = 0, cpu = 0;
    for (auto _ : state) {
        auto r = router.run(command, 120s);
        int status = -1;
        long kib = 0, micros = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%d %ld %ld", &status, &kib, &micros) != 3 || status != 0)
            return state.SkipWithError(("the request failed: " + r.out + r.err).c_str());
        state.SetIterationTime(double(micros) / 1e6);
        peak = std::max(peak, kib);
        cpu += micros;
    }
    state.counters["peak_rss_kib"] = double(peak);
    state.counters["cpu_ms"] = double(cpu) / 1000 / double(state.iterations());
    state.counters["file_kib"] = double(file.size()) / 1024;
    state.counters["reply_kib"] = replyKiB;
}

void oneStatusRequest(benchmark::State& state) { oneRequest(state, plainFile, "bench-token", "resource=status"); }
void oneStatusRequestQuietUbus(benchmark::State& state) {
    oneRequest(state, plainFile, "bench-token", "resource=status", true);
}
void getConfigAtTheSizeLimit(benchmark::State& state) {
    const auto c = bench::largestConfig();
    oneRequest(state, config::encodeConfigIndent(c) + "\n", c.Token, "resource=config");
}
void getConfigAtTheSizeLimitQuietUbus(benchmark::State& state) {
    const auto c = bench::largestConfig();
    oneRequest(state, config::encodeConfigIndent(c) + "\n", c.Token, "resource=config", true);
}
BENCHMARK(oneStatusRequest)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(oneStatusRequestQuietUbus)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(getConfigAtTheSizeLimit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(getConfigAtTheSizeLimitQuietUbus)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
