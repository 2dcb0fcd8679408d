// Decoding, revision and compact encoding of a configuration at its limits:
// the management processes do this on every request.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "config/config.h"
#include "largest_config.h"
#include "peak_memory.h"

namespace {

using namespace ovelix::config;
using ovelix::bench::largestConfig;

const config& large() {
    static const config c = largestConfig();
    return c;
}

const std::string& largeFile() {
    static const std::string f = encodeConfigIndent(large()) + "\n";
    return f;
}

void BM_Decode(benchmark::State& state) {
    const std::string& file = largeFile();
    for (auto _ : state) {
        auto d = decodeConfig(file);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Revision(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(configRevision(large()));
}
BENCHMARK(BM_Revision)->Unit(benchmark::kMillisecond);

void BM_EncodeCompact(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeConfig(large()));
}
BENCHMARK(BM_EncodeCompact)->Unit(benchmark::kMillisecond);

void BM_EncodeIndent(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(encodeConfigIndent(large()));
}
BENCHMARK(BM_EncodeIndent)->Unit(benchmark::kMillisecond);

// The whole sequence of a request: decode, revision, compact encode.
void BM_DecodeRevisionEncode(benchmark::State& state) {
    const std::string& file = largeFile();
    for (auto _ : state) {
        auto d = decodeConfig(file);
        benchmark::DoNotOptimize(configRevision(d.value));
        benchmark::DoNotOptimize(encodeConfig(d.value));
    }
    state.counters["file_bytes"] = double(file.size());
}
BENCHMARK(BM_DecodeRevisionEncode)->Unit(benchmark::kMillisecond);

// The same with one encoding: the snapshot gives the compact text and its
// checksum (the revision) together.
void BM_DecodeSnapshot(benchmark::State& state) {
    const std::string& file = largeFile();
    for (auto _ : state) {
        auto d = decodeConfig(file);
        benchmark::DoNotOptimize(configurationSnapshot(d.value));
    }
}
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);

// The same without rule-set contents: what the records themselves cost.
void BM_DecodeRevisionEncodeWithoutContents(benchmark::State& state) {
    config c = large();
    for (auto& s : c.RuleSets) s.Content = "a.example";
    std::string file = encodeConfigIndent(c) + "\n";
    for (auto _ : state) {
        auto d = decodeConfig(file);
        benchmark::DoNotOptimize(configRevision(d.value));
        benchmark::DoNotOptimize(encodeConfig(d.value));
    }
    state.counters["file_bytes"] = double(file.size());
}
BENCHMARK(BM_DecodeRevisionEncodeWithoutContents)->Unit(benchmark::kMillisecond);

// Peak heap use of decoding against the size of the file, for files that are
// refused (lists far past their limits, or of elements validation refuses at
// once) and for the largest file that passes.
// A configuration whose list `key` fills about `bytes`; `element(i)` is the
// i-th element's JSON.
template <class F>
std::string listFileOf(std::string_view key, F element, std::size_t bytes) {
    std::string file = R"({"lan":"br-lan",")" + std::string(key) + R"(":[)";
    for (std::size_t i = 0; file.size() + 3 < bytes; ++i) {
        if (i) file += ',';
        file += element(i);
    }
    file += "]}";
    return file;
}
std::string listFile(std::string_view key, std::string_view element, std::size_t bytes) {
    return listFileOf(key, [element](std::size_t) { return std::string(element); }, bytes);
}

void decodePeak(benchmark::State& state, const std::string& file) {
    std::size_t peak = 0;
    std::string error;
    for (auto _ : state) {
        peak = ovelix::bench::peakHeapOf([&] {
            auto d = decodeConfig(file);
            error = d.error ? d.error->text() : "";
            benchmark::DoNotOptimize(d);
        });
    }
    state.counters["file_bytes"] = double(file.size());
    state.counters["peak_heap_bytes"] = double(peak);
    state.counters["peak_per_file_byte"] = double(peak) / double(file.size());
    state.SetLabel(error.substr(0, 40));
}

void BM_DecodePeakEmptyNodes(benchmark::State& state) {
    decodePeak(state, listFile("nodes", "{}", std::size_t(state.range(0)) << 20));
}
BENCHMARK(BM_DecodePeakEmptyNodes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_DecodePeakOrdinaryRules(benchmark::State& state) {
    decodePeak(state, listFile("rules", R"({"source":"192.0.2.1","mode":"direct"})", std::size_t(state.range(0)) << 20));
}
BENCHMARK(BM_DecodePeakOrdinaryRules)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_DecodePeakEmptyUsers(benchmark::State& state) {
    decodePeak(state, listFile("users", "{}", std::size_t(state.range(0)) << 20));
}
BENCHMARK(BM_DecodePeakEmptyUsers)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodePeakValidUsers(benchmark::State& state) {
    // Distinct ones, which validation accepts.
    auto user = [](std::size_t i) { return fmt::format(R"({{"id":"u{}","username":"b","password":"c"}})", i); };
    decodePeak(state, listFileOf("users", user, std::size_t(state.range(0)) << 20));
}
BENCHMARK(BM_DecodePeakValidUsers)->Arg(1)->Unit(benchmark::kMillisecond);

// Two source rule sets of 4 MiB each, as small rules as the format has:
// validation parses each into generic values.
void BM_DecodePeakSourceRuleSets(benchmark::State& state) {
    config c;
    c.LAN = "br-lan";
    c.mutableRules();
    for (int s = 0; s < 2; ++s) {
        std::string content = R"({"version":3,"rules":[)";
        for (int i = 0; content.size() < 4 * 1024 * 1024 - 64; ++i) content += i ? R"(,{"port":[1]})" : R"({"port":[1]})";
        content += "]}";
        c.RuleSets.push_back({fmt::format("rs{}", s), fmt::format("Set {}", s), "json", content, "", "", false, "", 0});
    }
    decodePeak(state, encodeConfig(c));
}
BENCHMARK(BM_DecodePeakSourceRuleSets)->Unit(benchmark::kMillisecond);

// The same 8 MiB as two rules, one per set: a logical rule holding all the
// small ones (argument 0), or one rule with a list of two million ports (1).
void BM_DecodePeakOneRulePerSet(benchmark::State& state) {
    config c;
    c.LAN = "br-lan";
    c.mutableRules();
    const bool ports = state.range(0) != 0;
    for (int s = 0; s < 2; ++s) {
        std::string content = ports ? R"({"version":3,"rules":[{"port":[1)"
                                    : R"({"version":3,"rules":[{"type":"logical","mode":"and","rules":[{"port":[1]})";
        while (content.size() < 4 * 1024 * 1024 - 64) content += ports ? ",1" : R"(,{"port":[1]})";
        content += "]}]}";
        c.RuleSets.push_back({fmt::format("rs{}", s), fmt::format("Set {}", s), "json", content, "", "", false, "", 0});
    }
    decodePeak(state, encodeConfig(c));
}
BENCHMARK(BM_DecodePeakOneRulePerSet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodePeakLargestConfiguration(benchmark::State& state) { decodePeak(state, largeFile()); }
BENCHMARK(BM_DecodePeakLargestConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace
