#include "tagmanager/TAGPredicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGRegularExpression.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_predicate_test_cpp {

using platform::Ref;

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

namespace {

// One predicate class made by itself, with a case it holds and one it does
// not.
struct Alone {
    std::string name;
    std::string classFunctionId;
    Ref<TAGPredicate> predicate;
    std::function<bool(TAGFunctionCallImplementation*)> isA;
    std::string id;
    TAGFunctionParameters holds, fails;
};
template <class T>
Alone alone(std::string name, std::string id, TAGFunctionParameters holds, TAGFunctionParameters fails) {
    return {std::move(name),     T::functionId(),
            platform::make<T>(), [](TAGFunctionCallImplementation* p) { return dynamic_cast<T*>(p) != nullptr; },
            std::move(id),       std::move(holds),
            std::move(fails)};
}
TAGFunctionParameters args(TAGPValuePtr arg0, TAGPValuePtr arg1, TAGFunctionParameters more = {}) {
    more[TAGPredicate::arg0Key()] = std::move(arg0);
    more[TAGPredicate::arg1Key()] = std::move(arg1);
    return more;
}
Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}
bool answer(TAGPredicate& predicate, const TAGFunctionParameters& parameters) {
    auto result = predicate.evaluate(parameters);
    EXPECT_EQ(result->type(), tagmanager::TAGPValue::BOOLEAN);
    return result->boolean();
}

}  // namespace

// Each predicate class made by itself, outside any runtime: its class's
// function id, its step, its keys, and one case each way; a runtime's table
// holds one of that class under the id.
TEST(TAGPredicate, EachClassMadeAloneAnswersItsFunctionId) {
    const std::vector<Alone> rows = {
        alone<TAGContains>("TAGContains", "_cn", args(s("a.b.c"), s(".b.")), args(s("a.b.c"), s("B"))),
        alone<TAGEndsWith>("TAGEndsWith", "_ew", args(i(1234), s("34")), args(i(1234), s("12"))),
        alone<TAGEquals>("TAGEquals", "_eq", args(b(false), s("false")), args(s("a "), s("a"))),
        alone<TAGRegex>("TAGRegex", "_re", args(s("Order 7"), s("order \\d"), {{TAGRegex::ignoreCaseKey(), b(true)}}),
                        args(s("Order 7"), s("order \\d"))),
        alone<TAGStartsWith>("TAGStartsWith", "_sw", args(s("https://x"), s("https:")),
                             args(s("http://x"), s("https:"))),
        alone<TAGGreaterEquals>("TAGGreaterEquals", "_ge", args(s("10"), i(10)), args(s("9.5"), i(10))),
        alone<TAGGreaterThan>("TAGGreaterThan", "_gt", args(d(10.5), s("10")), args(i(10), s("10"))),
        alone<TAGLessEquals>("TAGLessEquals", "_le", args(s("-1"), i(0)), args(i(1), s("0.5"))),
        alone<TAGLessThan>("TAGLessThan", "_lt", args(s("1e2"), i(101)), args(s("1e2"), i(100))),
    };
    tag_test::ResourceBuilder b;
    Ref<TAGRuntime> runtime = TAGRuntime::runtimeWithResource(b.expand(), newDataLayer(), nullptr, nullptr);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->predicateMap().size(), rows.size());
    for (const Alone& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.classFunctionId, row.id);
        EXPECT_EQ(row.predicate->instanceFunctionId(), row.id);
        EXPECT_EQ(row.predicate->requiredKeys(), (std::set<std::string>{"arg0", "arg1"}));
        EXPECT_TRUE(row.predicate->isCacheable());
        EXPECT_TRUE(answer(*row.predicate, row.holds));
        EXPECT_FALSE(answer(*row.predicate, row.fails));
        auto registered = runtime->predicateMap().find(row.id);
        ASSERT_NE(registered, runtime->predicateMap().end());
        EXPECT_TRUE(row.isA(registered->second.get()));
        const bool isString =
            row.id == "_cn" || row.id == "_ew" || row.id == "_eq" || row.id == "_re" || row.id == "_sw";
        EXPECT_EQ(dynamic_cast<TAGStringPredicate*>(row.predicate.get()) != nullptr, isString);
        EXPECT_EQ(dynamic_cast<TAGNumberPredicate*>(row.predicate.get()) != nullptr, !isString);
    }
    EXPECT_EQ(TAGPredicate::arg0Key(), std::string("arg0"));
    EXPECT_EQ(TAGPredicate::arg1Key(), std::string("arg1"));
    EXPECT_EQ(TAGRegex::ignoreCaseKey(), std::string("ignore_case"));
}

namespace {

// A caller's own predicates on the two steps; each counts the values that
// reach it.
class LongerThan : public TAGStringPredicate {
public:
    LongerThan() : TAGStringPredicate("_longer") {}
    bool evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) override {
        seen.push_back(arg0 + "|" + arg1);
        return arg0.size() > arg1.size();
    }
    std::vector<std::string> seen;
};
class Near : public TAGNumberPredicate {
public:
    Near() : TAGNumberPredicate("_near") {}
    bool evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) override {
        ++calls;
        return std::abs(arg0->doubleValue() - arg1->doubleValue()) < 1;
    }
    int calls = 0;
};

}  // namespace

// A caller derives from the string or the number step: its hook gets the
// converted values, never a failed macro's, a missing argument or one that
// does not convert; and a runtime's rules can call it by its id.
TEST(TAGPredicate, ACallerDerivesFromTheStringAndNumberSteps) {
    auto longer = platform::make<LongerThan>();
    EXPECT_TRUE(answer(*longer, args(i(12345), s("abc"))));
    EXPECT_FALSE(answer(*longer, args(b(true), s("abcd"))));
    EXPECT_FALSE(answer(*longer, args(s("abcdef"), TAGTypes::defaultValue())));
    EXPECT_FALSE(answer(*longer, args(s("abcdef"), s(""), {{"other", TAGTypes::defaultValue()}})));
    EXPECT_FALSE(answer(*longer, {{"arg0", s("abcdef")}}));
    EXPECT_EQ(longer->seen, (std::vector<std::string>{"12345|abc", "true|abcd"}));
    EXPECT_EQ(longer->requiredKeys(), (std::set<std::string>{"arg0", "arg1"}));
    EXPECT_TRUE(longer->isCacheable());

    auto near = platform::make<Near>();
    tag_test::LogCollector quiet;
    EXPECT_TRUE(answer(*near, args(s("2.5"), i(3))));
    EXPECT_FALSE(answer(*near, args(i(1), i(3))));
    EXPECT_FALSE(answer(*near, args(s("two"), i(2))));
    EXPECT_FALSE(answer(*near, args(i(2), TAGTypes::defaultValue())));
    EXPECT_EQ(near->calls, 2);

    // A rule on the caller's predicate fires its tag only when it holds.
    struct Fired : TAGCustomEvaluator {
        int count = 0;
        Ref<platform::Object> evaluate(const std::string&, TAGDictionary*) override {
            ++count;
            return Ref<platform::Object>(TAGBoolean::booleanWithBool(true));
        }
    };
    auto fired = platform::make<Fired>();
    tag_test::ResourceBuilder builder;
    const int holds = builder.call(tag_test::ResourceBuilder::kPredicate, "_longer",
                                   {{"arg0", builder.str("abc")}, {"arg1", builder.str("ab")}});
    const int tag =
        builder.call(tag_test::ResourceBuilder::kTag, "_func", {{"function_call_macro_name", builder.str("seen")}});
    builder.rule({.positive = {holds}, .addTags = {tag}});
    Ref<TAGRuntime> runtime = TAGRuntime::runtimeWithResource(builder.expand(), newDataLayer(), nullptr, fired);
    ASSERT_TRUE(runtime);
    runtime->addPredicate(platform::make<LongerThan>());
    runtime->evaluateTags("any");
    EXPECT_EQ(fired->count, 1);
}

}  // namespace tag_predicate_test_cpp
