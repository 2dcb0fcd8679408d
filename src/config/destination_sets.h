// Destination lists and rule sets as the configuration holds them: the text
// rule-list syntax, source rule sets (the proxy core's headless rules, kept as
// generic JSON objects) and their checks. Validation runs them on every
// configuration read; the renderer compiles their rules into the proxy core's
// rule sets (render/rule_sets.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "config/records.h"

namespace ovelix::config {

// Limits, each enforced before the work it bounds.
inline constexpr std::size_t maxDestinationSets = 64;
inline constexpr std::size_t maxSetContentBytes = 4194304;    // one set's content
inline constexpr std::size_t maxTotalContentBytes = 8388608;  // all contents together
inline constexpr std::size_t maxListEntries = 100000;         // distinct entries of one text list
inline constexpr std::size_t maxRowBindings = 64;             // bindings of one row

// A destination as an IP prefix: an address/length prefix with its host bits
// cleared, or a bare address (no zone) as its full-length prefix.
std::optional<net::Prefix> destinationCIDR(std::string_view text);

// The text list format: one entry per line (full:, domain:, keyword:,
// regexp:, a prefix or address, or a bare domain suffix). `name` is the
// list's name in messages. At most five rules, one per kind.
Result<json::Array> textListRules(std::string_view name, std::string_view text);

// Parses one set's content: source JSON ("json") or the text list format
// ("text" or empty). Empty content gives no rules.
Result<json::Array> destinationSetRules(const destinationSet& set);
// The same rules passed to `visit` one at a time, in order, with the same
// errors. A source set is read rule by rule, so that its rules are never all
// held as values at once (the renderer writes each as it comes); validation
// checks a source set's rules from their bytes and holds none as values.
Status forEachSetRule(const destinationSet& set, const std::function<void(json::Value&&)>& visit);

// One rule of a set as the proxy core's configuration holds it: its compact
// encoding (keys sorted) and whether it is usable for DNS matching (domain
// keys only, or a logical rule whose members all are).
struct encodedRule {
    std::string_view json;
    bool dnsUsable = false;
};
// The same rules, with the same errors, as forEachSetRule passes them, each
// encoded; a source set's rules are written from their bytes, never held as
// values, however large one is.
Status forEachEncodedSetRule(const destinationSet& set, const std::function<void(const encodedRule&)>& visit);

// Checks all sets, then the list selections of every access rule and forward.
Status validateDestinationSets(const config& c);

}  // namespace ovelix::config
