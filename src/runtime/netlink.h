// Two kernel tables read over netlink instead of through a command or a
// /proc text per look: the default routes of every routing table (what the
// upkeep compares the policy tables' device routes with) and the listening
// TCP sockets of one port (what the start of a worker polls for).
#pragma once

#include <cstdint>
#include <set>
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

// The routes of prefix length 0 of every table, one dump; family AF_INET or
// AF_INET6.
Result<std::vector<defaultRoute>> defaultRoutes(int family);

// The inodes of the listening TCP sockets, both families, whose local port
// is `port`, in this process's network namespace.
Result<std::set<std::uint64_t>> listeningInodes(std::uint16_t port);

}  // namespace ovelix::runtime
