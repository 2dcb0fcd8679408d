// Rendering cost of the proxy-core configuration: the controller renders one
// document per access rule and forward at start and on every live update, and
// the check mode renders the whole configuration at once.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/destination_sets.h"
#include "config/records.h"
#include "config/validate.h"
#include "peak_memory.h"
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

// The largest configuration validation accepts for the proxy core: 256 access
// rules and 256 forwards, each proxied and binding all 64 rule sets, which
// fill the 8 MiB total (text lists or source JSON); full fixed lists.
config::config largestValid(bool sourceJSON) {
    config::config c;
    c.LAN = "br-lan";
    const std::size_t perSet = config::maxTotalContentBytes / config::maxDestinationSets;
    for (std::size_t s = 0; s < config::maxDestinationSets; ++s) {
        std::string list;
        if (sourceJSON) {
            // As small rules as the format has.
            list = R"({"version":3,"rules":[{"port":[1]})";
            while (list.size() + 40 < perSet) list += R"(,{"port":[1]})";
            list += "]}";
        } else {
            for (std::size_t i = 0; list.size() + 40 < perSet; ++i) list += fmt::format("host{}-{}.example.com\n", s, i);
        }
        c.RuleSets.push_back({"s" + std::to_string(s), "Set " + std::to_string(s), sourceJSON ? "json" : "text", list, "",
                              "", false, "", 0});
    }
    for (int i = 0; i < 256; ++i) {
        c.BlockList.push_back(fmt::format("block{}.example", i));
        c.DirectList.push_back(fmt::format("198.51.{}.0/24", i));
    }
    const char* actions[] = {"proxy", "direct", "block"};
    config::listSelection lists{true, true, {}};
    for (std::size_t s = 0; s < config::maxDestinationSets; ++s) lists.Rules.push_back({"s" + std::to_string(s), actions[s % 3]});
    for (int i = 0; i < 256; ++i) {
        config::node n;
        n.ID = fmt::format("n{}", i);
        n.Name = fmt::format("Node {}", i);
        n.Mode = "sbp";
        n.Outbound = R"({"type":"trojan","server":"trojan.example","server_port":443,"password":"p","tls":{"enabled":true,"server_name":"trojan.example"}})";
        c.Nodes.push_back(n);
        config::rule r;
        r.Source = fmt::format("192.168.{}.{}", i / 200 + 1, i % 200 + 1);
        r.Mode = "node";
        r.Node = n.ID;
        r.DNS = "cloudflare_https";
        r.Lists = lists;
        c.mutableRules().push_back(r);
        config::forward f;
        f.ID = fmt::format("f{}", i);
        f.Name = fmt::format("Forward {}", i);
        f.Port = 20000 + i;
        f.Node = n.ID;
        f.DNS = "cloudflare_https";
        f.Lists = lists;
        c.Forwards.push_back(f);
    }
    return c;
}

void BM_LargestValidConfigurationPeak(benchmark::State& state) {
    const config::config c = largestValid(state.range(0) != 0);
    if (auto st = config::validate(c); !st) {
        state.SkipWithError(st.error().text().c_str());
        return;
    }
    std::size_t bytes = 0, peak = 0;
    for (auto _ : state) {
        peak = ovelix::bench::peakHeapOf([&] {
            auto doc = render::singBox(c);
            if (!doc) state.SkipWithError(doc.error().text().c_str());
            bytes = doc ? doc->json.size() : 0;
        });
    }
    state.counters["document_bytes"] = double(bytes);
    state.counters["peak_heap_bytes"] = double(peak);
    state.counters["peak_per_document_byte"] = double(peak) / double(bytes);
}
// Argument 0: the rule sets are text lists; 1: source JSON.
BENCHMARK(BM_LargestValidConfigurationPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Two rule sets of 4 MiB, each one rule (a logical rule around all the
// small ones, argument 0, or one rule of two million ports, 1), bound by
// every row: a rule is written from its bytes, however large.
void BM_OneRulePerSetPeak(benchmark::State& state) {
    config::config c = largestValid(true);
    const bool ports = state.range(0) != 0;
    c.RuleSets.resize(2);
    for (auto& set : c.RuleSets) {
        std::string content = ports ? R"({"version":3,"rules":[{"port":[1)"
                                    : R"({"version":3,"rules":[{"type":"logical","mode":"and","rules":[{"port":[1]})";
        while (content.size() < config::maxSetContentBytes - 64) content += ports ? ",1" : R"(,{"port":[1]})";
        content += "]}]}";
        set.Content = content;
    }
    for (auto& r : c.mutableRules()) r.Lists->Rules = {{"s0", "proxy"}, {"s1", "direct"}};
    for (auto& f : c.Forwards) f.Lists->Rules = {{"s0", "proxy"}, {"s1", "direct"}};
    if (auto st = config::validate(c); !st) {
        state.SkipWithError(st.error().text().c_str());
        return;
    }
    std::size_t bytes = 0, peak = 0;
    for (auto _ : state) {
        peak = ovelix::bench::peakHeapOf([&] {
            auto doc = render::singBox(c);
            if (!doc) state.SkipWithError(doc.error().text().c_str());
            bytes = doc ? doc->json.size() : 0;
        });
    }
    state.counters["document_bytes"] = double(bytes);
    state.counters["peak_heap_bytes"] = double(peak);
    state.counters["peak_per_document_byte"] = double(peak) / double(bytes);
}
BENCHMARK(BM_OneRulePerSetPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
