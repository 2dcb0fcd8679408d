/*
 * Character lookups and UTF-8 string operations that work one decoded rune at a time. Rune-level
 * questions beyond ASCII are answered by binary search in the sorted tables that
 * unicode_tables.inc supplies, and the string functions apply those answers to whole texts. They
 * advance by the size decodeRune reports, which is at least 1 while input remains, so malformed
 * bytes cannot stall a loop.
 */
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace ovelix::unicode {

namespace {

struct runeRange {
    char32_t lo, hi;
};
// Every stride-th rune from lo to hi maps to itself plus delta; the runes between are not part of
// the mapping. With lo 0x100, stride 2 and delta 1, 0x102 becomes 0x103, while 0x103 stays.
struct runeMapping {
    char32_t lo, hi;
    int stride;
    int delta;
};

#include "base/unicode_tables.inc"

// Needs ranges sorted by lo and not overlapping: the search finds the first range that starts
// after r, so only the one before it can contain r.
template <std::size_t N>
bool inRanges(const runeRange (&table)[N], char32_t r) {
    auto it = std::upper_bound(std::begin(table), std::end(table), r, [](char32_t v, const runeRange& e) { return v < e.lo; });
    if (it == std::begin(table)) return false;
    --it;
    return r <= it->hi;
}

template <std::size_t N>
char32_t mapRune(const runeMapping (&table)[N], char32_t r) {
    auto it = std::upper_bound(std::begin(table), std::end(table), r, [](char32_t v, const runeMapping& e) { return v < e.lo; });
    if (it == std::begin(table)) return r;
    --it;
    // The search ensured r >= lo, so the unsigned subtraction cannot wrap.
    if (r > it->hi || (r - it->lo) % char32_t(it->stride) != 0) return r;
    // delta may be negative, hence the signed sum.
    return char32_t(int(r) + it->delta);
}

}  // namespace

void appendRune(std::string& out, char32_t r) {
    // Replacing before the width is chosen keeps the output well-formed for any r.
    if (r > maxRune || (r >= 0xD800 && r < 0xE000)) r = replacementChar;
    if (r < 0x80) {
        out += char(r);
    } else if (r < 0x800) {
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += char(0xC0 | (r >> 6));
        out += char(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += char(0xE0 | (r >> 12));
        out += char(0x80 | ((r >> 6) & 0x3F));
        out += char(0x80 | (r & 0x3F));
    } else {
        out += char(0xF0 | (r >> 18));
        out += char(0x80 | ((r >> 12) & 0x3F));
        out += char(0x80 | ((r >> 6) & 0x3F));
        out += char(0x80 | (r & 0x3F));
    }
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        s.remove_prefix(decodeRune(s).size);
        ++n;
    }
    return n;
}

char32_t foldRune(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
    return mapRune(foldTable, r);
}

std::string foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    std::size_t i = 0;
    while (i < key.size()) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            out += (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : char(c);
            ++i;
            continue;
        }
        auto [r, size] = decodeRune(key.substr(i));
        // An invalid byte enters the key as U+FFFD, three bytes, so the key can outgrow the
        // reserved size.
        appendRune(out, foldRune(r));
        i += size;
    }
    return out;
}

bool isPrint(char32_t r) { return inRanges(printTable, r); }

bool isSpace(char32_t r) { return inRanges(spaceTable, r); }

char32_t toLower(char32_t r) {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    return mapRune(lowerTable, r);
}

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        auto [r, size] = decodeRune(s);
        // A genuine U+FFFD in the text decodes with size 3; only size 1 marks an invalid byte.
        if (r == replacementChar && size == 1) return false;
        s.remove_prefix(size);
    }
    return true;
}

std::string replaceInvalidUTF8(std::string_view s) {
    if (validUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    while (!s.empty()) {
        auto [r, size] = decodeRune(s);
        if (r == replacementChar && size == 1)
            appendRune(out, replacementChar);
        else
            out.append(s.substr(0, size));
        s.remove_prefix(size);
    }
    return out;
}

// The result is a view into s and lives no longer than its buffer; text of nothing but spaces
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto [r, size] = decodeRune(s.substr(start));
        if (!isSpace(r) || (r == replacementChar && size == 1)) break;
        start += size;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Find the start of the last rune: step back over continuation bytes
        // (at most three) and check that they decode as one rune.
        std::size_t k = end - 1;
        while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        auto [r, size] = decodeRune(s.substr(k, end - k));
        // For "a\x80" the step back reaches 'a', which decodes with size 1 instead of 2, so the
        // stray byte is judged alone and ends the trimming.
        if (size != end - k) {
            k = end - 1;  // not one valid rune: the last byte alone is invalid
            r = replacementChar;
        }
        if (!isSpace(r)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;  // of the word under way
    for (std::size_t i = 0; i < s.size();) {
        auto [r, size] = decodeRune(s.substr(i));
        bool space = isSpace(r);  // U+FFFD, also of an invalid byte, is not
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += size;
    }
    // A word that runs to the end has no space after it to close it.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // ASCII text keeps its length and needs no decoding; otherwise runes are encoded anew and the
    // length can change.
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        for (char c : s) out += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
        return out;
    }
    while (!s.empty()) {
        auto [r, size] = decodeRune(s);
        appendRune(out, toLower(r));
        s.remove_prefix(size);
    }
    return out;
}

}  // namespace ovelix::unicode
