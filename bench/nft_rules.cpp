// Render time and size of the runtime table for a maximal configuration, and
// the time the kernel takes to load that script in one `nft -f` batch inside a
// private network namespace. Rendering should stay a small share of the load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kernel_load.h"
#include "render/nft_rules.h"

namespace {

using namespace ovelix;

// 256 PPP rules, each applying the 256-entry block and direct lists.
config::config maximalConfig() {
    config::config c;
    c.LAN = "br-lan";
    for (int i = 0; i < 256; ++i) {
        c.BlockList.push_back(fmt::format("198.51.{}.0/24", i));
        c.DirectList.push_back(fmt::format("2001:db8:{:x}::/48", i));
    }
    std::vector<config::rule>& rules = c.mutableRules();
    for (int i = 0; i < 256; ++i) {
        config::rule r;
        r.Source = fmt::format("192.0.{}.{}", i / 250 + 2, i % 250 + 1);
        r.Mode = i % 2 == 0 ? "pptp" : "l2tp";
        r.DNS = i % 3 == 0 ? "direct" : "";
        r.Server = "vpn.example";
        r.Peer = fmt::format("203.0.113.{}", i % 250 + 1);
        rules.push_back(r);
    }
    return c;
}

std::size_t lines(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

void BM_RenderMaximal(benchmark::State& state) {
    const config::config c = maximalConfig();
    std::string script;
    for (auto _ : state) {
        script = render::nftRules(c);
        benchmark::DoNotOptimize(script.data());
    }
    state.counters["bytes"] = double(script.size());
    state.counters["commands"] = double(lines(script));
}
BENCHMARK(BM_RenderMaximal)->Unit(benchmark::kMillisecond);

void BM_KernelLoadMaximal(benchmark::State& state) {
    const config::config c = maximalConfig();
    bench::measureKernelLoad(state, [&] { return render::nftRules(c); });
}
BENCHMARK(BM_KernelLoadMaximal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
