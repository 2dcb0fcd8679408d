// How long a service start takes on a router, from `/etc/init.d/ovelix
// start` until table inet ovelix is in the kernel, as startService sees it
// (it gives up after 25 polls 200 ms apart, about 5 s), with 1 and with 64
// access rules; and the orderly stop until the runtime lock is free.
//
// The router is a sandboxed one (tests/support/sandbox.h) with the package's
// init script under the procd stand-in and the built executable as
// /usr/bin/ovelix; the helpers run inside it through testbed's
// service-control, polling every 5 ms instead of 200 ms (1000 times: the
// same 5 s) so that the figure is not rounded to the poll. Needs root.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json_record.h"
#include "config/config_json.h"
#include "support/sandbox.h"

#include "direct_rules.h"
#include "in_router.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;
using bench::directRules;
using bench::timedInRouter;

const std::string control = std::string(OVELIX_BINARY_DIR) + "/testbed/service-control";

void serviceStartUntilTableLoaded(benchmark::State& state) {
    const int rules = int(state.range(0));
    test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    if (router.run("ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                   "ip link set br-lan up")
            .status != 0 ||
        !router.writeFile("/etc/ovelix.json", json::marshal(directRules(rules)), 0600))
        return state.SkipWithError("router set-up failed");
    double stopMs = 0;
    for (auto _ : state) {
        const long start = timedInRouter(router, control + " start 5 1000");
        if (start < 0) return state.SkipWithError("the service did not start");
        state.SetIterationTime(double(start) / 1e6);
        const long stop = timedInRouter(router, control + " stop 40000 5");
        if (stop < 0) return state.SkipWithError("the service did not stop");
        stopMs += double(stop) / 1000;
    }
    state.counters["stop_ms"] = benchmark::Counter(stopMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(serviceStartUntilTableLoaded)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
