// Render time and size of the leak-protection guard for a configuration at
// its limits (256 access rules, each the wireless source of one of 256
// access points and a PPTP exit of its own), and the time the kernel takes
// to load that script in one `nft -f` batch inside a private network
// namespace, side by side.
#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/derived.h"
#include "guard/guard.h"
#include "kernel_load.h"

namespace {

using namespace ovelix;

struct maximal {
    config::config c;
    guard::wirelessEntries wireless;
    std::string lanSets;
};

maximal maximalGuard() {
    maximal m;
    m.c.LAN = "br-lan";
    std::vector<config::rule>& rules = m.c.mutableRules();
    for (int i = 0; i < 256; ++i) {
        config::wirelessRule w;
        w.ID = fmt::format("w{}", i);
        w.Section = fmt::format("ap{}", i);
        w.Bridge = "br-lan";
        m.c.Wireless.push_back(w);
        const std::string source = "wifi:ap" + config::wirelessNetwork(w.Section).substr(2);
        m.wireless[source] = fmt::format("phy{}-ap{}", i / 16, i % 16);
        config::rule r;
        r.Source = source;
        r.Mode = "pptp";
        r.Network = fmt::format("vpn{}", i);
        r.Server = "vpn.example";
        rules.push_back(r);
    }
    m.lanSets = "flush set inet ovelix lan4\nadd element inet ovelix lan4 { ";
    for (int i = 0; i < 16; ++i) m.lanSets += fmt::format("{}198.18.{}.0/24", i ? ", " : "", i);
    m.lanSets += " }\nflush set inet ovelix lan6\nadd element inet ovelix lan6 { 2001:db8:1::/64 }\n";
    return m;
}

std::size_t lines(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

void BM_GuardRulesMaximal(benchmark::State& state) {
    const maximal m = maximalGuard();
    std::string script;
    for (auto _ : state) {
        script = guard::guardRules(m.wireless, m.lanSets, m.c);
        benchmark::DoNotOptimize(script.data());
    }
    state.counters["bytes"] = double(script.size());
    state.counters["commands"] = double(lines(script));
}
BENCHMARK(BM_GuardRulesMaximal)->Unit(benchmark::kMicrosecond);

void BM_GuardKernelLoadMaximal(benchmark::State& state) {
    const maximal m = maximalGuard();
    bench::measureKernelLoad(state, [&] { return guard::guardRules(m.wireless, m.lanSets, m.c); });
}
BENCHMARK(BM_GuardKernelLoadMaximal)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
