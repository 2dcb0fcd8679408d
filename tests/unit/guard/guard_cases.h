// Configurations of the guard's exact-text cases, shared by the rendering
// test and the kernel load test.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/derived.h"
#include "config/records.h"
#include "guard/guard.h"
#include "unit/render/nft_cases.h"

namespace ovelix::testcases {

// Input and expected output of one guardRules call. lanSets is written for table inet ovelix,
// while want holds the same elements under inet ovelix_guard. The name becomes part of a gtest
// test name, so it may hold letters, digits and underscores and has to be unique.
struct guardCase {
    std::string name;
    guard::wirelessEntries wireless;
    std::string lanSets;
    config::config configuration;
    std::string want;
};

// gtest finds this through argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
inline void PrintTo(const guardCase& c, std::ostream* os) { *os << c.name; }

// The source of the access point that owns a wireless section.
inline std::string apSource(const std::string& section) {
    // substr(2) drops the first two characters of the network name and "wifi:ap" takes their
    // place. A name shorter than two characters would make substr throw.
    return "wifi:ap" + config::wirelessNetwork(section).substr(2);
}

// Steps every script has: tables, base chains, the direct-mark and classify heads.
inline const std::string guardHead =
    "add table bridge ovelix_guard\n"
    "flush table bridge ovelix_guard\n"
    "add chain bridge ovelix_guard ingress { type filter hook prerouting priority -300; policy accept; }\n"
    "add table inet ovelix_guard\n"
    "delete table inet ovelix_guard\n"
    "add table inet ovelix_guard\n"
    "add chain inet ovelix_guard classify { type filter hook prerouting priority -160; policy accept; }\n"
    "add chain inet ovelix_guard input { type filter hook input priority -5; policy accept; }\n"
    "add chain inet ovelix_guard forward { type filter hook forward priority -5; policy accept; }\n"
    "add rule inet ovelix_guard input meta mark 0x7e000000 meta mark set 0 return\n"
    "add rule inet ovelix_guard forward meta mark 0x7e000000 meta mark set 0 return\n"
    "add rule inet ovelix_guard classify ct direction reply return\n"
    "add rule inet ovelix_guard classify ct label & 126 == 126 ct label set ct label ^ 126\n";

// Match and verdict without the "add rule" part, because both the classify and the input chain
// need it. Neighbour discovery has to pass before the later drops, or IPv6 hosts on the LAN could
// no longer resolve the router.
inline const std::string icmpv6Body =
    "meta l4proto ipv6-icmp icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert, mld-listener-query, mld-listener-report, mld-listener-done, mld2-listener-report } return";

// These returns stand before the source rules, so what they match leaves classify without being
// assigned to a source. Traffic from an interface other than the LAN stays in only with 0x72 in
// the top byte of its mark: 0x72001000 stays, 0x71001000 returns. Multicast to port 53 is excepted
// from the returns and goes on to the source rules.
inline std::string classifyPrelude(const std::string& lan) {
    return "add rule inet ovelix_guard classify iifname != \"" + lan +
           "\" meta mark & 0xff000000 != 0x72000000 return\n"
           "add rule inet ovelix_guard classify " + icmpv6Body + "\n"
           "add rule inet ovelix_guard classify udp dport { 67, 547 } return\n"
           "add rule inet ovelix_guard classify ip daddr 224.0.0.0/24 udp dport != 53 return\n"
           "add rule inet ovelix_guard classify ip6 daddr ff02::/16 udp dport != 53 return\n";
}

// One chain per source, numbered by k in the order of the classify rules. Both kinds set label 126
// on the connection. Label 127 is set for protected sources and cleared for direct ones, and the
// input and forward chains let connections without 127 leave early, so their drops concern
// protected sources.
inline std::string sourceChain(int k, const std::string& match, bool direct) {
    std::string c = "source_" + std::to_string(k);
    std::string out = "add chain inet ovelix_guard " + c + "\n";
    // With goto, unlike jump, the packet does not come back to classify. The first matching source
    // therefore decides, and the clearing of label 127 at the end of classify is reached only by
    // packets that matched no source.
    out += "add rule inet ovelix_guard classify " + match + " goto " + c + "\n";
    out += "add rule inet ovelix_guard " + c + " ct label set ct label | 126\n";
    // Labels live in the connection tracking entry. An untracked packet has none to carry label
    // 127, so it would slip past the checks in input and forward if it were not dropped here.
    if (!direct) out += "add rule inet ovelix_guard " + c + " ct state { invalid, untracked } counter drop\n";
    // The xor toggles the label, so the rule tests for it first. Without that test a connection
    // lacking 127 would gain it and become protected.
    out += direct ? "add rule inet ovelix_guard " + c + " ct label & 127 == 127 ct label set ct label ^ 127\n"
                  : "add rule inet ovelix_guard " + c + " ct label set ct label | 127\n";
    out += "add rule inet ovelix_guard " + c + " return\n";
    return out;
}

// Steps 10 to 13: the end of classify and what the router accepts.
inline const std::string guardMiddle =
    "add rule inet ovelix_guard classify ct label & 127 == 127 ct label set ct label ^ 127\n"
    "add rule inet ovelix_guard input " + icmpv6Body + "\n"
    "add rule inet ovelix_guard input udp dport { 67, 547 } return\n"
    "add rule inet ovelix_guard input ct direction reply return\n"
    "add rule inet ovelix_guard input ct label & 127 != 127 return\n"
    "add rule inet ovelix_guard forward ct direction reply return\n"
    "add rule inet ovelix_guard forward ct label & 127 != 127 return\n"
    "add rule inet ovelix_guard input ct mark & 0xffe00000 == 0xa5000000 meta mark & 0xfffffe00 == 0x53420000 return\n"
    "add rule inet ovelix_guard input ct mark & 0xffe00000 == 0xa5000000 meta l4proto { tcp, udp } th dport 42000-43023 return\n"
    "add rule inet ovelix_guard input ct mark & 0xffe00000 == 0xa5800000 tcp dport 43500-44011 return\n"
    "add rule inet ovelix_guard input meta l4proto { tcp, udp } th dport 53 counter drop\n"
    "add rule inet ovelix_guard input ct status dnat counter drop\n"
    "add rule inet ovelix_guard input fib daddr type local return\n"
    "add rule inet ovelix_guard input counter drop\n";

// These lines go between guardMiddle and guardTail, ahead of the DNS drop and the final drop in
// forward. The mask leaves bits 8 to 16 of the mark free: 0x536103ff & 0xfffe00ff gives 0x536000ff
// and matches, while 0x536200ff does not.
inline std::string tunnelLine(const std::string& device) {
    return "add rule inet ovelix_guard forward meta mark & 0xfffe00ff == 0x536000ff oifname \"" + device +
           "\" return\n";
}

// Steps 15 to 18 around the LAN set text as the guard holds it.
inline std::string guardTail(const std::string& sets) {
    // Order matters twice. The port 53 drop precedes the LAN returns, so DNS to another LAN
    // address is dropped as well. The sets have to exist before their elements are added and
    // before a rule refers to @lan4 or @lan6.
    return "add rule inet ovelix_guard forward meta l4proto { tcp, udp } th dport 53 counter drop\n"
           "add set inet ovelix_guard lan4 { type ipv4_addr; flags interval; auto-merge; }\n"
           "add set inet ovelix_guard lan6 { type ipv6_addr; flags interval; auto-merge; }\n" +
           sets +
           "add rule inet ovelix_guard forward ip daddr @lan4 return\n"
           "add rule inet ovelix_guard forward ip6 daddr @lan6 return\n"
           "add rule inet ovelix_guard forward counter drop\n";
}

// The input form of the sets, naming table inet ovelix; the constant after it is the same text as
// the guard should render it.
inline const std::string emptySets = "flush set inet ovelix lan4\nflush set inet ovelix lan6\n";
inline const std::string emptyGuardSets =
    "flush set inet ovelix_guard lan4\nflush set inet ovelix_guard lan6\n";

// Every expected script is assembled from the pieces above in the order the guard emits them:
// head, bridge marks, prelude, source chains, middle, tunnels, tail. A change to one step is then
// made in one place for all cases.
inline std::vector<guardCase> guardCases() {
    std::vector<guardCase> cases;
    // Without rules there is no source to classify, so the LAN sets are left out too, although the
    // caller passes them.
    cases.push_back({"EmptyConfigurationIsOnlyTheHead", {}, emptySets, lanConfig({}), guardHead});
    {
        // The rule would be protected in an enabled configuration. Setting Disabled has to give
        // the same script as having no rules at all.
        config::config c = lanConfig({accessRule("192.0.2.10", "socks")});
        c.Disabled = true;
        cases.push_back({"DisabledConfigurationIsOnlyTheHead", {}, emptySets, c, guardHead});
    }
    {
        // A bypassed rule counts as direct.
        config::rule bypassed = accessRule("192.0.2.12", "socks");
        bypassed.Bypass = true;
        cases.push_back({"DirectSourcesAreClassifiedButNotProtected", {},
                         "flush set inet ovelix lan4\nadd element inet ovelix lan4 { 192.0.2.0/24 }\n"
                         "flush set inet ovelix lan6\n",
                         lanConfig({accessRule("192.0.2.10", "direct"), bypassed}),
                         guardHead + classifyPrelude("br-lan") + sourceChain(0, "ip saddr 192.0.2.10", true) +
                             sourceChain(1, "ip saddr 192.0.2.12", true) + guardMiddle +
                             guardTail("flush set inet ovelix_guard lan4\n"
                                       "add element inet ovelix_guard lan4 { 192.0.2.0/24 }\n"
                                       "flush set inet ovelix_guard lan6\n")});
    }
    {
        // The form of the source picks the match: an IPv6 address gives "ip6 saddr", a MAC address
        // "ether saddr". Both modes here are proxied, hence false for direct in the two chains.
        config::rule mac = accessRule("02:00:5e:10:00:01", "sbp");
        cases.push_back({"ProxiedIPv6AndMacSourcesAreProtected", {},
                         "flush set inet ovelix lan4\nflush set inet ovelix lan6\n"
                         "add element inet ovelix lan6 { 2001:db8:1::/64 }\n",
                         lanConfig({accessRule("2001:db8:1::10", "socks"), mac}),
                         guardHead + classifyPrelude("br-lan") + sourceChain(0, "ip6 saddr 2001:db8:1::10", false) +
                             sourceChain(1, "ether saddr 02:00:5e:10:00:01", false) + guardMiddle +
                             guardTail("flush set inet ovelix_guard lan4\nflush set inet ovelix_guard lan6\n"
                                       "add element inet ovelix_guard lan6 { 2001:db8:1::/64 }\n")});
    }
    {
        // Tunnel devices: each once, in bytewise order; existing PPP
        // networks and names the kernel cannot have get no line.
        config::rule pptp = accessRule("192.0.2.10", "pptp");
        pptp.Network = "vpn1";
        config::rule l2tp = accessRule("192.0.2.11", "l2tp");
        l2tp.Network = "office";
        // Its source is still protected by chain source_2, but "wan6" gets no line of its own in
        // forward.
        config::rule existing = accessRule("192.0.2.12", "ppp");
        existing.Network = "wan6";
        // Linux interface names hold at most 15 characters. The rule loses its tunnel line but
        // keeps its protection, as chain source_3 below shows.
        config::rule tooLong = accessRule("192.0.2.13", "pptp");
        tooLong.Network = "abcdefghijk";  // "pptp-abcdefghijk" has 16 characters
        // Names the same tunnel as the first rule, so the script must hold one line for pptp-vpn1
        // and not two.
        config::node same;
        same.ID = "n1";
        same.Name = "same tunnel";
        same.Mode = "pptp";
        same.Network = "vpn1";
        config::config c = lanConfig({pptp, l2tp, existing, tooLong});
        c.Nodes = {same};
        cases.push_back({"PppExitsLetMarkedTrafficIntoManagedTunnelsOnly", {}, emptySets, c,
                         guardHead + classifyPrelude("br-lan") + sourceChain(0, "ip saddr 192.0.2.10", false) +
                             sourceChain(1, "ip saddr 192.0.2.11", false) +
                             sourceChain(2, "ip saddr 192.0.2.12", false) +
                             sourceChain(3, "ip saddr 192.0.2.13", false) + guardMiddle +
                             tunnelLine("l2tp-office") + tunnelLine("pptp-vpn1") + guardTail(emptyGuardSets)});
    }
    {
        // Wireless sources come after the others; the bridge marks their
        // frames in bytewise order of the source.
        const std::string guest = apSource("guest"), lab = apSource("lab");
        guard::wirelessEntries wireless{{guest, "phy0-ap0"}, {lab, "ow1234abcd"}};
        // The wireless guest source is listed first on purpose: the wired address must still
        // become source_0, with guest and lab following as 1 and 2.
        config::config c = lanConfig({accessRule(guest, "socks"), accessRule("192.0.2.10", "direct"),
                                     accessRule(lab, "direct")});
        std::string bridge;
        // The frames get the full mark on the bridge, where the access point's interface is still
        // known. substr(5) cuts "wifi:" off the source and leaves the name that wirelessMark
        // takes.
        for (const auto& [source, ifname] : wireless)
            bridge += fmt::format(
                "add rule bridge ovelix_guard ingress iifname \"{}\" ether type {{ ip, ip6 }} meta mark set 0x{:x}\n",
                ifname, config::wirelessMark(source.substr(5)));
        auto wifiMatch = [](const std::string& source) {
            // The low 12 bits of the packet's mark are masked away but the right side is not, so
            // the match can succeed only if wirelessMark leaves those 12 bits zero.
            return fmt::format("meta mark & 0xfffff000 == 0x{:x}", config::wirelessMark(source.substr(5)));
        };
        cases.push_back({"WirelessSourcesAreMarkedOnTheBridgeAndClassifiedByMark", wireless, emptySets, c,
                         guardHead + bridge + classifyPrelude("br-lan") +
                             sourceChain(0, "ip saddr 192.0.2.10", true) + sourceChain(1, wifiMatch(guest), false) +
                             sourceChain(2, wifiMatch(lab), true) + guardMiddle + guardTail(emptyGuardSets)});
    }
    return cases;
}

}  // namespace ovelix::testcases
