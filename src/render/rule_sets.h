// Destination lists and rule sets: the text rule-list syntax, source rule
// sets, and their compilation into the proxy core's rule sets, route rules and
// DNS rules.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"
#include "config/records.h"

namespace ovelix::render {

// A destination as an IP prefix (an address counts as its full-length prefix).
std::optional<net::Prefix> destinationCIDR(std::string_view text);

// The selection mask of a row: 0x1 direct, 0x2 block, 0x4 at least one
// binding; a row without a list selection has 0x3.
int mask(const std::optional<config::listSelection>& lists);

}  // namespace ovelix::render
