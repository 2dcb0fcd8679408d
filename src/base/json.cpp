#include "base/json.h"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/unicode.h"

namespace ovelix::json {

// ---------------------------------------------------------------- Value

const Value* Value::find(std::string_view key) const {
    const auto* o = std::get_if<Object>(&v);
    if (!o) return nullptr;
    auto it = o->find(std::string(key));
    return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](const std::string& key) {
    if (isNull()) v = Object{};
    return std::get<Object>(v)[key];
}

static_assert(std::is_nothrow_move_constructible_v<Value>, "arrays must move their elements, not copy them");

Value::Value(const Value& other) : v(nullptr) {
    // Each pending pair is a source node and the null node it is copied to;
    // containers are laid out first, their elements filled in later.
    std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        if (const auto* a = std::get_if<Array>(&from->v)) {
            Array& copy = to->v.emplace<Array>(a->size());
            for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &copy[i]);
        } else if (const auto* o = std::get_if<Object>(&from->v)) {
            Object& copy = to->v.emplace<Object>();
            for (const auto& [k, e] : *o) {
                auto it = copy.emplace_hint(copy.end(), k, Value());
                pending.emplace_back(&e, &it->second);
            }
        } else {
            to->v = from->v;  // a scalar
        }
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

namespace {
// Moves the non-empty containers among v's elements to `pending`, leaving v
// with scalars and empty containers only.
void takeNested(Value& v, std::vector<Value>& pending) {
    auto nested = [](const Value& e) {
        if (const auto* a = std::get_if<Array>(&e.v)) return !a->empty();
        if (const auto* o = std::get_if<Object>(&e.v)) return !o->empty();
        return false;
    };
    if (auto* a = std::get_if<Array>(&v.v)) {
        for (auto& e : *a)
            if (nested(e)) pending.push_back(std::move(e));
    } else if (auto* o = std::get_if<Object>(&v.v)) {
        for (auto& [k, e] : *o)
            if (nested(e)) pending.push_back(std::move(e));
    }
}
}  // namespace

Value::~Value() {
    // The elements of a value taken from `pending` are themselves emptied
    // before it goes, so no destructor below this one has anything nested.
    std::vector<Value> pending;
    takeNested(*this, pending);
    while (!pending.empty()) {
        Value last = std::move(pending.back());
        pending.pop_back();
        takeNested(last, pending);
    }
}

bool operator==(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->v.index() != y->v.index()) return false;
        if (const auto* xa = std::get_if<Array>(&x->v)) {
            const Array& ya = std::get<Array>(y->v);
            if (xa->size() != ya.size()) return false;
            for (std::size_t i = 0; i < xa->size(); ++i) pending.emplace_back(&(*xa)[i], &ya[i]);
        } else if (const auto* xo = std::get_if<Object>(&x->v)) {
            const Object& yo = std::get<Object>(y->v);
            if (xo->size() != yo.size()) return false;
            for (auto i = xo->begin(), j = yo.begin(); i != xo->end(); ++i, ++j) {
                if (i->first != j->first) return false;
                pending.emplace_back(&i->second, &j->second);
            }
        } else if (x->v != y->v) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- encoding

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes a string literal holds as they are: printable ASCII except the
// quote, the backslash and the three HTML characters; DEL included.
struct byteClasses {
    bool plain[256] = {};    // written raw by the encoder
    constexpr byteClasses() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
};
constexpr byteClasses classes;

// Word-at-a-time tests over 8 bytes: a byte equal to b, a byte below 0x20
// (among bytes below 0x80), a byte of 0x80 or more.
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;
inline std::uint64_t hasZero(std::uint64_t x) { return (x - ones) & ~x & highs; }
inline std::uint64_t hasByte(std::uint64_t x, unsigned char b) { return hasZero(x ^ (ones * b)); }
inline std::uint64_t hasControl(std::uint64_t x) { return (x - ones * 0x20) & ~x & highs; }
inline std::uint64_t load8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// The first position from i on where a string literal needs a closer look:
// a quote, a backslash or a control byte.
inline std::size_t skipStringBytes(std::string_view s, std::size_t i) {
    const char* p = s.data();
    while (i + 8 <= s.size()) {
        std::uint64_t x = load8(p + i);
        // The lowest flagged byte is exact (only bytes above it can be false hits).
        if (std::uint64_t m = hasByte(x, '"') | hasByte(x, '\\') | hasControl(x)) return i + std::countr_zero(m) / 8;
        i += 8;
    }
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
    }
    return i;
}

// The same, stopping also at a byte of 0x80 or more.
inline std::size_t skipStringAscii(std::string_view s, std::size_t i) {
    const char* p = s.data();
    while (i + 8 <= s.size()) {
        std::uint64_t x = load8(p + i);
        if (std::uint64_t m = (x & highs) | hasByte(x, '"') | hasByte(x, '\\') | hasControl(x)) return i + std::countr_zero(m) / 8;
        i += 8;
    }
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i;
    }
    return i;
}

// The first position from i on that the encoder cannot copy as it is.
inline std::size_t skipPlainBytes(std::string_view s, std::size_t i) {
    const char* p = s.data();
    while (i + 8 <= s.size()) {
        std::uint64_t x = load8(p + i);
        std::uint64_t m = (x & highs) | hasControl(x) | hasByte(x, '"') | hasByte(x, '\\') | hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
        if (m) return i + std::countr_zero(m) / 8;
        i += 8;
    }
    while (i < s.size() && classes.plain[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

// The first byte of 0x80 or more from i on.
inline std::size_t skipAscii(std::string_view s, std::size_t i) {
    const char* p = s.data();
    while (i + 8 <= s.size()) {
        if (std::uint64_t m = load8(p + i) & highs) return i + std::countr_zero(m) / 8;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

void appendString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        i = skipPlainBytes(s, i);
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.append(s.substr(start, i - start));
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += hexDigits[c >> 4];
                    out += hexDigits[c & 0xF];
            }
            ++i;
            start = i;
            continue;
        }
        auto [r, size] = unicode::decodeRune(s.substr(i));
        if (r == unicode::replacementChar && size == 1) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            i += size;
            start = i;
            continue;
        }
        if (r == 0x2028 || r == 0x2029) {
            out.append(s.substr(start, i - start));
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
            i += size;
            start = i;
            continue;
        }
        i += size;
    }
    out.append(s.substr(start));
    out += '"';
}

void appendNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // encoding/json refuses these; a value built by this program never
        // holds one (decoding refuses out-of-range numbers), so write null
        // rather than text no JSON reader accepts.
        out += "null";
        return;
    }
    // The shortest digits that round-trip, then laid out as Go's 'f' or 'e'
    // format lays them out (to_chars' fixed form prints every digit of a
    // large integer instead of padding the shortest digits with zeros).
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::size_t e = sci.find('e');
        out.append(sci.substr(0, e + 2));  // mantissa, 'e', sign
        std::string_view exp = sci.substr(e + 2);
        if (exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);  // e-07 -> e-7
        out.append(exp);
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0" : "0";
        return;
    }
    std::size_t e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    bool negative = mant[0] == '-';
    if (negative) {
        out += '-';
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    int point = exp10 + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

void appendScalar(std::string& out, const Value& v) {
    switch (v.v.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<bool>(v.v) ? "true" : "false"; break;
        case 2: appendNumber(out, std::get<double>(v.v)); break;
        case 3: appendString(out, std::get<std::string>(v.v)); break;
    }
}

// The open containers are kept in a stack of our own, so nesting costs no
// call stack.
void appendValue(std::string& out, const Value& root) {
    struct openContainer {
        const Array* array = nullptr;  // or else an object
        Array::const_iterator element;
        Object::const_iterator member;
        Object::const_iterator end;
    };
    std::vector<openContainer> open;
    const Value* v = &root;
    for (;;) {
        if (const auto* a = std::get_if<Array>(&v->v)) {
            out += '[';
            if (!a->empty()) {
                open.push_back({a, a->begin(), {}, {}});
                v = &a->front();
                continue;
            }
            out += ']';
        } else if (const auto* o = std::get_if<Object>(&v->v)) {
            out += '{';
            if (!o->empty()) {
                open.push_back({nullptr, {}, o->begin(), o->end()});
                appendString(out, o->begin()->first);
                out += ':';
                v = &o->begin()->second;
                continue;
            }
            out += '}';
        } else {
            appendScalar(out, *v);
        }
        // v is written: on to the next element of the innermost open container.
        for (;;) {
            if (open.empty()) return;
            openContainer& top = open.back();
            if (top.array) {
                if (++top.element != top.array->end()) {
                    out += ',';
                    v = &*top.element;
                    break;
                }
                out += ']';
            } else {
                if (++top.member != top.end) {
                    out += ',';
                    appendString(out, top.member->first);
                    out += ':';
                    v = &top.member->second;
                    break;
                }
                out += '}';
            }
            open.pop_back();
        }
    }
}

}  // namespace

void appendEncodedString(std::string& out, std::string_view s) { appendString(out, s); }
void appendEncodedNumber(std::string& out, double d) { appendNumber(out, d); }
void appendEncoded(std::string& out, const Value& v) { appendValue(out, v); }

std::string encode(const Value& v) {
    std::string out;
    appendValue(out, v);
    return out;
}

std::string encodeString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendString(out, s);
    return out;
}

std::string encodeNumber(double d) {
    std::string out;
    appendNumber(out, d);
    return out;
}

std::string indent(std::string_view compact, std::string_view prefix, std::string_view step) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool needIndent = false;
    auto newline = [&](int d) {
        out += '\n';
        out += prefix;
        for (int k = 0; k < d; ++k) out += step;
    };
    std::size_t i = 0;
    while (i < compact.size()) {
        char c = compact[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (needIndent && c != '}' && c != ']') {
            needIndent = false;
            ++depth;
            newline(depth);
        }
        switch (c) {
            case '"': {
                std::size_t j = i + 1;
                for (;;) {
                    j = skipStringBytes(compact, j);
                    if (j >= compact.size() || compact[j] == '"') break;
                    j += compact[j] == '\\' ? 2 : 1;  // an escape, or a raw control byte
                }
                j = std::min(j + 1, compact.size());
                out.append(compact.substr(i, j - i));
                i = j;
                continue;
            }
            case '{':
            case '[':
                needIndent = true;
                out += c;
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += ": ";
                break;
            case '}':
            case ']':
                if (needIndent) {
                    needIndent = false;
                } else {
                    --depth;
                    newline(depth);
                }
                out += c;
                break;
            default:
                out += c;
        }
        ++i;
    }
    return out;
}

std::string encodeIndent(const Value& v, std::string_view prefix, std::string_view step) {
    return indent(encode(v), prefix, step);
}

// ---------------------------------------------------------------- scanning

std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string s;
    unicode::appendRune(s, c);
    std::string q = quote(s);
    // Appended piece by piece: "'" + string trips g++ 12's -Wrestrict
    // false positive under -O3.
    std::string out = "'";
    out.append(q, 1, q.size() - 2);
    out += '\'';
    return out;
}

namespace {

constexpr int maxDepth = 10000;

struct syntaxError {
    std::string text;  // empty with eof set for an early end of input
    bool eof = false;
    // For an end inside a token: the error of encoding/json's checker, which
    // feeds one space after the last byte.
    std::string atEnd;
};

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A validating scanner with the syntax-error texts of encoding/json; given
// somewhere to put it, it also makes the generic value. Open arrays and
// objects are kept in a stack of its own, never the call stack.
struct scanner {
    std::string_view s;
    std::size_t pos = 0;
    std::optional<syntaxError> err;
    std::optional<Error> typeErr;  // first number out of range (decoding goes on)

    // Where a space is allowed (between tokens, inside a string) the end of
    // input is only an early end.
    bool fail(const std::string& context) {
        if (!err) {
            if (pos >= s.size()) err = syntaxError{"", true};
            else err = syntaxError{"invalid character " + quoteChar(static_cast<unsigned char>(s[pos])) + " " + context};
        }
        return false;
    }
    // Inside a literal, a number or an escape, where a space is an error too.
    bool failInToken(const std::string& context) {
        if (!err && pos >= s.size()) err = syntaxError{"", true, "invalid character ' ' " + context};
        return fail(context);
    }
    void skipSpace() {
        while (pos < s.size() && isSpaceByte(s[pos])) ++pos;
    }

    bool literal(std::string_view word, Value* out, Value lit) {
        // s[pos] == word[0] already checked
        ++pos;
        for (std::size_t k = 1; k < word.size(); ++k, ++pos) {
            if (pos >= s.size() || s[pos] != word[k])
                return failInToken(fmt::format("in literal {} (expecting {})", word, quoteChar(static_cast<unsigned char>(word[k]))));
        }
        if (out) *out = std::move(lit);
        return true;
    }

    bool number(Value* out) {
        std::size_t start = pos;
        if (s[pos] == '-') {
            ++pos;
            if (pos >= s.size() || !isDigit(s[pos])) return failInToken("in numeric literal");
        }
        if (s[pos] == '0') {
            ++pos;
        } else {
            while (pos < s.size() && isDigit(s[pos])) ++pos;
        }
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (pos >= s.size() || !isDigit(s[pos])) return failInToken("after decimal point in numeric literal");
            while (pos < s.size() && isDigit(s[pos])) ++pos;
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            ++pos;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
            if (pos >= s.size() || !isDigit(s[pos])) return failInToken("in exponent of numeric literal");
            while (pos < s.size() && isDigit(s[pos])) ++pos;
        }
        if (out) {
            auto d = parseFloat(s.substr(start, pos - start));
            if (d) {
                *out = *d;
            } else {
                if (!typeErr) typeErr = d.error();
                *out = Value();
            }
        }
        return true;
    }

    bool string(std::string* out) {
        ++pos;  // opening quote
        std::size_t runStart = pos;
        if (out) {
            // The unescaped text is at most as long as the literal.
            std::size_t end = pos;
            for (;;) {
                auto q = s.find('"', end);
                if (q == std::string_view::npos) break;
                std::size_t k = q;
                while (k > pos && s[k - 1] == '\\') --k;
                end = q + 1;
                if ((q - k) % 2 == 0) {
                    out->reserve(out->size() + (q - pos));
                    break;
                }
            }
        }
        for (;;) {
            if (pos >= s.size()) return fail("");
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c == '"') {
                if (out) out->append(s.substr(runStart, pos - runStart));
                ++pos;
                return true;
            }
            if (c < 0x20) return fail("in string literal");
            if (c != '\\') {
                if (!out) {
                    pos = skipStringBytes(s, pos + 1);
                } else if (c < 0x80) {
                    pos = skipStringAscii(s, pos + 1);
                } else {
                    // The run so far is valid UTF-8; an invalid byte is
                    // replaced by U+FFFD.
                    auto [r, size] = unicode::decodeRune(s.substr(pos));
                    if (r == unicode::replacementChar && size == 1) {
                        out->append(s.substr(runStart, pos - runStart));
                        *out += "\xEF\xBF\xBD";
                        runStart = pos + 1;
                    }
                    pos += size;
                }
                continue;
            }
            if (out) out->append(s.substr(runStart, pos - runStart));
            ++pos;
            if (pos >= s.size()) return failInToken("in string escape code");
            char e = s[pos];
            switch (e) {
                case '"': case '\\': case '/':
                    if (out) *out += e;
                    ++pos;
                    break;
                case 'b': if (out) *out += '\b'; ++pos; break;
                case 'f': if (out) *out += '\f'; ++pos; break;
                case 'n': if (out) *out += '\n'; ++pos; break;
                case 'r': if (out) *out += '\r'; ++pos; break;
                case 't': if (out) *out += '\t'; ++pos; break;
                case 'u': {
                    ++pos;
                    auto u4 = [&](std::size_t at) -> int {
                        if (at + 4 > s.size()) return -1;
                        int v = 0;
                        for (std::size_t k = 0; k < 4; ++k) {
                            int h = hexValue(s[at + k]);
                            if (h < 0) return -1;
                            v = v * 16 + h;
                        }
                        return v;
                    };
                    for (std::size_t k = 0; k < 4; ++k, ++pos) {
                        if (hexValue(pos < s.size() ? s[pos] : ' ') < 0) return failInToken("in \\u hexadecimal character escape");
                    }
                    char32_t r = static_cast<char32_t>(u4(pos - 4));
                    if (r >= 0xD800 && r < 0xE000) {
                        // A high surrogate followed by an escaped low one is a
                        // pair; anything else is a lone surrogate, U+FFFD.
                        if (r < 0xDC00 && pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
                            int lo = u4(pos + 2);
                            if (lo >= 0xDC00 && lo < 0xE000) {
                                r = 0x10000 + ((r - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
                                pos += 6;
                                if (out) unicode::appendRune(*out, r);
                                break;
                            }
                        }
                        r = unicode::replacementChar;
                    }
                    if (out) unicode::appendRune(*out, r);
                    break;
                }
                default:
                    return fail("in string escape code");
            }
            runStart = pos;
        }
    }

    // A string, number or literal, which s[pos] begins.
    bool scalar(Value* out) {
        char c = s[pos];
        switch (c) {
            case '"': {
                if (!out) return string(nullptr);
                std::string str;
                if (!string(&str)) return false;
                *out = std::move(str);
                return true;
            }
            case 't': return literal("true", out, true);
            case 'f': return literal("false", out, false);
            case 'n': return literal("null", out, nullptr);
            default:
                if (c == '-' || isDigit(c)) return number(out);
                return fail("looking for beginning of value");
        }
    }

    // One complete value from pos, into *out when out is set.
    bool value(Value* out) {
        // The brackets of the open arrays and objects, and when building,
        // each one's value so far and the key its next member goes under.
        std::string open;
        struct partial {
            Value container;
            std::string key;
        };
        std::vector<partial> built;
        Value done;  // the value just completed
        enum class expect { value, key } next = expect::value;
        for (;;) {
            skipSpace();
            if (next == expect::key) {
                if (pos >= s.size() || s[pos] != '"') return fail("looking for beginning of object key string");
                std::string* key = out ? &built.back().key : nullptr;
                if (key) key->clear();
                if (!string(key)) return false;
                skipSpace();
                if (pos >= s.size() || s[pos] != ':') return fail("after object key");
                ++pos;
                next = expect::value;
                continue;
            }
            if (pos >= s.size()) return fail("");
            char c = s[pos];
            bool closed = false;  // done holds a value
            if (c == '[' || c == '{') {
                if (open.size() >= static_cast<std::size_t>(maxDepth)) {
                    // Named by the bracket that opened one level too many.
                    if (!err) err = syntaxError{"invalid character " + quoteChar(static_cast<unsigned char>(c)) + " exceeded max depth"};
                    return false;
                }
                ++pos;
                skipSpace();
                char close = c == '[' ? ']' : '}';
                if (pos < s.size() && s[pos] == close) {
                    ++pos;
                    if (out) done = c == '[' ? Value(Array{}) : Value(Object{});
                    closed = true;
                } else {
                    open += c;
                    if (out) built.push_back({c == '[' ? Value(Array{}) : Value(Object{}), {}});
                    next = c == '[' ? expect::value : expect::key;
                    continue;
                }
            }
            if (!closed && !scalar(out ? &done : nullptr)) return false;
            // A value is complete: it is the document, or it joins the
            // innermost open container, which may then close in turn.
            for (;;) {
                if (open.empty()) {
                    if (out) *out = std::move(done);
                    return true;
                }
                if (out) {
                    partial& top = built.back();
                    if (auto* a = std::get_if<Array>(&top.container.v)) a->push_back(std::move(done));
                    else std::get<Object>(top.container.v)[std::move(top.key)] = std::move(done);
                }
                skipSpace();
                bool inArray = open.back() == '[';
                if (pos < s.size() && s[pos] == ',') {
                    ++pos;
                    next = inArray ? expect::value : expect::key;
                    break;
                }
                if (pos < s.size() && s[pos] == (inArray ? ']' : '}')) {
                    ++pos;
                    open.pop_back();
                    if (out) {
                        done = std::move(built.back().container);
                        built.pop_back();
                    }
                    continue;
                }
                return fail(inArray ? "after array element" : "after object key:value pair");
            }
        }
    }
};

// A whole document, as json.Unmarshal and json.Valid check it, names a token
// cut short at its end; a stream decoder does not.
enum class cutToken { named, early };

Error toError(const syntaxError& e, std::string_view eofText, cutToken cut) {
    if (!e.eof) return Error(e.text);
    if (cut == cutToken::named && !e.atEnd.empty()) return Error(e.atEnd);
    return Error(std::string(eofText));
}

}  // namespace

Result<double> parseFloat(std::string_view literal) {
    double d = 0;
    auto res = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars also reports underflow; like strconv.ParseFloat, only
        // a value beyond the largest double is an error.
        std::string copy(literal);
        errno = 0;
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return fail(fmt::format("json: cannot unmarshal number {} into Go value of type float64", literal));
    } else if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
        return fail(fmt::format("json: cannot unmarshal number {} into Go value of type float64", literal));
    }
    return d;
}

Result<Value> parse(std::string_view text) {
    scanner sc{text};
    Value v;
    if (!sc.value(&v)) return fail(toError(*sc.err, "unexpected end of JSON input", cutToken::named));
    sc.skipSpace();
    if (sc.pos < text.size()) {
        sc.fail("after top-level value");
        return fail(toError(*sc.err, "unexpected end of JSON input", cutToken::named));
    }
    if (sc.typeErr) return fail(*sc.typeErr);
    return v;
}

namespace {
Result<std::string_view> scanRaw(std::string_view text, std::size_t& pos, std::string_view eofText, cutToken cut) {
    scanner sc{text, pos};
    sc.skipSpace();
    std::size_t start = sc.pos;
    if (!sc.value(nullptr)) return fail(toError(*sc.err, eofText, cut));
    pos = sc.pos;
    return text.substr(start, sc.pos - start);
}
}  // namespace

Result<std::string_view> rawValue(std::string_view text, std::size_t& pos) {
    return scanRaw(text, pos, "unexpected end of JSON input", cutToken::named);
}

Result<std::string_view> rawValue(std::string_view text, std::size_t& pos, std::string_view eofText) {
    return scanRaw(text, pos, eofText, cutToken::early);
}

namespace detail {
std::string readString(std::string_view text, std::size_t& pos) {
    scanner sc{text, pos};
    std::string out;
    sc.string(&out);
    pos = sc.pos;
    return out;
}
}  // namespace detail

Status checkValid(std::string_view text, std::string_view eofText) {
    scanner sc{text};
    if (!sc.value(nullptr)) return fail(toError(*sc.err, eofText, cutToken::named));
    sc.skipSpace();
    if (sc.pos < text.size()) {
        sc.fail("after top-level value");
        return fail(toError(*sc.err, eofText, cutToken::named));
    }
    return {};
}

}  // namespace ovelix::json

// ------------------------------------------------------ canonical re-encoding

namespace ovelix::json {

namespace {

// Past the string literal at t[pos] (valid JSON).
std::size_t skipStringLiteral(std::string_view t, std::size_t pos) {
    for (std::size_t i = pos + 1;;) {
        i = skipStringBytes(t, i);
        if (i >= t.size()) return i;
        if (t[i] == '"') return i + 1;
        i += t[i] == '\\' ? 2 : 1;
    }
}

// Past the number or literal at t[pos].
std::size_t skipToken(std::string_view t, std::size_t pos) {
    while (pos < t.size() && std::string_view(",]}: \t\n\r").find(t[pos]) == std::string_view::npos) ++pos;
    return pos;
}

std::size_t skipSpaces(std::string_view t, std::size_t pos) {
    while (pos < t.size() && isSpaceByte(t[pos])) ++pos;
    return pos;
}

// Where the members of every object of a text are, in the order an object
// value holds them: sorted bytewise by their decoded keys, and of a repeated
// key only the last.
struct objectIndex {
    struct object {
        std::size_t start = 0, end = 0;   // offsets of '{' and past '}'
        std::size_t first = 0, count = 0; // its members in `members`
    };
    struct member {
        std::size_t key = 0, value = 0;   // offsets of the key's quote and of the value
    };
    std::vector<object> objects;  // in the order they open
    std::vector<member> members;
};

// A key as it decodes: its bytes when they are plain ASCII without escapes,
// or else the decoded text kept in `decoded`.
std::string_view decodedKey(std::string_view t, std::size_t key, std::deque<std::string>& decoded) {
    const std::size_t end = skipStringAscii(t, key + 1);
    if (end < t.size() && t[end] == '"') return t.substr(key + 1, end - key - 1);
    std::size_t pos = key;
    return decoded.emplace_back(detail::readString(t, pos));
}

objectIndex indexObjects(std::string_view t) {
    objectIndex ix;
    struct open {
        std::size_t object = 0;  // its entry in ix.objects, when it is an object
        bool isObject = false;
        std::vector<objectIndex::member> members;  // as written
    };
    std::vector<open> stack;
    bool keyNext = false;
    for (std::size_t pos = skipSpaces(t, 0); pos < t.size(); pos = skipSpaces(t, pos)) {
        const char c = t[pos];
        if (c == ',') {
            ++pos;
            keyNext = stack.back().isObject;
            continue;
        }
        if (c == '}' || c == ']') {
            ++pos;
            open& o = stack.back();
            if (o.isObject) {
                std::deque<std::string> decoded;
                std::vector<std::pair<std::string_view, std::size_t>> keys;
                keys.reserve(o.members.size());
                for (std::size_t i = 0; i < o.members.size(); ++i)
                    keys.emplace_back(decodedKey(t, o.members[i].key, decoded), i);
                std::stable_sort(keys.begin(), keys.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                objectIndex::object& entry = ix.objects[o.object];
                entry.end = pos;
                entry.first = ix.members.size();
                for (std::size_t k = 0; k < keys.size(); ++k)
                    if (k + 1 == keys.size() || keys[k + 1].first != keys[k].first)
                        ix.members.push_back(o.members[keys[k].second]);
                entry.count = ix.members.size() - entry.first;
            }
            stack.pop_back();
            keyNext = false;
            if (stack.empty()) break;
            continue;
        }
        if (keyNext) {
            std::size_t key = pos;
            pos = skipSpaces(t, skipStringLiteral(t, pos)) + 1;  // past ':'
            stack.back().members.push_back({key, skipSpaces(t, pos)});
            keyNext = false;
            continue;
        }
        if (c == '{' || c == '[') {
            if (c == '{') ix.objects.push_back({pos, 0, 0, 0});
            stack.push_back({ix.objects.size() - 1, c == '{', {}});
            keyNext = c == '{';
            ++pos;
            continue;
        }
        pos = c == '"' ? skipStringLiteral(t, pos) : skipToken(t, pos);
        if (stack.empty()) break;
    }
    return ix;
}

}  // namespace

Status appendCanonical(std::string& out, std::string_view text) {
    if (auto st = checkValid(text); !st) return st;
    const objectIndex ix = indexObjects(text);
    struct open {
        bool isObject = false;
        std::size_t object = 0, next = 0;  // an object: its entry, the next member
        std::size_t pos = 0;               // an array: where its next element (or its end) is sought
        bool first = true;
    };
    std::vector<open> stack;
    std::size_t at = skipSpaces(text, 0);  // the value to write
    for (;;) {
        const char c = text[at];
        std::size_t end = std::string_view::npos;  // where the value ends, when known now
        if (c == '{') {
            auto it = std::lower_bound(ix.objects.begin(), ix.objects.end(), at,
                                       [](const objectIndex::object& o, std::size_t s) { return o.start < s; });
            end = it->end;
            out += '{';
            if (!stack.empty() && !stack.back().isObject) stack.back().pos = end;
            stack.push_back({true, std::size_t(it - ix.objects.begin()), 0, 0, true});
        } else if (c == '[') {
            out += '[';
            stack.push_back({false, 0, 0, at + 1, true});
        } else {
            std::size_t pos = at;
            if (c == '"') {
                appendString(out, detail::readString(text, pos));
            } else if (c == 't' || c == 'f' || c == 'n') {
                pos = skipToken(text, pos);
                out += text.substr(at, pos - at);
            } else {
                pos = skipToken(text, pos);
                auto d = parseFloat(text.substr(at, pos - at));
                if (!d) return fail(d.error());
                appendNumber(out, *d);
            }
            if (!stack.empty() && !stack.back().isObject) stack.back().pos = pos;
        }
        // On to the next value of the innermost open container.
        for (;;) {
            if (stack.empty()) return {};
            open& o = stack.back();
            if (o.isObject) {
                const objectIndex::object& entry = ix.objects[o.object];
                if (o.next < entry.count) {
                    if (o.next) out += ',';
                    const objectIndex::member& m = ix.members[entry.first + o.next++];
                    std::size_t pos = m.key;
                    appendString(out, detail::readString(text, pos));
                    out += ':';
                    at = m.value;
                    break;
                }
                out += '}';
                stack.pop_back();
                continue;
            }
            std::size_t pos = skipSpaces(text, o.pos);
            if (text[pos] == ',') pos = skipSpaces(text, pos + 1);
            if (text[pos] == ']') {
                out += ']';
                stack.pop_back();
                if (!stack.empty() && !stack.back().isObject) stack.back().pos = pos + 1;
                continue;
            }
            if (!o.first) out += ',';
            o.first = false;
            at = pos;
            break;
        }
    }
}

}  // namespace ovelix::json
