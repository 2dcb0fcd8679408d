#include "base/quote.h"

#include "base/unicode.h"

namespace ovelix {

namespace {
constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(v >> shift) & 0xF];
}
}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t r = c;
        std::size_t width = 1;
        if (c >= 0x80) {
            auto d = unicode::decodeRune(s.substr(i));
            r = d.rune;
            width = d.size;
            if (width == 1) {  // an invalid byte
                out += "\\x";
                appendHex(out, c, 2);
                ++i;
                continue;
            }
        }
        std::string_view bytes = s.substr(i, width);
        i += width;
        if (r == '"' || r == '\\') {
            out += '\\';
            out += char(r);
            continue;
        }
        if (unicode::isPrint(r)) {
            out.append(bytes);
            continue;
        }
        switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < ' ' || r == 0x7f) {
                    out += "\\x";
                    appendHex(out, r, 2);
                } else if (r < 0x10000) {
                    out += "\\u";
                    appendHex(out, r, 4);
                } else {
                    out += "\\U";
                    appendHex(out, r, 8);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace ovelix
