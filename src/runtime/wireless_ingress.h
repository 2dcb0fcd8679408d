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

// What was loaded last (`wirelessNFT` of the running access rules): the text,
// and the interface index of every device its chains bind, read just before
// that load. A chain binds its device when the table is loaded; when a radio
// reload deletes an access point's device and creates it again under the
// same name, older kernels (those of OpenWrt 23.05 and 24.10 among them)
// leave the chain without its device, so the same text has to be loaded
// again. The new device shows as a new index.
struct wirelessApplied {
    std::string text;
    std::map<std::string, int> indexes;  // device -> index; 0: absent at the load
};

// The devices that the chains of `text` bind, each with its index now (0 when
// absent). Names that do not match the interface pattern are left out.
std::map<std::string, int> wirelessBindings(std::string_view text);

// One upkeep step: renders the table and applies it when the text differs
// from the one loaded last, or when any device it binds has another index
// than at that load (re-created, or back after being absent). Success stores
// the text and the indexes read before the load; an unchanged pass loads
// nothing. A render or apply failure is returned for the caller to log.
std::optional<Error> refreshWirelessIngress(const config::config& c, wirelessApplied& wirelessNFT);

}  // namespace ovelix::runtime
