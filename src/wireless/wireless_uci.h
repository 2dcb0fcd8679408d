// The router's UCI configurations as the wireless management reads them:
// through the ubus `uci` object, one section a map from option name to the
// option's JSON value, and the two ways of reading an option.
//
// Module floor 7 (src/wireless): includes config, runtime, ppp and below;
// store, api and cli call it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace ovelix::wireless {

inline constexpr const char* wirelessConfigPath = "/etc/config/wireless";

// One UCI section exactly as `ubus call uci get` returns it: a string for a
// plain option, an array of strings for a list option, and meta keys that
// begin with a dot (".type" holds the section type). A missing section reads
// as an empty one.
struct wirelessSection {
    std::map<std::string, json::Value> options;

    // The option's value when it is a JSON string; otherwise (missing, a
    // list, anything else) the empty text.
    std::string text(std::string_view option) const;
    // The option as a list: an array of strings as it is; otherwise the
    // option's text split at runs of white space.
    std::vector<std::string> values(std::string_view option) const;
    // The section type (".type").
    std::string type() const { return text(".type"); }

    friend bool operator==(const wirelessSection&, const wirelessSection&) = default;
};

// One UCI configuration: section name -> section.
using uciConfig = std::map<std::string, wirelessSection>;

// The reply of `ubus call uci get` decoded: its member values.
Result<uciConfig> decodeUCIReply(std::string_view reply);

// One UCI configuration by name ("wireless", "network", "dhcp", "firewall").
// A router without /etc/config/wireless has no wireless sections (no error).
// A failing ubus call gives "无法读取 <name> 配置".
Result<uciConfig> wirelessUCI(std::string_view name);

// A missing section reads as an empty one.
const wirelessSection& sectionOf(const uciConfig& c, const std::string& name);

// The text holds a JSON object (once it decodes, only that): what a reply of
// hostapd must be before its members count.
bool holdsObject(std::string_view text);

// The bridge devices that UCI network declares: the option name of every
// "device" section of type bridge.
std::vector<std::string> bridgeDevices(const uciConfig& network);

}  // namespace ovelix::wireless

namespace ovelix::json {

// A section inside a record (the running options of a radio or interface):
// decoded and written as the option map it is.
template <>
struct codec<wireless::wirelessSection> {
    using options = std::map<std::string, Value>;
    static std::string goType() { return codec<options>::goType(); }
    static bool empty(const wireless::wirelessSection& s) { return s.options.empty(); }
    static void encode(std::string& out, const wireless::wirelessSection& s) { codec<options>::encode(out, s.options); }
    static void decode(decoder& d, wireless::wirelessSection& s) { codec<options>::decode(d, s.options); }
};

}  // namespace ovelix::json
