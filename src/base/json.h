// Go-compatible JSON: a generic value whose objects keep their keys sorted
// bytewise and whose numbers are float64, encoders that write exactly the
// bytes encoding/json writes, and a tokenizer that can hand back the raw bytes
// of a value. Record encoding and decoding through field tables is in
// base/json_record.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ovelix::json {

struct Value;
using Array = std::vector<Value>;
// std::map<std::string, ...> orders keys bytewise, as Go sorts map keys.
using Object = std::map<std::string, Value>;

struct Value {
    using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
    Storage v;

    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(double(i)) {}
    Value(long i) : v(double(i)) {}
    Value(long long i) : v(double(i)) {}
    Value(unsigned i) : v(double(i)) {}
    Value(unsigned long i) : v(double(i)) {}
    Value(unsigned long long i) : v(double(i)) {}
    Value(double d) : v(d) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}

    // Copying, comparing and destroying walk the tree with a stack of their
    // own: a value nested as deep as parse allows costs no call stack per
    // level (a thread on the router has 128 KiB).
    Value(const Value& other);
    Value(Value&&) = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) = default;
    ~Value();

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
    bool isBool() const { return std::holds_alternative<bool>(v); }
    bool isNumber() const { return std::holds_alternative<double>(v); }
    bool isString() const { return std::holds_alternative<std::string>(v); }
    bool isArray() const { return std::holds_alternative<Array>(v); }
    bool isObject() const { return std::holds_alternative<Object>(v); }

    bool asBool() const { return std::get<bool>(v); }
    double asNumber() const { return std::get<double>(v); }
    const std::string& asString() const { return std::get<std::string>(v); }
    const Array& asArray() const { return std::get<Array>(v); }
    Array& asArray() { return std::get<Array>(v); }
    const Object& asObject() const { return std::get<Object>(v); }
    Object& asObject() { return std::get<Object>(v); }

    // Object member access; find returns nullptr when absent or not an object.
    const Value* find(std::string_view key) const;
    Value& operator[](const std::string& key);  // turns null into an object

    friend bool operator==(const Value& a, const Value& b);
};

// Compact form of json.Marshal (no trailing newline).
std::string encode(const Value& v);
// json.MarshalIndent(v, prefix, indent) (no trailing newline).
std::string encodeIndent(const Value& v, std::string_view prefix = "", std::string_view indent = "  ");
// A JSON string literal with Go's escapes (HTML characters, U+2028/9, invalid UTF-8 as U+FFFD).
std::string encodeString(std::string_view s);
// Go's float64 formatting in JSON ('f' or 'e' with the shortest digits).
// NaN and infinities, which JSON cannot hold, are written as null.
std::string encodeNumber(double d);
// The same, appended to `out` (for encoders that build one buffer).
void appendEncoded(std::string& out, const Value& v);
void appendEncodedString(std::string& out, std::string_view s);
void appendEncodedNumber(std::string& out, double d);
// encode(parse(text)) appended to `out` without building values, for
// documents too large to hold as values: one pass notes where the members of
// each object are (a few words each), a second writes them in key order, of a
// repeated key the last. Fails for text parse refuses.
Status appendCanonical(std::string& out, std::string_view text);
// json.Indent of valid compact JSON: "key": value, one element per line,
// empty [] and {} kept inline, no final newline.
std::string indent(std::string_view compact, std::string_view prefix = "", std::string_view indent = "  ");

// Parsing, checking and the tokenizer nest at most 10000 levels, as
// encoding/json does ("invalid character '[' exceeded max depth"), and keep
// their open levels on the heap rather than the call stack.
//
// A document that ends inside a token (`tru`, `1e`, `"\u12`) is refused as
// encoding/json's checker refuses it, as if one space followed: "invalid
// character ' ' in literal true (expecting 'e')". One that ends anywhere else
// is "unexpected end of JSON input".

// Decodes exactly one value; white space may follow, anything else is an error.
Result<Value> parse(std::string_view text);

// Tokenizer view of a document: the raw bytes of the next complete value.
// Returns the span of the value starting at offset `pos` (leading white space
// skipped) and advances `pos` past it.
Result<std::string_view> rawValue(std::string_view text, std::size_t& pos);
// The same for a stream decoder: an input that ends early, inside a token or
// not, is eofText (json.Decoder says "unexpected EOF").
Result<std::string_view> rawValue(std::string_view text, std::size_t& pos, std::string_view eofText);

// Checks that text is exactly one JSON value (white space around it allowed);
// eofText replaces "unexpected end of JSON input".
Status checkValid(std::string_view text, std::string_view eofText = "unexpected end of JSON input");

// strconv.ParseFloat of a JSON number literal; a value beyond the double range
// is an error (underflow is not).
Result<double> parseFloat(std::string_view literal);

namespace detail {
// The string literal at text[pos] (syntax already checked), unescaped with
// invalid UTF-8 and lone surrogates as U+FFFD; pos moves past it.
std::string readString(std::string_view text, std::size_t& pos);
}  // namespace detail

// A byte as encoding/json's syntax errors name it: 'x', '\x01', '"'.
std::string quoteChar(unsigned char c);

}  // namespace ovelix::json
