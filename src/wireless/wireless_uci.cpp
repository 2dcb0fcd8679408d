/*
 * Asks ubus for a UCI configuration and turns its JSON reply into a map of sections that callers
 * then query. wirelessUCI runs the command and hands the output to decodeUCIReply, which moves
 * each decoded option map into a wirelessSection. The option readers report no error: a value of
 * the wrong kind reads as empty.
 */
#include "wireless/wireless_uci.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/unicode.h"
#include "system/command.h"

namespace ovelix::wireless {

namespace {

struct uciReply {
    std::map<std::string, std::map<std::string, json::Value>> values;
};

const json::recordTable<uciReply>& jsonTable(const uciReply*) {
    static const auto t = json::makeTable<uciReply>("wireless.uciReply", {{
        json::member("values", &uciReply::values),
    }});
    return t;
}

// Only ENOENT counts as missing; after any other stat failure wirelessUCI still asks ubus.
bool missingFile(const char* path) {
    struct stat st{};
    return ::stat(path, &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string wirelessSection::text(std::string_view option) const {
    auto it = options.find(std::string(option));
    if (it == options.end() || !it->second.isString()) return {};
    return it->second.asString();
}

std::vector<std::string> wirelessSection::values(std::string_view option) const {
    auto it = options.find(std::string(option));
    if (it == options.end()) return {};
    if (it->second.isArray()) {
        std::vector<std::string> out;
        for (const json::Value& v : it->second.asArray()) {
            // One element that is not a string also discards those already collected: ["a", 1]
            // gives an empty list, not "a" alone.
            if (!v.isString()) return {};  // not a list of strings: read as text, which is empty
            out.push_back(v.asString());
        }
        return out;
    }
    std::vector<std::string> out;
    if (!it->second.isString()) return out;
    for (std::string_view word : unicode::fields(it->second.asString())) out.emplace_back(word);
    return out;
}

Result<uciConfig> decodeUCIReply(std::string_view reply) {
    uciReply decoded;
    if (auto st = json::unmarshal(reply, decoded); !st) return fail(st.error());
    uciConfig out;
    for (auto& [name, options] : decoded.values) out[name].options = std::move(options);
    return out;
}

Result<uciConfig> wirelessUCI(std::string_view name) {
    if (name == "wireless" && missingFile(wirelessConfigPath)) return uciConfig{};
    // Doubled braces are fmt's escape for literal ones and encodeString adds the quotes, so
    // network becomes {"config":"network"}.
    auto reply = system::command("", "ubus", {"call", "uci", "get", fmt::format("{{\"config\":{}}}", json::encodeString(name))});
    if (!reply) return fail(fmt::format("无法读取 {} 配置", name));
    return decodeUCIReply(*reply);
}

std::vector<std::string> bridgeDevices(const uciConfig& network) {
    std::vector<std::string> out;
    for (const auto& [name, s] : network)
        if (s.type() == "device" && s.text("type") == "bridge") {
            std::string device = s.text("name");
            // A device section without a name makes no device.
            if (!device.empty()) out.push_back(std::move(device));
        }
    return out;
}

// Looks no further than the first character after white space: " {" passes, while "[1]" and blank
// text do not.
bool holdsObject(std::string_view text) {
    auto at = text.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && text[at] == '{';
}

const wirelessSection& sectionOf(const uciConfig& c, const std::string& name) {
    // Static, so the reference returned for a missing name stays valid; one to a found section
    // lives only as long as its entry in c.
    static const wirelessSection none;
    auto it = c.find(name);
    return it == c.end() ? none : it->second;
}

}  // namespace ovelix::wireless
