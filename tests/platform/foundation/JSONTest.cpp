/*
 * Runs the JSON reader and writer against literal texts and values, mostly through tables of cases
 * looped over under a trace. Reading gives an optional value, so a test asserts that it is there
 * before looking inside; a refusal gives nothing and is checked through the line it leaves in a
 * log capture. Numbers get the closest attention: which become integers, which reals, and when
 * digits are kept as text. The last test covers parsing that keeps only the head of long arrays
 * and reports their length.
 */
#include "platform/foundation/JSON.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/Log.h"

namespace json_test_cpp {

using namespace platform;

namespace {

TEST(JSONTest, KindsAreKeptApart) {
    auto v = jsonParse(R"({"t": true, "f": false, "one": 1, "oneReal": 1.0, "neg": -3, "exp": 1e2, "s": "1", "n": null,
                           "big": 9223372036854775807, "huge": 18446744073709551615, "min": -9223372036854775808})");
    ASSERT_TRUE(v);
    const Value& d = *v;
    EXPECT_EQ(d["t"], Value(true));
    EXPECT_EQ(d["f"], Value(false));
    EXPECT_EQ(d["one"], Value(1));
    EXPECT_EQ(d["oneReal"], Value(1.0));
    EXPECT_EQ(d["neg"], Value(-3));
    EXPECT_EQ(d["exp"], Value(100.0));
    EXPECT_EQ(d["s"], Value("1"));
    EXPECT_TRUE(d["n"].isNull());
    EXPECT_TRUE(d.contains("n"));
    EXPECT_EQ(d["big"], Value(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(d["min"], Value(std::numeric_limits<std::int64_t>::min()));
    // 18446744073709551615 is above the largest signed 64-bit integer, 9223372036854775807, so it
    // turns into a real. The nearest double is 2^64; the literal compared with it rounds the same
    // way.
    EXPECT_TRUE(d["huge"].isReal());
    EXPECT_EQ(d["huge"].realValue(), 18446744073709551615.0);

    // The integer 1 and the real 1.0 stand side by side: the real is written with its ".0", which
    // lets a reader tell the two apart again.
    auto text = jsonWrite(Value::Array{true, 1, 1.0, 0.5, "x", Value()});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"([true,1,1.0,0.5,"x",null])");
}

TEST(JSONTest, IntegersBeyondSixtyFourBitsCanBeReadAsTheirExactDigits) {
    const char* text = R"([9223372036854775807, 9223372036854775808, 18446744073709551617, 18446744073709551616,
                           -9223372036854775809, 123456789012345678901234567890, 1.5, 1e30, -2])";
    auto asText = jsonParse(text, JSONLargeIntegers::AsText);
    ASSERT_TRUE(asText);
    // Only integers outside the signed 64-bit range become text: 9223372036854775807 stays a
    // number, one more is a string. 1.5 and 1e30 have a fraction or an exponent and stay reals.
    EXPECT_EQ(*asText, (Value(Value::Array{std::numeric_limits<std::int64_t>::max(), "9223372036854775808",
                                           "18446744073709551617", "18446744073709551616", "-9223372036854775809",
                                           "123456789012345678901234567890", 1.5, 1e30, -2})));
    // By default they are reals: two of them may read the same.
    auto asReal = jsonParse(text);
    ASSERT_TRUE(asReal);
    EXPECT_TRUE((*asReal)[2].isReal());
    // These are 2^64+1 and 2^64. Doubles just above 2^64 lie 4096 apart, so both round to 2^64.
    EXPECT_EQ((*asReal)[2], (*asReal)[3]);
}

TEST(JSONTest, TopLevelFragmentsAreAccepted) {
    const std::pair<const char*, Value> cases[] = {
        {"3", Value(3)},
        {" -2.5 ", Value(-2.5)},
        {"\"x\"", Value("x")},
        {"null", Value()},
        {"true", Value(true)},
        {"[]", Value(Value::Array{})},
        {"{}", Value(Value::Dictionary{})},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto v = jsonParse(text);
        // For "null" this tells a value that is null from no value at all, which is what a refused
        // text gives.
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, expected);
        auto written = jsonWrite(expected);
        ASSERT_TRUE(written);
        EXPECT_EQ(jsonParse(*written), expected);
    }
}

TEST(JSONTest, MalformedTextGivesNothingAndALogLine) {
    // The text is unclosed and so malformed at whatever depth; the point is that the parser
    // refuses it without running out of stack.
    std::string deep(100000, '[');
    // The cases are std::string because one holds a zero byte: its length of 7 is given
    // explicitly, or the text would end after "[1,".
    const std::string cases[] = {
        "",
        "   ",
        "{",
        "[1,]",
        "{\"a\":}",
        "{'a':1}",
        "tru",
        "nul",
        "01",
        "1.",
        "+1",
        "NaN",
        "Infinity",
        "{\"a\":1}}",
        "[1] [2]",
        "\"unterminated",
        "\"bad \\x escape\"",
        "\"\xC3\x28\"",
        "1e400",
        "{\"a\" 1}",
        "/* comment */ 1",
        std::string("[1,\0 2]", 7),
        deep,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        // A new capture for each text, so the single line counted below belongs to this text
        // alone.
        LogCapture capture;
        EXPECT_FALSE(jsonParse(text));
        ASSERT_EQ(capture.lines().size(), 1u);
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(capture.lines()[0].rfind("json: cannot parse", 0), 0u) << capture.lines()[0];
    }
}

TEST(JSONTest, TextRoundTripsThroughValue) {
    Value v = Value::Dictionary{
        {"name", "caf\xC3\xA9 \xF0\x9F\x8E\x88 \"q\" \\ /"},
        {"list", Value::Array{1, -2, 3.25, false, Value::Dictionary{{"inner", Value::Array{}}}}},
        {"control", "tab\tnew\nline\x01"},
        {"", 0},
    };
    for (JSONWriting style : {JSONWriting::Compact, JSONWriting::Pretty}) {
        auto text = jsonWrite(v, style);
        ASSERT_TRUE(text);
        auto back = jsonParse(*text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
        // The "control" string contains a newline, so this also shows that the writer escapes it:
        // a raw one would turn up in the compact text too.
        EXPECT_EQ(text->find('\n') != std::string::npos, style == JSONWriting::Pretty);
    }
    // Keys come out sorted.
    EXPECT_EQ(*jsonWrite(Value::Dictionary{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
    // Escapes and surrogate pairs are read.
    EXPECT_EQ(jsonParse(R"("\u00e9\ud83c\udf88\n")")->string(), "\xC3\xA9\xF0\x9F\x8E\x88\n");
}

TEST(JSONTest, DataAndDatesAreWrittenAsText) {
    Value v = Value::Dictionary{
        {"d", Data{0, 1, 2, 0xff}}, {"one", Data{'M'}}, {"two", Data{'M', 'a'}}, {"when", Date(978307200)}};
    // Bytes become Base64, and the lengths cover the padding: four bytes or one end in "==", two
    // end in "=". The date counts seconds from 1970, and 978307200 is the start of 2001 in UTC.
    EXPECT_EQ(*jsonWrite(v), R"({"d":"AAEC/w==","one":"TQ==","two":"TWE=","when":"2001-01-01T00:00:00Z"})");
}

TEST(JSONTest, UnwritableValuesGiveNothingAndALogLine) {
    // JSON has no spelling for infinity or NaN. The last two rows show that dictionary keys are
    // checked for valid UTF-8 as well as strings.
    const std::pair<const char*, Value> cases[] = {
        {"infinity", Value::Array{std::numeric_limits<double>::infinity()}},
        {"NaN", Value::Dictionary{{"x", std::numeric_limits<double>::quiet_NaN()}}},
        {"invalid UTF-8", Value("\xC3\x28")},
        {"invalid UTF-8 key", Value::Dictionary{{"\xFF", 1}}},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        LogCapture capture;
        EXPECT_FALSE(jsonWrite(value));
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].rfind("json: cannot write: ", 0), 0u);
    }
}

TEST(JSONTest, ReadsFromData) {
    auto v = jsonParse(dataFromString("{\"results\":[{\"objectId\":\"abc\"}]}"));
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["results"][0]["objectId"].string(), "abc");
}

}  // namespace

// A bounded parse keeps the first elements of each array, still reads the
// rest for their syntax, and says how long the longest array was; what it
// lets go is never held.
TEST(JSONTest, ABoundedParseKeepsTheFirstElementsOfEachArray) {
    struct Case {
        const char* text;
        std::size_t keep;
        const char* kept;  // as written back, or null when the text is refused
        std::size_t longest;
    };
    // In the third row "results" has three elements and keeps two, its inner array goes from three
    // to two, and the longest is 3. The fourth row's error sits in an element past the bound and
    // still refuses the text. Keeping 0 empties the outer array but still reports 3.
    const Case cases[] = {
        {"[1,2,3,4]", 2, "[1,2]", 4},
        {"[1,2]", 2, "[1,2]", 2},
        {"{\"results\":[{\"a\":[1,2,3]},{\"b\":[4]},{\"c\":5}]}", 2, "{\"results\":[{\"a\":[1,2]},{\"b\":[4]}]}", 3},
        {"[1,2,3,{\"x\":]", 2, nullptr, 0},
        {"[[1,2,3],[4,5,6],[7,8,9]]", 0, "[]", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture capture;
        // Works in both directions: the bound goes in, and the parse leaves the longest length in
        // the same object.
        JSONArrayBound arrays{c.keep};
        const auto value = jsonParse(c.text, arrays);
        if (!c.kept) {
            EXPECT_FALSE(value);
            continue;
        }
        ASSERT_TRUE(value);
        EXPECT_EQ(jsonWrite(*value), c.kept);
        EXPECT_EQ(arrays.longest, c.longest);
    }
    // A list of many records: the few kept, the length told.
    std::string list = "[";
    for (int i = 0; i < 200'000; ++i)
        list += std::string(i ? "," : "") + "{\"name\":\"record\",\"n\":" + std::to_string(i) + "}";
    list += "]";
    JSONArrayBound arrays{10};
    const auto value = jsonParse(list, arrays);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->count(), 10u);
    EXPECT_EQ(arrays.longest, 200'000u);
}

}  // namespace json_test_cpp
