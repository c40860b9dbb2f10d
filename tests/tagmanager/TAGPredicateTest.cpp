#include "tagmanager/TAGPredicate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TAGTestLog.h"

namespace tag_predicate_test_cpp {

namespace {

TAGPValuePtr s(const std::string& text) { return TAGTypes::objectToValue(TAGString::stringWithString(text)); }
TAGPValuePtr i(std::int64_t n) { return TAGTypes::objectToValue(TAGNumber::numberWithLongLong(n)); }
TAGPValuePtr d(double n) { return TAGTypes::objectToValue(TAGNumber::numberWithDouble(n)); }
TAGPValuePtr b(bool v) { return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(v)); }

struct Case {
    std::string id;
    TAGPValuePtr arg0, arg1;
    bool expected;
    TAGFunctionParameters extra = {};
};

bool run(const Case& c) {
    auto predicate = TAGPredicate::predicateWithFunctionId(c.id);
    EXPECT_TRUE(predicate) << c.id;
    TAGFunctionParameters p = c.extra;
    if (c.arg0) p["arg0"] = c.arg0;
    if (c.arg1) p["arg1"] = c.arg1;
    auto result = predicate->evaluate(p);
    EXPECT_EQ(result->type(), tagmanager::TAGPValue::BOOLEAN);
    return result->boolean();
}

}  // namespace

TEST(TAGPredicate, BuiltInCases) {
    const std::vector<Case> cases = {
        // equals: strings of any value, case-sensitive
        {"_eq", i(5), s("5"), true},
        {"_eq", d(5.0), s("5"), true},
        {"_eq", d(10.0), s("10"), true},
        {"_eq", d(1500.0), s("1500"), true},
        {"_eq", s("ABC"), s("abc"), false},
        {"_eq", s(""), s(""), true},
        {"_eq", s("a"), s(""), false},
        {"_eq", b(true), s("true"), true},
        {"_eq", b(true), s("TRUE"), false},
        // contains, starts with, ends with: an empty arg1 is always found
        {"_cn", s("hello"), s("ell"), true},
        {"_cn", s("hello"), s("Ell"), false},
        {"_cn", s(""), s(""), true},
        {"_sw", s("hello"), s("he"), true},
        {"_sw", s("hello"), s("lo"), false},
        {"_sw", s("x"), s(""), true},
        {"_ew", s("hello"), s("lo"), true},
        {"_ew", s("hello"), s("he"), false},
        {"_ew", s("lo"), s("hello"), false},
        {"_ew", s(""), s(""), true},
        // regular expressions: unanchored, optionally case-insensitive
        {"_re", s("Hello"), s("^h"), false},
        {"_re", s("Hello"), s("^h"), true, {{"ignore_case", b(true)}}},
        {"_re", s("Hello"), s("^h"), false, {{"ignore_case", b(false)}}},
        {"_re", s("Hello"), s("("), false},
        {"_re", s("Hello"), s(""), true},
        {"_re", s("order 1234 shipped"), s("\\d{4}"), true},
        {"_re", s("order 12 shipped"), s("\\d{4}"), false},
        {"_re", s("straße"), s("STRASSE|STRAẞE"), true, {{"ignore_case", b(true)}}},
        // numbers: numeric order, parsed strings, failures false
        {"_gt", s("10"), s("9"), true},
        {"_lt", s("abc"), i(5), false},
        {"_ge", s("abc"), i(5), false},
        {"_ge", i(2), s("2.0"), true},
        {"_gt", i(2), s("2.0"), false},
        {"_le", s(" 12"), s("1e3"), true},
        {"_lt", s("12abc"), i(100), false},
        {"_le", i(3), i(3), true},
        {"_lt", i(3), i(3), false},
        {"_ge", d(2.5), i(2), true},
        {"_lt", i(9007199254740993), i(9007199254740992), false},  // exact beyond doubles
        // missing arguments and failed macros
        {"_eq", nullptr, s("a"), false},
        {"_cn", s("a"), nullptr, false},
        {"_eq", TAGTypes::defaultValue(), s(""), false},
        {"_cn", s("abc"), s("a"), false, {{"other", TAGTypes::defaultValue()}}},
    };
    tag_test::LogCollector quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + (c.arg0 ? c.arg0->ShortDebugString() : "-") + " / " +
                     (c.arg1 ? c.arg1->ShortDebugString() : "-"));
        EXPECT_EQ(run(c), c.expected);
    }
}

// A pattern that backtracks without end stops at the time limit and counts
// as no match, with one line. Unbounded, this one would match after some
// 2^25 steps: each start before the "b" backtracks through every split of
// the a's.
TEST(TAGPredicate, RegexSearchesStopAtTheirTimeLimit) {
    tag_test::LogCollector log;
    const std::string text = std::string(24, 'a') + "b";
    EXPECT_FALSE(run({"_re", s(text), s("(a+)+$|b"), false}));
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{"warning Regular expression took too long and counts as no match: (a+)+$|b"});
    EXPECT_TRUE(run({"_re", s(text), s("a+b$"), true}));
}

TEST(TAGPredicate, NineIdsAllCacheableAndRequireBothArguments) {
    auto all = TAGPredicate::allPredicates();
    ASSERT_EQ(all.size(), 9u);
    for (const auto& p : all) {
        EXPECT_TRUE(p->isCacheable());
        EXPECT_EQ(p->requiredKeys(), (std::set<std::string>{"arg0", "arg1"}));
    }
    EXPECT_FALSE(TAGPredicate::predicateWithFunctionId("_nope"));
}

}  // namespace tag_predicate_test_cpp
