// A probe of a proxy node, as the router RPC runs one: the wall time of the
// whole probe and its parts (the temporary core's start: port, configuration,
// directory, spawn; the readiness wait until the core accepts; curl against
// the plain site through it; the teardown: core killed and reaped, directory
// removed), the peak heap of the probe in this process and the peak
// resident memory of a process that runs one probe (testbed's run-probe).
//
// The proxy core is the testbed's stand-in (Python), both as the temporary
// core and as the node; the real core starts and answers faster. Needs
// root: private mount and network namespaces (tmpfs /run, overlays on /etc
// and /usr), the content hosts in an upstream namespace, all ended at exit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/process.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "fixtures/nodes.h"
#include "private_router.h"
#include "store/probe.h"
#include "support/content_hosts.h"
#include "support/sandbox.h"
#include "system/command.h"

#include "peak_memory.h"

namespace {

using namespace ovelix;
using clock_type = std::chrono::steady_clock;

std::string hostOf(std::string_view url) {
    auto start = url.find("://") + 3;
    return std::string(url.substr(start, url.find('/', start) - start));
}

bool sh(const std::string& script) {
    auto r = system::command("", "sh", {"-c", script}, std::chrono::seconds(30));
    if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return bool(r);
}

config::config probeConfig() {
    config::config c;
    c.LAN = "br-lan";
    c.Nodes.push_back(fixtures::socksNode("n1", 1080, "203.0.113.80"));
    return c;
}

// The router once per process: the content hosts serving the sites by name,
// the node beside them.
bool routerReady() {
    static const bool ready = [] {
        if (!bench::enterPrivateRouter(true)) return false;
        const std::string plain = hostOf(store::plainEchoSite), json = hostOf(store::jsonEchoSite);
        if (!sh("ip link set lo up") || !sh(test::content::startScript(plain + " " + json))) return false;
        const std::string dns = "/run/bench-dns.json";
        if (!sh(fmt::format(R"(printf '127.0.0.1 localhost\n203.0.113.80 {0} {1}\n' > /etc/hosts
printf '{{"{0}":"203.0.113.80","{1}":"203.0.113.80"}}' > {2}
echo '{{"routes":{{"/":{{"echo":"text"}},"/json":{{"echo":"json"}}}}}}' > {3}
cat > /run/bench-node.json <<'NODE'
{{"inbounds":[{{"tag":"in","type":"mixed","listen":"203.0.113.80","listen_port":1080}}],
 "outbounds":[{{"tag":"direct","type":"direct"}}],"route":{{"rules":[{{"inbound":["in"],"outbound":"direct"}}]}}}}
NODE
SINGBOX_STANDIN_DNS={2} ip netns exec content setsid timeout 600 /usr/lib/ovelix/sing-box run -c /run/bench-node.json \
    </dev/null >/dev/null 2>&1 &
n=0; until ip netns exec content ss -Hltn 'sport = :1080' | grep -q LISTEN; do
    n=$((n + 1)); [ $n -lt 200 ] || exit 1; sleep 0.05; done)",
                            plain, json, dns, test::content::script)))
            return false;
        ::setenv("SINGBOX_STANDIN_DNS", dns.c_str(), 1);
        std::atexit([] {
            (void)system::command("", "sh",
                                  {"-c", test::content::stopScript() + "\npkill -f /run/bench-node.json; true"});
        });
        return true;
    }();
    return ready;
}

double millis(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void probeOfAProxyNodeInParts(benchmark::State& state) {
    if (!routerReady()) {
        state.SkipWithError("no private router (needs root)");
        return;
    }
    const config::config c = probeConfig();
    const config::rule exit = config::nodeRule(c.Nodes[0]);
    double start = 0, ready = 0, curl = 0, teardown = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now(), t1 = t0, t2 = t0, t3 = t0;
        bool ok = false;
        {
            store::cleanupStack cleanups;
            auto core = store::startProbeCore(exit, {}, 0, c, cleanups);
            t1 = clock_type::now();
            if (core) {
                (void)store::awaitProbeCore(core->port);
                t2 = clock_type::now();
                store::probeResult result;
                auto outcome = store::probeWeb({std::string(store::plainEchoSite)},
                                               fmt::format("http://127.0.0.1:{}", core->port), "", result, nullptr);
                ok = !outcome.error;
                t3 = clock_type::now();
            }
        }
        auto t4 = clock_type::now();
        if (!ok) {
            state.SkipWithError("the probe failed");
            return;
        }
        start += millis(t1 - t0);
        ready += millis(t2 - t1);
        curl += millis(t3 - t2);
        teardown += millis(t4 - t3);
        state.SetIterationTime(std::chrono::duration<double>(t4 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["core_start_ms"] = start / n;
    state.counters["readiness_ms"] = ready / n;
    state.counters["curl_ms"] = curl / n;
    state.counters["teardown_ms"] = teardown / n;
}
BENCHMARK(probeOfAProxyNodeInParts)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void runProbeOfAProxyNode(benchmark::State& state) {
    if (!routerReady()) {
        state.SkipWithError("no private router (needs root)");
        return;
    }
    const config::config c = probeConfig();
    std::size_t peak = 0;
    for (auto _ : state) {
        bool ok = false;
        peak = std::max(peak, bench::peakHeapOf([&] {
            auto r = store::runProbe("node", "n1", c);
            ok = r.isObject() && r.asObject().at("ok") == json::Value(true);
        }));
        if (!ok) {
            state.SkipWithError("the probe failed");
            return;
        }
    }
    state.counters["peak_heap_kib"] = double(peak) / 1024;

    // One probe in a process of its own, as the RPC runs it.
    if (!sh("printf '%s' " + test::shellQuote(config::encodeConfigIndent(c)) + " > /etc/ovelix.json")) return;
    proc::runOptions run;
    run.program = std::string(OVELIX_BINARY_DIR) + "/testbed/run-probe";
    run.args = {"node", "n1"};
    run.separateStderr = true;
    run.limit = std::chrono::seconds(60);
    ::setenv("RUN_PROBE_PEAK", "1", 1);
    auto ran = proc::runCaptured(run);
    ::unsetenv("RUN_PROBE_PEAK");
    long kib = 0;
    if (ran && std::sscanf(ran->errorOutput.c_str(), "peak_kib %ld", &kib) == 1)
        state.counters["process_peak_rss_kib"] = double(kib);
}
BENCHMARK(runProbeOfAProxyNode)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
