/*
 * Builds an nft script that marks packets at the ingress of wireless interfaces and loads it again
 * only when needed. refreshWirelessIngress drives one pass: wirelessIngress renders the text from
 * the rules and the running devices, wirelessBindings reads the bound names back out of that text
 * and looks up their indexes, and applyWirelessIngress loads it. The caller's wirelessApplied
 * carries the last loaded state from pass to pass.
 */
#include "runtime/wireless_ingress.h"

#include <set>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/quote.h"
#include "system/command.h"
#include "config/init.h"
#include "config/derived.h"
#include "runtime/net_device.h"

namespace ovelix::runtime {

namespace {

// The parts of the network.wireless status reply that matter here: radio ->
// {"interfaces": [{"section", "ifname"}]}.
struct wirelessInterface {
    std::string section;
    std::string ifname;
};
struct wirelessRadio {
    std::vector<wirelessInterface> interfaces;
};

// The unnamed pointer parameter only selects the overload by record type. The table is built once,
// on the first call.
const json::recordTable<wirelessInterface>& jsonTable(const wirelessInterface*) {
    static const auto t = json::makeTable<wirelessInterface>("runtime.wirelessInterface", {{
        json::member("section", &wirelessInterface::section),
        json::member("ifname", &wirelessInterface::ifname),
    }});
    return t;
}

const json::recordTable<wirelessRadio>& jsonTable(const wirelessRadio*) {
    static const auto t = json::makeTable<wirelessRadio>("runtime.wirelessRadio", {{
        json::member("interfaces", &wirelessRadio::interfaces),
    }});
    return t;
}

}  // namespace

Result<std::map<std::string, std::string>> wirelessDevices() {
    auto reply = system::command("", "ubus", {"call", "network.wireless", "status"});
    if (!reply) return fail(reply.error());
    std::map<std::string, wirelessRadio> radios;
    if (auto decoded = json::unmarshal(*reply, radios); !decoded) return fail(decoded.error());
    std::map<std::string, std::string> devices;
    for (auto& [name, radio] : radios)  // bytewise order of the radio names
        for (auto& w : radio.interfaces)
            // The name is checked before it becomes part of a path.
            if (config::validInterfaceName(w.ifname) && deviceExists(w.ifname)) devices[w.section] = std::move(w.ifname);
    return devices;
}

Result<std::string> wirelessIngress(const config::config& c) {
    if (c.Disabled) return std::string();
    // The set holds views, so the Source texts must outlive the loop below that looks them up.
    std::set<std::string_view> sources;
    for (const config::rule& r : c.rules())
        if (r.Source.starts_with("wifi:")) sources.insert(r.Source);
    if (sources.empty()) return std::string();
    auto devices = wirelessDevices();
    if (!devices) return fail(devices.error());
    std::string out = fmt::format("add table netdev {}\n", wirelessTable);
    // The fixed order gives the same text for the same input, which refreshWirelessIngress relies
    // on when it compares texts.
    for (const auto& [section, ifname] : *devices) {  // bytewise order of the section names
        std::string source = config::wirelessSectionSource(section);
        if (!sources.contains(source)) continue;
        // Every entry of sources starts with "wifi:", so dropping 5 characters leaves the id:
        // "wifi:abc" gives "abc".
        std::string id = source.substr(5);
        std::string chain = config::wirelessNetwork(id);
        out += fmt::format(
            "add chain netdev {} {} {{ type filter hook ingress device {} priority -500; policy accept; }}\n",
            wirelessTable, chain, quote(ifname));
        // Frames of other types, ARP for one, pass unmarked under the chain's accept policy.
        out += fmt::format("add rule netdev {} {} ether type {{ ip, ip6 }} counter meta mark set {:#x}\n",
                           wirelessTable, chain, config::wirelessMark(id));
    }
    return out;
}

// nft applies a batch as one transaction, so the old table gives way to the new one without a gap.
// Deleting a table that does not exist would fail the whole batch, hence the listing first.
std::string wirelessIngressBatch(std::string_view text) {
    // Any failure of the listing counts as an absent table.
    if (system::command("", "nft", {"list", "table", "netdev", std::string(wirelessTable)}))
        return fmt::format("delete table netdev {}\n{}", wirelessTable, text);
    return std::string(text);
}

Status applyWirelessIngress(std::string_view text) {
    std::string batch = wirelessIngressBatch(text);
    if (batch.empty()) return {};
    auto loaded = system::command(batch, "nft", {"-f", "-"});
    if (!loaded) return fail(loaded.error());
    return {};
}

std::map<std::string, int> wirelessBindings(std::string_view text) {
    static constexpr std::string_view marker = " hook ingress device \"";
    std::map<std::string, int> out;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at)) {
        at += marker.size();
        std::size_t end = text.find('"', at);
        if (end == std::string_view::npos) break;
        std::string name(text.substr(at, end - at));
        // The name becomes part of a path.
        if (config::validInterfaceName(name)) out[name] = deviceIndex(name);
        // The search resumes at the closing quote, so the next match is a later chain's device.
        at = end;
    }
    return out;
}

std::optional<Error> refreshWirelessIngress(const config::config& c, wirelessApplied& wirelessNFT) {
    auto text = wirelessIngress(c);
    if (!text) return text.error();
    // Read before the load: a device re-created after this read shows as a
    // changed index at the next pass, never as a missed one.
    auto indexes = wirelessBindings(*text);
    // The text alone would miss a re-created device: the same name with index 12 at the last load
    // and 15 now means that a load is due.
    if (*text == wirelessNFT.text && indexes == wirelessNFT.indexes) return std::nullopt;
    if (auto applied = applyWirelessIngress(*text); !applied) return applied.error();
    // Stored only after a successful load, so a failed one is tried again at the next pass.
    wirelessNFT = {std::move(*text), std::move(indexes)};
    return std::nullopt;
}

}  // namespace ovelix::runtime
