#include "tagmanager/TAGRuntime.h"

// Rules are written with designated initialisers that name only what they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TAGBudgetClock.h"
#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_runtime_test_cpp {

using platform::Object;
using platform::Ref;
using tagmanager::TAGPResource;
using tagmanager::TAGPValue;

namespace {

using tag_test::ResourceBuilder;

std::string textOf(const TAGPValuePtr& v) { return TAGTypes::valueToString(v)->string(); }
TAGPValuePtr param(const TAGFunctionParameters& p, const std::string& key) {
    auto found = p.find(key);
    return found == p.end() ? TAGTypes::defaultValue() : found->second;
}

// Answers its "value" parameter and counts its calls.
class EchoHandler : public TAGFunctionCallImplementation {
public:
    EchoHandler(std::string id, bool cacheable)
        : TAGFunctionCallImplementation(std::move(id), {"value"}), _cacheable(cacheable) {}
    bool isCacheable() const override { return _cacheable; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& p) override {
        ++calls;
        return param(p, "value");
    }
    std::atomic<int> calls{0};

private:
    bool _cacheable;
};

// The data-layer value at "key".
class DataLayerHandler : public TAGFunctionCallImplementation {
public:
    explicit DataLayerHandler(Ref<TAGDataLayer> layer)
        : TAGFunctionCallImplementation("_layer", {"key"}), _layer(std::move(layer)) {}
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& p) override {
        auto o = _layer->get(textOf(param(p, "key")));
        return o ? TAGTypes::objectToValue(o) : TAGTypes::defaultValue();
    }

private:
    Ref<TAGDataLayer> _layer;
};

// Records its "name" and the event being evaluated.
class RecordingTag : public TAGFunctionCallImplementation {
public:
    explicit RecordingTag(TAGRuntime** runtime) : TAGFunctionCallImplementation("_tag", {}), _runtime(runtime) {}
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& p) override {
        auto event = (*_runtime)->currentEventName();
        fired.push_back(textOf(param(p, "name")) + "@" + (event ? *event : "none"));
        return TAGTypes::defaultValue();
    }
    std::vector<std::string> fired;

private:
    TAGRuntime** _runtime;
};

Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}

// A runtime on the builder's resource with the test handlers registered
// beside the built-in ones ("_eq" among them).
struct Fixture {
    Ref<TAGDataLayer> layer = newDataLayer();
    Ref<TAGRuntime> runtime;
    TAGRuntime* raw = nullptr;
    Ref<EchoHandler> constant = platform::make<EchoHandler>("_const", true);
    Ref<EchoHandler> dynamic = platform::make<EchoHandler>("_dyn", false);
    Ref<RecordingTag> tag = platform::make<RecordingTag>(&raw);

    explicit Fixture(const ResourceBuilder& builder) {
        runtime = TAGRuntime::runtimeWithResource(builder.expand(), layer, nullptr, nullptr);
        raw = runtime.get();
        runtime->addMacro(constant);
        runtime->addMacro(dynamic);
        runtime->addMacro(platform::make<DataLayerHandler>(layer));
        runtime->addTrackingTag(tag);
    }
};

bool isFailure(const Ref<TAGPValueAndStatic>& r) { return r.get() == TAGRuntime::failureValue(); }

using VirtualBudgetClock = tag_test::BudgetClock;
void advance(double milliseconds) { tag_test::BudgetClock::advance(milliseconds); }

}  // namespace

TEST(TAGRuntime, NoResourceNoRuntimeAndDuplicateHandlersAreRefused) {
    tag_test::LogCollector log;
    EXPECT_FALSE(TAGRuntime::runtimeWithResource(nullptr, newDataLayer(), nullptr, nullptr));
    EXPECT_TRUE(log->has("error resource cannot be nil"));

    ResourceBuilder b;
    Fixture f(b);
    try {
        f.runtime->addMacro(platform::make<EchoHandler>("_const", true));
        ADD_FAILURE();
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "IllegalArgumentException");
        EXPECT_EQ(e.reason(), "Duplicate function type name: _const");
    }
    EXPECT_THROW(f.runtime->addPredicate(platform::make<EchoHandler>("", true)), platform::Exception);
    // "_func" lives in both the tag and the macro tables.
    EXPECT_EQ(f.runtime->macroMap().count("_func"), 1u);
    EXPECT_EQ(f.runtime->trackingTagMap().count("_func"), 1u);
}

TEST(TAGRuntime, RulesDecideWhichTagsFire) {
    ResourceBuilder b;
    const int yes = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.str("a")}, {"arg1", b.str("a")}});
    const int no = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.str("a")}, {"arg1", b.str("b")}});
    const int plain = b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("plain")}});
    const int removed = b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("removed")}});
    const int keptDespite = b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("kept")}});
    const int never = b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("never")}});
    b.rule({.addTags = {plain, removed}});                                        // no predicates: holds
    b.rule({.positive = {yes}, .addTags = {plain, keptDespite}});                 // same tag twice: fires once
    b.rule({.positive = {yes}, .removeTags = {removed}});                         // removal by a holding rule
    b.rule({.positive = {no}, .addTags = {never}, .removeTags = {keptDespite}});  // does not hold
    b.rule({.positive = {yes}, .negative = {yes}, .addTags = {never}});           // negative true
    Fixture f(b);

    f.runtime->evaluateTags("opened");
    std::sort(f.tag->fired.begin(), f.tag->fired.end());
    EXPECT_EQ(f.tag->fired, (std::vector<std::string>{"kept@opened", "plain@opened"}));
    EXPECT_FALSE(f.runtime->currentEventName());
}

TEST(TAGRuntime, RuleDecisionsStopAtTheFirstDecidingPredicate) {
    ResourceBuilder b;
    const int staticTrue = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.str("a")}, {"arg1", b.str("a")}});
    const int dynamicTrue = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("d")}, {"arg1", b.str("x")}});
    b.macro("d", "_dyn", {{"value", b.str("x")}});
    b.rule({.positive = {dynamicTrue}, .negative = {staticTrue}});
    b.rule({});
    Fixture f(b);
    auto expanded = f.runtime->resource();
    TAGPendingMacros pending;
    auto failing = f.runtime->evaluatePredicatesInRule(*expanded->rules()[0], pending);
    EXPECT_FALSE(failing->boolean());
    EXPECT_TRUE(failing->isStatic());  // the deciding predicate's flag alone
    EXPECT_EQ(f.dynamic->calls, 0);    // the positive predicate was not evaluated
    auto empty = f.runtime->evaluatePredicatesInRule(*expanded->rules()[1], pending);
    ASSERT_TRUE(empty->boolean());
    EXPECT_TRUE(empty->boolean()->boolValue());
    EXPECT_TRUE(empty->isStatic());
}

TEST(TAGRuntime, CallsWithoutTheirKeysOrHandlersFail) {
    tag_test::LogCollector log;
    ResourceBuilder b;
    b.macro("short", "_const", {{"other", b.str("x")}});
    b.macro("unknown", "_nothing", {});
    Fixture f(b);
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("short")));
    EXPECT_TRUE(log->hasPrefix("error Incorrect keys for function _const required (value) had ("));
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("unknown")));
    EXPECT_TRUE(log->has("error _nothing has no backing implementation."));
    EXPECT_EQ(f.constant->calls, 0);
}

TEST(TAGRuntime, StaticResultsAreCachedAndDynamicOnesAreNot) {
    tag_test::LogCollector log;
    ResourceBuilder b;
    const int push = b.map({{b.str("pushed"), b.str("yes")}});
    b.macro("const", "_const", {{"value", b.str("c")}, {"push_after_evaluate", push}});
    b.macro("dyn", "_dyn", {{"value", b.str("d")}});
    b.macro("fromLayer", "_layer", {{"key", b.str("k")}});
    b.macro("usesDynamic", "_const", {{"value", b.ref("dyn")}});
    Fixture f(b);

    for (int i = 0; i < 2; ++i) {
        f.layer->pushValue(TAGString::stringWithString("no"), "pushed");
        auto r = f.runtime->evaluateMacroReference("const");
        EXPECT_EQ(textOf(r->value()), "c");
        EXPECT_TRUE(r->isStatic());
        EXPECT_EQ(TAGTypes::objectToString(f.layer->get("pushed"))->string(), "yes");  // pushed on both
    }
    EXPECT_EQ(f.constant->calls, 1);

    f.runtime->evaluateMacroReference("dyn");
    f.runtime->evaluateMacroReference("dyn");
    EXPECT_EQ(f.dynamic->calls, 2);

    f.layer->pushValue(TAGString::stringWithString("one"), "k");
    EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("fromLayer")->value()), "one");
    f.layer->pushValue(TAGString::stringWithString("two"), "k");
    EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("fromLayer")->value()), "two");

    // A cacheable handler with a dynamic parameter runs every time.
    f.runtime->evaluateMacroReference("usesDynamic");
    auto r = f.runtime->evaluateMacroReference("usesDynamic");
    EXPECT_FALSE(r->isStatic());
    EXPECT_EQ(f.constant->calls, 3);

    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("none")));
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("none")));
    int invalid = 0;
    for (const auto& line : log->lines()) invalid += line == "error Invalid macro: none";
    EXPECT_EQ(invalid, 2);
}

TEST(TAGRuntime, RulesSelectMacrosAndTheLastEligibleCallIsTheDefault) {
    tag_test::LogCollector log;
    ResourceBuilder b;
    const int yes = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.str("a")}, {"arg1", b.str("a")}});
    b.macro("m", "_const", {{"value", b.str("first default")}});
    b.macro("m", "_const", {{"value", b.str("last default")}});
    b.macro("m", "_const", {{"value", b.str("not default")}, {"not_default_macro", b.boolean(true)}});
    const int byRule = b.macro("r", "_const", {{"value", b.str("by rule")}, {"not_default_macro", b.boolean(true)}});
    const int other = b.macro("r", "_const", {{"value", b.str("other")}, {"not_default_macro", b.boolean(true)}});
    const int both = b.macro("two", "_const", {{"value", b.str("one")}});
    const int both2 = b.macro("two", "_const", {{"value", b.str("two")}});
    b.rule({.positive = {yes}, .addMacros = {byRule, other, both}});
    b.rule({.positive = {yes}, .addMacros = {both2}, .removeMacros = {other}});
    Fixture f(b);
    EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("m")->value()), "last default");
    EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("r")->value()), "by rule");
    EXPECT_FALSE(log->hasPrefix("warning Multiple macros active"));
    const std::string two = textOf(f.runtime->evaluateMacroReference("two")->value());
    EXPECT_TRUE(two == "one" || two == "two") << two;
    EXPECT_TRUE(log->has("warning Multiple macros active for macroName two"));
}

TEST(TAGRuntime, ValuesWithReferencesExpandAndCyclesFail) {
    tag_test::LogCollector log;
    ResourceBuilder b;
    b.macro("const", "_const", {{"value", b.str("c v")}});
    b.macro("list", "_dyn", {{"value", b.list({b.ref("const"), b.str("plain")})}});
    b.macro("template", "_dyn", {{"value", b.list({b.str("x="), b.ref("const")}, TAGPValue::TEMPLATE)}});
    b.macro("map", "_dyn", {{"value", b.map({{b.str("k"), b.ref("const")}})}});
    b.macro("self", "_const", {{"value", b.ref("self")}});
    b.macro("escaped", "_const", {{"value", b.ref("const", {TAGPValue::ESCAPE_URI})}});
    Fixture f(b);

    auto list = f.runtime->evaluateMacroReference("list");
    ASSERT_EQ(list->value()->list_item_size(), 2);
    EXPECT_EQ(list->value()->list_item(0).string(), "c v");
    EXPECT_FALSE(list->isStatic());
    EXPECT_EQ(f.runtime->evaluateMacroReference("template")->value()->template_token(1).string(), "c v");
    EXPECT_EQ(f.runtime->evaluateMacroReference("map")->value()->map_value(0).string(), "c v");
    EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("escaped")->value()), "c%20v");

    const int before = f.constant->calls;
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("self")));
    EXPECT_TRUE(log->hasPrefix("error Macro cycle detected.  Current macro reference: self."));
    EXPECT_EQ(f.constant->calls, before);  // the call whose parameter failed never ran
}

// A failure depends on the path and the moment it met; caching it as static
// would keep a macro failed after what it refers to has come to answer.
TEST(TAGRuntime, FailuresAreNotCached) {
    ResourceBuilder b;
    const int ready = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("flag")}, {"arg1", b.str("on")}});
    b.macro("flag", "_layer", {{"key", b.str("flag")}});
    const int inner =
        b.macro("inner", "_const", {{"value", b.str("now there")}, {"not_default_macro", b.boolean(true)}});
    b.macro("outer", "_const", {{"value", b.ref("inner")}});
    b.rule({.positive = {ready}, .addMacros = {inner}});
    Fixture f(b);

    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("outer")));
    f.layer->pushValue(TAGString::stringWithString("on"), "flag");
    auto r = f.runtime->evaluateMacroReference("outer");
    ASSERT_FALSE(isFailure(r));
    EXPECT_EQ(textOf(r->value()), "now there");
}

// Escaping a failed reference must not turn the failure into a value.
TEST(TAGRuntime, EscapingKeepsAFailureAFailure) {
    ResourceBuilder b;
    b.macro("list", "_dyn", {{"value", b.list({b.ref("missing", {TAGPValue::ESCAPE_URI}), b.str("x")})}});
    Fixture f(b);
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("list")));
    EXPECT_EQ(f.dynamic->calls, 0);
}

namespace {

// Runs `body` on a thread of its own whose stack holds `bytes` (small, as
// some platforms give their secondary threads), and waits for it.
void onThreadWithStack(std::size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        platform::AutoreleasePool pool;
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

std::string numbered(const char* prefix, int n) { return prefix + std::to_string(n); }

}  // namespace

// A chain of macros, each the value of the one before: evaluation follows
// it so deep and no deeper, failing once with one line, even on a thread
// with a small stack.
TEST(TAGRuntime, MacroChainsPastTheDeepestLevelFailSoft) {
    VirtualBudgetClock clock;
    const int deepest = static_cast<int>(TAGRuntime::kMaxEvaluationDepth);
    const std::string tooDeep =
        "error " + TAGLimits::refusal("Evaluation", TAGLimits::kEvaluationDepth, TAGLimits::kEvaluationDepth.value + 1);
    struct Case {
        int links;
        bool fails;
    };
    // The longest chain as many macros as a container may have.
    const int longest = static_cast<int>(TAGLimits::kMacros.value) - 1;
    for (Case c : {Case{deepest, false}, Case{deepest + 1, true}, Case{longest, true}}) {
        SCOPED_TRACE(c.links);
        ResourceBuilder b;
        b.macro("m0", "_c", {{"value", b.str("end")}});
        for (int i = 1; i <= c.links; ++i) b.macro(numbered("m", i), "_c", {{"value", b.ref(numbered("m", i - 1))}});
        const std::string top = numbered("m", c.links);
        const int holds = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref(top)}, {"arg1", b.str("end")}});
        b.rule({.positive = {holds}, .addTags = {b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("t")}})}});
        Fixture f(b);
        tag_test::LogCollector log;
        bool failed = false;
        // As small a stack as some platforms give their secondary threads;
        // a sanitizer's frames take several times the room.
        onThreadWithStack(knot_test::kUnderSanitizer ? 512 * 1024 : 128 * 1024, [&] {
            failed = isFailure(f.runtime->evaluateMacroReference(top));
            f.runtime->evaluateTags("e");
        });
        EXPECT_EQ(failed, c.fails);
        EXPECT_EQ(f.tag->fired.size(), c.fails ? 0u : 1u);
        // One line for each of the two evaluations (the failed predicate
        // adds its own conversion error).
        const auto lines = log->lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), tooDeep), c.fails ? 2 : 0);
        EXPECT_EQ(lines.size(), c.fails ? 3u : 0u);
    }
}

// Macros that each list the one below twice double at every level: a few
// kilobytes of them would take all memory and time. Evaluation stops at its
// budget, with one line: through large values or through many small steps.
TEST(TAGRuntime, EvaluationThatDoublesAtEveryLevelStopsAtItsBudget) {
    VirtualBudgetClock clock;
    struct Case {
        std::size_t leafBytes;
        int levels;
    };
    for (Case c : {Case{16384, 12}, Case{4, 20}}) {
        SCOPED_TRACE(c.levels);
        ResourceBuilder b;
        b.macro("m0", "_c", {{"value", b.str(std::string(c.leafBytes, 'x'))}});
        for (int i = 1; i <= c.levels; ++i) {
            const std::string below = numbered("m", i - 1);
            b.macro(numbered("m", i), "_c", {{"value", b.list({b.ref(below), b.ref(below)})}});
        }
        Fixture f(b);
        tag_test::LogCollector log;
        EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference(numbered("m", c.levels))));
        const std::string overBudget =
            platform::format("error Evaluation exceeded its budget of %zu bytes of values and steps; evaluation failed",
                             TAGRuntime::kEvaluationBudget);
        EXPECT_EQ(log->lines(), std::vector<std::string>{overBudget});
        // A macro within the budget still evaluates.
        EXPECT_EQ(f.runtime->evaluateMacroReference("m1")->value()->list_item_size(), 2);
    }
}

TEST(TAGRuntime, PushAfterEvaluatePushesMapsOfAList) {
    tag_test::LogCollector log;
    ResourceBuilder b;
    const int push = b.list({b.map({{b.str("a"), b.str("1")}}), b.map({{b.str("b"), b.str("2")}}), b.str("s")});
    b.macro("m", "_dyn", {{"value", b.str("v")}, {"push_after_evaluate", push}});
    Fixture f(b);
    f.runtime->evaluateMacroReference("m");
    EXPECT_EQ(TAGTypes::objectToString(f.layer->get("a"))->string(), "1");
    EXPECT_EQ(TAGTypes::objectToString(f.layer->get("b"))->string(), "2");
    int warnings = 0;
    for (const auto& line : log->lines()) warnings += line == "warning pushAfterEvaluate: value not a Map or List";
    EXPECT_EQ(warnings, 1);
}

TEST(TAGRuntime, SupplementalsOfExperimentsOnly) {
    ResourceBuilder b;
    Fixture f(b);
    tagmanager::TAGPSupplemental other, experiment;
    other.set_name("other");
    other.mutable_experiment_supplemental()->add_experiment_random()->set_key("o");
    experiment.set_name("paExperiment:7");
    auto* random = experiment.mutable_experiment_supplemental()->add_experiment_random();
    random->set_key("e");
    random->set_min_random(4);
    random->set_max_random(4);
    f.runtime->setSupplementals({other, experiment});
    EXPECT_FALSE(f.layer->get("o"));
    EXPECT_EQ(TAGTypes::objectToString(f.layer->get("e"))->string(), "4");
}

namespace {

// Counts what the data layer saves; has nothing to load.
class CountingStore : public TAGDataLayerPersistentStore {
public:
    void saveKeyValues(const TAGKeyValues&, std::uint64_t) override { ++saves; }
    void loadSaved(Ref<TAGDataLayerPersistentStoreCallback> callback) override { callback->onKeyValuesLoaded({}); }
    void clearKeysWithPrefix(const std::string&) override {}
    int saves = 0;
};

}  // namespace

// A macro whose push-after-evaluate value pushes three values of 400 KB
// with a lifetime: each lookup saves two of them, as the pushes of a push's
// tags would, and keeps the third in the data layer only; lookup after
// lookup, never more.
TEST(TAGRuntime, AGettersPushesSaveWithinTheAllowanceOfAPush) {
    ResourceBuilder b;
    b.macro("chunk", "_c", {{"value", b.str(std::string(400 * 1024, 'c'))}});
    const int lifetime = b.map({{b.str("lifetime"), b.str("1h")}});
    std::vector<int> pushes;
    for (int i = 0; i < 3; ++i)
        pushes.push_back(b.map({{b.str(numbered("k", i)), b.ref("chunk")}, {b.str("ptm"), lifetime}}));
    b.macro("saving", "_c", {{"value", b.str("v")}, {"push_after_evaluate", b.list(pushes)}});
    auto store = platform::make<CountingStore>();
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    Ref<TAGRuntime> runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, nullptr);
    tag_test::LogCollector log;
    constexpr int kLookups = 10;
    for (int i = 0; i < kLookups; ++i) EXPECT_EQ(textOf(runtime->evaluateMacroReference("saving")->value()), "v");
    EXPECT_EQ(store->saves, 2 * kLookups);
    EXPECT_EQ(TAGTypes::objectToString(layer->get("k2"))->string().size(), 400u * 1024);
    EXPECT_EQ(log->lines(), std::vector<std::string>(kLookups, platform::format("warning Not saving updates pushed "
                                                                                "during a push past %zu bytes; their "
                                                                                "values are kept in the data layer "
                                                                                "only",
                                                                                TAGDataLayer::kMaxSavedBytesPerPush)));
}

// Getters evaluate macros on their own threads while tags are decided: the
// static values written back into shared calls must not race.
TEST(TAGRuntime, MacroEvaluationAndTagsFromTwoThreads) {
    ResourceBuilder b;
    b.macro("shared", "_dyn", {{"value", b.str("s")}});
    const int pred = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("shared")}, {"arg1", b.str("s")}});
    const int tag = b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("t")}});
    b.rule({.positive = {pred}, .addTags = {tag}});
    Fixture f(b);
    std::thread getter([&] {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("shared")->value()), "s");
    });
    for (int i = 0; i < 200; ++i) f.runtime->evaluateTags("e");
    getter.join();
    EXPECT_EQ(f.tag->fired.size(), 200u);
}

namespace {

// Remembers every call the application's evaluator gets.
class ApplicationEvaluator : public TAGCustomEvaluator {
public:
    explicit ApplicationEvaluator(std::string answer) : _answer(std::move(answer)) {}
    Ref<Object> evaluate(const std::string& name, TAGDictionary* parameters) override {
        calls.push_back(name + ":" + TAGTypes::objectToString(parameters->objectForKey("who"))->string());
        return TAGString::stringWithString(_answer);
    }
    std::vector<std::string> calls;

private:
    std::string _answer;
};

}  // namespace

TEST(TAGRuntime, CustomMacrosAndTagsAndTheEventReachTheApplication) {
    ResourceBuilder b;
    const int params = b.map({{b.str("who"), b.ref("event")}});
    b.macro("event", "_e", {});
    b.macro("custom", "_func", {{"function_call_macro_name", b.str("score")}, {"additional_params", params}});
    const int isOpened =
        b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("event")}, {"arg1", b.str("opened")}});
    const int tag = b.call(ResourceBuilder::kTag, "_func",
                           {{"function_call_macro_name", b.str("track")}, {"additional_params", params}});
    b.rule({.positive = {isOpened}, .addTags = {tag}});

    auto macros = platform::make<ApplicationEvaluator>("42");
    auto tags = platform::make<ApplicationEvaluator>("");
    auto runtime = TAGRuntime::runtimeWithResource(b.expand(), newDataLayer(), macros, tags);

    runtime->evaluateTags("closed");
    EXPECT_TRUE(tags->calls.empty());
    runtime->evaluateTags("opened");
    EXPECT_EQ(tags->calls, (std::vector<std::string>{"track:opened"}));

    // Outside an evaluation the event reads as the default value.
    auto custom = runtime->evaluateMacroReference("custom");
    EXPECT_EQ(textOf(custom->value()), "42");
    EXPECT_FALSE(custom->isStatic());
    EXPECT_EQ(macros->calls, (std::vector<std::string>{"score:"}));
    EXPECT_EQ(runtime->evaluateMacroReference("event")->value(), TAGTypes::defaultValue());
}

namespace {

// Hands every update with an "event" to the runtime, as the tag manager's
// listener hands it to each container, and counts them.
class EventListener : public TAGDataLayerListener {
public:
    explicit EventListener(TAGRuntime* runtime) : _runtime(runtime) {}
    void changed(TAGDictionary* update) override {
        platform::Object* event = update->objectForKey("event");
        if (!event) return;
        ++events;
        _runtime->evaluateTags(event->description());
    }
    int events = 0;

private:
    TAGRuntime* _runtime;
};

// A macro whose every run takes a tenth of a second of the budget's clock.
class SlowHandler : public TAGFunctionCallImplementation {
public:
    SlowHandler() : TAGFunctionCallImplementation("_slow", {}) {}
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters&) override {
        ++calls;
        advance(100);
        return TAGTypes::objectToValue(TAGString::stringWithString("x"));
    }
    int calls = 0;
};

// The application's custom tags, each taking a second of the same clock.
class SlowApplication : public TAGCustomEvaluator {
public:
    Ref<Object> evaluate(const std::string& name, TAGDictionary*) override {
        calls.push_back(name);
        advance(1000);
        return TAGString::stringWithString("done");
    }
    std::vector<std::string> calls;
};

std::string overMemoryBudget() {
    return platform::format("error Evaluation exceeded its budget of %zu bytes of values and steps; evaluation failed",
                            TAGRuntime::kEvaluationBudget);
}
std::string overTimeBudget() {
    return platform::format("error Evaluation exceeded its budget of %.0f ms; evaluation failed",
                            TAGEvaluationBudget::kTimeBudgetMilliseconds);
}

}  // namespace

// A tag that pushes an event on every event it fires on makes one push of
// the application run the container's rules up to 500 times, and each run
// here copies megabytes. The push as a whole spends one budget: it stops
// there, says so once, and returns.
TEST(TAGRuntime, OnePushSpendsOneBudgetOnEveryRunItSetsOff) {
    VirtualBudgetClock clock;
    ResourceBuilder b;
    b.macro("leaf", "_c", {{"value", b.str(std::string(64 * 1024, 'x'))}});
    b.macro("copies", "_c", {{"value", b.list(std::vector<int>(16, b.ref("leaf")))}});
    const int reads = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("copies")}, {"arg1", b.str("never")}});
    const int again =
        b.call(ResourceBuilder::kTag, "_dlw", {{"value", b.list({b.map({{b.str("event"), b.str("again")}})})}});
    b.rule({.negative = {reads}, .addTags = {again}});
    Fixture f(b);
    auto events = platform::make<EventListener>(f.raw);
    f.layer->registerListener(events);

    for (int push = 0; push < 2; ++push) {
        SCOPED_TRACE(push);
        tag_test::LogCollector log;
        events->events = 0;
        EXPECT_NO_THROW(f.layer->pushValue(TAGString::stringWithString("opened"), "event"));
        // A few runs of megabytes each, and one that found the budget spent
        // and fired nothing; the next push has a budget of its own.
        EXPECT_GT(events->events, 2);
        EXPECT_LT(events->events, 32);
        EXPECT_EQ(log->lines(), std::vector<std::string>{overMemoryBudget()});
    }
}

// Time in handlers counts too: the rules' predicates each read a macro that
// takes a tenth of the budget. The sixth run of it goes past the budget,
// and then nothing more runs and no tag fires.
TEST(TAGRuntime, TimeInHandlersIsChargedToThePush) {
    VirtualBudgetClock clock;
    ResourceBuilder b;
    for (int i = 0; i < 20; ++i) {
        b.macro(numbered("slow", i), "_slow", {});
        const int holds =
            b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref(numbered("slow", i))}, {"arg1", b.str("x")}});
        b.rule({.positive = {holds},
                .addTags = {b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str(numbered("t", i))}})}});
    }
    Fixture f(b);
    auto slow = platform::make<SlowHandler>();
    f.runtime->addMacro(slow);
    f.layer->registerListener(platform::make<EventListener>(f.raw));
    tag_test::LogCollector log;
    f.layer->pushValue(TAGString::stringWithString("opened"), "event");
    EXPECT_EQ(slow->calls, 6);
    EXPECT_TRUE(f.tag->fired.empty());
    EXPECT_EQ(log->lines(), std::vector<std::string>{overTimeBudget()});
}

// The budget is of the time the thread runs: a push whose handlers take two
// seconds of the clock on the wall while the thread runs for none of them (a
// machine too busy to give it a core) is not stopped.
TEST(TAGRuntime, TimeWaitingForACoreIsNotCharged) {
    VirtualBudgetClock clock;
    TAGEvaluationBudget::setClock(&tag_test::BudgetClock::read, [] { return 0.0; });
    ResourceBuilder b;
    for (int i = 0; i < 20; ++i) {
        b.macro(numbered("slow", i), "_slow", {});
        const int holds =
            b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref(numbered("slow", i))}, {"arg1", b.str("x")}});
        b.rule({.positive = {holds},
                .addTags = {b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str(numbered("t", i))}})}});
    }
    Fixture f(b);
    auto slow = platform::make<SlowHandler>();
    f.runtime->addMacro(slow);
    f.layer->registerListener(platform::make<EventListener>(f.raw));
    tag_test::LogCollector log;
    f.layer->pushValue(TAGString::stringWithString("opened"), "event");
    EXPECT_EQ(slow->calls, 20);
    EXPECT_EQ(f.tag->fired.size(), 20u);
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
}

// The application's own code takes the time it takes: custom tags that
// each take a second of the budget's clock all fire.
TEST(TAGRuntime, TheApplicationsOwnTimeIsNotCharged) {
    VirtualBudgetClock clock;
    ResourceBuilder b;
    for (int i = 0; i < 3; ++i)
        b.rule({.addTags = {b.call(ResourceBuilder::kTag, "_func",
                                   {{"function_call_macro_name", b.str(numbered("custom", i))}})}});
    auto application = platform::make<SlowApplication>();
    auto layer = newDataLayer();
    Ref<TAGRuntime> runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, application);
    layer->registerListener(platform::make<EventListener>(runtime.get()));
    tag_test::LogCollector log;
    layer->pushValue(TAGString::stringWithString("opened"), "event");
    EXPECT_EQ(application->calls.size(), 3u);
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
}

// Each URI escaping of a text of "%" makes it three times as long: a
// reference carries a few escapings at most, and each is charged before it
// is made.
TEST(TAGRuntime, AReferenceCarriesAFewEscapingsAndEachIsCharged) {
    VirtualBudgetClock clock;
    const std::vector<TAGPValue::Escaping> most(TAGValueEscapeUtil::kMaxEscapings, TAGPValue::ESCAPE_URI);
    const std::vector<TAGPValue::Escaping> thousand(1000, TAGPValue::ESCAPE_URI);
    ResourceBuilder b;
    b.macro("percent", "_c", {{"value", b.str("%%%%")}});
    b.macro("most", "_dyn", {{"value", b.ref("percent", most)}});
    b.macro("thousand", "_dyn", {{"value", b.ref("percent", thousand)}});
    b.macro("megabyte", "_c", {{"value", b.str(std::string(1 << 20, '%'))}});
    b.macro("megabyteEscaped", "_dyn", {{"value", b.ref("megabyte", most)}});
    Fixture f(b);
    tag_test::LogCollector log;

    // Each escaping adds two bytes for each of the four.
    EXPECT_EQ(textOf(f.runtime->evaluateMacroReference("most")->value()).size(), 4 * (1 + 2 * most.size()));
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("thousand")));
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{platform::format(
                  "warning Macro reference percent refused: 1000 escapings of a reference, past the limit of %zu",
                  TAGValueEscapeUtil::kMaxEscapings)});
    log->clear();
    // Sixteen escapings of a megabyte would make 33 MB.
    EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("megabyteEscaped")));
    EXPECT_EQ(log->lines(), std::vector<std::string>{overMemoryBudget()});
}

// What a handler is given and what it gives back are charged: a join whose
// long separator makes 64 MB of 64 KB fails before it makes them, and so do
// predicates that each read the same megabyte, once enough of them have.
TEST(TAGRuntime, HandlersInputsAndOutputsAreCharged) {
    VirtualBudgetClock clock;
    ResourceBuilder b;
    const int item = b.str("i");
    b.macro("joined", "_jn",
            {{"arg0", b.list(std::vector<int>(1000, item))}, {"item_separator", b.str(std::string(64 * 1024, ','))}});
    b.macro("megabyte", "_c", {{"value", b.str(std::string(1 << 20, 'm'))}});
    for (int i = 0; i < 100; ++i) {
        const int reads = b.call(ResourceBuilder::kPredicate, "_eq",
                                 {{"arg0", b.ref("megabyte")}, {"arg1", b.str(numbered("m", i))}});
        b.rule({.negative = {reads}, .addTags = {b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("t")}})}});
    }
    Fixture f(b);
    {
        tag_test::LogCollector log;
        EXPECT_TRUE(isFailure(f.runtime->evaluateMacroReference("joined")));
        EXPECT_EQ(log->lines(), std::vector<std::string>{overMemoryBudget()});
    }
    {
        tag_test::LogCollector log;
        f.runtime->evaluateTags("e");
        EXPECT_TRUE(f.tag->fired.empty());
        EXPECT_EQ(log->lines(), std::vector<std::string>{overMemoryBudget()});
    }
}

// What evaluation hands out goes when each run and each step ends, not when
// the application's pool drains at the end of its turn.
TEST(TAGRuntime, EvaluationLeavesNothingInTheCallersPool) {
    ResourceBuilder b;
    b.macro("const", "_c", {{"value", b.str("c")}});
    b.macro("list", "_dyn", {{"value", b.list({b.ref("const"), b.str("plain")})}});
    const int tag = b.call(ResourceBuilder::kTag, "_tag", {{"name", b.str("t")}});
    for (int i = 0; i < 10; ++i) {
        const int holds =
            b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("list")}, {"arg1", b.str("[c, plain]")}});
        b.rule({.positive = {holds}, .addTags = {tag}});
    }
    Fixture f(b);
    f.layer->registerListener(platform::make<EventListener>(f.raw));
    Ref<TAGDictionary> update = TAGDataLayer::expandKey("event", TAGString::stringWithString("pushed"));
    platform::AutoreleasePool pool;
    f.runtime->evaluateTags("opened");
    EXPECT_EQ(pool.pendingCount(), 0u);
    Ref<TAGPValueAndStatic> list = f.runtime->evaluateMacroReference("list");
    EXPECT_EQ(pool.pendingCount(), 0u);
    f.layer->push(update);
    EXPECT_EQ(pool.pendingCount(), 0u);
    EXPECT_EQ(f.tag->fired, (std::vector<std::string>{"t@opened", "t@pushed"}));
    EXPECT_EQ(list->value()->list_item(0).string(), "c");
}

}  // namespace tag_runtime_test_cpp
