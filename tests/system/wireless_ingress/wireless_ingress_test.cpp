// Wireless ingress marking on a real kernel: a veth named like an access
// point interface stands in for the radio, the ubus stand-in reports it as
// the running interface of a wireless section.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/derived.h"
#include "config/records.h"
#include "runtime/wireless_ingress.h"
#include "support/private_kernel.h"

using namespace ovelix;
using ktest::nftCalls;
using ktest::resetNftCalls;
using ktest::sh;
using ktest::ubusReplies;

namespace {

// Tests run against the fixture's kernel and shape the ubus replies themselves, so each one sets
// ubusReplies before the code under test looks up running interfaces.
class WirelessIngress : public ktest::privateKernel {};

// The source of the access point that owns a wireless section.
std::string apSource(const std::string& section) { return "wifi:ap" + config::wirelessNetwork(section).substr(2); }

// Makes one direct rule per source, in the given order and without dropping duplicates, so a case
// can hold two rules for the same access point.
config::config wifiConfig(const std::vector<std::string>& sources) {
    config::config c;
    c.LAN = "br-lan";
    std::vector<config::rule> rules;
    for (const std::string& s : sources) {
        config::rule r;
        r.Source = s;
        r.Mode = "direct";
        rules.push_back(r);
    }
    c.Rules = rules;
    return c;
}

// The ubus reply of network.wireless status for (section, ifname) pairs of one radio.
std::string wirelessStatus(const std::vector<std::pair<std::string, std::string>>& interfaces) {
    // Starts as an explicit array because a default json value is null: with no interfaces the
    // reply must still carry an empty list, not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [section, ifname] : interfaces)
        list.push_back({{"section", section}, {"ifname", ifname}, {"config", {{"mode", "ap"}}}});
    // Entries keep the caller's order and repeated sections stay separate, which is what lets a
    // case test that the later entry wins.
    return nlohmann::json{{"network.wireless", {{"status", {{"radio0", {{"up", true}, {"interfaces", list}}}}}}}}
        .dump();
}

// The chain lines of one access point.
std::string chainOf(const std::string& section, const std::string& ifname) {
    // Dropping the five characters of "wifi:" leaves the identifier starting with "ap". The chain
    // name and the mark are both derived from that identifier, not from the section name, so
    // wirelessNetwork is applied twice on the way from section to chain.
    std::string id = apSource(section).substr(5);
    std::string chain = config::wirelessNetwork(id);
    // Tests compare this text with the rendered one as a whole, so spacing and line ends count.
    // Doubled braces are fmt escapes for single ones.
    return fmt::format(
               "add chain netdev ovelix_wifi {} {{ type filter hook ingress device \"{}\" priority -500; policy accept; }}\n",
               chain, ifname) +
           fmt::format("add rule netdev ovelix_wifi {} ether type {{ ip, ip6 }} counter meta mark set 0x{:x}\n", chain,
                       config::wirelessMark(id));
}

// The peer stays in the same namespace and neither end is brought up, which is enough where only
// the device's name and index matter. Interface names hold at most 15 characters, so with the "-x"
// suffix a name may have 13.
void veth(const std::string& name) { sh("ip link add " + name + " type veth peer name " + name + "-x"); }

// Asks the kernel through nft instead of relying on what the code under test reports. Any failure
// of the command reads as an absent table.
bool tableExists() { return system::command("", "nft", {"list", "table", "netdev", "ovelix_wifi"}).has_value(); }

// Packets counted by the first counter of a chain.
long long counted(const std::string& family, const std::string& table, const std::string& chain) {
    // The JSON listing mixes the chain object and other entries with the rules, so entries without
    // "rule" are skipped.
    auto doc = nlohmann::json::parse(sh("nft -j list chain " + family + " " + table + " " + chain));
    for (const auto& item : doc["nftables"])
        if (item.contains("rule"))
            for (const auto& expr : item["rule"]["expr"])
                if (expr.contains("counter")) return expr["counter"]["packets"].get<long long>();
    // No counter found gives -1, distinct from a counter at zero, and fails every "at least" check
    // made on the result.
    return -1;
}

}  // namespace

// Traffic is checked at two places: the counter in the access point's own chain, and a probe
// further along that matches only packets already carrying the mark. The test then repeats both
// checks after the device was replaced under the same name.
TEST_F(WirelessIngress, FramesOfAManagedAccessPointCarryTheSourceMark) {
    // The station's side of the radio lives in a namespace of its own.
    sh("ip netns add sta && ip link add phy0-ap0 type veth peer name wlan0 netns sta"
       " && ip addr add 192.0.2.1/24 dev phy0-ap0 && ip link set phy0-ap0 up"
       " && ip -n sta addr add 192.0.2.2/24 dev wlan0 && ip -n sta link set wlan0 up && ip -n sta link set lo up");
    ubusReplies(wirelessStatus({{"guest", "phy0-ap0"}}));
    config::config c = wifiConfig({apSource("guest")});

    auto text = runtime::wirelessIngress(c);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "add table netdev ovelix_wifi\n" + chainOf("guest", "phy0-ap0"));
    auto applied = runtime::applyWirelessIngress(*text);
    ASSERT_TRUE(applied) << applied.error().text();

    // What the router's later hooks see: packets with the source's mark.
    std::uint32_t mark = config::wirelessMark(apSource("guest").substr(5));
    // The ingress hook comes before prerouting on a packet's path whatever the priority numbers,
    // so the mark is already set when the probe compares it. The probe has a table of its own,
    // which replacing ovelix_wifi leaves alone.
    sh(fmt::format("nft 'add table inet probe; add chain inet probe seen {{ type filter hook prerouting priority -300; }};"
                   " add rule inet probe seen iifname \"phy0-ap0\" meta mark 0x{:x} counter'",
                   mark));
    // Three connection attempts, each refused by the router: every refusal
    // means its SYN went through the access point's ingress.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sh("ip netns exec sta curl -s --connect-timeout 5 http://192.0.2.1:9/; echo $?"), "7\n");
    std::string chain = config::wirelessNetwork(apSource("guest").substr(5));
    // At least three, not exactly three: the rule counts all IPv4 and IPv6 frames, so other
    // traffic from the station may add to the three SYNs.
    EXPECT_GE(counted("netdev", "ovelix_wifi", chain), 3);
    EXPECT_GE(counted("inet", "probe", "seen"), 3);

    // The upkeep pass takes over; then a pass with nothing changed loads nothing.
    runtime::wirelessApplied loaded;
    // The result holds an error when there is one, so false means success. The record starts
    // empty, so this pass fills it even though the same table was applied above.
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, loaded));
    EXPECT_EQ(loaded.text, *text);
    // Clears the call log so that it covers the next pass alone; an unchanged pass does not even
    // list the table.
    resetNftCalls();
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, loaded));
    EXPECT_EQ(nftCalls(), "");

    // A radio reload: the access point's device is deleted and created again
    // under its old name. The same text is loaded once more, and the
    // station's frames are counted and marked again.
    int oldIndex = loaded.indexes.at("phy0-ap0");
    // Deleting one end of a veth pair removes the other too, so wlan0 needs its address and link
    // state again. The namespace itself and its loopback survive.
    sh("ip link del phy0-ap0 && ip link add phy0-ap0 type veth peer name wlan0 netns sta"
       " && ip addr add 192.0.2.1/24 dev phy0-ap0 && ip link set phy0-ap0 up"
       " && ip -n sta addr add 192.0.2.2/24 dev wlan0 && ip -n sta link set wlan0 up");
    resetNftCalls();
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, loaded));
    // The table is listed first to learn whether it exists, then the batch goes to nft on standard
    // input.
    EXPECT_EQ(nftCalls(), "list table netdev ovelix_wifi\n-f -\n");
    EXPECT_EQ(loaded.text, *text);
    // The name and the rendered text are equal before and after the reload; the interface index is
    // what differs and shows that the chain has to be loaded again.
    EXPECT_NE(loaded.indexes.at("phy0-ap0"), oldIndex);
    // The probe table was not replaced and keeps its earlier count, so only the increase is
    // meaningful: with 3 seen before, at least 6 are expected. The access point's chain was
    // deleted and added anew, so its counter restarts and is compared with 3 directly.
    long long seenBefore = counted("inet", "probe", "seen");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sh("ip netns exec sta curl -s --connect-timeout 5 http://192.0.2.1:9/; echo $?"), "7\n");
    EXPECT_GE(counted("netdev", "ovelix_wifi", chain), 3);
    EXPECT_GE(counted("inet", "probe", "seen"), seenBefore + 3);

    resetNftCalls();
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, loaded));
    EXPECT_EQ(nftCalls(), "") << "an unchanged pass after the reload loads nothing";
}

TEST_F(WirelessIngress, RendersOneChainPerRunningAccessPointOfAConfiguredSource) {
    veth("phy0-ap0");
    veth("phy1-ap0");
    // One character over what Linux accepts for an interface name, so no device of this name can
    // exist.
    const std::string longName = "phy0-ap0-toolong";  // 16 characters
    const std::string header = "add table netdev ovelix_wifi\n";
    struct renderCase {
        const char* name;
        std::vector<std::string> sources;
        bool disabled;
        std::vector<std::pair<std::string, std::string>> running;
        std::string want;
    };
    // Only phy0-ap0 and phy1-ap0 exist here; phy9-ap0 stands for an interface that ubus reports
    // but the kernel lacks. An empty text means no table is wanted, while the header alone means a
    // table without chains. In the ordering case guest comes first in both inputs, yet b-lab is
    // expected first.
    const renderCase cases[] = {
        {"no wireless source renders nothing", {"192.0.2.10"}, false, {{"guest", "phy0-ap0"}}, ""},
        {"a disabled configuration renders nothing", {apSource("guest")}, true, {{"guest", "phy0-ap0"}}, ""},
        {"no running access point gives only the table", {apSource("guest")}, false, {}, header},
        {"a source without its access point running gets no chain", {apSource("office")}, false,
         {{"guest", "phy0-ap0"}}, header},
        {"chains in the order of the section names", {apSource("guest"), apSource("b-lab")}, false,
         {{"guest", "phy0-ap0"}, {"b-lab", "phy1-ap0"}},
         header + chainOf("b-lab", "phy1-ap0") + chainOf("guest", "phy0-ap0")},
        {"two rules of one access point give one chain", {apSource("guest"), apSource("guest")}, false,
         {{"guest", "phy0-ap0"}}, header + chainOf("guest", "phy0-ap0")},
        {"a later entry of a section wins", {apSource("guest")}, false,
         {{"guest", "phy1-ap0"}, {"guest", "phy0-ap0"}}, header + chainOf("guest", "phy0-ap0")},
        {"an over-long or missing interface gets no chain", {apSource("guest"), apSource("b-lab")}, false,
         {{"guest", longName}, {"b-lab", "phy9-ap0"}}, header},
    };
    for (const renderCase& k : cases) {
        SCOPED_TRACE(k.name);
        ubusReplies(wirelessStatus(k.running));
        config::config c = wifiConfig(k.sources);
        c.Disabled = k.disabled;
        auto text = runtime::wirelessIngress(c);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, k.want);
        // Loading the text proves that nft accepts it, beyond the string comparison. Tables remain
        // from one case to the next, so the batch is built for each case at this point and
        // replaces what the previous one left.
        if (!text->empty()) {
            auto loaded = system::command(runtime::wirelessIngressBatch(*text), "nft", {"-f", "-"});
            EXPECT_TRUE(loaded) << loaded.error().text();
        }
    }
}

TEST_F(WirelessIngress, LookupFailuresFailTheRendering) {
    struct failureCase {
        const char* name;
        std::string objects;
        const char* wantText;
    };
    // Each row breaks the lookup one level deeper: the call itself, the reply, a radio's interface
    // list, and one field of an interface.
    const failureCase cases[] = {
        {"ubus fails", R"({"network.wireless":{"status":{"$error":"Not found","$code":4}}})",
         "ubus call network.wireless status"},
        {"a reply that is not an object of radios", R"({"network.wireless":{"status":[1]}})", "cannot unmarshal array"},
        {"interfaces that are not a list", R"({"network.wireless":{"status":{"radio0":{"interfaces":{}}}}})",
         "cannot unmarshal object"},
        {"an ifname that is not text",
         R"({"network.wireless":{"status":{"radio0":{"interfaces":[{"section":"s","ifname":7}]}}}})",
         "cannot unmarshal number"},
    };
    for (const failureCase& k : cases) {
        SCOPED_TRACE(k.name);
        ubusReplies(k.objects);
        auto devices = runtime::wirelessDevices();
        ASSERT_FALSE(devices);
        EXPECT_NE(devices.error().text().find(k.wantText), std::string::npos) << devices.error().text();
        // The rule names an access point, since a configuration without a wireless source renders
        // an empty text. The lookup's error must come through unchanged.
        auto text = runtime::wirelessIngress(wifiConfig({apSource("guest")}));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().text(), devices.error().text());
    }
}

TEST_F(WirelessIngress, ApplyReplacesAnExistingTableAndEmptyTextRemovesIt) {
    veth("phy0-ap0");
    ubusReplies(wirelessStatus({{"guest", "phy0-ap0"}}));
    auto text = runtime::wirelessIngress(wifiConfig({apSource("guest")}));
    ASSERT_TRUE(text);

    struct applyCase {
        const char* name;
        std::string text;
        std::string batchStart;  // what the batch begins with
        bool tableAfter;
        std::string nftCalls;
    };
    const std::string list = "list table netdev ovelix_wifi\n";
    // The rows depend on their order, as each starts from the table the previous one left:
    // created, replaced, removed, and then already absent.
    const applyCase cases[] = {
        {"the first apply creates the table", *text, "add table", true, list + "-f -\n"},
        {"identical text deletes and re-adds in one batch", *text, "delete table netdev ovelix_wifi\nadd table", true,
         list + "-f -\n"},
        {"empty text removes the table", "", "delete table netdev ovelix_wifi\n", false, list + "-f -\n"},
        {"empty text without a table runs nothing", "", "", false, list},
    };
    for (const applyCase& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(runtime::wirelessIngressBatch(k.text).starts_with(k.batchStart));
        // Cleared after the batch above was built, so the log holds the calls of the apply alone.
        resetNftCalls();
        auto applied = runtime::applyWirelessIngress(k.text);
        ASSERT_TRUE(applied) << applied.error().text();
        // Read before tableExists, which runs nft itself.
        EXPECT_EQ(nftCalls(), k.nftCalls);
        EXPECT_EQ(tableExists(), k.tableAfter);
    }
}

TEST_F(WirelessIngress, AnUnchangedPassLoadsNothing) {
    veth("phy0-ap0");
    veth("phy1-ap0");
    ubusReplies(wirelessStatus({{"guest", "phy0-ap0"}}));
    // Both access points are configured but only guest runs at first, so the later change comes
    // from the ubus reply while the configuration stays the same.
    config::config c = wifiConfig({apSource("guest"), apSource("b-lab")});

    runtime::wirelessApplied applied;
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, applied));
    EXPECT_EQ(applied.text, "add table netdev ovelix_wifi\n" + chainOf("guest", "phy0-ap0"));
    // The record maps each bound device to its kernel index; stoi stops at the newline that ends
    // the sysfs value.
    EXPECT_EQ(applied.indexes, (std::map<std::string, int>{{"phy0-ap0", std::stoi(sh("cat /sys/class/net/phy0-ap0/ifindex"))}}));
    EXPECT_TRUE(tableExists());

    resetNftCalls();
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, applied));
    EXPECT_EQ(nftCalls(), "");

    // A second access point comes up: the table is replaced.
    ubusReplies(wirelessStatus({{"guest", "phy0-ap0"}, {"b-lab", "phy1-ap0"}}));
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, applied));
    EXPECT_EQ(nftCalls(), "list table netdev ovelix_wifi\n-f -\n");
    EXPECT_NE(sh("nft list table netdev ovelix_wifi").find("phy1-ap0"), std::string::npos);

    // A device that was gone when the text was loaded (this kernel loads a
    // chain for a missing device) and is back now: loaded again, once.
    EXPECT_EQ(runtime::wirelessBindings(chainOf("guest", "phy9-ap0") + chainOf("guest", "bad;name")),
              (std::map<std::string, int>{{"phy9-ap0", 0}}));
    // Index 0 is what wirelessBindings gives for a missing device, so this puts the record in the
    // state of a load made while phy0-ap0 was gone. The next pass finds the real index, loads once
    // and stores it, and the pass after that is quiet again.
    applied.indexes["phy0-ap0"] = 0;
    resetNftCalls();
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, applied));
    EXPECT_EQ(nftCalls(), "list table netdev ovelix_wifi\n-f -\n");
    EXPECT_NE(applied.indexes.at("phy0-ap0"), 0);
    resetNftCalls();
    ASSERT_FALSE(runtime::refreshWirelessIngress(c, applied));
    EXPECT_EQ(nftCalls(), "");

    // A failed lookup is returned and keeps the text applied last.
    std::string before = applied.text;
    ubusReplies(R"({"network.wireless":{"status":{"$error":"Not found","$code":4}}})");
    auto failure = runtime::refreshWirelessIngress(c, applied);
    ASSERT_TRUE(failure);
    // A lookup failure must not look like an empty configuration: the record still describes the
    // table loaded last, so a later pass can compare against it.
    EXPECT_EQ(applied.text, before);
}
