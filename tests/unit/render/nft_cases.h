// The configurations behind the golden nftables scripts, shared by the
// rendering tests and the kernel load tests.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/records.h"
#include "render/nft_rules.h"

namespace ovelix::testcases {

// Decides which render function renderCase calls. Only access reads the slots, existing and extra
// members.
enum class renderer { whole, access, dial };

// The cases below fill this by position, so a new member belongs at the end; trailing members left
// out start empty.
struct nftCase {
    // Becomes part of the gtest test name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;    // behaviour the golden script pins down
    std::string golden;  // file under tests/unit/render/golden/
    renderer kind;
    config::config configuration;
    std::vector<int> slots;
    std::set<int> existing;
    std::vector<int> extra;
};
// gtest finds this by argument-dependent lookup and prints the name in place of a byte dump.
inline void PrintTo(const nftCase& c, std::ostream* os) { *os << c.name; }

inline config::rule accessRule(std::string source, std::string mode, std::string dns = "") {
    config::rule r;
    r.Source = std::move(source);
    r.Mode = std::move(mode);
    r.DNS = std::move(dns);
    return r;
}

inline config::config lanConfig(std::vector<config::rule> rules) {
    config::config c;
    c.LAN = "br-lan";
    c.Rules = std::move(rules);
    return c;
}

// A tunnel exit with direct DNS. Port 0 leaves the choice to the renderer, which for l2tp is
// expected to give 1701; an empty peer yields no dial rule.
inline config::rule pppExit(std::string source, std::string mode, std::string peer, std::int64_t port = 0) {
    config::rule r = accessRule(std::move(source), std::move(mode), "direct");
    r.Server = "vpn.example";
    r.Peer = std::move(peer);
    r.Port = port;
    return r;
}

inline std::vector<nftCase> nftCases() {
    std::vector<nftCase> cases;
    cases.push_back({"EmptyConfigurationRendersOnlyFixedObjectsAndGuards", "empty.nft", renderer::whole, lanConfig({})});

    cases.push_back({"SocksWithSystemDnsSkipsDnsRedirectButReturnsDnsPort", "socks_dns_system.nft", renderer::whole,
                     lanConfig({accessRule("192.0.2.10", "socks", "system")})});

    cases.push_back({"PptpWithDirectDnsLeavesOnlyLocalDnsDirectAndSparesPort53", "pptp_dns_direct.nft",
                     renderer::whole, lanConfig({pppExit("192.0.2.11", "pptp", "198.51.100.7")})});

    // Wireless sources are enforced after all others, whatever their place.
    cases.push_back({"SourcesGetDnsRedirectsOfTheirFamilyAndWirelessComesLast", "sources.nft", renderer::whole,
                     lanConfig({accessRule("wifi:ap1", "socks"), accessRule("192.0.2.30", "socks"),
                                accessRule("2001:db8::30", "socks"), accessRule("AA-BB-CC-DD-EE-FF", "socks")})});

    {
        config::rule a = accessRule("192.0.2.20", "ppp");
        a.Network = "wan2";
        a.IPv6 = true;
        // Rule a takes the direct list alone, while rule b leaves Lists unset, which mask() counts
        // as both fixed lists.
        a.Lists = config::listSelection{.Direct = true, .Block = false};
        config::rule b = accessRule("2001:db8::20", "node", "system");
        b.Node = "n1";
        config::node n1;
        n1.ID = "n1";
        n1.Name = "tunnel";
        n1.Mode = "l2tp";
        n1.Server = "vpn.example";
        n1.Peer = "198.51.100.9";
        n1.DNS = "cloudflare_https";  // the access rule's dns wins
        config::config c = lanConfig({a, b});
        c.Nodes = {n1};
        c.BlockList = {"192.0.2.200", "example.com", "2001:db8:1::/48"};
        c.DirectList = {"203.0.113.9/24", "fe80::1%eth0", "2001:db8::1", "full:x.example"};
        cases.push_back({"FixedListsFollowTheSelectionAndOnlyPrefixesAreRendered", "lists.nft", renderer::whole, c});
    }

    cases.push_back({"TunnelsSharingAPeerGiveOneSortedDialRule", "duplicate_peers.dial.nft", renderer::dial,
                     lanConfig({pppExit("192.0.2.40", "pptp", "198.51.100.7"),
                                pppExit("192.0.2.41", "pptp", "198.51.100.7"),
                                pppExit("192.0.2.42", "l2tp", "198.51.100.5", 1702),
                                pppExit("192.0.2.43", "pptp", "")})});

    // The first rule goes to slot 3 and the second to slot 7. Slot 7 is also listed as existing,
    // and slot 5 is an extra one without a rule.
    cases.push_back({"ExistingSlotKeepsDispatchAndClassificationButGetsNoChains", "existing_slots.access.nft",
                     renderer::access,
                     lanConfig({accessRule("192.0.2.50", "direct"), accessRule("192.0.2.51", "socks", "system")}),
                     {3, 7}, {7}, {5}});
    return cases;
}

// Without a default, a compiler that warns on unhandled enumerators points here when a kind is
// added. The empty return serves values outside the enum, and the golden test fails on it because
// it demands a non-empty golden text.
inline std::string renderCase(const nftCase& c) {
    switch (c.kind) {
        case renderer::whole: return render::nftRules(c.configuration);
        case renderer::access: return render::accessFlowRules(c.slots, c.existing, c.extra, c.configuration);
        case renderer::dial: return render::pppDialRules(c.configuration);
    }
    return {};
}

}  // namespace ovelix::testcases
