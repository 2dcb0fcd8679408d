// Access point preparation against the router's UCI packages and the sysfs
// view of the wireless model: br-lan is a real bridge, eth1 a plain device,
// br-guest and br-iot do not exist.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/derived.h"
#include "wireless/prepare.h"
#include "support/wireless_router.h"

using namespace ovelix;
using config::wirelessNetwork;
using config::wirelessRule;
using config::wirelessSectionSource;

namespace {

// Each interface has a part in the tests: default_radio0 offers an encryption and a key to adopt,
// office is open and has none, and uplink is a station whose SSID equals that of the guest rows,
// so a match by SSID alone would pick it wrongly.
const char* routerWireless = R"(
config wifi-device 'radio0'
	option type 'mac80211'

config wifi-device 'radio1'
	option type 'mac80211'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'sae'
	option key 'homekey123'
	option network 'lan'

config wifi-iface 'office'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Office'
	option encryption 'none'
	option network 'lan'

config wifi-iface 'uplink'
	option device 'radio1'
	option mode 'sta'
	option ssid 'Guest'
)";

const char* routerNetwork = R"(
config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config device
	option type 'bridge'
	option name 'br-lan'

config interface 'wan'
	option proto 'dhcp'
	option ipaddr '203.0.113.2/24'
)";

// The name depends on the bridge and not on the row, which is what lets rows on the same bridge
// agree on one network.
const std::string guestNetwork = wirelessNetwork("bridge:br-guest");
// The eight characters after the two-letter prefix become the second and third group of the
// address: owcafe1234 would give fd72:cafe:1234::1/64. It is defined after guestNetwork because it
// reads it, and the objects of one file are initialised in order.
const std::string guestIPv6 = "fd72:" + guestNetwork.substr(2, 4) + ":" + guestNetwork.substr(6) + "::1/64";

// Section, Network, Address and Independent stay at their defaults, since the preparation is what
// fills them in. A test that sets one of them checks how a sent value is treated.
wirelessRule row(std::string id, std::string ssid, std::string radio, std::string bridge) {
    return {.ID = std::move(id), .SSID = std::move(ssid), .Radio = std::move(radio), .Bridge = std::move(bridge),
            .Encryption = "psk2", .Key = "rowkey1234"};
}

// Without sources the Rules member is left untouched instead of being set to an empty list.
// Sources are given as plain text, so a test can use an address, the id of a row or the form made
// from a section.
config::config withRows(std::vector<wirelessRule> rows, std::vector<std::string> sources = {}) {
    config::config c;
    c.Wireless = std::move(rows);
    std::vector<config::rule> rules;
    for (auto& s : sources) rules.push_back({.Source = std::move(s), .Mode = "direct"});
    if (!rules.empty()) c.Rules = std::move(rules);
    return c;
}

// The prefix has four characters and the derived name ten, which gives the 14 that a test checks.
std::string generated(const std::string& id) { return "ovw_" + wirelessNetwork(id); }

class AccessPointPreparation : public ktest::wirelessRouter {
protected:
    // The base class has to be set up first, as the packages must be in place before the radios
    // start from them.
    void SetUp() override {
        wirelessRouter::SetUp();
        writeUCI("wireless", routerWireless);
        writeUCI("network", routerNetwork);
        startRadios();
    }

    // Appends to the package, unlike writeUCI, which replaces it. The texts passed in start with a
    // line break to keep their first section apart from the end of the file.
    static void addUCI(const std::string& name, const std::string& text) {
        std::ofstream("/etc/config/" + name, std::ios::app) << text;
    }

    // Prepares next against current; the failure text, or "" on success.
    static std::string prepare(config::config& next, const config::config& current = {}) {
        // next is changed in place and the tests read the result from it. That holds after a
        // refusal as well: one test looks at the encryption and the key filled in before the check
        // failed.
        auto st = wireless::prepareWireless(next, current);
        return st ? "" : st.error().text();
    }
};

TEST_F(AccessPointPreparation, ANewRowAdoptsTheAccessPointWithItsSSIDOnItsRadio) {
    wirelessRule r = row("home", "Home", "radio0", "br-lan");
    // An empty encryption or key means that the client did not send it, and it is then taken from
    // the adopted section.
    r.Encryption.clear();
    r.Key.clear();
    config::config next = withRows({r});
    ASSERT_EQ(prepare(next), "");
    const wirelessRule& w = next.Wireless[0];
    EXPECT_EQ(w.Section, "default_radio0");
    EXPECT_EQ(w.Encryption, "sae");
    EXPECT_EQ(w.Key, "homekey123");
    EXPECT_EQ(w.Network, "lan");
    EXPECT_FALSE(w.Independent);
    EXPECT_EQ(w.IPv6Address, "");

    // What the row sent is kept; an open access point gives no key.
    next = withRows({row("home", "Home", "radio0", "br-lan")});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.Wireless[0].Encryption, "psk2");
    EXPECT_EQ(next.Wireless[0].Key, "rowkey1234");
    r = row("office", "Office", "radio0", "br-lan");
    // The key rowkey1234 is still set here. The encryption adopted from office is none, so the
    // sent key must be dropped, or an open network would be stored with a secret.
    r.Encryption.clear();
    next = withRows({r});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.Wireless[0].Section, "office");
    EXPECT_EQ(next.Wireless[0].Encryption, "none");
    EXPECT_EQ(next.Wireless[0].Key, "");
}

// The row sends an IPv6 address of its own too, and it is replaced by the one derived from the
// network name.
TEST_F(AccessPointPreparation, ANewRowWithoutAMatchGetsItsGeneratedSectionAndAnIndependentNetwork) {
    // A station with the same SSID is not adopted, and a section sent by the
    // client is never used.
    wirelessRule r = row("guest", "Guest", "radio1", "br-guest");
    r.Section = "default_radio0";
    r.IPv6Address = "fd00::1/64";
    config::config next = withRows({r});
    ASSERT_EQ(prepare(next), "");
    const wirelessRule& w = next.Wireless[0];
    EXPECT_EQ(w.Section, generated("guest"));
    EXPECT_EQ(w.Section.size(), 14u);
    EXPECT_TRUE(w.Independent);
    EXPECT_EQ(w.Network, guestNetwork);
    // br-guest has no logical network and no device, so the row gets an independent one with the
    // first automatic subnet.
    EXPECT_EQ(w.Address, "192.168.50.1/24");
    EXPECT_EQ(w.IPv6Address, guestIPv6);
    EXPECT_EQ(w.Encryption, "psk2");

    // A section of that name that the system owns is its own.
    addUCI("wireless", "\nconfig wifi-iface '" + generated("guest") + "'\n\toption ovelix_managed '1'\n");
    next = withRows({row("guest", "Guest", "radio1", "br-guest")});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.Wireless[0].Section, generated("guest"));
}

// Two rows on two new bridges are prepared together, so the second address shows that the subnet
// just given to the first one counts as used.
TEST_F(AccessPointPreparation, AutomaticSubnetsAvoidEveryUsedSubnetAndEachOther) {
    struct {
        const char* lan;  // ipaddr and netmask lines of lan
        std::vector<std::string> addresses;
    } cases[] = {
        {"\toption ipaddr '192.168.50.1'\n", {"192.168.51.1/24", "192.168.52.1/24"}},  // read as /24
        {"\toption ipaddr '192.168.50.1'\n\toption netmask '255.255.254.0'\n", {"192.168.52.1/24", "192.168.53.1/24"}},
        {"\toption ipaddr '192.168.50.1'\n\toption netmask '255.0.255.0'\n", {"192.168.51.1/24", "192.168.52.1/24"}},
        {"\tlist ipaddr '192.168.1.1/24'\n\tlist ipaddr '192.168.50.1/23'\n", {"192.168.52.1/24", "192.168.53.1/24"}},
        {"\toption ipaddr '192.168.1.1/24 192.168.51.7/24'\n", {"192.168.50.1/24", "192.168.52.1/24"}},
        {"\toption ipaddr '192.168.50.1/30'\n", {"192.168.51.1/24", "192.168.52.1/24"}},
    };
    for (const auto& c : cases) {
        // The whole package is replaced, so lan is the sole interface with an address and the
        // results depend on the case's lines alone.
        writeUCI("network", std::string("config interface 'lan'\n\toption device 'br-lan'\n") + c.lan +
                                "\nconfig device\n\toption type 'bridge'\n\toption name 'br-lan'\n");
        config::config next = withRows({row("a", "A", "radio0", "br-guest"), row("b", "B", "radio1", "br-iot")});
        ASSERT_EQ(prepare(next), "") << c.lan;
        EXPECT_EQ(next.Wireless[0].Address, c.addresses[0]) << c.lan;
        EXPECT_EQ(next.Wireless[1].Address, c.addresses[1]) << c.lan;
    }
}

TEST_F(AccessPointPreparation, WhenAllAutomaticSubnetsAreTakenOnlyAHandGivenAddressIsAccepted) {
    std::string lists;
    // The loop takes the 200 subnets from 50 to 249, which is the complete automatic range: with
    // them gone the search has nothing left to offer.
    for (int n = 50; n <= 249; ++n) lists += fmt::format("\tlist ipaddr '192.168.{}.1/24'\n", n);
    addUCI("network", "\nconfig interface 'many'\n\toption proto 'static'\n" + lists);
    config::config next = withRows({row("a", "A", "radio0", "br-guest")});
    EXPECT_EQ(prepare(next), "没有可自动分配的子网，请填写独立网桥地址");
    wirelessRule r = row("a", "A", "radio0", "br-guest");
    r.Address = "10.10.0.1/24";
    next = withRows({r});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.Wireless[0].Address, "10.10.0.1/24");

    // A LAN of 192.168.0.1 with netmask 255.255.0.0 holds every automatic subnet.
    writeUCI("network", "config interface 'lan'\n\toption device 'br-lan'\n\toption ipaddr '192.168.0.1'\n"
                        "\toption netmask '255.255.0.0'\n\nconfig device\n\toption type 'bridge'\n\toption name 'br-lan'\n");
    next = withRows({row("a", "A", "radio0", "br-guest")});
    EXPECT_EQ(prepare(next), "没有可自动分配的子网，请填写独立网桥地址");
    r.Address = "192.168.60.1/24";
    next = withRows({r});
    EXPECT_EQ(prepare(next), "独立网桥子网与网络 lan 重叠");
}

// The stored row is found by its ID, w1. Its encryption differs from that of the section on
// purpose, to show which of the two sources goes first.
TEST_F(AccessPointPreparation, SecretsComeFromTheStoredRowAndAnOpenRowHasNoKey) {
    wirelessRule stored = row("w1", "Home", "radio0", "br-lan");
    stored.Encryption = "sae-mixed";
    stored.Key = "storedkey1";
    stored.Section = "default_radio0";
    wirelessRule sent = row("w1", "Home", "radio0", "br-lan");
    sent.Encryption.clear();
    sent.Key.clear();
    config::config next = withRows({sent});
    ASSERT_EQ(prepare(next, withRows({stored})), "");
    EXPECT_EQ(next.Wireless[0].Encryption, "sae-mixed");  // not the section's sae
    EXPECT_EQ(next.Wireless[0].Key, "storedkey1");

    // The row's own encryption goes before the stored one, and with none both the sent and the
    // stored key are dropped.
    sent.Encryption = "none";
    sent.Key = "sentkey123";
    next = withRows({sent});
    ASSERT_EQ(prepare(next, withRows({stored})), "");
    EXPECT_EQ(next.Wireless[0].Key, "");

    // Nothing sent, nothing stored, nothing adopted: psk2 without a key,
    // which the validation refuses.
    wirelessRule bare = row("new", "Fresh", "radio1", "br-lan");
    bare.Encryption.clear();
    bare.Key.clear();
    next = withRows({bare});
    // The defaults are filled in before the validation runs, which is why the refused row already
    // shows psk2 with an empty key.
    EXPECT_EQ(prepare(next), "无线密码须为 8 至 63 字节");
    EXPECT_EQ(next.Wireless[0].Encryption, "psk2");
    EXPECT_EQ(next.Wireless[0].Key, "");
}

TEST_F(AccessPointPreparation, AStoredRowWhoseSectionWasDeletedOutsideGetsOneAgainAndItsRulesFollow) {
    wirelessRule stored = row("w1", "Cafe", "radio0", "br-lan");
    // No section of this name exists in the fixture, so the stored binding leads nowhere and the
    // row is bound anew, as if it had just been added.
    stored.Section = "ovw_gone";
    std::string oldSource = wirelessSectionSource("ovw_gone");
    config::config next = withRows({row("w1", "Cafe", "radio0", "br-lan")}, {oldSource, "192.0.2.7"});
    // No access point has the SSID Cafe, so the section gets the generated name. The rule that
    // named ovw_gone is moved to it, as it would otherwise match nothing; the rule with an address
    // is not tied to a section and stays.
    ASSERT_EQ(prepare(next, withRows({stored}, {oldSource})), "");
    EXPECT_EQ(next.Wireless[0].Section, generated("w1"));
    EXPECT_EQ(next.rules()[0].Source, wirelessSectionSource(generated("w1")));
    EXPECT_EQ(next.rules()[1].Source, "192.0.2.7");

    // By adoption: the access point with its SSID now exists.
    next = withRows({row("w1", "Office", "radio0", "br-lan")}, {oldSource});
    ASSERT_EQ(prepare(next, withRows({stored}, {oldSource})), "");
    EXPECT_EQ(next.Wireless[0].Section, "office");
    EXPECT_EQ(next.rules()[0].Source, wirelessSectionSource("office"));
}

TEST_F(AccessPointPreparation, ARuleNamingANewRowByItsIdTakesTheSectionForm) {
    // The client cannot know the section of a row it has just added, so its rules name the row by
    // id. One row here gets a generated section and the other adopts one, and both rules must
    // follow.
    config::config next = withRows({row("guest", "Guest", "radio1", "br-guest"), row("home", "Home", "radio0", "br-lan")},
                                   {"wifi:guest", "wifi:home", "wifi:nosuchrow", "198.51.100.9"});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.rules()[0].Source, wirelessSectionSource(generated("guest")));
    EXPECT_EQ(next.rules()[1].Source, wirelessSectionSource("default_radio0"));
    // An id that belongs to no row is left as it was sent and is no error here.
    EXPECT_EQ(next.rules()[2].Source, "wifi:nosuchrow");
    EXPECT_EQ(next.rules()[3].Source, "198.51.100.9");
}

TEST_F(AccessPointPreparation, ABridgeWithALogicalNetworkJoinsIt) {
    wirelessRule r = row("home", "Home", "radio0", "br-lan");
    r.Independent = true;  // not stored as independent: cleared
    r.IPv6Address = "fd72:1:2::1/64";
    // The sent network name is ignored: the one found through the bridge, lan, replaces it. The
    // independent flag and the IPv6 address go as well, since the gateway of a joined network is
    // not the row's to set.
    r.Network = "elsewhere";
    config::config next = withRows({r});
    ASSERT_EQ(prepare(next), "");
    EXPECT_FALSE(next.Wireless[0].Independent);
    EXPECT_EQ(next.Wireless[0].Network, "lan");
    EXPECT_EQ(next.Wireless[0].IPv6Address, "");

    // A bridge that UCI declares is a bridge before the kernel has it.
    addUCI("network", "\nconfig interface 'iot'\n\toption device 'br-iot'\n\nconfig device 'iotdev'\n"
                      "\toption type 'bridge'\n\toption name 'br-iot'\n");
    // The result shows the network iot even though the kernel has no br-iot. Without the declared
    // bridge device the row would have to be refused or given a network of its own.
    next = withRows({row("iot", "IoT", "radio1", "br-iot")});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.Wireless[0].Network, "iot");
    EXPECT_FALSE(next.Wireless[0].Independent);
}

TEST_F(AccessPointPreparation, AnIndependentRowSavedAgainKeepsItsNetworkAndMayGetANewSubnet) {
    // What the wireless save made for the row: its network, bridge device and address.
    addUCI("network", "\nconfig interface '" + guestNetwork + "'\n\toption ovelix_managed '1'\n"
                      "\toption device 'br-guest'\n\toption proto 'static'\n\toption ipaddr '192.168.50.1/24'\n"
                      "\nconfig device\n\toption ovelix_managed '1'\n\toption type 'bridge'\n\toption name 'br-guest'\n");
    wirelessRule stored = row("guest", "Guest", "radio1", "br-guest");
    // The stored flag matters here: the bridge now has a logical network, and a row not stored as
    // independent would simply join it and lose its own address.
    stored.Independent = true;
    stored.Network = guestNetwork;
    stored.Address = "192.168.50.1/24";
    stored.IPv6Address = guestIPv6;
    stored.Section = generated("guest");

    wirelessRule sent = stored;
    sent.Section.clear();
    config::config next = withRows({sent});
    ASSERT_EQ(prepare(next, withRows({stored})), "");
    EXPECT_TRUE(next.Wireless[0].Independent);
    EXPECT_EQ(next.Wireless[0].Network, guestNetwork);
    // The network found on the bridge holds the very same subnet, so the overlap check has to
    // leave out the row's own network, or saving it again unchanged would fail.
    EXPECT_EQ(next.Wireless[0].Address, "192.168.50.1/24");  // its own network does not overlap it
    EXPECT_EQ(next.Wireless[0].Section, generated("guest"));

    // An empty address asks for a new automatic one. Subnet 50 is still in the network package
    // under the row's own network, so the search goes on to 51.
    sent.Address.clear();  // its own network's present address counts as used
    next = withRows({sent});
    ASSERT_EQ(prepare(next, withRows({stored})), "");
    EXPECT_EQ(next.Wireless[0].Address, "192.168.51.1/24");

    // A stored network name of another form is kept, one too short refused.
    stored.Network = "owcafe1234";
    sent.Network.clear();
    next = withRows({sent});
    ASSERT_EQ(prepare(next, withRows({stored})), "");
    EXPECT_EQ(next.Wireless[0].Network, "owcafe1234");
    EXPECT_EQ(next.Wireless[0].IPv6Address, "fd72:cafe:1234::1/64");
    stored.Network = "ow12";
    next = withRows({sent});
    EXPECT_EQ(prepare(next, withRows({stored})), "无线网络接口名称无效");
}

TEST_F(AccessPointPreparation, TwoRowsOnOneNewBridgeShareTheFirstRowsNetwork) {
    wirelessRule second = row("b", "B", "radio1", "br-guest");
    // The flag is set to show that it gets cleared: the first row on the bridge owns the network
    // and its gateway, and the second one just uses it.
    second.Independent = true;
    config::config next = withRows({row("a", "A", "radio0", "br-guest"), second, row("c", "C", "radio0", "br-iot")});
    ASSERT_EQ(prepare(next), "");
    const wirelessRule &a = next.Wireless[0], &b = next.Wireless[1];
    EXPECT_TRUE(a.Independent);
    EXPECT_EQ(a.Address, "192.168.50.1/24");
    EXPECT_FALSE(b.Independent);
    EXPECT_EQ(b.Network, a.Network);
    EXPECT_EQ(b.Address, "");
    EXPECT_EQ(b.IPv6Address, "");
    // The row on br-iot gets subnet 51 and not 52, so the joined second row has used up none.
    EXPECT_EQ(next.Wireless[2].Address, "192.168.51.1/24");

    // The first row's address named again joins; another one is refused.
    second.Address = "192.168.50.1/24";
    next = withRows({row("a", "A", "radio0", "br-guest"), second});
    ASSERT_EQ(prepare(next), "");
    EXPECT_EQ(next.Wireless[1].Address, "");
    second.Address = "10.20.0.1/24";
    next = withRows({row("a", "A", "radio0", "br-guest"), second});
    EXPECT_EQ(prepare(next), "网桥 br-guest 同时用于其它无线，不能通过单条无线规则修改其网关");
}

// One refusal: what the router holds besides the fixture, the rows and the
// stored rows, and the text.
struct refusal {
    // The two texts are added to the end of the fixture packages, while rows fills both
    // configurations. A function is used because some cases need a stored row besides the new one.
    const char* name;
    std::string wireless, network;  // appended to the fixture packages
    std::function<void(config::config& next, config::config& current)> rows;
    std::string text;
};

TEST_F(AccessPointPreparation, RefusesWithTheTextOfTheFailedCheck) {
    // The row is captured by value, so the function in the table keeps its own copy after the
    // temporary passed in is gone.
    auto one = [](wirelessRule r) { return [r](config::config& next, config::config&) { next.Wireless = {r}; }; };
    auto withAddress = [](wirelessRule r, std::string a) {
        r.Address = std::move(a);
        return r;
    };
    // The stored row is bound to default_radio0, which still exists, and is renamed to the SSID of
    // office on the same radio. That would leave two access points with one name, so it is refused
    // and not adopted.
    wirelessRule renamed = row("w1", "Office", "radio0", "br-lan");
    wirelessRule stored = row("w1", "Home", "radio0", "br-lan");
    stored.Section = "default_radio0";
    const refusal cases[] = {
        {"missing radio", "", "", one(row("a", "A", "radio9", "br-lan")), "所选无线射频不存在"},
        {"radio names an interface", "", "", one(row("a", "A", "default_radio0", "br-lan")), "所选无线射频不存在"},
        {"generated name taken", "\nconfig wifi-iface '" + generated("a") + "'\n\toption ovelix_managed '0'\n", "",
         one(row("a", "A", "radio0", "br-lan")), "无线配置名称已被占用"},
        {"rename onto another access point",
         "", "", [&](config::config& next, config::config& current) {
             next.Wireless = {renamed};
             current.Wireless = {stored};
         },
         "所选射频存在多个同名无线，请先在网络→无线中区分名称"},
        {"bridge name", "", "", one(row("a", "A", "radio0", "br lan")),
         "请填写有效网桥名（最多 15 个字母、数字、点、下划线或短横线）"},
        {"long bridge name", "", "", one(row("a", "A", "radio0", "br-0123456789abc")),
         "请填写有效网桥名（最多 15 个字母、数字、点、下划线或短横线）"},
        {"two networks on the bridge", "", "\nconfig interface 'lan2'\n\toption device 'br-lan'\n",
         one(row("a", "A", "radio0", "br-lan")), "网桥对应多个逻辑网络，请先整理网络配置"},
        {"network on a plain device", "", "\nconfig interface 'wan2'\n\toption device 'eth1'\n",
         one(row("a", "A", "radio0", "eth1")), "设备 eth1 不是网桥"},
        {"existing device without network", "", "", one(row("a", "A", "radio0", "eth1")),
         "设备 eth1 已存在且没有对应逻辑网络，请先在网络接口中配置"},
        {"address without length", "", "", one(withAddress(row("a", "A", "radio0", "br-guest"), "192.168.60.1")),
         "独立网桥地址无效"},
        {"address with zero", "", "", one(withAddress(row("a", "A", "radio0", "br-guest"), "192.168.060.1/24")),
         "独立网桥地址无效"},
        {"network name taken", "", "\nconfig interface '" + guestNetwork + "'\n\toption proto 'static'\n",
         one(row("a", "A", "radio0", "br-guest")), "独立网络名称已被其它配置占用"},
        {"overlaps lan", "", "", one(withAddress(row("a", "A", "radio0", "br-guest"), "192.168.1.77/24")),
         "独立网桥子网与网络 lan 重叠"},
        {"overlaps a list element", "", "\nconfig interface 'vpn'\n\tlist ipaddr '10.1.0.1/24'\n\tlist ipaddr '10.9.0.1/16'\n",
         one(withAddress(row("a", "A", "radio0", "br-guest"), "10.9.200.1/24")), "独立网桥子网与网络 vpn 重叠"},
        {"two rows overlap", "", "", [&](config::config& next, config::config&) {
             next.Wireless = {withAddress(row("a", "A", "radio0", "br-guest"), "10.10.0.1/16"),
                              withAddress(row("b", "B", "radio1", "br-iot"), "10.10.5.1/24")};
         },
         "两条无线规则的独立子网不能重叠"},
        {"address that validation refuses", "", "", one(withAddress(row("a", "A", "radio0", "br-guest"), "10.10.0.0/24")),
         "独立网桥须填写有效私有 IPv4 网关及前缀，例如 192.168.50.1/24"},
    };
    for (const refusal& c : cases) {
        // Both packages are written again from the fixture, so the additions of one case are gone
        // before the next.
        writeUCI("wireless", routerWireless + c.wireless);
        writeUCI("network", routerNetwork + c.network);
        config::config next, current;
        c.rows(next, current);
        EXPECT_EQ(prepare(next, current), c.text) << c.name;
    }
}

TEST_F(AccessPointPreparation, ARemovedRowThatARuleStillNamesIsRefusedBeforeAnythingIsRead) {
    wirelessRule stored = row("w1", "Home", "radio0", "br-lan");
    stored.Section = "default_radio0";
    wirelessRule unbound = row("w2", "Cafe", "radio0", "br-lan");
    // Every read of the UCI configuration fails from here on. The refusals below still carry their
    // own text, which proves that the references are checked before the read.
    setenv("UBUS_STANDIN_FAIL", "uci", 1);
    // A rule can name a stored row by its section or by its id, and either keeps the row from
    // being removed.
    const std::string uses[] = {wirelessSectionSource("default_radio0"), "wifi:w1"};
    for (const std::string& source : uses) {
        config::config next = withRows({}, {source});
        EXPECT_EQ(prepare(next, withRows({stored, unbound})), "无线 Home 仍被访问控制引用，请先删除对应访问规则") << source;
    }
    // w1 stays and w2 is removed. w2 has no section, so its id is the one thing the rule can
    // match.
    config::config next = withRows({row("w1", "Home", "radio0", "br-lan")}, {"wifi:w2"});
    EXPECT_EQ(prepare(next, withRows({stored, unbound})), "无线 Cafe 仍被访问控制引用，请先删除对应访问规则");

    // Without rows nothing is read; with rows the read failure is the error.
    next = withRows({});
    // The stored row is removed and no rule names it, so the call succeeds even though a read
    // would fail.
    EXPECT_EQ(prepare(next, withRows({stored})), "");
    next = withRows({row("w1", "Home", "radio0", "br-lan")});
    EXPECT_EQ(prepare(next, withRows({stored})), "无法读取 wireless 配置");
}

TEST_F(AccessPointPreparation, ReadsTheTwoUCIConfigurationsAndChangesNothingOutside) {
    std::string before = ktest::readText("/etc/config/wireless") + ktest::readText("/etc/config/network");
    std::ofstream(ktest::ubusLog, std::ios::trunc);
    // One row needs a new network and the other adopts a section, so both kinds of result are
    // reached with the same two reads.
    config::config next = withRows({row("a", "A", "radio0", "br-guest"), row("home", "Home", "radio0", "br-lan")});
    ASSERT_EQ(prepare(next), "");
    std::string log = ktest::readText(ktest::ubusLog);
    // The whole log is compared, which fixes the number of calls and their order, wireless before
    // network. Any further call, a write included, would add a line and fail.
    EXPECT_EQ(log, "{\"tool\": \"ubus\", \"argv\": [\"call\", \"uci\", \"get\", \"{\\\"config\\\":\\\"wireless\\\"}\"], \"rc\": 0}\n"
                   "{\"tool\": \"ubus\", \"argv\": [\"call\", \"uci\", \"get\", \"{\\\"config\\\":\\\"network\\\"}\"], \"rc\": 0}\n");
    EXPECT_EQ(ktest::readText("/etc/config/wireless") + ktest::readText("/etc/config/network"), before);
    // The row was given a network on br-guest, but the bridge is not made here: the preparation
    // just fills in the rows.
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/br-guest"));
}

}  // namespace
