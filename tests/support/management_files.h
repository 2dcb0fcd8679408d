// What the tests of the management roads (router RPC, HTTP API) put into a
// sandboxed router, and the revision their replies carry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "support/sandbox.h"

namespace ovelix::test {

// /etc/config/network with loopback and lan (br-lan), both static.
inline constexpr std::string_view lanNetworkPackage = R"(config interface 'loopback'
	option device 'lo'
	option proto 'static'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
)";

// The revision a reply gives for this configuration file: the file as read,
// its L2TP ports assigned (a test failure when it does not decode).
std::string preparedRevision(std::string_view file);

// Makes every `ubus` call of the router whose arguments contain `match`
// (such as the L2TP credential refresh's "uci get") touch /run/waiting and
// then wait until /run/go exists (at most 30 s) before it is answered.
Status holdUbusCalls(const sandbox& router, std::string_view match);

}  // namespace ovelix::test
