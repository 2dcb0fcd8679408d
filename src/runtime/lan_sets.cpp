#include "runtime/lan_sets.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/netaddr.h"
#include "config/command.h"
#include "render/nft_rules.h"
#include "render/rule_sets.h"

namespace ovelix::runtime {

namespace {

bool validDeviceName(std::string_view s) {
    if (s.empty() || s.size() > 15) return false;
    return std::ranges::all_of(s, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

bool deviceExists(std::string_view name) {
    struct stat st{};
    return ::stat(fmt::format("/sys/class/net/{}", name).c_str(), &st) == 0;
}

// The kind of a JSON value as encoding/json's type errors name it.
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
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The text members of one reply record, decoded the way encoding/json fills
// a struct of string fields: keys matched exactly, else without regard to
// case; null or a missing key leaves the field empty; other keys ignored.
Result<std::vector<std::string>> textFields(const json::Value& element, std::string_view goType,
                                            const std::vector<std::string_view>& keys) {
    std::vector<std::string> out(keys.size());
    if (element.isNull()) return out;
    if (!element.isObject())
        return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", kindName(element), goType));
    const json::Object& o = element.asObject();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const json::Value* v = element.find(keys[i]);
        if (!v) {
            for (const auto& [k, value] : o)
                if (sameFolded(k, keys[i])) v = &value;
        }
        if (!v || v->isNull()) continue;
        if (!v->isString()) {
            std::string_view structName = goType.substr(goType.find('.') + 1);
            return fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                                    kindName(*v), structName, keys[i]));
        }
        out[i] = v->asString();
    }
    return out;
}

// A JSON array of records with the given text members.
Result<std::vector<std::vector<std::string>>> decodeRecords(std::string_view reply, std::string_view goType,
                                                            const std::vector<std::string_view>& keys) {
    auto doc = json::parse(reply);
    if (!doc) return fail(doc.error());
    std::vector<std::vector<std::string>> out;
    if (doc->isNull()) return out;
    if (!doc->isArray())
        return fail(fmt::format("json: cannot unmarshal {} into Go value of type []{}", kindName(*doc), goType));
    for (const json::Value& element : doc->asArray()) {
        auto fields = textFields(element, goType, keys);
        if (!fields) return fail(fields.error());
        out.push_back(std::move(*fields));
    }
    return out;
}

Result<std::vector<std::string>> bridges() {
    auto reply = config::command("", "ip", {"-j", "link", "show", "type", "bridge"});
    if (!reply) return fail(reply.error());
    auto links = decodeRecords(*reply, "runtime.link", {"ifname"});
    if (!links) return fail(links.error());
    std::vector<std::string> names;
    for (auto& link : *links) names.push_back(std::move(link[0]));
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
            if (validDeviceName(name)) appendOnce(devices, std::move(name));
    }
    for (const config::wirelessRule& w : c.Wireless)
        if (validDeviceName(w.Bridge) && std::ranges::find(devices, w.Bridge) == devices.end() &&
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
            auto reply = config::command("", "ip", {v4 ? "-4" : "-6", "-j", "route", "show", "dev", device});
            if (!reply) return fail(reply.error());
            auto routes = decodeRecords(*reply, "runtime.route", {"dst", "gateway", "type"});
            if (!routes) return fail(routes.error());
            for (const auto& route : *routes) {
                const std::string& dst = route[0];
                const std::string& gateway = route[1];
                const std::string& type = route[2];
                if (!gateway.empty() || (!type.empty() && type != "unicast")) continue;
                auto prefix = render::destinationCIDR(dst);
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
    auto loaded = config::command(*text, "nft", {"-f", "-"});
    if (!loaded) return loaded.error();
    sets = std::move(*text);
    return std::nullopt;
}

}  // namespace ovelix::runtime
