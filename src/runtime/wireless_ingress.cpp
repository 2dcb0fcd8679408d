#include "runtime/wireless_ingress.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/quote.h"
#include "config/command.h"
#include "config/derived.h"

namespace ovelix::runtime {

namespace {

bool validInterfaceName(std::string_view s) {
    if (s.empty() || s.size() > 15) return false;
    return std::ranges::all_of(s, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

bool interfaceExists(std::string_view name) {
    struct stat st{};
    return ::stat(fmt::format("/sys/class/net/{}", name).c_str(), &st) == 0;
}

std::string_view kindName(const json::Value& v) {
    if (v.isObject()) return "object";
    if (v.isArray()) return "array";
    if (v.isString()) return "string";
    if (v.isNumber()) return "number";
    if (v.isBool()) return "bool";
    return "null";
}

bool sameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A member of a reply object as encoding/json finds a struct field's key:
// the exact key, else one equal without regard to case.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (const json::Value* v = object.find(key)) return v;
    for (const auto& [k, v] : object.asObject())
        if (sameFolded(k, key)) return &v;
    return nullptr;
}

Error typeError(const json::Value& v, std::string_view target) {
    return errorf("json: cannot unmarshal {} into {}", kindName(v), target);
}

struct wirelessInterface {
    std::string section;
    std::string ifname;
};

// The reply of network.wireless status: radio -> {"interfaces": [{"section",
// "ifname"}]}, other keys ignored; null stands for an empty value anywhere.
// Radios are visited in bytewise order of their names.
Result<std::vector<wirelessInterface>> decodeWirelessStatus(std::string_view reply) {
    auto doc = json::parse(reply);
    if (!doc) return fail(doc.error());
    std::vector<wirelessInterface> out;
    if (doc->isNull()) return out;
    if (!doc->isObject()) return fail(typeError(*doc, "Go value of type map[string]runtime.wirelessRadio"));
    for (const auto& [radio, status] : doc->asObject()) {
        if (status.isNull()) continue;
        if (!status.isObject()) return fail(typeError(status, "Go value of type runtime.wirelessRadio"));
        const json::Value* interfaces = member(status, "interfaces");
        if (!interfaces || interfaces->isNull()) continue;
        if (!interfaces->isArray())
            return fail(typeError(*interfaces,
                                  "Go struct field wirelessRadio.interfaces of type []runtime.wirelessInterface"));
        for (const json::Value& entry : interfaces->asArray()) {
            wirelessInterface w;
            if (entry.isNull()) {
                out.push_back(std::move(w));
                continue;
            }
            if (!entry.isObject()) return fail(typeError(entry, "Go value of type runtime.wirelessInterface"));
            for (auto [key, target] : {std::pair{"section", &w.section}, std::pair{"ifname", &w.ifname}}) {
                const json::Value* v = member(entry, key);
                if (!v || v->isNull()) continue;
                if (!v->isString())
                    return fail(typeError(
                        *v, fmt::format("Go struct field wirelessInterface.interfaces.{} of type string", key)));
                *target = v->asString();
            }
            out.push_back(std::move(w));
        }
    }
    return out;
}

}  // namespace

Result<std::map<std::string, std::string>> wirelessDevices() {
    auto reply = config::command("", "ubus", {"call", "network.wireless", "status"});
    if (!reply) return fail(reply.error());
    auto interfaces = decodeWirelessStatus(*reply);
    if (!interfaces) return fail(interfaces.error());
    std::map<std::string, std::string> devices;
    for (auto& w : *interfaces)
        // The name is checked before it becomes part of a path.
        if (validInterfaceName(w.ifname) && interfaceExists(w.ifname)) devices[w.section] = std::move(w.ifname);
    return devices;
}

Result<std::string> wirelessIngress(const config::config& c) {
    if (c.Disabled) return std::string();
    std::set<std::string_view> sources;
    for (const config::rule& r : c.rules())
        if (r.Source.starts_with("wifi:")) sources.insert(r.Source);
    if (sources.empty()) return std::string();
    auto devices = wirelessDevices();
    if (!devices) return fail(devices.error());
    std::string out = fmt::format("add table netdev {}\n", wirelessTable);
    for (const auto& [section, ifname] : *devices) {  // bytewise order of the section names
        std::string source = "wifi:ap" + config::wirelessNetwork(section).substr(2);
        if (!sources.contains(source)) continue;
        std::string id = source.substr(5);
        std::string chain = config::wirelessNetwork(id);
        out += fmt::format(
            "add chain netdev {} {} {{ type filter hook ingress device {} priority -500; policy accept; }}\n",
            wirelessTable, chain, quote(ifname));
        out += fmt::format("add rule netdev {} {} ether type {{ ip, ip6 }} counter meta mark set {:#x}\n",
                           wirelessTable, chain, config::wirelessMark(id));
    }
    return out;
}

std::string wirelessIngressBatch(std::string_view text) {
    // Any failure of the listing counts as an absent table.
    if (config::command("", "nft", {"list", "table", "netdev", std::string(wirelessTable)}))
        return fmt::format("delete table netdev {}\n{}", wirelessTable, text);
    return std::string(text);
}

Status applyWirelessIngress(std::string_view text) {
    std::string batch = wirelessIngressBatch(text);
    if (batch.empty()) return {};
    auto loaded = config::command(batch, "nft", {"-f", "-"});
    if (!loaded) return fail(loaded.error());
    return {};
}

std::optional<Error> refreshWirelessIngress(const config::config& c, std::string& wirelessNFT) {
    auto text = wirelessIngress(c);
    if (!text) return text.error();
    if (*text == wirelessNFT) return std::nullopt;
    if (auto applied = applyWirelessIngress(*text); !applied) return applied.error();
    wirelessNFT = std::move(*text);
    return std::nullopt;
}

}  // namespace ovelix::runtime
