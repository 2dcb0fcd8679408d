/*
 * Keeps one set of save hooks for the whole process and passes section commits and saves on to it,
 * refusing when the hook asked for is empty.
 */
#include "config/save_hooks.h"

#include <string>
#include <utility>

namespace ovelix::config {

namespace {

// Built on first use, so start-up order does not matter.
saveHooks& hooks() {
    static saveHooks h;
    return h;
}

}  // namespace

void setSaveHooks(saveHooks h) { hooks() = std::move(h); }

Status commitSection(config& next, std::string_view section, const config& current) {
    if (!hooks().commitSection) return fail(std::string(savePipelineUnavailable));
    return hooks().commitSection(next, section, current);
}

Status saveConfig(config& current, config& next) {
    if (!hooks().saveConfig) return fail(std::string(savePipelineUnavailable));
    return hooks().saveConfig(current, next);
}

}  // namespace ovelix::config
