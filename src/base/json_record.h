// Records to and from JSON through one field table per record, with the
// rules of Go's encoding/json:
//
//   - keys written in table order; a field marked omitEmpty is left out when
//     it holds "", false, 0, an empty list or map, or an absent optional;
//   - keys matched exactly first, then without regard to case (Unicode simple
//     folding, so U+212A KELVIN SIGN matches "k");
//   - a key given twice is decoded onto the value the first one left (nested
//     records and optionals merge member by member, list elements are reused
//     unless decodeOptions::freshElements is set);
//   - null keeps a text, boolean or number as it was and clears a list, a map
//     or an optional;
//   - a whole-number field refuses fractions, exponents and values out of its
//     range; any type mismatch is noted and decoding goes on, the first such
//     error being returned together with the partly filled record;
//   - unknown keys are ignored, or noted as errors on request.
//
// A record type R takes part by declaring, in its own namespace,
//     const json::recordTable<R>& jsonTable(const R*);
// and defining it with json::makeTable (see config/config_json.cpp).
//
// Member types: std::string, bool, integers, double, json::Value,
// json::rawMessage, std::vector<T>, std::optional<T>, std::map<std::string, T>
// and records. A std::vector always writes [] (use std::optional<std::vector>
// for a list whose absence is written as null).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"

namespace ovelix::json {

// The exact bytes of a JSON value (encoding/json's RawMessage). Written
// compacted with the HTML escapes; an empty one is written as null.
struct rawMessage {
    std::string bytes;
    friend bool operator==(const rawMessage&, const rawMessage&) = default;
};

struct decodeOptions {
    bool refuseUnknownKeys = false;  // Decoder.DisallowUnknownFields
    // Every decoded array replaces its list whole, each element starting
    // empty, instead of being decoded onto the element already at its index
    // (Go's rule). Decoding a request onto a copy of a stored record needs
    // this: an element must not keep what the stored one at the same index
    // held in the members it leaves out.
    bool freshElements = false;
};

enum class token { object, array, string, number, boolean, null };

// A cursor over JSON text whose syntax has already been checked.
struct decoder {
    std::string_view text;
    std::size_t pos = 0;
    decodeOptions options;
    std::optional<Error> firstError;
    // Context of type errors: the record being decoded and the key path.
    std::string_view structName;
    std::vector<std::string_view> fieldStack;

    token peek();
    void skip();                    // the next value, whatever it is
    std::string readString();       // next is a string
    std::string_view readNumber();  // next is a number: its literal
    bool readBool();                // next is true or false
    void readNull();
    std::string_view readRaw();     // the next value's bytes
    void beginObject();             // consumes '{'
    bool nextKey(std::string& key); // false at '}' (consumed); else reads key and ':'
    void beginArray();              // consumes '['
    bool nextElement();             // false at ']' (consumed)

    void advance(std::size_t n);
    void note(Error e) {
        if (!firstError) firstError = std::move(e);
    }
    // UnmarshalTypeError: "json: cannot unmarshal <what> into Go struct
    // field <struct>.<path> of type <goType>" (or "into Go value of type").
    void typeError(std::string_view what, std::string_view goType);
    // The name of a mismatched token as the type error names it.
    static std::string_view tokenName(token t);
};

// "<" ">" "&" U+2028 U+2029 escaped and white space outside strings removed
// (json.Compact with HTML escaping, as Marshal treats a RawMessage).
void appendCompacted(std::string& out, std::string_view raw);

template <class R>
struct field {
    std::string key;
    bool omitEmpty = false;
    std::string encodedKey;  // "\"key\":"
    std::function<void(std::string&, const R&)> encode;
    std::function<bool(const R&)> empty;
    std::function<void(decoder&, R&)> decode;
};

inline constexpr bool omitEmpty = true;

template <class R>
struct recordTable {
    std::string goType;      // "config.rule"
    std::string structName;  // "rule"
    std::vector<field<R>> fields;
    std::vector<std::string> foldedKeys;

    const field<R>* lookup(std::string_view key) const;
};

template <class T>
concept record = requires(const T* p) {
    { jsonTable(p) } -> std::same_as<const recordTable<T>&>;
};

template <class T>
struct codec;

Error unknownFieldError(std::string_view key);  // json: unknown field "key"
std::string foldedKey(std::string_view key);

// ---------------------------------------------------------------- codecs

template <>
struct codec<std::string> {
    static std::string goType() { return "string"; }
    static bool empty(const std::string& v) { return v.empty(); }
    static void encode(std::string& out, const std::string& v) { appendEncodedString(out, v); }
    static void decode(decoder& d, std::string& v) {
        token t = d.peek();
        if (t == token::string) v = d.readString();
        else if (t == token::null) d.readNull();
        else {
            d.typeError(decoder::tokenName(t), goType());
            d.skip();
        }
    }
};

template <>
struct codec<bool> {
    static std::string goType() { return "bool"; }
    static bool empty(bool v) { return !v; }
    static void encode(std::string& out, bool v) { out += v ? "true" : "false"; }
    static void decode(decoder& d, bool& v) {
        token t = d.peek();
        if (t == token::boolean) v = d.readBool();
        else if (t == token::null) d.readNull();
        else {
            d.typeError(decoder::tokenName(t), goType());
            d.skip();
        }
    }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct codec<T> {
    static std::string goType() {
        constexpr bool s = std::is_signed_v<T>;
        if constexpr (sizeof(T) == 8) return s ? "int" : "uint";
        else if constexpr (sizeof(T) == 4) return s ? "int32" : "uint32";
        else if constexpr (sizeof(T) == 2) return s ? "int16" : "uint16";
        else return s ? "int8" : "uint8";
    }
    static bool empty(T v) { return v == 0; }
    static void encode(std::string& out, T v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
    static void decodeAs(decoder& d, T& v, std::string_view type) {
        token t = d.peek();
        if (t == token::null) return d.readNull();
        if (t != token::number) {
            d.typeError(decoder::tokenName(t), type);
            return d.skip();
        }
        std::string_view lit = d.readNumber();
        T n{};
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        // from_chars accepts neither '+' nor a fraction; a literal it does not
        // consume whole is a fraction or an exponent.
        if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
            d.typeError("number " + std::string(lit), type);
            return;
        }
        v = n;
    }
    static void decode(decoder& d, T& v) { decodeAs(d, v, goType()); }
};

template <>
struct codec<double> {
    static std::string goType() { return "float64"; }
    static bool empty(double v) { return v == 0; }
    static void encode(std::string& out, double v) { appendEncodedNumber(out, v); }
    static void decode(decoder& d, double& v);
};

template <>
struct codec<Value> {
    static std::string goType() { return "interface {}"; }
    static bool empty(const Value& v) { return v.isNull(); }
    static void encode(std::string& out, const Value& v) { appendEncoded(out, v); }
    static void decode(decoder& d, Value& v);
};

template <>
struct codec<rawMessage> {
    static std::string goType() { return "json.RawMessage"; }
    static bool empty(const rawMessage& v) { return v.bytes.empty(); }
    static void encode(std::string& out, const rawMessage& v) {
        if (v.bytes.empty()) out += "null";
        else appendCompacted(out, v.bytes);
    }
    static void decode(decoder& d, rawMessage& v) { v.bytes = std::string(d.readRaw()); }
};

// How much of a list decoding keeps. A list from outside can hold millions of
// elements that cost far more in memory than their bytes ("{}," is three bytes,
// a record hundreds); where validation refuses a list longer than some limit,
// or refuses it at its first bad element, there is no use in holding the rest.
// Elements past the kept ones are still decoded (onto a fresh scratch element,
// then dropped), so type errors are found and reported exactly as before.
template <class T>
struct listBound {
    std::size_t keep = std::numeric_limits<std::size_t>::max();  // at most this many elements
    // When set, the first element it refuses is the last one kept.
    std::function<bool(const T&)> accept;
};

template <class T>
struct codec<std::vector<T>> {
    static std::string goType() { return "[]" + codec<T>::goType(); }
    static bool empty(const std::vector<T>& v) { return v.empty(); }
    static void encode(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            codec<T>::encode(out, v[i]);
        }
        out += ']';
    }
    static void decode(decoder& d, std::vector<T>& v) { decodeBounded(d, v, listBound<T>{}); }
    static void decodeBounded(decoder& d, std::vector<T>& v, const listBound<T>& bound) {
        token t = d.peek();
        if (t == token::null) {
            d.readNull();
            v.clear();
            return;
        }
        if (t != token::array) {
            d.typeError(decoder::tokenName(t), goType());
            return d.skip();
        }
        d.beginArray();
        if (d.options.freshElements) v.clear();
        std::size_t i = 0;
        bool keeping = bound.keep > 0;
        while (d.nextElement()) {
            if (!keeping) {
                T scratch{};
                codec<T>::decode(d, scratch);
                continue;
            }
            if (i >= v.size()) v.emplace_back();
            codec<T>::decode(d, v[i]);  // an existing element is decoded onto
            ++i;
            if (i >= bound.keep || (bound.accept && !bound.accept(v[i - 1]))) keeping = false;
        }
        v.resize(i);
    }
};

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
struct codec<std::optional<T>> {
    static std::string goType() { return (isVector<T>::value ? "" : "*") + codec<T>::goType(); }
    static bool empty(const std::optional<T>& v) { return !v; }
    static void encode(std::string& out, const std::optional<T>& v) {
        if (!v) out += "null";
        else codec<T>::encode(out, *v);
    }
    static void decode(decoder& d, std::optional<T>& v) {
        if (d.peek() == token::null) {
            d.readNull();
            v.reset();
            return;
        }
        if constexpr (isVector<T>::value) {
            // A list only comes into being when an array arrives.
            if (!v && d.peek() != token::array) {
                d.typeError(decoder::tokenName(d.peek()), goType());
                return d.skip();
            }
        }
        if (!v) v.emplace();
        codec<T>::decode(d, *v);
    }
};

template <class T>
struct codec<std::map<std::string, T>> {
    static std::string goType() { return "map[string]" + codec<T>::goType(); }
    static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
    static void encode(std::string& out, const std::map<std::string, T>& v) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out += ',';
            first = false;
            appendEncodedString(out, k);
            out += ':';
            codec<T>::encode(out, e);
        }
        out += '}';
    }
    static void decode(decoder& d, std::map<std::string, T>& v) {
        token t = d.peek();
        if (t == token::null) {
            d.readNull();
            v.clear();
            return;
        }
        if (t != token::object) {
            d.typeError(decoder::tokenName(t), goType());
            return d.skip();
        }
        d.beginObject();
        std::string key;
        while (d.nextKey(key)) {
            T elem{};  // map elements are decoded fresh, not onto the old one
            codec<T>::decode(d, elem);
            v[key] = std::move(elem);
        }
    }
};

template <record R>
struct codec<R> {
    static const recordTable<R>& table() { return jsonTable(static_cast<const R*>(nullptr)); }
    static std::string goType() { return table().goType; }
    static bool empty(const R&) { return false; }  // a record is always written
    static void encode(std::string& out, const R& r) {
        out += '{';
        bool first = true;
        for (const auto& f : table().fields) {
            if (f.omitEmpty && f.empty(r)) continue;
            if (!first) out += ',';
            first = false;
            out += f.encodedKey;
            f.encode(out, r);
        }
        out += '}';
    }
    static void decode(decoder& d, R& r) {
        const auto& t = table();
        token tok = d.peek();
        if (tok == token::null) return d.readNull();
        if (tok != token::object) {
            d.typeError(decoder::tokenName(tok), t.goType);
            return d.skip();
        }
        d.beginObject();
        std::string key;
        std::string_view outerStruct = d.structName;
        std::size_t depth = d.fieldStack.size();
        while (d.nextKey(key)) {
            const field<R>* f = t.lookup(key);
            if (!f) {
                if (d.options.refuseUnknownKeys) d.note(unknownFieldError(key));
                d.skip();
                continue;
            }
            d.structName = t.structName;
            d.fieldStack.push_back(f->key);
            f->decode(d, r);
            d.fieldStack.resize(depth);
            d.structName = outerStruct;
        }
    }
};

// ---------------------------------------------------------------- tables

template <class R, class M>
field<R> member(std::string_view key, M R::*m, bool omit = false) {
    field<R> f;
    f.key = std::string(key);
    f.omitEmpty = omit;
    f.encodedKey = encodeString(key) + ":";
    f.encode = [m](std::string& out, const R& r) { codec<M>::encode(out, r.*m); };
    f.empty = [m](const R& r) { return codec<M>::empty(r.*m); };
    f.decode = [m](decoder& d, R& r) { codec<M>::decode(d, r.*m); };
    return f;
}

// A whole-number member whose Go type is named differently in type errors
// (an int64 count of seconds is "int64", a machine word "int").
template <class R, class M>
    requires std::integral<M>
field<R> member(std::string_view key, M R::*m, bool omit, std::string goType) {
    field<R> f = member(key, m, omit);
    f.decode = [m, goType](decoder& d, R& r) { codec<M>::decodeAs(d, r.*m, goType); };
    return f;
}

// A list member whose decoding keeps only what `bound` allows (see listBound).
template <class R, class T>
field<R> member(std::string_view key, std::vector<T> R::*m, bool omit, listBound<T> bound) {
    field<R> f = member(key, m, omit);
    f.decode = [m, bound](decoder& d, R& r) { codec<std::vector<T>>::decodeBounded(d, r.*m, bound); };
    return f;
}
template <class R, class T>
field<R> member(std::string_view key, std::optional<std::vector<T>> R::*m, bool omit, listBound<T> bound) {
    field<R> f = member(key, m, omit);
    f.decode = [m, bound](decoder& d, R& r) {
        std::optional<std::vector<T>>& v = r.*m;
        token t = d.peek();
        if (t == token::null) {
            d.readNull();
            v.reset();
            return;
        }
        if (!v && t != token::array) {
            d.typeError(decoder::tokenName(t), codec<std::optional<std::vector<T>>>::goType());
            return d.skip();
        }
        if (!v) v.emplace();
        codec<std::vector<T>>::decodeBounded(d, *v, bound);
    };
    return f;
}

// A byte string member (Go's []byte): written as standard Base64 text, or as
// null when it holds no bytes; read from Base64 text (CR and LF skipped, the
// padding required) or null, which leaves no bytes.
template <class R>
field<R> bytesMember(std::string_view key, std::string R::*m, bool omit = false) {
    field<R> f = member(key, m, omit);
    f.encode = [m](std::string& out, const R& r) {
        const std::string& v = r.*m;
        if (v.empty()) {
            out += "null";
            return;
        }
        out += '"';
        out += base64::encode(v);
        out += '"';
    };
    f.decode = [m](decoder& d, R& r) {
        token t = d.peek();
        if (t == token::null) {
            d.readNull();
            (r.*m).clear();
            return;
        }
        if (t != token::string) {
            d.typeError(decoder::tokenName(t), "[]uint8");
            return d.skip();
        }
        auto bytes = base64::decode(d.readString(), base64::alphabet::standard, base64::padding::required);
        if (!bytes) return d.note(Error("illegal base64 data"));
        r.*m = std::move(*bytes);
    };
    return f;
}

// A list or table member written as null when it is empty, as Go writes a
// nil slice or map (the reader takes null and an empty one alike).
template <class R, class M>
field<R> nullEmptyMember(std::string_view key, M R::*m) {
    field<R> f = member(key, m, false);
    f.encode = [m](std::string& out, const R& r) {
        if ((r.*m).empty()) out += "null";
        else codec<M>::encode(out, r.*m);
    };
    return f;
}

// The fields of an embedded base record, in its order, as fields of Derived.
template <class Derived, class Base>
    requires std::derived_from<Derived, Base>
std::vector<field<Derived>> embed(const recordTable<Base>& base) {
    std::vector<field<Derived>> out;
    for (const auto& bf : base.fields) {
        field<Derived> f;
        f.key = bf.key;
        f.omitEmpty = bf.omitEmpty;
        f.encodedKey = bf.encodedKey;
        f.encode = [e = bf.encode](std::string& o, const Derived& r) { e(o, static_cast<const Base&>(r)); };
        f.empty = [e = bf.empty](const Derived& r) { return e(static_cast<const Base&>(r)); };
        f.decode = [e = bf.decode](decoder& d, Derived& r) { e(d, static_cast<Base&>(r)); };
        out.push_back(std::move(f));
    }
    return out;
}

template <class R>
recordTable<R> makeTable(std::string goType, std::vector<std::vector<field<R>>> groups) {
    recordTable<R> t;
    t.goType = std::move(goType);
    auto dot = t.goType.rfind('.');
    t.structName = dot == std::string::npos ? t.goType : t.goType.substr(dot + 1);
    for (auto& g : groups)
        for (auto& f : g) t.fields.push_back(std::move(f));
    for (const auto& f : t.fields) t.foldedKeys.push_back(foldedKey(f.key));
    return t;
}

template <class R>
const field<R>* recordTable<R>::lookup(std::string_view key) const {
    for (const auto& f : fields)
        if (f.key == key) return &f;
    std::string folded = foldedKey(key);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (foldedKeys[i] == folded) return &fields[i];
    return nullptr;
}

// ---------------------------------------------------------------- entry points

// json.Marshal of a value (no trailing newline).
template <class T>
std::string marshal(const T& v) {
    std::string out;
    codec<T>::encode(out, v);
    return out;
}
template <class T>
void appendMarshalled(std::string& out, const T& v) {
    codec<T>::encode(out, v);
}

// json.MarshalIndent(v, prefix, indent).
template <class T>
std::string marshalIndent(const T& v, std::string_view prefix = "", std::string_view step = "  ") {
    return indent(marshal(v), prefix, step);
}

// Decodes onto `out` (which may already hold values) from text whose syntax
// has been checked (checkValid or rawValue); the first type error, if any.
// Unchecked text decodes to something unspecified, never past its end.
template <class T>
Status decodeChecked(std::string_view text, T& out, decodeOptions options = {}) {
    decoder d{text, 0, options};
    codec<T>::decode(d, out);
    if (d.firstError) return fail(*d.firstError);
    return {};
}

// The raw bytes of the value that R's decoder takes for its field `key` from
// the object `text` (syntax checked): keys are matched as decoding matches
// them, so "Key" counts as well; of a key given twice the last. Nothing when
// no key of the object is taken for the field, or when `text` is not an
// object.
template <record R>
std::optional<std::string_view> memberValue(std::string_view text, std::string_view key) {
    decoder d{text, 0, {}};
    if (d.peek() != token::object) return std::nullopt;
    const recordTable<R>& t = codec<R>::table();
    std::optional<std::string_view> found;
    d.beginObject();
    std::string k;
    while (d.nextKey(k)) {
        const field<R>* f = t.lookup(k);
        if (f && f->key == key) found = d.readRaw();
        else d.skip();
    }
    return found;
}

// json.Unmarshal onto `out`: exactly one value. A syntax error leaves `out`
// untouched; a type error or unknown key is returned after decoding the rest.
template <class T>
Status unmarshal(std::string_view text, T& out, decodeOptions options = {}) {
    if (auto ok = checkValid(text); !ok) return ok;
    return decodeChecked(text, out, options);
}

// json.Decoder.Decode onto `out`: the first value of `text` (what follows is
// not read). A syntax error, or text that ends inside the value ("unexpected
// EOF"), leaves `out` untouched.
template <class T>
Status decodeFirst(std::string_view text, T& out, decodeOptions options = {}) {
    std::size_t pos = 0;
    auto value = rawValue(text, pos, "unexpected EOF");
    if (!value) return fail(value.error());
    return decodeChecked(*value, out, options);
}

}  // namespace ovelix::json
