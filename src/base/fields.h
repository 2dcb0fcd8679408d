// Splitting command output into words, as strings.Fields does for the ASCII
// white space that tool output holds.
#pragma once
#include <string_view>
#include <vector>

namespace ovelix {

inline std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (true) {
        auto start = text.find_first_not_of(" \t\r\n\v\f", pos);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t\r\n\v\f", start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

}  // namespace ovelix
