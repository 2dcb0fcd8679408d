// The first half of a section save from the web interface: the JSON text of
// one section of the configuration decoded into a copy of the stored
// configuration, replacing only what that section owns. What the interface
// does not send back (secrets, resolved addresses, ports) is merged later, by
// commitSection (store/commit_section.h).
//
// Module store (floor 8).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::store {

inline constexpr const char* invalidNodeCategory = "invalid node category";
inline constexpr const char* invalidSection = "invalid configuration section";

// Decodes `text`, exactly one JSON value with nothing but white space around
// it, into `copy` (a copy of the stored configuration) as `section` says:
//   ""               the whole configuration: everything is replaced, keys it
//                    does not know are dropped, and a rule set sent without
//                    "content" (and without an upload) keeps its stored one;
//   "vpn", "nodes"   the manual VPN (pptp, l2tp) or other nodes; nodes of the
//                    other category and subscription nodes stay, first;
//   "users", "access", "forwards", "wireless"   that list;
//   "settings"       lan, lan_zone, disabled, test_site, test_host,
//                    manual_ppp, and the token when one is sent or
//                    clear_token is true;
//   "rule_sets"      the rule sets (content kept as for ""), the fixed block
//                    and direct lists;
//   "subscriptions"  the subscriptions (an empty url keeps the stored one,
//                    and with its url kept a subscription keeps its refresh
//                    time) and, of the subscription nodes, those of the
//                    subscriptions that remain.
// Every section but the whole configuration refuses unknown keys. Arrays are
// decoded into fresh elements. Errors: the decoder's (syntax, unknown key,
// wrong type), "invalid node category", "invalid configuration section".
Status decodeSection(std::string_view section, std::string_view text, config::config& copy);

// Rule sets decoded from their raw JSON objects (syntax checked), strictly
// (unknown keys refused) or not; a set whose object has no key the decoder
// takes for "content" and no content_upload gets the content of the stored
// set with its id (the last of that id), or none. The first decoding error.
Result<std::vector<config::destinationSet>> decodeDestinationMetadata(const std::vector<std::string_view>& values,
                                                                       const std::vector<config::destinationSet>& stored,
                                                                       bool strict);

}  // namespace ovelix::store
