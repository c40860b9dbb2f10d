/*
 * Checks how a Value converts between kinds, looks up nested entries, changes in place and
 * describes itself, and how an Error builds its text from a domain, a code and details. The
 * conversion rules sit in tables or short literal checks, with the awkward inputs next to their
 * results. Error keeps its details as a Value, so its tests lean on the lookup rules checked
 * before them. The tests share no state beyond constants, so their order does not matter.
 */
#include "platform/foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/Error.h"
#include "platform/foundation/Exception.h"

namespace value_test_cpp {

using namespace platform;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The three results are worked out separately. "1e3" is 1 as an integer, because the digits stop
// at the e, but 1000 as a real. The boolean follows neither: ".5" has the real value 0.5 and is
// still false.
struct StringNumberCase {
    const char* text;
    std::int64_t integer;
    double real;
    bool boolean;
};

TEST(ValueTest, StringsConvertFromTheirLongestNumericPrefix) {
    // Twenty nines exceed the 64-bit maximum of about 9.2e18, so the integer stops at kMax while
    // the real is 1e20. A real that is too large becomes infinity and one that is too small
    // becomes 0, yet "1e-400" is true through its leading 1. Hexadecimal, "inf" and "nan" are
    // forms strtod would accept, but here they give 0.
    const StringNumberCase cases[] = {
        {"12.5", 12, 12.5, true},
        {"  -7xyz", -7, -7, true},
        {"\n\t+42", 42, 42, true},
        {"1e3", 1, 1000, true},
        {".5", 0, 0.5, false},
        {"-.25kg", 0, -0.25, false},
        {"abc", 0, 0, false},
        {"", 0, 0, false},
        {"-", 0, 0, false},
        {"+-3", 0, 0, false},
        {"0x1F", 0, 0, false},
        {"inf", 0, 0, false},
        {"nan", 0, 0, false},
        {"007", 7, 7, true},
        {"-0009", -9, -9, true},
        {"0.0", 0, 0, false},
        {"99999999999999999999", kMax, 1e20, true},
        {"-99999999999999999999", kMin, -1e20, true},
        {"-9223372036854775808", kMin, -9223372036854775808.0, true},
        {"1e400", 1, std::numeric_limits<double>::infinity(), true},
        {"-1e400", -1, -std::numeric_limits<double>::infinity(), true},
        {"1e-400", 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v(c.text);
        EXPECT_EQ(v.integerValue(), c.integer);
        EXPECT_EQ(v.realValue(), c.real);
        EXPECT_EQ(v.boolValue(), c.boolean);
    }
}

// Blanks, a sign and leading zeros are skipped, and the next character decides: Y or T in either
// case, or a nonzero digit, means true. " 0002" gets as far as the 2 and is true; "0.9" stops at
// the point and is false.
TEST(ValueTest, StringBooleansFollowTheFirstSignificantCharacter) {
    const std::pair<const char*, bool> cases[] = {
        {"YES", true}, {"yes", true},    {"Y", true},     {"true", true}, {"True", true}, {"  t", true},
        {"NO", false}, {"false", false}, {"nope", false}, {"0", false},   {"000", false}, {"0.9", false},
        {"1", true},   {" 0002", true},  {"-1", true},    {"+0", false},  {"", false},    {"x", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Value(text).boolValue(), expected);
        // A string always converts: the fallback is for values of other kinds.
        EXPECT_EQ(Value(text).boolValue(true), expected);
    }
}

TEST(ValueTest, NumbersConvertAmongThemselves) {
    EXPECT_EQ(Value(true).integerValue(), 1);
    EXPECT_EQ(Value(false).realValue(), 0);
    EXPECT_EQ(Value(2.9).integerValue(), 2);
    // Rounding goes toward zero; rounding down would give -3.
    EXPECT_EQ(Value(-2.9).integerValue(), -2);
    // Converting an out-of-range or NaN double with a plain cast is undefined in C++, so these
    // inputs need their own handling: clamping for large values and 0 for NaN.
    EXPECT_EQ(Value(1e300).integerValue(), kMax);
    EXPECT_EQ(Value(-1e300).integerValue(), kMin);
    EXPECT_EQ(Value(std::nan("")).integerValue(), 0);
    EXPECT_EQ(Value(7).realValue(), 7.0);
    // A real is tested against zero before truncation, so 0.1 is true although its integer value
    // would be 0.
    EXPECT_TRUE(Value(0.1).boolValue());
    EXPECT_FALSE(Value(0).boolValue(true));
    EXPECT_EQ(Value(3.5f).floatValue(), 3.5f);
    EXPECT_EQ(Value(kMin).integerValue(), kMin);
    EXPECT_EQ(Value(static_cast<unsigned long long>(kMax)).integerValue(), kMax);
}

TEST(ValueTest, OtherKindsGiveTheFallback) {
    // The containers hold one element so that a conversion taking the element or the count by
    // mistake would give 1 instead of the fallback.
    const Value others[] = {Value(), Value(Data{1, 2}), Value(Date(5)), Value(Value::Array{1}),
                            Value(Value::Dictionary{{"a", 1}})};
    for (const Value& v : others) {
        SCOPED_TRACE(v.description());
        EXPECT_EQ(v.integerValue(9), 9);
        EXPECT_EQ(v.realValue(2.5), 2.5);
        EXPECT_TRUE(v.boolValue(true));
        EXPECT_EQ(v.stringValue("fb"), "fb");
    }
    EXPECT_EQ(Value(1).dateValue(Date(3)), Date(3));
    EXPECT_TRUE(Value("x").data().empty());
    // string() does not convert, whereas stringValue() on the same value would give "1".
    EXPECT_TRUE(Value(1).string().empty());
    EXPECT_TRUE(Value("x").arrayValue().empty());
    EXPECT_TRUE(Value("x").dictionaryValue().empty());
}

TEST(ValueTest, StringValueFormatsNumbers) {
    EXPECT_EQ(Value(true).stringValue(), "1");
    EXPECT_EQ(Value(false).stringValue(), "0");
    EXPECT_EQ(Value(-42).stringValue(), "-42");
    // The minimum has no positive counterpart in 64 bits, so formatting cannot simply negate it
    // and print the digits.
    EXPECT_EQ(Value(kMin).stringValue(), "-9223372036854775808");
    EXPECT_EQ(Value(3.0).stringValue(), "3");
    EXPECT_EQ(Value(0.1).stringValue(), "0.1");
    EXPECT_EQ(Value(1e21).stringValue(), "1e+21");
    EXPECT_EQ(Value("as is").stringValue(), "as is");
    // Shortest text that reads back as the same number.
    double third = 1.0 / 3.0;
    EXPECT_EQ(Value(Value(third).stringValue()).realValue(), third);
}

TEST(ValueTest, TypesAreKeptApart) {
    EXPECT_TRUE(Value(true).isBoolean());
    EXPECT_TRUE(Value(1).isInteger());
    EXPECT_TRUE(Value(1.0).isReal());
    EXPECT_TRUE(Value(1.0f).isReal());
    EXPECT_TRUE(Value(nullptr).isNull());
    // The static type picks the kind: a null character pointer makes a string, while nullptr
    // itself makes a null value.
    EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isString());
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_EQ(Value(Value::Array{1, "a", Value::Dictionary{{"k", 2.5}}}),
              Value(Value::Array{1, "a", Value::Dictionary{{"k", 2.5}}}));
    EXPECT_NE(Value(Value::Dictionary{{"k", 1}}), Value(Value::Dictionary{{"k", 2}}));
}

TEST(ValueTest, LookupsOnMissingOrMistypedEntriesGiveNull) {
    Value v = Value::Dictionary{{"frames", Value::Array{10, 20}}, {"name", "balloon"}};
    EXPECT_EQ(v["frames"][1].intValue(), 20);
    EXPECT_TRUE(v["frames"][2].isNull());
    // A negative index does not count from the end.
    EXPECT_TRUE(v["frames"][-1].isNull());
    // A lookup on null gives null again, so a chain of keys and indices needs no check between its
    // steps.
    EXPECT_TRUE(v["missing"]["deeper"][0].isNull());
    EXPECT_TRUE(v["name"]["x"].isNull());
    EXPECT_TRUE(v[0].isNull());
    EXPECT_TRUE(v.contains("name"));
    EXPECT_FALSE(v.contains("nope"));
    EXPECT_FALSE(Value(3).contains("x"));
    EXPECT_EQ(v.count(), 2u);
    EXPECT_EQ(v["frames"].count(), 2u);
    EXPECT_EQ(Value("text").count(), 0u);
}

TEST(ValueTest, MutationTurnsNullIntoAContainerAndRefusesOtherKinds) {
    Value d;
    d.set("a", 1);
    d.set("a", 2);
    EXPECT_EQ(d["a"].intValue(), 2);
    Value a;
    a.append("x");
    // An appended null takes up a place, so the count goes to 2.
    a.append(Value());
    EXPECT_EQ(a.count(), 2u);
    EXPECT_TRUE(a[1].isNull());

    Value s("text");
    EXPECT_THROW(s.append(1), Exception);
    EXPECT_THROW(s.set("k", 1), Exception);
    // Only a null value changes its kind. The array that append made stays an array, and asking
    // for a dictionary throws.
    EXPECT_THROW(a.mutableDictionary(), Exception);
    EXPECT_THROW(d.mutableArray(), Exception);
    EXPECT_EQ(s.string(), "text");  // unchanged after the refusal
}

TEST(ValueTest, DescriptionShowsNestedContent) {
    Value v = Value::Dictionary{{"list", Value::Array{1, 2.5, true}}, {"name", "a\"b"}, {"raw", Data{0xde, 0xad}}};
    std::string d = v.description();
    // Looking for fragments leaves the line breaks and the order of the entries open.
    EXPECT_NE(d.find("\"list\" = ("), std::string::npos) << d;
    EXPECT_NE(d.find("2.5"), std::string::npos) << d;
    EXPECT_NE(d.find("true"), std::string::npos) << d;
    EXPECT_NE(d.find("\"a\\\"b\""), std::string::npos) << d;
    EXPECT_NE(d.find("<dead>"), std::string::npos) << d;
    EXPECT_EQ(Value().description(), "null");
    EXPECT_EQ(Value(Value::Array{}).description(), "()");
}

TEST(ErrorTest, DescriptionsComeFromTheDetailsOrTheDefault) {
    Error plain("NKErrorDomain", -1011);
    EXPECT_EQ(plain.localizedDescription(), "The operation couldn't be completed. (NKErrorDomain error -1011.)");
    EXPECT_EQ(
        plain.description(),
        "Error Domain=NKErrorDomain Code=-1011 \"The operation couldn't be completed. (NKErrorDomain error -1011.)\"");

    Error described("PAIErrorDomain", 3, "no network");
    EXPECT_EQ(described.localizedDescription(), "no network");
    EXPECT_EQ(described.detail(kLocalizedDescriptionKey).string(), "no network");
    EXPECT_EQ(described.description(), "Error Domain=PAIErrorDomain Code=3 \"no network\"");

    // A description detail that is not a string does not count.
    Error odd("D", 1, Value::Dictionary{{kLocalizedDescriptionKey, 5}, {"url", "http://x"}});
    EXPECT_EQ(odd.localizedDescription(), "The operation couldn't be completed. (D error 1.)");
    // Details that play no part in the localized text still show up in the full description.
    EXPECT_NE(odd.description().find("http://x"), std::string::npos);
    EXPECT_TRUE(odd.detail("missing").isNull());
}

TEST(ErrorTest, IsAPlainValue) {
    std::optional<Error> none;
    EXPECT_FALSE(none);
    std::optional<Error> some = Error("D", 2, Value::Dictionary{{"k", "v"}});
    Error copy = *some;
    EXPECT_EQ(copy, *some);
    EXPECT_NE(copy, Error("D", 3, Value::Dictionary{{"k", "v"}}));
    EXPECT_NE(copy, Error("E", 2, Value::Dictionary{{"k", "v"}}));
    EXPECT_NE(copy, Error("D", 2));
}

TEST(ErrorTest, HoldsTheObjectsItConcernsAndComparesThemByIdentity) {
    Ref<Object> session = platform::make<Object>();
    Ref<Object> other = platform::make<Object>();
    {
        Error error("D", 2);
        EXPECT_EQ(error.object("session"), nullptr);
        error.setObject("session", session.get());
        EXPECT_EQ(error.object("session"), session.get());
        // One count belongs to the local reference and one to the error.
        EXPECT_EQ(session->retainCount(), 2u) << "held by the error";
        const Error copy = error;
        EXPECT_EQ(copy, error);
        EXPECT_EQ(copy.object("session"), session.get());
        Error elsewhere("D", 2);
        elsewhere.setObject("session", other.get());
        // Domain, code and name are the same here; the objects differ only in identity.
        EXPECT_NE(elsewhere, error);
        EXPECT_NE(Error("D", 2), error);
        EXPECT_TRUE(error.details().empty()) << "no detail: no written form carries it";
        // Setting null removes the entry instead of storing an empty one, so the error equals a
        // plain one again.
        elsewhere.setObject("session", nullptr);
        EXPECT_EQ(elsewhere.object("session"), nullptr);
        EXPECT_EQ(elsewhere, Error("D", 2));
    }
    // The error and its copy both end with the block, and the count drops to 1 only if both gave
    // back what they held.
    EXPECT_EQ(session->retainCount(), 1u);
}

}  // namespace

}  // namespace value_test_cpp
