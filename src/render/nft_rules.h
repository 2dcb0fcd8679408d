// The runtime nftables table inet ovelix as script text for `nft -f -`: the
// whole table, the access part (per-slot chains and their dispatch) and the
// rules of the dial chain. Only text is produced here; loading, flushing and
// partial replacement belong to the callers. Every line is one complete
// command; the order of the lines is the order nftables evaluates the rules.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>

#include "config/records.h"

namespace ovelix::render {

inline constexpr const char* nftTable = "ovelix";

// The whole runtime table of a configuration.
std::string nftRules(const config::config& c);

// The access part. `slots`[i] is the slot of the i-th effective rule (a rule
// past the end of the list, or every rule when the list is empty, takes its
// index). Slots in `existing` already hold their chains with the right content:
// they keep their dispatch and classification but get no chains and no chain
// content. `extra` are the slots of retired rules whose flows still drain; they
// are dispatched before the active ones.
std::string accessFlowRules(std::span<const int> slots, const std::set<int>& existing,
                            std::span<const int> extra, const config::config& c);

// The content accessFlowRules writes into the two chains of each slot in
// `wanted`, by slot: `slots`[i] is the slot of the i-th effective rule (only
// rules with a slot in the list count). A slot whose rule has no selector
// maps to an empty text, a slot of no rule is left out.
std::map<int, std::string> accessSlotRules(std::span<const int> slots, const std::set<int>& wanted,
                                           const config::config& c);

// The rules of the dial chain, sorted and without repeats (possibly empty), so
// that the texts of two configurations can be compared.
std::string pppDialRules(const config::config& c);

}  // namespace ovelix::render
