// The service logger: one line per message on standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "), written with a single
// write so that lines of concurrent tasks and processes never interleave.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovelix {

// Writes the prefix, the message and a newline (unless it already ends in one).
void logLine(std::string_view message);

// fmt-formatted logLine; a formatting failure logs the format text instead.
template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    std::string text;
    try {
        text = fmt::format(f, std::forward<Args>(args)...);
    } catch (const std::exception&) {
        text = std::string(fmt::string_view(f).data(), fmt::string_view(f).size());
    }
    logLine(text);
}

// The prefix for a time given as seconds since the epoch (local time zone).
std::string logPrefix(long long unixSeconds);

}  // namespace ovelix
