// The proxy sources' costs on a router: parsing the largest pasted batch
// (64 KiB, 256 mixed share links) and one download of the largest
// subscription body (2 MiB) from the content server, each with its peak
// memory; for rule sets, a refresh of 32 sets of 256 KiB (the configuration's
// 8 MiB in all) with the save stubbed, one upload chunk, and the conversion
// of a binary set of about 4 MiB by the stand-in core.
//
// The downloads and the conversion need root: they run in private mount and
// network namespaces of their own (tmpfs /run, /etc an overlay whose CA
// bundle trusts the test CA, /usr an overlay whose core link leads to the
// stand-in core) with the content server in an upstream namespace, all ended
// at exit.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <zlib.h>

#include "base/base64.h"
#include "config/records.h"
#include "config/save_hooks.h"
#include "sources/http_client.h"
#include "sources/node_import.h"
#include "sources/rule_set_refresh.h"
#include "sources/rule_set_upload.h"
#include "support/content_hosts.h"
#include "system/command.h"

#include "peak_memory.h"

namespace {

using namespace ovelix;

// 256 links of the kinds a subscription or a user pastes, names padded so
// that the batch is just under 64 KiB.
std::string mixedBatch() {
    auto link = [](int i, const std::string& name) {
        const std::string host = fmt::format("node{}.example.com", i);
        switch (i % 6) {
        case 0:
            return fmt::format("vless://0b3a5c9e-2f3d-4a61-9c1e-{:012d}@{}:443?security=reality&sni=www.example.com"
                               "&fp=chrome&pbk=Jk2oXo9uX6V6b1q7aU0l0cO7w7mRkQ2oY8G3n4Qk1Ww&sid=6ba85179&type=grpc"
                               "&serviceName=svc&flow=xtls-rprx-vision#{}",
                               i, host, name);
        case 1:
            return "vmess://" + base64::encode(fmt::format(
                                    R"({{"v":"2","ps":"{}","add":"{}","port":"443","id":"9a1c3e5f-7b9d-4c2e-8f01-{:012d}",)"
                                    R"("aid":"0","scy":"auto","net":"ws","host":"{}","path":"/ws","tls":"tls","sni":"{}"}})",
                                    name, host, i, host, host));
        case 2:
            return fmt::format("trojan://p4ssw0rd-{}@{}:443?sni={}&alpn=h2,http/1.1#{}", i, host, host, name);
        case 3:
            return fmt::format("ss://{}@{}:8388?plugin=obfs-local%3Bobfs%3Dhttp#{}",
                               base64::encode(fmt::format("chacha20-ietf-poly1305:secret{}", i)), host, name);
        case 4:
            return fmt::format("hy2://auth{}@{}:443?obfs=salamander&obfs-password=o{}&sni={}#{}", i, host, i, host,
                               name);
        default:
            return fmt::format("socks5://user{}:pass{}@{}:1080#{}", i, i, host, name);
        }
    };
    // The longest names that keep the batch within its limit.
    for (std::size_t pad = sources::maxNodeNameBytes; pad > 0; --pad) {
        std::string out;
        for (int i = 0; i < 256; ++i) {
            std::string name = fmt::format("node-{}-", i);
            name.resize(std::max(name.size(), pad), 'x');
            out += link(i, name) + "\n";
        }
        if (out.size() <= sources::maxNodeBatchBytes) return out;
    }
    return {};
}

void parseNodeBatchOf256MixedLinks(benchmark::State& state) {
    const std::string batch = mixedBatch();
    std::size_t peak = 0, nodes = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto r = sources::parseNodeBatch(batch);
            if (!r) state.SkipWithError(r.error().text().c_str());
            else nodes = r->size();
            benchmark::DoNotOptimize(r);
        });
    }
    state.counters["batch_bytes"] = double(batch.size());
    state.counters["nodes"] = double(nodes);
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(parseNodeBatchOf256MixedLinks)->Unit(benchmark::kMillisecond);

bool sh(const std::string& script) {
    auto r = system::command("", "sh", {"-c", script}, std::chrono::seconds(30));
    if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return bool(r);
}

constexpr int ruleSets = 32;

struct downloadHosts {
    bool ok = false;
    downloadHosts() {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
        if (!sh("mkdir -p /run/.etc/upper /run/.etc/work && "
                "mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/.etc/upper,workdir=/run/.etc/work /etc && "
                "mkdir -p /run/.usr/upper /run/.usr/work /run/tmp && "
                "mount -t overlay overlay -o lowerdir=/usr,upperdir=/run/.usr/upper,workdir=/run/.usr/work /usr && "
                "mkdir -p /usr/lib/ovelix && ln -sfn " OVELIX_TESTBED_DIR "/sing-box/sing-box /usr/lib/ovelix/sing-box && "
                "ip link set lo up"))
            return;
        ::setenv("TMPDIR", "/run/tmp", 1);
        ok = sh(test::content::startScript());
        std::string routes = R"("/sub": {"size": 2097152}, "/sub.gz": {"size": 2097152, "gzip": true})";
        for (int i = 0; i < ruleSets; ++i)
            routes += fmt::format(R"(, "/set{}": {{"size": 262144, "fill": "full:ab.example\n"}})", i);
        std::ofstream(test::content::script) << "{\"routes\": {" << routes << "}}";
    }
    ~downloadHosts() {
        if (ok) sh(test::content::stopScript());
    }
};

downloadHosts& hosts() {
    static downloadHosts h;
    return h;
}

long statusKiB(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// What opening libcurl costs the process that downloads: the resident
// memory before and after its first request.
void firstFetchLoadsLibcurl(benchmark::State& state) {
    if (!hosts().ok) return state.SkipWithError("set-up failed (needs root)");
    long before = 0, after = 0;
    for (auto _ : state) {
        before = statusKiB("VmRSS:");
        (void)sources::httpGet({.url = test::content::secureURL("/sub"), .timeLimit = std::chrono::seconds(12),
                                .maxBody = 2097152});
        after = statusKiB("VmRSS:");
    }
    state.counters["rss_before_KiB"] = double(before);
    state.counters["rss_after_KiB"] = double(after);
}
BENCHMARK(firstFetchLoadsLibcurl)->Iterations(1)->Unit(benchmark::kMillisecond);

// One GET of a 2 MiB body (the subscription cap) over HTTP or HTTPS, plain or
// gzip, and the peak heap of the body (libcurl's and the TLS library's own
// allocations are not counted; firstFetchLoadsLibcurl shows what they and
// the libraries cost resident).
void fetch2MiB(benchmark::State& state) {
    if (!hosts().ok) return state.SkipWithError("set-up failed (needs root)");
    const bool secure = state.range(0) != 0;
    const bool gzip = state.range(1) != 0;
    const std::string path = gzip ? "/sub.gz" : "/sub";
    const std::string url = secure ? test::content::secureURL(path) : test::content::url(path);
    // The first request opens libcurl; that is measured apart.
    (void)sources::httpGet({.url = url, .timeLimit = std::chrono::seconds(12), .maxBody = 2097152});
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto r = sources::httpGet({.url = url, .timeLimit = std::chrono::seconds(12), .maxBody = 2097152});
            if (r.outcome != sources::httpOutcome::ok || r.body.size() != 2097152)
                state.SkipWithError(("fetch failed: " + r.detail).c_str());
        });
    }
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(fetch2MiB)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"https", "gzip"})->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A refresh of every set of a router with 32 sets of 256 KiB text lists, the
// 8 MiB the configuration holds in all: 32 downloads, the normalisation and
// the validation of the copy. The save is stubbed; the heap's peak counts the
// configuration, its copy and the bodies (libcurl's own buffers not).
void refresh32RuleSetsOf256KiB(benchmark::State& state) {
    if (!hosts().ok) return state.SkipWithError("set-up failed (needs root)");
    config::config current;
    current.LAN = "br-lan";
    for (int i = 0; i < ruleSets; ++i) {
        config::destinationSet set;
        set.ID = fmt::format("set{}", i);
        set.Name = set.ID;
        set.Format = "text";
        set.URL = test::content::url("/" + set.ID);
        current.RuleSets.push_back(set);
    }
    int saves = 0;
    config::setSaveHooks({.saveConfig = [&](config::config&, config::config&) -> Status {
        ++saves;
        return {};
    }});
    (void)sources::httpGet({.url = test::content::url("/set0"), .timeLimit = std::chrono::seconds(30),
                            .maxBody = 1 << 20});  // libcurl opened apart
    std::size_t peak = 0;
    for (auto _ : state) {
        peak = bench::peakHeapOf([&] {
            auto done = sources::refreshDestinationSets("", current);
            if (!done.status) state.SkipWithError(done.status.error().text().c_str());
            else if (done.count != ruleSets) state.SkipWithError("not every set was downloaded");
        });
    }
    config::setSaveHooks({});
    state.counters["saves"] = double(saves);
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
    state.counters["vm_hwm_KiB"] = double(statusKiB("VmHWM:"));
}
BENCHMARK(refresh32RuleSetsOf256KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One upload chunk of the largest size (16384 bytes, 21848 of base64) at the
// end of a growing staging file: decode, open without following links,
// fstat, append, close.
void uploadOneChunk(benchmark::State& state) {
    if (!hosts().ok) return state.SkipWithError("set-up failed (needs root)");
    const std::string key(64, 'b');
    const std::string data = base64::encode(std::string(sources::maxUploadChunkBytes, 'r'));
    const std::string path = "/run/tmp/ovelix-upload-" + key;
    std::uint64_t offset = 0;
    std::size_t peak = 0;
    ::unlink(path.c_str());
    for (auto _ : state) {
        if (offset + sources::maxUploadChunkBytes > sources::maxUploadBytes) {
            state.PauseTiming();
            ::unlink(path.c_str());
            offset = 0;
            state.ResumeTiming();
        }
        const std::string request = fmt::format(R"({{"key":"{}","offset":{},"data":"{}"}})", key, offset, data);
        peak = bench::peakHeapOf([&] {
            auto r = sources::uploadChunk(request);
            if (!r) state.SkipWithError(r.error().text().c_str());
        });
        offset += sources::maxUploadChunkBytes;
    }
    ::unlink(path.c_str());
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(uploadOneChunk)->Unit(benchmark::kMicrosecond);

// A binary set of about 4 MiB in the stand-in's form ("SRS", a version
// byte, zlib without compression) whose source, as the core writes it
// indented, stays within the 4 MiB a set may hold: long keywords, so that
// the indentation adds little.
std::string binarySetOf4MiB() {
    std::string source = R"({"version":3,"rules":[{"domain_keyword":[)";
    const std::string filler(1990, 'k');
    for (int i = 0; source.size() < 4150000; ++i) source += fmt::format("{}\"{}{:06}\"", i ? "," : "", filler, i);
    source += "]}]}";
    uLongf size = compressBound(uLong(source.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(source.data()),
                  uLong(source.size()), 0) != Z_OK)
        return {};
    packed.resize(size);
    return "SRS\x03" + packed;
}

// The conversion of one binary set by the stand-in core behind the core
// link: the work directory, input.srs, one core run (a Python program here,
// a Go one on the router), source.json read back and made valid UTF-8.
void convert4MiBBinarySet(benchmark::State& state) {
    if (!hosts().ok) return state.SkipWithError("set-up failed (needs root)");
    const std::string binary = binarySetOf4MiB();
    config::destinationSet set;
    set.ID = "bin";
    set.Name = "bin";
    set.Format = "srs";
    set.Content = base64::encode(binary);
    std::size_t peak = 0, source = 0;
    for (auto _ : state) {
        config::config c;
        c.RuleSets.push_back(set);
        peak = bench::peakHeapOf([&] {
            auto done = sources::normalizeDestinationSets(c);
            if (!done) state.SkipWithError(done.error().text().c_str());
        });
        source = c.RuleSets[0].Content.size();
    }
    state.counters["binary_KiB"] = double(binary.size()) / 1024;
    state.counters["source_KiB"] = double(source) / 1024;
    state.counters["peak_heap_KiB"] = double(peak) / 1024;
}
BENCHMARK(convert4MiBBinarySet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
