// A whole-configuration save that adds an access point and an access rule on
// it while the controller runs: the rule names the new row ("wifi:" and its
// id), the preparation gives the row its section and the rule that
// section's source, the wireless save commits and reloads the radio, and
// the live update then classifies the access point's interface. The wireless
// model's interfaces are not kernel devices, so a veth made under the name
// the save pins for the new access point stands in for it where nftables
// hooks a device.
#include "config/derived.h"
#include "system/save/fixture.h"

namespace ovelix::test::savetest {
namespace {

class WirelessRoad : public saveRouter {
protected:
    void TearDown() override { router.run("/etc/init.d/ovelix stop"); }
};

TEST_F(WirelessRoad, AnAccessPointAndARuleOnItAddedTogetherEndWithTheGuardEntryAndTheIngressChainOnItsInterface) {
    ASSERT_TRUE(router.writeFile("/etc/config/wireless", routerWireless));
    ASSERT_TRUE(router.writeFile("/etc/config/dhcp", "\nconfig dnsmasq\n"));
    must("wireless-standin view");
    install(configuration({directRule("198.51.100.10")}));
    startController();

    const std::string section = "ovw_" + config::wirelessNetwork("lobby");
    const std::string ifname = config::wirelessNetwork(section + ":radio0");
    const std::string source = config::wirelessSectionSource(section);
    must(fmt::format("ip link add {0} type veth peer name {0}p && ip link set {0} up && ip link set {0}p up", ifname));

    const std::string next = configuration(
        {directRule("198.51.100.10"), directRule("wifi:lobby")}, {},
        R"(,"wireless":[{"id":"lobby","ssid":"Lobby","radio":"radio0","bridge":"br-lan","encryption":"psk2",)"
        R"("key":"lobbykey123"}])");
    auto r = save(next, "", "--wireless");
    ASSERT_EQ(r.status, 0) << r.err << router.run("logread | tail -20").out;

    EXPECT_EQ(changingCalls(), (std::vector<std::string>{"uci commit wireless", "ubus call network reload"}));
    EXPECT_EQ(committed("wireless." + section + ".ifname"), ifname + "\n");
    auto installed = nlohmann::json::parse(file("/etc/ovelix.json"), nullptr, false);
    ASSERT_TRUE(installed.is_object()) << file("/etc/ovelix.json");
    EXPECT_EQ(installed["rules"][1]["source"], source);
    EXPECT_EQ(installed["wireless"][0]["section"], section);
    EXPECT_EQ(installed["wireless"][0]["network"], "lan");

    // The guard marks the access point's frames, and the controller's
    // ingress chain is hooked on its interface.
    const std::string guard = router.run("nft list table bridge ovelix_guard").out;
    EXPECT_NE(guard.find(fmt::format("iifname \"{}\"", ifname)), std::string::npos) << guard;
    EXPECT_NE(guard.find(fmt::format("meta mark set {:#x}", config::wirelessMark(source.substr(5)))),
              std::string::npos)
        << guard;
    const std::string ingress = router.run("nft list table netdev ovelix_wifi").out;
    EXPECT_NE(ingress.find(fmt::format("hook ingress device \"{}\"", ifname)), std::string::npos) << ingress;
}

}  // namespace
}  // namespace ovelix::test::savetest
