/*
 * Exercises the mapping between C++ records and JSON text. Each record type has a jsonTable
 * overload that lists its members, and unmarshal, marshal and memberValue work from that table.
 * Most tests decode a text into a record and compare its re-encoded form, which shows in one
 * string which fields were set, kept or cleared. The list tests decode onto a filled record, with
 * and without fresh elements.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"

namespace ovelix::json {
namespace {

struct sample {
    std::map<std::string, std::int64_t> counts;
    Value any;
    rawMessage raw;
    double ratio = 0;
    std::optional<std::string> maybe;
    std::uint16_t port = 0;
    std::vector<std::map<std::string, Value>> maps;
};

// The pointer is unnamed and never read; its type alone selects the overload. The table is built
// on the first call and then shared, so the reference stays valid.
const recordTable<sample>& jsonTable(const sample*) {
    // The order here is the order of the output. Just "maybe" lacks omitEmpty, which is why an
    // empty record encodes as {"maybe":null} and not as {}.
    static const auto t = makeTable<sample>("test.sample", {{
        member("counts", &sample::counts, omitEmpty),
        member("any", &sample::any, omitEmpty),
        member("raw", &sample::raw, omitEmpty),
        member("ratio", &sample::ratio, omitEmpty),
        member("maybe", &sample::maybe),
        member("port", &sample::port, omitEmpty),
        member("maps", &sample::maps, omitEmpty),
    }});
    return t;
}

TEST(JsonRecord, MemberKindsDecodeAndEncodeLikeEncodingJson) {
    struct recordCase {
        const char* name;
        std::string in;
        std::string error;
        std::string out;  // re-encoded
    };
    // A value of the wrong type or range leaves its field alone and decoding goes on: with port
    // 65536 the "maybe" after it is still stored. A syntax error stores nothing, not even the
    // "maybe" that stands before the stray comma.
    const recordCase cases[] = {
        {"nothing", "{}", "", R"({"maybe":null})"},
        {"a raw value keeps its bytes and is written compacted with escapes",
         R"({"raw": {"a" : [1, 2], "h": "<b>"}})", "", R"({"raw":{"a":[1,2],"h":"\u003cb\u003e"},"maybe":null})"},
        {"a generic value sorts its keys and drops a needless fraction", R"({"any":{"b":1,"a":443.0}})", "",
         R"({"any":{"a":443,"b":1},"maybe":null})"},
        {"a repeated map key replaces the element", R"({"counts":{"a":1,"a":2,"b":3}})", "", R"({"counts":{"a":2,"b":3},"maybe":null})"},
        {"null clears a map and an optional", R"({"counts":{"a":1},"counts":null,"maybe":"x","maybe":null})", "", R"({"maybe":null})"},
        {"an optional text is written when present", R"({"maybe":""})", "", R"({"maybe":""})"},
        {"null in a list of maps becomes an empty map", R"({"maps":[null,{"a":1}]})", "", R"({"maybe":null,"maps":[{},{"a":1}]})"},
        {"a port beyond uint16", R"({"port":65536,"maybe":"kept"})",
         "json: cannot unmarshal number 65536 into Go struct field sample.port of type uint16", R"({"maybe":"kept"})"},
        {"a negative port", R"({"port":-1})", "json: cannot unmarshal number -1 into Go struct field sample.port of type uint16",
         R"({"maybe":null})"},
        {"a float beyond the double range", R"({"ratio":1e400})",
         "json: cannot unmarshal number 1e400 into Go struct field sample.ratio of type float64", R"({"maybe":null})"},
        {"a float", R"({"ratio":0.25})", "", R"({"ratio":0.25,"maybe":null})"},
        {"a text where a map belongs", R"({"counts":"x"})",
         "json: cannot unmarshal string into Go struct field sample.counts of type map[string]int", R"({"maybe":null})"},
        {"a record where a text is given", R"("x")", "json: cannot unmarshal string into Go value of type test.sample", R"({"maybe":null})"},
        {"a syntax error", R"({"maybe":"x",})", "invalid character '}' looking for beginning of object key string", R"({"maybe":null})"},
    };
    for (const auto& c : cases) {
        sample s;
        auto st = unmarshal(c.in, s);
        EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.name;
        // Runs after a failed decode too, to pin down what the failure left in the record.
        EXPECT_EQ(marshal(s), c.out) << c.name;
    }
}

TEST(JsonRecord, DecodingOntoAnExistingRecordKeepsWhatTheTextDoesNotName) {
    sample s;
    s.port = 80;
    s.counts = {{"old", 1}};
    ASSERT_TRUE(unmarshal(R"({"maybe":"x"})", s));
    EXPECT_EQ(s.port, 80);
    EXPECT_EQ(s.counts.size(), 1u);
    // An object is merged into an existing map, so "old" survives next to "new"; the table above
    // shows that null is what clears it.
    ASSERT_TRUE(unmarshal(R"({"counts":{"new":2}})", s));
    EXPECT_EQ(marshal(s), R"({"counts":{"new":2,"old":1},"maybe":"x","port":80})");
}

// The secret is the field to watch below: the new text does not name it, so its presence shows
// whether an old element was reused.
struct element {
    std::string name;
    std::string secret;
    std::vector<std::string> tags;
};
struct holder {
    std::vector<element> items;
};

const recordTable<element>& jsonTable(const element*) {
    static const auto t = makeTable<element>("test.element", {{
        member("name", &element::name, omitEmpty),
        member("secret", &element::secret, omitEmpty),
        member("tags", &element::tags, omitEmpty),
    }});
    return t;
}
const recordTable<holder>& jsonTable(const holder*) {
    static const auto t = makeTable<holder>("test.holder", {{member("items", &holder::items)}});
    return t;
}

TEST(JsonRecord, ListElementsAreDecodedOntoTheOldOnesUnlessFreshElementsAreAsked) {
    // Two elements are stored and the text brings one, so the list must also shrink.
    const holder stored{{{"a", "kept?", {"x", "y"}}, {"b", "second", {}}}};
    const std::string text = R"({"items":[{"name":"c","tags":["z"]}]})";

    // The first new element is decoded onto the first old one: name and tags are replaced, while
    // the unnamed secret stays.
    holder onto = stored;
    ASSERT_TRUE(unmarshal(text, onto));
    EXPECT_EQ(marshal(onto), R"({"items":[{"name":"c","secret":"kept?","tags":["z"]}]})");

    // With fresh elements nothing carries over by position, so "c" does not inherit the secret of
    // "a".
    holder fresh = stored;
    ASSERT_TRUE(unmarshal(text, fresh, {.freshElements = true}));
    EXPECT_EQ(marshal(fresh), R"({"items":[{"name":"c","tags":["z"]}]})");

    // A key given twice: the last array is the list, whole.
    holder twice = stored;
    // The first array gives position 0 the secret "s"; it must not reach "q", which takes the same
    // position in the second array.
    ASSERT_TRUE(unmarshal(R"({"items":[{"name":"p","secret":"s"},{}],"items":[{"name":"q"}]})", twice,
                          {.freshElements = true}));
    EXPECT_EQ(marshal(twice), R"({"items":[{"name":"q"}]})");
}

TEST(JsonRecord, MemberValueFindsTheKeyTheDecoderTakesForAField) {
    struct memberCase {
        const char* text;
        std::optional<std::string_view> value;
    };
    // Keys match regardless of case and the last match wins, so "SECRET" loses to the later
    // "secret". The result is the raw JSON, hence the two quotes for an empty text, and a text
    // that is no object gives nothing.
    const memberCase cases[] = {
        {R"({"name":"a","secret":""})", R"("")"},
        {R"({"Secret":1})", "1"},
        {R"({"SECRET":[1, 2],"secret":{"k":null}})", R"({"k":null})"},
        {R"({"name":"a","secrets":1})", std::nullopt},
        {R"({})", std::nullopt},
        {"null", std::nullopt},
        {R"(["secret"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(memberValue<element>(c.text, "secret"), c.value) << c.text;
}

TEST(JsonRecord, IndentedRecordsMatchIndentedCompactText) {
    sample s;
    s.counts = {{"a", 1}};
    // One empty map makes the list itself nonempty, so omitEmpty keeps it, and the map is written
    // as {} on one line.
    s.maps = {{}};
    EXPECT_EQ(marshalIndent(s), "{\n  \"counts\": {\n    \"a\": 1\n  },\n  \"maybe\": null,\n  \"maps\": [\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace ovelix::json
