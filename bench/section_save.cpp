// A save from the web interface up to the save step: the request read from
// standard input, the section decoded into a copy of the stored
// configuration, merged and checked (everything before the router would
// change). Two cases: the largest whole configuration a request carries
// (16 MiB) and a "nodes" save of 256 share links.
//
// Counters: peak_heap (bytes in use at once above the start, the stored
// configuration not counted), request_bytes and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_record.h"
#include "config/config.h"
#include "config/config_json.h"
#include "peak_memory.h"
#include "store/commit_section.h"
#include "store/rpc_request.h"
#include "store/section_decode.h"

namespace {

using namespace ovelix;

// 8 MiB of rule-set content (the limit of all contents) and 256 sbp nodes
// whose outbounds carry about 28 KiB each: a whole configuration whose save
// request is just under 16 MiB.
config::config largeConfiguration() {
    config::config c;
    c.LAN = "br-lan";
    c.LANZone = "lan";
    for (int s = 0; s < 2; ++s) {
        std::string content;
        for (int i = 0; content.size() < 4 * 1024 * 1024 - 64; ++i) content += fmt::format("host-{}-{:06}.a-rather-long-subdomain.example.com\n", s, i);
        c.RuleSets.push_back({.ID = fmt::format("rs{}", s), .Name = fmt::format("Set {}", s), .Format = "text", .Content = content});
    }
    auto& rules = c.mutableRules();
    for (int i = 0; i < 256; ++i) {
        config::rule r;
        r.Source = fmt::format("192.0.2.{}", i);
        r.Mode = "node";
        r.Node = fmt::format("n{}", i);
        r.DNS = "proxy";
        r.Lists = config::listSelection{true, true, {{"rs0", "proxy"}, {"rs1", "direct"}}};
        rules.push_back(r);
    }
    const std::string padding(25 * 1024, 'p');
    for (int i = 0; i < 256; ++i) {
        config::node n;
        n.ID = fmt::format("n{}", i);
        n.Name = fmt::format("节点 {}", i);
        n.Mode = "sbp";
        n.Outbound = fmt::format(
            R"({{"type":"vless","server":"203.0.113.{}","server_port":443,"uuid":"00000000-0000-4000-8000-000000000000",)"
            R"("tls":{{"enabled":true,"server_name":"a.example"}},"x_note":"{}"}})",
            i, padding);
        c.Nodes.push_back(n);
    }
    return c;
}

std::string saveRequestText(const std::string& config, const std::string& revision, const std::string& section) {
    std::string out = R"({"config":)";
    out += json::encodeString(config);
    out += R"(,"revision":")" + revision + R"(","section":")" + section + R"(","apply":"","ubus_rpc_session":"x"})";
    return out;
}

// The request on a descriptor, as standard input would hold it.
int requestFile(const std::string& text) {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    int fd = ::dup(::fileno(f));
    std::fclose(f);
    return fd;
}

// From standard input to the save step; the error of the first failing step.
std::string upToTheSaveStep(int fd, const config::config& current) {
    ::lseek(fd, 0, SEEK_SET);
    store::saveRequest r;
    if (auto ok = store::readRequest(fd, store::saveRequestLimit, r, "invalid save request"); !ok) return ok.error().text();
    config::config copy = config::clone(current);
    if (auto ok = store::decodeSection(r.Section, r.Config, copy); !ok) return ok.error().text();
    if (auto ok = store::prepareSection(copy, r.Section, current); !ok) return ok.error().text();
    benchmark::DoNotOptimize(copy);
    return "";
}

void measure(benchmark::State& state, const std::string& request, const config::config& current) {
    const int fd = requestFile(request);
    std::string error;
    for (auto _ : state) error = upToTheSaveStep(fd, current);
    if (!error.empty()) state.SkipWithError(error.c_str());
    const std::size_t peak = bench::peakHeapOf([&] { upToTheSaveStep(fd, current); });
    ::close(fd);
    state.counters["request_bytes"] = double(request.size());
    state.counters["peak_heap"] = double(peak);
    state.counters["peak_per_request_byte"] = double(peak) / double(request.size());
}

void wholeConfigurationSave16MiB(benchmark::State& state) {
    const config::config current = largeConfiguration();
    const std::string request = saveRequestText(config::encodeConfig(current), config::configRevision(current), "");
    measure(state, request, current);
}
BENCHMARK(wholeConfigurationSave16MiB)->Unit(benchmark::kMillisecond);

void nodesSaveOf256ShareLinks(benchmark::State& state) {
    config::config current;
    current.LAN = "br-lan";
    current.mutableRules();
    std::string nodes = "[";
    for (int i = 0; i < 256; ++i) {
        std::string link;
        switch (i % 4) {
            case 0: link = fmt::format("vless://00000000-0000-4000-8000-{:012x}@203.0.113.{}:443?security=tls&sni=a.example&type=ws&path=%2Fws#v{}", i, i % 250 + 1, i); break;
            case 1: link = fmt::format("trojan://secret{}@proxy{}.example:443?sni=proxy.example#t{}", i, i, i); break;
            case 2: link = fmt::format("ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ=@198.51.100.{}:8388#s{}", i % 250 + 1, i); break;
            default: link = fmt::format("socks5://user{}:pass@192.0.2.{}:1080#k{}", i, i % 250 + 1, i); break;
        }
        nodes += fmt::format(R"({}{{"id":"n{}","name":"Node {}","mode":"sbp","outbound":{}}})", i ? "," : "", i, i,
                             json::encodeString(link));
    }
    nodes += "]";
    const std::string request = saveRequestText(nodes, config::configRevision(current), "nodes");
    measure(state, request, current);
}
BENCHMARK(nodesSaveOf256ShareLinks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
