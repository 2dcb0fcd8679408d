// Rule sets kept current from their URLs: each download replaces a set's
// content and format, and the refreshed configuration is checked and saved
// as a whole, or nothing is saved. The router RPC's refresh_rules, the HTTP
// API's refresh action on rule_sets and the subscriptions process's pass
// over due sets call it, each holding the configuration lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/records.h"

namespace ovelix::sources {

inline constexpr std::chrono::seconds ruleSetDownloadLimit{30};
inline constexpr std::size_t maxRuleSetDownloadBytes = 4194304;
inline constexpr std::size_t refreshRequestLimit = 4096;

// What a refresh did: the sets downloaded, and the error that ended it. A
// failure before the save step saves nothing (count is then of no use); a
// failed save keeps the count of the sets it downloaded in vain.
struct refreshOutcome {
    int count = 0;
    Status status;
};

// Downloads the set with exactly this id, or every set with a URL when `id`
// is empty, into a copy of `current`; normalises and validates the copy, and
// saves it. When the copy differs from `current` only in the refreshed sets'
// update times it is written as it is (guard::writeConfig: nothing to check
// or apply); otherwise it goes through the save pipeline
// (config::saveConfig). The caller holds the configuration lock.
refreshOutcome refreshDestinationSets(std::string_view id, const config::config& current);

// refresh_rules: the request {"id"} read from descriptor `input` (at most
// 4096 bytes), then refreshDestinationSets; the reply {"ok": true, "count": n}
// or the refresh's error.
Result<json::Value> refreshDestinationRPC(const config::config& current, int input);

}  // namespace ovelix::sources
