// What planning the forward listeners costs on a live update: every current
// listener is rendered again as a candidate to decide whether it is kept, so
// an update of a configuration with 256 forwards renders 256 documents.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/records.h"
#include "controller/live_forwards.h"

namespace {

using namespace ovelix;

config::config forwardsConfig(int count) {
    config::config c;
    c.LAN = "br-lan";
    config::node n;
    n.ID = "n1";
    n.Name = "n1";
    n.Mode = "socks";
    n.DNS = "system";
    n.Server = "192.0.2.2";
    n.Port = 1081;
    c.Nodes = {n};
    c.BlockList = {"ads.example", "203.0.113.0/24"};
    for (int i = 0; i < count; ++i) {
        config::forward f;
        f.ID = fmt::format("f{}", i);
        f.Name = f.ID;
        f.Port = 20000 + i;
        f.Node = "n1";
        f.DNS = "cloudflare_https";
        f.Lists = config::listSelection{true, true, {}};
        c.Forwards.push_back(f);
    }
    return c;
}

// A plan that keeps every listener (the common update: something else changed).
void BM_PlanKeepingEveryListener(benchmark::State& state) {
    const config::config c = forwardsConfig(int(state.range(0)));
    controller::liveForwards forwards;
    auto first = forwards.plan(c);
    if (!first) {
        state.SkipWithError(first.error().text().c_str());
        return;
    }
    forwards.listeners = *first;
    for (auto _ : state) {
        auto planned = forwards.plan(c);
        if (!planned || *planned != forwards.listeners) state.SkipWithError("not every listener was kept");
        benchmark::DoNotOptimize(planned);
    }
}
BENCHMARK(BM_PlanKeepingEveryListener)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ForwardDispatch(benchmark::State& state) {
    const config::config c = forwardsConfig(int(state.range(0)));
    std::vector<controller::forwardListenerPtr> listeners;
    for (int i = 0; i < int(c.Forwards.size()); ++i) {
        auto l = std::make_shared<controller::forwardListener>();
        l->Public = c.Forwards[std::size_t(i)];
        l->slot = i;
        l->done = runtime::newDoneEvent();
        listeners.push_back(l);
    }
    for (auto _ : state) benchmark::DoNotOptimize(controller::forwardDispatch(listeners));
}
BENCHMARK(BM_ForwardDispatch)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
