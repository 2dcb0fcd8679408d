// Validation of a decoded configuration: a fixed sequence of checks; the first
// failing one is the error.
#pragma once

#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::config {

Status validate(const config& c);

// At most 32 subscriptions, each with an http(s) URL that has a host, an
// unused identifier, a name and an HHMM update time. Rule sets refreshed
// automatically are checked with it too.
Status validateSubscriptions(const std::vector<subscription>& subscriptions);

}  // namespace ovelix::config
