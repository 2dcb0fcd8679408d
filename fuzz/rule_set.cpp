// Source rule sets (the proxy core's headless rules in JSON) as validation
// checks them and the renderer walks them.
#include "config/destination_sets.h"
#include "fuzz.h"
#include "render/rule_sets.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    config::destinationSet set;
    set.ID = "fuzz";
    set.Name = "fuzz";
    set.Format = "json";
    set.Content = std::string(input);
    auto rules = config::destinationSetRules(set);
    if (!rules) return;
    auto domains = render::domainOnlyRules(*rules);
    fuzz::require(domains.size() <= rules->size(), "domain rules are a subset");
    config::config c;
    c.RuleSets = {set};
    auto policy = render::compileDestinationPolicy(c, {.encodeDefinitions = true});
    fuzz::require(policy.has_value(), "a valid set compiles");
    fuzz::require(json::parse("[" + policy->encodedDefinitions + "]").has_value(), "its definitions encode");
    // Written from the bytes or from the values, the definitions are the same.
    auto values = render::compileDestinationPolicy(c);
    fuzz::require(values.has_value(), "a valid set compiles to values");
    std::string joined;
    for (const auto& d : values->ruleSetDefinitions) {
        if (!joined.empty()) joined += ',';
        joined += json::encode(d);
    }
    fuzz::require(joined == policy->encodedDefinitions, "the definitions from the bytes are those of the values");
    fuzz::require(values->dnsSets == policy->dnsSets && values->needsResolve == policy->needsResolve,
                  "the DNS sets and resolves agree");
}
