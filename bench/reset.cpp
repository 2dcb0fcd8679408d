// What a reset costs on a router, as rpcd runs it (`rpcd-exec call ovelix
// reset` in a sandboxed router: the package's plugin entry, the controller
// running under the procd stand-in, the uci, ubus, netifd, firewall and
// init-script stand-ins): 32 owned sections (8 bridge devices and 8
// interfaces in network, 8 DHCP pools, 8 firewall zones), so three packages
// committed and the network, firewall, dnsmasq and odhcpd reloaded.
//
// The parts come from the times of the external calls the reset makes
// (wrappers of uci, ubus and nft first on the plugin's PATH log when each
// starts and ends):
// - stop_ms: from the end of the check whether the controller runs to the
//   end of the stop's own check that its table is gone;
// - write_ms: the empty configuration written (guard installed) until the
//   first commit starts;
// - commits_ms: the first commit's start to the last one's end;
// - reloads_ms: the network reload's start to the reply (the init scripts
//   run by path, so their end is the reset's end).
// The stand-ins are Python programs, far slower than the router's uci and
// ubus; each call costs some tens of milliseconds here.
//
// worst_case_s is the longest a reset may take by the limits of its steps
// (each external call 5 s, the stop 40 s, each init script 35 s, the radio
// wait 12 s, a failure in the last reload rolled back with the reloads run
// again and the service started), against rpcd's 120 s and LuCI's 60 s: a
// reset outlives its plugin in the child of its own session.
//
// Needs root.
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.h"
#include "system/ppp_stage/fixture.h"

namespace {

using namespace ovelix;
using namespace std::chrono_literals;

const std::string timesLog = "/run/b/times.log";

// A wrapper that logs "<ns> start|end <tool> <arguments>" around the real
// program.
std::string wrapper(const std::string& tool, const std::string& real) {
    return fmt::format("#!/bin/sh\necho \"$(date +%s%N) start {0} $*\" >>{1}\n{2} \"$@\"\nrc=$?\n"
                       "echo \"$(date +%s%N) end {0} $*\" >>{1}\nexit $rc\n",
                       tool, timesLog, real);
}

std::string owned32() {
    std::string network = ptest::routerNetwork, dhcp = "\nconfig dnsmasq\n\n", firewall = ptest::routerFirewall;
    for (int i = 0; i < 8; ++i) {
        network += fmt::format("config device 'g{0}_dev'\n\toption ovelix_managed '1'\n\toption type 'bridge'\n"
                               "\toption name 'br-g{0}'\n\n"
                               "config interface 'g{0}'\n\toption ovelix_managed '1'\n\toption proto 'static'\n"
                               "\toption device 'br-g{0}'\n\toption ipaddr '192.168.{0}.1/24'\n\n",
                               i);
        dhcp += fmt::format("config dhcp 'g{0}'\n\toption ovelix_managed '1'\n\toption interface 'g{0}'\n\n", i);
        firewall += fmt::format("config zone 'g{0}'\n\toption ovelix_managed '1'\n\toption name 'g{0}'\n"
                                "\toption network 'g{0}'\n\n",
                                i);
    }
    return nlohmann::json{{"network", network}, {"dhcp", dhcp}, {"firewall", firewall}}.dump();
}

bool prepare(const test::sandbox& router) {
    if (!router.ok()) return false;
    if (router.run("mkdir -p /run/b && ip link add br-lan type bridge && ip link set br-lan up").status != 0)
        return false;
    const std::pair<const char*, const char*> tools[] = {{"uci", "/sbin/uci"}, {"ubus", "/bin/ubus"},
                                                         {"nft", "/usr/sbin/nft"}};
    for (const auto& [tool, real] : tools)
        if (!router.writeFile(std::string("/run/b/bin/") + tool, wrapper(tool, real), 0755)) return false;
    return router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 50})").has_value();
}

// Fresh packages and configuration, the controller running.
bool arm(const test::sandbox& router) {
    auto packages = nlohmann::json::parse(owned32());
    for (auto& [name, text] : packages.items())
        if (!router.writeFile("/etc/config/" + name, text.get<std::string>())) return false;
    if (!router.writeFile("/etc/ovelix.json", R"({"lan":"br-lan","rules":[{"source":"198.51.100.10","mode":"direct"}]})",
                          0600))
        return false;
    if (router.run("/etc/init.d/ovelix start").status != 0) return false;
    return test::pollRouter(router, "nft list table inet ovelix >/dev/null 2>&1 && [ -S /var/run/ovelix-access.sock ]",
                            30s);
}

struct event {
    long long ns;
    bool start;
    std::string tool, args;
};

std::vector<event> events(const std::string& text) {
    std::vector<event> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        event e;
        std::string kind;
        words >> e.ns >> kind >> e.tool;
        std::getline(words, e.args);
        e.args += " ";
        e.start = kind == "start";
        out.push_back(e);
    }
    return out;
}

void resetWith32OwnedSections(benchmark::State& state) {
    test::sandbox router;
    if (!prepare(router)) return state.SkipWithError("router set-up failed");
    std::map<std::string, double> parts;
    for (auto _ : state) {
        if (!arm(router)) return state.SkipWithError("could not start the controller");
        auto editor = nlohmann::json::parse(router.run("rpcd-exec call ovelix editor").out, nullptr, false);
        if (!editor.is_object()) return state.SkipWithError("no revision");
        const std::string arguments =
            nlohmann::json{{"confirm", "RESET"}, {"revision", editor["revision"]}}.dump();
        auto r = router.run(fmt::format(": >{0}; t0=$(date +%s%N); PATH=/run/b/bin:$PATH rpcd-exec call ovelix reset "
                                        "{1} >/run/b/reply || exit 1; t1=$(date +%s%N); echo $t0 $t1",
                                        timesLog, test::shellQuote(arguments)),
                            180s);
        long long t0 = 0, t1 = 0;
        if (r.status != 0 || std::sscanf(r.out.c_str(), "%lld %lld", &t0, &t1) != 2)
            return state.SkipWithError("the reset failed");
        if (router.readFile("/run/b/reply").value_or("") != "{\"ok\":true}\n")
            return state.SkipWithError(router.readFile("/run/b/reply").value_or("no reply").c_str());
        state.SetIterationTime(double(t1 - t0) / 1e9);

        // The marks of the reset's steps, from its external calls.
        const auto calls = events(router.readFile(timesLog).value_or(""));
        std::vector<long long> tableChecks, commits;
        long long reloadStart = 0, firstCommit = 0;
        for (const event& e : calls) {
            if (e.tool == "nft" && e.args.starts_with(" list tables") && !e.start) tableChecks.push_back(e.ns);
            if (e.tool == "uci" && e.args.find(" commit ") != std::string::npos) {
                if (e.start && firstCommit == 0) firstCommit = e.ns;
                if (!e.start) commits.push_back(e.ns);
            }
            if (e.tool == "ubus" && e.args.starts_with(" call network reload") && e.start && !commits.empty() && reloadStart == 0)
                reloadStart = e.ns;
        }
        if (tableChecks.size() < 2 || commits.size() != 3 || reloadStart == 0)
            return state.SkipWithError("unexpected calls");
        parts["stop_ms"] += double(tableChecks[1] - tableChecks[0]) / 1e6;
        parts["write_ms"] += double(firstCommit - tableChecks[1]) / 1e6;
        parts["commits_ms"] += double(commits.back() - firstCommit) / 1e6;
        parts["reloads_ms"] += double(t1 - reloadStart) / 1e6;
    }
    for (auto& [name, total] : parts)
        state.counters[name] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);

    // By the limits: 4 package reads, the staging batch, the hot-update
    // checks of one radio (listing, wireless read, status, driver check, one
    // pin), the table check, the stop command and its 40 s, the guard's
    // write (two nft runs), 4 commits, the network reload and three init
    // scripts, the radio wait; then the rollback: the guard's write, the
    // reloads again, the start command and its 25 x 200 ms.
    const double call = 5, reloads = call + 3 * 35;
    const double worst = 4 * call + call + 5 * call + call + (call + 40) + 2 * call + 4 * call + reloads + 12 +
                         2 * call + reloads + (call + 5);
    state.counters["worst_case_s"] = worst;
    state.counters["rpcd_limit_s"] = 120;
    state.counters["gateway_limit_s"] = 60;
}

BENCHMARK(resetWith32OwnedSections)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
