// The LAN address sets lan4 and lan6 of the runtime table: the on-link
// prefixes the kernel holds on the LAN devices, which the access chains let
// pass untouched. Rendered as nftables script text; loading is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::runtime {

inline constexpr std::string_view lanSet4 = "lan4";
inline constexpr std::string_view lanSet6 = "lan6";

// The LAN devices of a configuration: its LAN device, then (when an access
// rule has a wireless source) every bridge of the router, then the existing
// bridges of the wireless rows; each once, in that order.
Result<std::vector<std::string>> lanDevices(const config::config& c);

// The sets of a configuration's LAN devices.
Result<std::string> lanSets(const config::config& c);

// The sets of the given devices: "flush set" for lan4 and lan6, each followed
// by its prefixes (sorted, once each) when there are any. Any command or
// decode failure ends the call with that error.
Result<std::string> lanSets(const std::vector<std::string>& devices);

// One upkeep step: renders the sets and, when the text differs from `sets`
// (the text loaded last), loads it with one `nft -f -`; success stores it in
// `sets`. A render failure is ignored (the sets loaded last stay); the load
// failure is returned for the caller to log.
std::optional<Error> refreshLanSets(const config::config& c, std::string& sets);

}  // namespace ovelix::runtime
