/*
 * Reads an optional sign, builds the magnitude digit by digit as an unsigned number, and applies
 * the sign at the end.
 */
#include "base/decimal.h"

#include <limits>

namespace ovelix {

std::optional<std::int64_t> strconvAtoi(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Empty text and a sign alone both end here.
    if (text.empty()) return std::nullopt;
    // The magnitude, up to one past INT64_MAX (the magnitude of INT64_MIN).
    constexpr std::uint64_t most = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
        if (value > most) return std::nullopt;
    }
    // The magnitude 2^63 has no positive int64 to negate, so INT64_MIN is returned directly.
    if (negative) return value == most ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
    if (value == most) return std::nullopt;
    return std::int64_t(value);
}

}  // namespace ovelix
