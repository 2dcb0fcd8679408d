// Wireless ingress marking: every frame that enters through a managed access
// point gets the packet mark of its wireless source before any other hook
// sees it, through one netdev base chain per access point in the table
// netdev ovelix_wifi. Also the lookup from wireless UCI sections to the
// interfaces that run them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::runtime {

inline constexpr std::string_view wirelessTable = "ovelix_wifi";

// Wireless section name -> running interface name, from `ubus call
// network.wireless status`. Only interfaces with a valid name that exist
// under /sys/class/net are kept; a later entry for a section wins.
Result<std::map<std::string, std::string>> wirelessDevices();

// The table script for a configuration; empty when it is disabled or no
// access rule has a wireless source.
Result<std::string> wirelessIngress(const config::config& c);

// The batch that puts `text` in place: the existing table is deleted first.
std::string wirelessIngressBatch(std::string_view text);

// Loads the batch of `text` with one `nft -f -`; an empty batch runs nothing
// (so an empty text removes an existing table and otherwise does nothing).
Status applyWirelessIngress(std::string_view text);

// One upkeep step: renders the table and, when the text differs from
// `wirelessNFT` (the text applied last), applies it; success stores it in
// `wirelessNFT`. A render or apply failure is returned for the caller to log.
std::optional<Error> refreshWirelessIngress(const config::config& c, std::string& wirelessNFT);

}  // namespace ovelix::runtime
