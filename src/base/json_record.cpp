/*
 * Walks JSON text with one cursor, `pos`, and turns tokens into keys, scalars or raw byte spans
 * for the codecs. The read methods first call peek, which skips white space and classifies the
 * next value without consuming it, so a codec can pick the matching read or report a mismatch and
 * skip the value. Containers are loops: begin, then nextKey or nextElement until false, with the
 * caller consuming one value per round. Errors collect in `firstError`, where the first one stays,
 * and decoding carries on after it.
 */
#include "base/json_record.h"

#include <algorithm>

#include "base/quote.h"
#include "base/unicode.h"

namespace ovelix::json {

namespace {
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Judges by the first byte alone, so any byte not listed, even ',' or ']', counts as a number; the
// answer means something only where a value starts.
token decoder::peek() {
    while (pos < text.size() && isSpaceByte(text[pos])) ++pos;
    if (pos >= text.size()) return token::null;  // not reached on checked text
    switch (text[pos]) {
        case '{': return token::object;
        case '[': return token::array;
        case '"': return token::string;
        case 't':
        case 'f': return token::boolean;
        case 'n': return token::null;
        default: return token::number;
    }
}

void decoder::skip() { readRaw(); }

std::string_view decoder::readRaw() {
    peek();
    std::size_t start = pos;
    auto r = rawValue(text, pos);
    // With `pos` at the end, nextKey and nextElement both return false, so the enclosing loops
    // finish instead of retrying the same bytes.
    if (!r) {  // unchecked text: stop here
        pos = text.size();
        note(r.error());
        return text.substr(start, 0);
    }
    return *r;
}

std::string decoder::readString() {
    peek();
    if (pos >= text.size()) return {};
    return detail::readString(text, pos);
}

std::string_view decoder::readNumber() {
    peek();
    std::size_t start = pos;
    while (pos < text.size()) {
        char c = text[pos];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++pos;
        else break;
    }
    return text.substr(start, pos - start);
}

// The reads below trust checked syntax but never step past the end.
void decoder::advance(std::size_t n) { pos = std::min(pos + n, text.size()); }

bool decoder::readBool() {
    peek();
    bool v = pos < text.size() && text[pos] == 't';
    advance(v ? 4 : 5);
    return v;
}

void decoder::readNull() {
    peek();
    advance(4);
}

void decoder::beginObject() {
    peek();
    advance(1);
}

// The caller must consume the member's value before calling again, since the next call expects ','
// or '}' at the cursor.
bool decoder::nextKey(std::string& key) {
    peek();
    if (pos < text.size() && text[pos] == ',') {
        ++pos;
        peek();
    }
    if (pos >= text.size() || text[pos] != '"') {
        advance(1);  // '}'
        return false;
    }
    key = detail::readString(text, pos);
    peek();
    advance(1);  // ':'
    return true;
}

void decoder::beginArray() {
    peek();
    advance(1);
}

// Only the separator is consumed. For `[1,2]` the first call stops at 1, the second steps over the
// comma, and the third consumes ']' and returns false.
bool decoder::nextElement() {
    peek();
    if (pos < text.size() && text[pos] == ',') {
        ++pos;
        return true;
    }
    if (pos >= text.size() || text[pos] == ']') {
        advance(1);
        return false;
    }
    return true;  // the first element
}

std::string_view decoder::tokenName(token t) {
    switch (t) {
        case token::object: return "object";
        case token::array: return "array";
        case token::string: return "string";
        case token::number: return "number";
        case token::boolean: return "bool";
        case token::null: return "null";
    }
    return "value";
}

// The struct named is the innermost record while the path runs from the outermost key:
// `structName` "server" with `fieldStack` {"dns", "port"} gives "server.dns.port".
void decoder::typeError(std::string_view what, std::string_view goType) {
    if (firstError) return;
    if (!structName.empty() || !fieldStack.empty()) {
        std::string path;
        for (std::size_t i = 0; i < fieldStack.size(); ++i) {
            if (i) path += '.';
            path += fieldStack[i];
        }
        note(errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, structName, path, goType));
    } else {
        note(errorf("json: cannot unmarshal {} into Go value of type {}", what, goType));
    }
}

// White space is dropped only outside strings; the inner loop runs from an opening quote to its
// closing one and does the escaping there.
void appendCompacted(std::string& out, std::string_view raw) {
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (isSpaceByte(c)) {
            ++i;
            continue;
        }
        if (c != '"') {
            out += c;
            ++i;
            continue;
        }
        out += c;
        ++i;
        while (i < raw.size()) {
            // Copy the stretch that needs nothing done in one go.
            std::size_t j = i;
            while (j < raw.size()) {
                unsigned char b = static_cast<unsigned char>(raw[j]);
                if (b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b == 0xE2) break;
                ++j;
            }
            out.append(raw.substr(i, j - i));
            i = j;
            if (i >= raw.size()) break;
            unsigned char b = static_cast<unsigned char>(raw[i]);
            if (b == '\\' && i + 1 < raw.size()) {
                out.append(raw.substr(i, 2));
                i += 2;
                continue;
            }
            if (b == '"') {
                out += '"';
                ++i;
                break;
            }
            if (b == '<' || b == '>' || b == '&') {
                out += b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026";
                ++i;
                continue;
            }
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so masking the last bit matches both.
            // Other characters starting with E2 fall through, and their remaining bytes are copied
            // by the next stretch.
            if (b == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
                out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
                continue;
            }
            out += char(b);
            ++i;
        }
    }
}

Error unknownFieldError(std::string_view key) { return errorf("json: unknown field {}", quote(key)); }

std::string foldedKey(std::string_view key) { return unicode::foldKey(key); }

void codec<double>::decode(decoder& d, double& v) {
    token t = d.peek();
    if (t == token::null) return d.readNull();
    if (t != token::number) {
        d.typeError(decoder::tokenName(t), goType());
        return d.skip();
    }
    std::string_view lit = d.readNumber();
    auto r = parseFloat(lit);
    // A literal such as 1e999 lands here: it is already consumed, `v` keeps its old value and
    // decoding goes on.
    if (!r) {
        d.typeError("number " + std::string(lit), goType());
        return;
    }
    v = *r;
}

// Replaces the old value whole, with no merging; a JSON null is stored as a null Value.
void codec<Value>::decode(decoder& d, Value& v) {
    std::string_view raw = d.readRaw();
    auto r = parse(raw);
    if (!r) {
        d.note(r.error());
        v = Value();
        return;
    }
    v = std::move(*r);
}

}  // namespace ovelix::json
