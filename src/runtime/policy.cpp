#include "runtime/policy.h"

#include <charconv>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/unicode.h"
#include "system/command.h"
#include "config/derived.h"
#include "config/init.h"
#include "config/mark_plan.h"
#include "runtime/nested_pptp.h"

namespace ovelix::runtime {

namespace {

std::string hexMark(std::uint32_t mark) { return fmt::format("0x{:x}", mark); }

Result<std::string> ip(const std::string& family, std::vector<std::string> args) {
    args.insert(args.begin(), family);
    return system::command("", "ip", args);
}

// The route every table of a policy keeps: a local route for tproxy tables, a
// blackhole for PPP tables so that nothing leaks while the tunnel is down.
std::vector<std::string> baseRoute(const policy& p) {
    if (p.network.empty()) return {"local", p.prefix, "dev", "lo", "table", p.table};
    return {"blackhole", p.prefix, "table", p.table, "metric", std::to_string(config::blackholeMetric)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The members of netifd's interface status that matter here, decoded as a
// typed record: keys match without regard to case, a wrong type fails.
struct interfaceStatus {
    bool up = false;
    std::string l3_device;
    std::string proto;
};

const json::recordTable<interfaceStatus>& jsonTable(const interfaceStatus*) {
    static const auto t = json::makeTable<interfaceStatus>("runtime.interfaceStatus", {{
        json::member("up", &interfaceStatus::up),
        json::member("l3_device", &interfaceStatus::l3_device),
        json::member("proto", &interfaceStatus::proto),
    }});
    return t;
}

}  // namespace

std::vector<policy> markedPPPPolicies(std::uint32_t mark, int table, int pref, const config::rule& r) {
    std::string network = config::networkName(r);
    policy v4{"-4", hexMark(mark), std::to_string(table), std::to_string(pref), "0.0.0.0/0", network, "", false};
    policy v6{"-6", hexMark(mark), std::to_string(table), std::to_string(pref), "::/0", network, "", !r.IPv6};
    return {v4, v6};
}

std::vector<policy> accessPolicies(int slot, const config::rule& r, const std::optional<config::rule>& preNode) {
    std::vector<policy> out;
    if (!config::transparentAccess(r)) return out;
    auto sel = config::selector(r.Source);
    std::string s = sel ? *sel : std::string();
    std::string mark = hexMark(config::mark(slot));
    std::string table = std::to_string(config::markTable(slot));
    std::string pref = std::to_string(config::markPreference(slot));
    if (!s.starts_with("ip6 ")) out.push_back({"-4", mark, table, pref, "0.0.0.0/0", "", "", false});
    if (!s.starts_with("ip ") && (!config::ppp(r) || r.IPv6)) out.push_back({"-6", mark, table, pref, "::/0", "", "", false});
    const config::rule* exit = nullptr;
    if (config::ppp(r)) {
        exit = &r;
    } else if ((r.Mode == "socks" || r.Mode == "sbp") && preNode && config::managedPPP(*preNode)) {
        exit = &*preNode;
    }
    if (exit) {
        auto more = markedPPPPolicies(config::pppAccessMark(slot), config::pppAccessTable(slot),
                                      config::pppAccessPreference(slot), *exit);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::vector<policy> forwardPolicies(int slot, const config::forward& f, const std::optional<config::node>& n,
                                    const std::optional<config::node>& preNode) {
    if (f.Bypass || f.Node.empty() || !n || f.Disabled) return {};
    const config::node* exit = &*n;
    if (n->Mode == "socks" || n->Mode == "sbp") {
        if (!preNode) return {};
        exit = &*preNode;
    }
    if (exit->Mode != "pptp" && exit->Mode != "l2tp") return {};
    config::rule r = config::nodeRule(*exit);
    r.Node = exit->ID;
    return markedPPPPolicies(config::forwardMark(slot), config::forwardTable(slot), config::forwardPreference(slot), r);
}

Status policy::available() const {
    auto rules = ip(family, {"rule", "show"});
    if (!rules) return fail(rules.error());
    if (rules->find("lookup " + table) != std::string::npos || rules->find("fwmark " + mark) != std::string::npos ||
        ("\n" + *rules).find("\n" + pref + ":") != std::string::npos) {
        return fail(errorf("routing slot {} is already in use", table));
    }
    auto routes = ip(family, {"route", "show", "table", table});
    if (routes && !unicode::trimSpace(*routes).empty()) return fail(errorf("routing table {} is already in use", table));
    return {};
}

Result<std::function<void()>> policy::install() const {
    if (auto free = available(); !free) return fail(free.error());
    auto base = baseRoute(*this);
    if (auto added = ip(family, concat({"route", "add"}, base)); !added) return fail(added.error());
    if (auto added = ip(family, {"rule", "add", "pref", pref, "fwmark", mark, "lookup", table}); !added) {
        if (auto undone = ip(family, concat({"route", "del"}, base)); !undone) logf("{}", undone.error().text());
        return fail(added.error());
    }
    policy self = *this;
    return std::function<void()>([self] { self.remove(); });
}

void policy::remove() const {
    (void)ip(family, {"rule", "del", "pref", pref, "fwmark", mark, "lookup", table});
    (void)ip(family, concat({"route", "del"}, baseRoute(*this)));
}

Status policy::refresh(const std::string& next) {
    std::vector<std::string> route = {"default", "table", table, "metric", std::to_string(config::pppDeviceMetric)};
    if (!device.empty() && device != next) {
        (void)ip(family, concat(concat({"route", "del"}, route), {"dev", device}));
        device.clear();
    }
    if (!next.empty()) {
        auto replaced = ip(family, concat(concat({"route", "replace"}, route), {"dev", next}));
        if (!replaced) return fail(replaced.error());
        device = next;
    }
    return {};
}

void refreshRoutes(std::vector<policy>& policies, std::map<std::string, std::string>& cache) {
    for (auto& p : policies) {
        if (p.network.empty() || p.blockOnly) continue;
        auto found = cache.find(p.network);
        if (found == cache.end()) found = cache.emplace(p.network, currentDevice(p.network)).first;
        if (auto done = p.refresh(found->second); !done) logf("{}", done.error().text());
    }
}

std::string currentDevice(const std::string& network) {
    if (auto nested = nestedPPTPState(network); !nested.device.empty()) return nested.device;
    auto out = system::command("", "ubus", {"call", "network.interface." + network, "status"});
    if (!out) return "";
    interfaceStatus status;
    if (!json::unmarshal(*out, status)) return "";
    static const char* const pppProtocols[] = {"ppp", "l2tp", "pptp", "pppoe", "ov_l2tp"};
    bool pppProto = false;
    for (const char* p : pppProtocols) pppProto = pppProto || status.proto == p;
    if (!status.up || !config::validInterfaceName(status.l3_device) || !pppProto) return "";
    return status.l3_device;
}

std::vector<ruleLookup> ruleLookups(std::string_view listing) {
    auto number = [](std::string_view w) -> std::optional<int> {
        int n = 0;
        auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
        if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
        return n;
    };
    std::vector<ruleLookup> out;
    while (!listing.empty()) {
        auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto pref = number(line.substr(0, colon));
        auto words = fields(line.substr(colon + 1));
        std::optional<int> table;
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "lookup" || words[i] == "table") table = number(words[i + 1]);
        if (pref && table) out.push_back({*pref, *table});
    }
    return out;
}

bool tunnelUsedByRoutingPolicy(const std::string& network) {
    std::string device = currentDevice(network);
    if (device.empty()) return false;
    for (const char* family : {"-4", "-6"}) {
        auto out = ip(family, {"route", "show", "table", "all", "dev", device});
        if (!out) return true;
        auto words = fields(*out);
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != "table") continue;
            long n = 0;
            auto w = words[i + 1];
            auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
            if (ec != std::errc() || p != w.data() + w.size()) continue;
            for (long base : {47000L, 48000L, 49000L, 50000L}) {
                if (n - base >= 0 && n - base < config::slotCount) return true;
            }
        }
    }
    return false;
}

}  // namespace ovelix::runtime
