// Validation of a decoded configuration: a fixed sequence of checks; the first
// failing one is the error, and its text reaches the user unchanged.
//
// A configuration is outside input (web interface, API, imports, a file edited
// by hand), so every field that later lands on a command line, in a UCI value,
// in an nftables script or in a file path is held to its pattern here.
//
// Validation belongs to config and runs while a configuration is read; the
// checks it shares with the renderer (destination sets, outbounds, DNS words)
// live in config too, and render calls them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::config {

// Limits of the lists of a configuration. Decoding keeps one element more
// than each (config/config_json.cpp), which is all validation needs to refuse
// a longer list with the same message.
inline constexpr std::size_t maxRows = 256;  // rules, nodes, forwards, wireless rows
inline constexpr std::size_t maxSubscriptions = 32;
inline constexpr std::size_t maxFixedListEntries = 256;  // block list, direct list
// (Rule sets and the bindings of a row: config/destination_sets.h.)

// Nodes validated so far, by ID (they point into the configuration checked).
using nodeTable = std::map<std::string, const node*, std::less<>>;

// The whole sequence: general limits, nodes, wireless rows, access rules,
// extras, nested bindings, forwards.
Status validate(const config& c);

// The per-mode checks of one exit, used for access rules and for nodes.
Status validateExit(const rule& r);

// Whether a node may be reached through the node named preNodeID: a proxy
// node through a proxy or PPP node, a PPTP node or an L2TP node without a
// pre-shared key through a PPP node; an unknown pre-node never.
bool allowsPreNode(const node& n, std::string_view preNodeID, const nodeTable& nodes);

Status validateWireless(const config& c);
Status validateExtras(const config& c);

// An update time of a subscription or rule set: HHMM on the 24-hour clock,
// exactly four digits.
struct clockTime {
    int hour = 0;
    int minute = 0;
};
std::optional<clockTime> updateClockTime(std::string_view text);
Status validateNestedAccess(const config& c);
Status validateForwards(const config& c, const nodeTable& nodes);

// A forward user validation accepts, apart from its ID being unique: an ID by
// the identifier pattern, a user name and a password each non-empty, under
// 256 bytes and free of NUL, CR and LF.
bool acceptableUser(const forwardUser& u);

// At most 32 subscriptions, each with an http(s) URL that has a host, an
// unused identifier, a name and an HHMM update time. Rule sets refreshed
// automatically are checked with it too.
Status validateSubscriptions(const std::vector<subscription>& subscriptions);

}  // namespace ovelix::config
