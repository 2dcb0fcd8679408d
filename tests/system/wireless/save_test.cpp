// The wireless save against the router's UCI packages (the uci stand-in
// committing them under /etc/config), the wireless model behind ubus, the
// init stand-ins of dnsmasq, odhcpd and the firewall, and the real save
// pipeline on its stopped road (the configuration is disabled, so it is
// written and no controller starts). radio0 runs the adopted access point
// default_radio0 (Home) as phy0-ap0; radio1 runs nothing. Every call of uci,
// ubus, the firewall and the init scripts goes to one log, in order.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/save_hooks.h"
#include "store/save_config.h"
#include "wireless/prepare.h"
#include "wireless/wireless_save.h"
#include "support/call_log.h"
#include "system/ppp_stage/fixture.h"
#include "support/wireless_router.h"

using namespace ovelix;
using config::wirelessNetwork;
using config::wirelessRule;
using ktest::readText;
using ktest::sh;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const std::string callLog = "/run/test-calls.log";
const std::string tmpRoot = "/run/test-tmp";
const std::string initDir = "/run/init-standin";

// The access point has neither an ifname nor a disabled option here. Tests that find either one
// committed later know that a save or a hand edit put it there.
const char* routerWireless = R"(
config wifi-device 'radio0'
	option type 'mac80211'
	option band '2g'
	option channel '6'

config wifi-device 'radio1'
	option type 'mac80211'
	option band '5g'
	option channel '36'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'psk2'
	option key 'homekey123'
	option network 'lan'
)";

// There is no br-guest bridge here, so a row on that bridge needs a network of its own, while
// br-lan already belongs to 'lan'.
const char* routerNetwork = R"(
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1/8'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1/24'

config device
	option type 'bridge'
	option name 'br-lan'

config interface 'wan'
	option device 'eth1'
	option proto 'dhcp'
)";

const char* routerDHCP = R"(
config dnsmasq
	option domainneeded '1'

config dhcp 'lan'
	option interface 'lan'
	option start '100'
	option limit '150'
)";


// The packages a new independent access point touches, and therefore the files the rollback test
// fingerprints before the save and compares afterwards.
const char* const packages[] = {"network", "dhcp", "firewall", "wireless"};

// The network's name is derived from the bridge and not from the row, so expectations can be built
// here before any save has run.
const std::string guestNetwork = wirelessNetwork("bridge:br-guest");
// Characters 2 to 5 of the network name form the second IPv6 group and the rest from character 6
// the third. A name such as ab12345678 would give fd72:1234:5678::1/64.
const std::string guestIPv6 = "fd72:" + guestNetwork.substr(2, 4) + ":" + guestNetwork.substr(6) + "::1/64";

// The stored row of the adopted access point.
wirelessRule homeRow() {
    // Matches default_radio0 in routerWireless value for value, with Section and Network already
    // filled in. If the two drift apart, a save with this row unchanged no longer counts as a save
    // with equal rows.
    return {.ID = "home", .SSID = "Home", .Radio = "radio0", .Bridge = "br-lan", .Encryption = "psk2",
            .Key = "homekey123", .Section = "default_radio0", .Network = "lan"};
}

// A new row as the web interface sends it.
wirelessRule sentRow(std::string id, std::string ssid, std::string radio, std::string bridge,
                     std::string address = "") {
    // Section, Network and Independent stay unset, because the preparation has to fill them. The
    // key is fixed, since the test on program arguments searches the log for exactly this text.
    return {.ID = std::move(id), .SSID = std::move(ssid), .Radio = std::move(radio), .Bridge = std::move(bridge),
            .Address = std::move(address), .Encryption = "psk2", .Key = "guestkey123"};
}

config::config configWith(std::vector<wirelessRule> rows, bool manualPPP = false) {
    // LAN has to be br-lan, the bridge of the 'lan' interface in routerNetwork. Disabled keeps the
    // save pipeline from starting a controller.
    config::config c;
    c.LAN = "br-lan";
    c.Disabled = true;
    c.ManualPPP = manualPPP;
    c.Wireless = std::move(rows);
    return c;
}

std::string sha256Of(const std::string& path) { return sha256Hex(readText(path)); }

ino_t inodeOf(const std::string& path) {
    // A file that cannot be examined gives 0, so a missing file also differs from any inode
    // recorded earlier.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives each test a freshly written router and the helpers to save, to read the call log and to
// look at committed files. The environment and the save hooks are set once per suite, while files,
// radios, knobs and the log are reset per test.
class WirelessSave : public ktest::wirelessRouter {
protected:
    static void SetUpTestSuite() {
        wirelessRouter::SetUpTestSuite();
        ASSERT_TRUE(ktest::linkInitStandins());
        // Temporary files of the save go below this directory, which is what lets stagesLeft() see
        // a stage that was not removed.
        setenv("TMPDIR", tmpRoot.c_str(), 1);
        setenv("INIT_STANDIN_DIR", initDir.c_str(), 1);
        for (const char* log : {"UCI_STANDIN_LOG", "UBUS_STANDIN_LOG", "FW4_STANDIN_LOG", "INIT_STANDIN_LOG"})
            setenv(log, callLog.c_str(), 1);
        // Hooks are process-wide. A test that swaps them has to put store::saveConfig back itself,
        // because SetUp does not.
        config::setSaveHooks({.saveConfig = store::saveConfig});
    }
    static void TearDownTestSuite() { config::setSaveHooks({}); }

    void SetUp() override {
        wirelessRouter::SetUp();
        writeUCI("wireless", routerWireless);
        writeUCI("network", routerNetwork);
        writeUCI("dhcp", routerDHCP);
        writeUCI("firewall", ptest::routerFirewall);
        // Runs after the packages are written, so that the radios start from this test's wireless
        // file and not from the one the previous test left.
        startRadios();
        std::filesystem::remove_all(tmpRoot);
        std::filesystem::create_directories(tmpRoot);
        // Drops the knobs.json of an earlier test. Without this a failure set up there would break
        // the reloads of the next test.
        std::filesystem::remove_all(initDir);
        // Removes changes staged with uci but not committed, which would otherwise join the next
        // commit.
        std::filesystem::remove_all(ktest::uciSaveDir);
        install(configWith({homeRow()}));
        // Comes last so that calls made while setting up are not counted as calls of the save.
        clearCalls();
    }

    // The stored configuration, as the router holds it.
    static void install(const config::config& c) {
        std::ofstream(config::installedConfigPath, std::ios::trunc) << config::encodeConfigIndent(c) << "\n";
    }
    static config::config stored() {
        auto c = config::readConfig(config::installedConfigPath);
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        // A non-void function cannot use ASSERT, so an unreadable file is recorded as a failure
        // and the test goes on with an empty configuration.
        return c ? *c : config::config{};
    }

    static void clearCalls() { std::ofstream(callLog, std::ios::trunc); }

    // What a save of the wireless section does after its decode: the rows
    // prepared against the stored configuration, then the wireless save.
    // The failure text, or "" on success.
    static std::string save(config::config next, const wireless::waitClock& clock = {}) {
        // Read from disk at every call, so a second save in one test is compared with what the
        // first one stored. The new configuration is taken by value: the preparation fills in this
        // copy and the caller's rows stay as sent.
        config::config current = stored();
        // A refusal here ends the save before saveWirelessConfig is reached. Both steps report
        // through the same string, so a test sees the text but not which step refused.
        if (auto prepared = wireless::prepareWireless(next, current); !prepared) return prepared.error().text();
        auto saved = wireless::saveWirelessConfig(current, next, clock);
        return saved ? "" : saved.error().text();
    }

    static std::vector<std::string> calls() { return ktest::loggedCalls(callLog); }
    // The calls that change UCI or apply it: writes, commits, reloads.
    static std::vector<std::string> changingCalls() {
        std::vector<std::string> out;
        // Reads are left out, since a save may look at UCI as often as it likes. The reload test
        // searches the whole line, because a failed reload is logged with a suffix, as in "odhcpd
        // reload (rc 1)".
        for (auto& c : calls())
            if (c.starts_with("uci batch: set") || c.starts_with("uci batch: delete") ||
                c.starts_with("uci commit") || c.find(" reload") != std::string::npos)
                out.push_back(c);
        return out;
    }
    static std::vector<std::string> applyingCalls() {
        std::vector<std::string> out;
        // Without the batch lines, what remains is commits and reloads in order. A save that
        // stages changes and is then refused leaves this list empty although changingCalls() may
        // not be.
        for (auto& c : changingCalls())
            if (!c.starts_with("uci batch:"))
                out.push_back(c);
        return out;
    }
    static int waitPasses() {
        int n = 0;
        // Counts status queries, the sign that a save waited for the radios. The tests compare it
        // with 0, meaning that no wait took place.
        for (auto& c : calls()) n += c.ends_with("get_status");
        return n;
    }

    // A committed option, read from /etc/config alone; "<none>" when missing.
    static std::string committed(const std::string& path) {
        // The delta directory is pointed away from the usual one, so a change that is staged but
        // not committed cannot pass for a committed one. A path without an option, such as
        // network.lan, yields the section's type, here "interface".
        auto out = system::command("", "uci", {"-q", "-c", "/etc/config", "-p", "/run/no-deltas", "get", path});
        return out ? std::string(unicode::trimSpace(*out)) : "<none>";
    }
    static std::string committedType(const std::string& path) { return committed(path); }

    // Section -> running interface, as the model reports it.
    static std::map<std::string, std::string> running() {
        std::map<std::string, std::string> out;
        // Parsing is told not to throw, so a reply that is not JSON ends in an empty map instead
        // of an exception.
        auto status = nlohmann::json::parse(sh("ubus call network.wireless status"), nullptr, false);
        if (!status.is_object()) return out;
        for (auto& [radio, r] : status.items())
            for (auto& i : r["interfaces"]) out[i["section"]] = i["ifname"];
        return out;
    }

    static std::vector<std::string> stagesLeft() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmpRoot)) out.push_back(e.path().filename());
        return out;
    }

    static void knob(const std::string& json) {
        // SetUp removed the directory, so it is made again here. The file is replaced as a whole:
        // a second call drops the settings of the first. These settings steer the init scripts,
        // while the inherited knobs() steers the radios.
        std::filesystem::create_directories(initDir);
        std::ofstream(initDir + "/knobs.json", std::ios::trunc) << json;
    }
};

// The wireless commit comes last, after the network, pool and zone that the new access point
// depends on.
const char* const guestCommits[] = {"uci commit network", "uci commit dhcp", "uci commit firewall",
                                    "uci commit wireless"};
// The network reload goes first and the firewall last, so a failure at odhcpd means that the
// firewall reload has not run yet.
const char* const allReloads[] = {"ubus call network reload", "dnsmasq reload", "odhcpd reload", "firewall reload"};

std::vector<std::string> guestApplied() {
    std::vector<std::string> out(std::begin(guestCommits), std::end(guestCommits));
    out.insert(out.end(), std::begin(allReloads), std::end(allReloads));
    return out;
}

// Covers the full road of a new row on a new bridge. The section names tie the four packages
// together: network, pool and zone share one name, and the access point refers to it through its
// network option.
TEST_F(WirelessSave, ANewIndependentAccessPointMakesItsNetworkCommitsInOrderReloadsWaitsAndSaves) {
    config::config next = configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest", "192.168.50.1/24")});
    ASSERT_EQ(save(next), "");

    EXPECT_THAT(applyingCalls(), ElementsAreArray(guestApplied()));
    const std::string N = guestNetwork;
    // Keys without an option check the type of the section, the others check a value. For the /24
    // gateway the pool starts at 2 and is limited to 200, fewer than the 253 addresses from .2 to
    // .254.
    const std::map<std::string, std::string> wanted = {
        {"network." + N + "_dev", "device"},
        {"network." + N + "_dev.ovelix_managed", "1"},
        {"network." + N + "_dev.type", "bridge"},
        {"network." + N + "_dev.bridge_empty", "1"},
        {"network." + N + "_dev.name", "br-guest"},
        {"network." + N, "interface"},
        {"network." + N + ".ovelix_managed", "1"},
        {"network." + N + ".proto", "static"},
        {"network." + N + ".ip6assign", "64"},
        {"network." + N + ".device", "br-guest"},
        {"network." + N + ".ipaddr", "192.168.50.1/24"},
        {"network." + N + ".ip6addr", guestIPv6},
        {"dhcp." + N, "dhcp"},
        {"dhcp." + N + ".ovelix_managed", "1"},
        {"dhcp." + N + ".interface", N},
        {"dhcp." + N + ".start", "2"},
        {"dhcp." + N + ".limit", "200"},
        {"dhcp." + N + ".leasetime", "12h"},
        {"dhcp." + N + ".dhcpv4", "server"},
        {"dhcp." + N + ".dhcpv6", "server"},
        {"dhcp." + N + ".ra", "server"},
        {"dhcp." + N + ".ra_default", "1"},
        {"firewall." + N, "zone"},
        {"firewall." + N + ".ovelix_managed", "1"},
        {"firewall." + N + ".name", N},
        {"firewall." + N + ".network", N},
        {"firewall." + N + ".input", "ACCEPT"},
        {"firewall." + N + ".output", "ACCEPT"},
        {"firewall." + N + ".forward", "ACCEPT"},
        {"firewall." + N + ".masq", "1"},
        {"firewall." + N + ".masq6", "1"},
        {"firewall." + N + ".mtu_fix", "1"},
        {"firewall." + N + "_wan", "forwarding"},
        {"firewall." + N + "_wan.ovelix_managed", "1"},
        {"firewall." + N + "_wan.src", N},
        {"firewall." + N + "_wan.dest", "wan"},
        {"firewall." + N + "_ppp", "rule"},
        {"firewall." + N + "_ppp.ovelix_managed", "1"},
        {"firewall." + N + "_ppp.name", N + " PPP"},
        {"firewall." + N + "_ppp.src", N},
        {"firewall." + N + "_ppp.dest", "*"},
        {"firewall." + N + "_ppp.proto", "all"},
        {"firewall." + N + "_ppp.mark", "0x536000ff/0xfffe00ff"},
        {"firewall." + N + "_ppp.target", "ACCEPT"},
    };
    for (const auto& [path, value] : wanted) EXPECT_EQ(committed(path), value) << path;

    // The access point's section is named after the row's ID, unlike the network, which is named
    // after the bridge.
    const std::string S = "ovw_" + wirelessNetwork("guest");
    const std::string ap = "wireless." + S;
    EXPECT_EQ(committed(ap), "wifi-iface");
    // The interface name is derived from section and radio together. Disabled is written out as 0
    // and not left to the default.
    for (auto [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"ovelix_managed", "1"}, {"mode", "ap"}, {"device", "radio1"}, {"ssid", "Guest"}, {"network", N},
             {"encryption", "psk2"}, {"key", "guestkey123"}, {"disabled", "0"},
             {"ifname", wirelessNetwork(S + ":radio1")}})
        EXPECT_EQ(committed(ap + "." + option), value) << option;
    // The access point runs under its pinned name; the other radio's access
    // point was left running.
    EXPECT_EQ(running()[S], wirelessNetwork(S + ":radio1"));
    // The single start is the one from SetUp. A reload that restarted radio0 as well would raise
    // the count and cut off the clients of Home.
    EXPECT_EQ(starts()["default_radio0"], 1);

    // The configuration saved is the prepared one.
    config::config saved = stored();
    ASSERT_EQ(saved.Wireless.size(), 2u);
    // The row was sent without these three fields, so finding them in the stored file shows that
    // the preparation's result was saved.
    EXPECT_EQ(saved.Wireless[1].Section, S);
    EXPECT_EQ(saved.Wireless[1].Network, N);
    EXPECT_TRUE(saved.Wireless[1].Independent);
    EXPECT_THAT(stagesLeft(), IsEmpty());

    // The same save again finds everything in place.
    clearCalls();
    // The rows in next still lack Section and Network, since save() worked on a copy. They have to
    // be derived again and come out the same for nothing to change.
    ASSERT_EQ(save(next), "");
    EXPECT_THAT(changingCalls(), IsEmpty());
    EXPECT_EQ(waitPasses(), 0);
    EXPECT_THAT(stagesLeft(), IsEmpty());
}

// Only ManualPPP differs from the stored configuration. With equal rows not even a read of UCI is
// expected, hence the check on every logged line, and the stored flag proves that the pipeline
// still ran.
TEST_F(WirelessSave, SavesWithEqualRowsRunOnlyTheSavePipeline) {
    ASSERT_EQ(save(configWith({homeRow()}, true)), "");
    for (const std::string& c : calls()) EXPECT_FALSE(c.starts_with("uci")) << c;
    EXPECT_THAT(changingCalls(), IsEmpty());
    EXPECT_TRUE(stored().ManualPPP);
}

// The stored row still says Home, so the rows do differ and UCI is consulted, but the staged
// result equals what is committed. The hand edit also sets disabled, an option that routerWireless
// lacks, and reloads, so that the running state matches too.
TEST_F(WirelessSave, AChangedRowThatUCIAlreadyHoldsTouchesNothing) {
    // Someone renamed the access point in UCI and applied it; the row follows.
    sh("uci set wireless.default_radio0.ssid='Home 2' && uci set wireless.default_radio0.disabled=0 && "
       "uci commit wireless && ubus call network reload");
    clearCalls();
    wirelessRule row = homeRow();
    row.SSID = "Home 2";
    ASSERT_EQ(save(configWith({row})), "");
    EXPECT_THAT(changingCalls(), IsEmpty());
    EXPECT_EQ(waitPasses(), 0);
    EXPECT_EQ(stored().Wireless.at(0).SSID, "Home 2");
    EXPECT_THAT(stagesLeft(), IsEmpty());
}

// The section is deleted from UCI without a reload. The row's removal then has nothing left to
// delete, and this must count as success, or the row could never be removed.
TEST_F(WirelessSave, RemovingARowWhoseAccessPointIsGoneStagesNothingAndSaves) {
    ASSERT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})), "");
    const std::string S = "ovw_" + wirelessNetwork("guest");
    sh("uci delete wireless." + S + " && uci commit wireless");
    clearCalls();
    ASSERT_EQ(save(configWith({homeRow()})), "");
    EXPECT_THAT(changingCalls(), IsEmpty());
    EXPECT_EQ(waitPasses(), 0);
    EXPECT_EQ(stored().Wireless.size(), 1u);
}

// The stored row says Guest while UCI says Lobby, so deleting the section would discard someone
// else's edit. The message names the stored SSID.
TEST_F(WirelessSave, RemovingARowWhoseSSIDChangedOutsideIsRefusedBeforeAnyCommit) {
    ASSERT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})), "");
    const std::string S = "ovw_" + wirelessNetwork("guest");
    sh("uci set wireless." + S + ".ssid=Lobby && uci commit wireless");
    const std::string before = readText(config::installedConfigPath);
    clearCalls();
    EXPECT_EQ(save(configWith({homeRow()})), "无线 Guest 配置已变化，请刷新后重试");
    EXPECT_THAT(applyingCalls(), IsEmpty());
    EXPECT_EQ(readText(config::installedConfigPath), before);
    EXPECT_THAT(stagesLeft(), IsEmpty());
}

// Only the wireless package is committed and only the network is reloaded. The interface on
// br-guest outlives the row, so dnsmasq, odhcpd and the firewall have nothing new to apply.
TEST_F(WirelessSave, RemovingARowDeletesItsAccessPointAndKeepsItsNetwork) {
    ASSERT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})), "");
    const std::string S = "ovw_" + wirelessNetwork("guest");
    clearCalls();
    ASSERT_EQ(save(configWith({homeRow()})), "");
    EXPECT_THAT(applyingCalls(), ElementsAre("uci commit wireless", "ubus call network reload"));
    EXPECT_EQ(committed("wireless." + S), "<none>");
    EXPECT_EQ(committed("network." + guestNetwork), "interface");
    EXPECT_FALSE(running().contains(S));
}

// A /28 holds 16 addresses, from .0 to .15. Without the network address, the gateway at .1 and the
// broadcast address, .2 to .14 remain, which makes 13.
TEST_F(WirelessSave, TheDHCPPoolFollowsThePrefixOfTheGateway) {
    ASSERT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest", "192.168.60.1/28")})), "");
    EXPECT_EQ(committed("dhcp." + guestNetwork + ".limit"), "13");
    EXPECT_EQ(committed("network." + guestNetwork + ".ipaddr"), "192.168.60.1/28");
}

TEST_F(WirelessSave, AForeignSectionOfTheIndependentNetworkIsRefusedBeforeAnyCommit) {
    const std::string N = guestNetwork;
    // The text is appended to the named package, and the path is the section that the refusal has
    // to name.
    struct foreign {
        std::string package, text, path;
    };
    // Ownership needs both the mark and the expected type. The first case has the mark on a
    // device, the second has the right type without the mark, and the third has the mark on a rule
    // where a forwarding belongs.
    const foreign cases[] = {
        // Owned, but not an interface: the preparation lets it pass.
        {"network", fmt::format("\nconfig device '{}'\n\toption ovelix_managed '1'\n", N), "network." + N},
        {"dhcp", fmt::format("\nconfig dhcp '{}'\n\toption interface 'lan'\n", N), "dhcp." + N},
        {"firewall", fmt::format("\nconfig rule '{}_wan'\n\toption ovelix_managed '1'\n", N), "firewall." + N + "_wan"},
    };
    for (const foreign& f : cases) {
        // Each round starts from clean packages, because the section appended in the previous
        // round would otherwise be refused first. The wireless file needs no reset, since no round
        // gets as far as a commit.
        writeUCI("network", routerNetwork);
        writeUCI("dhcp", routerDHCP);
        writeUCI("firewall", ptest::routerFirewall);
        clearCalls();
        std::ofstream("/etc/config/" + f.package, std::ios::app) << f.text;
        EXPECT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})),
                  fmt::format("网络配置 {} 已被其它服务占用", f.path))
            << f.path;
        EXPECT_THAT(applyingCalls(), IsEmpty()) << f.path;
        EXPECT_THAT(stagesLeft(), IsEmpty());
    }
}

// The gateway belongs to the network, so changing it through one row would also move the clients
// of the other access point. The same request has to pass once that access point is gone.
TEST_F(WirelessSave, AGatewayChangeOfANetworkThatAnotherAccessPointUsesIsRefused) {
    ASSERT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest", "192.168.50.1/24")})), "");
    // Another access point joins the independent network by hand.
    sh(fmt::format("uci set wireless.lobby=wifi-iface && uci set wireless.lobby.device=radio0 && "
                   "uci set wireless.lobby.mode=ap && uci set wireless.lobby.ssid=Lobby && "
                   "uci set wireless.lobby.network='{}' && uci commit wireless",
                   guestNetwork));
    // Starting from the stored configuration keeps Section, Network and Independent filled in, so
    // that the address is the only difference.
    config::config next = stored();
    next.Wireless[1].Address = "192.168.70.1/24";
    clearCalls();
    EXPECT_EQ(save(next), "网桥 br-guest 同时用于其它无线，不能通过单条无线规则修改其网关");
    EXPECT_THAT(changingCalls(), IsEmpty());

    // Alone on it, the gateway moves.
    sh("uci delete wireless.lobby && uci commit wireless");
    clearCalls();
    ASSERT_EQ(save(next), "");
    EXPECT_EQ(committed("network." + guestNetwork + ".ipaddr"), "192.168.70.1/24");
    // Both gateways are /24, so start and limit of the pool stay as they are and the dhcp package
    // needs no commit. The firewall refers to the network by name and does not change either.
    EXPECT_THAT(applyingCalls(), ElementsAre("uci commit network", "ubus call network reload"));
}

TEST_F(WirelessSave, AFailingOdhcpdReloadRestoresEveryTouchedFileAndReloadsAgain) {
    std::map<std::string, std::string> sums;
    std::map<std::string, ino_t> inodes;
    for (const char* p : packages) {
        sums[p] = sha256Of(std::string("/etc/config/") + p);
        inodes[p] = inodeOf(std::string("/etc/config/") + p);
    }
    const std::string configBefore = readText(config::installedConfigPath);
    // The failure happens once, so the rollback's own odhcpd reload succeeds and the error holds a
    // single message. The padding around the output checks that it is trimmed.
    knob(R"({"odhcpd": {"status": 1, "output": "\n  odhcpd: no such interface\n", "once": true}})");

    EXPECT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})),
              "/etc/init.d/odhcpd 应用失败，请查看系统日志 (odhcpd: no such interface)");
    // The first reloads stop at odhcpd; the rollback runs them all.
    std::vector<std::string> wanted(std::begin(guestCommits), std::end(guestCommits));
    // The list holds four commits, three reloads up to the failing one, and four reloads of the
    // rollback. No uci commit follows the failure, so the files are put back by other means than a
    // commit.
    wanted.insert(wanted.end(), {"ubus call network reload", "dnsmasq reload", "odhcpd reload (rc 1)"});
    wanted.insert(wanted.end(), std::begin(allReloads), std::end(allReloads));
    EXPECT_THAT(applyingCalls(), ElementsAreArray(wanted));
    for (const char* p : packages) {
        EXPECT_EQ(sha256Of(std::string("/etc/config/") + p), sums[p]) << p;
        // Equal content alone would also hold for a file nobody touched. The new inode shows that
        // the file was replaced during the save and its old content restored.
        EXPECT_NE(inodeOf(std::string("/etc/config/") + p), inodes[p]) << p;
    }
    EXPECT_EQ(readText(config::installedConfigPath), configBefore);
    // The radios were asked back: the new access point is gone.
    EXPECT_FALSE(running().contains("ovw_" + wirelessNetwork("guest")));
    EXPECT_TRUE(running().contains("default_radio0"));
    EXPECT_THAT(stagesLeft(), IsEmpty());
}

// Since files are replaced and not edited in place, the mode has to be carried over explicitly.
// 0640 is set beforehand so that a loss would show.
TEST_F(WirelessSave, ARollbackKeepsEachFilesModeAndJoinsItsOwnFailures) {
    std::filesystem::permissions("/etc/config/dhcp", std::filesystem::perms(0640));
    const std::string dhcpBefore = sha256Of("/etc/config/dhcp");
    // odhcpd fails at every reload, the rollback's too.
    knob(R"({"odhcpd": {"status": 1, "output": "no lease file"}})");
    const std::string failed = "/etc/init.d/odhcpd 应用失败，请查看系统日志 (no lease file)";
    // The first message is the reason for the rollback, the second comes from the rollback's own
    // reload. A failed reload does not keep the files from being restored.
    EXPECT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})), failed + "\n" + failed);
    EXPECT_EQ(sha256Of("/etc/config/dhcp"), dhcpBefore);
    EXPECT_EQ(std::filesystem::status("/etc/config/dhcp").permissions(), std::filesystem::perms(0640));
}

TEST_F(WirelessSave, AFailingSavePipelinePutsUCIAndTheRadiosBack) {
    // The pipeline runs after UCI has been committed and the radios reloaded, so its refusal has
    // to undo work that is already live.
    config::setSaveHooks({.saveConfig = [](config::config&, config::config&) -> Status { return fail("refused"); }});
    const std::string wirelessBefore = sha256Of("/etc/config/wireless");
    wirelessRule row = homeRow();
    row.SSID = "Home 2";
    EXPECT_EQ(save(configWith({row})), "refused");
    // Put back before the checks, and those before it are EXPECTs that do not return early.
    // Otherwise every later test would be refused by this hook.
    config::setSaveHooks({.saveConfig = store::saveConfig});
    EXPECT_THAT(applyingCalls(),
                ElementsAre("uci commit wireless", "ubus call network reload", "ubus call network reload"));
    EXPECT_EQ(sha256Of("/etc/config/wireless"), wirelessBefore);
    EXPECT_EQ(committed("wireless.default_radio0.ssid"), "Home");
}

TEST_F(WirelessSave, AnAccessPointThatDoesNotComeUpIsRolledBack) {
    // No update ever completes under this setting, so the commit and the reload succeed and only
    // the wait for the access point can fail.
    knobs(R"({"updates": {"*": {"never": true}}})");
    const std::string wirelessBefore = sha256Of("/etc/config/wireless");
    const std::string configBefore = readText(config::installedConfigPath);
    // The clock advances in steps of five seconds, so the limit of the wait is reached without
    // spending that time in the test.
    fakeClock clock{.step = std::chrono::seconds(5)};
    wirelessRule row = homeRow();
    row.SSID = "Home 2";
    EXPECT_EQ(save(configWith({row}), clock.clock()), "目标无线信号热更新未就绪，已请求恢复原配置");
    EXPECT_THAT(applyingCalls(),
                ElementsAre("uci commit wireless", "ubus call network reload", "ubus call network reload"));
    EXPECT_EQ(sha256Of("/etc/config/wireless"), wirelessBefore);
    EXPECT_EQ(readText(config::installedConfigPath), configBefore);
    EXPECT_THAT(stagesLeft(), IsEmpty());
}

// A disabled row keeps its section, so it can be enabled again. The interface name it ran under is
// written down as well, although routerWireless had none.
TEST_F(WirelessSave, ADisabledRowIsWrittenDisabledAndMustStopRunning) {
    wirelessRule row = homeRow();
    row.Disabled = true;
    ASSERT_EQ(save(configWith({row})), "");
    EXPECT_EQ(committed("wireless.default_radio0.disabled"), "1");
    EXPECT_FALSE(running().contains("default_radio0"));
    // Adopted: edited in place, never owned.
    EXPECT_EQ(committed("wireless.default_radio0.ovelix_managed"), "<none>");
    EXPECT_EQ(committed("wireless.default_radio0.ifname"), "phy0-ap0");
}

// The pending state belongs to radio1, the radio of the new row. The check covers commits and
// reloads, so staging before the refusal is allowed.
TEST_F(WirelessSave, ARefusedHotUpdateCommitsNothing) {
    knobs(R"({"radios": {"radio1": {"pending": true}}})");
    EXPECT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})),
              "射频 radio1 不支持当前状态下的 BSS 热更新，未应用无线修改");
    EXPECT_THAT(applyingCalls(), IsEmpty());
    EXPECT_THAT(stagesLeft(), IsEmpty());
}

// Program arguments can be read by other processes, so the key has to reach uci on its standard
// input as a batch command.
TEST_F(WirelessSave, NoSecretIsAnArgumentOfAnyProgram) {
    ASSERT_EQ(save(configWith({homeRow(), sentRow("guest", "Guest", "radio1", "br-guest")})), "");
    std::istringstream in(readText(callLog));
    int runs = 0;
    for (std::string line; std::getline(in, line); ++runs)
        for (const auto& arg : nlohmann::json::parse(line)["argv"])
            EXPECT_EQ(arg.get<std::string>().find("guestkey123"), std::string::npos) << line;
    // Guards against an empty or nearly empty log, with which the search for the key would succeed
    // without having looked at anything.
    EXPECT_GT(runs, 10);
    // The key must still arrive: it shows up in the logged batch input and in the committed
    // option.
    EXPECT_THAT(changingCalls(), ::testing::Contains("uci batch: set wireless.ovw_" + wirelessNetwork("guest") +
                                                     ".key=guestkey123"));
    EXPECT_EQ(committed("wireless.ovw_" + wirelessNetwork("guest") + ".key"), "guestkey123");
}

// Calls wirelessCommand directly, without a save, to pin down how a script's exit status, output
// and time limit become an error.
TEST_F(WirelessSave, ServiceActionsReportTheScriptAndItsTrimmedOutput) {
    const std::string odhcpd = "/etc/init.d/odhcpd";
    EXPECT_TRUE(wireless::wirelessCommand(odhcpd, {"reload"}));

    knob(R"({"odhcpd": {"status": 3, "output": " bad lease file \n"}})");
    auto failed = wireless::wirelessCommand(odhcpd, {"reload"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "/etc/init.d/odhcpd 应用失败，请查看系统日志 (bad lease file)");
    EXPECT_EQ(failed.error().exitStatus(), 3);

    // A script that hangs is killed at the limit; what it printed is kept.
    knob(R"({"odhcpd": {"output": "waiting for ubus", "hang": true}})");
    auto hung = wireless::wirelessCommand(odhcpd, {"reload"}, std::chrono::milliseconds(500));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().text(), "/etc/init.d/odhcpd 应用失败，请查看系统日志 (waiting for ubus)");
    EXPECT_TRUE(hung.error().has(ErrorKind::timeout));

    // No standard input: a script reading it meets its end at once.
    std::ofstream("/run/reads-input", std::ios::trunc) << "#!/bin/sh\ncat\necho read-all\n";
    std::filesystem::permissions("/run/reads-input", std::filesystem::perms(0755));
    // If the script waited on an open input, cat would block until the limit of two seconds and
    // the call would fail.
    EXPECT_TRUE(wireless::wirelessCommand("/run/reads-input", {}, std::chrono::milliseconds(2000)));
}

}  // namespace
