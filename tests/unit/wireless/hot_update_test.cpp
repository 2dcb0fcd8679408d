// The running state as network.wireless reports it, and the interface-name
// plan over UCI and status values given as ubus would return them.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/derived.h"
#include "wireless/hot_update.h"

namespace ovelix::wireless {
namespace {

using config::wirelessRule;

// Takes only the sections and adds the "values" wrapper of the reply around them. A failed decode
// is recorded as a test failure and yields an empty config, so the caller never dereferences a
// failed result.
uciConfig uci(const std::string& values) {
    auto c = decodeUCIReply(R"({"values":)" + values + "}");
    EXPECT_TRUE(c) << values << ": " << (c ? "" : c.error().text());
    return c ? *c : uciConfig{};
}

wirelessStatusMap status(const std::string& reply) {
    auto s = decodeWirelessStatus(reply);
    EXPECT_TRUE(s) << reply << ": " << (s ? "" : s.error().text());
    return s ? *s : wirelessStatusMap{};
}

// The keys mix cases on purpose ("UP", "INTERFACES", "IFNAME"), and "autostart", which no check
// reads, must not make the decode fail.
TEST(WirelessStatus, MembersMatchWithoutRegardToCase) {
    wirelessStatusMap s = status(R"({"radio0": {"UP": true, "Pending": false, "disabled": false,
        "Config": {"channel": "6", "txpower": 20},
        "INTERFACES": [{"Section": "home", "IFNAME": "phy0-ap0", "config": {"ssid": "Home", "network": ["lan"]}}],
        "autostart": true}})");
    const wirelessRadioStatus& r = s.at("radio0");
    EXPECT_TRUE(r.Up);
    EXPECT_EQ(r.Config.text("channel"), "6");
    EXPECT_EQ(r.Config.text("txpower"), "");  // a number is no text
    ASSERT_EQ(r.Interfaces.size(), 1u);
    EXPECT_EQ(r.Interfaces[0].Section, "home");
    EXPECT_EQ(r.Interfaces[0].Ifname, "phy0-ap0");
    EXPECT_EQ(r.Interfaces[0].Config.values("network"), std::vector<std::string>{"lan"});
}

// One bad member anywhere, even deep inside an interface entry, fails the whole reply rather than
// leaving that member at its default. A null text means that only the failure matters, not its
// wording.
TEST(WirelessStatus, AMemberOfTheWrongTypeFailsTheDecode) {
    struct {
        const char* reply;
        const char* text;
    } cases[] = {
        {R"({"radio0": {"up": "true"}})",
         "json: cannot unmarshal string into Go struct field wirelessRadioStatus.up of type bool"},
        {R"({"radio0": {"interfaces": {}}})", nullptr},
        {R"({"radio0": {"config": ["channel"]}})", nullptr},
        {R"({"radio0": {"interfaces": [{"ifname": 7}]}})", nullptr},
        {R"(["radio0"])", nullptr},
        {R"({"radio0": })", nullptr},
    };
    for (const auto& c : cases) {
        auto s = decodeWirelessStatus(c.reply);
        EXPECT_FALSE(s) << c.reply;
        if (!s && c.text) {
            EXPECT_EQ(s.error().text(), c.text);
        }
    }
}

// radio0 runs a (phy0-ap0) and b (phy0-ap1); radio1 runs c (phy1-ap0).
const char* twoRadios = R"({
    "radio0": {".type": "wifi-device", "type": "mac80211", "channel": "6"},
    "radio1": {".type": "wifi-device", "type": "mac80211", "channel": "36"},
    "a": {".type": "wifi-iface", "device": "radio0", "mode": "ap", "ssid": "A", "network": "lan"},
    "b": {".type": "wifi-iface", "device": "radio0", "mode": "ap", "ssid": "B", "network": ["lan"], "ifname": "phy0-ap1"},
    "c": {".type": "wifi-iface", "device": "radio1", "mode": "ap", "ssid": "C"},
    "d": {".type": "wifi-iface", "device": "radio1", "mode": "ap", "ssid": "D", "disabled": "1", "ifname": "phy0-ap0"},
    "e": {".type": "wifi-iface", "device": "radio0", "mode": "ap", "ssid": "E", "disabled": "1", "ifname": "e0"}
})";
// Sections d and e are disabled in the config and so do not appear here. Sections a and c have no
// configured ifname, which means that their running names can come only from this status.
const char* running = R"({
    "radio0": {"up": true, "config": {"channel": "6"}, "interfaces": [
        {"section": "a", "ifname": "phy0-ap0", "config": {"ssid": "A", "network": ["lan"]}},
        {"section": "b", "ifname": "phy0-ap1", "config": {"ssid": "B", "network": ["lan"]}}]},
    "radio1": {"up": true, "config": {"channel": "36"}, "interfaces": [
        {"section": "c", "ifname": "phy1-ap0", "config": {"ssid": "C"}}]}
})";

// Initializers in braces are evaluated from left to right, so section is copied into ID and SSID
// before the last one moves it away. Moving it any earlier would leave the later members with an
// unspecified value.
wirelessRule row(std::string section, std::string radio) {
    return {.ID = "w" + section, .SSID = section, .Radio = std::move(radio), .Section = std::move(section)};
}

// A case expects either the plan in want or, when text is set, a refusal with exactly that text;
// want is not looked at then.
struct planCase {
    const char* name;
    std::set<std::string> touched;
    std::vector<wirelessRule> changed, removed;
    interfaceNamePlan want;
    const char* text = nullptr;  // the refusal instead
};

TEST(InterfaceNamePlan, PinsRunningNamesAndNamesNewOrMovedAccessPoints) {
    const uciConfig w = uci(twoRadios);
    const wirelessStatusMap s = status(running);
    // The generated name is made from "section:radio", so the same section gets a different input
    // on another radio. The expected values call the same function instead of spelling out its
    // result.
    const std::string generatedA1 = config::wirelessNetwork("a:radio1");
    const std::string generatedF0 = config::wirelessNetwork("f:radio0");
    // For the moved access point, a runs as phy0-ap0 on radio0 but its changed row says radio1. It
    // is therefore not pinned and gets the name generated from "a:radio1", while b and c keep
    // their running names because both radios are touched. Section e shows the other source of a
    // name: it is not running, but its configured ifname e0 is used as it stands.
    const planCase cases[] = {
        {"running access points keep their names", {"radio0"}, {row("b", "radio0")}, {},
         {{"a", "phy0-ap0"}, {"b", "phy0-ap1"}}},
        {"a removed access point is not pinned", {"radio0"}, {}, {row("a", "radio0")}, {{"b", "phy0-ap1"}}},
        {"a new section gets its generated name", {"radio0"}, {row("f", "radio0")}, {},
         {{"a", "phy0-ap0"}, {"b", "phy0-ap1"}, {"f", generatedF0}}},
        {"a section on the radio with an ifname keeps it", {"radio0"}, {row("e", "radio0")}, {},
         {{"a", "phy0-ap0"}, {"b", "phy0-ap1"}, {"e", "e0"}}},
        {"a changed row on an untouched radio gets nothing", {"radio0"}, {row("c", "radio1")}, {},
         {{"a", "phy0-ap0"}, {"b", "phy0-ap1"}}},
        {"a moved access point gets the generated name of the new radio", {"radio0", "radio1"}, {row("a", "radio1")}, {},
         {{"a", generatedA1}, {"b", "phy0-ap1"}, {"c", "phy1-ap0"}}},
        {"a name removed from the plan is still running", {"radio0"}, {row("e", "radio0")}, {row("a", "radio0")},
         {{"b", "phy0-ap1"}, {"e", "e0"}}},
        {"a touched radio missing from the status", {"radio2"}, {}, {}, {}, "射频 radio2 运行状态不可用，未应用无线修改"},
    };
    for (const planCase& c : cases) {
        auto plan = wirelessInterfaceNames(w, s, c.touched, c.changed, c.removed);
        if (c.text) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().text(), c.text) << c.name;
            // A refused plan holds no value, so the loop must move on before the dereference
            // below.
            continue;
        }
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
        EXPECT_EQ(*plan, c.want) << c.name;
    }
}

TEST(InterfaceNamePlan, OnlyTouchedRadiosAreChecked) {
    const uciConfig w = uci(twoRadios);
    wirelessStatusMap s = status(running);
    // The pending flag on radio1 is ignored while only radio0 is touched. Once radio1 is in the
    // touched set, the whole plan is refused, including the part for radio0.
    s["radio1"].Pending = true;
    auto plan = wirelessInterfaceNames(w, s, {"radio0"}, {}, {});
    ASSERT_TRUE(plan) << plan.error().text();
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(*plan, (interfaceNamePlan{{"a", "phy0-ap0"}, {"b", "phy0-ap1"}}));
    plan = wirelessInterfaceNames(w, s, {"radio0", "radio1"}, {}, {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "射频 radio1 不支持当前状态下的 BSS 热更新，未应用无线修改");
}

TEST(InterfaceNamePlan, ANameRunningAnywhereOrAlreadyPlannedIsTaken) {
    const uciConfig w = uci(twoRadios);
    const wirelessStatusMap s = status(running);
    // d's configured ifname runs on radio0 (under a); a, removed, still runs.
    auto plan = wirelessInterfaceNames(w, s, {"radio1"}, {row("d", "radio1")}, {row("a", "radio0")});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "无线接口名 phy0-ap0 已被占用");
    // Two rows whose sections carry the same ifname: the second finds it planned.
    uciConfig twice = w;
    // The copy brings along the device radio0 and the ifname e0. Neither e nor f is running, so
    // the clash can only come from the plan itself: e takes e0 first, then f is refused.
    twice["f"] = twice["e"];
    plan = wirelessInterfaceNames(twice, s, {"radio0"}, {row("e", "radio0"), row("f", "radio0")}, {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "无线接口名 e0 已被占用");
}

// Being down is accepted for radio0 because its interface list is empty. With nothing running
// there is no name to pin: a gets its generated name instead of phy0-ap0, e keeps its configured
// e0, and b, which has no changed row, is left out of the plan.
TEST(InterfaceNamePlan, ARadioWithoutInterfacesMayBeDown) {
    const uciConfig w = uci(twoRadios);
    wirelessStatusMap s = status(R"({"radio0": {"up": false, "config": {"channel": "6"}, "interfaces": []},
                                     "radio1": {"up": false, "config": {"channel": "36"}}})");
    auto plan = wirelessInterfaceNames(w, s, {"radio0"}, {row("a", "radio0"), row("e", "radio0")}, {});
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(*plan, (interfaceNamePlan{{"a", config::wirelessNetwork("a:radio0")}, {"e", "e0"}}));
}

}  // namespace
}  // namespace ovelix::wireless
