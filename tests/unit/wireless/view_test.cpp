// The UCI reader's option accessors and the wireless view over UCI
// configurations given as ubus would return them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "config/derived.h"
#include "wireless/prepare.h"
#include "wireless/view.h"

namespace ovelix::wireless {
namespace {

// Wraps the values object as a ubus reply and decodes it with decodeUCIReply, so every view test
// also goes through the real decoder. The argument is pasted in as raw JSON, so it must be a
// complete object.
uciConfig uci(const std::string& values) {
    auto c = decodeUCIReply(R"({"values":)" + values + "}");
    // ASSERT_TRUE cannot stand here because it returns without a value. A decode failure is
    // therefore only recorded, and the caller goes on with an empty configuration.
    EXPECT_TRUE(c) << values << ": " << (c ? "" : c.error().text());
    return c ? *c : uciConfig{};
}

// Stores the options under the key s and returns that section by value, so it outlives the
// temporary configuration.
wirelessSection section(const std::string& options) { return uci(R"({"s":)" + options + "}")["s"]; }

TEST(WirelessSection, TextIsTheStringValueAndEmptyForAnythingElse) {
    // One option of each JSON kind: string, list, number, null and object.
    wirelessSection s = section(R"({".type":"wifi-iface","ssid":"Home","list":["a","b"],"n":1,"null":null,"o":{}})");
    EXPECT_EQ(s.type(), "wifi-iface");
    EXPECT_EQ(s.text("ssid"), "Home");
    // An absent option and one of the wrong kind both read as empty, so callers cannot tell them
    // apart by text().
    for (const char* option : {"list", "n", "null", "o", "missing"}) EXPECT_EQ(s.text(option), "") << option;
}

TEST(WirelessSection, ValuesTakeAListOfStringsElseSplitTheTextAtUnicodeWhiteSpace) {
    using list = std::vector<std::string>;
    struct {
        const char* value;
        list want;
    } cases[] = {
        {R"(["lan","guest"])", {"lan", "guest"}},
        {R"(["lan guest",""])", {"lan guest", ""}},  // a list's elements as they are
        {R"([])", {}},
        {R"("lan guest")", {"lan", "guest"}},
        {R"(" lan\t\u3000guest\u00a0iot ")", {"lan", "guest", "iot"}},
        {R"("")", {}},
        {R"(["lan",1])", {}},  // not a list of strings: read as text, which is empty
        {R"(null)", {}},
        {R"(7)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(section(std::string(R"({"network":)") + c.value + "}").values("network"), c.want) << c.value;
    // The option is missing altogether here, unlike the null case above.
    EXPECT_EQ(section("{}").values("network"), list{});
}

TEST(WirelessUCI, RepliesThatAreNotSectionMapsFailToDecode) {
    EXPECT_TRUE(decodeUCIReply(R"({})"));  // no values: no sections
    EXPECT_TRUE(decodeUCIReply(R"({"values":{}})"));
    // In turn: a list where the section map belongs, a section that is a string, a reply that is a
    // list, empty input and truncated input.
    for (const char* bad : {R"({"values":[]})", R"({"values":{"s":"x"}})", R"([])", "", "{"}) {
        auto c = decodeUCIReply(bad);
        EXPECT_FALSE(c) << bad;
    }
    // The wording is compared exactly, in the form of Go's encoding/json errors, so the type names
    // in it are expected text and not C++ names.
    EXPECT_EQ(decodeUCIReply(R"({"values":[]})").error().text(),
              "json: cannot unmarshal array into Go struct field uciReply.values of type "
              "map[string]map[string]interface {}");
}

// A device counts as a bridge either by its "br-" prefix (br-wan has no device section) or by a
// bridge device section with its name (lanbr). The nodev interface and the unnamed bridge section
// both lack a device name and must not be matched to each other.
const char* network = R"({
    "lan": {".type": "interface", "device": "br-lan", "proto": "static"},
    "brlan": {".type": "device", "type": "bridge", "name": "br-lan"},
    "guest": {".type": "interface", "device": "eth1"},
    "iot": {".type": "interface", "device": "lanbr"},
    "iotbr": {".type": "device", "type": "bridge", "name": "lanbr"},
    "wan": {".type": "interface", "device": "br-wan"},
    "nodev": {".type": "interface", "proto": "none"},
    "unnamed": {".type": "device", "type": "bridge"},
    "eth1dev": {".type": "device", "name": "eth1"}
})";

// The bridge of one access point whose option network is `networks`.
std::string bridgeOf(const std::string& networks) {
    uciConfig w = uci(R"({"ap": {".type": "wifi-iface", "mode": "ap", "network": )" + networks + "}}");
    // at(0) throws if the access point was not listed, which fails the test instead of reading
    // past the end.
    return buildView("r", {}, w, uci(network)).aps.at(0).bridge;
}

// A listed network without a bridge leaves the result alone: in "missing lan missing" the trailing
// unknown name does not clear br-lan.
TEST(WirelessView, TheLastListedNetworkOnABridgeGivesTheBridge) {
    struct {
        const char* networks;
        const char* bridge;
    } cases[] = {
        {R"("lan guest")", "br-lan"},
        {R"("guest lan")", "br-lan"},
        {R"(["lan", "guest"])", "br-lan"},
        {R"("lan iot")", "lanbr"},   // both bridged: the last wins
        {R"("iot lan")", "br-lan"},
        {R"("guest")", ""},          // eth1 is no bridge
        {R"("missing lan missing")", "br-lan"},
        {R"("nodev")", ""},
        {R"("wan")", "br-wan"},      // the "br-" prefix is enough
        {R"("")", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bridgeOf(c.networks), c.bridge) << c.networks;
}

TEST(WirelessView, BridgesAreTheInterfacesWhoseDeviceIsABridgeSortedByDevice) {
    wirelessView v = buildView("r", {}, {}, uci(network));
    // The order shows the sort key: iot comes last because "lanbr" sorts after "br-wan"; sorted by
    // network it would come first.
    std::vector<bridgeEntry> want = {{"lan", "br-lan"}, {"wan", "br-wan"}, {"iot", "lanbr"}};
    EXPECT_EQ(v.bridges, want);
}

TEST(WirelessView, ListsRadiosAndAccessPointsOnlyAndReadsEveryOptionAsText) {
    // Radios and access points are written in reverse order to show the sorting. An interface
    // without a mode is not taken for an access point, and mode "ap" does not help a section of
    // another type.
    uciConfig w = uci(R"({
        "radio1": {".type": "wifi-device", "band": "5g"},
        "radio0": {".type": "wifi-device"},
        "b_ap": {".type": "wifi-iface", "mode": "ap", "device": "radio0", "ssid": ["x", "y"],
                 "encryption": ["psk2"], "network": "lan"},
        "a_ap": {".type": "wifi-iface", "mode": "ap", "device": "radio1", "ssid": "Home", "encryption": "sae"},
        "mesh": {".type": "wifi-iface", "mode": "mesh", "device": "radio0", "ssid": "Mesh"},
        "sta": {".type": "wifi-iface", "mode": "sta", "device": "radio0"},
        "nomode": {".type": "wifi-iface", "device": "radio0", "ssid": "Default"},
        "other": {".type": "wifi-vlan", "mode": "ap"}
    })");
    wirelessView v = buildView("r", {}, w, uci(network));
    std::vector<radioEntry> radios = {{"radio0", ""}, {"radio1", "5g"}};
    EXPECT_EQ(v.radios, radios);
    // b_ap has lists for ssid and encryption, so both read as empty text. a_ap names no network
    // and so has no bridge.
    std::vector<apEntry> aps = {
        {"a_ap", "Home", "radio1", config::wirelessSectionSource("a_ap"), "", "sae"},
        {"b_ap", "", "radio0", config::wirelessSectionSource("b_ap"), "br-lan", ""},
    };
    EXPECT_EQ(v.aps, aps);
    // The rows above use the same helper as their expectation, so this pins its result separately:
    // "wifi:ap" followed by the network name without its first two characters.
    EXPECT_EQ(aps[0].source, "wifi:ap" + config::wirelessNetwork("a_ap").substr(2));
}

TEST(WirelessView, EmptyListsAreNullAndTheRowsAnEmptyList) {
    wirelessView v = buildView("abc", {}, {}, {});
    // Unfilled lists and devices are written as null, but clients as {} and the wireless rows as
    // [], so a reader must accept both forms.
    EXPECT_EQ(json::marshal(v),
              R"({"aps":null,"bridges":null,"clients":{},"config":{"wireless":[]},"devices":null,"radios":null,)"
              R"("revision":"abc"})");
}

TEST(WirelessView, WritesEveryMemberInSortedKeyOrderWithTheRowsAsStored) {
    config::config c;
    c.Wireless.push_back({.ID = "w1", .SSID = "Home <5G>", .Radio = "radio0", .Bridge = "br-lan", .Encryption = "psk2",
                          .Key = "secret&key", .Section = "default_radio0", .Network = "lan"});
    uciConfig w = uci(R"({
        "radio0": {".type": "wifi-device", "band": "2g"},
        "default_radio0": {".type": "wifi-iface", "mode": "ap", "device": "radio0", "ssid": "Home <5G>",
                           "encryption": "psk2", "network": "lan"}
    })");
    wirelessView v = buildView("rev", c, w, uci(network));
    // buildView is given neither device names nor client counts, so the test fills them in
    // afterwards.
    v.devices = std::map<std::string, std::string>{{"default_radio0", "phy0-ap0"}};
    v.clients["default_radio0"] = 2;
    std::string source = config::wirelessSectionSource("default_radio0");
    EXPECT_EQ(json::marshal(v),
              R"({"aps":[{"bridge":"br-lan","encryption":"psk2","radio":"radio0","section":"default_radio0",)"
              R"("source":")" + source + R"(","ssid":"Home \u003c5G\u003e"}],)"
              R"("bridges":[{"device":"br-lan","network":"lan"},{"device":"br-wan","network":"wan"},)"
              R"({"device":"lanbr","network":"iot"}],"clients":{"default_radio0":2},)"
              R"("config":{"wireless":[{"id":"w1","ssid":"Home \u003c5G\u003e","radio":"radio0","bridge":"br-lan",)"
              R"("encryption":"psk2","key":"secret\u0026key","section":"default_radio0","network":"lan"}]},)"
              R"("devices":{"default_radio0":"phy0-ap0"},"radios":[{"band":"2g","id":"radio0"}],"revision":"rev"})");
}

TEST(SectionSubnets, AddressesWithoutLengthTakeAContiguousNetmaskElse24) {
    struct {
        const char* options;
        std::vector<std::string> want;
    } cases[] = {
        {R"({"ipaddr": "192.168.1.1/24"})", {"192.168.1.1/24"}},
        {R"({"ipaddr": "192.168.1.1"})", {"192.168.1.1/24"}},
        {R"({"ipaddr": "192.168.0.1", "netmask": "255.255.0.0"})", {"192.168.0.1/16"}},
        {R"({"ipaddr": "10.0.0.1", "netmask": "255.255.255.128"})", {"10.0.0.1/25"}},
        {R"({"ipaddr": "10.0.0.1", "netmask": "255.0.255.0"})", {"10.0.0.1/24"}},  // not contiguous
        {R"({"ipaddr": "10.0.0.1", "netmask": "bogus"})", {"10.0.0.1/24"}},
        {R"({"ipaddr": "10.0.0.1/30", "netmask": "255.255.0.0"})", {"10.0.0.1/30"}},
        {R"({"ipaddr": ["192.168.50.1/24", "192.168.51.1", "junk"]})", {"192.168.50.1/24", "192.168.51.1/24"}},
        {R"({"ipaddr": "192.168.50.1 192.168.52.1/24"})", {"192.168.50.1/24", "192.168.52.1/24"}},
        {R"({"ipaddr": "192.168.050.1"})", {}},  // no leading zeros
        {R"({"ipaddr": "fe80::1%eth0/64"})", {}},  // no zone
        {R"({"ipaddr": "2001:db8::1/64"})", {"2001:db8::1/64"}},
        {R"({"netmask": "255.255.0.0"})", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const net::Prefix& p : sectionSubnets(section(c.options))) got.push_back(p.str());
        EXPECT_EQ(got, c.want) << c.options;
    }
}

}  // namespace
}  // namespace ovelix::wireless
