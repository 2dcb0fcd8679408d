// Which sections a reset removes, and which UCI states refuse it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "config/config.h"
#include "store/reset.h"

namespace ovelix::store {
namespace {

// Each package as `ubus call uci get` replies it: {"values": {...}}.
uciDump dumpOf(const std::map<std::string, std::string>& packages) {
    // The sections come back keyed by package name. A package whose text does not decode is
    // reported and left out of the dump, so the remaining ones are still built.
    uciDump out;
    for (const auto& [name, values] : packages) {
        auto decoded = wireless::decodeUCIReply(R"({"values":)" + values + "}");
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning uciDump cannot do.
        EXPECT_TRUE(decoded) << name << ": " << (decoded ? "" : decoded.error().text());
        if (decoded) out[name] = std::move(*decoded);
    }
    return out;
}

// Flattens a result to one text so that a single comparison covers success, content and order. A
// refusal gets the prefix "error: " and an empty list gives "", so the two cannot be mistaken for
// each other.
std::string outcome(const Result<std::vector<std::string>>& r) {
    if (!r) return "error: " + r.error().text();
    std::string out;
    // The parentheses are needed because + binds tighter than the conditional. The entries a and b
    // become "a b", without a leading blank.
    for (const auto& p : r.value()) out += (out.empty() ? "" : " ") + p;
    return out;
}

// An independent guest network as the wireless save writes it, an access
// point on it, and the router's own sections beside them.
const std::map<std::string, std::string> guestRouter = {
    {"wireless", R"({
        "radio0": {".type": "wifi-device", ".anonymous": false, "type": "mac80211"},
        "default_radio0": {".type": "wifi-iface", "device": "radio0", "network": "lan", "ssid": "Home",
                           "ifname": "phy0-ap0"},
        "ovw_guest": {".type": "wifi-iface", "ovelix_managed": "1", "device": "radio0", "network": "guest",
                      "ssid": "Guest", "ifname": "phy0-ap1"}})"},
    {"network", R"({
        "lan": {".type": "interface", "device": "br-lan", "proto": "static"},
        "guest_dev": {".type": "device", "ovelix_managed": "1", "type": "bridge", "name": "br-guest"},
        "guest": {".type": "interface", "ovelix_managed": "1", "device": "br-guest"},
        "vpn": {".type": "interface", "ovelix_managed": "1", "proto": "pptp"}})"},
    {"dhcp", R"({
        "lan": {".type": "dhcp", "interface": "lan"},
        "guest": {".type": "dhcp", "ovelix_managed": "1", "interface": "guest"}})"},
    {"firewall", R"({
        "cfg01e63d": {".type": "zone", ".anonymous": true, "name": "lan", "network": ["lan"]},
        "guest": {".type": "zone", "ovelix_managed": "1", "name": "guest", "network": "guest"},
        "guest_wan": {".type": "forwarding", "ovelix_managed": "1", "src": "guest", "dest": "wan"},
        "ovelix": {".type": "include", "path": "/usr/share/ovelix/firewall.include", "type": "script"}})"},
};

// The order is by package and then by section name, so firewall.guest comes before
// firewall.guest_wan. Ownership rests on the ovelix_managed option and not on the name: the
// firewall include called ovelix lacks it and is not listed.
TEST(ResetOwnedSections, ListsEveryOwnedSectionSortedAndLeavesTheOthers) {
    EXPECT_EQ(outcome(resetOwnedSections(dumpOf(guestRouter))),
              "dhcp.guest firewall.guest firewall.guest_wan network.guest network.guest_dev network.vpn "
              "wireless.ovw_guest");
    // A dump without packages is a success with nothing to remove, not a refusal.
    EXPECT_EQ(outcome(resetOwnedSections({})), "");
    // Only the text "1" owns a section.
    EXPECT_EQ(outcome(resetOwnedSections(dumpOf({{"network", R"({
        "a": {".type": "interface", "ovelix_managed": "0"},
        "b": {".type": "interface", "ovelix_managed": ["1"]},
        "c": {".type": "interface", "ovelix_managed": "1 "}})"}}))),
              "");
}

// One owned section with an unusable name or type refuses the whole reset instead of being
// skipped. The names fail on a hyphen, on being empty, on a letter outside ASCII and on a dot:
// "a.b" would read as option b of section a in a UCI path. The last two rows have good names, but
// one is a wifi-device and the other has no type.
TEST(ResetOwnedSections, RefusesOwnedSectionsThatCannotBeNamedSafely) {
    struct row {
        const char* package;
        const char* sections;
        // Package and section name as the message ends with them; the empty name leaves "network."
        // with nothing after the dot.
        const char* error;
    } rows[] = {
        {"network", R"({"guest-net": {".type": "interface", "ovelix_managed": "1"}})", "network.guest-net"},
        {"network", R"({"": {".type": "interface", "ovelix_managed": "1"}})", "network."},
        {"dhcp", R"({"gäst": {".type": "dhcp", "ovelix_managed": "1"}})", "dhcp.gäst"},
        {"firewall", R"({"a.b": {".type": "rule", "ovelix_managed": "1"}})", "firewall.a.b"},
        {"wireless", R"({"radio9": {".type": "wifi-device", "ovelix_managed": "1"}})", "wireless.radio9"},
        {"wireless", R"({"ap": {"ovelix_managed": "1"}})", "wireless.ap"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(outcome(resetOwnedSections(dumpOf({{r.package, r.sections}}))),
                  std::string("error: 无法安全重置配置 ") + r.error)
            << r.sections;
}

// A reference counts whether it is a single value, a list member or one word of a blank-separated
// text. It may name a zone, an interface, a bridge device or an access point's ifname: phy0-ap1
// belongs to ovw_guest, which the reset would remove.
TEST(ResetOwnedSections, RefusesASectionOfAnotherOwnerThatStillNamesWhatWouldGo) {
    struct row {
        const char* package;
        const char* section;  // added to the guest router as "other"
    } rows[] = {
        {"firewall", R"({".type": "forwarding", "src": "guest", "dest": "wan"})"},
        {"firewall", R"({".type": "forwarding", "src": "lan", "dest": "guest"})"},
        {"firewall", R"({".type": "zone", "name": "mixed", "network": ["lan", "guest"]})"},
        {"network", R"({".type": "interface", "device": "br-guest"})"},
        {"network", R"({".type": "device", "type": "bridge", "name": "br-x", "ports": ["eth2", "br-guest"]})"},
        {"network", R"({".type": "device", "type": "bridge", "name": "br-x", "ports": "eth2 br-guest"})"},
        {"network", R"({".type": "route", "interface": "vpn", "target": "192.0.2.0/24"})"},
        {"dhcp", R"({".type": "dhcp", "interface": "vpn"})"},
        {"wireless", R"({".type": "wifi-iface", "device": "radio0", "network": "guest lan"})"},
        {"network", R"({".type": "interface", "ifname": "phy0-ap1"})"},
    };
    for (const auto& r : rows) {
        // A fresh copy for each row, so that the section added by one row cannot cause the refusal
        // of the next.
        auto packages = guestRouter;
        std::string& values = packages[r.package];
        // The last closing brace ends the package object, so the text lands after its last
        // section. That is why it begins with a comma.
        values.insert(values.rfind('}'), std::string(R"(, "other": )") + r.section);
        EXPECT_EQ(outcome(resetOwnedSections(dumpOf(packages))),
                  std::string("error: 系统配置 ") + r.package + ".other 仍引用插件创建的网络，请先解除引用再重置")
            << r.section;
    }
}

// A reference needs the whole name in an option that refers to something: br-guests is not
// br-guest, and ipaddr "guest" names no network.
TEST(ResetOwnedSections, NamesThatMerelyResembleOwnedOnesDoNotRefuse) {
    auto packages = guestRouter;
    // A pinned interface name on the router's own access point, an option
    // outside the reference table, and a zone name used as an interface.
    packages["network"].insert(packages["network"].rfind('}'),
                               R"(, "other": {".type": "interface", "device": "br-guests", "ipaddr": "guest",
                                             "network": "br-guest"})");
    // The rule's name is only its label, and its src and dest point at zones that stay.
    packages["firewall"].insert(packages["firewall"].rfind('}'),
                                R"(, "other": {".type": "rule", "name": "guest", "src": "lan", "dest": "wan"})");
    EXPECT_TRUE(resetOwnedSections(dumpOf(packages)));
}

// Compared as text, so the order of the keys counts as well, and rules has to be an empty array
// and not null.
TEST(ResetConfig, TheEmptyConfigurationIsDisabledWithAnEmptyRuleList) {
    EXPECT_EQ(config::encodeConfig(emptyConfiguration()),
              R"({"lan":"br-lan","lan_zone":"lan","rules":[],"disabled":true})");
}

}  // namespace
}  // namespace ovelix::store
