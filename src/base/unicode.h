// UTF-8 decoding with Go's rules (an invalid byte is one U+FFFD of size 1)
// and the few Unicode properties the system's text handling depends on:
// simple case folding for JSON key matching, Go's "printable" for quote(),
// White_Space for trimSpace and lower-casing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovelix::unicode {

inline constexpr char32_t replacementChar = 0xFFFD;
inline constexpr char32_t maxRune = 0x10FFFF;

struct decodedRune {
    char32_t rune;
    std::size_t size;  // bytes consumed, at least 1 for a non-empty input
};

// utf8.DecodeRuneInString: an invalid, overlong, surrogate or truncated
// sequence yields {U+FFFD, 1}; empty input yields {U+FFFD, 0}.
constexpr decodedRune decodeRune(std::string_view s) {
    if (s.empty()) return {replacementChar, 0};
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1)) return {char32_t((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2))
            return {char32_t((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3))
            return {char32_t((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4};
    }
    return {replacementChar, 1};
}

// Appends the UTF-8 form of r; surrogates and out-of-range values become U+FFFD.
void appendRune(std::string& out, char32_t r);

// utf8.ValidString: every byte belongs to a well-formed rune.
bool validUTF8(std::string_view s);

// The text as the JSON encoder writes it: each byte that is not part of a
// well-formed rune becomes U+FFFD (three bytes), valid runes stay. A byte
// limit on a name or a content that a file will hold is checked on this form:
// the raw text can pass a limit that its stored form exceeds, and then the
// file no longer loads.
std::string replaceInvalidUTF8(std::string_view s);

// The number of runes, an invalid byte counting as one (utf8.RuneCountInString).
std::size_t runeCount(std::string_view s);

// The smallest rune of r's orbit (what key matching compares).
char32_t foldRune(char32_t r);
// A key folded for case-insensitive matching: ASCII letters upper-cased, any
// other rune replaced by the smallest rune of its orbit.
std::string foldKey(std::string_view key);

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrint(char32_t r);
// unicode.IsSpace: White_Space.
bool isSpace(char32_t r);
// unicode.ToLower (simple mapping).
char32_t toLower(char32_t r);

// strings.TrimSpace and strings.ToLower.
std::string_view trimSpace(std::string_view s);
// strings.Fields: the words between runs of White_Space (an invalid byte is
// part of a word).
std::vector<std::string_view> fields(std::string_view s);
std::string toLower(std::string_view s);

}  // namespace ovelix::unicode
