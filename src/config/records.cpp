#include "config/records.h"

namespace ovelix::config {

namespace {
const std::vector<rule> noRules;
}

const std::vector<rule>& config::rules() const { return Rules ? *Rules : noRules; }

std::vector<rule>& config::mutableRules() {
    if (!Rules) Rules.emplace();
    return *Rules;
}

}  // namespace ovelix::config
