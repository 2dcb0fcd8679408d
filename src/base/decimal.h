// Decimal integers as Go's strconv.Atoi reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovelix {

// strconv.Atoi on a 64-bit system: an optional "+" or "-", then one or more
// decimal digits (leading zeros allowed), nothing else (no blanks, no
// underscores), within the range of int64.
std::optional<std::int64_t> strconvAtoi(std::string_view text);

}  // namespace ovelix
