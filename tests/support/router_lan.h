// The network most controller tests run on, made inside a sandboxed router:
// br-lan 198.51.100.1/24 with two LAN clients, c10 (198.51.100.10) and c11
// (.11), and an upstream host "up" (wan0 192.0.2.1/24 to 192.0.2.2) with an
// echo server on 203.0.113.10:7 and a SOCKS node (the stand-in core) on
// 192.0.2.2:1081, both ready on return. Ended TCP connections leave the
// tracking table at once. The servers end by themselves after `lifetime`.
#pragma once

#include <chrono>

#include "base/error.h"
#include "support/sandbox.h"

namespace ovelix::test {

Status setUpRouterLan(const sandbox& router, std::chrono::seconds lifetime = std::chrono::seconds(120));

}  // namespace ovelix::test
