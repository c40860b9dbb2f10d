#include "tagmanager/TAGPredicate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TAGTestLog.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGRegularExpression.h"
#include "tagmanager/util/TAGLimits.h"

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

// A search's limit grows with its text: one that reads a long text a few
// times over ends as it should, a miss says nothing, and only a text past
// the longest is left unsearched, with a line of its own.
TEST(TAGPredicate, RegexSearchesOfLongTextsEndAsTheyShould) {
    tag_test::LogCollector log;
    const std::string as(1'000'000, 'a');
    EXPECT_TRUE(run({"_re", s(as + "xyz"), s("^a*xyz$"), true}));
    EXPECT_FALSE(run({"_re", s(as + "xy"), s("^a*xyz$"), false}));
    EXPECT_TRUE(run({"_re", s(as + "b"), s("a+b$"), true}));
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
    const std::string tooLong(TAGRegularExpression::kMaxSubjectLength + 1, 'a');
    EXPECT_FALSE(run({"_re", s(tooLong), s("a"), false}));
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{"warning " + TAGLimits::refusal("Regular expression a",
                                                                       TAGLimits::kRegexSubjectBytes, tooLong.size())});
}

// Long needles, which the search finds in one pass over the text whatever
// their shape.
TEST(TAGPredicate, ContainsFindsLongNeedles) {
    const std::string as(2 << 20, 'a');
    const std::string almost = std::string(1 << 20, 'a') + "b";
    std::string periodic;
    for (int k = 0; k < 10'000; ++k) periodic += "abaab";
    const std::vector<Case> cases = {
        {"_cn", s(as), s(almost), false},
        {"_cn", s(as + "b"), s(almost), true},
        {"_cn", s("b" + as), s(almost), false},
        {"_cn", s(almost), s(almost), true},
        {"_cn", s(almost.substr(1)), s(almost), false},
        {"_cn", s("x" + periodic + "abaab" + "y"), s(periodic + "y"), true},
        {"_cn", s("x" + periodic + "abaay"), s(periodic + "y"), false},
        {"_cn", s(std::string(100, 'c') + std::string(70, 'd')), s(std::string(70, 'd')), true},
        {"_cn", s(std::string(69, 'd')), s(std::string(70, 'd')), false},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(run(cases[k]), cases[k].expected);
    }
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
