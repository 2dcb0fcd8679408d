// The one road of every write of the configuration: a candidate made from the
// stored configuration by editing one section is completed with what the web
// interface does not send back (secrets, resolved server addresses, local
// ports, generated network names, the subscription of a node), its proxy
// outbounds normalised, cross-checked against the stored configuration and
// the running tunnels, and handed to the save pipeline.
//
// Nothing outside the process changes before the save step, except that the
// rule-set step consumes the staged uploads the candidate names.
//
// Module store (floor 8).
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::store {

// The steps of commitSection that other modules provide. An empty slot
// keeps its fallback:
//   normalizeDestinationSets: sets without content_upload and not of format
//     "srs" pass unchanged, any other set fails with "not implemented".
struct commitHooks {
    // Takes staged rule-set uploads as contents and converts binary sets.
    std::function<Status(config::config& next)> normalizeDestinationSets;
};
void setCommitHooks(commitHooks hooks);

// Completes, checks and saves `next`, a candidate made from `current` by
// editing `section` ("" for the whole configuration, else "vpn", "nodes",
// "users", "access", "forwards", "settings", "wireless", "rule_sets" or
// "subscriptions"). The caller holds the configuration lock. On success
// `next` is the configuration that was saved (warning cleared, merges and
// normalisations applied); on failure it is half merged and to be thrown
// away. The first failing step's error is returned unchanged.
Status commitSection(config::config& next, std::string_view section, const config::config& current);

// commitSection without its save step: everything up to the point where
// the router would change.
Status prepareSection(config::config& next, std::string_view section, const config::config& current);

// The merge of the sections "forwards" and "users": a forward user sent
// without password keeps the stored one; then validation.
Status prepareForwards(config::config& next, const config::config& current);

// The merge and checks of every other section; `partial` is false only for
// the whole configuration (which then keeps an empty PPP password empty).
Status prepareConfig(config::config& next, bool partial, const config::config& current);

// The merges of prepareConfig, which read nothing outside: forward users,
// access rules (by the selector of their source) and nodes (by id).
// Fails only on an sbp outbound that does not pass ("node %q: %w").
Status mergeStored(config::config& next, bool partial, const config::config& current);

// The PPP exits of `next`, access rules first, then nodes: unique network
// names, netifd's protocol handler present, and each exit without a peer
// given its server's IPv4 address (each distinct server looked up once).
Status resolvePPPExits(config::config& next);

// A tunnel that becomes the inner of a nested binding must be offline (and
// an L2TP inner's server account unused); a PPP node newly chosen as the
// pre-node of an access rule or a forward must be connected.
Status checkNewPreNodes(const config::config& current, const config::config& next);

// A node of `current` that `next` no longer has must not be named by an
// access rule or a forward of `next`.
Status checkRemovedNodeReferences(const config::config& current, const config::config& next);

}  // namespace ovelix::store
