// Validation runs on every read of the configuration (each RPC call, each API
// request, every command), so its cost on a full configuration matters.
#include <string>

#include <benchmark/benchmark.h>

#include "config/validate.h"

namespace {

using namespace ovelix::config;

// Every list at its limit: 256 nodes, rules, forwards and wireless rows, 256
// entries in each fixed list, 32 subscriptions.
config fullConfig() {
    config c;
    c.LAN = "br-lan";
    c.mutableRules();
    for (int i = 0; i < 256; ++i) {
        std::string n = std::to_string(i);
        node x;
        x.ID = "node" + n;
        x.Name = "Node " + n;
        // Even rows give a server and port, odd rows a JSON outbound, so validation meets 128
        // nodes of each form.
        if (i % 2 == 0) {
            x.Mode = "socks";
            x.Server = "proxy" + n + ".example";
            x.Port = 1080;
        } else {
            x.Mode = "sbp";
            x.Outbound = R"({"type":"vless","server":"proxy.example","server_port":443,"uuid":"00000000-0000-0000-0000-000000000000"})";
        }
        // x is copied, not moved, because the rule and the forward below still read its ID.
        c.Nodes.push_back(x);

        rule r;
        r.Source = i < 128 ? "192.168." + std::to_string(i / 200 + 1) + "." + std::to_string(i % 200 + 1) : "wifi:w" + n;
        r.Mode = "node";
        r.Node = x.ID;
        r.DNS = "cloudflare_https";
        r.Remark = "客户端 " + n;
        c.mutableRules().push_back(r);

        forward f;
        f.ID = "fw" + n;
        f.Name = "Forward " + n;
        // Ports run from 20000 to 20255, so no two forwards share one.
        f.Port = 20000 + i;
        f.Node = x.ID;
        c.Forwards.push_back(f);

        c.Wireless.push_back(wirelessRule{.ID = "w" + n, .SSID = "AP " + n, .Radio = "radio0", .Bridge = "br-lan",
                                          .Encryption = "psk2", .Key = "password" + n});
        c.BlockList.push_back("198.51." + std::to_string(i) + ".0/24");
        c.DirectList.push_back("site" + n + ".example");
    }
    for (int i = 0; i < 32; ++i)
        c.Subscriptions.push_back(subscription{.ID = "s" + std::to_string(i), .Name = "Feed", .URL = "https://feed.example/s",
                                               .UpdateTime = "0405"});
    return c;
}

void BM_ValidateFullConfiguration(benchmark::State& state) {
    const config c = fullConfig();
    // One untimed check first: the loop ignores results, so a rejected configuration would
    // otherwise be timed as if it were valid.
    if (auto st = validate(c); !st) {
        state.SkipWithError(st.error().text().c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(validate(c));
}
BENCHMARK(BM_ValidateFullConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace
