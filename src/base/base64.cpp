/*
 * Turns base64 text into bytes through a 256-entry lookup table per alphabet, and bytes into text
 * through a string of digits. The decoder gathers four 6-bit values in q and hands them to flush,
 * which writes up to three bytes; a shorter last group is settled by the padding mode. Both tables
 * are computed at compile time, and nothing is kept between calls.
 */
#include "base/base64.h"

#include <array>

namespace ovelix::base64 {

namespace {

using table = std::array<signed char, 256>;

constexpr table makeTable(char v62, char v63) {
    table t{};
    // 0 is the value of 'A', so bytes outside the alphabet need another mark; decode tests for a
    // negative entry.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<signed char>(i);
        t['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(52 + i);
    t[static_cast<unsigned char>(v62)] = 62;
    t[static_cast<unsigned char>(v63)] = 63;
    return t;
}

constexpr table standardTable = makeTable('+', '/');
constexpr table urlTable = makeTable('-', '_');

bool newline(char c) { return c == '\r' || c == '\n'; }

// The bytes of a quantum of `n` (2 to 4) values.
void flush(std::string& out, const int (&q)[4], int n) {
    // "TWFu" gives the values 19, 22, 5, 46 and so the bytes 77, 97, 110, "Man". With n below 4
    // the leftover low bits are dropped: "TR==" decodes to "M" just as "TQ==" does.
    out.push_back(static_cast<char>(q[0] << 2 | q[1] >> 4));
    if (n > 2) out.push_back(static_cast<char>((q[1] & 0x0F) << 4 | q[2] >> 2));
    if (n > 3) out.push_back(static_cast<char>((q[2] & 0x03) << 6 | q[3]));
}

}  // namespace

std::optional<std::string> decode(std::string_view text, alphabet letters, padding pad) {
    const table& values = letters == alphabet::standard ? standardTable : urlTable;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int q[4] = {};
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (newline(c)) continue;
        // In the mode without padding, "=" goes on to the table, has no value there and is
        // refused.
        if (c == '=' && pad == padding::required) {
            // Padding ends the text: "=" after three values, "==" after two,
            // then nothing but line breaks.
            if (n < 2) return std::nullopt;
            ++i;
            if (n == 2) {
                while (i < text.size() && newline(text[i])) ++i;
                if (i == text.size() || text[i] != '=') return std::nullopt;
                ++i;
            }
            while (i < text.size() && newline(text[i])) ++i;
            if (i < text.size()) return std::nullopt;
            flush(out, q, n);
            return out;
        }
        int v = values[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        q[n++] = v;
        if (n == 4) {
            flush(out, q, 4);
            n = 0;
        }
    }
    if (n == 0) return out;
    // One value carries only 6 bits, too few for a byte. With required padding, a group still open
    // here lacks its "=".
    if (n == 1 || pad == padding::required) return std::nullopt;
    flush(out, q, n);
    return out;
}

std::string encode(std::string_view bytes, alphabet letters, padding pad) {
    const char* digits = letters == alphabet::standard
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes of 0x80 and up from being sign-extended where char
        // is signed.
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                     unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[v >> 12 & 63];
        out += digits[v >> 6 & 63];
        out += digits[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += digits[v >> 18];
        out += digits[v >> 12 & 63];
        if (rest == 2) out += digits[v >> 6 & 63];
        // One byte left makes two digits and "==", two make three digits and "=": "M" becomes
        // "TQ==".
        if (pad == padding::required) out.append(3 - rest, '=');
    }
    return out;
}

}  // namespace ovelix::base64
