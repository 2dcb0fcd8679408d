// When two PPP exits are the same tunnel: the one comparison the staging
// (which exits to rewrite in UCI) and the save (which tunnels to refuse, take
// down and dial) share, so both agree on which tunnels changed.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include "config/records.h"

namespace ovelix::ppp {

// Equal in what defines the tunnel, by content: the mode, the network name,
// the node behind it, the server (host, port and resolved peer), the
// account and its secrets, the encryption, IPv6, the local port and the list
// selection. The auto flag is not part of it, nor is anything else of an
// access rule (its remark, DNS, source match or bypass): editing those
// leaves the tunnel as it is.
bool sameTunnel(const config::rule& a, const config::rule& b);

}  // namespace ovelix::ppp
