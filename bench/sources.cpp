// The proxy sources' costs on a router: parsing the largest pasted batch
// (64 KiB, 256 mixed share links) and one download of the largest
// subscription body (2 MiB) from the content server, each with its peak
// memory.
//
// The download needs root: it runs in private mount and network namespaces
// of its own (tmpfs /run, /etc an overlay whose CA bundle trusts the test CA)
// with the content server in an upstream namespace, all ended at exit.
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

#include "base/base64.h"
#include "sources/http_client.h"
#include "sources/node_import.h"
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

struct downloadHosts {
    bool ok = false;
    downloadHosts() {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
        if (!sh("mkdir -p /run/.etc/upper /run/.etc/work && "
                "mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/.etc/upper,workdir=/run/.etc/work /etc && "
                "ip link set lo up"))
            return;
        ok = sh(test::content::startScript());
        std::ofstream(test::content::script)
            << R"({"routes": {"/sub": {"size": 2097152}, "/sub.gz": {"size": 2097152, "gzip": true}}})";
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

}  // namespace
