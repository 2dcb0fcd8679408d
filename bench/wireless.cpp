// The wireless management under the configuration lock: the preparation of a
// full wireless list before a save, the view the web interface reads, the
// hot update (its checks and pinned names before the commit, its wait after
// the reload) and the wireless save of one access point.
// Both run against the wireless model behind the ubus stand-in, in a private
// mount and network namespace of this process (an overlay on /etc, the sysfs
// view on /sys/class/net). The stand-ins are Python programs, far slower
// than the router's ubus, so each benchmark also reports the external
// commands one call runs (each a process on the router) and the part that
// runs in process.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/records.h"
#include "config/save_hooks.h"
#include "support/private_kernel.h"
#include "system/command.h"
#include "ppp/uci_stage.h"
#include "wireless/hot_update.h"
#include "wireless/prepare.h"
#include "wireless/view.h"
#include "wireless/wireless_save.h"

namespace {

using namespace ovelix;

const std::string ubusLog = "/run/bench-ubus-calls.log";
const std::string uciLog = "/run/bench-uci-calls.log";
const std::string ucodeLog = "/run/wireless-standin/ucode.log";
const std::string serviceLog = "/run/bench-service-calls.log";

// A router of this process's own, once: an error text, or "".
const std::string& router() {
    static const std::string problem = []() -> std::string {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare failed (needs root)";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            return "mounts failed";
        if (!ktest::overlayEtc()) return "overlay on /etc failed";
        if (!ktest::overlayUsr()) return "overlay on /usr failed";
        std::filesystem::create_directories("/usr/share/hostap");
        for (const char* name : {"hostapd.uc", "common.uc"})
            std::filesystem::copy_file(std::string(OVELIX_TESTBED_DIR) + "/hostap/" + name,
                                       std::string("/usr/share/hostap/") + name,
                                       std::filesystem::copy_options::overwrite_existing);
        std::string path = std::string(OVELIX_TESTBED_DIR) + "/bin:" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("UBUS_STANDIN_STATE", "/run/bench-ubus-state.json", 1);
        setenv("UBUS_STANDIN_LOG", ubusLog.c_str(), 1);
        setenv("UCI_STANDIN_LOG", uciLog.c_str(), 1);
        setenv("UCI_STANDIN_SAVEDIR", "/run/uci-default", 1);
        setenv("WIRELESS_STANDIN_DIR", "/run/wireless-standin", 1);
        setenv("NETIFD_STANDIN_DIR", "/run/netifd-standin", 1);
        unsetenv("UCI_STANDIN_CONFDIR");
        std::filesystem::create_directories("/etc/config");
        auto up = system::command("", "sh", {"-c", "ip link set lo up && ip link add br-lan type bridge"});
        if (!up) return up.error().text();
        return "";
    }();
    return problem;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

std::size_t lines(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

std::size_t ubusCalls() { return lines(ubusLog); }

// Every external command of the hot update: ubus, uci and ucode runs.
std::size_t hotUpdateCommands() { return lines(ubusLog) + lines(uciLog) + lines(ucodeLog); }

// 4 radios with 4 access points each; 16 stations on each of radio0's.
void writeRadios() {
    std::string w;
    for (int r = 0; r < 4; ++r) {
        w += fmt::format("config wifi-device 'radio{}'\n\toption type 'mac80211'\n\toption band '{}'\n\n", r, r % 2 ? "5g" : "2g");
        for (int a = 0; a < 4; ++a)
            w += fmt::format("config wifi-iface 'ap{}_{}'\n\toption device 'radio{}'\n\toption mode 'ap'\n"
                             "\toption ssid 'Net {} {}'\n\toption encryption 'psk2'\n\toption key 'key{}{}abcdef'\n"
                             "\toption network 'lan'\n\n",
                             r, a, r, r, a, r, a);
    }
    writeFile("/etc/config/wireless", w);
}

// lan on br-lan and 64 more networks with a subnet each (192.168.50-113.0/24).
void writeNetworks() {
    std::string n = "config interface 'lan'\n\toption device 'br-lan'\n\toption ipaddr '192.168.1.1'\n"
                    "\toption netmask '255.255.255.0'\n\nconfig device\n\toption type 'bridge'\n\toption name 'br-lan'\n\n";
    for (int i = 0; i < 64; ++i)
        n += fmt::format("config interface 'used{}'\n\toption proto 'static'\n\toption ipaddr '192.168.{}.1/24'\n\n", i, 50 + i);
    writeFile("/etc/config/network", n);
}

// 256 rows: 128 on br-lan (16 of them adopt a configured access point), 128
// independent ones on bridges of their own, each with an access rule.
config::config fullWireless() {
    config::config c;
    std::vector<config::rule> rules;
    for (int i = 0; i < 256; ++i) {
        config::wirelessRule w{.ID = fmt::format("w{}", i), .SSID = fmt::format("SSID {}", i),
                               .Radio = fmt::format("radio{}", i % 4), .Bridge = "br-lan", .Encryption = "psk2",
                               .Key = fmt::format("password{}", i)};
        if (i < 16) w.SSID = fmt::format("Net {} {}", i % 4, i / 4), w.Radio = fmt::format("radio{}", i % 4);
        if (i >= 128) w.Bridge = fmt::format("br-g{}", i);
        c.Wireless.push_back(w);
        rules.push_back({.Source = "wifi:" + w.ID, .Mode = "direct"});
    }
    c.Rules = rules;
    return c;
}

void BM_PrepareWireless256Rows64UsedSubnets(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    writeRadios();
    writeNetworks();
    const config::config next = fullWireless();
    std::size_t before = ubusCalls();
    for (auto _ : state) {
        config::config c = next;
        auto st = wireless::prepareWireless(c, {});
        if (!st) return state.SkipWithError(st.error().text().c_str());
        benchmark::DoNotOptimize(c);
    }
    state.counters["commands"] = double(ubusCalls() - before) / double(state.iterations());
}
BENCHMARK(BM_PrepareWireless256Rows64UsedSubnets)->Unit(benchmark::kMillisecond);

// The same without the two UCI reads: the part that runs in process.
void BM_PrepareRows256Rows64UsedSubnets(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    writeRadios();
    writeNetworks();
    auto w = wireless::wirelessUCI("wireless");
    auto n = wireless::wirelessUCI("network");
    if (!w || !n) return state.SkipWithError("UCI read failed");
    const config::config next = fullWireless();
    for (auto _ : state) {
        config::config c = next;
        auto st = wireless::prepareRows(c, {}, *w, *n);
        if (!st) return state.SkipWithError(st.error().text().c_str());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_PrepareRows256Rows64UsedSubnets)->Unit(benchmark::kMicrosecond);

void BM_WirelessView4Radios16AccessPoints(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    writeRadios();
    writeNetworks();
    std::filesystem::remove_all("/run/wireless-standin");
    std::string stations = "{";
    for (int s = 0; s < 16; ++s) stations += fmt::format("{}\"02:00:00:00:00:{:02x}\": {{}}", s ? "," : "", s);
    std::filesystem::create_directories("/run/wireless-standin/stations");
    for (int a = 0; a < 4; ++a) writeFile(fmt::format("/run/wireless-standin/stations/ap0_{}.json", a), stations + "}");
    if (auto v = system::command("", "wireless-standin", {"view"}); !v) return state.SkipWithError(v.error().text().c_str());
    const config::config c = fullWireless();
    std::size_t before = ubusCalls();
    for (auto _ : state) {
        auto v = wireless::wirelessManagement("rev", c);
        if (!v) return state.SkipWithError(v.error().text().c_str());
        if (v->clients.size() != 16) return state.SkipWithError("not every access point counted");
        benchmark::DoNotOptimize(v);
    }
    state.counters["commands"] = double(ubusCalls() - before) / double(state.iterations());
}
BENCHMARK(BM_WirelessView4Radios16AccessPoints)->Unit(benchmark::kMillisecond);

// The in-process part of the view: decoding the two UCI replies and building it.
void BM_WirelessViewInProcess(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    writeRadios();
    writeNetworks();
    auto w = system::command("", "ubus", {"call", "uci", "get", R"({"config":"wireless"})"});
    auto n = system::command("", "ubus", {"call", "uci", "get", R"({"config":"network"})"});
    if (!w || !n) return state.SkipWithError("UCI read failed");
    const config::config c = fullWireless();
    for (auto _ : state) {
        auto wu = wireless::decodeUCIReply(*w);
        auto nu = wireless::decodeUCIReply(*n);
        if (!wu || !nu) return state.SkipWithError("decode failed");
        auto v = wireless::buildView("rev", c, *wu, *nu);
        benchmark::DoNotOptimize(json::marshal(v));
    }
}
BENCHMARK(BM_WirelessViewInProcess)->Unit(benchmark::kMicrosecond);

// One radio with 8 running access points (phy0-ap0 to phy0-ap7).
void writeEightAccessPoints(const std::string& changedSSID) {
    std::string w = "config wifi-device 'radio0'\n\toption type 'mac80211'\n\toption channel '6'\n\n";
    for (int a = 0; a < 8; ++a)
        w += fmt::format("config wifi-iface 'ap{}'\n\toption device 'radio0'\n\toption mode 'ap'\n"
                         "\toption ssid '{}'\n\toption encryption 'psk2'\n\toption key 'key{}abcdefg'\n"
                         "\toption network 'lan'\n\n",
                         a, a == 3 ? changedSSID : fmt::format("Net {}", a), a);
    writeFile("/etc/config/wireless", w);
}

Status startEightAccessPoints(const std::string& knobs) {
    std::filesystem::remove_all("/run/wireless-standin");
    writeEightAccessPoints("Net 3");
    writeNetworks();
    if (auto v = system::command("", "wireless-standin", {"view"}); !v) return fail(v.error());
    if (auto k = system::command("", "wireless-standin", {"knobs", knobs}); !k) return fail(k.error());
    return {};
}

config::wirelessRule changedRow(const std::string& ssid) {
    return {.ID = "w3", .SSID = ssid, .Radio = "radio0", .Bridge = "br-lan", .Encryption = "psk2",
            .Key = "key3abcdefg", .Section = "ap3", .Network = "lan"};
}

// The checks and the 8 pinned names before a commit that changes one
// access point: hostapd's listing, the UCI read, the status, the driver
// check and one staged set per name.
void BM_PrepareWirelessHotUpdate8AccessPoints(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    if (auto st = startEightAccessPoints("{}"); !st) return state.SkipWithError(st.error().text().c_str());
    const std::vector<config::wirelessRule> changed = {changedRow("Net 3 new")};
    std::size_t before = hotUpdateCommands();
    for (auto _ : state) {
        std::filesystem::remove_all("/run/bench-stage");
        std::filesystem::create_directories("/run/bench-stage");
        auto st = wireless::prepareWirelessHotUpdate(ppp::uciStage{"/run/bench-stage"}, {"radio0"}, changed, {});
        if (!st) return state.SkipWithError(st.error().text().c_str());
    }
    state.counters["commands"] = double(hotUpdateCommands() - before) / double(state.iterations());
}
BENCHMARK(BM_PrepareWirelessHotUpdate8AccessPoints)->Unit(benchmark::kMillisecond);

// The in-process part: the checks and the plan over the decoded replies.
void BM_WirelessInterfaceNames8AccessPoints(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    if (auto st = startEightAccessPoints("{}"); !st) return state.SkipWithError(st.error().text().c_str());
    auto w = wireless::wirelessUCI("wireless");
    auto s = wireless::wirelessStatus();
    if (!w || !s) return state.SkipWithError("reads failed");
    const std::vector<config::wirelessRule> changed = {changedRow("Net 3 new")};
    for (auto _ : state) {
        auto plan = wireless::wirelessInterfaceNames(*w, *s, {"radio0"}, changed, {});
        if (!plan || plan->size() != 8) return state.SkipWithError("no plan of 8");
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_WirelessInterfaceNames8AccessPoints)->Unit(benchmark::kMicrosecond);

// A wait whose access point shows up at the third pass (two 200 ms sleeps),
// after a reload that changed its SSID; with real sleeps, and without them
// (the commands alone).
void waitThirdPass(benchmark::State& state, bool sleeping) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    if (auto st = startEightAccessPoints(R"({"updates": {"ap3": {"delay": 2}}})"); !st)
        return state.SkipWithError(st.error().text().c_str());
    std::size_t commands = 0;
    int flip = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string ssid = ++flip % 2 ? "Net 3 a" : "Net 3 b";
        writeEightAccessPoints(ssid);
        auto reloaded = system::command("", "wireless-standin", {"reload"});
        std::size_t before = hotUpdateCommands();
        state.ResumeTiming();
        if (!reloaded) return state.SkipWithError(reloaded.error().text().c_str());
        wireless::waitClock clock;
        int sleeps = 0;
        clock.sleep = [&](std::chrono::milliseconds d) {
            ++sleeps;
            if (sleeping) std::this_thread::sleep_for(d);
        };
        auto st = wireless::waitWirelessUpdate({changedRow(ssid)}, {}, clock);
        if (!st) return state.SkipWithError(st.error().text().c_str());
        if (sleeps != 2) return state.SkipWithError("not the third pass");
        commands += hotUpdateCommands() - before;
    }
    state.counters["commands"] = double(commands) / double(state.iterations());
}

void BM_WaitWirelessUpdateThirdPass(benchmark::State& state) { waitThirdPass(state, true); }
BENCHMARK(BM_WaitWirelessUpdateThirdPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WaitWirelessUpdateThirdPassWithoutSleeps(benchmark::State& state) { waitThirdPass(state, false); }
BENCHMARK(BM_WaitWirelessUpdateThirdPassWithoutSleeps)->Unit(benchmark::kMillisecond);

// The wireless save of one access point, with the preparation before it as
// a save of the wireless section runs it: radio0 runs the access point
// default_radio0, radio1 nothing; the save pipeline itself (bench/save.cpp)
// is left out. The packages and radios are put back before every round.
const char* const saveWireless =
    "config wifi-device 'radio0'\n\toption type 'mac80211'\n\toption channel '6'\n\n"
    "config wifi-device 'radio1'\n\toption type 'mac80211'\n\toption channel '36'\n\n"
    "config wifi-iface 'default_radio0'\n\toption device 'radio0'\n\toption mode 'ap'\n\toption ssid 'Home'\n"
    "\toption encryption 'psk2'\n\toption key 'homekey123'\n\toption network 'lan'\n\toption disabled '0'\n";
const char* const saveNetwork =
    "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1/24'\n\n"
    "config device\n\toption type 'bridge'\n\toption name 'br-lan'\n\n"
    "config interface 'wan'\n\toption proto 'dhcp'\n";
const char* const saveDHCP = "config dnsmasq\n\nconfig dhcp 'lan'\n\toption interface 'lan'\n";
const char* const saveFirewall = "config zone\n\toption name 'lan'\n\tlist network 'lan'\n\n"
                                 "config zone\n\toption name 'wan'\n\tlist network 'wan'\n";

Status saveRouterReady() {
    static const std::string problem = []() -> std::string {
        if (!ktest::linkInitStandins()) return "init stand-ins not linked";
        setenv("TMPDIR", "/run", 1);
        setenv("INIT_STANDIN_DIR", "/run/init-standin", 1);
        setenv("INIT_STANDIN_LOG", serviceLog.c_str(), 1);
        setenv("FW4_STANDIN_LOG", serviceLog.c_str(), 1);
        config::setSaveHooks({.saveConfig = [](config::config&, config::config&) { return Status{}; }});
        return "";
    }();
    if (!problem.empty()) return fail(problem);
    return {};
}

Status putSaveRouterBack(bool restart) {
    writeFile("/etc/config/wireless", saveWireless);
    writeFile("/etc/config/network", saveNetwork);
    writeFile("/etc/config/dhcp", saveDHCP);
    writeFile("/etc/config/firewall", saveFirewall);
    if (restart) {
        std::filesystem::remove_all("/run/wireless-standin");
        if (auto v = system::command("", "wireless-standin", {"view"}); !v) return fail(v.error());
        return {};
    }
    if (auto r = system::command("", "wireless-standin", {"reload"}); !r) return fail(r.error());
    return {};
}

std::size_t saveCommands() { return hotUpdateCommands() + lines(serviceLog); }

config::wirelessRule homeRow() {
    return {.ID = "home", .SSID = "Home", .Radio = "radio0", .Bridge = "br-lan", .Encryption = "psk2",
            .Key = "homekey123", .Section = "default_radio0", .Network = "lan"};
}

// One round: prepare `sent` against `stored`, then the wireless save.
Status saveRound(const config::config& stored, const config::config& sent) {
    config::config current = stored, next = sent;
    if (auto st = wireless::prepareWireless(next, current); !st) return st;
    return wireless::saveWirelessConfig(current, next);
}

void reportSave(benchmark::State& state, std::size_t commands, std::size_t uci) {
    state.counters["commands"] = benchmark::Counter(double(commands), benchmark::Counter::kAvgIterations);
    state.counters["uci_runs"] = benchmark::Counter(double(uci), benchmark::Counter::kAvgIterations);
}

// A new independent access point on radio1 (bridge br-guest): six network
// sections and the access point staged, four commits, the reloads of the
// network, dnsmasq, odhcpd and the firewall, the radio wait.
void BM_SaveWirelessNewIndependentAccessPoint(benchmark::State& state) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    if (auto st = saveRouterReady(); !st) return state.SkipWithError(st.error().text().c_str());
    if (auto st = putSaveRouterBack(true); !st) return state.SkipWithError(st.error().text().c_str());
    config::config stored;
    stored.Wireless = {homeRow()};
    config::config sent = stored;
    sent.Wireless.push_back({.ID = "guest", .SSID = "Guest", .Radio = "radio1", .Bridge = "br-guest",
                             .Address = "192.168.50.1/24", .Encryption = "psk2", .Key = "guestkey123"});
    std::size_t commands = 0, uci = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto back = putSaveRouterBack(false);
        std::size_t before = saveCommands(), uciBefore = lines(uciLog);
        state.ResumeTiming();
        if (!back) return state.SkipWithError(back.error().text().c_str());
        if (auto st = saveRound(stored, sent); !st) return state.SkipWithError(st.error().text().c_str());
        commands += saveCommands() - before;
        uci += lines(uciLog) - uciBefore;
    }
    reportSave(state, commands, uci);
}
BENCHMARK(BM_SaveWirelessNewIndependentAccessPoint)->Unit(benchmark::kMillisecond)->Iterations(10);

// Rounds of one save from `stored` to `sent` that leave UCI as it is.
void repeatSave(benchmark::State& state, const config::config& stored, const config::config& sent) {
    if (!router().empty()) return state.SkipWithError(router().c_str());
    if (auto st = saveRouterReady(); !st) return state.SkipWithError(st.error().text().c_str());
    if (auto st = putSaveRouterBack(true); !st) return state.SkipWithError(st.error().text().c_str());
    std::size_t commands = 0, uci = 0;
    for (auto _ : state) {
        std::size_t before = saveCommands(), uciBefore = lines(uciLog);
        if (auto st = saveRound(stored, sent); !st) return state.SkipWithError(st.error().text().c_str());
        commands += saveCommands() - before;
        uci += lines(uciLog) - uciBefore;
    }
    reportSave(state, commands, uci);
}

// The access point saved again as it is stored: the rows come out of the
// preparation equal, and only the save pipeline would run.
void BM_SaveWirelessUnchangedAccessPoint(benchmark::State& state) {
    config::config stored;
    stored.Wireless = {homeRow()};
    repeatSave(state, stored, stored);
}
BENCHMARK(BM_SaveWirelessUnchangedAccessPoint)->Unit(benchmark::kMillisecond);

// A row that differs from the stored one while UCI already holds it (brought
// in line outside): one read of its section, nothing staged or applied.
void BM_SaveWirelessRowAlreadyInUCI(benchmark::State& state) {
    config::config stored, sent;
    stored.Wireless = {homeRow()};
    stored.Wireless[0].SSID = "Old home";
    sent.Wireless = {homeRow()};
    repeatSave(state, stored, sent);
}
BENCHMARK(BM_SaveWirelessRowAlreadyInUCI)->Unit(benchmark::kMillisecond);

}  // namespace
