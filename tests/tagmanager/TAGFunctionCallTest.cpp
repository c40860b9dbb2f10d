/*
 * Covers two users of the tag manager's values: the custom function call, which hands a name and a
 * parameter map to an evaluator and converts its answer, and the experiment helper, which applies
 * supplementals to a data layer. Inputs are written as protobuf text and parsed, and results are
 * read back as strings through `text`. Faulty input is expected to give a log line and a default
 * or a skipped entry, so a log collector has to be in place before the call it watches. The budget
 * test replaces real time with a clock that its listener moves forward, which keeps the number of
 * pushes heard exact.
 */
#include "tagmanager/TAGCustomFunctionCall.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "TAGBudgetClock.h"
#include "TAGPTestText.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGExperimentMacroHelper.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_function_call_test_cpp {

using platform::Object;
using platform::Ref;
using tagmanager::TAGPSupplemental;
using tagmanager::TAGPValue;

namespace {

// Parses protobuf text into a shared, constant value, for maps and lists that would be long to
// build by hand.
TAGPValuePtr value(const std::string& text) {
    return std::make_shared<const TAGPValue>(tag_test::fromText<TAGPValue>(text));
}
TAGPValuePtr stringValue(const std::string& s) { return TAGTypes::objectToValue(TAGString::stringWithString(s)); }

// Hands each call to a block and remembers what it was given.
class BlockEvaluator : public TAGCustomEvaluator {
public:
    // Must be set before `evaluate` runs, since calling an empty std::function throws. The
    // `evaluator` helper below sets it at once.
    std::function<Ref<Object>(const std::string&, TAGDictionary*)> block;
    // Raised before the block runs, so a call whose block throws is counted too.
    int calls = 0;
    std::string lastName;
    // Holds a reference, so a test can still look at the dictionary after the evaluation has
    // returned.
    Ref<TAGDictionary> lastParameters;
    Ref<Object> evaluate(const std::string& name, TAGDictionary* parameters) override {
        ++calls;
        lastName = name;
        lastParameters = parameters;
        return block(name, parameters);
    }
};

Ref<BlockEvaluator> evaluator(std::function<Ref<Object>(const std::string&, TAGDictionary*)> block) {
    auto e = platform::make<BlockEvaluator>();
    e->block = std::move(block);
    return e;
}

Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}

// A null object reads as "none", so a missing key can be compared like any other value. A stored
// string "none" would look the same, so the tests do not use one.
std::string text(const Object* object) { return object ? TAGTypes::objectToString(object)->string() : "none"; }

}  // namespace

TEST(TAGFunctionCallImplementation, RequiredKeysAreASubsetCheck) {
    // A null evaluator is enough here: only ids and keys are asked for, and nothing is evaluated.
    auto call = TAGCustomFunctionCall::callWithEvaluator(nullptr);
    EXPECT_EQ(call->instanceFunctionId(), "_func");
    EXPECT_EQ(call->requiredKeys(), std::set<std::string>{"function_call_macro_name"});
    EXPECT_FALSE(call->isCacheable());
    // Keys beyond the required ones are allowed; one missing required key is enough to fail. The
    // overload for parameters, used further down, applies the same check to the map's keys.
    EXPECT_TRUE(call->hasRequiredKeys(std::set<std::string>{"function_call_macro_name", "function", "x"}));
    EXPECT_FALSE(call->hasRequiredKeys(std::set<std::string>{"function"}));
    EXPECT_TRUE(call->hasRequiredKeys(TAGFunctionParameters{{"function_call_macro_name", stringValue("m")}}));
    EXPECT_FALSE(call->hasRequiredKeys(TAGFunctionParameters{}));
}

TEST(TAGCustomFunctionCall, PassesNameAndParametersAndConvertsTheAnswer) {
    auto e =
        evaluator([](const std::string&, TAGDictionary*) { return Ref<Object>(TAGNumber::numberWithLongLong(42)); });
    auto call = TAGCustomFunctionCall::callWithEvaluator(e);

    // No additional_params: an empty map reaches the evaluator.
    auto result = call->evaluate({{"function_call_macro_name", stringValue("score")}});
    EXPECT_EQ(e->lastName, "score");
    ASSERT_TRUE(e->lastParameters);
    EXPECT_EQ(e->lastParameters->count(), 0u);
    // The evaluator answers with a number object, and the call turns it into a protobuf value: 42
    // comes back as an INTEGER and not as the string "42".
    EXPECT_EQ(result->type(), TAGPValue::INTEGER);
    EXPECT_EQ(result->integer(), 42);

    // Non-string keys arrive as their description strings.
    call->evaluate({{"function_call_macro_name", stringValue("score")},
                    {"additional_params", value("type: MAP map_key { type: INTEGER integer: 7 } "
                                                "map_key { type: STRING string: \"k\" } "
                                                "map_value { type: STRING string: \"seven\" } "
                                                "map_value { type: BOOLEAN boolean: true }")}});
    // Keys and values are matched by position: the integer key 7 goes with "seven" and "k" with
    // the boolean. The count is fatal so that a wrong map stops the test before its entries are
    // read.
    ASSERT_EQ(e->lastParameters->count(), 2u);
    EXPECT_EQ(text(e->lastParameters->objectForKey("7")), "seven");
    EXPECT_EQ(text(e->lastParameters->objectForKey("k")), "true");
}

TEST(TAGCustomFunctionCall, ANonMapParameterListIsRefusedWithoutCallingTheEvaluator) {
    tag_test::LogCollector log;
    auto e = evaluator([](const std::string&, TAGDictionary*) { return Ref<Object>(); });
    auto call = TAGCustomFunctionCall::callWithEvaluator(e);
    auto result = call->evaluate({{"function_call_macro_name", stringValue("m")},
                                  {"additional_params", value("type: LIST list_item { type: STRING string: \"a\" }")}});
    // Compares pointers, not contents: the answer must be the one shared default value. The
    // macro's name was valid, so the list given as parameters is the only cause, and the evaluator
    // is never reached.
    EXPECT_EQ(result, TAGTypes::defaultValue());
    EXPECT_EQ(e->calls, 0);
    EXPECT_TRUE(log->has("warning FunctionCallMacro: expected additional_params to be a map."));
}

TEST(TAGCustomFunctionCall, AnEvaluatorThatThrowsGivesTheDefaultValue) {
    tag_test::LogCollector log;
    // The return type has to be spelled out. A lambda that only throws would be deduced to return
    // void, which the evaluator's std::function cannot hold.
    auto call = TAGCustomFunctionCall::callWithEvaluator(
        evaluator([](const std::string&, TAGDictionary*) -> Ref<Object> { throw std::runtime_error("boom"); }));
    auto result = call->evaluate({{"function_call_macro_name", stringValue("broken")}});
    EXPECT_EQ(result, TAGTypes::defaultValue());
    EXPECT_TRUE(log->has("warning Custom macro/tag broken threw exception boom"));
}

namespace {

// Wraps `body` in the experiment part of a named supplemental, so each test writes only the
// entries it is about.
TAGPSupplemental experiment(const std::string& body) {
    return tag_test::fromText<TAGPSupplemental>("name: \"paExperiment:1\" experiment_supplemental { " + body + " }");
}

}  // namespace

TEST(TAGExperimentMacroHelper, ClearsPushesThenSetsRandomValues) {
    auto layer = newDataLayer();
    // Puts a value under "exp" beforehand, so that clearing "exp" has something to remove.
    layer->pushValue(TAGString::stringWithString("old"), "exp.a");
    TAGExperimentMacroHelper::handleExperimentSupplemental(
        *layer, experiment("value_to_clear { type: STRING string: \"exp\" } "
                           "value_to_push { type: MAP map_key { type: STRING string: \"pushed\" } "
                           "map_value { type: STRING string: \"yes\" } } "
                           "value_to_push { type: STRING string: \"not a map\" } "
                           "experiment_random { key: \"exp.r\" min_random: 5 max_random: 5 }"));
    // Clearing the parent key removes "exp.a" with it. "exp.r" lies under the same parent and is
    // still there, so the clear must run before the random values are set. The string pushed after
    // the map is passed over without stopping the draw, and a range from 5 to 5 gives 5.
    EXPECT_EQ(text(layer->get("exp.a")), "none");
    EXPECT_EQ(text(layer->get("pushed")), "yes");
    EXPECT_EQ(text(layer->get("exp.r")), "5");
}

TEST(TAGExperimentMacroHelper, BadEntriesAreLoggedAndSkipped) {
    tag_test::LogCollector log;
    auto layer = newDataLayer();
    // Without its experiment part the supplemental is only warned about: no exception reaches the
    // caller.
    TAGExperimentMacroHelper::handleExperimentSupplemental(*layer, tag_test::fromText<TAGPSupplemental>("name: \"x\""));
    EXPECT_TRUE(log->has("warning supplemental missing experimentSupplemental"));

    // Good and bad entries share one call, with the good one after both bad ones, so its value
    // shows that a fault skips one entry and not the rest. The range from 6 to 5 is refused
    // because its minimum is above its maximum, while 3 to 3 is accepted.
    TAGExperimentMacroHelper::handleExperimentSupplemental(
        *layer, experiment("experiment_random { min_random: 1 } "
                           "experiment_random { key: \"bad\" min_random: 6 max_random: 5 } "
                           "experiment_random { key: \"good\" min_random: 3 max_random: 3 } "
                           "value_to_push { type: STRING string: \"s\" }"));
    EXPECT_TRUE(log->has("warning PaExperimentRandom: No key"));
    EXPECT_TRUE(log->has("warning PaExperimentRandom: random range invalid"));
    EXPECT_TRUE(log->has("warning value: s is not a map value, ignored."));
    EXPECT_EQ(text(layer->get("bad")), "none");
    EXPECT_EQ(text(layer->get("good")), "3");
}

TEST(TAGExperimentMacroHelper, RetainedNumbersStayAndStringsAreRedrawn) {
    auto layer = newDataLayer();
    layer->pushValue(TAGNumber::numberWithLongLong(7), "kept");
    layer->pushValue(TAGString::stringWithString("7"), "redrawn");
    layer->pushValue(TAGNumber::numberWithLongLong(50), "outside");
    // "kept" holds the number 7, inside 0 to 10, and stays. "outside" holds 50, beyond its range
    // of 1 to 1, so it is replaced by 1 even though it asks to be retained. The narrow ranges make
    // each new draw predictable.
    TAGExperimentMacroHelper::handleExperimentSupplemental(
        *layer, experiment("experiment_random { key: \"kept\" min_random: 0 max_random: 10 "
                           "retain_original_value: true lifetime_in_milliseconds: 60000 } "
                           "experiment_random { key: \"redrawn\" min_random: 100 max_random: 100 "
                           "retain_original_value: true } "
                           "experiment_random { key: \"outside\" min_random: 1 max_random: 1 "
                           "retain_original_value: true }"));
    EXPECT_EQ(text(layer->get("kept")), "7");
    // The lifetime still reaches the data layer, under a key of its own, although the number it
    // belongs to was kept.
    EXPECT_EQ(text(layer->get("ptm.lifetime")), "60000");
    EXPECT_EQ(text(layer->get("redrawn")), "100");
    EXPECT_EQ(text(layer->get("outside")), "1");
}

namespace {

// A listener of the tag manager's own kind, whose every update takes a tenth
// of a second of the budget's clock.
class SlowChargedListener : public TAGDataLayerListener {
public:
    // Moves the test's clock and does not sleep, so the test is quick and the count does not
    // depend on the machine.
    void changed(TAGDictionary*) override {
        ++heard;
        tag_test::BudgetClock::advance(100);
    }
    // Marks the listener's time as charged to the budget of the push that called it. Without this
    // the pushes would not use up the budget in the way the test expects.
    bool isChargedToPush() const override { return true; }
    int heard = 0;
};

}  // namespace

// A reply's experiments are one call of the tag manager's: every push they
// make spends one budget, so the listeners that work for the containers stop
// hearing them once it is spent (before, each push had a budget of its own),
// and the rest of them is not applied. Past the limit of their values, counted
// over all of them, none is applied.
TEST(TAGExperimentMacroHelper, AReplysExperimentsSpendOneBudgetWithinTheirLimit) {
    // Has to exist before the first push, because the listener advances it and the budget is
    // measured on it.
    tag_test::BudgetClock clock;
    auto layer = newDataLayer();
    auto slow = platform::make<SlowChargedListener>();
    layer->registerListener(slow);
    // Makes one push for each number from `from` up to, not including, `to`, all to the key "n".
    // The value left in "n" therefore tells which push was the last to be applied.
    auto pushes = [](int from, int to) {
        std::string body;
        for (int i = from; i < to; ++i)
            body += platform::format(
                "value_to_push { type: MAP map_key { type: STRING string: \"n\" } "
                "map_value { type: INTEGER integer: %d } } ",
                i);
        return experiment(body);
    };
    {
        tag_test::LogCollector log;
        TAGExperimentMacroHelper::handleSupplementals(*layer, {pushes(0, 10), pushes(10, 20)});
        // Six updates of 100 ms use up the budget. The pushes started at 0, so the sixth wrote 5,
        // and "n" still being 5 shows that the other fourteen, the whole second supplemental among
        // them, were not applied. They are reported by one log line together, not one each.
        EXPECT_EQ(slow->heard, 6);
        EXPECT_EQ(text(layer->get("n")), "5");
        EXPECT_EQ(log->lines(),
                  std::vector<std::string>{platform::format("error Evaluation exceeded its budget of %.0f ms; "
                                                            "evaluation failed",
                                                            TAGEvaluationBudget::kTimeBudgetMilliseconds)});
    }
    // The application's next push has a budget of its own.
    slow->heard = 0;
    // Also sets "n" to -1, a number the experiments do not push. In the part below, any experiment
    // applied by mistake would overwrite it.
    layer->pushValue(TAGNumber::numberWithLongLong(-1), "n");
    EXPECT_EQ(slow->heard, 1);

    // Splits one value too many over two supplementals, neither of which passes the limit alone.
    // With a limit of 1000, for example, they would hold 500 and 501, 1001 together. The sum comes
    // to the limit plus one only while the limit is even, which the expected message relies on.
    const int half = static_cast<int>(TAGLimits::kExperimentValues.value / 2);
    tag_test::LogCollector log;
    TAGExperimentMacroHelper::handleSupplementals(*layer, {pushes(0, half), pushes(half, 2 * half + 1)});
    // Not even the first supplemental was applied, although it fits: the values are counted over
    // all supplementals before the first push.
    EXPECT_EQ(text(layer->get("n")), "-1");
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{"warning " + TAGLimits::refusal("Experiments", TAGLimits::kExperimentValues,
                                                                       TAGLimits::kExperimentValues.value + 1)});
}

// The draw runs from the minimum up to, not including, the maximum, over the
// low 32 bits of the range's width.
TEST(TAGExperimentMacroHelper, RandomDrawsStopBelowTheMaximum) {
    auto layer = newDataLayer();
    // Applies the same experiment `count` times and collects the different results. The entry does
    // not ask to retain its value, so each round draws again.
    auto draws = [&](std::int64_t minimum, std::int64_t maximum, int count) {
        const TAGPSupplemental supplemental =
            experiment(platform::format("experiment_random { key: \"r\" min_random: %lld max_random: %lld }",
                                        static_cast<long long>(minimum), static_cast<long long>(maximum)));
        std::set<std::string> seen;
        for (int n = 0; n < count; ++n) {
            TAGExperimentMacroHelper::handleExperimentSupplemental(*layer, supplemental);
            seen.insert(text(layer->get("r")));
        }
        return seen;
    };
    // With 200 draws, missing one of two equally likely values is so improbable that the exact set
    // can be compared. The maximum, 12, must not turn up.
    EXPECT_EQ(draws(10, 12, 200), (std::set<std::string>{"10", "11"}));
    EXPECT_EQ(draws(0, 1, 20), (std::set<std::string>{"0"}));
    // A width of exactly 2^32 draws nothing; one of 2^32 + 3 draws below 3.
    EXPECT_EQ(draws(7, 7 + (std::int64_t{1} << 32), 20), (std::set<std::string>{"7"}));
    // The low 32 bits of 2^32 + 3 are 3, so the draw gives 0, 1 or 2 and the upper part of the
    // range is never reached.
    EXPECT_EQ(draws(0, (std::int64_t{1} << 32) + 3, 200), (std::set<std::string>{"0", "1", "2"}));
    // The full signed range neither overflows nor is refused.
    const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The width of the full range is 2^64 - 1, whose low 32 bits are 0xFFFFFFFF. Each result is
    // therefore the lowest number plus an offset below 0xFFFFFFFF, and the bound checked here
    // cannot overflow, because it starts from a negative number.
    for (const std::string& r : draws(lowest, std::numeric_limits<std::int64_t>::max(), 20)) {
        const std::int64_t value = std::stoll(r);
        EXPECT_TRUE(value >= lowest && value < lowest + 0xFFFFFFFFll) << r;
    }
    for (int n = 0; n < 200; ++n) ASSERT_LT(TAGExperimentMacroHelper::uniformBelow(3), 3u);
    // A bound of zero gives 0 instead of failing. This agrees with the width of exactly 2^32
    // above, whose low bits are zero and whose draw stays at the minimum, 7.
    EXPECT_EQ(TAGExperimentMacroHelper::uniformBelow(0), 0u);
}

}  // namespace tag_function_call_test_cpp
