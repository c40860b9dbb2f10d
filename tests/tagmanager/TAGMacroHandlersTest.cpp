/*
 * Checks the built-in macro handlers, both as a set working inside a runtime and as single objects
 * made by themselves. Most checks are table rows: parameters go into a handler's evaluate(), and
 * the answer is compared with an expected value and sometimes a log line. duringEvent() builds a
 * runtime whose one rule calls back into the test, so that handlers can be evaluated while an
 * event is in progress; runCases() and the test of each class go through it. The advertising-id
 * provider, the preferred languages and the device profile are set globally, so the tests that
 * change them clear or restore them at their end.
 */
#include "tagmanager/TAGMacroHandlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "platform/ui/Device.h"
#include "tagmanager/TAGAdIdAccess.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/util/TAGBase16.h"

namespace tag_macro_handlers_test_cpp {

using platform::Ref;
using tagmanager::TAGPValue;

namespace {

// These short helpers wrap plain C++ values as macro parameters and expected answers, both through
// TAGTypes::objectToValue, so a table row compares like with like.
TAGPValuePtr s(const std::string& text) { return TAGTypes::objectToValue(TAGString::stringWithString(text)); }
TAGPValuePtr i(std::int64_t n) { return TAGTypes::objectToValue(TAGNumber::numberWithLongLong(n)); }
TAGPValuePtr b(bool v) { return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(v)); }
TAGPValuePtr list(std::vector<std::string> items) {
    auto a = TAGArray::array();
    for (auto& item : items) a->addObject(TAGString::stringWithString(item));
    return TAGTypes::objectToValue(a);
}
// Takes pairs in a vector, so the entries are set in the order written. The joiner rows with two
// entries expect their output in that same order.
TAGPValuePtr map(std::vector<std::pair<std::string, std::string>> entries) {
    auto m = TAGDictionary::dictionary();
    for (auto& [k, v] : entries) m->setObject(TAGString::stringWithString(v), k);
    return TAGTypes::objectToValue(m);
}
// A null pointer rather than the real default lets the checks tell two demands apart: null asks
// for the very default object, and anything else asks for equal content.
const TAGPValuePtr kDefault = nullptr;  // stands for TAGTypes::defaultValue() in the tables

Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}

struct Case {
    std::string id;
    TAGFunctionParameters parameters;
    TAGPValuePtr expected;  // kDefault: the identical default value
    // Left empty, the log is not checked at all, so an unexpected message does not fail such a
    // case.
    std::string logLine = {};
};

// Runs `body` with a runtime on `layer`, from inside a run of its rules for
// the event "opened", which the event macro then answers.
void duringEvent(Ref<TAGDataLayer> layer, const std::function<void(TAGRuntime*)>& body) {
    // Stands in as the runtime's custom evaluator. The rule's tag ends in evaluate(), which runs
    // the test's code in the middle of the rule run; the name and the parameters passed to it are
    // ignored.
    struct Runner : TAGCustomEvaluator {
        std::function<void()> run;
        Ref<platform::Object> evaluate(const std::string&, TAGDictionary*) override {
            run();
            return Ref<platform::Object>(TAGBoolean::booleanWithBool(true));
        }
    };
    auto runner = platform::make<Runner>();
    tag_test::ResourceBuilder b;
    // A single rule with nothing but a tag to add. The tag is a "_func" call, which the runtime
    // hands to the custom evaluator.
    b.rule(
        {.addTags = {b.call(tag_test::ResourceBuilder::kTag, "_func", {{"function_call_macro_name", b.str("body")}})}});
    Ref<TAGRuntime> runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, runner);
    // ASSERT leaves only this function. The calling test then goes on, but is already marked as
    // failed.
    ASSERT_TRUE(runtime);
    bool ran = false;
    // Set only now because the callback needs the finished runtime. It holds references to locals
    // of this function, which is sound as evaluateTags() below is called while they are still
    // alive.
    runner->run = [&] {
        ran = true;
        body(runtime.get());
    };
    runtime->evaluateTags("opened");
    // Without this check a rule that never fired would skip every expectation in the body, and the
    // test would pass having tested nothing.
    EXPECT_TRUE(ran);
}

// Runs each case on a fresh set of macros with the data layer given.
void runCases(const std::vector<Case>& cases, Ref<TAGDataLayer> layer) {
    duringEvent(layer, [&](TAGRuntime* runtime) {
        // The same layer goes to the runtime and to these handlers, so "_v" sees what the test
        // pushed. The runtime is passed so that "_e" can ask it for the current event.
        auto macros = TAGMacroHandlers::builtInMacros("v7", layer, runtime);
        for (const Case& c : cases) {
            // The id alone is not unique, as many cases share "_hsh" or "_reg", so the case's
            // index in the table is added to the trace.
            SCOPED_TRACE(c.id + " " + std::to_string(&c - cases.data()));
            // Made anew for each case, so a line logged by an earlier case cannot satisfy a later
            // one.
            tag_test::LogCollector log;
            Ref<TAGFunctionCallImplementation> macro;
            for (auto& m : macros)
                if (m->instanceFunctionId() == c.id) macro = m;
            // A failed ASSERT here returns from the lambda, so the cases after it in the table are
            // not run.
            ASSERT_TRUE(macro);
            EXPECT_TRUE(macro->hasRequiredKeys(c.parameters));
            auto result = macro->evaluate(c.parameters);
            ASSERT_TRUE(result);
            if (!c.expected) {
                // Compares pointers: a separate value that merely looks like the default would
                // fail.
                EXPECT_EQ(result, TAGTypes::defaultValue()) << result->ShortDebugString();
            } else {
                // Compares printed text, since the two values are separate objects and comparing
                // the pointers would fail even for equal content.
                EXPECT_EQ(result->ShortDebugString(), c.expected->ShortDebugString());
            }
            if (!c.logLine.empty()) {
                EXPECT_TRUE(log->has(c.logLine)) << (log->lines().empty() ? "" : log->lines().back());
            }
        }
    });
}

}  // namespace

TEST(TAGMacroHandlers, BuiltInCases) {
    auto layer = newDataLayer();
    layer->pushValue(TAGString::stringWithString("Ada"), "user.name");
    // A key that holds null is not the same as a missing key. In the table below "gone" answers
    // the default value even though default_value is given, while the missing "user.age" answers
    // "none".
    layer->pushValue(TAGNull::null(), "gone");
    // Some rows worked through: "-_8" in base64url is 62, 63, 60, or 111110 111111 111100 in bits,
    // whose first two bytes are FB FF. Joining "a" and "b,c" with a comma and backslash escapes
    // gives a,b\,c, so only the comma inside an item is escaped. A "_reg" row without a group
    // takes group 1, hence "abc". In the time-limit row the (b) branch could match the last
    // character and give "b", so the default answer shows that the search was cut short.
    const std::vector<Case> cases = {
        {"_c", {{"value", list({"a", "b"})}}, list({"a", "b"})},
        {"_c", {{"value", i(3)}}, i(3)},
        {"_ctv", {}, s("v7")},
        {"_e", {}, s("opened")},
        // the data layer
        {"_v", {{"name", s("user.name")}}, s("Ada")},
        {"_v", {{"name", s("user.age")}, {"default_value", s("none")}}, s("none")},
        {"_v", {{"name", s("user.age")}}, kDefault},
        {"_v", {{"name", s("gone")}, {"default_value", s("none")}}, kDefault},
        // hashes: upper-case hex of the digest
        {"_hsh", {{"arg0", s("abc")}}, s("900150983CD24FB0D6963F7D28E17F72")},
        {"_hsh", {{"arg0", s("abc")}, {"algorithm", s("SHA-1")}}, s("A9993E364706816ABA3E25717850C26C9CD0D89D")},
        {"_hsh",
         {{"arg0", s("abc")}, {"algorithm", s("SHA-256")}},
         s("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")},
        {"_hsh", {{"arg0", s("616263")}, {"input_format", s("base16")}}, s("900150983CD24FB0D6963F7D28E17F72")},
        {"_hsh", {{"arg0", s("abc")}, {"algorithm", s("sha-256")}}, kDefault, "error Hash error. Algorithm: sha-256"},
        {"_hsh", {{"arg0", s("abc")}, {"input_format", s("hex")}}, kDefault, "error Hash: unknown input format: hex"},
        {"_hsh", {{"arg0", TAGTypes::defaultValue()}}, kDefault},
        // malformed base 16 is bad input, not an exception
        {"_hsh", {{"arg0", s("61626")}, {"input_format", s("base16")}}, kDefault, "error Hash: invalid input: 61626"},
        {"_hsh", {{"arg0", s("6x")}, {"input_format", s("base16")}}, kDefault, "error Hash: invalid input: 6x"},
        // encodings
        {"_enc", {{"arg0", s("hello")}}, s("68656C6C6F")},
        {"_enc", {{"arg0", s("hello")}, {"output_format", s("base64")}}, s("aGVsbG8=")},
        {"_enc", {{"arg0", s("hello")}, {"output_format", s("base64")}, {"no_padding", b(true)}}, s("aGVsbG8")},
        {"_enc",
         {{"arg0", s("68656c6c6f")}, {"input_format", s("base16")}, {"output_format", s("base64url")}},
         s("aGVsbG8=")},
        {"_enc", {{"arg0", s("-_8")}, {"input_format", s("base64url")}}, s("FBFF")},
        {"_enc", {{"arg0", s("!!")}, {"input_format", s("base64")}}, s("")},
        {"_enc", {{"arg0", s("123")}, {"input_format", s("base16")}}, kDefault, "error Encode: invalid input: 123"},
        {"_enc", {{"arg0", s("x")}, {"input_format", s("Text")}}, kDefault, "error Encode: unknown input format: Text"},
        {"_enc", {{"arg0", s("x")}, {"output_format", s("hex")}}, kDefault, "error Encode: unknown output format: hex"},
        {"_enc", {{"arg0", s("")}}, kDefault},
        // joins
        {"_jn", {{"arg0", list({"a", "b,c"})}, {"item_separator", s(",")}, {"escape", s("backslash")}}, s("a,b\\,c")},
        {"_jn", {{"arg0", map({{"k", "v"}})}}, s("k=v")},
        {"_jn",
         {{"arg0", map({{"k", "v"}, {"a=", "b\\"}})}, {"item_separator", s("&")}, {"escape", s("backslash")}},
         s("k=v&a\\==b\\\\")},
        {"_jn", {{"arg0", list({"a b", "c"})}, {"item_separator", s(";")}, {"escape", s("url")}}, s("a%20b;c")},
        {"_jn", {{"arg0", s("plain")}}, s("plain")},
        {"_jn", {{"arg0", list({"a"})}, {"escape", s("html")}}, kDefault, "error Joiner: unsupported escape type"},
        // regular-expression groups
        {"_reg", {{"arg0", s("abc123")}, {"arg1", s("([a-z]+)(\\d+)")}}, s("abc")},
        {"_reg", {{"arg0", s("abc123")}, {"arg1", s("([a-z]+)(\\d+)")}, {"group", i(0)}}, s("abc123")},
        {"_reg", {{"arg0", s("abc123")}, {"arg1", s("([a-z]+)(\\d+)")}, {"group", i(2)}}, s("123")},
        {"_reg", {{"arg0", s("abc123")}, {"arg1", s("([a-z]+)(\\d+)")}, {"group", i(3)}}, kDefault},
        {"_reg", {{"arg0", s("abc123")}, {"arg1", s("([a-z]+)(\\d+)")}, {"group", i(-1)}}, kDefault},
        {"_reg", {{"arg0", s("ABC")}, {"arg1", s("(b)")}}, kDefault},
        {"_reg", {{"arg0", s("ABC")}, {"arg1", s("(b)")}, {"ignore_case", b(true)}}, s("B")},
        {"_reg", {{"arg0", s("a")}, {"arg1", s("(x)?a")}}, kDefault},  // group 1 took no part
        {"_reg", {{"arg0", s("a")}, {"arg1", s("(")}}, kDefault, "error Invalid regex pattern: ("},
        // a search past the time limit finds nothing
        {"_reg",
         {{"arg0", s(std::string(24, 'a') + "b")}, {"arg1", s("(a+)+$|(b)")}, {"group", i(2)}},
         kDefault,
         "warning Regular expression took too long and counts as no match: (a+)+$|(b)"},
        {"_reg", {{"arg0", s("a")}, {"arg1", s("(a)")}, {"group", s("x")}}, kDefault, "error Invalid group number: x"},
        {"_reg", {{"arg0", TAGTypes::defaultValue()}, {"arg1", s("a")}}, kDefault},
        // facts
        {"_ptmv", {}, s("3.06")},
        {"_p", {}, s("iOS")},
        {"_rv", {}, i(62749027)},
        {"_adi", {}, kDefault},
        {"_awid", {}, kDefault},
        {"_ate", {}, b(false)},
        // random numbers with equal or reversed bounds
        {"_r", {{"min", i(5)}, {"max", i(5)}}, i(5)},
    };
    runCases(cases, layer);
}

// The application's advertising-id provider answers the advertiser-id and
// tracking macros, through a container's rules as well; without one they
// answer the defaults.
TEST(TAGMacroHandlers, AnAdvertisingIdProviderAnswersTheAdvertiserMacros) {
    // Answers from its fields at the time of the call, so the test can change the answers later
    // without installing the provider again.
    struct Provider : TAGAdIdAccess {
        std::string id;
        bool tracking = false;
        std::string retrieveId() override { return id; }
        bool retrieveTrackingFlag() override { return tracking; }
    };
    auto provider = platform::make<Provider>();
    provider->id = "AD-1234";
    provider->tracking = true;
    TAGAdIdAccess::setProvider(provider);
    // "_adi" and "_awid" share the one id from the provider, while "_ate" turns its flag into a
    // boolean.
    runCases({{"_adi", {}, s("AD-1234")}, {"_awid", {}, s("AD-1234")}, {"_ate", {}, b(true)}}, newDataLayer());

    tag_test::ResourceBuilder builder;
    builder.macro("advertiser", "_adi", {});
    builder.macro("tracking", "_ate", {});
    // Neither an event nor a custom evaluator is needed here, because the macros are evaluated
    // directly by the names given to the builder.
    auto runtime = TAGRuntime::runtimeWithResource(builder.expand(), newDataLayer(), nullptr, nullptr);
    EXPECT_EQ(runtime->evaluateMacroReference("advertiser")->value()->string(), "AD-1234");
    EXPECT_TRUE(runtime->evaluateMacroReference("tracking")->value()->boolean());

    // An empty id is none.
    provider->id = "";
    // With tracking off, "_ate" answers a real false, not the default value, whereas the two id
    // macros fall back to the default.
    provider->tracking = false;
    runCases({{"_adi", {}, kDefault}, {"_awid", {}, kDefault}, {"_ate", {}, b(false)}}, newDataLayer());
    // The provider is removed first and its fields are filled again afterwards. A macro that still
    // reached the old provider would answer "AD-1234" and true, and so fail the cases below.
    TAGAdIdAccess::setProvider(nullptr);
    provider->id = "AD-1234";
    provider->tracking = true;
    runCases({{"_adi", {}, kDefault}, {"_awid", {}, kDefault}, {"_ate", {}, b(false)}}, newDataLayer());
}

// From the minimum up to the maximum, the maximum itself left out.
TEST(TAGMacroHandlers, RandomNumbersStopBelowTheirMaximum) {
    auto random = TAGMacroHandlers::macroWithFunctionId("_r");
    ASSERT_TRUE(random);
    EXPECT_FALSE(random->isCacheable());
    // Draws repeatedly from the one handler and keeps the distinct answers. The set shows which
    // values can come up, not how often they do.
    auto draws = [&](TAGPValuePtr min, TAGPValuePtr max, int count) {
        std::set<std::int64_t> seen;
        for (int n = 0; n < count; ++n) {
            auto r = random->evaluate({{"min", min}, {"max", max}});
            EXPECT_EQ(r->type(), TAGPValue::INTEGER);
            seen.insert(r->integer());
        }
        return seen;
    };
    // With two equally likely values, the chance that 200 draws miss one of them is about 2 in
    // 2^200, so this does not fail by bad luck. A 3 would mean that the maximum had been let in.
    EXPECT_EQ(draws(i(1), i(3), 200), (std::set<std::int64_t>{1, 2}));
    // Equal bounds leave no room below the maximum, yet the answer is the shared bound and not the
    // default value.
    EXPECT_EQ(draws(i(5), i(5), 20), (std::set<std::int64_t>{5}));
    EXPECT_EQ(draws(s("1.5"), s("3.5"), 200), (std::set<std::int64_t>{1, 2}));  // 1.5 + 0 or 1, truncated
    // Reversed bounds fall back to 0 up to 2^31 - 1; a range past 32 bits
    // stays within its bounds.
    for (std::int64_t r : draws(i(10), i(1), 20)) EXPECT_TRUE(r >= 0 && r < 2147483647) << r;
    // 2^40 is 1099511627776, far more than a 32-bit draw can cover.
    const std::int64_t wide = std::int64_t{1} << 40;
    bool beyond32Bits = false;
    for (std::int64_t r : draws(i(0), i(wide), 50)) {
        EXPECT_TRUE(r >= 0 && r <= wide) << r;
        // Only 1 in 256 values below 2^40 fits in 32 bits. Fifty even draws would practically
        // never all be that small, so the flag staying false means that the range was cut down.
        beyond32Bits |= r > 0xFFFFFFFFll;
    }
    EXPECT_TRUE(beyond32Bits);
}

TEST(TAGMacroHandlers, LanguageTimeAndCacheability) {
    // Only the first language counts, and it comes back in lower case: "en-GB" gives "en-gb", and
    // "fr" is not used.
    platform::Locale::setPreferredLanguages({"en-GB", "fr"});
    auto language = TAGMacroHandlers::macroWithFunctionId("_l");
    EXPECT_EQ(language->evaluate({})->string(), "en-gb");
    // The same handler object is asked again, which also shows that it reads the list at each
    // evaluation and does not keep its first answer. An empty list gives the default value.
    platform::Locale::setPreferredLanguages({});
    EXPECT_EQ(language->evaluate({}), TAGTypes::defaultValue());
    // The list is set globally and would otherwise reach every later test that asks for a
    // language.
    platform::Locale::resetPreferredLanguages();

    using namespace std::chrono;
    // The clock is read on both sides of the evaluation, so the macro's milliseconds must lie
    // between the two readings. The bounds are inclusive because all three may fall in the same
    // millisecond.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto time = TAGMacroHandlers::macroWithFunctionId("_t")->evaluate({});
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(time->integer(), before);
    EXPECT_LE(time->integer(), after);

    // No version, layer or runtime is needed, as these handlers are only asked about caching and
    // never evaluated.
    auto all = TAGMacroHandlers::builtInMacros("", nullptr, nullptr);
    std::set<std::string> dynamic;
    for (auto& m : all)
        if (!m->isCacheable()) dynamic.insert(m->instanceFunctionId());
    // Comparing whole sets catches both mistakes: a changing macro marked cacheable, whose old
    // answer could be reused, and a constant one marked otherwise.
    EXPECT_EQ(dynamic, (std::set<std::string>{"_e", "_l", "_r", "_t", "_v"}));
}

namespace {

// One class made by itself: what it says of itself, and one evaluation.
struct Alone {
    std::string name;
    std::string classFunctionId;  // the class's own functionId()
    // A factory rather than an object, so the handler is made inside the loop over the rows, each
    // under its own trace.
    std::function<Ref<TAGFunctionCallImplementation>()> make;
    // The class is known only where the row is built, so the type test is stored as a function and
    // used later on the runtime's own handler.
    std::function<bool(TAGFunctionCallImplementation*)> isA;
    std::string id;
    std::set<std::string> required;
    bool cacheable;
    std::vector<std::pair<std::string, std::string>> keys;  // what an accessor gives, what it must give
    TAGFunctionParameters parameters;
    // A function and not a fixed value, because the time row can only be checked against a range.
    std::function<void(const TAGPValuePtr&)> check;
};

// Hides T behind plain functions, so rows for unrelated classes fit into one vector. The class's
// own functionId() is taken from T, while the expected id is passed in separately; the test then
// compares the two.
template <class T>
Alone alone(std::string name, std::function<Ref<T>()> make, std::string id, std::set<std::string> required,
            bool cacheable, std::vector<std::pair<std::string, std::string>> keys, TAGFunctionParameters parameters,
            std::function<void(const TAGPValuePtr&)> check) {
    return {std::move(name),
            T::functionId(),
            [make] { return Ref<TAGFunctionCallImplementation>(make()); },
            [](TAGFunctionCallImplementation* m) { return dynamic_cast<T*>(m) != nullptr; },
            std::move(id),
            std::move(required),
            cacheable,
            std::move(keys),
            std::move(parameters),
            std::move(check)};
}
// The factory for the classes that need no arguments. Those that take a version, a layer or a
// runtime pass a lambda that calls their init method.
template <class T>
Ref<T> plain() {
    return platform::make<T>();
}
// Builds a check that follows the same rule as runCases(): null demands the identical default
// object, anything else equal printed text. The expected value is captured by copy because the
// check runs after this function has returned.
std::function<void(const TAGPValuePtr&)> is(TAGPValuePtr expected) {
    return [expected](const TAGPValuePtr& result) {
        if (!expected) {
            EXPECT_EQ(result, TAGTypes::defaultValue()) << result->ShortDebugString();
        } else {
            EXPECT_EQ(result->ShortDebugString(), expected->ShortDebugString());
        }
    };
}
// Only an absent text becomes the default; an empty one stays an empty string value. The row for
// TAGAppName differs, as it passes over empty texts.
TAGPValuePtr stringOrDefault(const std::optional<std::string>& text) { return text ? s(*text) : kDefault; }

}  // namespace

// Each built-in macro class made by itself, outside any runtime: its class's
// function id, its required keys and key names, whether it may be cached,
// and what it answers; a runtime's table holds one of that class under the
// id.
TEST(TAGMacroHandlers, EachClassMadeAloneAnswersItsFunctionId) {
    struct Provider : TAGAdIdAccess {
        std::string retrieveId() override { return "AD-1"; }
        bool retrieveTrackingFlag() override { return true; }
    };
    // The provider, the languages and the device profile must all be in place before the handlers
    // are evaluated, since the rows expect answers drawn from them.
    TAGAdIdAccess::setProvider(platform::make<Provider>());
    platform::Locale::setPreferredLanguages({"fr-CA", "en"});
    // Saved so that the profile found here can be put back at the end.
    const platform::DeviceProfile previous = platform::Device::currentProfile();
    ASSERT_TRUE(platform::Device::setCurrentProfile("iphone"));
    auto layer = newDataLayer();
    layer->pushValue(TAGString::stringWithString("Ada"), "user.name");
    auto bundle = platform::Bundle::mainBundle();
    // What the main bundle holds depends on how the test program is built, so the expected answers
    // are worked out from the bundle instead of being written down. The name row tries the bundle
    // name, then the identifier, then the default.
    const platform::Value bundleName = bundle->objectForInfoDictionaryKey("CFBundleName");
    const platform::Value shortVersion = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
    const auto identifier = bundle->bundleIdentifier();
    using namespace std::chrono;
    // Read before any row is evaluated and copied into the time row as its lower bound.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

    // Run inside an event because the event macro's row expects "opened"; outside an evaluation it
    // answers the default value.
    duringEvent(layer, [&](TAGRuntime* runtime) {
        // Each row gives the class, its factory, its id, its required keys, whether it may be
        // cached, its key accessors, the parameters and the check. Some are chosen to leave one
        // possible answer: a random number from -7 up to but not including -6 can only be -7. In
        // the hash row "616263" in base 16 is the bytes of "abc", so the digest is the one for
        // "abc". "ID-42" matches id-(\d+) only because case is ignored, and group 1 is then "42".
        const std::vector<Alone> rows = {
            alone<TAGAdvertiserId>("TAGAdvertiserId", plain<TAGAdvertiserId>, "_adi", {}, true, {}, {},
                                   is(s("AD-1"))),
            alone<TAGAdvertisingTrackingEnabledMacro>("TAGAdvertisingTrackingEnabledMacro",
                                                      plain<TAGAdvertisingTrackingEnabledMacro>, "_ate", {}, true, {},
                                                      {}, is(b(true))),
            alone<TAGAdClickReferrer>("TAGAdClickReferrer", plain<TAGAdClickReferrer>, "_awcr", {"conversion_id"},
                                      true,
                                      {{TAGAdClickReferrer::conversionIdKey(), "conversion_id"},
                                       {TAGAdClickReferrer::componentKey(), "component"}},
                                      {{"conversion_id", s("never-stored")}, {"component", s("gclid")}},
                                      is(kDefault)),
            alone<TAGAppId>("TAGAppId", plain<TAGAppId>, "_ai", {}, true, {}, {}, is(stringOrDefault(identifier))),
            alone<TAGAppName>("TAGAppName", plain<TAGAppName>, "_an", {}, true, {}, {},
                              is(bundleName.isString() && !bundleName.stringValue().empty()
                                     ? s(bundleName.stringValue())
                                 : identifier && !identifier->empty() ? s(*identifier)
                                                                      : kDefault)),
            alone<TAGAppVersion>("TAGAppVersion", plain<TAGAppVersion>, "_av", {}, true, {}, {},
                                 is(shortVersion.isString() ? s(shortVersion.stringValue()) : kDefault)),
            alone<TAGConstantMacro>("TAGConstantMacro", plain<TAGConstantMacro>, "_c", {"value"}, true,
                                    {{TAGConstantMacro::valueKey(), "value"}}, {{"value", map({{"k", "v"}})}},
                                    is(map({{"k", "v"}}))),
            alone<TAGContainerVersionMacro>(
                "TAGContainerVersionMacro",
                [] {
                    // The init method returns the object that make() hands back, so the handler
                    // already has its version when the factory returns.
                    return platform::make<TAGContainerVersionMacro>(
                        [](TAGContainerVersionMacro& m) { return m.initWithVersion("v9"); });
                },
                "_ctv", {}, true, {}, {}, is(s("v9"))),
            alone<TAGDataLayerMacro>(
                "TAGDataLayerMacro",
                [&] {
                    // The layer is captured by reference, which holds because the rows live and
                    // die inside this callback while the test still owns the layer.
                    return platform::make<TAGDataLayerMacro>(
                        [&](TAGDataLayerMacro& m) { return m.initWithDataLayer(layer); });
                },
                "_v", {"name"}, false,
                {{TAGDataLayerMacro::nameKey(), "name"}, {TAGDataLayerMacro::defaultValueKey(), "default_value"}},
                {{"name", s("user.name")}, {"default_value", s("none")}}, is(s("Ada"))),
            alone<TAGDeviceName>("TAGDeviceName", plain<TAGDeviceName>, "_dn", {}, true, {}, {}, is(s("iPhone"))),
            alone<TAGEncode>("TAGEncode", plain<TAGEncode>, "_enc", {"arg0"}, true,
                             {{TAGEncode::arg0Key(), "arg0"},
                              {TAGEncode::noPaddingKey(), "no_padding"},
                              {TAGEncode::inputFormatKey(), "input_format"},
                              {TAGEncode::outputFormatKey(), "output_format"}},
                             {{"arg0", s("hi")}, {"output_format", s("base64")}, {"no_padding", b(true)}},
                             is(s("aGk"))),
            alone<TAGEventMacro>(
                "TAGEventMacro",
                [runtime] {
                    // Copies the plain runtime pointer. duringEvent() holds the runtime for as
                    // long as the callback runs, so the pointer stays valid for every use of the
                    // row.
                    return platform::make<TAGEventMacro>([&](TAGEventMacro& m) { return m.initWithRuntime(runtime); });
                },
                "_e", {}, false, {}, {}, is(s("opened"))),
            alone<TAGPtmVersionMacro>("TAGPtmVersionMacro", plain<TAGPtmVersionMacro>, "_ptmv", {}, true, {}, {},
                                      is(s("3.06"))),
            alone<TAGHashMacro>("TAGHashMacro", plain<TAGHashMacro>, "_hsh", {"arg0"}, true,
                                {{TAGHashMacro::arg0Key(), "arg0"},
                                 {TAGHashMacro::algorithmKey(), "algorithm"},
                                 {TAGHashMacro::inputFormatKey(), "input_format"}},
                                {{"arg0", s("616263")}, {"input_format", s("base16")}, {"algorithm", s("SHA-384")}},
                                is(s("CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
                                     "8086072BA1E7CC2358BAECA134C825A7"))),
            alone<TAGJoinerMacro>("TAGJoinerMacro", plain<TAGJoinerMacro>, "_jn", {"arg0"}, true,
                                  {{TAGJoinerMacro::arg0Key(), "arg0"},
                                   {TAGJoinerMacro::itemSeparatorKey(), "item_separator"},
                                   {TAGJoinerMacro::keyValueSeparatorKey(), "key_value_separator"},
                                   {TAGJoinerMacro::escapeKey(), "escape"}},
                                  {{"arg0", map({{"a", "1"}, {"b", "2"}})},
                                   {"item_separator", s("&")},
                                   {"key_value_separator", s(":")}},
                                  is(s("a:1&b:2"))),
            alone<TAGLanguage>("TAGLanguage", plain<TAGLanguage>, "_l", {}, false, {}, {}, is(s("fr-ca"))),
            alone<TAGMobileAdUniqueIdMacro>("TAGMobileAdUniqueIdMacro", plain<TAGMobileAdUniqueIdMacro>, "_awid", {},
                                            true, {}, {}, is(s("AD-1"))),
            alone<TAGOsVersion>("TAGOsVersion", plain<TAGOsVersion>, "_ov", {}, true, {}, {}, is(s("6.1.6"))),
            alone<TAGPlatform>("TAGPlatform", plain<TAGPlatform>, "_p", {}, true, {}, {}, is(s("iOS"))),
            alone<TAGRandom>("TAGRandom", plain<TAGRandom>, "_r", {}, false,
                             {{TAGRandom::minKey(), "min"}, {TAGRandom::maxKey(), "max"}},
                             {{"min", i(-7)}, {"max", i(-6)}}, is(i(-7))),
            alone<TAGRegexGroup>("TAGRegexGroup", plain<TAGRegexGroup>, "_reg", {"arg0", "arg1"}, true,
                                 {{TAGRegexGroup::toMatchKey(), "arg0"},
                                  {TAGRegexGroup::regexKey(), "arg1"},
                                  {TAGRegexGroup::ignoreCaseKey(), "ignore_case"},
                                  {TAGRegexGroup::groupKey(), "group"}},
                                 {{"arg0", s("ID-42")}, {"arg1", s("id-(\\d+)")}, {"ignore_case", b(true)}},
                                 is(s("42"))),
            alone<TAGResolution>("TAGResolution", plain<TAGResolution>, "_rs", {}, true, {}, {}, is(s("320x480"))),
            alone<TAGRuntimeVersion>("TAGRuntimeVersion", plain<TAGRuntimeVersion>, "_rv", {}, true, {}, {},
                                     is(i(62749027))),
            alone<TAGSdkVersion>("TAGSdkVersion", plain<TAGSdkVersion>, "_sv", {}, true, {}, {}, is(s("6.1.6"))),
            alone<TAGTime>("TAGTime", plain<TAGTime>, "_t", {}, false, {}, {},
                           [before](const TAGPValuePtr& result) {
                               // Read inside the check, so after the macro has been evaluated; a
                               // reading taken while the table was built would be too early for an
                               // upper bound.
                               const auto after =
                                   duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
                               // Stops this check at a wrong type, since integer() says nothing
                               // useful about a value of another kind.
                               ASSERT_EQ(result->type(), TAGPValue::INTEGER);
                               EXPECT_GE(result->integer(), before);
                               EXPECT_LE(result->integer(), after);
                           }),
        };
        // Fixes the number of built-in classes. Adding or removing one needs a change to both the
        // table and this number.
        ASSERT_EQ(rows.size(), 25u);
        std::set<std::string> ids;
        for (const Alone& row : rows) {
            SCOPED_TRACE(row.name);
            // Collected to show after the loop that no two rows share an id.
            ids.insert(row.id);
            // The id is checked in two places, on the class and on the object, as callers can ask
            // either one.
            EXPECT_EQ(row.classFunctionId, row.id);
            Ref<TAGFunctionCallImplementation> macro = row.make();
            ASSERT_TRUE(macro);
            EXPECT_EQ(macro->instanceFunctionId(), row.id);
            EXPECT_EQ(macro->requiredKeys(), row.required);
            EXPECT_EQ(macro->isCacheable(), row.cacheable);
            // Compares what the accessor returned with the literal key, so renaming a key in the
            // class alone is noticed.
            for (const auto& [given, expected] : row.keys) EXPECT_EQ(given, expected);
            // The row's parameters must satisfy the handler's own demand before it is evaluated;
            // for "_reg" that means both arg0 and arg1.
            EXPECT_TRUE(macro->hasRequiredKeys(row.parameters));
            // Evaluates the handler made here, not the one in the runtime, which is looked up
            // below only for its class.
            row.check(macro->evaluate(row.parameters));
            // The runtime's own handler under the id is one of this class.
            auto registered = runtime->macroMap().find(row.id);
            // Must stop on a missing id, because the next line reads through the iterator.
            ASSERT_NE(registered, runtime->macroMap().end());
            EXPECT_TRUE(row.isA(registered->second.get()));
        }
        // Every built-in id is in the table, and nothing else but "_func".
        EXPECT_EQ(ids.size(), rows.size());
        // With 25 distinct ids all found in the map, a size of 26 leaves room for exactly one more
        // entry.
        EXPECT_EQ(runtime->macroMap().size(), rows.size() + 1);
    });

    // The same three global settings made at the top are undone here, so later tests do not see
    // this device, these languages or this provider.
    platform::Device::setCurrentProfile(previous);
    platform::Locale::resetPreferredLanguages();
    TAGAdIdAccess::setProvider(nullptr);
}

// The event macro reads its runtime's event without keeping the runtime
// alive: once the runtime is gone it has none.
TEST(TAGMacroHandlers, TheEventMacroDoesNotKeepItsRuntime) {
    // Declared outside the block so that it outlives the runtime made inside.
    Ref<TAGEventMacro> event;
    {
        // Declared before the runtime reference, so it is destroyed after it. References left in
        // the pool are let go at that point, and from then on only the event macro could still
        // hold the runtime.
        platform::AutoreleasePool pool;
        tag_test::ResourceBuilder b;
        Ref<TAGRuntime> runtime = TAGRuntime::runtimeWithResource(b.expand(), newDataLayer(), nullptr, nullptr);
        event = platform::make<TAGEventMacro>([&](TAGEventMacro& m) { return m.initWithRuntime(runtime.get()); });
        // While the runtime lives the macro can reach it, so the empty result after the block
        // comes from the runtime's end and not from a link that was never made.
        EXPECT_EQ(event->runtime(), runtime);
        EXPECT_EQ(event->evaluate({}), TAGTypes::defaultValue());  // outside an evaluation
    }
    EXPECT_FALSE(event->runtime());
    // Evaluating without a runtime must still be possible and give the default value, just as when
    // no event is in progress.
    EXPECT_EQ(event->evaluate({}), TAGTypes::defaultValue());
}

// Each digest made by itself, against the published digests of "abc"; the
// hash macro's table names each, exactly, and an unknown name is an
// exception of its own for the macro to catch.
TEST(TAGMacroHandlers, EachHashAlgorithmMadeAlone) {
    // Pairs an algorithm object with the name it should have in the macro's table, a test for its
    // class and its digest of "abc".
    struct Row {
        const char* name;
        Ref<TAGHashAlgorithm> algorithm;
        std::function<bool(TAGHashAlgorithm*)> isA;
        const char* digest;
    };
    // The unnamed pointer argument only carries the type: callers pass a typed null, T is deduced
    // from it, and it is never read.
    auto row = []<class T>(const char* name, T*, const char* digest) {
        return Row{name, platform::make<T>(), [](TAGHashAlgorithm* a) { return dynamic_cast<T*>(a) != nullptr; },
                   digest};
    };
    // Digests are written in upper-case hex, two characters to a byte, so they run from 32
    // characters for the 16 bytes of MD5 to 128 for the 64 bytes of SHA-512.
    const std::vector<Row> rows = {
        row("MD5", (TAGMD5HashAlgorithm*)nullptr, "900150983CD24FB0D6963F7D28E17F72"),
        row("SHA-1", (TAGSha1HashAlgorithm*)nullptr, "A9993E364706816ABA3E25717850C26C9CD0D89D"),
        row("SHA-256", (TAGSha256HashAlgorithm*)nullptr,
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
        row("SHA-384", (TAGSha384HashAlgorithm*)nullptr,
            "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"),
        row("SHA-512", (TAGSha512HashAlgorithm*)nullptr,
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD"
            "454D4423643CE80E2A9AC94FA54CA49F"),
    };
    auto macro = platform::make<TAGHashMacro>();
    // Given as raw bytes, since this test calls the algorithms below the level where the macro
    // decodes its input format.
    const platform::Data abc = {'a', 'b', 'c'};
    std::set<std::string> names;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        names.insert(row.name);
        // The digest is checked twice, here on the algorithm object itself and further down
        // through the macro's lookup by name. A wrong digest in only the second check points at
        // the table and not at the algorithm.
        EXPECT_EQ(TAGBase16::encode(row.algorithm->hashData(abc)), row.digest);
        auto found = macro->hashAlgorithms().find(row.name);
        // Must stop here if the name is missing, as the iterator is read next.
        ASSERT_NE(found, macro->hashAlgorithms().end());
        EXPECT_TRUE(row.isA(found->second.get()));
        EXPECT_EQ(TAGBase16::encode(macro->hashAlgorithm(abc, row.name)), row.digest);
    }
    // Every name in the rows was found, so equal sizes mean that the table holds no further
    // algorithm.
    EXPECT_EQ(macro->hashAlgorithms().size(), names.size());
    // Caught by hand, because both the name and the reason of the exception are checked. The
    // lookup is case-sensitive, so "sha-256" is unknown although "SHA-256" exists.
    try {
        macro->hashAlgorithm(abc, "sha-256");
        // Reached only when the call returns normally; without it a missing exception would let
        // the test pass.
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "NoSuchAlgorithmException");
        // The name follows the text directly, with no space between them. When the macro is
        // evaluated with this name, the caller sees only the default value and a logged error, as
        // the "sha-256" case in the first table shows.
        EXPECT_EQ(e.reason(), "Unknown algorithmsha-256");
    }
}

}  // namespace tag_macro_handlers_test_cpp
