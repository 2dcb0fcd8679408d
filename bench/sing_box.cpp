// Rendering cost of the proxy-core configuration: the controller renders one
// document per access rule and forward at start and on every live update, and
// the check mode renders the whole configuration at once.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/records.h"
#include "render/sing_box.h"

namespace {

using namespace ovelix;

config::config largeConfig(int rows, int listEntries) {
    config::config c;
    std::string list;
    for (int i = 0; i < listEntries; ++i) list += "site" + std::to_string(i) + ".example\n";
    c.RuleSets = {{"big", "Big", "text", list, "", "", false, "", 0}};
    c.BlockList = {"ads.example", "203.0.113.0/24"};
    std::vector<config::rule> rules;
    for (int i = 0; i < rows; ++i) {
        config::rule r;
        r.Source = fmt::format("2001:db8::{:x}", i + 1);
        r.Mode = "sbp";
        r.Outbound = R"({"type":"trojan","server":"trojan.example","server_port":443,"password":"p","tls":{"enabled":true,"server_name":"trojan.example"}})";
        r.Lists = config::listSelection{true, true, {{"big", "proxy"}}};
        rules.push_back(r);
    }
    c.Rules = rules;
    return c;
}

void BM_WholeConfiguration(benchmark::State& state) {
    const config::config c = largeConfig(int(state.range(0)), int(state.range(1)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto doc = render::singBox(c);
        if (!doc) state.SkipWithError(doc.error().text().c_str());
        bytes = doc ? doc->json.size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["document_bytes"] = double(bytes);
}
BENCHMARK(BM_WholeConfiguration)->Args({1, 1000})->Args({64, 1000})->Args({512, 10000})->Unit(benchmark::kMillisecond);

// What a live access worker renders: one rule, rule sets read from hot files.
void BM_OneWorkerInFileMode(benchmark::State& state) {
    config::config c = largeConfig(1, int(state.range(0)));
    c.fileRuleSets = true;
    for (auto _ : state) {
        auto doc = render::singBoxConfig(std::vector<int>{17}, std::nullopt, 0, c);
        if (!doc) state.SkipWithError(doc.error().text().c_str());
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_OneWorkerInFileMode)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
