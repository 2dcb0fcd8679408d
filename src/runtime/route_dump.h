// The kernel's default routes (prefix length 0) of every routing table, read
// with one netlink dump per family: what the upkeep compares the policy
// tables' device routes with, without a command per route.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace ovelix::runtime {

struct defaultRoute {
    std::uint32_t table = 0;
    std::uint32_t metric = 0;
    int device = 0;          // interface index of the output device; 0 when none or several
    std::uint8_t type = 0;   // RTN_UNICAST, RTN_BLACKHOLE, ...
    bool gateway = false;    // goes through a gateway
    bool multipath = false;  // has several next hops
};

// family: AF_INET or AF_INET6.
Result<std::vector<defaultRoute>> defaultRoutes(int family);

}  // namespace ovelix::runtime
