#include "runtime/policy.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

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
// typed record: keys match without regard to case, a wrong type fails. The
// entries of a dump carry the interface's name besides.
struct interfaceStatus {
    std::string interface;
    bool up = false;
    std::string l3_device;
    std::string proto;
};

const json::recordTable<interfaceStatus>& jsonTable(const interfaceStatus*) {
    static const auto t = json::makeTable<interfaceStatus>("runtime.interfaceStatus", {{
        json::member("interface", &interfaceStatus::interface),
        json::member("up", &interfaceStatus::up),
        json::member("l3_device", &interfaceStatus::l3_device),
        json::member("proto", &interfaceStatus::proto),
    }});
    return t;
}

struct interfaceDump {
    std::vector<json::rawMessage> interface;
};

const json::recordTable<interfaceDump>& jsonTable(const interfaceDump*) {
    static const auto t = json::makeTable<interfaceDump>("runtime.interfaceDump", {{
        json::member("interface", &interfaceDump::interface),
    }});
    return t;
}

// The device netifd reports for an interface, when it is one a PPP policy
// may route through.
std::string pppDevice(const interfaceStatus& status) {
    static const char* const pppProtocols[] = {"ppp", "l2tp", "pptp", "pppoe", "ov_l2tp"};
    bool pppProto = false;
    for (const char* p : pppProtocols) pppProto = pppProto || status.proto == p;
    if (!status.up || !config::validInterfaceName(status.l3_device) || !pppProto) return "";
    return status.l3_device;
}

// The device of one interface by its own status call.
std::string statusDevice(const std::string& network) {
    auto out = system::command("", "ubus", {"call", "network.interface." + network, "status"});
    if (!out) return "";
    interfaceStatus status;
    if (!json::unmarshal(*out, status)) return "";
    return pppDevice(status);
}

// Whether the kernel holds the policy's device route through `device` as
// refresh puts it: the table's default route of metric 10, straight out of
// that device. Unknown (a failed dump, no such device) counts as no.
bool routedThrough(const policy& p, const std::string& device, routePass& pass) {
    const bool v6 = p.family == "-6";
    auto& routes = v6 ? pass.routes6 : pass.routes4;
    bool& failed = v6 ? pass.routes6Failed : pass.routes4Failed;
    if (!routes && !failed) {
        auto read = defaultRoutes(v6 ? AF_INET6 : AF_INET);
        if (read) {
            routes = std::move(*read);
        } else {
            failed = true;
            logf("{}", read.error().text());
        }
    }
    if (!routes) return false;
    std::uint32_t table = 0;
    auto [end, ec] = std::from_chars(p.table.data(), p.table.data() + p.table.size(), table);
    if (ec != std::errc() || end != p.table.data() + p.table.size()) return false;
    auto index = pass.indexes.find(device);
    if (index == pass.indexes.end()) index = pass.indexes.emplace(device, int(::if_nametoindex(device.c_str()))).first;
    if (index->second == 0) return false;
    for (const defaultRoute& r : *routes)
        if (r.table == table && r.metric == std::uint32_t(config::pppDeviceMetric) && r.type == RTN_UNICAST &&
            !r.gateway && !r.multipath && r.device == index->second)
            return true;
    return false;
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

void refreshRoutes(std::vector<policy>& policies, routePass& pass) {
    for (auto& p : policies) {
        if (p.network.empty() || p.blockOnly) continue;
        const std::string device = currentDevice(p.network, pass);
        // In force already: nothing to delete, nothing to replace.
        if (!device.empty() && device == p.device && routedThrough(p, device, pass)) continue;
        if (auto done = p.refresh(device); !done) logf("{}", done.error().text());
    }
}

std::string currentDevice(const std::string& network) {
    if (auto nested = nestedPPTPState(network); !nested.device.empty()) return nested.device;
    return statusDevice(network);
}

// An entry that does not decode counts as an interface without a device.
std::optional<std::map<std::string, std::string>> netifdDevices() {
    auto out = system::command("", "ubus", {"call", "network.interface", "dump"});
    if (!out) return std::nullopt;
    interfaceDump dump;
    if (!json::unmarshal(*out, dump)) return std::nullopt;
    std::map<std::string, std::string> devices;
    for (const auto& raw : dump.interface) {
        interfaceStatus status;
        const bool decoded = bool(json::unmarshal(raw.bytes, status));
        if (status.interface.empty()) continue;
        devices.emplace(status.interface, decoded ? pppDevice(status) : "");
    }
    return devices;
}

std::string currentDevice(const std::string& network, const std::map<std::string, std::string>& netifd) {
    if (auto nested = nestedPPTPState(network); !nested.device.empty()) return nested.device;
    auto listed = netifd.find(network);
    return listed == netifd.end() ? "" : listed->second;
}

std::string currentDevice(const std::string& network, routePass& pass) {
    if (auto found = pass.devices.find(network); found != pass.devices.end()) return found->second;
    if (!pass.netifd && !pass.netifdFailed) {
        pass.netifd = netifdDevices();
        pass.netifdFailed = !pass.netifd;
    }
    std::string device = pass.netifd ? currentDevice(network, *pass.netifd) : currentDevice(network);
    pass.devices.emplace(network, device);
    return device;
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
