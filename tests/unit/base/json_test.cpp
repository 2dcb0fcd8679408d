/*
 * Checks the JSON values, parser and encoders, and the Unicode helpers that go with them, against
 * exact bytes and error texts. Tables of inputs go through parse and encode, and results are
 * compared as text, so key order, number form and escapes count. The syntax error cases are run
 * through checkValid too, which must agree with parse. Very deep documents run on a thread with a
 * small stack, where recursion per level would overflow. The last tests cover folding, trimming,
 * splitting and the repair of invalid UTF-8, including a round trip through the encoder.
 */
#include <pthread.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/unicode.h"

namespace ovelix::json {
namespace {

// Shared by the tables for encoding, parsing and syntax errors, where "out" is the expected error
// text. Both fields are std::string because some cases contain control or NUL bytes, which need an
// explicit length.
struct textCase {
    std::string in;
    std::string out;
};

TEST(JsonEncode, StringsUseGoEscapes) {
    const textCase cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        {"中文 é", "\"中文 é\""},
        {"\xff", R"("\ufffd")"},  // the byte table is read at 0xFF too
        {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // an encoded surrogate
        {"\xc0\xaf", R"("\ufffd\ufffd")"},             // an overlong slash
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays raw
        {"/", R"("/")"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.out) << c.out;
}

TEST(JsonEncode, NumbersUseTheShortestRoundTripForm) {
    struct numberCase {
        double in;
        const char* out;
    };
    // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it prints as ...992. NaN has no
    // JSON form and becomes null.
    const numberCase cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {443.0, "443"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {123456789e-15, "1.23456789e-7"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {9007199254740993.0, "9007199254740992"},
        {1e100, "1e+100"},
        {12345678901234567890.0, "12345678901234567000"},
        {-123.456, "-123.456"},
        {0.000123, "0.000123"},
        {-1e-7, "-1e-7"},
        {1e-100, "1e-100"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeNumber(c.in), c.out) << c.out;
}

TEST(JsonEncode, ObjectsSortKeysBytewise) {
    // The order follows byte values: the empty key, "B" (0x42), "a" (0x61), "b", then "é", whose
    // first byte is 0xC3.
    Value v = Object{{"b", 1}, {"a", Array{true, nullptr, "x"}}, {"\xc3\xa9", 2}, {"B", 3}, {"", Object{}}};
    EXPECT_EQ(encode(v), R"({"":{},"B":3,"a":[true,null,"x"],"b":1,"é":2})");
}

TEST(JsonEncode, IndentKeepsEmptyContainersInline) {
    Value v = Object{{"a", Array{}}, {"b", Object{}}, {"c", Array{1, Object{{"d", "x"}}}}};
    EXPECT_EQ(encodeIndent(v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x\"\n    }\n  ]\n}");
    // The prefix opens each line except the first, followed by one step per level.
    EXPECT_EQ(encodeIndent(v, ">", "\t"), "{\n>\t\"a\": [],\n>\t\"b\": {},\n>\t\"c\": [\n>\t\t1,\n>\t\t{\n>\t\t\t\"d\": \"x\"\n>\t\t}\n>\t]\n>}");
    // Brackets, commas and colons inside a string must not break the line, and the escaped quote
    // must not end the string.
    EXPECT_EQ(indent(R"({"k":"a,b:{c}[\"]"})"), "{\n  \"k\": \"a,b:{c}[\\\"]\"\n}");
    EXPECT_EQ(encodeIndent(Value(3)), "3");
}

TEST(JsonParse, GenericValuesRoundTripToGoBytes) {
    // A surrogate pair joins into one character; a lone half becomes U+FFFD and the escape after
    // it is still decoded. 1e-400 is too small for a double and quietly becomes 0, while 1e400 is
    // an error in the next test.
    const textCase cases[] = {
        {R"({"port":443.0})", R"({"port":443})"},
        {R"( [1e2, -0, 0.5E-3, 12345678901234567890] )", R"([100,-0,0.0005,12345678901234567000])"},
        {R"({"b":1,"a":{"z":null,"y":false}})", R"({"a":{"y":false,"z":null},"b":1})"},
        {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},  // a map key given twice is replaced
        {R"("\u0041\u00e9\u4e2d\ud83d\ude00\/")", "\"Aé中😀/\""},
        {R"("\ud800")", "\"\xef\xbf\xbd\""},
        {R"("\udc00\u0041")", "\"\xef\xbf\xbd" "A\""},
        {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\""},
        {"\"a\xffz\"", "\"a\xef\xbf\xbdz\""},
        {R"("<&>")", R"("\u003c\u0026\u003e")"},
        {"1e-400", "0"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_TRUE(v) << c.in << ": " << v.error().text();
        EXPECT_EQ(encode(*v), c.out) << c.in;
    }
}

TEST(JsonParse, SyntaxErrorsUseGoTexts) {
    // The first byte that cannot continue the document is the one named. "01" fails after the
    // top-level value because 0 is already a whole number, and a byte order mark shows as 'ï'
    // because its first byte is 0xEF.
    const textCase cases[] = {
        {"", "unexpected end of JSON input"},
        {"   ", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
        {"{} {}", "invalid character '{' after top-level value"},
        {"{}x", "invalid character 'x' after top-level value"},
        {"01", "invalid character '1' after top-level value"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"\"a\nb\"", "invalid character '\\n' in string literal"},
        {std::string("\"a\x01\"", 4), "invalid character '\\x01' in string literal"},
        {"\"\\x\"", "invalid character 'x' in string escape code"},
        {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
        {"-x", "invalid character 'x' in numeric literal"},
        {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
        // A document that ends inside a token: Go's checker feeds a space.
        {"tru", "invalid character ' ' in literal true (expecting 'e')"},
        {"-", "invalid character ' ' in numeric literal"},
        {"1.", "invalid character ' ' after decimal point in numeric literal"},
        {"1e", "invalid character ' ' in exponent of numeric literal"},
        {"1e+", "invalid character ' ' in exponent of numeric literal"},
        {"\"\\", "invalid character ' ' in string escape code"},
        {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
        {"[1,{\"a\":nul", "invalid character ' ' in literal null (expecting 'l')"},
        // Ending anywhere a space is allowed is only an early end.
        {"[1", "unexpected end of JSON input"},
        {"{\"a\"", "unexpected end of JSON input"},
        {"1ex", "invalid character 'x' in exponent of numeric literal"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')"},
        {"nil", "invalid character 'i' in literal null (expecting 'u')"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_FALSE(v) << c.in;
        EXPECT_EQ(v.error().text(), c.out) << c.in;
        // 1e400 is well-formed JSON that just does not fit a double, so the syntax check below
        // does not apply to it.
        if (c.out.starts_with("json: ")) continue;  // a type error, not syntax
        // The validity check that unmarshalling starts with says the same.
        auto valid = checkValid(c.in);
        ASSERT_FALSE(valid) << c.in;
        EXPECT_EQ(valid.error().text(), c.out) << c.in;
    }
}

TEST(JsonParse, NestingBeyondTheLimitIsAnErrorNotACrash) {
    // None of these brackets is closed, so the depth error has to come before the end of the input
    // is noticed.
    std::string deep(20000, '[');
    auto v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "invalid character '[' exceeded max depth");
    std::string objects;
    // 10001 is the first depth beyond the limit.
    for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse(objects).error().text(), "invalid character '{' exceeded max depth");
    // Ten thousand levels are still allowed.
    EXPECT_TRUE(parse(std::string(10000, '[') + std::string(10000, ']')));
}

// Runs f on a thread with the stack a thread gets on the router.
template <class F>
void onSmallStack(F f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The size has to be set before the thread is created, since the attributes are read at that
    // moment.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes;
    // f itself travels through the void pointer.
    auto run = [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
    };
    // The thread gets the address of a local, which is sound because the join below waits for it
    // before this function returns.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonParse, TheDeepestDocumentCostsNoStackPerLevel) {
    // Ten thousand levels, arrays and objects by turns, the limit itself.
    auto nested = [](int levels) {
        // Closers are gathered in opening order and reversed at the end, so nested(3) gives
        // [{"k":[1]}].
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += i % 2 ? "{\"k\":" : "[";
            close += i % 2 ? "}" : "]";
        }
        return open + "1" + std::string(close.rbegin(), close.rend());
    };
    const std::string deepest = nested(10000);
    // Level 10001 has index 10000, which is even, so the bracket that goes too far is "[".
    const std::string tooDeep = nested(10001);
    // Filled on the thread and checked after it has ended. The flags start as false, so a thread
    // that never ran or returned early fails the checks below.
    struct {
        bool parsed = false, reencoded = false, indented = false, copied = false, raw = false, valid = false,
             canonical = false;
        std::string deeper, deeperRaw, deeperValid;
    } seen;
    onSmallStack([&] {
        auto v = parse(deepest);
        seen.parsed = v.has_value();
        if (!v) return;
        // The nested text has no blanks and one key per object, so encoding must give back the
        // same bytes.
        seen.reencoded = encode(*v) == deepest;
        // With an empty step the indented form stays small: one line per level.
        auto indented = parse(encodeIndent(*v, "", ""));
        // Compared as values, because the indented text contains line breaks that the original
        // lacks.
        seen.indented = indented && *indented == *v;
        // Copying and comparing also walk the whole depth, so they are tried on this stack as
        // well.
        Value copy = *v;
        seen.copied = copy == *v;
        std::size_t pos = 0;
        auto raw = rawValue(deepest, pos);
        seen.raw = raw && raw->size() == deepest.size();
        seen.valid = checkValid(deepest).has_value();
        std::string canonical;
        seen.canonical = appendCanonical(canonical, deepest).has_value() && canonical == deepest;
        seen.deeper = parse(tooDeep).error().text();
        // The earlier rawValue call moved pos past its document, so it starts again from zero.
        pos = 0;
        seen.deeperRaw = rawValue(tooDeep, pos).error().text();
        seen.deeperValid = checkValid(tooDeep).error().text();
        // copy, indented and v are destroyed here, on the small stack too.
    });
    EXPECT_TRUE(seen.parsed);
    EXPECT_TRUE(seen.reencoded);
    EXPECT_TRUE(seen.indented);
    EXPECT_TRUE(seen.copied);
    EXPECT_TRUE(seen.raw);
    EXPECT_TRUE(seen.valid);
    EXPECT_TRUE(seen.canonical);
    // The bracket that opens level 10001 is named, as in Go.
    EXPECT_EQ(seen.deeper, "invalid character '[' exceeded max depth");
    EXPECT_EQ(seen.deeperRaw, seen.deeper);
    EXPECT_EQ(seen.deeperValid, seen.deeper);
}

TEST(JsonCanonical, TheBytesAreWrittenAsTheirValueEncodes) {
    const char* cases[] = {
        R"({"b":1,"a":[true,false,null,{"d":{},"c":[]}],"a":"last"})",
        R"( [ 1.0 , 1e2, -0, 0.000001, 1e21, 123456789012345678901234567890, 5e-324 ] )",
        R"({"\u0062":1,"a":2,"\u0061":3,"\u00e9":4,"é":5})",
        R"(["<>&","\u2028\u2029","\ud800x","\"\\\/\b\f\n\r\t","\u0000"])",
        "[\"\xff\xc3\", {\"\xff\":1}]",
        R"([[[{"z":[[{}]],"y":{"x":{"w":1}}}]],"s"])",
        R"("only a string")",
        "7",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto value = parse(text);
        ASSERT_TRUE(value) << value.error().text();
        // The text already in place shows that output is appended and not assigned.
        std::string out = "prefix,";
        ASSERT_TRUE(appendCanonical(out, text));
        EXPECT_EQ(out, "prefix," + encode(*value));
    }
    std::string out;
    EXPECT_FALSE(appendCanonical(out, R"({"a":1,})"));
    // Well-formed text is not enough: a number without a double value fails here as it does in
    // parse.
    EXPECT_FALSE(appendCanonical(out, "[1e400]"));
}

TEST(JsonRaw, RawValueReturnsTheExactBytesOfEachValue) {
    std::string text = " {\"a\" : [1, 2]}\n\t\"x\\\"y\"  7 ";
    // Carried from call to call: rawValue skips white space from here, returns one value and
    // leaves pos behind it. The last call finds just a blank and reports the end.
    std::size_t pos = 0;
    auto a = rawValue(text, pos);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "{\"a\" : [1, 2]}");
    auto b = rawValue(text, pos);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "\"x\\\"y\"");
    auto c = rawValue(text, pos);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, "7");
    auto d = rawValue(text, pos);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "unexpected end of JSON input");
    // A stream decoder calls any early end, even inside a token, by its own text.
    for (std::string cut : {"tru", "[1", "1e+", "\"\\u1"}) {
        std::size_t at = 0;
        auto e = rawValue(cut, at, "unexpected EOF");
        ASSERT_FALSE(e) << cut;
        EXPECT_EQ(e.error().text(), "unexpected EOF") << cut;
    }
}

TEST(JsonValue, FindAndIndexWorkOnObjectsOnly) {
    Value v;
    // Indexing a fresh value turns it into an object and adds the key, whereas find below never
    // adds anything.
    v["k"] = "x";
    ASSERT_NE(v.find("k"), nullptr);
    EXPECT_EQ(v.find("k")->asString(), "x");
    EXPECT_EQ(v.find("missing"), nullptr);
    // Asking a number for a key gives a null pointer, so callers need no type check first.
    EXPECT_EQ(Value(1).find("k"), nullptr);
}

}  // namespace
}  // namespace ovelix::json

namespace ovelix::unicode {
namespace {

TEST(Unicode, KeysFoldWithSimpleCaseFolding) {
    struct foldCase {
        const char* in;
        const char* out;
    };
    // Folding makes keys comparable without regard to case: both small sigmas and the capital end
    // as one letter, and the Kelvin sign equals K. An invalid byte folds to U+FFFD.
    const foldCase cases[] = {
        {"Source", "SOURCE"},
        {"pre_node", "PRE_NODE"},
        {"\u212a", "K"},        // KELVIN SIGN
        {"\u017f", "S"},        // LONG S
        {"\u0130d", "\u0130D"}, // dotted and dotless i have no simple folding
        {"\u0131d", "\u0131D"},
        {"\u00e9", "\u00c9"},
        {"\u03c3\u03c2\u03a3", "\u03a3\u03a3\u03a3"},
        {"\xff", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(foldKey(c.in), c.out) << c.in;
}

TEST(Unicode, TrimSpaceAndToLowerFollowGo) {
    EXPECT_EQ(trimSpace("\u3000\u00a0 a b\t\u2028\u0085"), "a b");
    // U+FEFF does not count as white space, so it stays at both ends.
    EXPECT_EQ(trimSpace("\ufeffa\ufeff"), "\ufeffa\ufeff");
    // Trimming leaves an invalid byte as it is, while toLower below replaces it with U+FFFD.
    EXPECT_EQ(trimSpace("a\xff "), "a\xff");
    EXPECT_EQ(trimSpace("\x1c" "a"), "\x1c" "a");
    EXPECT_EQ(toLower("ABC-\u212a"), "abc-k");
    EXPECT_EQ(toLower("\u00c9\u0130\u03a3"), "\u00e9i\u03c3");
    EXPECT_EQ(toLower("A\xff"), "a\xef\xbf\xbd");
    // An invalid byte counts as one character, so a, 0xFF and 中 make three.
    EXPECT_EQ(runeCount("a\xff中"), 3u);
}

// Each invalid byte becomes one U+FFFD, as the encoder writes it: the mended
// text survives a trip through a JSON file unchanged.
TEST(Unicode, InvalidBytesAreReplacedOneByOneAsTheEncoderWritesThem) {
    struct tc {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain 中文 \U0001F600", "plain 中文 \U0001F600"},
        {"\xff\xff", "\uFFFD\uFFFD"},
        {"a\xe4\xb8", "a\uFFFD\uFFFD"},            // a rune cut short: each byte
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},    // a surrogate
        {"\xc0\xaf", "\uFFFD\uFFFD"},              // overlong
        {std::string("n\0ul", 4), std::string("n\0ul", 4)},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string mended = replaceInvalidUTF8(c.in);
        EXPECT_EQ(mended, c.out) << c.in;
        EXPECT_TRUE(validUTF8(mended));
        // The unmended text goes through the encoder and the parser, and must come back equal to
        // what replaceInvalidUTF8 made of it.
        auto back = json::parse(json::encodeString(c.in));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->asString(), mended) << "what a file gives back: " << c.in;
    }
}

TEST(Unicode, FieldsSplitAtRunsOfUnicodeWhiteSpaceAsGo) {
    using words = std::vector<std::string_view>;
    EXPECT_EQ(fields(""), words{});
    EXPECT_EQ(fields(" \t\n"), words{});
    EXPECT_EQ(fields("lan"), words{"lan"});
    EXPECT_EQ(fields("  lan \t guest\n"), (words{"lan", "guest"}));
    // Each separator here is a different Unicode space, and the last one is U+0085, a control
    // character that also counts.
    EXPECT_EQ(fields("lan\u3000guest\u00a0iot\u2028wan\u0085x"), (words{"lan", "guest", "iot", "wan", "x"}));
    // An invalid byte, U+FEFF and the C0 separators are parts of a word.
    EXPECT_EQ(fields("a\xff b\ufeffc \x1c" "d"), (words{"a\xff", "b\ufeffc", "\x1c" "d"}));
}

}  // namespace
}  // namespace ovelix::unicode
