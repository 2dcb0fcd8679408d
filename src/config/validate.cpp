#include "config/validate.h"

namespace ovelix::config {

// Interim: decoding is the only check until the validation stages land.
Status validate(const config&) { return {}; }

}  // namespace ovelix::config
