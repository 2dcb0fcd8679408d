// Derived views of a configuration: access rules in enforcement order and as
// enforced, PPP tunnels by network name, exit references, nested bindings,
// L2TP local ports, generated names and the nftables match of a source.
// Pure computations: the same configuration gives the same result in every
// process.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::config {

// Mode predicates (a node answers them through its embedded rule).
bool proxy(const rule& r);              // "socks" or "sbp"
bool managedPPP(const rule& r);         // "pptp" or "l2tp"
bool ppp(const rule& r);                // "ppp", "pptp" or "l2tp"
bool transparentAccess(const rule& r);  // proxy or ppp
bool dnsIntercept(const rule& r);       // dns neither "direct" nor "system"

// One use of an exit by an access rule or a forward.
struct exitReference {
    std::string node;
    std::string pre;
    std::string network;
    friend bool operator==(const exitReference&, const exitReference&) = default;
};

// An inner PPP tunnel dialled through an outer PPP exit; each rule's Node holds
// its node ID.
struct nestedAccess {
    rule inner;
    rule outer;
    friend bool operator==(const nestedAccess&, const nestedAccess&) = default;
};

// The UCI network name of a PPP exit: its configured network, or for a PPTP or
// L2TP exit without one "ov" + hex of the first 4 bytes of SHA-256 over
// "node:<node ID>" (Node set) or else over the bare selector of its source.
std::string networkName(const rule& r);
// The node's exit with Node set to the node's ID (what networkName takes for a node).
rule nodeRule(const node& n);
// The nftables match of an access source, also its identity; fails with
// "expected IPv4, IPv6 or unicast MAC".
Result<std::string> selector(std::string_view source);
std::string dialAddress(const forward& f);
// The remote port a PPP exit dials: 1723 for PPTP, else its port (1701 when 0).
std::int64_t pppPort(const rule& r);
std::vector<rule> accessRules(const config& c);
std::vector<rule> effectiveRules(const config& c);
std::map<std::string, rule> tunnels(const config& c);
std::vector<exitReference> exitReferences(const config& c);
std::map<std::string, nestedAccess> nestedBindings(const config& c);
// Gives every L2TP exit of the rules and nodes a local port of its range
// (plain or IPsec); on failure the configuration is left unchanged.
Status assignL2TPPorts(config& c);
std::uint32_t wirelessMark(std::string_view id);
std::string wirelessNetwork(std::string_view text);
// "wifi:ap" and the 8 hexadecimal digits of wirelessNetwork of a UCI wireless
// section: the access source of the access point that section configures.
std::string wirelessSectionSource(std::string_view section);
// The access source that names a wireless row's access point: the section's
// form when the row is bound to a UCI section, else "wifi:" and its id.
std::string wirelessSource(const wirelessRule& w);
std::string accessSource(std::string_view source, const config& c);
// Drops the nodes that name a subscription the configuration no longer has;
// the others keep their order.
void dropUnsubscribedNodes(config& c);
// Each subscription of `next` whose url differs from that of the
// subscription with its id in `before` is due for a refresh (updated 0):
// nothing has been fetched from the new url yet.
void markMovedSubscriptions(std::vector<subscription>& next, const std::vector<subscription>& before);
// Selectors whose running rule must be cut at once: own exit settings changed
// or source gone.
std::set<std::string> changedAccessRules(const config& before, const config& after);

}  // namespace ovelix::config
