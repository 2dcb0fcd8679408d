// Policy routing: one `ip rule` per mark looking up a table of its own, a base
// route in that table, and for PPP exits a default route through the tunnel's
// current device.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "runtime/netlink.h"

namespace ovelix::runtime {

struct policy {
    std::string family;   // "-4" or "-6", the first argument of ip
    std::string mark;     // "0x%x"
    std::string table;    // decimal
    std::string pref;     // decimal
    std::string prefix;   // "0.0.0.0/0" or "::/0"
    std::string network;  // PPP network name; empty for a tproxy policy
    std::string device;   // device of the table's default route; empty: none
    bool blockOnly = false;

    // Fails with "... is already in use" when the rule's mark, table or
    // preference, or a route in its table, is held already.
    Status available() const;
    // Adds the base route and the rule; the result removes them again.
    Result<std::function<void()>> install() const;
    // Deletes the rule and the base route; failures are ignored.
    void remove() const;
    // Points the table's default route at device (empty: only drops the old one).
    Status refresh(const std::string& device);
    friend bool operator==(const policy&, const policy&) = default;
};

// What one upkeep pass reads once and shares among its route refreshes:
// every PPP network's current device, from one `network.interface dump` of
// netifd (a status call per network only when the dump fails), and the
// kernel's default routes, from one dump per family. The parts are read at
// first use; a new, empty one serves each pass.
struct routePass {
    // network -> current device, as found this pass (an empty one too).
    std::map<std::string, std::string> devices;

    // network -> device by netifd's dump (only interfaces that are up with a
    // PPP protocol and a valid device name); unset until read.
    std::optional<std::map<std::string, std::string>> netifd;
    bool netifdFailed = false;
    std::optional<std::vector<defaultRoute>> routes4, routes6;
    bool routes4Failed = false, routes6Failed = false;
    std::map<std::string, int> indexes;  // device -> interface index (0: none)
};

std::vector<policy> accessPolicies(int slot, const config::rule& r, const std::optional<config::rule>& preNode);
std::vector<policy> markedPPPPolicies(std::uint32_t mark, int table, int pref, const config::rule& r);
std::vector<policy> forwardPolicies(int slot, const config::forward& f, const std::optional<config::node>& n,
                                    const std::optional<config::node>& preNode);
// Points each PPP policy's default route at its network's current device;
// a route the kernel already has as it should be is left alone, one that
// differs or is gone is put (back) in place. Errors are logged.
void refreshRoutes(std::vector<policy>& policies, routePass& pass);
// The device of an up PPP interface of netifd (a nested PPTP tunnel's own
// first), or empty.
std::string currentDevice(const std::string& network);
// The same, from what the pass has read.
std::string currentDevice(const std::string& network, routePass& pass);
// netifd's interfaces from one `network.interface dump`: name -> device of
// an up PPP interface, empty for any other. Nothing when the call or its
// reply fails.
std::optional<std::map<std::string, std::string>> netifdDevices();
// The device of a network from such a dump (a nested PPTP tunnel's own first).
std::string currentDevice(const std::string& network, const std::map<std::string, std::string>& netifd);

// The rules of an `ip rule show` listing that look up a numbered table:
// preference and table of each, in listing order.
struct ruleLookup {
    int pref = 0;
    int table = 0;
};
std::vector<ruleLookup> ruleLookups(std::string_view listing);
bool tunnelUsedByRoutingPolicy(const std::string& network);

}  // namespace ovelix::runtime
