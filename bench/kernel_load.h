// The kernel side of a render benchmark: loads a rendered nftables script in
// one `nft -f` batch inside a fresh private network namespace per iteration,
// and reports its command count and the share the render took of one load.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "system/command.h"

namespace ovelix::bench {

inline void measureKernelLoad(benchmark::State& state, const std::function<std::string()>& render) {
    auto started = std::chrono::steady_clock::now();
    const std::string script = render();
    const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double loadSeconds = 0;
    for (auto _ : state) {
        started = std::chrono::steady_clock::now();
        Result<std::string> loaded =
            system::command(script, "unshare", {"--net", "nft", "-f", "-"}, std::chrono::minutes(5));
        loadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!loaded) {
            state.SkipWithError(loaded.error().text().substr(0, 400).c_str());
            return;
        }
    }
    const double perLoad = loadSeconds / double(state.iterations());
    state.counters["commands"] = double(std::count(script.begin(), script.end(), '\n'));
    state.counters["render_share_pct"] = 100.0 * renderSeconds / perLoad;
}

}  // namespace ovelix::bench
