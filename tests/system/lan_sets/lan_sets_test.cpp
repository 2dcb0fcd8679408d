// The LAN address sets on a real kernel: rendered from the routes of the
// test's own devices, loaded into the runtime table of a private namespace.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/records.h"
#include "render/nft_rules.h"
#include "runtime/lan_sets.h"
#include "support/private_kernel.h"

using namespace ovelix;
using ktest::nftCalls;
using ktest::resetNftCalls;
using ktest::sh;

namespace {

class LanSets : public ktest::privateKernel {};

// A LAN bridge with one port, as a router has it.
void lanBridge(const std::string& name, const std::string& v4, const std::string& v6) {
    // A veth end has carrier only while its peer is up too, so the -q end is raised although
    // nothing uses it. Interface names hold at most 15 characters, which leaves 13 for the
    // bridge's own name.
    sh("ip link add " + name + " type bridge && ip link add " + name + "-p type veth peer name " + name +
       "-q && ip link set " + name + "-p master " + name + " && ip link set " + name + " up && ip link set " +
       name + "-p up && ip link set " + name + "-q up");
    if (!v4.empty()) sh("ip addr add " + v4 + " dev " + name);
    if (!v6.empty()) sh("ip addr add " + v6 + " dev " + name + " nodad");
}

config::config lanConfig(const std::string& lan) {
    config::config c;
    c.LAN = lan;
    return c;
}

// The text runtime::lanSets is expected to render, with several prefixes joined by a comma and a
// space. The flush lines stay even without elements, so that loading the text empties a set whose
// last route has gone. nft -f applies the script as one transaction, flush and add together.
std::string setsText(const std::string& v4, const std::string& v6) {
    std::string out = "flush set inet ovelix lan4\n";
    if (!v4.empty()) out += "add element inet ovelix lan4 { " + v4 + " }\n";
    out += "flush set inet ovelix lan6\n";
    if (!v6.empty()) out += "add element inet ovelix lan6 { " + v6 + " }\n";
    return out;
}

// The elements the kernel holds in one set, as nft prints them.
std::string elements(const std::string& set) {
    std::string listing = sh("nft list set inet ovelix " + set);
    auto at = listing.find("elements = {");
    // nft prints no elements line for an empty set, so this is the normal result for a set without
    // prefixes.
    if (at == std::string::npos) return "";
    auto end = listing.find('}', at);
    std::string inner = listing.substr(at + 12, end - at - 12);
    std::string out;
    for (char ch : inner)
        if (ch != ' ' && ch != '\n' && ch != '\t') out += ch;
    return out;
}

}  // namespace

TEST_F(LanSets, SetsFollowTheLanAndBridgeRoutesAsTheyAreAddedAndRemoved) {
    lanBridge("br-lan", "192.0.2.1/24", "2001:db8:1::1/64");
    config::config c = lanConfig("br-lan");
    // A wireless source makes every bridge of the router a LAN device.
    config::rule wifi;
    wifi.Source = "wifi:apdeadbeef";
    wifi.Mode = "direct";
    c.Rules = std::vector<config::rule>{wifi};
    // The table has to exist first: a refresh flushes and fills lan4 and lan6 but does not create
    // them.
    ASSERT_TRUE(system::command(render::nftRules(c), "nft", {"-f", "-"}));

    struct step {
        const char* name;
        const char* change;  // shell commands run before the pass
        const char* lan4;    // elements the kernel then holds
        const char* lan6;
    };
    // The steps build on each other, so their order matters: each removal undoes the change just
    // before it, and the last one empties both sets. The configuration stays the same throughout,
    // so br-guest has to be found by looking at the devices again on each pass.
    const step steps[] = {
        {"initial addresses", "", "192.0.2.0/24", "2001:db8:1::/64"},
        {"routes added", "ip route add 198.51.100.0/24 dev br-lan && ip -6 route add 2001:db8:2::/64 dev br-lan",
         "192.0.2.0/24,198.51.100.0/24", "2001:db8:1::/64,2001:db8:2::/64"},
        {"routes removed", "ip route del 198.51.100.0/24 dev br-lan && ip -6 route del 2001:db8:2::/64 dev br-lan",
         "192.0.2.0/24", "2001:db8:1::/64"},
        {"a bridge comes up",
         "ip link add br-guest type bridge && ip link set br-guest up && ip addr add 203.0.113.1/24 dev br-guest",
         "192.0.2.0/24,203.0.113.0/24", "2001:db8:1::/64"},
        {"the bridge goes away", "ip link del br-guest", "192.0.2.0/24", "2001:db8:1::/64"},
        {"the addresses are removed",
         "ip addr del 192.0.2.1/24 dev br-lan && ip addr del 2001:db8:1::1/64 dev br-lan", "", ""},
    };
    // Carries the text loaded last from one pass to the next. It starts empty, which differs from
    // the rendered text, so the first pass loads.
    std::string sets;
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        if (*s.change) sh(s.change);
        // The result holds an error on failure and is empty on success, hence the ASSERT_FALSE.
        auto failure = runtime::refreshLanSets(c, sets);
        ASSERT_FALSE(failure) << failure->text();
        EXPECT_EQ(elements("lan4"), s.lan4);
        EXPECT_EQ(elements("lan6"), s.lan6);
    }
}

TEST_F(LanSets, RendersOnlyOnLinkUnicastPrefixesOncePerFamily) {
    lanBridge("br-lan", "192.0.2.1/24", "2001:db8:1::1/64");
    lanBridge("br-b", "192.0.2.2/24", "");
    lanBridge("br-empty", "", "");
    // Local and broadcast routes normally go to the local table; "table main" puts them where a
    // plain route listing shows them, so that leaving them out is really tested. The gateway
    // routes need the bridge's addresses in place, because their next hops must be reachable on
    // the link.
    sh("ip route add 198.51.100.0/24 via 192.0.2.9 dev br-lan"
       " && ip route add local 203.0.113.0/25 dev br-lan table main"
       " && ip route add broadcast 203.0.113.255 dev br-lan table main"
       " && ip route add default dev br-lan"
       " && ip route add 203.0.113.200 dev br-b"
       " && ip -6 route add default dev br-lan"
       " && ip -6 route add 2001:db8:5::/48 via 2001:db8:1::9 dev br-lan");

    struct renderCase {
        const char* name;
        std::vector<std::string> devices;
        std::string want;
    };
    const renderCase cases[] = {
        {"a device without routes flushes both sets", {"br-empty"}, setsText("", "")},
        {"gateway, local, broadcast and default routes are left out", {"br-lan"},
         setsText("192.0.2.0/24", "2001:db8:1::/64")},
        {"a prefix on two devices is written once, sorted", {"br-b", "br-lan"},
         setsText("192.0.2.0/24, 203.0.113.200/32", "2001:db8:1::/64")},
    };
    for (const renderCase& k : cases) {
        SCOPED_TRACE(k.name);
        auto text = runtime::lanSets(k.devices);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, k.want);
    }

    // The rendered text loads into the runtime table.
    ASSERT_TRUE(system::command(render::nftRules(lanConfig("br-lan")), "nft", {"-f", "-"}));
    auto text = runtime::lanSets(std::vector<std::string>{"br-b", "br-lan"});
    ASSERT_TRUE(text);
    auto loaded = system::command(*text, "nft", {"-f", "-"});
    EXPECT_TRUE(loaded) << loaded.error().text();
    // nft prints a single address without its length, so the /32 of the rendered text is missing
    // here.
    EXPECT_EQ(elements("lan4"), "192.0.2.0/24,203.0.113.200");
}

TEST_F(LanSets, AMissingDeviceFailsTheWholeRendering) {
    lanBridge("br-lan", "192.0.2.1/24", "");
    // br-lan comes first and can be read, but its prefixes are not returned on their own: a
    // partial text would flush the sets and leave out the other device's networks.
    auto text = runtime::lanSets(std::vector<std::string>{"br-lan", "br-nope"});
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().text().find("ip -4 -j route show dev br-nope"), std::string::npos) << text.error().text();
    EXPECT_NE(text.error().text().find("Cannot find device"), std::string::npos) << text.error().text();
}

TEST_F(LanSets, DevicesAreTheLanBridgesOnlyWithAWirelessSource) {
    lanBridge("br-lan", "192.0.2.1/24", "");
    lanBridge("br-guest", "198.51.100.1/24", "");
    lanBridge("br-iot", "203.0.113.1/24", "");

    config::rule wifi;
    wifi.Source = "wifi:apdeadbeef";
    wifi.Mode = "direct";
    config::rule wired;
    wired.Source = "192.0.2.10";
    wired.Mode = "direct";
    config::wirelessRule iot;
    iot.ID = "iot";
    iot.Bridge = "br-iot";
    // This bridge is never created, so the row naming it must be skipped without an error, unlike
    // a missing device passed to lanSets by name.
    config::wirelessRule gone;
    gone.ID = "gone";
    gone.Bridge = "br-gone";

    struct deviceCase {
        const char* name;
        std::vector<config::rule> rules;
        std::vector<config::wirelessRule> wireless;
        std::vector<std::string> devices;
        std::string sets;
    };
    // br-guest is in no wireless row, so it can join only through the wireless source. In the last
    // case br-iot is both named by a row and found as a bridge, and must still be listed once.
    const deviceCase cases[] = {
        {"no wireless source: only the LAN device", {wired}, {}, {"br-lan"}, setsText("192.0.2.0/24", "")},
        {"a wireless row's existing bridge joins, a missing one is skipped", {wired}, {gone, iot},
         {"br-lan", "br-iot"}, setsText("192.0.2.0/24, 203.0.113.0/24", "")},
        {"a wireless source brings every bridge", {wired, wifi}, {iot}, {"br-lan", "br-guest", "br-iot"},
         setsText("192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24", "")},
    };
    for (const deviceCase& k : cases) {
        SCOPED_TRACE(k.name);
        config::config c = lanConfig("br-lan");
        c.Rules = k.rules;
        c.Wireless = k.wireless;
        auto devices = runtime::lanDevices(c);
        ASSERT_TRUE(devices) << devices.error().text();
        // The bridges come in the kernel's order; the LAN device is first.
        std::vector<std::string> got = *devices;
        // front() on an empty vector is undefined, so this has to stop the test. The check of the
        // first device must also come before the sort, which loses the order.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "br-lan");
        std::ranges::sort(got);
        std::vector<std::string> want = k.devices;
        std::ranges::sort(want);
        EXPECT_EQ(got, want);
        auto text = runtime::lanSets(c);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, k.sets);
    }
}

TEST_F(LanSets, AnUnchangedPassLoadsNothing) {
    lanBridge("br-lan", "192.0.2.1/24", "");
    config::config c = lanConfig("br-lan");
    ASSERT_TRUE(system::command(render::nftRules(c), "nft", {"-f", "-"}));
    // Drops the call that loaded the table, so that the log below holds the refresh's own calls.
    resetNftCalls();

    std::string sets;
    ASSERT_FALSE(runtime::refreshLanSets(c, sets));
    EXPECT_EQ(nftCalls(), "-f -\n");
    EXPECT_EQ(sets, setsText("192.0.2.0/24", ""));

    resetNftCalls();
    // The routes are as before, so the rendered text equals the one in sets and nft is not run at
    // all.
    ASSERT_FALSE(runtime::refreshLanSets(c, sets));
    EXPECT_EQ(nftCalls(), "");

    // A render failure keeps the sets loaded last and loads nothing.
    c.LAN = "br-nope";
    // A failed rendering is not reported to the caller as an error. Since sets is untouched, the
    // next pass that can render compares against what the kernel still holds.
    ASSERT_FALSE(runtime::refreshLanSets(c, sets));
    EXPECT_EQ(nftCalls(), "");
    EXPECT_EQ(sets, setsText("192.0.2.0/24", ""));
}

TEST_F(LanSets, AFailedLoadIsReturnedAndKeepsTheLastText) {
    lanBridge("br-lan", "192.0.2.1/24", "");
    // No runtime table: the flush fails.
    std::string sets = "before";
    auto failure = runtime::refreshLanSets(lanConfig("br-lan"), sets);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->text().find("nft -f -"), std::string::npos) << failure->text();
    // Keeping the old text matters for the next pass: had the new one been stored, it would look
    // already loaded and the load would not be tried again.
    EXPECT_EQ(sets, "before");
}
