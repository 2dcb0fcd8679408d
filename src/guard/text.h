// Small text helpers of the guard's script handling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovelix::guard {

// Every occurrence of `from` replaced by `to`, left to right, never overlapping.
inline void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    out.append(text, pos);
    text = std::move(out);
}

// The lines of a text split at line feeds; a final line feed ends the last line.
inline std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    return out;
}

}  // namespace ovelix::guard
