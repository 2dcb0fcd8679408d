/*
 * Checks the nftables text in two ways: scripts compared byte for byte with golden files, and
 * single lines searched for in the output of small configurations. The golden cases come from the
 * shared header and go through its renderCase, while the line cases are built here and pick the
 * renderer by whether they carry slots. Plain tests then check the form of each line and that the
 * per-slot text agrees with the access part. Expected marks, ports and chain names are literals,
 * so a change to their layout has to be repeated here.
 */
#include "render/nft_rules.h"

#include <map>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/render/nft_cases.h"

namespace ovelix::render {
namespace {

using testcases::accessRule;
using testcases::lanConfig;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which the caller must check for.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(OVELIX_SOURCE_DIR) + "/tests/unit/render/golden/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class NftGolden : public testing::TestWithParam<testcases::nftCase> {};

TEST_P(NftGolden, RendersExactlyTheGoldenScript) {
    const testcases::nftCase& c = GetParam();
    const std::string want = golden(c.golden);
    // Without this stop, a missing golden file would match a renderer that returned nothing.
    ASSERT_FALSE(want.empty()) << c.golden;
    EXPECT_EQ(testcases::renderCase(c), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, NftGolden, testing::ValuesIn(testcases::nftCases()),
                         [](const auto& info) { return info.param.name; });

// Single lines that a configuration must or must not produce.
struct lineCase {
    std::string name;
    config::config configuration;
    // Empty means the whole script from nftRules; otherwise the access part alone is rendered with
    // these slots.
    std::vector<int> slots;
    // Searched for as a substring, so it may be part of a line or span several. A closing newline
    // pins the end of the rule.
    std::string line;
    bool present;
};
void PrintTo(const lineCase& c, std::ostream* os) { *os << c.name; }

config::config withLists(config::rule r) {
    config::config c = lanConfig({std::move(r)});
    c.BlockList = {"192.0.2.200"};
    c.DirectList = {"203.0.113.0/24"};
    return c;
}

config::rule pppRule(std::string source) {
    config::rule r = accessRule(std::move(source), "ppp", "direct");
    r.Network = "wan2";
    return r;
}

std::vector<lineCase> lineCases() {
    std::vector<lineCase> cases;
    {
        config::rule r = pppRule("192.0.2.60");
        // A selection that is set but empty turns both lists off, whereas leaving Lists unset
        // counts as both.
        r.Lists = config::listSelection{};
        // This absent text must keep the wording that the block-only case below requires to be
        // present, or the check would pass whatever is rendered.
        cases.push_back({"EmptyListSelectionRendersNoBlockList", withLists(r), {},
                         "add rule inet ovelix client_0 ip daddr 192.0.2.200/32 counter drop\n", false});
        cases.push_back({"EmptyListSelectionRendersNoDirectList", withLists(r), {},
                         "add rule inet ovelix client_0 ip daddr 203.0.113.0/24 counter meta mark set 0x7e000000 accept\n",
                         false});
    }
    {
        config::rule r = pppRule("192.0.2.61");
        r.Lists = config::listSelection{.Direct = false, .Block = true};
        cases.push_back({"BlockOnlySelectionRendersBlockList", withLists(r), {},
                         "add rule inet ovelix client_0 ip daddr 192.0.2.200/32 counter drop\n", true});
        cases.push_back({"BlockOnlySelectionRendersNoDirectList", withLists(r), {},
                         "add rule inet ovelix client_0 ip daddr 203.0.113.0/24 counter meta mark set 0x7e000000 accept\n",
                         false});
    }
    cases.push_back({"ProxyModesNeverGetTheFixedLists", withLists(accessRule("192.0.2.62", "sbp")), {},
                     "add rule inet ovelix client_0 ip daddr 192.0.2.200/32 counter drop\n", false});
    {
        config::rule r = accessRule("192.0.2.63", "socks");
        r.Bypass = true;
        cases.push_back({"BypassedRuleIsEnforcedAsDirect", lanConfig({r}), {},
                         "add rule inet ovelix client_0 meta mark set 0x7e000000 accept\n", true});
    }
    // One slot entry serves two rules: the first gets slot 9 and the second falls back to its
    // index 1, hence client_1 and the 1 in 0xa5001000, just above the twelve low bits that the
    // mask keeps.
    cases.push_back({"RulesPastTheSlotListTakeTheirIndex",
                     lanConfig({accessRule("192.0.2.64", "direct"), accessRule("192.0.2.65", "direct")}), {9},
                     "add rule inet ovelix clients ip saddr 192.0.2.65 ct mark set (ct mark & 0x00000fff) | 0xa5001000 "
                     "counter goto client_1\n",
                     true});
    // Slot 511 is 0x1ff, which shows up in the chain name, in port 41000 + 511 = 41511 and in the
    // low bits of mark 0x534201ff.
    cases.push_back({"SlotListPlacesRuleInItsSlot", lanConfig({accessRule("192.0.2.64", "socks")}), {511},
                     "add rule inet ovelix client_511 meta l4proto { tcp, udp } counter tproxy to :41511 meta mark set "
                     "0x534201ff accept\n",
                     true});
    cases.push_back({"DirectRulesOpenNoTproxyPort", lanConfig({accessRule("192.0.2.66", "direct")}), {},
                     "fib daddr type local meta l4proto", false});
    {
        config::config c = lanConfig({accessRule("192.0.2.999", "direct"), accessRule("192.0.2.69", "direct")});
        cases.push_back({"SourceWithoutSelectorClassifiesNothing", c, {}, "clients  ct mark set", false});
        cases.push_back({"SourceWithoutSelectorLeavesLaterRulesClassified", c, {},
                         "add rule inet ovelix clients ip saddr 192.0.2.69 ct mark set (ct mark & 0x00000fff) | "
                         "0xa5001000 counter goto client_1\n",
                         true});
    }
    {
        config::config c = lanConfig({});
        // The device name itself contains a quote, which the script must carry with a backslash
        // before it.
        c.LAN = "br\"lan";
        cases.push_back({"LanDeviceIsWrittenQuoted", c, {},
                         "add rule inet ovelix clients iifname != \"br\\\"lan\" meta mark & 0xff000000 != 0x72000000 "
                         "return\n",
                         true});
    }
    {
        // The peer starts with a valid address, but the string as a whole is not one. Copied into
        // the script, its newline would begin a second command.
        config::rule r = testcases::pppExit("192.0.2.67", "pptp", "198.51.100.7 tcp dport 1 accept\nflush ruleset");
        cases.push_back({"PeerThatIsNoIPv4AddressGivesNoDialRule", lanConfig({r}), {}, "flush ruleset", false});
    }
    {
        config::rule r = testcases::pppExit("192.0.2.68", "l2tp", "198.51.100.8");
        r.PSK = "secret";
        // Port was left at 0 and becomes 1701. The key adds the rule for ports 500 and 4500, and
        // since the searched text spans both lines, their order is fixed too.
        cases.push_back({"L2tpWithPskDialsDefaultPortAndIke", lanConfig({r}), {},
                         "add rule inet ovelix dial meta mark & 0xfffe0000 != 0x53880000 ip daddr 198.51.100.8 udp dport "
                         "1701 counter meta mark set 0xff\nadd rule inet ovelix dial meta mark & 0xfffe0000 != "
                         "0x53880000 ip daddr 198.51.100.8 udp dport { 500, 4500 } counter meta mark set 0xff\n",
                         true});
    }
    return cases;
}

class NftLines : public testing::TestWithParam<lineCase> {};

TEST_P(NftLines, RendersOrOmitsTheLine) {
    const lineCase& c = GetParam();
    std::string text = c.slots.empty() ? nftRules(c.configuration)
                                       : accessFlowRules(c.slots, {}, {}, c.configuration);
    EXPECT_EQ(text.find(c.line) != std::string::npos, c.present) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, NftLines, testing::ValuesIn(lineCases()),
                         [](const auto& info) { return info.param.name; });

TEST(NftRules, EveryLineIsOneCompleteAddCommandOfTheOvelixTable) {
    config::config c = lanConfig({accessRule("192.0.2.70", "socks"), testcases::pppExit("192.0.2.71", "pptp", "198.51.100.7"),
                                  accessRule("2001:db8::71", "direct")});
    c.BlockList = {"192.0.2.0/24", "not-an-address"};
    const std::string text = nftRules(c);
    ASSERT_FALSE(text.empty());
    // getline also accepts a last line without a newline, so the ending is checked apart.
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("add table inet ovelix") || line.starts_with("add chain inet ovelix ") ||
                    line.starts_with("add set inet ovelix ") || line.starts_with("add rule inet ovelix "))
            << line;
    }
}

TEST(NftRules, SlotRulesAreTheChainContentOfTheAccessPart) {
    config::config c = lanConfig({accessRule("192.0.2.70", "socks"), testcases::pppExit("192.0.2.71", "pptp", "198.51.100.7"),
                                  accessRule("2001:db8::71", "direct"), accessRule("", "direct")});
    c.BlockList = {"192.0.2.0/24", "blocked.example"};
    c.DirectList = {"2001:db8::/32"};
    // One slot per rule in order: 4 is socks, 7 the tunnel, 9 the IPv6 source and 11 the rule with
    // an empty source.
    const std::vector<int> slots{4, 7, 9, 11};
    const std::string whole = accessFlowRules(slots, {}, {}, c);
    const std::map<int, std::string> own = accessSlotRules(slots, {4, 7, 9, 11, 12}, c);
    EXPECT_EQ(own.size(), 4u) << "slot 12 holds no rule";
    for (int slot : slots) {
        SCOPED_TRACE(slot);
        std::string expected;
        std::istringstream lines(whole);
        // The space after the slot number keeps client_1 from also matching client_11. Lines are
        // gathered in script order, so the per-slot text has to keep that order as well.
        for (std::string line; std::getline(lines, line);)
            for (const char* prefix : {"client_", "client_dns_"})
                if (line.starts_with(fmt::format("add rule inet ovelix {}{} ", prefix, slot))) expected += line + "\n";
        EXPECT_EQ(own.at(slot), expected);
    }
    EXPECT_EQ(own.at(11), "") << "a source without a selector gets no chain content";
    EXPECT_NE(own.at(7).find("ip daddr 192.0.2.0/24 counter drop"), std::string::npos) << own.at(7);
    // Only the wanted slots are rendered.
    EXPECT_EQ(accessSlotRules(slots, {7}, c).size(), 1u);
    EXPECT_TRUE(accessSlotRules(slots, {}, c).empty());
}

TEST(NftRules, DialTextOfAConfigurationWithoutPeersIsEmpty) {
    EXPECT_EQ(pppDialRules(lanConfig({testcases::pppExit("192.0.2.72", "pptp", "")})), "");
}

}  // namespace
}  // namespace ovelix::render
