// Writing the configuration file pair, with the leak-protection guard of the
// new configuration installed before the files are committed.
#pragma once

#include "base/error.h"
#include "config/records.h"

namespace ovelix::guard {

Status writeConfig(const config::config& c);

}  // namespace ovelix::guard
