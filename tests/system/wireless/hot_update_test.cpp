// The hot update against the wireless model: hostapd's listing and scripts,
// the driver check through the ucode stand-in, the running state of the
// radios, the names pinned in a private UCI stage and the wait after a
// commit and a reload. radio0 (phy0) runs home as phy0-ap0 and office as
// phy0-ap1, radio1 (phy1) runs guest as phy1-ap0.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/derived.h"
#include "ppp/uci_stage.h"
#include "wireless/hot_update.h"
#include "support/wireless_router.h"

using namespace ovelix;
using config::wirelessNetwork;
using config::wirelessRule;
using ktest::sh;

namespace {

// The tests depend on this text in two ways. The order of the sections on radio0 gives home the
// name phy0-ap0 and office phy0-ap1, and the sed edits match whole option lines such as "option
// ssid 'Home'", so a changed quote, value or order here would make them miss. No section sets
// ifname, so a name read back from the stage was put there by the preparation.
const char* routerWireless = R"(
config wifi-device 'radio0'
	option type 'mac80211'
	option band '2g'
	option channel '6'
	option htmode 'HE20'
	option country 'DE'

config wifi-device 'radio1'
	option type 'mac80211'
	option band '5g'
	option channel '36'

config wifi-iface 'home'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'psk2'
	option key 'homekey123'
	option network 'lan'

config wifi-iface 'office'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Office'
	option encryption 'sae'
	option key 'officekey1'
	option network 'lan'

config wifi-iface 'guest'
	option device 'radio1'
	option mode 'ap'
	option ssid 'Guest'
	option encryption 'none'
	option network 'lan'
)";

const char* routerNetwork = R"(
config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1/24'

config device
	option type 'bridge'
	option name 'br-lan'
)";

// A directory apart from the save directory that SetUp puts in the environment, so changes staged
// here do not mix with those of a plain uci call. freshRouter empties it.
const std::string stageDir = "/run/ov-wifi-uci-test";

// The members are initialised in order, so ID reads section before the later Section member moves
// from it; swapping the two would give the ID "w_". The psk2 and rowkey1234 do not match the
// office section, which has sae and officekey1, yet preparations with this row are expected to
// succeed: the row's own security is not what gets compared with the running state.
wirelessRule row(std::string section, std::string ssid, std::string radio, bool disabled = false) {
    return {.ID = "w_" + section, .SSID = std::move(ssid), .Radio = std::move(radio), .Bridge = "br-lan",
            .Encryption = "psk2", .Key = "rowkey1234", .Section = std::move(section), .Network = "lan",
            .Disabled = disabled};
}

class HotUpdate : public ktest::wirelessRouter {
protected:
    // The variable is set before freshRouter starts a process, because child processes take their
    // environment at the time they start.
    void SetUp() override {
        wirelessRouter::SetUp();
        setenv("UCI_STANDIN_SAVEDIR", "/run/uci-default", 1);
        freshRouter();
    }

    // The fixture's packages (after `before`, a shell script, has edited
    // them), radios started from them, an empty stage, no knobs, both
    // hostapd scripts and empty logs.
    void freshRouter(const std::string& before = "") {
        std::filesystem::remove_all(ktest::wirelessStandinDir);
        writeUCI("wireless", routerWireless);
        writeUCI("network", routerNetwork);
        // The edit has to run before startRadios. Made later, it would be committed but not
        // running, which is the state the refusal cases build on purpose with their second script.
        if (!before.empty()) sh(before);
        // Some cases delete or overwrite these scripts, so both are put back. The remove is needed
        // because copy_file without an overwrite option fails on an existing target, while
        // removing a missing file is no error.
        for (const char* name : {"hostapd.uc", "common.uc"}) {
            std::filesystem::remove(hostapDir + "/" + name);
            std::filesystem::copy_file(std::string(OVELIX_TESTBED_DIR) + "/hostap/" + name, hostapDir + "/" + name);
        }
        startRadios();
        std::filesystem::remove_all(stageDir);
        std::filesystem::create_directories(stageDir);
        // Emptied after the radios have started, so calls logged during the start are not counted
        // by the tests.
        std::ofstream(ktest::ubusLog, std::ios::trunc);
        std::filesystem::remove(ktest::wirelessStandinDir + "/ucode.log");
    }

    // Each call builds a new object over the same directory. The staged changes live in the files
    // there, so one object sees what another one staged.
    static ppp::uciStage stage() { return {stageDir}; }

    // A failure comes back in parentheses, so a test can compare it like a value: "(UCI get
    // failed)" is how the tests recognise an option that was not staged or committed.
    static std::string stageText(const std::vector<std::string>& args) {
        auto out = stage().run(args);
        return out ? *out : "(" + out.error().text() + ")";
    }

    // Every delta file of the stage is empty (or there is none).
    static bool stageEmpty() {
        // The size is tested and not the mere presence of a file, so an empty delta file left in
        // the directory still counts as nothing staged.
        for (const auto& e : std::filesystem::recursive_directory_iterator(stageDir))
            if (e.is_regular_file() && e.file_size() > 0) return false;
        return true;
    }

    // Success is the empty string, so one EXPECT_EQ checks both that a call was refused and with
    // which text.
    static std::string prepare(const std::set<std::string>& touched, const std::vector<wirelessRule>& changed,
                               const std::vector<wirelessRule>& removed = {}) {
        auto st = wireless::prepareWirelessHotUpdate(stage(), touched, changed, removed);
        return st ? "" : st.error().text();
    }

    // Commits the stage and reloads, as the save does after the preparation.
    static void commitAndReload() {
        // ASSERT_TRUE needs a function returning void and leaves just this function. After a
        // failed commit the reload is skipped, but the calling test goes on with its next line.
        ASSERT_TRUE(stage().run({"commit", "wireless"}));
        sh("ubus call network reload");
    }

    // The clock is taken by reference because the caller reads its recorded sleeps afterwards, and
    // in one test its hook reloads the radios during the wait.
    static std::string wait(const std::vector<wirelessRule>& changed, const std::vector<wirelessRule>& removed,
                            fakeClock& clock) {
        auto st = wireless::waitWirelessUpdate(changed, removed, clock.clock());
        return st ? "" : st.error().text();
    }

    // Counts lines, not occurrences: a line that holds the needle twice adds one. The log has one
    // line per call, so the result is a number of calls.
    static int ubusCalls(const std::string& needle) {
        std::ifstream in(ktest::ubusLog);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }
};

// Taken from the code under test, so a changed script does not break the comparison of arguments;
// the test checks that this script is what runs, not its wording.
const std::string fullMAC = wireless::fullMACScript;

// One refusal: the packages as the router holds them (a shell edit before the
// radios start, one after: committed and not applied), the knobs, the rows
// and the text.
struct refusal {
    const char* name;
    std::string before, after, knobs;
    std::set<std::string> touched;
    std::vector<wirelessRule> changed;
    std::string text;
};

// The office row is the same in most cases, while the fault often lies elsewhere, for example in
// home. A refusal there shows that the whole touched radio is checked and not just the changed
// access point.
TEST_F(HotUpdate, EveryRefusalComesBeforeAnythingIsStagedWithTheTextOfItsCheck) {
    const std::vector<wirelessRule> office = {row("office", "Office 2", "radio0")};
    const std::set<std::string> radio0 = {"radio0"};
    const std::string noHotUpdate = "当前固件缺少 hostapd BSS 热更新能力，未应用修改；不会退回整射频重启";
    const std::string radioState = "射频 radio0 不支持当前状态下的 BSS 热更新，未应用无线修改";
    const std::string notPlain = "射频 radio0 含非普通 AP 接口，不能安全地单独更新无线信号";
    // The doubled backslashes leave \n and \t for sed to turn into a line break and a tab. Adding
    // "option mbssid '1'" after "option country 'DE'" gives s/option country 'DE'/option country
    // 'DE'\n\toption mbssid '1'/. The shell's double quotes let the single quotes through; a slash
    // in an argument would end the sed pattern early.
    auto addAfter = [](std::string line, std::string add) {
        return fmt::format("sed -i \"s/{}/{}\\n\\t{}/\" /etc/config/wireless", line, line, add);
    };
    // The edit applies to each line that matches. Replacing the type mac80211 therefore changes
    // both radios, which does no harm to that case since it touches radio0 alone.
    auto replace = [](std::string from, std::string to) {
        return fmt::format("sed -i \"s/{}/{}/\" /etc/config/wireless", from, to);
    };
    const std::string mesh = "printf \"\\nconfig wifi-iface 'mesh0'\\n\\toption device 'radio0'\\n\\toption mode 'mesh'\\n"
                             "\\toption mesh_id 'backhaul'\\n\" >> /etc/config/wireless";
    const std::string sta = "printf \"\\nconfig wifi-iface 'uplink'\\n\\toption device 'radio0'\\n\\toption mode 'sta'\\n"
                            "\\toption ssid 'Upstream'\\n\" >> /etc/config/wireless";
    // The section is disabled, so it has no running interface and its configured ifname is what
    // gets checked. The {} is filled later through fmt::runtime, because this string is not a
    // compile-time constant. With phy0-ap1 it collides with the running office; spare:0 fails on
    // its form, though the text is the same.
    const std::string spare = "printf \"\\nconfig wifi-iface 'spare'\\n\\toption device 'radio0'\\n\\toption mode 'ap'\\n"
                              "\\toption ssid 'Spare'\\n\\toption disabled '1'\\n\\toption ifname '{}'\\n\" >> /etc/config/wireless";
    // The cases go from the firmware and the driver through the radio's state and options to its
    // interfaces and names. Each breaks one thing, so its text points at one check. For the
    // running channel the knob reports 11 against a committed 6; for htmode the file is edited to
    // HE40 while HE20 runs.
    const refusal cases[] = {
        {"hostapd without config_set", "", "", R"({"firmware": {"config_set": false}})", radio0, office, noHotUpdate},
        {"no hostapd object", "", "", R"({"firmware": {"hostapd": false}})", radio0, office, noHotUpdate},
        {"no hostapd.uc", "", "rm /usr/share/hostap/hostapd.uc", "", radio0, office, noHotUpdate},
        {"hostapd.uc without iface_reload_config", "", "echo 'function reload() {}' > /usr/share/hostap/hostapd.uc", "",
         radio0, office, noHotUpdate},
        {"driver link unreadable", "", "", R"({"radios": {"radio0": {"phy_link": false}}})", radio0, office,
         "射频 radio0 的驱动状态不可用，未应用修改"},
        {"full-MAC driver", "", "", R"({"radios": {"radio0": {"fullmac": true}}})", radio0, office,
         "射频 radio0 的驱动不能保证独立 BSS 更新，未应用修改"},
        {"no common.uc for the driver check", "", "rm /usr/share/hostap/common.uc", "", radio0, office,
         "射频 radio0 的驱动不能保证独立 BSS 更新，未应用修改"},
        {"radio missing from the status", "", "", R"({"radios": {"radio0": {"missing": true}}})", radio0, office,
         "射频 radio0 运行状态不可用，未应用无线修改"},
        {"radio pending", "", "", R"({"radios": {"radio0": {"pending": true}}})", radio0, office, radioState},
        {"radio disabled", "", "", R"({"radios": {"radio0": {"disabled": true}}})", radio0, office, radioState},
        {"radio down with interfaces", "", "", R"({"radios": {"radio0": {"down": true}}})", radio0, office, radioState},
        {"radio of another type", "", replace("option type 'mac80211'", "option type 'broadcom'"), "", radio0, office,
         radioState},
        {"MBSSID", addAfter("option country 'DE'", "option mbssid '1'"), "", "", radio0, office,
         "射频 radio0 启用了 MBSSID，无法保证其它无线不断线，未应用修改"},
        {"running channel", "", "", R"({"radios": {"radio0": {"config": {"channel": "11"}}}})", radio0, office,
         "射频 radio0 有尚未应用的 channel 变更，请先单独处理射频配置"},
        {"unapplied htmode", "", replace("option htmode 'HE20'", "option htmode 'HE40'"), "", radio0, office,
         "射频 radio0 有尚未应用的 htmode 变更，请先单独处理射频配置"},
        {"running country", "", "", R"({"radios": {"radio0": {"config": {"country": "US"}}}})", radio0, office,
         "射频 radio0 有尚未应用的 country 变更，请先单独处理射频配置"},
        {"mesh interface", mesh, "", "", radio0, office, notPlain},
        {"station interface", sta, "", "", radio0, office, notPlain},
        {"access point with mld", addAfter("option ssid 'Home'", "option mld 'mld0'"), "", "", radio0, office, notPlain},
        {"access point with mld_id", addAfter("option ssid 'Home'", "option mld_id '1'"), "", "", radio0, office, notPlain},
        {"running interface without its section", "", "sed -i '/home/,$d' /etc/config/wireless", "", radio0, office,
         notPlain},
        {"unapplied ssid on another access point", "", replace("option ssid 'Home'", "option ssid 'Home 2'"), "", radio0,
         office, "无线 home 有尚未应用的配置，请刷新并先处理已有变更"},
        {"running encryption", "", "", R"({"interfaces": {"home": {"config": {"encryption": "psk"}}}})", radio0, office,
         "无线 home 有尚未应用的配置，请刷新并先处理已有变更"},
        {"running key", "", "", R"({"interfaces": {"office": {"config": {"key": "oldofficekey"}}}})", radio0, office,
         "无线 office 有尚未应用的配置，请刷新并先处理已有变更"},
        {"running network", "", "", R"({"interfaces": {"home": {"config": {"network": ["lan", "iot"]}}}})", radio0,
         office, "无线 home 的网络或接口状态已变化，请刷新后重试"},
        {"interface name breaking the pattern", "", "", R"({"interfaces": {"office": {"ifname": "phy0 ap1"}}})", radio0,
         office, "无线 office 的网络或接口状态已变化，请刷新后重试"},
        {"configured name running elsewhere", fmt::format(fmt::runtime(spare), "phy0-ap1"), "", "", radio0,
         {row("spare", "Spare", "radio0")}, "无线接口名 phy0-ap1 已被占用"},
        {"configured name breaking the pattern", fmt::format(fmt::runtime(spare), "spare:0"), "", "", radio0,
         {row("spare", "Spare", "radio0")}, "无线接口名 spare:0 已被占用"},
    };
    // Every case starts from a fresh router, since a knob or an edit left over from the one before
    // could trigger an earlier check and hide the text under test.
    for (const refusal& c : cases) {
        freshRouter(c.before);
        if (!c.after.empty()) sh(c.after);
        if (!c.knobs.empty()) knobs(c.knobs);
        // Read after both edits and just before the preparation, so a difference below can come
        // from the preparation alone.
        std::string committed = ktest::readText("/etc/config/wireless");
        EXPECT_EQ(prepare(c.touched, c.changed), c.text) << c.name;
        EXPECT_TRUE(stageEmpty()) << c.name;
        EXPECT_EQ(ktest::readText("/etc/config/wireless"), committed) << c.name;
    }
}

TEST_F(HotUpdate, AChangeStagedBeforeThePreparationIsNotComparedWithWhatRuns) {
    // The save stages the access point's own change first; the checks read
    // the committed configuration.
    ASSERT_TRUE(stage().run({"set", "wireless.office.ssid=Office 2"}));
    // The committed ssid is still Office, the same as what runs, so the check passes. Reading
    // through the stage would give "Office 2" and the refusal for unapplied changes.
    EXPECT_EQ(prepare({"radio0"}, {row("office", "Office 2", "radio0")}), "");
    EXPECT_EQ(stageText({"get", "wireless.office.ssid"}), "Office 2");
    EXPECT_EQ(stageText({"get", "wireless.office.ifname"}), "phy0-ap1");
}

// The knob takes the hostapd object away, which is a refusal as soon as a radio is touched.
// Success here therefore shows that the firmware check was skipped, even though a changed row is
// passed.
TEST_F(HotUpdate, WithoutTouchedRadiosNothingRunsAndNothingIsStaged) {
    knobs(R"({"firmware": {"hostapd": false}})");
    std::ofstream(ktest::ubusLog, std::ios::trunc);
    EXPECT_EQ(prepare({}, {row("office", "Office 2", "radio0")}), "");
    EXPECT_EQ(ktest::readText(ktest::ubusLog), "");
    EXPECT_TRUE(stageEmpty());
}

// radio1 gets a configured phy7 to make its argument differ from the phy1 it has otherwise.
TEST_F(HotUpdate, TheDriverCheckRunsUcodeWithTheScriptAndThePhyOfTheFirstInterface) {
    freshRouter("sed -i \"s/option channel '36'/option channel '36'\\n\\toption phy 'phy7'/\" /etc/config/wireless");
    ASSERT_EQ(prepare({"radio0", "radio1"}, {row("office", "Office 2", "radio0")}), "");
    // The full list is compared, so a second run for a radio would fail too. The set of touched
    // radios is sorted, which puts phy0 before phy7.
    EXPECT_EQ(ucodeRuns(), (std::vector<std::vector<std::string>>{{"-e", fullMAC, "phy0"}, {"-e", fullMAC, "phy7"}}));
    // Two radios are touched but the hostapd listing is asked for once: the firmware check serves
    // the whole preparation.
    EXPECT_EQ(ubusCalls(R"("argv": ["-v", "list", "hostapd"])"), 1);
}

TEST_F(HotUpdate, ARadioWhoseAccessPointsAreAllDisabledTakesGeneratedOrConfiguredNames) {
    freshRouter("sed -i \"s/option ssid 'Guest'/option ssid 'Guest'\\n\\toption disabled '1'/\" /etc/config/wireless && "
                "printf \"\\nconfig wifi-iface 'lab'\\n\\toption device 'radio1'\\n\\toption mode 'ap'\\n"
                "\\toption ssid 'Lab'\\n\\toption disabled '1'\\n\\toption ifname 'lab0'\\n\" >> /etc/config/wireless");
    ASSERT_EQ(prepare({"radio1"}, {row("guest", "Guest", "radio1"), row("lab", "Lab", "radio1")}), "");
    // With no running interface to take a name from and no ifname configured, the name is derived
    // from the section and the radio. lab has an ifname of its own, and that one wins.
    EXPECT_EQ(stageText({"get", "wireless.guest.ifname"}), wirelessNetwork("guest:radio1"));
    EXPECT_EQ(stageText({"get", "wireless.lab.ifname"}), "lab0");
    // Nothing runs on radio1: no driver to check, and radio0 is left alone.
    EXPECT_TRUE(ucodeRuns().empty());
    EXPECT_EQ(stageText({"get", "wireless.home.ifname"}), "(UCI get failed)");
}

TEST_F(HotUpdate, AnAccessPointMovedToAnotherRadioChecksBothAndTakesItsNameThere) {
    const std::vector<wirelessRule> moved = {row("office", "Office", "radio1")};
    for (const char* radio : {"radio0", "radio1"}) {
        // The doubled braces are fmt's escape for single ones, so the first round gives {"radios":
        // {"radio0": {"pending": true}}}. The rounds make the old and the new radio unfit in turn,
        // and either must stop the move.
        knobs(fmt::format(R"({{"radios": {{"{}": {{"pending": true}}}}}})", radio));
        EXPECT_EQ(prepare({"radio0", "radio1"}, moved),
                  fmt::format("射频 {} 不支持当前状态下的 BSS 热更新，未应用无线修改", radio));
        EXPECT_TRUE(stageEmpty());
    }
    knobs("{}");
    // The new device has to be staged before the commit below, as the preparation is tested for
    // pinning names and the test itself makes the move.
    ASSERT_TRUE(stage().run({"set", "wireless.office.device=radio1"}));
    ASSERT_EQ(prepare({"radio0", "radio1"}, moved), "");
    const std::string name = wirelessNetwork("office:radio1");
    EXPECT_EQ(stageText({"get", "wireless.office.ifname"}), name);
    // The access points that stay behind, and the one already on the target radio, are pinned to
    // the names they run under, so the reload has no reason to restart them.
    EXPECT_EQ(stageText({"get", "wireless.home.ifname"}), "phy0-ap0");
    EXPECT_EQ(stageText({"get", "wireless.guest.ifname"}), "phy1-ap0");

    commitAndReload();
    fakeClock clock;
    EXPECT_EQ(wait(moved, {}, clock), "");
    EXPECT_TRUE(clock.slept.empty());
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + name + "/phy80211"));
    // phy80211 is a link; resolving it shows which phy the interface belongs to. phy1 proves that
    // the interface was made on radio1 and not just renamed on radio0.
    EXPECT_EQ(std::filesystem::canonical("/sys/class/net/" + name + "/phy80211").filename(), "phy1");
    // The first start of the radios counts as one. office has a second start from its move, while
    // home and guest kept running.
    EXPECT_EQ(starts(), (std::map<std::string, int>{{"guest", 1}, {"home", 1}, {"office", 2}}));
}

TEST_F(HotUpdate, OneChangeOnARadioWithThreeAccessPointsPinsAllAndWaitsForTheChangedOne) {
    freshRouter("printf \"\\nconfig wifi-iface 'lab'\\n\\toption device 'radio0'\\n\\toption mode 'ap'\\n"
                "\\toption ssid 'Lab'\\n\\toption network 'lan'\\n\" >> /etc/config/wireless");
    const std::vector<wirelessRule> changed = {row("office", "Office 2", "radio0")};
    ASSERT_TRUE(stage().run({"set", "wireless.office.ssid=Office 2"}));
    ASSERT_EQ(prepare({"radio0"}, changed), "");
    EXPECT_EQ(stageText({"get", "wireless.home.ifname"}), "phy0-ap0");
    EXPECT_EQ(stageText({"get", "wireless.office.ifname"}), "phy0-ap1");
    EXPECT_EQ(stageText({"get", "wireless.lab.ifname"}), "phy0-ap2");
    EXPECT_EQ(stageText({"get", "wireless.guest.ifname"}), "(UCI get failed)");  // radio1 is not touched

    commitAndReload();
    // Emptied after the reload, so the counts below belong to the wait alone. One status call and
    // one query of phy0-ap1 mean that a single pass was enough and that home and lab were not
    // queried.
    std::ofstream(ktest::ubusLog, std::ios::trunc);
    fakeClock clock;
    EXPECT_EQ(wait(changed, {}, clock), "");
    EXPECT_EQ(ubusCalls("get_status"), 1);
    EXPECT_EQ(ubusCalls("hostapd.phy0-ap1"), 1);
    // Only the changed access point was started again.
    EXPECT_EQ(starts(), (std::map<std::string, int>{{"guest", 1}, {"home", 1}, {"lab", 1}, {"office", 2}}));
}

TEST_F(HotUpdate, AResetRemovingOneOfTwoPinsTheOtherAndWaitsUntilTheRemovedOneIsGone) {
    // Just the SSID, the radio and the section are set; the preparation and the wait work for a
    // removed row without its key or network.
    const std::vector<wirelessRule> removed = {{.SSID = "Home", .Radio = "radio0", .Section = "home"}};
    ASSERT_TRUE(stage().run({"delete", "wireless.home"}));
    ASSERT_EQ(prepare({"radio0"}, {}, removed), "");
    EXPECT_EQ(stageText({"get", "wireless.office.ifname"}), "phy0-ap1");
    ASSERT_TRUE(stage().run({"commit", "wireless"}));

    // Not reloaded yet: home still runs. The reload comes during the wait.
    fakeClock clock;
    // The first pass at 0 ms still finds home. The reload runs within the first sleep, so the pass
    // at 200 ms finds it gone and the wait ends after exactly one sleep.
    clock.onSleep = [&] {
        if (clock.slept.size() == 1) reloadRadios();
    };
    EXPECT_EQ(wait({}, removed, clock), "");
    EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)}));
    // office kept its name (unpinned it would have become phy0-ap0) and ran on.
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/phy0-ap1"));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/phy0-ap0"));
    EXPECT_EQ(starts()["office"], 1);
}

TEST_F(HotUpdate, TheWaitLooksAtOnceAndThenEvery200msUntilTheAccessPointIsUp) {
    const std::vector<wirelessRule> changed = {row("office", "Office 2", "radio0")};
    // The committed file is edited directly, without stage or preparation, because this test is
    // about the wait alone.
    sh("sed -i \"s/option ssid 'Office'/option ssid 'Office 2'/\" /etc/config/wireless");
    knobs(R"({"updates": {"office": {"delay": 2}}})");
    reloadRadios();
    fakeClock clock;
    EXPECT_EQ(wait(changed, {}, clock), "");
    // Passes at 0, 200 and 400 ms: the third finds it.
    EXPECT_EQ(clock.slept, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(200))));
}

TEST_F(HotUpdate, TheWaitFailsAtTheDeadlineWhileTheChangedAccessPointIsNotAsAsked) {
    const std::vector<wirelessRule> changed = {row("office", "Office 2", "radio0")};
    // An access point that answers is not enough: it must be enabled and carry the asked SSID. The
    // last entry keeps the updates of all interfaces from happening.
    const char* updates[] = {
        R"({"updates": {"office": {"ssid": "Office"}}})",  // ENABLED with another SSID
        R"({"updates": {"office": {"status": "DISABLED"}}})",
        R"({"updates": {"*": {"never": true}}})",
    };
    for (const char* u : updates) {
        freshRouter();
        sh("sed -i \"s/option ssid 'Office'/option ssid 'Office 2'/\" /etc/config/wireless");
        knobs(u);
        reloadRadios();
        // The clock moves 4 s per sleep: passes at 0, 4, 8, 12 and 16 s.
        fakeClock clock{.step = std::chrono::seconds(4)};
        EXPECT_EQ(wait(changed, {}, clock), "目标无线信号热更新未就绪，已请求恢复原配置") << u;
        // Four sleeps mean the pass at 12 s still went on waiting and the one at 16 s gave up.
        EXPECT_EQ(clock.slept.size(), 4u) << u;
    }
}

TEST_F(HotUpdate, ADisabledChangedRowWaitsUntilItsAccessPointIsGone) {
    const std::vector<wirelessRule> changed = {row("office", "Office", "radio0", true)};
    // office still runs here, which is the opposite of what a disabled row asks for, so the wait
    // runs out although nothing is broken.
    fakeClock clock{.step = std::chrono::seconds(5)};
    EXPECT_EQ(wait(changed, {}, clock), "目标无线信号热更新未就绪，已请求恢复原配置");
    sh("sed -i \"s/option ssid 'Office'/option ssid 'Office'\\n\\toption disabled '1'/\" /etc/config/wireless");
    reloadRadios();
    // A new clock is needed: the old one has already moved to its deadline and still holds the
    // sleeps of the first wait, which would spoil the check for none.
    clock = fakeClock{};
    EXPECT_EQ(wait(changed, {}, clock), "");
    EXPECT_TRUE(clock.slept.empty());
}

TEST_F(HotUpdate, TheStatusDecodesTheRunningRadiosAndItsFailureIsTheError) {
    auto status = wireless::wirelessStatus();
    ASSERT_TRUE(status) << status.error().text();
    const wireless::wirelessRadioStatus& radio0 = status->at("radio0");
    EXPECT_TRUE(radio0.Up);
    EXPECT_FALSE(radio0.Pending);
    EXPECT_EQ(radio0.Config.text("channel"), "6");
    ASSERT_EQ(radio0.Interfaces.size(), 2u);
    EXPECT_EQ(radio0.Interfaces[1].Section, "office");
    EXPECT_EQ(radio0.Interfaces[1].Ifname, "phy0-ap1");
    // The network of an interface is read as a list, even with a single name in it; that is why a
    // running "lan" plus "iot" differs from a configured "lan".
    EXPECT_EQ(radio0.Interfaces[1].Config.values("network"), std::vector<std::string>{"lan"});

    setenv("UBUS_STANDIN_FAIL", "network.wireless.status", 1);
    EXPECT_FALSE(wireless::wirelessStatus());
    // The rest of the text comes from the failed call, so the prefix alone is compared. It also
    // shows that the error of the status is passed on and not replaced by a refusal text.
    EXPECT_TRUE(prepare({"radio0"}, {row("office", "Office 2", "radio0")}).starts_with("ubus call network.wireless status: "));
    EXPECT_TRUE(stageEmpty());
}

}  // namespace
