// Validation of a decoded configuration: a fixed sequence of checks; the first
// failing one is the error.
#pragma once

#include "base/error.h"
#include "config/records.h"

namespace ovelix::config {

Status validate(const config& c);

}  // namespace ovelix::config
