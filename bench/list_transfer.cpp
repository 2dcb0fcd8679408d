// List text export and import in process, each list at its limit of 256
// records; the nodes carry vless outbounds with a pinned certificate so that
// their text nears the 4 MiB file limit. Time and peak heap of each.
//
// Then the import of that nodes file as the web interface makes it: `ovelix
// rpc call transfer_file` in a sandboxed router on a disabled configuration
// (the save's stopped road), its wall time by the router's clock and the
// peak resident set of the call (the larger of the rpc process and the child
// that does the locked work, as GNU time reports it). Needs root.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config.h"
#include "list_configs.h"
#include "peak_memory.h"
#include "support/sandbox.h"
#include "texttransfer/list_transfer.h"

namespace {

namespace bench = ovelix::bench;
namespace texttransfer = ovelix::texttransfer;
using namespace ovelix::config;
using bench::full, bench::nodesOnly;

void BM_Export(benchmark::State& state, std::string_view list) {
    std::size_t peak = 0, bytes = 0, count = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto e = texttransfer::exportTextRows(list, full());
            if (!e) {
                state.SkipWithError(e.error().text().c_str());
                return;
            }
            bytes = e->text.size();
            count = e->count;
            benchmark::DoNotOptimize(e);
        });
    }
    state.counters["records"] = double(count);
    state.counters["text_bytes"] = double(bytes);
    state.counters["peak_heap_bytes"] = double(peak);
}

// Every row replaces its record: the whole list comes back as it left.
void BM_Import(benchmark::State& state, std::string_view list) {
    auto e = texttransfer::exportTextRows(list, full());
    if (!e) {
        state.SkipWithError(e.error().text().c_str());
        return;
    }
    const std::string text = std::move(e->text);
    std::size_t peak = 0, count = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto i = texttransfer::importTextRows(list, text, full());
            if (!i) {
                state.SkipWithError(i.error().text().c_str());
                return;
            }
            count = i->count;
            benchmark::DoNotOptimize(i);
        });
    }
    state.counters["rows"] = double(count);
    state.counters["text_bytes"] = double(text.size());
    state.counters["config_bytes"] = double(encodeConfig(full()).size());
    state.counters["peak_heap_bytes"] = double(peak);
}

#define LIST_BENCHMARKS(name)                                                                  \
    BENCHMARK_CAPTURE(BM_Export, name, #name)->Unit(benchmark::kMillisecond);                  \
    BENCHMARK_CAPTURE(BM_Import, name, #name)->Unit(benchmark::kMillisecond);
LIST_BENCHMARKS(nodes)
LIST_BENCHMARKS(vpn)
LIST_BENCHMARKS(forwards)
LIST_BENCHMARKS(users)
LIST_BENCHMARKS(access)
LIST_BENCHMARKS(wireless)
LIST_BENCHMARKS(subscriptions)

// ---------------------------------------------------------------- in a router

void BM_TransferFileImportNodes(benchmark::State& state) {
    ovelix::test::sandbox router;
    if (!router.ok()) return state.SkipWithError(("sandbox: " + router.openError()).c_str());
    const std::string network =
        "config interface 'loopback'\n\toption device 'lo'\n\toption proto 'static'\n\n"
        "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n";
    const config c = nodesOnly();
    auto exported = texttransfer::exportTextRows("nodes", c);
    if (!exported) return state.SkipWithError(exported.error().text().c_str());
    if (router.run("ip link add br-lan type bridge && ip link set br-lan up").status != 0 ||
        !router.writeFile("/etc/config/network", network) ||
        !router.writeFile("/etc/ovelix.json", encodeConfigIndent(c) + "\n", 0600) ||
        !router.writeFile("/run/nodes.tsv", exported->text))
        return state.SkipWithError("router set-up failed");
    const std::string key(64, 'b');
    std::size_t rss = 0;
    for (auto _ : state) {
        // The revision the call reads; the file comes back as it left, so
        // every round imports onto the same configuration.
        auto revision = router.run("ovelix rpc call transfer_file",
                                   std::chrono::seconds(60), R"({"section":"nodes","action":"export"})");
        auto at = revision.out.find("\"revision\":\"");
        if (at == std::string::npos) return state.SkipWithError(("export: " + revision.out).c_str());
        const std::string request = R"({"section":"nodes","action":"import","key":")" + key + R"(","revision":")" +
                                    revision.out.substr(at + 12, 64) + "\"}";
        if (!router.writeFile("/run/request.json", request) ||
            router.run("cp /run/nodes.tsv /tmp/ovelix-upload-" + key).status != 0)
            return state.SkipWithError("staging failed");
        auto r = router.run("t0=$(date +%s%N); /usr/bin/time -f %M -o /run/rss ovelix rpc call transfer_file "
                            "</run/request.json >/run/reply || exit 1; t1=$(date +%s%N); "
                            "echo $(( (t1 - t0) / 1000 )) $(cat /run/rss); cat /run/reply",
                            std::chrono::seconds(120));
        long micros = -1;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%ld %zu", &micros, &rss) != 2 ||
            r.out.find("\"ok\":true") == std::string::npos)
            return state.SkipWithError(("import: " + r.out + r.err).c_str());
        state.SetIterationTime(double(micros) / 1e6);
    }
    // For comparison: an export of the same list, which reads the same
    // configuration and saves nothing.
    auto e = router.run("/usr/bin/time -f %M -o /run/rss ovelix rpc call transfer_file >/dev/null && cat /run/rss",
                        std::chrono::seconds(60), R"({"section":"nodes","action":"export"})");
    state.counters["export_peak_rss_kib"] = double(std::strtoul(e.out.c_str(), nullptr, 10));
    state.counters["text_bytes"] = double(exported->text.size());
    state.counters["peak_rss_kib"] = double(rss);
}
BENCHMARK(BM_TransferFileImportNodes)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
