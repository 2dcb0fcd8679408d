#include "store/commit_section.h"

#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/outbound.h"
#include "config/validate.h"
#include "ppp/nested_access.h"
#include "ppp/ppp_staging.h"
#include "ppp/ppp_status.h"
#include "ppp/resolve_ppp.h"
#include "sources/share_link.h"
#include "store/probe.h"
#include "store/save_config.h"
#include "wireless/prepare.h"
#include "wireless/wireless_save.h"

namespace ovelix::store {

namespace {

constexpr const char* notImplemented = "not implemented";

commitHooks& hooks() {
    static commitHooks h;
    return h;
}

Status normalizeDestinationSets(config::config& next) {
    if (hooks().normalizeDestinationSets) return hooks().normalizeDestinationSets(next);
    for (const auto& set : next.RuleSets)
        if (!set.ContentUpload.empty() || set.Format == "srs") return fail(notImplemented);
    return {};
}

bool wirelessSection(std::string_view section) { return section.empty() || section == "wireless"; }

// Lookups of the stored records a candidate's records are merged with: the
// first of each key, as validation keeps keys unique.
template <class T, class Key>
std::map<std::string, const T*, std::less<>> byKey(const std::vector<T>& items, Key key) {
    std::map<std::string, const T*, std::less<>> out;
    for (const T& item : items)
        if (auto k = key(item)) out.emplace(std::move(*k), &item);
    return out;
}

template <class Map>
auto* findIn(const Map& m, std::string_view key) {
    auto found = m.find(key);
    return found == m.end() ? nullptr : found->second;
}

std::optional<std::string> selectorOf(const config::rule& r) {
    auto s = config::selector(r.Source);
    if (!s) return std::nullopt;
    return std::move(*s);
}

void mergeUsers(config::config& next, const config::config& current) {
    auto stored = byKey(current.Users, [](const config::forwardUser& u) { return std::optional(u.ID); });
    for (auto& u : next.Users) {
        if (!u.Password.empty()) continue;
        const config::forwardUser* old = findIn(stored, u.ID);
        u.Password = old ? old->Password : std::string();
    }
}

// The exit fields of a rule or node against those of its stored counterpart
// (an empty one when there is none). A pre-shared key is never taken over.
void mergeExit(config::rule& r, const config::rule& stored, bool partial) {
    if (r.Mode == "l2tp") r.Encryption.clear();
    else r.PSK.clear();
    r.Peer.clear();
    if (r.Mode == "l2tp") {
        const bool storedPSK = stored.Mode == "l2tp" && !stored.PSK.empty();
        if (storedPSK == !r.PSK.empty() && stored.LocalPort != 0) r.LocalPort = stored.LocalPort;
    }
    if (r.Mode != stored.Mode || r.Server != stored.Server) return;
    r.Peer = stored.Peer;
    // A whole configuration carries its PPP passwords itself: one sent
    // empty stays empty.
    if (r.Password.empty() && r.Username == stored.Username && (partial || !config::managedPPP(r)))
        r.Password = stored.Password;
}

// An sbp node's outbound: a share link becomes its outbound object; the
// result is checked and stored as compact JSON with sorted keys.
Status normalizeOutbound(config::node& n) {
    const std::string_view trimmed = unicode::trimSpace(n.Outbound);
    if (!trimmed.starts_with('{')) {
        auto link = sources::outboundURI(trimmed);
        if (link.outbound) n.Outbound = json::encode(json::Value(std::move(*link.outbound)));
    }
    auto parsed = config::parseOutbound(n.Outbound);
    if (!parsed) return fail(wrap(parsed.error(), fmt::format("node {}", quote(n.Name))));
    n.Outbound = json::encode(json::Value(std::move(*parsed)));
    return {};
}

Status mergeNodes(config::config& next, bool partial, const config::config& current) {
    auto stored = byKey(current.Nodes, [](const config::node& n) { return std::optional(n.ID); });
    std::set<std::string_view> subscriptions;
    for (const auto& s : next.Subscriptions) subscriptions.insert(s.ID);
    const config::node none;
    for (auto& n : next.Nodes) {
        const config::node* found = findIn(stored, n.ID);
        const config::node& old = found ? *found : none;
        n.Source.clear();
        n.Node = n.ID;
        // The interface does not send back which subscription a node came
        // from; it stays while the subscription does.
        if (n.Mode == "sbp" && n.Subscription.empty() && subscriptions.contains(old.Subscription))
            n.Subscription = old.Subscription;
        if (config::managedPPP(n)) {
            if (n.Network.empty()) n.Network = old.Network;
        } else {
            n.Network.clear();
        }
        if (n.Mode == "sbp") {
            if (n.Outbound.empty() && old.Mode == "sbp") n.Outbound = old.Outbound;
            if (auto ok = normalizeOutbound(n); !ok) return ok;
        }
        mergeExit(n, old, partial);
    }
    return {};
}

// The stored pre-node of a forward, as the pre-node checks count it.
std::string_view forwardPreNode(const config::forward& f) {
    return f.Bypass || f.Node.empty() ? std::string_view() : std::string_view(f.PreNode);
}

// A PPP node newly chosen as a pre-node must be connected.
Status checkPreNode(const config::config& next, std::string_view newID, std::string_view storedID) {
    if (newID == storedID) return {};
    const config::node* n = nullptr;
    for (const auto& candidate : next.Nodes)
        if (candidate.ID == newID) {
            n = &candidate;
            break;
        }
    if (!n || !config::managedPPP(*n)) return {};
    if (!pppConnected(config::nodeRule(*n))) return fail(fmt::format("前置 PPP {} 未连接", n->Name));
    return {};
}

}  // namespace

void setCommitHooks(commitHooks h) { hooks() = std::move(h); }

Status mergeStored(config::config& next, bool partial, const config::config& current) {
    mergeUsers(next, current);
    if (next.Rules) {
        auto stored = byKey(current.rules(), selectorOf);
        const config::rule none;
        for (auto& r : *next.Rules) {
            if (r.Mode != "node") r.Node.clear();
            const config::rule* old = nullptr;
            if (auto s = selectorOf(r)) old = findIn(stored, *s);
            mergeExit(r, old ? *old : none, partial);
        }
    }
    return mergeNodes(next, partial, current);
}

Status resolvePPPExits(config::config& next) {
    std::set<std::string> names;
    std::optional<ppp::protocolTable> protocols;
    // A lookup may take its whole time limit under the configuration lock:
    // a server named by many exits is looked up once.
    std::map<std::string, std::string, std::less<>> addresses;
    auto check = [&](config::rule& exit, const std::string& network) -> Status {
        if (!names.insert(network).second) return fail(fmt::format("duplicate PPP interface name: {}", network));
        const char* protocol = exit.Mode == "pptp" ? "pptp" : "ov_l2tp";
        if (!protocols) protocols = ppp::netifdProtocols();
        if (!protocols->contains(protocol))
            return fail(fmt::format(
                "netifd has not registered {}; install its dependencies and restart the network service", protocol));
        if (!exit.Peer.empty()) return {};
        auto known = addresses.find(exit.Server);
        if (known == addresses.end()) {
            auto address = ppp::resolvePPP(exit.Server);
            if (!address) return fail(address.error());
            known = addresses.emplace(exit.Server, std::move(*address)).first;
        }
        exit.Peer = known->second;
        return {};
    };
    if (next.Rules)
        for (auto& r : *next.Rules)
            if (config::managedPPP(r))
                if (auto ok = check(r, config::networkName(r)); !ok) return ok;
    for (auto& n : next.Nodes)
        if (config::managedPPP(n))
            if (auto ok = check(n, config::networkName(config::nodeRule(n))); !ok) return ok;
    return {};
}

Status prepareForwards(config::config& next, const config::config& current) {
    mergeUsers(next, current);
    return config::validate(next);
}

Status prepareConfig(config::config& next, bool partial, const config::config& current) {
    if (auto ok = mergeStored(next, partial, current); !ok) return ok;
    if (auto ok = config::assignL2TPPorts(next); !ok) return ok;
    if (auto ok = checkRemovedNodeReferences(current, next); !ok) return ok;
    if (auto ok = config::validate(next); !ok) return ok;
    return resolvePPPExits(next);
}

Status checkNewPreNodes(const config::config& current, const config::config& next) {
    const auto before = config::nestedBindings(current);
    for (const auto& [network, binding] : config::nestedBindings(next)) {
        auto old = before.find(network);
        if (old != before.end() && old->second.inner.Node == binding.inner.Node) continue;
        const ppp::pppStatusTable status = ppp::pppStatus(network);
        if (ppp::statusUp(status) || ppp::statusPending(status))
            return fail(fmt::format("内层连接 {} 仍在线或正在拨号，请先断开", network));
        if (binding.inner.Mode == "l2tp")
            if (auto other = ppp::accountInUse(next, binding.inner); !other.empty())
                return fail(fmt::format("同一服务器账号的连接 {} 仍在线，请使用独立的内层 L2TP 连接", other));
    }

    auto storedRules = byKey(current.rules(), selectorOf);
    for (const auto& r : next.rules()) {
        const config::rule* old = nullptr;
        if (auto s = selectorOf(r)) old = findIn(storedRules, *s);
        if (auto ok = checkPreNode(next, r.PreNode, old ? std::string_view(old->PreNode) : ""); !ok) return ok;
    }
    auto storedForwards = byKey(current.Forwards, [](const config::forward& f) { return std::optional(f.ID); });
    for (const auto& f : next.Forwards) {
        const config::forward* old = findIn(storedForwards, f.ID);
        if (auto ok = checkPreNode(next, forwardPreNode(f), old ? forwardPreNode(*old) : ""); !ok) return ok;
    }
    return {};
}

Status checkRemovedNodeReferences(const config::config& current, const config::config& next) {
    auto stored = byKey(current.Nodes, [](const config::node& n) { return std::optional(n.ID); });
    std::set<std::string_view> kept;
    for (const auto& n : next.Nodes) kept.insert(n.ID);
    auto check = [&](const std::string& id, auto label) -> Status {
        if (id.empty() || kept.contains(id)) return {};
        const config::node* gone = findIn(stored, id);
        if (!gone) return {};  // never existed: validation names it
        return fail(fmt::format("节点或连接 {} 正被{}使用，请先更换该规则的出口后再删除", quote(gone->Name), label()));
    };
    for (const auto& r : config::accessRules(next)) {
        auto label = [&] { return "访问控制 " + r.Source; };
        if (auto ok = check(r.Node, label); !ok) return ok;
        if (auto ok = check(r.PreNode, label); !ok) return ok;
    }
    for (const auto& f : next.Forwards) {
        auto label = [&] { return fmt::format("代理转发端口 {}", f.Port); };
        if (auto ok = check(f.Node, label); !ok) return ok;
        if (auto ok = check(f.PreNode, label); !ok) return ok;
    }
    return {};
}

Status prepareSection(config::config& next, std::string_view section, const config::config& current) {
    // The candidate is already a copy of its own (every list is held by
    // value); only the warning of the configuration it came from goes.
    next.recovery.clear();
    if (auto ok = normalizeDestinationSets(next); !ok) return ok;
    if (wirelessSection(section))
        if (auto ok = wireless::prepareWireless(next, current); !ok) return ok;
    if (section == "forwards" || section == "users") {
        if (auto ok = prepareForwards(next, current); !ok) return ok;
    } else {
        if (auto ok = prepareConfig(next, !section.empty(), current); !ok) return ok;
    }
    return checkNewPreNodes(current, next);
}

Status commitSection(config::config& next, std::string_view section, const config::config& current) {
    if (auto ok = prepareSection(next, section, current); !ok) return ok;
    // The save pipeline assigns the ports of the configuration it replaces
    // in place; that is done on a copy here.
    config::config stored = config::clone(current);
    if (wirelessSection(section)) return wireless::saveWirelessConfig(stored, next);
    return saveConfig(stored, next);
}

}  // namespace ovelix::store
