// The IPv4 address of a PPP server, as the save stores it in an exit's peer
// and as L2TP/IPsec dials it when none is stored.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::ppp {

inline constexpr std::chrono::milliseconds resolvePPPLimit{2000};

// An IPv4 literal in canonical form; any other text is looked up by the
// system resolver for IPv4 addresses only, within the limit, and the first
// address returned. No address, a failure or the limit (an IPv6 literal
// too): "could not resolve PPP server %q to IPv4".
Result<std::string> resolvePPP(std::string_view server, std::chrono::milliseconds limit = resolvePPPLimit);

}  // namespace ovelix::ppp
