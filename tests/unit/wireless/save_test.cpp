// What the wireless save works out before it reads anything: the changed and
// removed rows, the DHCP pool of an independent network and the sections it
// owns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wireless/wireless_save.h"

namespace ovelix::wireless {
namespace {

config::wirelessRule row(std::string id, std::string ssid) {
    return {.ID = std::move(id), .SSID = std::move(ssid), .Radio = "radio0", .Bridge = "br-lan",
            .Encryption = "psk2", .Key = "rowkey1234", .Section = "s_" + ssid, .Network = "lan"};
}

// Keeps the order of the rows, so that comparing the result checks the order as well as the
// membership.
std::vector<std::string> ids(const std::vector<config::wirelessRule>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
}

TEST(WirelessChanges, ChangedRowsFollowTheNewOrderAndRemovedRowsTheStoredOne) {
    config::config current, next;
    current.Wireless = {row("a", "A"), row("b", "B"), row("c", "C"), row("d", "D")};
    config::wirelessRule b = row("b", "B"), c = row("c", "C");
    c.Disabled = true;  // any field counts
    // Against the stored rows, e is new, c differs in Disabled and a in its SSID, while b is equal
    // and only stands in another place. A new position alone is no change, so the result is e, c,
    // a; d has no row here and counts as removed.
    next.Wireless = {row("e", "E"), c, b, row("a", "A 2")};
    wirelessRowChanges got = wirelessChanges(current, next);
    EXPECT_EQ(ids(got.changed), (std::vector<std::string>{"e", "c", "a"}));
    EXPECT_EQ(ids(got.removed), (std::vector<std::string>{"d"}));
    // The changed list must carry the row from next, not the stored one with the same ID.
    EXPECT_EQ(got.changed[2].SSID, "A 2");

    wirelessRowChanges none = wirelessChanges(current, current);
    EXPECT_TRUE(none.changed.empty());
    EXPECT_TRUE(none.removed.empty());
}

TEST(WirelessSaveDHCP, ThePoolIsTheHostCountLessThreeAtMostTwoHundred) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.1.0.1/16", "200"},       {"172.16.8.1/20", "200"},    {"192.168.50.1/24", "200"},
        {"192.168.50.129/25", "125"}, {"192.168.50.65/26", "61"},  {"192.168.50.33/27", "29"},
        {"192.168.60.1/28", "13"},
    };
    for (auto [address, limit] : cases) EXPECT_EQ(dhcpLimit(address), limit) << address;
}

TEST(WirelessSaveSections, AnIndependentNetworkOwnsSixSectionsInOrder) {
    config::wirelessRule r = row("g", "Guest");
    r.Independent = true;
    r.Bridge = "br-guest";
    r.Network = "ow12345678";
    r.Address = "192.168.60.1/27";
    r.IPv6Address = "fd72:1234:5678::1/64";
    std::vector<ownedSection> s = independentSections(r);
    std::vector<std::string> paths;
    for (const auto& o : s) {
        paths.push_back(o.path + "=" + o.type);
        // Each section must carry this mark, not just the first; at() throws if the option is
        // missing, which also fails the test.
        EXPECT_EQ(o.options.at("ovelix_managed"), "1") << o.path;
    }
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "network.ow12345678_dev=device", "network.ow12345678=interface", "dhcp.ow12345678=dhcp",
                         "firewall.ow12345678=zone", "firewall.ow12345678_wan=forwarding",
                         "firewall.ow12345678_ppp=rule"}));
    // The indices here and below rely on the order checked just above, so a section added or moved
    // in that list shifts them.
    EXPECT_EQ(s[0].options.at("name"), "br-guest");
    EXPECT_EQ(s[1].options.at("ipaddr"), "192.168.60.1/27");
    EXPECT_EQ(s[1].options.at("ip6addr"), "fd72:1234:5678::1/64");
    // The pool limit follows from the /27 in the row's address: 32 - 3 = 29.
    EXPECT_EQ(s[2].options.at("limit"), "29");
    EXPECT_EQ(s[5].options.at("name"), "ow12345678 PPP");
    EXPECT_EQ(s[5].options.at("mark"), "0x536000ff/0xfffe00ff");
}

}  // namespace
}  // namespace ovelix::wireless
