#include "config/derived.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/netaddr.h"
#include "config/mark_plan.h"

namespace ovelix::config {

namespace {

constexpr std::string_view wifiPrefix = "wifi:";

bool identifier(std::string_view s) {
    if (s.empty() || s.size() > 15) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

const node* findNode(const config& c, std::string_view id) {
    for (const auto& n : c.Nodes)
        if (n.ID == id) return &n;
    return nullptr;
}

// The node's exit with Node set to the given ID; an empty rule when the node
// does not exist (its mode is then empty and it matches no mode test).
rule nodeRuleByID(const config& c, const std::string& id) {
    const node* n = findNode(c, id);
    rule r = n ? static_cast<const rule&>(*n) : rule{};
    r.Node = id;
    return r;
}

bool hasProxyBinding(const std::optional<listSelection>& lists) {
    if (!lists) return false;
    return std::any_of(lists->Rules.begin(), lists->Rules.end(),
                       [](const listBinding& b) { return b.Action == "proxy"; });
}

}  // namespace

bool proxy(const rule& r) { return r.Mode == "socks" || r.Mode == "sbp"; }
bool managedPPP(const rule& r) { return r.Mode == "pptp" || r.Mode == "l2tp"; }
bool ppp(const rule& r) { return r.Mode == "ppp" || managedPPP(r); }
bool transparentAccess(const rule& r) { return proxy(r) || ppp(r); }
bool dnsIntercept(const rule& r) { return r.DNS != "direct" && r.DNS != "system"; }

// A PPTP or L2TP exit without a configured network gets a generated name. The
// hashed text is "node:" + the node ID for a node's exit, and the bare
// selector text (no prefix) for an access rule's own exit: "node:<id>" when
// Node is set, else "<selector>". The names are stored in UCI, so this choice
// must never change.
std::string networkName(const rule& r) {
    if (!managedPPP(r) || !r.Network.empty()) return r.Network;
    std::string text;
    if (!r.Node.empty()) {
        text = "node:" + r.Node;
    } else if (auto s = selector(r.Source)) {
        text = *s;
    }
    auto digest = sha256(text);
    return "ov" + hexLower(digest.data(), 4);
}

rule nodeRule(const node& n) {
    rule r = n;
    r.Node = n.ID;
    return r;
}

Result<std::string> selector(std::string_view source) {
    if (source.starts_with(wifiPrefix)) {
        std::string_view id = source.substr(wifiPrefix.size());
        if (identifier(id)) return fmt::format("meta mark & 0xfffff000 == 0x{:x}", wirelessMark(id));
    }
    if (auto hw = net::parseMAC(source); hw && hw->size() == 6 && ((*hw)[0] & 1) == 0)
        return "ether saddr " + net::macString(*hw);
    if (auto a = net::parseAddr(source); a && a->zone.empty()) {
        net::Addr u = a->unmap();
        if (u.is4()) return "ip saddr " + u.str();
        return "ip6 saddr " + u.str();
    }
    return fail("expected IPv4, IPv6 or unicast MAC");
}

std::string dialAddress(const forward& f) {
    std::string host = f.Listen.empty() ? "0.0.0.0" : f.Listen;
    if (auto a = net::parseAddr(host); a && a->isUnspecified()) host = a->is4() ? "127.0.0.1" : "::1";
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, f.Port);
    return fmt::format("{}:{}", host, f.Port);
}

std::vector<rule> accessRules(const config& c) {
    std::vector<rule> out;
    out.reserve(c.rules().size());
    for (const auto& r : c.rules())
        if (!r.Source.starts_with(wifiPrefix)) out.push_back(r);
    for (const auto& r : c.rules())
        if (r.Source.starts_with(wifiPrefix)) out.push_back(r);
    return out;
}

std::vector<rule> effectiveRules(const config& c) {
    std::vector<rule> out;
    for (const auto& r : accessRules(c)) {
        rule e;
        if (r.Bypass || r.Mode == "direct") {
            e.Source = r.Source;
            e.Mode = "direct";
            e.DNS = "system";
            e.Lists = listSelection{};
        } else if (r.Mode == "node") {
            const node* n = findNode(c, r.Node);
            e = n ? static_cast<const rule&>(*n) : rule{};
            e.Source = r.Source;
            e.Node = r.Node;
            e.PreNode = r.PreNode;
            e.DNS = r.DNS;
            e.Lists = r.Lists;
        } else {
            e = r;
        }
        if (hasProxyBinding(e.Lists) &&
            (e.DNS.empty() || e.DNS == "default" || e.DNS == "direct" || e.DNS == "system"))
            e.DNS = "cloudflare_https";
        out.push_back(std::move(e));
    }
    return out;
}

std::map<std::string, rule> tunnels(const config& c) {
    std::map<std::string, rule> out;
    for (const auto& r : c.rules())
        if (managedPPP(r)) out[networkName(r)] = r;
    for (const auto& n : c.Nodes) {
        if (!managedPPP(n)) continue;
        rule r = nodeRule(n);
        out[networkName(r)] = r;
    }
    return out;
}

std::vector<exitReference> exitReferences(const config& c) {
    std::vector<exitReference> out;
    for (const auto& r : accessRules(c)) {
        if (r.Mode == "node") out.push_back({r.Node, r.PreNode, ""});
        else if (ppp(r)) out.push_back({"", "", networkName(r)});
    }
    for (const auto& f : c.Forwards) out.push_back({f.Node, f.PreNode, ""});
    return out;
}

std::map<std::string, nestedAccess> nestedBindings(const config& c) {
    std::map<std::string, nestedAccess> out;
    for (const auto& ref : exitReferences(c)) {
        if (ref.pre.empty()) continue;
        rule inner = nodeRuleByID(c, ref.node);
        rule outer = nodeRuleByID(c, ref.pre);
        bool innerFits = inner.Mode == "pptp" || (inner.Mode == "l2tp" && inner.PSK.empty());
        if (!innerFits || !managedPPP(outer)) continue;
        out[networkName(inner)] = nestedAccess{inner, outer};
    }
    return out;
}

std::int64_t pppPort(const rule& r) {
    if (r.Mode == "pptp") return 1723;
    return r.Port == 0 ? 1701 : r.Port;
}

// Works on copies of the rules and nodes and stores them only when every port
// could be given, so a failed assignment leaves the configuration as it was.
Status assignL2TPPorts(config& c) {
    std::vector<rule> rules = c.rules();
    std::vector<node> nodes = c.Nodes;
    struct entry {
        std::string ID;
        rule* r;
        std::int64_t first;
    };
    std::vector<entry> entries;
    auto consider = [&](rule& r, std::string key) {
        if (r.Mode != "l2tp") {
            r.LocalPort = 0;
            return;
        }
        std::int64_t first = r.PSK.empty() ? l2tpPortFirst : ipsecPortFirst;
        std::int64_t last = first + slotCount - 1;
        bool inTunnelRange = r.LocalPort >= l2tpPortFirst && r.LocalPort <= ipsecPortLast;
        if (inTunnelRange && (r.LocalPort < first || r.LocalPort > last)) r.LocalPort = 0;
        entries.push_back({std::move(key), &r, first});
    };
    for (auto& r : rules) consider(r, networkName(r));
    for (auto& n : nodes) consider(n, n.ID);

    std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.ID < b.ID; });

    std::set<std::int64_t> used;
    for (const auto& e : entries) {
        std::int64_t p = e.r->LocalPort;
        if (p == 0) continue;
        if (p < e.first || p > e.first + slotCount - 1 || used.contains(p))
            return fail(fmt::format("invalid or duplicate L2TP local port {}", p));
        used.insert(p);
    }
    for (const auto& e : entries) {
        if (e.r->LocalPort != 0) continue;
        std::int64_t p = e.first;
        while (p < e.first + slotCount && used.contains(p)) ++p;
        if (p == e.first + slotCount) return fail("no local port available for L2TP");
        e.r->LocalPort = p;
        used.insert(p);
    }
    if (c.Rules) *c.Rules = std::move(rules);
    c.Nodes = std::move(nodes);
    return {};
}

std::uint32_t wirelessMark(std::string_view id) {
    return wirelessMarkClass + ((fnv1a32(id) & 0xfffu) << 12);
}

std::string wirelessNetwork(std::string_view text) { return fmt::format("ow{:08x}", fnv1a32(text)); }

std::string wirelessSectionSource(std::string_view section) { return "wifi:ap" + wirelessNetwork(section).substr(2); }

std::string wirelessSource(const wirelessRule& w) {
    return w.Section.empty() ? "wifi:" + w.ID : wirelessSectionSource(w.Section);
}

std::string accessSource(std::string_view source, const config& c) {
    if (!source.starts_with(wifiPrefix)) return std::string(source);
    std::string_view id = source.substr(wifiPrefix.size());
    for (const auto& w : c.Wireless)
        if (w.ID == id) return wirelessSource(w);
    return std::string(source);
}

void dropUnsubscribedNodes(config& c) {
    std::set<std::string_view> listed;
    for (const auto& s : c.Subscriptions) listed.insert(s.ID);
    std::erase_if(c.Nodes, [&](const node& n) { return !n.Subscription.empty() && !listed.contains(n.Subscription); });
}

void markMovedSubscriptions(std::vector<subscription>& next, const std::vector<subscription>& before) {
    std::map<std::string_view, std::string_view> urls;
    for (const subscription& s : before) urls.emplace(s.ID, s.URL);
    for (subscription& s : next)
        if (auto it = urls.find(s.ID); it != urls.end() && it->second != s.URL) s.Updated = 0;
}

std::set<std::string> changedAccessRules(const config& before, const config& after) {
    // What a running rule's own exit depends on; the rest (lists, DNS, ...)
    // can change under a draining rule.
    using reduced = std::tuple<std::string, std::string, std::string, bool, std::string, std::string, std::int64_t,
                               std::string, std::string, std::string, std::string>;
    auto reduce = [](const rule& r) {
        reduced k{r.Mode, r.Node, r.PreNode, r.Bypass, {}, {}, 0, {}, {}, {}, {}};
        if (r.Mode != "node" && r.Mode != "direct") {
            std::get<4>(k) = r.Network;
            std::get<5>(k) = r.Server;
            std::get<6>(k) = r.Port;
            std::get<7>(k) = r.Outbound;
            std::get<8>(k) = r.Username;
            std::get<9>(k) = r.Password;
            std::get<10>(k) = r.PSK;
        }
        return k;
    };
    // A source that has no selector cannot have a running rule.
    std::map<std::string, reduced> old;
    for (const auto& r : before.rules())
        if (auto s = selector(r.Source)) old[*s] = reduce(r);
    std::set<std::string> changed;
    for (const auto& r : after.rules()) {
        auto s = selector(r.Source);
        if (!s) continue;
        if (auto it = old.find(*s); it != old.end()) {
            if (it->second != reduce(r)) changed.insert(*s);
            old.erase(it);
        }
    }
    for (const auto& [s, _] : old) changed.insert(s);
    return changed;
}

}  // namespace ovelix::config
