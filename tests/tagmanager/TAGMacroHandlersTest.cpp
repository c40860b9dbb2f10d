#include "tagmanager/TAGMacroHandlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "tagmanager/TAGAdIdAccess.h"
#include "tagmanager/TAGRuntime.h"

namespace tag_macro_handlers_test_cpp {

using platform::Ref;
using tagmanager::TAGPValue;

namespace {

TAGPValuePtr s(const std::string& text) { return TAGTypes::objectToValue(TAGString::stringWithString(text)); }
TAGPValuePtr i(std::int64_t n) { return TAGTypes::objectToValue(TAGNumber::numberWithLongLong(n)); }
TAGPValuePtr b(bool v) { return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(v)); }
TAGPValuePtr list(std::vector<std::string> items) {
    auto a = TAGArray::array();
    for (auto& item : items) a->addObject(TAGString::stringWithString(item));
    return TAGTypes::objectToValue(a);
}
TAGPValuePtr map(std::vector<std::pair<std::string, std::string>> entries) {
    auto m = TAGDictionary::dictionary();
    for (auto& [k, v] : entries) m->setObject(TAGString::stringWithString(v), k);
    return TAGTypes::objectToValue(m);
}
const TAGPValuePtr kDefault = nullptr;  // stands for TAGTypes::defaultValue() in the tables

Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}

struct Case {
    std::string id;
    TAGFunctionParameters parameters;
    TAGPValuePtr expected;  // kDefault: the identical default value
    std::string logLine = {};
};

// Runs each case on a fresh set of macros with the data layer given.
void runCases(const std::vector<Case>& cases, Ref<TAGDataLayer> layer) {
    auto macros = TAGMacroHandlers::builtInMacros("v7", layer, [] { return std::optional<std::string>("opened"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(&c - cases.data()));
        tag_test::LogCollector log;
        Ref<TAGBuiltInMacro> macro;
        for (auto& m : macros)
            if (m->instanceFunctionId() == c.id) macro = m;
        ASSERT_TRUE(macro);
        EXPECT_TRUE(macro->hasRequiredKeys(c.parameters));
        auto result = macro->evaluate(c.parameters);
        ASSERT_TRUE(result);
        if (!c.expected) {
            EXPECT_EQ(result, TAGTypes::defaultValue()) << result->ShortDebugString();
        } else {
            EXPECT_EQ(result->ShortDebugString(), c.expected->ShortDebugString());
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log->has(c.logLine)) << (log->lines().empty() ? "" : log->lines().back());
        }
    }
}

}  // namespace

TEST(TAGMacroHandlers, BuiltInCases) {
    auto layer = newDataLayer();
    layer->pushValue(TAGString::stringWithString("Ada"), "user.name");
    layer->pushValue(TAGNull::null(), "gone");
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
    runCases({{"_adi", {}, s("AD-1234")}, {"_awid", {}, s("AD-1234")}, {"_ate", {}, b(true)}}, newDataLayer());

    tag_test::ResourceBuilder builder;
    builder.macro("advertiser", "_adi", {});
    builder.macro("tracking", "_ate", {});
    auto runtime = TAGRuntime::runtimeWithResource(builder.expand(), newDataLayer(), nullptr, nullptr);
    EXPECT_EQ(runtime->evaluateMacroReference("advertiser")->value()->string(), "AD-1234");
    EXPECT_TRUE(runtime->evaluateMacroReference("tracking")->value()->boolean());

    // An empty id is none.
    provider->id = "";
    provider->tracking = false;
    runCases({{"_adi", {}, kDefault}, {"_awid", {}, kDefault}, {"_ate", {}, b(false)}}, newDataLayer());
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
    auto draws = [&](TAGPValuePtr min, TAGPValuePtr max, int count) {
        std::set<std::int64_t> seen;
        for (int n = 0; n < count; ++n) {
            auto r = random->evaluate({{"min", min}, {"max", max}});
            EXPECT_EQ(r->type(), TAGPValue::INTEGER);
            seen.insert(r->integer());
        }
        return seen;
    };
    EXPECT_EQ(draws(i(1), i(3), 200), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(draws(i(5), i(5), 20), (std::set<std::int64_t>{5}));
    EXPECT_EQ(draws(s("1.5"), s("3.5"), 200), (std::set<std::int64_t>{1, 2}));  // 1.5 + 0 or 1, truncated
    // Reversed bounds fall back to 0 up to 2^31 - 1; a range past 32 bits
    // stays within its bounds.
    for (std::int64_t r : draws(i(10), i(1), 20)) EXPECT_TRUE(r >= 0 && r < 2147483647) << r;
    const std::int64_t wide = std::int64_t{1} << 40;
    bool beyond32Bits = false;
    for (std::int64_t r : draws(i(0), i(wide), 50)) {
        EXPECT_TRUE(r >= 0 && r <= wide) << r;
        beyond32Bits |= r > 0xFFFFFFFFll;
    }
    EXPECT_TRUE(beyond32Bits);
}

TEST(TAGMacroHandlers, LanguageTimeAndCacheability) {
    platform::Locale::setPreferredLanguages({"en-GB", "fr"});
    auto language = TAGMacroHandlers::macroWithFunctionId("_l");
    EXPECT_EQ(language->evaluate({})->string(), "en-gb");
    platform::Locale::setPreferredLanguages({});
    EXPECT_EQ(language->evaluate({}), TAGTypes::defaultValue());
    platform::Locale::resetPreferredLanguages();

    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    auto time = TAGMacroHandlers::macroWithFunctionId("_t")->evaluate({});
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(time->integer(), before);
    EXPECT_LE(time->integer(), after);

    auto all = TAGMacroHandlers::builtInMacros("", nullptr, nullptr);
    std::set<std::string> dynamic;
    for (auto& m : all)
        if (!m->isCacheable()) dynamic.insert(m->instanceFunctionId());
    EXPECT_EQ(dynamic, (std::set<std::string>{"_e", "_l", "_r", "_t", "_v"}));
}

}  // namespace tag_macro_handlers_test_cpp
