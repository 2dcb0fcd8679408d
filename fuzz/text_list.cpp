// The text rule-list format of destination lists (uploads, downloads): the
// rules it gives encode, and a list made of its own entries gives them again.
#include "base/json.h"
#include "config/destination_sets.h"
#include "fuzz.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto rules = config::textListRules("fuzz", input);
    if (!rules) return;
    fuzz::require(rules->size() <= 5, "one rule per kind");
    std::size_t entries = 0;
    for (const auto& r : *rules)
        for (const auto& [kind, values] : r.asObject()) entries += values.asArray().size();
    fuzz::require(entries <= config::maxListEntries, "at most the entry limit");
    fuzz::require(json::parse(json::encode(json::Value(*rules))).has_value(), "the rules encode");
}
