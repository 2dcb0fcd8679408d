// Parsing, validation and compilation of destination lists at their limits:
// a text list of 100000 entries, 4 MiB sets, 64 sets filling the 8 MiB total,
// and the rules of a row binding 64 sets.
#include <string>

#include <benchmark/benchmark.h>

#include "config/destination_sets.h"
#include "render/rule_sets.h"
#include "support/colliding_names.h"

namespace {

using namespace ovelix;

// Text list lines of every kind, each about `lineBytes` long, `entries` of them.
std::string textList(std::size_t entries, std::size_t lineBytes) {
    std::string text;
    text.reserve(entries * (lineBytes + 1));
    for (std::size_t i = 0; i < entries; ++i) {
        std::string n = std::to_string(i);
        std::string line;
        switch (i % 10) {
        case 0: line = "full:host" + n + ".example.com"; break;
        case 1: line = "keyword:key" + n; break;
        case 2: line = "regexp:^ads" + n + "\\."; break;
        case 3: line = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                       std::to_string(i & 255) + "/32"; break;
        default: line = "Sub" + n + ".Example.com"; break;
        }
        if (line.size() + 1 < lineBytes && !line.starts_with("10.") && !line.starts_with("regexp:"))
            line.insert(line.find_first_of(":") == std::string::npos ? 0 : line.find(':') + 1,
                        std::string(lineBytes - line.size() - 1, 'a') + ".");
        text += line;
        text += '\n';
    }
    return text;
}

std::string sourceJSON(std::size_t bytes) {
    std::string out = R"({"version":3,"rules":[)";
    std::size_t i = 0;
    while (out.size() + 200 < bytes) {
        if (i) out += ',';
        out += R"({"domain_suffix":[)";
        for (int k = 0; k < 4; ++k) {
            if (k) out += ',';
            out += "\"s" + std::to_string(i) + "-" + std::to_string(k) + ".example.com\"";
        }
        out += R"(]},{"type":"logical","mode":"and","rules":[{"port":[443]},{"ip_cidr":["192.0.2.0/24"]}]})";
        ++i;
    }
    out += "]}";
    return out;
}

config::destinationSet set(std::string id, std::string content, std::string format = "text") {
    config::destinationSet s;
    s.ID = std::move(id);
    s.Name = "set " + s.ID;
    s.Format = std::move(format);
    s.Content = std::move(content);
    return s;
}

// 64 sets of 128 KiB each: the 8 MiB total.
config::config fullConfig(bool fileMode) {
    config::config c;
    c.fileRuleSets = fileMode;
    const std::size_t perSet = config::maxTotalContentBytes / config::maxDestinationSets;
    for (std::size_t i = 0; i < config::maxDestinationSets; ++i) {
        std::string text = textList(perSet / 40, 39);
        text.resize(std::min(text.size(), perSet));
        text.erase(text.rfind('\n') + 1);
        c.RuleSets.push_back(set("s" + std::to_string(i), std::move(text)));
    }
    for (int i = 0; i < 256; ++i) c.BlockList.push_back("block" + std::to_string(i) + ".example");
    for (int i = 0; i < 256; ++i) c.DirectList.push_back("203.0.113." + std::to_string(i) + "/32");
    return c;
}

void BM_TextListOneHundredThousandEntries(benchmark::State& state) {
    const std::string text = textList(config::maxListEntries, 20);
    for (auto _ : state) benchmark::DoNotOptimize(config::textListRules("bench", text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TextListOneHundredThousandEntries)->Unit(benchmark::kMillisecond);

void BM_TextListFourMiB(benchmark::State& state) {
    std::string text = textList(config::maxListEntries, 43);
    text.resize(std::min(text.size(), config::maxSetContentBytes));
    text.erase(text.rfind('\n') + 1);
    for (auto _ : state) benchmark::DoNotOptimize(config::textListRules("bench", text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TextListFourMiB)->Unit(benchmark::kMillisecond);

// 100000 keyword lines (1.7 MB) whose values all collide in the standard
// library's string hash: what a hostile list sends to flood an unkeyed table.
void BM_TextListCraftedCollisions(benchmark::State& state) {
    std::string text;
    for (const auto& n : test::collidingNames(std::size_t(state.range(0)))) text += "keyword:" + n + "\n";
    for (auto _ : state) benchmark::DoNotOptimize(config::textListRules("bench", text));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TextListCraftedCollisions)->Arg(20000)->Arg(config::maxListEntries)->Unit(benchmark::kMillisecond);

void BM_SourceJSONFourMiB(benchmark::State& state) {
    const auto s = set("src", sourceJSON(config::maxSetContentBytes), "json");
    for (auto _ : state) benchmark::DoNotOptimize(config::destinationSetRules(s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.Content.size()));
    state.counters["bytes"] = static_cast<double>(s.Content.size());
}
BENCHMARK(BM_SourceJSONFourMiB)->Unit(benchmark::kMillisecond);

void BM_ValidateSixtyFourSetsEightMiB(benchmark::State& state) {
    const auto c = fullConfig(false);
    for (auto _ : state) benchmark::DoNotOptimize(config::validateDestinationSets(c));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * config::maxTotalContentBytes));
}
BENCHMARK(BM_ValidateSixtyFourSetsEightMiB)->Unit(benchmark::kMillisecond);

void BM_CompileInline(benchmark::State& state) {
    const auto c = fullConfig(false);
    for (auto _ : state) benchmark::DoNotOptimize(render::compileDestinationPolicy(c));
}
BENCHMARK(BM_CompileInline)->Unit(benchmark::kMillisecond);

void BM_CompileFileMode(benchmark::State& state) {
    const auto c = fullConfig(true);
    for (auto _ : state) benchmark::DoNotOptimize(render::compileDestinationPolicy(c));
}
BENCHMARK(BM_CompileFileMode)->Unit(benchmark::kMillisecond);

void BM_EncodeInlinePolicy(benchmark::State& state) {
    const auto policy = render::compileDestinationPolicy(fullConfig(false));
    if (!policy) {
        state.SkipWithError(policy.error().text().c_str());
        return;
    }
    const json::Value defs(policy->ruleSetDefinitions);
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = json::encode(defs);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeInlinePolicy)->Unit(benchmark::kMillisecond);

void BM_RowRulesSixtyFourBindings(benchmark::State& state) {
    const auto policy = render::compileDestinationPolicy(fullConfig(true));
    if (!policy) {
        state.SkipWithError(policy.error().text().c_str());
        return;
    }
    config::listSelection lists{true, true, {}};
    const char* actions[] = {"block", "proxy", "direct"};
    for (std::size_t i = 0; i < config::maxRowBindings; ++i)
        lists.Rules.push_back({"s" + std::to_string(i), actions[i % 3]});
    const std::vector<std::string> inbounds = {"client-in-0", "dns-in-client-in-0-v4", "dns-in-client-in-0-v6"};
    for (auto _ : state)
        benchmark::DoNotOptimize(render::rowRules(*policy, inbounds, lists, "client-out-0", "dns-client-in-0-v4"));
}
BENCHMARK(BM_RowRulesSixtyFourBindings)->Unit(benchmark::kMicrosecond);

}  // namespace
