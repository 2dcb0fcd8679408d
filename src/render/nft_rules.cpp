/*
 * Builds nftables commands as text and touches no kernel state. nftRules first writes the table,
 * base chains and sets, then appends the output of pppDialRules and accessFlowRules, whose rules
 * refer to those chains. accessFlowRules gives each effective rule a slot and sends its flows to
 * client_<u> and client_dns_<u>. slotChainRules is the one place that fills those two chains, so
 * accessSlotRules yields the same content for a single slot. Rules are evaluated in the order
 * written, so moving a call can change a verdict.
 */
#include "render/nft_rules.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/quote.h"
#include "config/derived.h"
#include "config/destination_sets.h"
#include "config/mark_plan.h"
#include "render/rule_sets.h"

namespace ovelix::render {

namespace {

using config::rule;

// Appends one rule command to a chain of the runtime table.
template <class... Args>
void addRule(std::string& out, std::string_view chain, fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out), "add rule inet {} {} ", nftTable, chain);
    fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
    out += '\n';
}

// Takes the text verbatim. A call without format arguments resolves here rather than to the
// template, so literal nft sets are written with single braces, while calls with arguments must
// double them.
void addRule(std::string& out, std::string_view chain, std::string_view text) {
    fmt::format_to(std::back_inserter(out), "add rule inet {} {} {}\n", nftTable, chain, text);
}

// The destination rules of one fixed list, rendered once per call: every entry
// that is an address or prefix, with the verdict of that list.
std::vector<std::string> destinationRules(const std::vector<std::string>& entries, std::string_view verdict) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const std::string& entry : entries) {
        std::optional<net::Prefix> prefix = config::destinationCIDR(entry);
        if (!prefix) continue;
        out.push_back(fmt::format("{} daddr {} counter {}", prefix->addr.is4() ? "ip" : "ip6", prefix->str(), verdict));
    }
    return out;
}

// Rough size of the access part, so that a large configuration is written
// into one allocation.
std::size_t accessSizeHint(std::size_t rules, std::size_t blockEntries, std::size_t directEntries) {
    // Two rules with 10 block and 5 direct entries give 1024 + 2 * (1200 + 72 * 15) = 5584 bytes.
    // The value is only used to reserve, so a low estimate costs a reallocation and nothing else.
    return 1024 + rules * (1200 + 72 * (blockEntries + directEntries));
}

// The content of the two chains of one effective rule in its slot u: the
// DNS decision in client_dns_<u>, the exit decisions in client_<u>. `s` is
// the rule's source selector.
void slotChainRules(std::string& out, const rule& r, int u, const std::string& s,
                    const std::vector<std::string>& blockRules, const std::vector<std::string>& directRules) {
    const std::string client = fmt::format("client_{}", u);
    const std::string dns = fmt::format("client_dns_{}", u);
    // A direct rule is settled by one unconditional rule per chain; its list selection is never
    // consulted.
    if (r.Mode == "direct") {
        addRule(out, dns, "meta mark set 0x7e000000 return");
        addRule(out, client, "meta mark set 0x7e000000 accept");
        return;
    }

    const bool isProxy = config::proxy(r);
    const bool isPPP = config::ppp(r);
    const bool transparent = config::transparentAccess(r);
    const bool directDNS = !config::dnsIntercept(r);

    // For a PPP rule only queries to the router's own addresses get the direct mark here. Queries
    // to other servers run off the end of this chain unmarked.
    if (directDNS) addRule(out, dns, "{}meta mark set 0x7e000000 return", isPPP ? "fib daddr type local " : "");
    if (transparent && !directDNS) {
        // A selector starting with "ip " or "ip6 " fixes the address family, so only the matching
        // redirect is written. Any other selector can match both families and gets both.
        if (!s.starts_with("ip6 "))
            addRule(out, dns, "meta nfproto ipv4 meta l4proto {{ tcp, udp }} counter redirect to :{}",
                    config::dnsPort(u));
        if (!s.starts_with("ip "))
            addRule(out, dns, "meta nfproto ipv6 meta l4proto {{ tcp, udp }} counter redirect to :{}",
                    config::dnsPort6(u));
    }
    // The clients hook runs before dns_redirect, so port 53 must leave this chain untouched for
    // the DNS chain to decide. Without this rule the tproxy rule or the closing drop below would
    // take the query first.
    if (isProxy || (transparent && !directDNS)) addRule(out, client, "meta l4proto { tcp, udp } th dport 53 return");
    // Placed after the port 53 return, so intercepted DNS over IPv6 still reaches its redirect,
    // and before every rule that could accept other IPv6 traffic.
    if (isPPP && !r.IPv6) addRule(out, client, "meta nfproto ipv6 counter drop");
    if (transparent) {
        // Has to precede the tproxy rule, which accepts all UDP it matches and would leave this
        // drop unreachable.
        if (isProxy) addRule(out, client, "udp dport 443 counter drop");
        addRule(out, client, "meta l4proto {{ tcp, udp }}{} counter tproxy to :{} meta mark set 0x{:x} accept",
                isPPP && directDNS ? " th dport != 53" : "", config::port(u), config::mark(u));
    }
    if (!isProxy) {
        // A rule without a list selection has mask 0x3 and gets both lists. Block entries come
        // first, so an address on both lists is dropped. On a transparent rule, the TCP and UDP
        // traffic taken by tproxy above never gets this far.
        const int selection = mask(r.Lists);
        if (selection & 0x2)
            for (const std::string& text : blockRules) addRule(out, client, text);
        if (selection & 0x1)
            for (const std::string& text : directRules) addRule(out, client, text);
    }
    // Decides what is left over: PPP traffic gets its access mark, and a proxy rule drops what
    // tproxy did not take, such as ICMP. For other rules the packet reaches the end of the chain
    // and the accept policy of clients applies.
    if (isPPP)
        addRule(out, client, "counter meta mark set 0x{:x} accept", config::pppAccessMark(u));
    else if (isProxy)
        addRule(out, client, "counter drop");
}

}  // namespace

std::string pppDialRules(const config::config& c) {
    std::vector<std::string> matches;
    for (const auto& [name, tunnel] : config::tunnels(c)) {
        if (tunnel.Peer.empty()) continue;
        // The peer is written into a root batch: only an IPv4 address may get
        // there (validation allows nothing else; this keeps any other text out).
        Result<net::Addr> peer = net::parseAddr(tunnel.Peer);
        // A peer given as a host name or an IPv6 address yields no dial rule at all.
        if (!peer || !peer->is4()) continue;
        const std::string address = peer->str();
        if (tunnel.Mode == "pptp") {
            matches.push_back(fmt::format("ip daddr {} tcp dport 1723", address));
            continue;
        }
        // Every mode other than pptp gets this match, with a zero port meaning 1701. Mode l2tp
        // adds UDP 500 and 4500 to the same peer.
        matches.push_back(fmt::format("ip daddr {} udp dport {}", address, tunnel.Port == 0 ? 1701 : tunnel.Port));
        if (tunnel.Mode == "l2tp") matches.push_back(fmt::format("ip daddr {} udp dport {{ 500, 4500 }}", address));
    }
    // std::unique removes only adjacent repeats, so the sort must come first. Two tunnels with the
    // same peer, mode and port then share one rule, and the order of the tunnels does not affect
    // the text.
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    std::string out;
    // The mask keeps the top 15 bits, so marks 0x53880000 to 0x5389ffff are left alone and any
    // other mark is replaced whole by 0xff. The match is passed as an argument, so its braces are
    // not read as format fields.
    for (const std::string& match : matches)
        addRule(out, "dial", "meta mark & 0xfffe0000 != 0x53880000 {} counter meta mark set 0xff", match);
    return out;
}

std::string accessFlowRules(std::span<const int> slots, const std::set<int>& existing,
                            std::span<const int> extra, const config::config& c) {
    const std::vector<rule> rules = config::effectiveRules(c);
    // With slots {3} and two rules, rule 0 gets slot 3 and rule 1 falls back to its index, 1.
    auto slotOf = [&](std::size_t i) { return i < slots.size() ? slots[i] : int(i); };
    const std::vector<std::string> blockRules = destinationRules(c.BlockList, "drop");
    const std::vector<std::string> directRules = destinationRules(c.DirectList, "meta mark set 0x7e000000 accept");

    std::string out;
    out.reserve(accessSizeHint(rules.size(), blockRules.size(), directRules.size()));
    auto chain = [](std::string_view prefix, int slot) { return fmt::format("{}{}", prefix, slot); };

    // 1. Chains of the slots that do not hold them yet.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const int u = slotOf(i);
        // Chains come before all rules because a goto may only name a chain that already exists.
        // Slots in `extra` get none here, so theirs must already be in the table.
        if (existing.contains(u)) continue;
        fmt::format_to(std::back_inserter(out), "add chain inet {0} client_{1}\nadd chain inet {0} client_dns_{1}\n",
                       nftTable, u);
    }

    // 2. Dispatch of flows already classified: draining slots first, then the active ones.
    auto dispatch = [&](int u) {
        // Matching on the connection mark keeps a flow in its slot even if the source selectors
        // have changed since. As these rules precede the LAN and local checks, a classified flow
        // skips those checks, and goto never comes back to them.
        const std::uint32_t m = config::accessFlowMark(u);
        addRule(out, "clients", "ct direction original ct mark & 0x{:08x} == 0x{:08x} goto client_{}",
                config::flowSlotMask, m, u);
        addRule(out, "dns_redirect",
                "meta l4proto {{ tcp, udp }} th dport 53 ct direction original ct mark & 0x{:08x} == 0x{:08x} goto "
                "client_dns_{}",
                config::flowSlotMask, m, u);
    };
    for (int u : extra) dispatch(u);
    for (std::size_t i = 0; i < rules.size(); ++i) dispatch(slotOf(i));

    // 3-5. Only LAN or wireless traffic to destinations off the LAN is classified;
    // nothing from the LAN may reach a tproxy port of the router directly.
    const std::string lan = quote(c.LAN);
    // Both conditions must hold for the return, so a packet from another interface continues if
    // the top byte of its mark is 0x72, as in 0x72000005.
    addRule(out, "clients", "iifname != {} meta mark & 0xff000000 != 0x72000000 return", lan);
    std::string tproxyPorts;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!config::transparentAccess(rules[i])) continue;
        if (!tproxyPorts.empty()) tproxyPorts += ", ";
        tproxyPorts += std::to_string(config::port(slotOf(i)));
    }
    // Must stand before the next rule, which returns for every local destination and would let
    // these packets through. The test for an empty list avoids writing "{  }", which nft rejects.
    if (!tproxyPorts.empty())
        addRule(out, "clients", "fib daddr type local meta l4proto {{ tcp, udp }} th dport {{ {} }} counter drop",
                tproxyPorts);
    addRule(out, "clients", "fib daddr type { local, broadcast, multicast } return");
    addRule(out, "clients", "ip daddr 169.254.0.0/16 return");
    addRule(out, "clients", "ip6 daddr { fe80::/10, ff00::/8 } return");
    // The sets lan4 and lan6 are created without elements, and an empty set matches nothing, so
    // this and the next rule take effect only once the sets are filled.
    addRule(out, "clients", "ip daddr @lan4 return");
    addRule(out, "clients", "ip6 daddr @lan6 return");

    // 6. DNS of LAN or wireless sources only.
    addRule(out, "dns_redirect", "iifname != {} meta mark & 0xff000000 != 0x72000000 return", lan);
    // The protocol is tested before the port because th dport reads the same header bytes whatever
    // the protocol is. Unlike clients, this chain does not exempt local destinations, so queries
    // to the router itself are classified too.
    addRule(out, "dns_redirect", "meta l4proto != { tcp, udp } return");
    addRule(out, "dns_redirect", "th dport != 53 return");

    // 7. Classification and the exit decisions of each rule.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const rule& r = rules[i];
        const int u = slotOf(i);
        const std::uint32_t m = config::accessFlowMark(u);
        // A source without a selector matches nothing: an empty match would
        // classify every LAN flow into this slot.
        Result<std::string> selected = config::selector(r.Source);
        // The slot keeps its chains and its dispatch rules but receives no new flows.
        if (!selected) continue;
        const std::string& s = *selected;
        const std::string client = chain("client_", u);
        const std::string dns = chain("client_dns_", u);

        // Because goto does not return, the first matching rule wins when sources overlap, so the
        // order of the effective rules is their precedence. The value m is the same one the
        // dispatch rules compare against.
        addRule(out, "clients", "{} {} counter goto {}", s, config::trackFlow(m), client);
        addRule(out, "dns_redirect", "{} {} goto {}", s, config::trackFlow(m), dns);
        // "add rule" appends, so writing the content again would leave every rule of an existing
        // chain in it twice.
        if (existing.contains(u)) continue;
        slotChainRules(out, r, u, s, blockRules, directRules);
    }
    return out;
}

std::map<int, std::string> accessSlotRules(std::span<const int> slots, const std::set<int>& wanted,
                                           const config::config& c) {
    std::map<int, std::string> out;
    if (wanted.empty()) return out;
    const std::vector<rule> rules = config::effectiveRules(c);
    const std::vector<std::string> blockRules = destinationRules(c.BlockList, "drop");
    const std::vector<std::string> directRules = destinationRules(c.DirectList, "meta mark set 0x7e000000 accept");
    // Stops at the shorter of the two lists; there is no fallback to the index as in
    // accessFlowRules.
    for (std::size_t i = 0; i < rules.size() && i < slots.size(); ++i) {
        const int u = slots[i];
        if (!wanted.contains(u)) continue;
        Result<std::string> selected = config::selector(rules[i].Source);
        // The entry is created before the selector is checked, which is what gives a slot without
        // a selector its empty text.
        std::string& text = out[u];
        if (selected) slotChainRules(text, rules[i], u, *selected, blockRules, directRules);
    }
    return out;
}

std::string nftRules(const config::config& c) {
    std::string out;
    const std::string_view t = nftTable;
    // Lower priorities run first: marks set from clients at -149 or from dns_redirect at -110 are
    // in place when access_nat tests them at -109.
    fmt::format_to(std::back_inserter(out),
                   "add table inet {0}\n"
                   "add chain inet {0} clients {{ type filter hook prerouting priority -149; policy accept; }}\n"
                   "add set inet {0} lan4 {{ type ipv4_addr; flags interval; auto-merge; }}\n"
                   "add set inet {0} lan6 {{ type ipv6_addr; flags interval; auto-merge; }}\n"
                   "add chain inet {0} dns_redirect {{ type nat hook prerouting priority -110; policy accept; }}\n"
                   "add chain inet {0} access_nat {{ type nat hook prerouting priority -109; policy accept; }}\n",
                   t);
    // Flows of access slots go to their own destination: the translation pins
    // the flow's original tuple before the tproxy, PPP or direct route takes it.
    struct family {
        std::string_view nfproto, word;
    };
    // Writes six rules, three mark tests for each family. Each translates the destination to
    // itself, so the address stays the same. The mark 0x7e000000 is the one slotChainRules sets
    // for direct traffic.
    for (family f : {family{"ipv4", "ip"}, family{"ipv6", "ip6"}})
        for (std::string_view markMatch : {"meta mark & 0xfffffe00 == 0x53420000", "meta mark & 0xfffe00ff == 0x536000ff",
                                           "meta mark 0x7e000000"})
            addRule(out, "access_nat",
                    "ct direction original ct mark & 0xffe00000 == 0xa5000000 {} meta nfproto {} meta l4proto {{ tcp, "
                    "udp }} dnat {} to {} daddr",
                    markMatch, f.nfproto, f.word, f.word);
    fmt::format_to(std::back_inserter(out),
                   "add chain inet {0} dial {{ type route hook output priority -170; policy accept; }}\n"
                   "add chain inet {0} forward_redirect\n",
                   t);
    // The chain forward_redirect has no hook of its own and is reached only through these jumps,
    // for traffic arriving at the router and for traffic it sends to itself. It must exist before
    // the jumps are added.
    for (std::string_view hook : {"prerouting", "output"})
        fmt::format_to(std::back_inserter(out),
                       "add chain inet {0} forward_{1} {{ type nat hook {1} priority -105; policy accept; }}\n"
                       "add rule inet {0} forward_{1} fib daddr type local jump forward_redirect\n",
                       t, hook);
    // The set is declared before the rule that names it and starts empty, so nothing is dropped
    // until ports are added. A connection mark of 0xa5812345 masks to 0xa5800000 and passes; one
    // of 0xa5000000 does not.
    fmt::format_to(std::back_inserter(out),
                   "add chain inet {0} forward_input {{ type filter hook input priority -10; policy accept; }}\n"
                   "add set inet {0} forward_backends {{ type inet_service; }}\n"
                   "add rule inet {0} forward_input tcp dport @forward_backends ct mark & 0xffe00000 != 0xa5800000 drop\n",
                   t);
    out += pppDialRules(c);
    // With no slots given, rule i takes slot i, and with no existing slots every chain is created
    // and filled.
    out += accessFlowRules({}, {}, {}, c);
    return out;
}

}  // namespace ovelix::render
