// Access point preparation: before a save of the wireless rows writes
// anything, every row of the new configuration is bound to the UCI
// wifi-iface section it owns or adopts, gets its secrets from the stored row
// or the adopted section, and is resolved to the logical network of its
// bridge, or planned as an independent network (bridge, static interface,
// DHCP pool, firewall zone, made by the wireless UCI save) with automatic
// IPv4 and IPv6 gateways. Only the configuration in memory changes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "config/records.h"
#include "wireless/wireless_uci.h"

namespace ovelix::wireless {

// The subnets a network section uses: every value of its option ipaddr (a
// list, or the words of its text) with its prefix length; one without a "/"
// takes the section's netmask when that is a contiguous IPv4 mask, else /24.
// Values that do not parse are left out.
std::vector<net::Prefix> sectionSubnets(const wirelessSection& s);

// Completes and checks the wireless rows of `next` (changed in place, with
// the sources of its access rules) against the stored configuration
// `current` and the router's UCI wireless and network configurations. On
// failure `next` is half prepared and must be thrown away; nothing outside
// the process has changed either way.
Status prepareWireless(config::config& next, const config::config& current);

// The same from the rows on, over UCI configurations already read (what
// prepareWireless does once it has read them).
Status prepareRows(config::config& next, const config::config& current, const uciConfig& wireless,
                   const uciConfig& network);

}  // namespace ovelix::wireless
