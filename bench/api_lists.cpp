// The list resources of the HTTP management API in a sandboxed router, through
// the testbed's web front (lighttpd from a LAN host) with the controller
// running:
//   - GET nodes of 256 nodes: the time to the reply, and the peak resident
//     memory and CPU time of the CGI program (run by the testbed's peak-rss
//     inside the router with the CGI variables set);
//   - PATCH of one node's name in a 256-node list (controller running) and in
//     the largest configuration that passes (stopped: its 256 L2TP rules and
//     access points have no tunnels or radios here): the time to the reply,
//     split into the save and the CGI's own work. The save is timed as the
//     testbed's save-config saving the same kind of change (its reads of both
//     files included); the CGI's own work is the rest of the reply's time.
//     peak_rss_kib and cpu_ms count the children the program waited for (the
//     write's own-session child and the tools the save runs: nft, the uci
//     and ubus stand-ins); own_peak_rss_kib and own_cpu_ms are the
//     program's own processes alone.
//
// Needs root.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "largest_config.h"
#include "support/api_front.h"
#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;

const std::string authorization = "Authorization: Bearer bench-token";
const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";

config::config nodesConfig() {
    config::config c;
    c.Token = "bench-token";
    c.LAN = "br-lan";
    c.mutableRules().push_back(config::rule{});
    c.mutableRules().back().Source = "198.51.100.10";
    c.mutableRules().back().Mode = "direct";
    for (int i = 0; i < 256; ++i) {
        config::node n;
        n.ID = fmt::format("n{}", i);
        n.Name = fmt::format("节点 {}", i);
        n.Mode = "socks";
        n.Server = "192.0.2.2";
        n.Port = 1081;
        n.Username = "user";
        n.Password = "password";
        c.Nodes.push_back(n);
    }
    return c;
}

// A router with `c` installed, the controller started unless the
// configuration is disabled, and lighttpd answering the LAN host "client".
// The error, or "".
std::string prepare(const test::sandbox& router, const config::config& c) {
    if (!router.ok()) return "sandbox: " + router.openError();
    auto r = router.run("mkdir -p /run/t /etc/config && ip link add br-lan type bridge && "
                        "ip addr add 198.51.100.1/24 dev br-lan && ip link set br-lan up");
    if (r.status != 0) return "bridge: " + r.err;
    if (!router.writeFile("/etc/config/network", ptest::routerNetwork) ||
        !router.writeFile("/etc/config/firewall", ptest::routerFirewall) ||
        !router.writeFile("/etc/ovelix.json", config::encodeConfigIndent(c) + "\n", 0600))
        return "files";
    if (!c.Disabled) {
        if (router.run("/etc/init.d/ovelix start").status != 0 ||
            !test::pollRouter(router, "nft list table inet ovelix >/dev/null 2>&1 && [ -S /var/run/ovelix-access.sock ]",
                              30s))
            return "the controller did not start: " + router.run("logread | tail -5").out;
    }
    if (!router.addHost({.name = "client", .routerDevice = "lan1", .hostAddresses = {"198.51.100.20/24"},
                         .gateway = "198.51.100.1"}) ||
        router.run("ip link set lan1 master br-lan").status != 0)
        return "client";
    if (auto ok = test::startWebFront(router, {.addClient = false}); !ok) return ok.error().text();
    return "";
}

// One request through lighttpd: its status and seconds to the reply.
struct timed {
    int status = 0;
    double seconds = 0;
};
timed curlTimed(const test::sandbox& router, const std::string& method, const std::string& query,
                std::optional<std::string> body = std::nullopt) {
    test::curlRequest r{.method = method, .query = query, .headers = {authorization}, .body = std::move(body),
                        .options = {"-o", "/run/curl-reply", "-w", "%{http_code} %{time_total}"}, .limit = 120s};
    if (r.body) r.headers.push_back("Content-Type: application/json");
    auto out = test::runCurl(router, r);
    timed t;
    if (out.status != 0 || std::sscanf(out.out.c_str(), "%d %lf", &t.status, &t.seconds) != 2) return {};
    return t;
}

// `ovelix api` run by peak-rss inside the router: the peak KiB of the
// largest process (the program, its children and the tools they ran), the
// peak of the program's own processes alone and their CPU time (VmHWM and
// utime + stime, sampled while the request runs: the last sample of each is
// at most a few milliseconds before its end; 0 when a request ended before
// the first sample) and the CPU microseconds of all; nullopt when it failed.
struct usage {
    long kib = 0, ownKib = 0, micros = 0;
    double ownMillis = 0;
};
std::optional<usage> measured(const test::sandbox& router, const std::string& method, const std::string& query,
                              const std::string& body = "") {
    std::string env = fmt::format("env -i QUERY_STRING={} REQUEST_METHOD={} HTTP_AUTHORIZATION='Bearer bench-token' ",
                                  test::shellQuote(query), method);
    if (!router.writeFile("/run/rss-body", body)) return std::nullopt;
    if (!body.empty()) env += fmt::format("CONTENT_LENGTH={} ", body.size());
    // peak-rss gives its program the null device as input: the shell it
    // runs replaces itself by the request with the body as input.
    // Each sample: PID, VmHWM (KiB), utime and stime (clock ticks); the
    // last sample of each process counts.
    auto r = router.run(
        "rm -f /run/rss-stop; (while [ ! -e /run/rss-stop ]; do for p in $(pgrep -f '^/usr/bin/ovelix api'); do "
        "echo $p $(awk '/^VmHWM:/ {print $2}' /proc/$p/status) $(cut -d' ' -f14,15 /proc/$p/stat); done 2>/dev/null; "
        "done >/run/rss-own) & " +
            env + tools +
            "peak-rss /bin/sh -c 'exec /usr/bin/ovelix api </run/rss-body >/run/rss-reply'; "
            "touch /run/rss-stop; wait; "
            "awk -v hz=$(getconf CLK_TCK) 'NF == 4 {h[$1] = $2; c[$1] = $3 + $4} "
            "END {m = 0; t = 0; for (p in h) {if (h[p] > m) m = h[p]; t += c[p]} print m, t * 1000 / hz}' /run/rss-own",
        120s);
    int status = -1;
    usage u;
    double ownMs = 0;
    if (r.status != 0 ||
        std::sscanf(r.out.c_str(), "%d %ld %ld %ld %lf", &status, &u.kib, &u.micros, &u.ownKib, &ownMs) != 5 ||
        status != 0 || !router.readFile("/run/rss-reply").value_or("").starts_with("Status: 200 OK\r\n"))
        return std::nullopt;
    u.ownMillis = ownMs;
    return u;
}

void report(benchmark::State& state, const usage& u) {
    state.counters["peak_rss_kib"] = double(u.kib);
    if (u.ownKib > 0) {
        state.counters["own_peak_rss_kib"] = double(u.ownKib);
        state.counters["own_cpu_ms"] = u.ownMillis;
    }
    state.counters["cpu_ms"] = double(u.micros) / 1000;
}

void getNodes(benchmark::State& state) {
    test::sandbox router;
    if (auto e = prepare(router, nodesConfig()); !e.empty()) return state.SkipWithError(e.c_str());
    for (auto _ : state) {
        auto t = curlTimed(router, "GET", "resource=nodes");
        if (t.status != 200) return state.SkipWithError("GET nodes failed");
        state.SetIterationTime(t.seconds);
    }
    auto u = measured(router, "GET", "resource=nodes");
    if (!u) return state.SkipWithError("the measured request failed");
    report(state, *u);
    state.counters["reply_kib"] = double(router.readFile("/run/curl-reply").value_or("").size()) / 1024;
}

void patchOneNode(benchmark::State& state, const config::config& c) {
    test::sandbox router;
    if (auto e = prepare(router, c); !e.empty()) return state.SkipWithError(e.c_str());
    double replies = 0, saves = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        auto t = curlTimed(router, "PATCH", "resource=nodes&id=n7", fmt::format(R"({{"name":"patched {}"}})", round));
        if (t.status != 200)
            return state.SkipWithError(("PATCH failed: " + router.readFile("/run/curl-reply").value_or("")).c_str());
        state.SetIterationTime(t.seconds);
        replies += t.seconds;

        // The same change saved by itself.
        auto text = router.readFile("/etc/ovelix.json");
        if (!text) return state.SkipWithError("read the installed file");
        auto decoded = config::decodeConfig(*text);
        if (decoded.error) return state.SkipWithError(decoded.error->text().c_str());
        for (auto& n : decoded.value.Nodes)
            if (n.ID == "n7") n.Name = fmt::format("saved {}", round);
        if (!router.writeFile("/run/t/next.json", config::encodeConfigIndent(decoded.value) + "\n", 0600))
            return state.SkipWithError("next file");
        auto s = router.run("t0=$(date +%s%N); " + tools +
                                "save-config /etc/ovelix.json /run/t/next.json || exit 1; "
                                "t1=$(date +%s%N); echo $(( (t1 - t0) / 1000 ))",
                            120s);
        long micros = 0;
        if (s.status != 0 || std::sscanf(s.out.c_str(), "%ld", &micros) != 1)
            return state.SkipWithError(("save-config: " + s.err).c_str());
        saves += double(micros) / 1e6;
    }
    const double n = double(state.iterations());
    state.counters["reply_ms"] = replies / n * 1000;
    state.counters["save_ms"] = saves / n * 1000;
    state.counters["cgi_own_ms"] = (replies - saves) / n * 1000;
    auto u = measured(router, "PATCH", "resource=nodes&id=n7", R"({"name":"measured"})");
    if (!u) return state.SkipWithError("the measured request failed");
    report(state, *u);
    state.counters["file_kib"] = double(router.readFile("/etc/ovelix.json").value_or("").size()) / 1024;
}

void patchNodeOf256(benchmark::State& state) { patchOneNode(state, nodesConfig()); }
void patchNodeAtTheSizeLimit(benchmark::State& state) {
    auto c = bench::largestConfig();
    c.Disabled = true;
    c.Token = "bench-token";
    patchOneNode(state, c);
}

BENCHMARK(getNodes)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(patchNodeOf256)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(patchNodeAtTheSizeLimit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
