#include "runtime/lan_sets.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/json_record.h"
#include "base/netaddr.h"
#include "system/command.h"
#include "config/init.h"
#include "render/nft_rules.h"
#include "config/destination_sets.h"
#include "runtime/net_device.h"

namespace ovelix::runtime {

namespace {

// The parts of `ip -j` replies that matter here.
struct linkEntry {
    std::string ifname;
};
struct routeEntry {
    std::string dst;
    std::string gateway;
    std::string type;
};

const json::recordTable<linkEntry>& jsonTable(const linkEntry*) {
    static const auto t = json::makeTable<linkEntry>("runtime.linkEntry", {{
        json::member("ifname", &linkEntry::ifname),
    }});
    return t;
}

const json::recordTable<routeEntry>& jsonTable(const routeEntry*) {
    static const auto t = json::makeTable<routeEntry>("runtime.routeEntry", {{
        json::member("dst", &routeEntry::dst),
        json::member("gateway", &routeEntry::gateway),
        json::member("type", &routeEntry::type),
    }});
    return t;
}

Result<std::vector<std::string>> bridges() {
    auto reply = system::command("", "ip", {"-j", "link", "show", "type", "bridge"});
    if (!reply) return fail(reply.error());
    std::vector<linkEntry> links;
    if (auto decoded = json::unmarshal(*reply, links); !decoded) return fail(decoded.error());
    std::vector<std::string> names;
    for (auto& link : links) names.push_back(std::move(link.ifname));
    return names;
}

void appendOnce(std::vector<std::string>& devices, std::string name) {
    if (std::ranges::find(devices, name) == devices.end()) devices.push_back(std::move(name));
}

}  // namespace

Result<std::vector<std::string>> lanDevices(const config::config& c) {
    std::vector<std::string> devices{c.LAN};
    bool wirelessSource =
        std::ranges::any_of(c.rules(), [](const config::rule& r) { return r.Source.starts_with("wifi:"); });
    if (wirelessSource) {
        auto names = bridges();
        if (!names) return fail(names.error());
        for (auto& name : *names)
            if (config::validInterfaceName(name)) appendOnce(devices, std::move(name));
    }
    for (const config::wirelessRule& w : c.Wireless)
        if (config::validInterfaceName(w.Bridge) && std::ranges::find(devices, w.Bridge) == devices.end() &&
            deviceExists(w.Bridge))
            devices.push_back(w.Bridge);
    return devices;
}

Result<std::string> lanSets(const config::config& c) {
    auto devices = lanDevices(c);
    if (!devices) return fail(devices.error());
    return lanSets(*devices);
}

Result<std::string> lanSets(const std::vector<std::string>& devices) {
    std::string out;
    for (bool v4 : {true, false}) {
        std::vector<std::string> prefixes;
        for (const std::string& device : devices) {
            auto reply = system::command("", "ip", {v4 ? "-4" : "-6", "-j", "route", "show", "dev", device});
            if (!reply) return fail(reply.error());
            std::vector<routeEntry> routes;
            if (auto decoded = json::unmarshal(*reply, routes); !decoded) return fail(decoded.error());
            for (const routeEntry& route : routes) {
                if (!route.gateway.empty() || (!route.type.empty() && route.type != "unicast")) continue;
                auto prefix = config::destinationCIDR(route.dst);
                // The default route (length 0) never belongs to the LAN.
                if (!prefix || prefix->bits < 1 || prefix->addr.is4() != v4) continue;
                prefixes.push_back(prefix->str());
            }
        }
        std::ranges::sort(prefixes);
        prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
        std::string_view set = v4 ? lanSet4 : lanSet6;
        out += fmt::format("flush set inet {} {}\n", render::nftTable, set);
        if (!prefixes.empty())
            out += fmt::format("add element inet {} {} {{ {} }}\n", render::nftTable, set, fmt::join(prefixes, ", "));
    }
    return out;
}

std::optional<Error> refreshLanSets(const config::config& c, std::string& sets) {
    auto text = lanSets(c);
    if (!text || *text == sets) return std::nullopt;
    auto loaded = system::command(*text, "nft", {"-f", "-"});
    if (!loaded) return loaded.error();
    sets = std::move(*text);
    return std::nullopt;
}

}  // namespace ovelix::runtime
