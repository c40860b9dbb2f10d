/*
 * Checks that default containers given as JSON or as property lists become expanded resources
 * whose top-level keys can be read as constant macros. Input goes through TAGSerialization, the
 * resource is handed to a TAGRuntime, and macros are evaluated by name to compare type and value.
 * Other cases stop at the resource: a list raises an exception, other top-level values give a
 * resource with no macros, and values nested too deeply give a null resource and one warning.
 */
#include "tagmanager/TAGSerialization.h"

#include <gtest/gtest.h>

#include <string>

#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_serialization_test_cpp {

using platform::Ref;
using tagmanager::TAGPValue;

namespace {

platform::Data bytes(const std::string& s) { return platform::Data(s.begin(), s.end()); }

Ref<TAGRuntime> runtimeOn(Ref<TAGExpandedResource> resource) {
    auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    return TAGRuntime::runtimeWithResource(resource, layer, nullptr, nullptr);
}

}  // namespace

TEST(TAGSerialization, JsonDefaultContainersServeConstantMacros) {
    auto resource = TAGSerialization::expandResourceFromData(
        bytes(R"({"greeting": "hi", "count": 3, "on": true, "ratio": 0.5, "nested": {"k": "v"}})"));
    EXPECT_TRUE(resource->rules().empty());
    // One macro per top-level key: the k inside nested belongs to that macro's value and adds
    // none.
    EXPECT_EQ(resource->allMacros().size(), 5u);
    EXPECT_EQ(resource->version(), "");

    auto runtime = runtimeOn(resource);
    auto value = [&](const std::string& name) { return runtime->evaluateMacroReference(name)->value(); };
    EXPECT_EQ(value("greeting")->type(), TAGPValue::STRING);
    EXPECT_EQ(value("greeting")->string(), "hi");
    EXPECT_EQ(value("count")->type(), TAGPValue::INTEGER);
    EXPECT_EQ(value("count")->integer(), 3);
    EXPECT_EQ(value("on")->type(), TAGPValue::BOOLEAN);  // not the number 1
    EXPECT_TRUE(value("on")->boolean());
    EXPECT_EQ(TAGTypes::valueToString(value("ratio"))->string(), "0.5");
    EXPECT_EQ(value("nested")->type(), TAGPValue::MAP);
    EXPECT_EQ(value("nested")->map_value(0).string(), "v");
    EXPECT_TRUE(runtime->evaluateMacroReference("greeting")->isStatic());
}

TEST(TAGSerialization, PropertyListDefaultContainersServeConstantMacros) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>title</key><string>Balloons</string>
  <key>level</key><integer>7</integer>
  <key>sound</key><false/>
</dict></plist>)";
    auto parsed = platform::propertyListFromData(bytes(xml));
    ASSERT_TRUE(parsed);
    // Through the binary form too, as a shipped file may be.
    auto binary = platform::propertyListData(*parsed, platform::PropertyListFormat::Binary);
    ASSERT_TRUE(binary);
    // The binary bytes are parsed anew and the macros below come from this second parse, so a type
    // lost in the binary form, such as false turning into 0, would fail the BOOLEAN check.
    auto again = platform::propertyListFromData(*binary);
    ASSERT_TRUE(again);
    auto runtime = runtimeOn(TAGSerialization::expandedResourceFromDeserializedObject(&*again));
    EXPECT_EQ(runtime->evaluateMacroReference("title")->value()->string(), "Balloons");
    EXPECT_EQ(runtime->evaluateMacroReference("level")->value()->integer(), 7);
    EXPECT_EQ(runtime->evaluateMacroReference("sound")->value()->type(), TAGPValue::BOOLEAN);
    EXPECT_FALSE(runtime->evaluateMacroReference("sound")->value()->boolean());
}

TEST(TAGSerialization, ListsAreNotSupportedAndOtherTopLevelsHaveNoMacros) {
    try {
        TAGSerialization::expandResourceFromData(bytes(R"({"a": [1, 2]})"));
        // Reached only when no exception was thrown; without it, a list accepted silently would
        // pass the test.
        ADD_FAILURE();
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "NotSupportedException");
        EXPECT_EQ(e.reason(), "Type Array is not supported");
    }
    tag_test::LogCollector quiet;
    // A string, a number, malformed JSON and a null object each still return a resource, which is
    // dereferenced here, in contrast to the null result for excessive nesting.
    EXPECT_TRUE(TAGSerialization::expandResourceFromData(bytes("\"just a string\""))->allMacros().empty());
    EXPECT_TRUE(TAGSerialization::expandResourceFromData(bytes("42"))->allMacros().empty());
    EXPECT_TRUE(TAGSerialization::expandResourceFromData(bytes("{not json"))->allMacros().empty());
    EXPECT_TRUE(TAGSerialization::expandedResourceFromDeserializedObject(nullptr)->allMacros().empty());
}

namespace {

// {"m": {"a": {"a": ... "x"}}}: the macro m's value nests `levels` levels,
// its string included.
std::string nestedJson(std::size_t levels) {
    // The string counts as one level, so the loop opens levels - 1 inner maps: levels = 3 gives
    // {"m": {"a": {"a": "x"}}}, with two inner braces to close plus the outer one. Levels must be
    // at least 1, since the subtraction is unsigned.
    std::string json = "{\"m\": ";
    for (std::size_t i = 1; i < levels; ++i) json += "{\"a\": ";
    return json + "\"x\"" + std::string(levels - 1, '}') + "}";
}

}  // namespace

// A default container's values nest at most as deep as the limits table says
// a container's may, in JSON as in a property list: deeper is refused with
// the table's line, and gives no resource.
TEST(TAGSerialization, DefaultContainersNestNoDeeperThanTheLimit) {
    const std::size_t limit = TAGLimits::kValueNesting.value;
    // Carries the same JSON text through the binary property list form. A null can also come from
    // a failed parse or conversion, so a null result alone does not prove a refusal; the exact log
    // line expected below does.
    auto fromPropertyList = [](const std::string& json) -> Ref<TAGExpandedResource> {
        auto value = platform::jsonParse(json);
        if (!value) return nullptr;
        auto binary = platform::propertyListData(*value, platform::PropertyListFormat::Binary);
        auto again = binary ? platform::propertyListFromData(*binary) : std::nullopt;
        return again ? TAGSerialization::expandedResourceFromDeserializedObject(&*again) : nullptr;
    };
    auto fromJson = [](const std::string& json) -> Ref<TAGExpandedResource> {
        return TAGSerialization::expandResourceFromData(bytes(json));
    };
    // The unary plus turns each captureless lambda into a plain function pointer, giving both the
    // one type the braced list needs.
    for (auto read : {+fromJson, +fromPropertyList}) {
        {
            tag_test::LogCollector log;
            auto resource = read(nestedJson(limit));
            ASSERT_TRUE(resource);
            EXPECT_EQ(resource->allMacros().size(), 1u);
            EXPECT_TRUE(log->lines().empty());
        }
        // limit + 1 is the first depth refused; 500 checks one far beyond it and only works while
        // the limit is below 500.
        for (std::size_t levels : {limit + 1, std::size_t{500}}) {
            SCOPED_TRACE(levels);
            tag_test::LogCollector log;
            EXPECT_FALSE(read(nestedJson(levels)));
            EXPECT_EQ(log->lines(),
                      std::vector<std::string>{
                          "warning " + TAGLimits::refusal("Default container", TAGLimits::kValueNesting, levels)});
        }
    }
}

}  // namespace tag_serialization_test_cpp
