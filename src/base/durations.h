// Named durations in one text, "name=MS,name=MS": how tests of the whole
// program shorten its waits through one environment variable per process.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace ovelix {

// The positive number of milliseconds given for the name in the list;
// nothing when the name is missing or its value is not such a number.
inline std::optional<std::chrono::milliseconds> namedDuration(std::string_view list, std::string_view name) {
    std::optional<std::chrono::milliseconds> found;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos || item.substr(0, eq) != name) continue;
        std::string_view text = item.substr(eq + 1);
        long long n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || p != text.data() + text.size() || n <= 0) continue;
        found = std::chrono::milliseconds(n);
    }
    return found;
}

// The same from an environment variable, else the default.
inline std::chrono::milliseconds durationFromEnvironment(const char* variable, std::string_view name,
                                                         std::chrono::milliseconds otherwise) {
    const char* list = std::getenv(variable);
    if (!list) return otherwise;
    return namedDuration(list, name).value_or(otherwise);
}

}  // namespace ovelix
