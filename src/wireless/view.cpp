/*
 * Joins the UCI wireless and network configurations, the stored wireless rows and the running
 * hostapd state into one record, and maps that record and its parts to JSON. wirelessManagement
 * reads both UCI packages first and hands them to buildView, which works from its arguments and
 * runs no command itself. The running interfaces and their station counts are then added to the
 * result. The wifi-iface section name is the key that ties an access point to its interface and
 * its count.
 */
#include "wireless/view.h"

#include <algorithm>
#include <set>

#include "config/config_json.h"
#include "config/derived.h"
#include "runtime/wireless_ingress.h"
#include "system/command.h"

namespace ovelix::wireless {

// The pointer is unnamed and never read: its type alone selects the overload. The table is a
// function-local static, built once on the first call, so the returned reference stays valid for
// later callers.
const json::recordTable<radioEntry>& jsonTable(const radioEntry*) {
    static const auto t = json::makeTable<radioEntry>("wireless.radioEntry", {{
        json::member("band", &radioEntry::band),
        json::member("id", &radioEntry::id),
    }});
    return t;
}

const json::recordTable<bridgeEntry>& jsonTable(const bridgeEntry*) {
    static const auto t = json::makeTable<bridgeEntry>("wireless.bridgeEntry", {{
        json::member("device", &bridgeEntry::device),
        json::member("network", &bridgeEntry::network),
    }});
    return t;
}

const json::recordTable<apEntry>& jsonTable(const apEntry*) {
    // Entries are listed alphabetically, unlike the fields of the struct, so a new member belongs
    // at its place in the alphabet.
    static const auto t = json::makeTable<apEntry>("wireless.apEntry", {{
        json::member("bridge", &apEntry::bridge),
        json::member("encryption", &apEntry::encryption),
        json::member("radio", &apEntry::radio),
        json::member("section", &apEntry::section),
        json::member("source", &apEntry::source),
        json::member("ssid", &apEntry::ssid),
    }});
    return t;
}

const json::recordTable<viewConfig>& jsonTable(const viewConfig*) {
    static const auto t = json::makeTable<viewConfig>("wireless.viewConfig", {{
        json::member("wireless", &viewConfig::wireless),
    }});
    return t;
}

const json::recordTable<wirelessView>& jsonTable(const wirelessView*) {
    static const auto t = json::makeTable<wirelessView>("wireless.wirelessView", {{
        json::nullEmptyMember("aps", &wirelessView::aps),
        json::nullEmptyMember("bridges", &wirelessView::bridges),
        json::member("clients", &wirelessView::clients),
        json::member("config", &wirelessView::config),
        json::member("devices", &wirelessView::devices),
        json::nullEmptyMember("radios", &wirelessView::radios),
        json::member("revision", &wirelessView::revision),
    }});
    return t;
}

namespace {

// What counts of a get_clients reply: the number of members of clients.
struct clientsReply {
    // The values stay raw because only the size of the map is used; {"a":{},"b":{}} counts as two
    // stations.
    std::map<std::string, json::rawMessage> clients;
};

const json::recordTable<clientsReply>& jsonTable(const clientsReply*) {
    static const auto t = json::makeTable<clientsReply>("wireless.clientsReply", {{
        json::member("clients", &clientsReply::clients),
    }});
    return t;
}

// A name starting with "br-" counts even with no device section behind it, while any other name
// must be declared: "br-lan" passes with an empty set, "home" only when a bridge section supplies
// it.
struct bridgeNames {
    std::set<std::string> declared;  // device sections of type bridge
    bool counts(const std::string& device) const {
        return device.starts_with("br-") || declared.contains(device);
    }
};

}  // namespace

wirelessView buildView(const std::string& revision, const config::config& c, const uciConfig& wireless,
                       const uciConfig& network) {
    wirelessView v;
    v.revision = revision;
    bridgeNames bridges;
    for (std::string& name : bridgeDevices(network)) bridges.declared.insert(std::move(name));

    for (const auto& [name, s] : wireless) {
        std::string type = s.type();
        if (type == "wifi-device") {
            v.radios.push_back({name, s.text("band")});
            continue;
        }
        // Interfaces in another mode, such as "sta", are not access points and stay out of the
        // view.
        if (type != "wifi-iface" || s.text("mode") != "ap") continue;
        apEntry ap{name, s.text("ssid"), s.text("device"), config::wirelessSectionSource(name), {}, s.text("encryption")};
        // A later match overwrites an earlier one: with networks on br-lan and then br-guest, the
        // result is br-guest. A network whose device is no bridge leaves the previous match in
        // place.
        for (const std::string& net : s.values("network")) {
            std::string device = sectionOf(network, net).text("device");
            if (bridges.counts(device)) ap.bridge = std::move(device);
        }
        v.aps.push_back(std::move(ap));
    }
    // This pass does not depend on the access points, so a bridge that carries no wireless is
    // listed too, and a bridge used by two interfaces appears once for each.
    for (const auto& [name, s] : network) {
        if (s.type() != "interface") continue;
        std::string device = s.text("device");
        if (bridges.counts(device)) v.bridges.push_back({name, std::move(device)});
    }
    // Radios and access points are ordered by section name, but bridges by device rather than by
    // network.
    std::sort(v.radios.begin(), v.radios.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::sort(v.bridges.begin(), v.bridges.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
    std::sort(v.aps.begin(), v.aps.end(), [](const auto& a, const auto& b) { return a.section < b.section; });
    v.config.wireless = c.Wireless;
    return v;
}

Result<wirelessView> wirelessManagement(const std::string& revision, const config::config& c) {
    auto wireless = wirelessUCI("wireless");
    if (!wireless) return fail(wireless.error());
    auto network = wirelessUCI("network");
    if (!network) return fail(network.error());
    wirelessView v = buildView(revision, c, *wireless, *network);

    // The running state only leaves entries out when it cannot be read.
    auto devices = runtime::wirelessDevices();
    // Returning here leaves devices unset and clients empty, while everything taken from UCI is
    // still delivered.
    if (!devices) return v;
    for (const auto& [section, ifname] : *devices) {
        auto reply = system::command("", "ubus", {"call", "hostapd." + ifname, "get_clients"});
        if (!reply) continue;
        clientsReply decoded;
        // A failed call or an unreadable reply skips only this interface. Its section then has no
        // entry in clients, which differs from an entry of 0 for a readable reply with no
        // stations.
        if (!holdsObject(*reply) || !json::unmarshal(*reply, decoded)) continue;
        v.clients[section] = static_cast<std::int64_t>(decoded.clients.size());
    }
    // The move has to wait until after the loop, which iterates over this same map.
    v.devices = std::move(*devices);
    return v;
}

}  // namespace ovelix::wireless
