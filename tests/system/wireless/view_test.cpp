// The wireless view against the wireless model: UCI packages committed under
// /etc/config, radios started by the model, its interfaces in the sysfs view
// and hostapd's station counts.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "config/derived.h"
#include "wireless/view.h"
#include "support/wireless_router.h"

using namespace ovelix;
using ktest::sh;
using ktest::ubusReplies;

namespace {

const char* routerWireless = R"(
config wifi-device 'radio0'
	option type 'mac80211'
	option band '2g'
	option channel '6'

config wifi-device 'radio1'
	option type 'mac80211'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Home'
	option encryption 'psk2'
	option key 'secret123'
	option network 'lan'

config wifi-iface 'guest_ap'
	option device 'radio1'
	option mode 'ap'
	list ssid 'Guest'
	list ssid 'Other'
	option encryption 'sae'
	option network 'guest lan'

config wifi-iface 'mesh0'
	option device 'radio0'
	option mode 'mesh'
	option network 'lan'

config wifi-iface 'uplink'
	option device 'radio1'
	option mode 'sta'
	option network 'wwan'
)";

const char* routerNetwork = R"(
config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'

config device
	option type 'bridge'
	option name 'br-lan'

config interface 'guest'
	option device 'eth1'

config interface 'wan'
	option device 'br-wan'

config interface 'wwan'
	option proto 'dhcp'
)";

class RouterWirelessView : public ktest::wirelessRouter {};

nlohmann::json viewOf(const config::config& c = {}) {
    auto v = wireless::wirelessManagement("rev", c);
    EXPECT_TRUE(v) << v.error().text();
    return v ? nlohmann::json::parse(json::marshal(*v)) : nlohmann::json();
}

TEST_F(RouterWirelessView, ShowsRadiosBridgesAccessPointsAndWhatRunsOnTheRouter) {
    writeUCI("wireless", routerWireless);
    writeUCI("network", routerNetwork);
    startRadios();
    stations("default_radio0", R"({"02:00:00:00:00:01": {"authorized": true}, "02:00:00:00:00:02": {}})");
    // The mesh interface is served by a hostapd object the model does not have.
    ubusReplies(R"({"hostapd.phy0-mesh0": {"get_clients": {"clients": {"02:00:00:00:00:03": {}}}}})");

    nlohmann::json v = viewOf();
    EXPECT_EQ(v["radios"], nlohmann::json::parse(R"([{"band":"2g","id":"radio0"},{"band":"","id":"radio1"}])"));
    EXPECT_EQ(v["bridges"], nlohmann::json::parse(R"([{"device":"br-lan","network":"lan"},{"device":"br-wan","network":"wan"}])"));
    nlohmann::json aps = nlohmann::json::array();
    aps.push_back({{"section", "default_radio0"}, {"ssid", "Home"}, {"radio", "radio0"},
                   {"source", config::wirelessSectionSource("default_radio0")}, {"bridge", "br-lan"}, {"encryption", "psk2"}});
    // A list-valued ssid reads as empty; of guest (eth1) and lan only lan is bridged.
    aps.push_back({{"section", "guest_ap"}, {"ssid", ""}, {"radio", "radio1"},
                   {"source", config::wirelessSectionSource("guest_ap")}, {"bridge", "br-lan"}, {"encryption", "sae"}});
    EXPECT_EQ(v["aps"], aps);
    // Every running interface, access point or not; stations of those that answer.
    EXPECT_EQ(v["devices"], nlohmann::json::parse(R"({"default_radio0":"phy0-ap0","guest_ap":"phy1-ap0",
                                                     "mesh0":"phy0-mesh0","uplink":"phy1-sta0"})"));
    EXPECT_EQ(v["clients"], nlohmann::json::parse(R"({"default_radio0":2,"guest_ap":0,"mesh0":1})"));
    EXPECT_EQ(v["config"], nlohmann::json::parse(R"({"wireless":[]})"));
    EXPECT_EQ(v["revision"], "rev");
}

TEST_F(RouterWirelessView, ARouterWithoutWirelessStillListsItsBridges) {
    writeUCI("network", routerNetwork);
    nlohmann::json v = viewOf();
    EXPECT_TRUE(v["radios"].is_null());
    EXPECT_TRUE(v["aps"].is_null());
    EXPECT_EQ(v["bridges"].size(), 2u);
    EXPECT_EQ(v["devices"], nlohmann::json::object());
    EXPECT_EQ(v["clients"], nlohmann::json::object());
}

TEST_F(RouterWirelessView, HostapdRepliesWithoutStationsCountNoneAndUnreadableOnesLeaveTheSectionOut) {
    writeUCI("wireless", routerWireless);
    writeUCI("network", routerNetwork);
    startRadios();
    ubusReplies(R"({"hostapd.phy0-ap0": {"get_clients": {"freq": 2437}},
                    "hostapd.phy1-ap0": {"get_clients": {"clients": null}},
                    "hostapd.phy0-mesh0": {"get_clients": {"clients": []}},
                    "hostapd.phy1-sta0": {"get_clients": {"$raw": "not json"}}})");
    nlohmann::json v = viewOf();
    EXPECT_EQ(v["clients"], nlohmann::json::parse(R"({"default_radio0":0,"guest_ap":0})"));
    EXPECT_EQ(v["devices"].size(), 4u);

    // The hostapd object of an access point is gone: its section is left
    // out of clients while devices still names its interface.
    ubusReplies("{}");
    setenv("UBUS_STANDIN_FAIL", "hostapd.phy0-ap0", 1);
    v = viewOf();
    EXPECT_EQ(v["clients"], nlohmann::json::parse(R"({"guest_ap":0})"));
    EXPECT_EQ(v["devices"]["default_radio0"], "phy0-ap0");
}

TEST_F(RouterWirelessView, AFailedStatusLeavesDevicesNullAndClientsEmpty) {
    writeUCI("wireless", routerWireless);
    writeUCI("network", routerNetwork);
    startRadios();
    setenv("UBUS_STANDIN_FAIL", "network.wireless.status", 1);
    nlohmann::json v = viewOf();
    EXPECT_TRUE(v["devices"].is_null());
    EXPECT_EQ(v["clients"], nlohmann::json::object());
    EXPECT_EQ(v["aps"].size(), 2u);
}

TEST_F(RouterWirelessView, OnlyInterfacesPresentInTheKernelCount) {
    writeUCI("wireless", routerWireless);
    writeUCI("network", routerNetwork);
    // Without the sysfs view the model's interfaces are not devices of this kernel.
    nlohmann::json v = viewOf();
    EXPECT_EQ(v["devices"], nlohmann::json::object());
    EXPECT_EQ(v["clients"], nlohmann::json::object());
}

TEST_F(RouterWirelessView, FailsOnlyWhenAUCIConfigurationCannotBeRead) {
    writeUCI("wireless", routerWireless);
    // No network package: ubus cannot read it.
    auto v = wireless::wirelessManagement("rev", {});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "无法读取 network 配置");

    writeUCI("network", routerNetwork);
    setenv("UBUS_STANDIN_FAIL", "uci", 1);
    v = wireless::wirelessManagement("rev", {});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "无法读取 wireless 配置");

    unsetenv("UBUS_STANDIN_FAIL");
    ubusReplies(R"({"uci": {"get": {"values": ["not", "sections"]}}})");
    v = wireless::wirelessManagement("rev", {});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "json: cannot unmarshal array into Go struct field uciReply.values of type "
                                "map[string]map[string]interface {}");
}

TEST_F(RouterWirelessView, ANetworkReloadRunsWhatTheCommittedConfigurationAsks) {
    writeUCI("wireless", routerWireless);
    writeUCI("network", routerNetwork);
    startRadios();
    std::string index = ktest::readText("/sys/class/net/phy0-ap0/ifindex");
    ASSERT_FALSE(index.empty());
    // The mesh is disabled, the station gets a name of its own, radio1 stays
    // as it was; /sys/class/net follows, and the real devices stay.
    sh("sed -i \"s/option mode 'mesh'/option mode 'mesh'\\n\\toption disabled '1'/;"
       " s/option mode 'sta'/option mode 'sta'\\n\\toption ifname 'wwan0'/\" /etc/config/wireless");
    sh("ubus call network reload");
    nlohmann::json v = viewOf();
    EXPECT_EQ(v["devices"], nlohmann::json::parse(R"({"default_radio0":"phy0-ap0","guest_ap":"phy1-ap0","uplink":"wwan0"})"));
    EXPECT_EQ(ktest::readText("/sys/class/net/phy0-ap0/ifindex"), index);  // left running
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/phy0-mesh0"));
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/br-lan/bridge"));
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/eth1"));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/eth1/bridge"));

    // A device made after the view appears at the next ubus call.
    sh("ip link add br-new type bridge && ubus call network.wireless status >/dev/null");
    EXPECT_TRUE(std::filesystem::exists("/sys/class/net/br-new/bridge"));
}

}  // namespace
