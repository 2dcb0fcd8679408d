// Destination lists and rule sets compiled into the proxy core's rule sets,
// route rules and DNS rules. Their syntax and checks live below, in
// config/destination_sets.h.
//
// Headless rules (the proxy core's rule-set source format) are generic JSON
// objects; they go to the JSON writer as they are, keys sorted.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/records.h"

namespace ovelix::render {

// Where file mode points the proxy core's rule-set definitions; the hot list
// files there are kept by the controller.
inline constexpr std::string_view ruleSetDirectory = "/var/run/ovelix-rule-sets";

// Everything one rendering needs of the destination lists.
struct destinationPolicy {
    // The proxy core's rule-set definitions ("route"."rule_set").
    json::Array ruleSetDefinitions;
    // The same encoded (compact elements joined by commas) when the
    // compilation was asked for them so; ruleSetDefinitions is empty then.
    std::string encodedDefinitions;
    // List key ("set-" + id, "fixed-block", "fixed-direct") -> route-rule
    // match fragments.
    std::map<std::string, json::Array> matchers;
    // Rule-set tag ("dest-" + id, "fixed-block", "fixed-direct") -> tag of its
    // domain-only DNS rule set.
    std::map<std::string, std::string> dnsSets;
    // List key -> the list may match on IP prefixes (needs a resolve first).
    std::map<std::string, bool> needsResolve;
};

// The rules one row contributes to the proxy core's configuration.
struct rowRulesResult {
    json::Array route;  // "route"."rules" entries, in order
    json::Array dns;    // "dns"."rules" entries, in order
};

// The selection mask of a row: 0x1 direct, 0x2 block, 0x4 at least one
// binding; a row without a list selection has 0x3.
int mask(const std::optional<config::listSelection>& lists);

// Builds the policy of one rendering. In file mode (c.fileRuleSets) the
// definitions point at the files under ruleSetDirectory.
Result<destinationPolicy> compileDestinationPolicy(const config::config& c);

// What one compilation keeps.
struct compileOptions {
    // Only the rule sets with these ids (all of them when null).
    const std::set<std::string>* sets = nullptr;
    // The definitions go to encodedDefinitions: each set's rules are written
    // and freed before the next set is parsed, so that the rules of all sets
    // are never held as values at once.
    bool encodeDefinitions = false;
};
Result<destinationPolicy> compileDestinationPolicy(const config::config& c, const compileOptions& options);

// The rules usable for DNS matching (domain keys only, logical rules whose
// members all qualify), unchanged and in order.
json::Array domainOnlyRules(const json::Array& rules);

// One row's route rules (resolve first when an IP list applies, then block,
// proxy and direct fragments) and DNS rules. Cannot fail.
rowRulesResult rowRules(const destinationPolicy& policy, const std::vector<std::string>& inbounds,
                        const std::optional<config::listSelection>& lists, std::string_view outboundTag,
                        std::string_view dnsServerTag);

// The file of a rule-set tag in file mode: ruleSetDirectory + "/" + tag + ".json".
std::string ruleSetFile(std::string_view tag);

}  // namespace ovelix::render
