// The reset as the web interface makes it: `rpcd-exec call ovelix reset` in a
// sandboxed router (the package's plugin entry, the uci, ubus, netifd,
// wireless, firewall and init-script stand-ins, the procd stand-in with the
// built controller). A reset removes every owned UCI section, reloads the
// services that read them, stops the service and installs the empty
// configuration; a refusal changes nothing, and a failure after the stop
// puts the files, UCI and the service back as they were.
#include <fmt/format.h>

#include "config/config.h"
#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

// The text has the layout that a commit leaves, down to the blank lines, because the file is
// compared with it byte for byte after the owned sections were removed.
const std::string routerDHCP = R"(
config dnsmasq
	option domainneeded '1'

config dhcp 'lan'
	option interface 'lan'
	option start '100'

)";

// What a successful reset must leave in /etc/ovelix.json: no rules, the default network names and
// the disabled flag.
const std::string emptyInstalled = installedBytes(R"({"lan":"br-lan","lan_zone":"lan","rules":[],"disabled":true})");
const std::string before = configuration({directRule("198.51.100.10")});
const std::string wirelessStarts = "/var/run/wireless-standin/starts.json";
// A wrong confirmation word and an outdated revision get this same text, so the reply does not
// tell which of the two it was.
const char* const refused = "重置确认无效或配置已变化，请刷新页面后重试";

// An independent guest network as the wireless save writes it, with its
// access point beside the router's own on radio0.
const std::string guestNetwork = std::string(ptest::routerNetwork) + R"(config device 'guest_dev'
	option ovelix_managed '1'
	option type 'bridge'
	option bridge_empty '1'
	option name 'br-guest'

config interface 'guest'
	option ovelix_managed '1'
	option proto 'static'
	option device 'br-guest'
	option ipaddr '192.168.50.1/24'

)";
// The router's own text is the unchanged beginning, so removing the owned section has to give back
// exactly routerDHCP. The firewall text below is built the same way.
const std::string guestDHCP = routerDHCP + R"(config dhcp 'guest'
	option ovelix_managed '1'
	option interface 'guest'
	option start '2'
	option limit '200'

)";
// The forwarding refers to an owned zone but carries the mark itself, so it goes together with the
// zone. Without the mark such a reference makes the reset refuse.
const std::string guestFirewall = std::string(ptest::routerFirewall) + R"(config zone 'guest'
	option ovelix_managed '1'
	option name 'guest'
	option network 'guest'
	option input 'ACCEPT'

config forwarding 'guest_wan'
	option ovelix_managed '1'
	option src 'guest'
	option dest 'wan'

)";
// The router's access point has no ifname here. One that is present after a reset was therefore
// written by the reset.
const std::string guestWireless = R"(
config wifi-device 'radio0'
	option type 'mac80211'
	option channel '6'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'psk2'
	option key 'homekey123'
	option network 'lan'

config wifi-iface 'ovw_guest'
	option ovelix_managed '1'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Guest'
	option encryption 'none'
	option network 'guest'

)";

// A test prepares files and perhaps a controller, calls reset or resetReply, and then reads the
// outcome from two sides: applied() gives the order of commits and reloads from the shared call
// log, and files() gives the resulting contents and modes. The log is emptied at each reset, so
// applied() speaks of the latest one only.
class Reset : public saveRouter {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no reset runs on a router
    // without its DHCP file.
    void SetUp() override {
        saveRouter::SetUp();
        ASSERT_TRUE(router.writeFile("/etc/config/dhcp", routerDHCP));
    }
    // Several tests end with the controller still running on purpose, so it is stopped here. The
    // result is ignored because in the others it has already stopped.
    void TearDown() override { router.run("/etc/init.d/ovelix stop"); }

    // The parser is told not to throw, so a broken reply becomes a recorded failure that shows the
    // output, and an empty revision is returned. ASSERT cannot be used in a function that returns
    // a value.
    std::string revision() {
        auto r = router.run("rpcd-exec call ovelix editor");
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("revision")) << r.out << r.err;
        return j.is_object() ? j.value("revision", "") : "";
    }
    // A reset through rpcd with every call of the stand-ins logged; the
    // reply line. Environment words go before the harness, its options
    // after it.
    shellResult reset(const std::string& environment = "", const std::string& options = "",
                      const std::string& confirm = "RESET") {
        // The revision is fetched anew for each call, so a test can change the files first and
        // still send a current one. It also means the editor call has to answer with a revision
        // even when the configuration cannot be read.
        const std::string arguments = nlohmann::json{{"confirm", confirm}, {"revision", revision()}}.dump();
        EXPECT_TRUE(router.writeFile(callLog, ""));
        return router.run(fmt::format("UCI_STANDIN_LOG={0} UBUS_STANDIN_LOG={0} FW4_STANDIN_LOG={0} "
                                      "INIT_STANDIN_LOG={0} {1} rpcd-exec {2} call ovelix reset {3}",
                                      callLog, environment, options, shellQuote(arguments)),
                          180s);
    }
    // Status 0 is expected for refusals and failures too, since those are told in the body of the
    // reply and not by the exit status.
    std::string resetReply(const std::string& environment = "") {
        auto r = reset(environment);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // The reply is one JSON line, so the expected text ends with a newline. The dump keeps UTF-8
    // as it is, and a newline inside a message is escaped.
    static std::string error(const std::string& text) { return nlohmann::json{{"error", text}}.dump() + "\n"; }

    // What changed UCI or made a service read it, in order.
    std::vector<std::string> applied() {
        // Commits are matched by their beginning, so the package name stays in the result. The
        // network reload is matched as a whole, which leaves out ubus calls that only read, such
        // as a status query.
        std::vector<std::string> out;
        for (auto& c : calls())
            if (c.starts_with("uci commit") || c == "ubus call network reload" || c.starts_with("firewall ") ||
                c.starts_with("dnsmasq ") || c.starts_with("odhcpd "))
                out.push_back(c);
        return out;
    }

    // Every file a reset may touch, with its mode.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        for (const char* path : {"/etc/config/network", "/etc/config/dhcp", "/etc/config/firewall",
                                 "/etc/config/wireless", "/etc/ovelix.json", "/etc/ovelix.json.valid"}) {
            // The mode stands in front of the contents, for example "600" and a newline and then
            // the text, so a change of mode alone makes two snapshots differ. A missing file has
            // no mode, which tells it from an empty one.
            const std::string mode = router.run(fmt::format("stat -c %a {} 2>/dev/null", path)).out;
            out[path] = mode + file(path);
        }
        return out;
    }

    // The DHCP and firewall files get modes 0640 and 0600, so a rollback that restored only the
    // contents would be noticed. A failing ASSERT leaves just this helper, and the calling test
    // goes on.
    void guestRouter() {
        ASSERT_TRUE(router.writeFile("/etc/config/network", guestNetwork));
        ASSERT_TRUE(router.writeFile("/etc/config/dhcp", guestDHCP, 0640));
        ASSERT_TRUE(router.writeFile("/etc/config/firewall", guestFirewall, 0600));
        ASSERT_TRUE(router.writeFile("/etc/config/wireless", guestWireless));
        must("wireless-standin view");
    }
    // The error of ls is dropped, so an empty result means that no stage directory is left.
    std::string leftResetStages() { return router.run("ls -d /tmp/ov-reset-* 2>/dev/null").out; }
};

TEST_F(Reset, WithoutOwnedSectionsNothingIsCommittedOrReloadedButTheServiceStopsAndTheEmptyConfigurationIsWritten) {
    install(before);
    startController();
    const auto uciBefore = files();
    EXPECT_EQ(resetReply(), "{\"ok\":true}\n");
    EXPECT_EQ(applied(), std::vector<std::string>{});
    EXPECT_FALSE(serviceRunning());
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(file("/etc/ovelix.json"), emptyInstalled);
    EXPECT_TRUE(router.exists("/etc/ovelix.json.valid"));
    // Only the UCI files are compared one by one, because /etc/ovelix.json is meant to change in
    // this test.
    auto now = files();
    for (const char* path : {"/etc/config/network", "/etc/config/dhcp", "/etc/config/firewall"})
        EXPECT_EQ(now[path], uciBefore.at(path)) << path;
    EXPECT_EQ(leftResetStages(), "");
}

TEST_F(Reset, TheTunnelSectionsASaveStagedGoWhileTheRoutersOwnSectionsAndTheFirewallIncludeStay) {
    install(before);
    auto saved = save(configuration({socksRule("198.51.100.10")}, {pptpNode("t1", "192.0.2.21")}));
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_EQ(committed("network.t1.ovelix_managed"), "1\n");
    ASSERT_EQ(committed("firewall.ov_egress.ovelix_managed"), "1\n");
    // The include is named after the plugin but lacks the ovelix_managed mark. It must survive,
    // because the mark decides what is owned and the name does not.
    must("uci set firewall.ovelix=include && uci set firewall.ovelix.type=script && "
         "uci set firewall.ovelix.path=/usr/share/ovelix/firewall.include && uci commit firewall");
    ASSERT_TRUE(tableLoaded());

    EXPECT_EQ(resetReply(), "{\"ok\":true}\n");
    // Only the two packages that held owned sections appear, with both commits ahead of the first
    // reload, so no service reads one package new and the other old.
    EXPECT_EQ(applied(), (std::vector<std::string>{"uci commit network", "uci commit firewall",
                                                    "ubus call network reload", "firewall reload"}));
    for (const char* gone : {"network.t1", "firewall.ov_egress", "firewall.ov_forward"})
        EXPECT_EQ(committed(gone), "<none>") << gone;
    EXPECT_EQ(file("/etc/config/network"), ptest::routerNetwork);
    EXPECT_EQ(committed("firewall.ovelix.path"), "/usr/share/ovelix/firewall.include\n");
    // The index counts from zero, so this is the second zone. Its still being wan shows that the
    // router's zones kept their places.
    EXPECT_EQ(committed("firewall.@zone[1].name"), "wan\n");
    EXPECT_FALSE(serviceRunning());
    EXPECT_FALSE(tableLoaded());
    EXPECT_EQ(file("/etc/ovelix.json"), emptyInstalled);
}

TEST_F(Reset, AnOwnedAccessPointAndItsNetworkGoWhileTheOtherAccessPointKeepsRunningUnderItsPinnedName) {
    guestRouter();
    install(before);
    startController();
    EXPECT_EQ(resetReply(), "{\"ok\":true}\n");
    // Four packages are committed before anything is reloaded. Wireless has no reload entry of its
    // own in this list, and DHCP has two, because both dnsmasq and odhcpd read it.
    EXPECT_EQ(applied(), (std::vector<std::string>{"uci commit wireless", "uci commit network", "uci commit dhcp",
                                                    "uci commit firewall", "ubus call network reload",
                                                    "firewall reload", "dnsmasq reload", "odhcpd reload"}));
    for (const char* gone : {"wireless.ovw_guest", "network.guest", "network.guest_dev", "dhcp.guest",
                             "firewall.guest", "firewall.guest_wan"})
        EXPECT_EQ(committed(gone), "<none>") << gone;
    EXPECT_EQ(file("/etc/config/network"), ptest::routerNetwork);
    EXPECT_EQ(file("/etc/config/dhcp"), routerDHCP);
    EXPECT_EQ(file("/etc/config/firewall"), ptest::routerFirewall);
    // The router's access point was pinned to the name it ran under, and
    // the radio reload left it running.
    EXPECT_EQ(committed("wireless.default_radio0.ifname"), "phy0-ap0\n");
    EXPECT_EQ(committed("wireless.default_radio0.ssid"), "Home\n");
    auto status = nlohmann::json::parse(router.run("ubus call network.wireless status").out);
    ASSERT_EQ(status["radio0"]["interfaces"].size(), 1u) << status.dump();
    EXPECT_EQ(status["radio0"]["interfaces"][0]["section"], "default_radio0");
    auto starts = nlohmann::json::parse(file(wirelessStarts));
    EXPECT_EQ(starts["default_radio0"], 1);
    EXPECT_FALSE(serviceRunning());
    EXPECT_EQ(file("/etc/ovelix.json"), emptyInstalled);
}

TEST_F(Reset, RefusalsNameTheSectionAndChangeNothingWhileTheControllerKeepsRunning) {
    install(before);
    startController();
    // The zone is owned and the forwarding added to it in two rows is not. Removing the zone would
    // leave that forwarding pointing at nothing, so the reset refuses and names the forwarding.
    const std::string ownedZone = std::string(ptest::routerFirewall) +
                                  "config zone 'ovz'\n\toption ovelix_managed '1'\n\toption name 'ovz'\n\n";
    // The section is called ovb but its device name is br-ov, and ports refer to the device name.
    // A search for the section name would miss the reference.
    const std::string ownedBridge = std::string(ptest::routerNetwork) +
                                    "config device 'ovb'\n\toption ovelix_managed '1'\n\toption name 'br-ov'\n\n";
    // The last two rows hold the same reference in two forms. As a list, br-ov is an entry of its
    // own; as one text, "eth2 br-ov" has to be split at the space before it can match. An empty
    // wireless text stands for a router without that file.
    struct row {
        const char* what;
        std::string network, firewall, wireless;
        std::string error;
    } rows[] = {
        {"an owned radio", ptest::routerNetwork, ptest::routerFirewall,
         "\nconfig wifi-device 'radio0'\n\toption ovelix_managed '1'\n\toption type 'mac80211'\n\n",
         "无法安全重置配置 wireless.radio0"},
        {"a forwarding from an owned zone", ptest::routerNetwork,
         ownedZone + "config forwarding 'fw1'\n\toption src 'ovz'\n\toption dest 'wan'\n\n", "",
         "系统配置 firewall.fw1 仍引用插件创建的网络，请先解除引用再重置"},
        {"a forwarding to an owned zone", ptest::routerNetwork,
         ownedZone + "config forwarding 'fw1'\n\toption src 'lan'\n\toption dest 'ovz'\n\n", "",
         "系统配置 firewall.fw1 仍引用插件创建的网络，请先解除引用再重置"},
        {"ports listing an owned bridge",
         ownedBridge + "config device 'br1'\n\toption name 'br-x'\n\tlist ports 'eth2'\n\tlist ports 'br-ov'\n\n",
         ptest::routerFirewall, "", "系统配置 network.br1 仍引用插件创建的网络，请先解除引用再重置"},
        {"ports naming an owned bridge in a text",
         ownedBridge + "config device 'br1'\n\toption name 'br-x'\n\toption ports 'eth2 br-ov'\n\n",
         ptest::routerFirewall, "", "系统配置 network.br1 仍引用插件创建的网络，请先解除引用再重置"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(router.writeFile("/etc/config/network", r.network));
        ASSERT_TRUE(router.writeFile("/etc/config/firewall", r.firewall));
        if (r.wireless.empty()) must("rm -f /etc/config/wireless");
        else ASSERT_TRUE(router.writeFile("/etc/config/wireless", r.wireless));
        // The snapshot is taken after the row's files are written, so it holds the state that this
        // refusal must leave alone.
        const auto was = files();
        EXPECT_EQ(resetReply(), error(r.error)) << r.what;
        EXPECT_EQ(files(), was) << r.what;
        EXPECT_EQ(applied(), std::vector<std::string>{}) << r.what;
        // One controller serves all rows. It is still running with its table loaded after each
        // refusal, so the refusal was decided before the stop.
        EXPECT_TRUE(tableLoaded()) << r.what;
        EXPECT_TRUE(serviceRunning()) << r.what;
    }
    EXPECT_EQ(leftResetStages(), "");
}

// uci itself refuses such a name in a package file, so it can only come
// from what ubus reports: every package read answers with it here.
TEST_F(Reset, AnOwnedSectionNamedWithADashIsRefusedWithNothingChanged) {
    install(before);
    startController();
    const auto was = files();
    ASSERT_TRUE(router.writeFile(
        "/var/run/ubus-standin/state.json",
        R"({"objects": {"uci": {"get": {"values": {"ov-x": {".type": "interface", "ovelix_managed": "1"}}}}}})"));
    auto reply = nlohmann::json::parse(resetReply(), nullptr, false);
    ASSERT_TRUE(reply.is_object());
    const std::string text = reply.value("error", "");
    // Every package gives the same answer, so the one that is read first is the one named. Any of
    // the four is accepted, which keeps the test free of the reading order.
    EXPECT_TRUE(text == "无法安全重置配置 wireless.ov-x" || text == "无法安全重置配置 network.ov-x" ||
                text == "无法安全重置配置 dhcp.ov-x" || text == "无法安全重置配置 firewall.ov-x")
        << text;
    // The made-up answer is taken away before the state of the router is checked.
    must("rm /var/run/ubus-standin/state.json");
    EXPECT_EQ(applied(), std::vector<std::string>{});
    EXPECT_EQ(files(), was);
    EXPECT_TRUE(serviceRunning());
}

TEST_F(Reset, EachConfigurationWithOwnedSectionsIsCommittedAndReloadsTheServicesThatReadIt) {
    struct row {
        const char* package;
        std::string text;
        std::vector<std::string> applied;
    } rows[] = {
        {"dhcp", routerDHCP + "config dhcp 'ovd'\n\toption ovelix_managed '1'\n\toption interface 'lan'\n\n",
         {"uci commit dhcp", "dnsmasq reload", "odhcpd reload"}},
        {"firewall", std::string(ptest::routerFirewall) + "config rule 'ovr'\n\toption ovelix_managed '1'\n\n",
         {"uci commit firewall", "firewall reload"}},
        {"network",
         std::string(ptest::routerNetwork) + "config route 'ovn'\n\toption ovelix_managed '1'\n\toption interface 'lan'\n\n",
         {"uci commit network", "ubus call network reload"}},
    };
    for (const auto& r : rows) {
        // The configuration is installed but no controller is started, unlike in most tests here.
        // The previous row left the empty configuration, so it has to be installed again each
        // time.
        install(before);
        // All three packages are put back first and then the one of this row is replaced, so an
        // owned section is never in more than one package.
        ASSERT_TRUE(router.writeFile("/etc/config/network", ptest::routerNetwork));
        ASSERT_TRUE(router.writeFile("/etc/config/dhcp", routerDHCP));
        ASSERT_TRUE(router.writeFile("/etc/config/firewall", ptest::routerFirewall));
        ASSERT_TRUE(router.writeFile(std::string("/etc/config/") + r.package, r.text));
        EXPECT_EQ(resetReply(), "{\"ok\":true}\n") << r.package;
        EXPECT_EQ(applied(), r.applied) << r.package;
        EXPECT_EQ(file("/etc/ovelix.json"), emptyInstalled) << r.package;
        EXPECT_FALSE(serviceRunning()) << r.package << ": a controller that did not run is not started";
    }
}

TEST_F(Reset, AFailingDnsmasqReloadPutsFilesModesConfigurationAndTheRunningControllerBack) {
    guestRouter();
    // Installed as a save installs it, the valid copy beside the file, and
    // started by that save.
    install(before);
    // The save both writes the valid copy and starts the controller, so the rollback has a running
    // service and two configuration files to restore.
    auto saved = save(before);
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_TRUE(router.exists("/etc/ovelix.json.valid"));
    ASSERT_TRUE(tableLoaded());
    const auto was = files();
    // With once set, only the first dnsmasq reload fails. The reset breaks there, and the reload
    // during the rollback succeeds.
    ASSERT_TRUE(router.writeFile("/var/run/init-standin/knobs.json",
                                 R"({"dnsmasq": {"status": 1, "output": "\ndnsmasq: bad option\n", "once": true}})"));
    // The output of the init script is put in brackets without its surrounding newlines.
    EXPECT_EQ(resetReply(), error("/etc/init.d/dnsmasq 应用失败，请查看系统日志 (dnsmasq: bad option)"));
    // The first seven entries are the reset up to the failing dnsmasq reload, which is why odhcpd
    // is missing there. The last four are the rollback, which reloads all the services. No commit
    // is among them, so the old files came back by another way than uci commit.
    EXPECT_EQ(applied(), (std::vector<std::string>{"uci commit wireless", "uci commit network", "uci commit dhcp",
                                                    "uci commit firewall", "ubus call network reload",
                                                    "firewall reload", "dnsmasq reload", "ubus call network reload",
                                                    "firewall reload", "dnsmasq reload", "odhcpd reload"}));
    // The snapshot includes the modes 0640 and 0600 that guestRouter gave two of the files.
    EXPECT_EQ(files(), was);
    EXPECT_EQ(committed("wireless.ovw_guest.ssid"), "Guest\n");
    EXPECT_TRUE(serviceRunning());
    EXPECT_TRUE(tableLoaded());
    EXPECT_EQ(leftResetStages(), "");
}

TEST_F(Reset, ARollbackOfAnUnreadableConfigurationPutsItsBytesBackAndStartsNothing) {
    ASSERT_TRUE(router.writeFile("/etc/config/dhcp",
                                 routerDHCP + "config dhcp 'ovd'\n\toption ovelix_managed '1'\n\toption interface 'lan'\n\n",
                                 0600));
    // The file cannot be parsed, so it can only be restored as bytes. Its mode is part of the
    // snapshot as well.
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", "{broken", 0640));
    // Taken with the broken file in place: the broken text is what the rollback has to bring back.
    const auto was = files();
    // dnsmasq fails the reset and its rollback.
    ASSERT_TRUE(router.writeFile("/var/run/init-standin/knobs.json", R"({"dnsmasq": {"status": 1, "output": "no"}})"));
    const std::string failed = "/etc/init.d/dnsmasq 应用失败，请查看系统日志 (no)";
    // The error of the reset comes first and that of the rollback follows on a new line. They are
    // equal because the same service fails both times.
    EXPECT_EQ(resetReply(), error(failed + "\n" + failed));
    // The second reload belongs to the rollback. It fails too, so odhcpd is not reached in either
    // pass, and yet the files below are back as they were.
    EXPECT_EQ(applied(), (std::vector<std::string>{"uci commit dhcp", "dnsmasq reload", "dnsmasq reload"}));
    EXPECT_EQ(files(), was);
    // The rollback must not make a valid copy that was not there before, least of all of a text
    // that cannot be read.
    EXPECT_FALSE(router.exists("/etc/ovelix.json.valid"));
    EXPECT_FALSE(serviceRunning());

    // Without the fault the same reset replaces what could not be read.
    must("rm /var/run/init-standin/knobs.json");
    EXPECT_EQ(resetReply(), "{\"ok\":true}\n");
    EXPECT_EQ(file("/etc/ovelix.json"), emptyInstalled);
    EXPECT_EQ(committed("dhcp.ovd"), "<none>");
}

TEST_F(Reset, AnNftFailureOtherThanAnAbsentTableFailsBeforeTheStop) {
    guestRouter();
    install(before);
    startController();
    const auto was = files();
    ASSERT_TRUE(router.writeFile("/run/t/bin/nft",
                                 "#!/bin/sh\necho 'Error: cache initialization failed: Operation not permitted' >&2\n"
                                 "exit 1\n",
                                 0755));
    // The replaced PATH holds for this one command only, so the failing nft is seen by the reset
    // and not by the table check further down.
    EXPECT_EQ(resetReply("PATH=/run/t/bin:$PATH"),
              error("nft list tables inet: exit status 1: Error: cache initialization failed: Operation not permitted"));
    // Neither a commit nor a reload has happened, and the controller still runs: the tables are
    // listed before the first step that changes something.
    EXPECT_EQ(applied(), std::vector<std::string>{});
    EXPECT_EQ(files(), was);
    EXPECT_TRUE(serviceRunning());
    EXPECT_TRUE(tableLoaded());
    EXPECT_EQ(leftResetStages(), "");
}

TEST_F(Reset, ARadioThatCannotReloadOneAccessPointRefusesBeforeAnythingChanged) {
    guestRouter();
    install(before);
    startController();
    const auto was = files();
    // Removing this script takes away the ability to update a single access point. The guest
    // router is needed here, because without an owned access point the reset would have no reason
    // to touch the radio.
    must("rm /usr/share/hostap/hostapd.uc");
    EXPECT_EQ(resetReply(), error("当前固件缺少 hostapd BSS 热更新能力，未应用修改；不会退回整射频重启"));
    EXPECT_EQ(applied(), std::vector<std::string>{});
    EXPECT_EQ(files(), was);
    EXPECT_TRUE(serviceRunning());
}

TEST_F(Reset, OnlyRESETWithTheCurrentRevisionResets) {
    install(before);
    startController();
    // The revision is current and only the case of the word differs, so the comparison of the word
    // must be exact.
    auto lower = reset("", "", "reset");
    EXPECT_EQ(lower.out, error(refused));
    // Here the word is right and the revision is not. The request is built by hand because reset()
    // would fill in the current revision.
    const std::string stale = nlohmann::json{{"confirm", "RESET"}, {"revision", "0123"}}.dump();
    EXPECT_EQ(router.run("rpcd-exec call ovelix reset " + shellQuote(stale)).out, error(refused));
    EXPECT_EQ(file("/etc/ovelix.json"), installedBytes(before));
    EXPECT_TRUE(serviceRunning());
}

TEST_F(Reset, AResetWhosePluginRpcdKillsStillFinishesInItsOwnSession) {
    install(before);
    startController();
    ASSERT_TRUE(router.writeFile("/etc/config/dhcp",
                                 routerDHCP + "config dhcp 'ovd'\n\toption ovelix_managed '1'\n\toption interface 'lan'\n\n"));
    // odhcpd takes longer to reload than rpcd waits for the plugin. (The
    // stand-in is a link into the source tree: it goes before the write.)
    must("rm /etc/init.d/odhcpd");
    ASSERT_TRUE(router.writeFile("/etc/init.d/odhcpd", "#!/bin/sh\nsleep 3\n", 0755));
    // The limit of 1 second runs out during the 3 second sleep of odhcpd, so the plugin is cut off
    // after the reset has already begun its reloads.
    auto r = reset("", "--timeout 1");
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    // The lock cannot be taken while the reset holds it, so this waits for its end. A reset that
    // was killed would free the lock too, which is why the checks after it are the ones that prove
    // it finished.
    ASSERT_TRUE(pollRouter(router, "flock -n /var/run/ovelix-config.lock true", 30s));
    EXPECT_EQ(file("/etc/ovelix.json"), emptyInstalled);
    EXPECT_EQ(committed("dhcp.ovd"), "<none>");
    EXPECT_FALSE(serviceRunning());
}

}  // namespace
}  // namespace ovelix::test::savetest
