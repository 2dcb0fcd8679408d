// Cost of the handoff file of a large controller: 256 access rules (as many
// retired), 256 forward listeners with their rendered configurations and
// 768 registered workers, written and read back. The writing happens while
// the controller holds its live mutexes; the reading delays the new image.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/json_record.h"
#include "support/peak_rss.h"
#include "system/temp_dir.h"
#include "upgrade/handoff.h"

namespace {

using namespace ovelix;
using namespace ovelix::upgrade;

// The single loop index ties the records together: index i yields one configured rule, one live
// and one retired access record, one forward and three worker entries. All three benchmarks start
// from this value, so a change here moves every figure.
runtimeHandoff largeHandoff() {
    runtimeHandoff h;
    h.Protocol = 1;
    h.PID = 4242;
    h.LockFD = 3;
    // Each forward holds this text twice, as Data and as Signature: 2 x 6000 bytes x 256 forwards
    // is 3,072,000 bytes, the bulk of the record.
    const std::string document(6000, 'x');  // a listener's rendered proxy-core configuration
    for (int i = 0; i < 256; ++i) {
        config::rule r;
        // The modulo keeps the last octet in 0 to 249, so indexes 250 to 255 repeat the addresses
        // of 0 to 5; the sources are not unique, while the slots are.
        r.Source = fmt::format("198.51.100.{}", i % 250);
        r.Mode = "socks";
        r.Server = "192.0.2.2";
        r.Port = 1081;
        h.Config.mutableRules().push_back(r);
        savedAccess a;
        a.Exit = r;
        a.Source = r.Source;
        a.Transparent = true;
        a.ListMask = 3;
        a.Slot = i;
        a.Routes = {{"-4", "0x10000", "47000", "10000", "0.0.0.0/0", "", "", false},
                    {"-6", "0x10000", "47000", "10000", "::/0", "", "", false}};
        a.RetiredAt = std::chrono::system_clock::now();
        a.HotLists = true;
        a.Core = "/usr/lib/ovelix/cores/sing-box-1.14.4";
        h.Access.push_back(a);
        h.RetiredAccess.push_back(a);
        savedForward f;
        f.ID = fmt::format("f{}", i);
        f.Address = fmt::format("127.0.0.1:{}", 43500 + i);
        f.Public.ID = f.ID;
        f.Public.Port = 10000 + i;
        f.Slot = i;
        f.Data = document;
        f.Signature = document;
        f.Core = a.Core;
        h.Forwards.push_back(f);
        // The first key takes numbers 0 to 255 and the second 256 to 511, so live and retired
        // workers do not share a key; the third is the listener's address, distinct by its port
        // (43500 to 43755).
        for (const auto& key : {accessWorkerKey(i), accessWorkerKey(i + 256), f.Address})
            h.Processes[key] = {10000 + i, "123456789", fmt::format("/tmp/ov-listener-{}", i), nullptr};
    }
    return h;
}

void BM_HandoffEncode(benchmark::State& state) {
    // Built once outside the loop, so the timing covers the encoding and the release of its
    // string, not the filling of the record.
    const runtimeHandoff h = largeHandoff();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string bytes = encodeHandoff(h);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = double(size);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK(BM_HandoffEncode)->Unit(benchmark::kMillisecond);

void BM_HandoffDecode(benchmark::State& state) {
    const std::string bytes = encodeHandoff(largeHandoff());
    for (auto _ : state) {
        // A fresh object each time, so no decode reuses the storage of the one before; its
        // construction and destruction count in the time.
        runtimeHandoff h;
        if (!json::unmarshal(bytes, h)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_HandoffDecode)->Unit(benchmark::kMillisecond);

// Peak resident memory of `ovelix check-handoff` on a small file (one access
// rule, one registered worker) against that of `ovelix version`: the check
// runs in the installed executable before every hand-over, on a router.
void BM_CheckHandoffPeakMemory(benchmark::State& state) {
    auto dir = system::makeTemporaryDirectory("ovelix-bench-handoff-");
    if (!dir) {
        state.SkipWithError(dir.error().text().c_str());
        return;
    }
    runtimeHandoff h = largeHandoff();
    h.Access.resize(1);
    h.RetiredAccess.clear();
    h.Forwards.clear();
    h.Config.mutableRules().resize(1);
    // Replaces the whole map: the one key left belongs to slot 0, the slot of the access record
    // kept above.
    h.Processes = {{accessWorkerKey(0), {1 << 22, "1", "/tmp/ov-listener-0", nullptr}}};
    const std::string bytes = encodeHandoff(h);
    const std::string file = *dir + "/ovelix-handoff-bench.json";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a child opens it.
    std::ofstream(file) << bytes;
    ::chmod(file.c_str(), 0600);
    long check = 0, version = 0;
    for (auto _ : state) {
        auto c = test::runForPeakMemory(OVELIX_EXECUTABLE, {"check-handoff"},
                                        std::vector<std::string>{"OVELIX_HANDOFF=" + file});
        auto v = test::runForPeakMemory(OVELIX_EXECUTABLE, {"version"});
        if (!c || !v || c->waitStatus != 0 || v->waitStatus != 0) {
            state.SkipWithError("check-handoff or version failed");
            // Leaves the loop rather than the function, so that the directory is still removed
            // below.
            break;
        }
        // The highest peak of the five runs is kept, not the last or the mean.
        check = std::max(check, c->peakKiB);
        version = std::max(version, v->peakKiB);
    }
    std::filesystem::remove_all(*dir);
    state.counters["file_bytes"] = double(bytes.size());
    state.counters["check_handoff_peak_KiB"] = double(check);
    state.counters["version_peak_KiB"] = double(version);
}
BENCHMARK(BM_CheckHandoffPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
