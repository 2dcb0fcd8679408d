// The save pipeline, as the modules below it reach it. The section commit
// and the save live in the configuration store, above the proxy sources and
// wireless management that need them; the command line lends them here
// before it dispatches, as it lends the controller its upgrade hooks. A
// process that never set them (a test, a tool) gets a plain refusal instead
// of a save that half happens.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::config {

inline constexpr std::string_view savePipelineUnavailable = "save pipeline unavailable";

struct saveHooks {
    // Completes, checks and saves `next`, a candidate made from `current`
    // by editing `section` ("" for the whole configuration). On success
    // `next` is the configuration that was saved.
    std::function<Status(config& next, std::string_view section, const config& current)> commitSection;
    // Installs a complete, validated `next` in place of `current` and brings
    // the router in line with it.
    std::function<Status(config& current, config& next)> saveConfig;
};

// Replaces the hooks of this process (an empty member unsets that hook).
void setSaveHooks(saveHooks hooks);

// Through the hooks; an unset hook fails with savePipelineUnavailable and
// touches nothing. The caller holds the configuration lock.
Status commitSection(config& next, std::string_view section, const config& current);
Status saveConfig(config& current, config& next);

}  // namespace ovelix::config
