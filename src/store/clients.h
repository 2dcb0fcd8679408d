// The LAN client list: the hosts the router sees on its LAN device (the
// neighbour table), with their hardware addresses and DHCP host names (the
// lease file). Reads only; takes no lock.
//
// Module store (floor 8).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "config/records.h"
#include "store/rpc_reply.h"

namespace ovelix::store {

inline constexpr const char* dhcpLeasesPath = "/tmp/dhcp.leases";
// A lease file larger than this is taken as unreadable (no names).
inline constexpr std::size_t maxLeaseFileBytes = 4194304;

// One LAN client.
struct client {
    std::string Address;  // canonical IP text, a zone kept after "%"
    std::string MAC;      // six lower-case hex pairs joined by ":"
    std::string Name;     // host name of its DHCP lease, if any
    std::string State;    // the neighbour states joined by ", "
    friend bool operator==(const client&, const client&) = default;
};
const json::recordTable<client>& jsonTable(const client*);

// Lower-cased hardware address text -> host name, from a dnsmasq lease file
// ("expiry mac address name client-id" per line); a name "*" is none, a
// later line replaces an earlier one.
std::map<std::string, std::string> leaseNames(std::string_view leases);

// The clients of `ip -j neigh show` output: entries whose dst is no IP
// address, whose lladdr is no 6-byte hardware address, or whose dst is
// multicast are left out; sorted by address (IPv4 first, each family in
// numeric order, then by zone). A decode failure of the output is returned.
Result<std::vector<client>> lanClients(std::string_view neighbours, const std::map<std::string, std::string>& names);

// `ip -j neigh show dev <lan>` and /tmp/dhcp.leases -> {"clients": [...]};
// the command's failure is returned unchanged.
Result<rpcReply> connectionList(const config::config& c);

}  // namespace ovelix::store
