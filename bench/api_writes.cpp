// The HTTP management API's heaviest writes as a client meets them: curl on
// a LAN host of a sandboxed router, the request through the testbed's web
// front (lighttpd, the CGI program under the uhttpd environment wrapper).
//   - a batch disable of the 256 forwards of the largest configuration that
//     passes;
//   - import_text of the nodes list file near its 4 MiB limit (256 vless
//     nodes with pinned certificates);
//   - an import of the largest configuration that passes.
// Each on a disabled configuration (the save's stopped road), put back as it
// was before every round. Time: the reply as curl waited for it. Memory: the
// CGI program's peak resident set (GNU time around it in the CGI entry; the
// larger of the request process and the children it waited for, the locked
// work among them). Needs root.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "config/config.h"
#include "largest_config.h"
#include "list_configs.h"
#include "support/api_front.h"
#include "support/management_files.h"
#include "support/sandbox.h"
#include "texttransfer/list_transfer.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;

// The LAN zone the save checks.
const char* const firewallPackage = "config zone\n\toption name 'lan'\n\tlist network 'lan'\n\toption input 'ACCEPT'\n";
const std::string entry = "/usr/share/testbed-www/cgi-bin/ovelix-api";
const std::string rssFile = "/run/cgi-rss";

struct writeRouter {
    test::sandbox router;
    std::string stored;  // /etc/ovelix.json as every round starts from it
    std::string error;

    explicit writeRouter(const config::config& c) : stored(config::encodeConfigIndent(c) + "\n") {
        if (!router.ok()) {
            error = "sandbox: " + router.openError();
            return;
        }
        if (!router.writeFile("/etc/config/network", test::lanNetworkPackage) ||
            !router.writeFile("/etc/config/firewall", firewallPackage) ||
            !putBack() ||
            !router.writeFile(entry, "#!/bin/sh\nexec /usr/bin/time -f %M -o " + rssFile + " /usr/bin/ovelix api\n", 0755)) {
            error = "router set-up failed";
            return;
        }
        // The LAN is a bridge (the wireless rows name it), the client's
        // link one of its ports.
        if (router.run("ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                       "ip link set br-lan up").status != 0) {
            error = "bridge";
            return;
        }
        if (auto ok = router.addHost({.name = "client", .routerDevice = "lan1", .hostAddresses = {"198.51.100.10/24"},
                                      .gateway = "198.51.100.1"});
            !ok || router.run("ip link set lan1 master br-lan").status != 0) {
            error = "client";
            return;
        }
        if (auto ok = test::startWebFront(router, {.addClient = false}); !ok) error = ok.error().text();
        if (router.run("cp -a /etc/config /run/config.before").status != 0) error = "UCI copy";
    }
    // The configuration and UCI's packages as the round before found them.
    bool putBack() {
        return router.writeFile("/etc/ovelix.json", stored, 0600) &&
               router.run("[ ! -d /run/config.before ] || { rm -rf /etc/config /tmp/.uci && "
                          "cp -a /run/config.before /etc/config; }").status == 0;
    }

    // The configuration's revision as a client reads it.
    std::string revision(const std::string& token) {
        auto r = test::curlAPI(router, {.query = "resource=status", .headers = {"Authorization: Bearer " + token}});
        auto at = r.body.find("\"revision\":\"");
        return at == std::string::npos ? "" : r.body.substr(at + 12, 64);
    }
};

// One POST per round; the time to the reply and the CGI's peak.
void postRounds(benchmark::State& state, writeRouter& w, const std::string& token, const std::string& query,
                const std::string& body, const std::string& success) {
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    long peak = 0;
    for (auto _ : state) {
        if (!w.putBack()) return state.SkipWithError("configuration");
        auto r = test::runCurl(w.router, {.method = "POST",
                                          .query = query,
                                          .headers = {"Authorization: Bearer " + token},
                                          .body = body,
                                          .options = {"-o", "/run/reply", "-w", "%{http_code} %{time_total}\n"},
                                          .limit = 120s});
        int status = 0;
        double seconds = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%d %lf", &status, &seconds) != 2 || status != 200)
            return state.SkipWithError(("request: " + r.out + r.err + w.router.readFile("/run/reply").value_or(""))
                                           .substr(0, 400)
                                           .c_str());
        const std::string reply = w.router.readFile("/run/reply").value_or("");
        if (reply.find(success) == std::string::npos)
            return state.SkipWithError(("reply: " + reply.substr(0, 400)).c_str());
        state.SetIterationTime(seconds);
        // GNU time writes its figure once the program has ended, which may
        // be after the reply reached the client.
        if (!test::pollRouter(w.router, "test -s " + rssFile)) return state.SkipWithError("no peak figure");
        peak = std::max(peak, std::strtol(w.router.readFile(rssFile).value_or("0").c_str(), nullptr, 10));
        w.router.run("rm -f " + rssFile);
    }
    state.counters["peak_rss_kib"] = double(peak);
    state.counters["body_kib"] = double(body.size()) / 1024;
    state.counters["file_kib"] = double(w.stored.size()) / 1024;
}

// The largest configuration that passes, disabled. Its 128 L2TP exits make
// every save stage them through UCI (some 560 calls of the uci stand-in, a
// Python program far slower than OpenWrt's); without them (`tunnels` false)
// every rule uses its node and the figures are the API's own.
config::config largestDisabled(bool tunnels) {
    auto c = bench::largestConfig();
    c.Disabled = true;
    if (!tunnels)
        for (auto& r : c.mutableRules()) {
            r.Mode = "node";
            r.Server.clear();
            r.Port = 0;
            r.LocalPort = 0;
            r.Username.clear();
            r.Password.clear();
            r.PSK.clear();
        }
    return c;
}

void batchDisable256Forwards(benchmark::State& state, bool tunnels) {
    const auto c = largestDisabled(tunnels);
    writeRouter w(c);
    std::string ids;
    for (const auto& f : c.Forwards) ids += (ids.empty() ? "\"" : ",\"") + f.ID + "\"";
    postRounds(state, w, c.Token, "resource=forwards&action=batch",
               R"({"action":"disable","ids":[)" + ids + "]}", "\"count\":256");
}

void importText4MiBNodes(benchmark::State& state) {
    auto c = bench::nodesOnly();
    c.Token = "bench-token";
    auto exported = texttransfer::exportTextRows("nodes", c);
    if (!exported) return state.SkipWithError(exported.error().text().c_str());
    writeRouter w(c);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const std::string body = json::encode(json::Object{{"revision", w.revision(c.Token)}, {"text", exported->text}});
    postRounds(state, w, c.Token, "resource=nodes&action=import_text", body, "\"count\":256");
    state.counters["text_kib"] = double(exported->text.size()) / 1024;
}

// The wireless rows are left out: a whole save hands them to the wireless
// save, which the testbed's UCI cannot take for rows bound to sections it
// has not got.
void configImport(benchmark::State& state, bool tunnels) {
    auto c = largestDisabled(tunnels);
    c.Wireless.clear();
    writeRouter w(c);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    const std::string body = R"({"confirm":"IMPORT","revision":")" + w.revision(c.Token) +
                             R"(","config":)" + config::encodeConfig(c) + "}";
    postRounds(state, w, c.Token, "resource=config&action=import", body, "\"ok\":true");
}

void batchDisable256ForwardsAtTheSizeLimit(benchmark::State& s) { batchDisable256Forwards(s, true); }
void batchDisable256ForwardsAtTheSizeLimitNoTunnels(benchmark::State& s) { batchDisable256Forwards(s, false); }
void configImportAtTheSizeLimit(benchmark::State& s) { configImport(s, true); }
void configImportAtTheSizeLimitNoTunnels(benchmark::State& s) { configImport(s, false); }

BENCHMARK(batchDisable256ForwardsAtTheSizeLimit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(batchDisable256ForwardsAtTheSizeLimitNoTunnels)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(importText4MiBNodes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(configImportAtTheSizeLimit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(configImportAtTheSizeLimitNoTunnels)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
