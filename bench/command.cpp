// Cost of one short external command through the runner (spawn, feed,
// collect, reap), the unit that every nft, ip and conntrack call pays.
#include <benchmark/benchmark.h>

#include "system/command.h"

static void BM_CommandTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto r = ovelix::system::command("", "/bin/true", {});
        if (!r) state.SkipWithError(r.error().text().c_str());
    }
}
BENCHMARK(BM_CommandTrue);

static void BM_CommandCatInput(benchmark::State& state) {
    std::string input(std::size_t(state.range(0)), 'x');
    for (auto _ : state) {
        auto r = ovelix::system::command(input, "/bin/cat", {});
        if (!r || r->size() != input.size()) state.SkipWithError("cat lost bytes");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CommandCatInput)->Arg(4096)->Arg(1 << 20);
