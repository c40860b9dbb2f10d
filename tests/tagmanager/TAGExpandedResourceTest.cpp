#include "tagmanager/TAGExpandedResource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TAGPTestText.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"

namespace tag_expanded_resource_test_cpp {

using tagmanager::TAGPResource;
using tagmanager::TAGPValue;

namespace {

TAGPResource resource(const std::string& text) { return tag_test::fromText<TAGPResource>(text); }

// A macro "page" (function "_e") and a predicate "_eq" on it, one rule that
// holds on the predicate and adds the tag "_img" and the macro.
const char* kSmallResource = R"(
  key: "function" key: "instance_name" key: "arg0" key: "push_after_evaluate"
  value { type: FUNCTION_ID function_id: "_e" }
  value { type: STRING string: "page" }
  value { type: MACRO_REFERENCE [tagmanager.TAGPServingValue.ext] { macro_name_reference: 1 } }
  value { type: FUNCTION_ID function_id: "_eq" }
  value { type: FUNCTION_ID function_id: "_img" }
  value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 1 list_item: 1 } }
  property { key: 0 value: 0 }
  property { key: 1 value: 1 }
  property { key: 0 value: 3 }
  property { key: 2 value: 2 }
  property { key: 0 value: 4 }
  property { key: 3 value: 5 }
  macro { function: 0 property: 0 property: 1 property: 5 }
  macro { function: 0 property: 1 property: 0 }
  predicate { function: 0 property: 2 property: 3 }
  tag { function: 0 property: 4 }
  rule { positive_predicate: 0 add_tag: 0 add_macro: 0 add_macro: 1 }
  version: "12"
  resource_format_version: 3
)";

// Expands `text` and expects it refused, with a line that starts with
// `logLine` ("error <the fault>", or a limit's "warning Container refused: ...").
void expectInvalid(const std::string& text, const std::string& logLine) {
    SCOPED_TRACE(text);
    tag_test::LogCollector log;
    try {
        TAGResourceUtil::expandResource(resource(text));
        ADD_FAILURE() << "expanded";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "InvalidResourceException");
        EXPECT_EQ(e.reason(), "Resource is invalid");
    }
    EXPECT_TRUE(log->hasPrefix(logLine)) << (log->lines().empty() ? "" : log->lines().back());
}

}  // namespace

TEST(TAGExpandedResource, EmptyResourceKeepsVersionAndFormat) {
    auto expanded = TAGResourceUtil::expandResource(resource("version: \"7\" resource_format_version: 2"));
    EXPECT_TRUE(expanded->rules().empty());
    EXPECT_TRUE(expanded->allMacros().empty());
    EXPECT_EQ(expanded->version(), "7");
    EXPECT_EQ(expanded->resourceFormatVersion(), 2);
}

TEST(TAGExpandedResource, ExpandsCallsRulesAndMacros) {
    auto expanded = TAGResourceUtil::expandResource(resource(kSmallResource));
    ASSERT_EQ(expanded->rules().size(), 1u);
    const TAGExpandedRule& rule = *expanded->rules()[0];
    ASSERT_EQ(rule.positivePredicates().size(), 1u);
    ASSERT_EQ(rule.addTags().size(), 1u);
    ASSERT_EQ(rule.addMacros().size(), 2u);
    EXPECT_TRUE(rule.negativePredicates().empty());

    // Both macros share the name and sit in resource order; the rule holds
    // the very same call objects.
    const auto& pages = expanded->macrosByName("page");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].get(), rule.addMacros()[0].get());
    EXPECT_EQ(pages[1].get(), rule.addMacros()[1].get());
    EXPECT_TRUE(expanded->macrosByName("nothing").empty());

    // push_after_evaluate is kept apart from the properties.
    EXPECT_EQ(pages[0]->properties().size(), 2u);
    EXPECT_FALSE(pages[0]->propertyForKey("push_after_evaluate"));
    ASSERT_TRUE(pages[0]->pushAfterEvaluate());
    EXPECT_EQ(pages[0]->pushAfterEvaluate()->list_item_size(), 2);
    EXPECT_EQ(pages[0]->pushAfterEvaluate()->list_item(1).string(), "page");
    EXPECT_FALSE(pages[1]->pushAfterEvaluate());

    // The macro reference found its name through the value table.
    auto arg = rule.positivePredicates()[0]->propertyForKey("arg0");
    ASSERT_TRUE(arg);
    EXPECT_EQ(arg->type(), TAGPValue::MACRO_REFERENCE);
    EXPECT_EQ(arg->macro_reference(), "page");
    EXPECT_EQ(rule.addTags()[0]->propertyForKey("function")->function_id(), "_img");

    EXPECT_EQ(expanded->version(), "12");
    EXPECT_EQ(expanded->resourceFormatVersion(), 3);
    // "function" + "_e" and "instance_name" + "page", as serialised values.
    EXPECT_EQ(pages[1]->approximateByteSize(),
              std::string("function").size() + pages[1]->propertyForKey("function")->ByteSizeLong() +
                  std::string("instance_name").size() + pages[1]->propertyForKey("instance_name")->ByteSizeLong());
}

TEST(TAGExpandedResource, LaterPropertyOfTheSameKeyWinsAndCopiesAreNewCalls) {
    auto expanded = TAGResourceUtil::expandResource(resource(R"(
      key: "k" value { type: STRING string: "first" } value { type: STRING string: "second" }
      property { key: 0 value: 0 } property { key: 0 value: 1 }
      tag { function: 0 property: 0 property: 1 }
      rule { add_tag: 0 })"));
    const auto& call = expanded->rules()[0]->addTags()[0];
    EXPECT_EQ(call->propertyForKey("k")->string(), "second");
    auto copy = platform::Ref<TAGExpandedFunctionCall>::adopt(static_cast<TAGExpandedFunctionCall*>(call->copy()));
    copy->updateCacheablePropertyWithValue(TAGTypes::objectToValue(TAGString::stringWithString("changed")), "k");
    EXPECT_EQ(call->propertyForKey("k")->string(), "second");
    EXPECT_EQ(copy->propertyForKey("k")->string(), "changed");
}

TEST(TAGExpandedResource, ADiamondIsExpandedOnceAndShared) {
    auto expanded = TAGResourceUtil::expandResource(resource(R"(
      key: "k"
      value { type: STRING string: "leaf" }
      value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 0 } }
      value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 1 list_item: 1 } }
      value { type: MAP [tagmanager.TAGPServingValue.ext] { map_key: 0 map_value: 1 } }
      value { type: TEMPLATE [tagmanager.TAGPServingValue.ext] { template_token: 0 template_token: 0 } }
      property { key: 0 value: 2 } property { key: 0 value: 3 } property { key: 0 value: 4 }
      tag { function: 0 property: 0 } tag { function: 0 property: 1 } tag { function: 0 property: 2 }
      rule { add_tag: 0 add_tag: 1 add_tag: 2 })"));
    const auto& tags = expanded->rules()[0]->addTags();
    auto list = tags[0]->propertyForKey("k");
    ASSERT_EQ(list->list_item_size(), 2);
    EXPECT_EQ(list->list_item(1).list_item(0).string(), "leaf");
    auto map = tags[1]->propertyForKey("k");
    EXPECT_EQ(map->map_key(0).string(), "leaf");
    EXPECT_EQ(map->map_value(0).list_item(0).string(), "leaf");
    EXPECT_EQ(tags[2]->propertyForKey("k")->template_token_size(), 2);
}

// Every structural fault is refused by name, never read out of bounds.
TEST(TAGExpandedResource, MalformedResourcesAreRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 0 } }",
         "Value cycle detected.  Current value reference: 0."},
        {"value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 1 } } "
         "value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 0 } }",
         "Value cycle detected.  Current value reference: 0."},
        {"value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: 5 } }",
         "Index out of bounds detected: 5 in value"},
        {"value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: -1 } }",
         "Index out of bounds detected: -1 in value"},
        {"value { type: STRING string: \"a\" } value { type: MAP [tagmanager.TAGPServingValue.ext] "
         "{ map_key: 0 map_key: 0 map_key: 0 map_value: 0 map_value: 0 } }",
         "Uneven map keys (3) and map values (2)"},
        {"value { type: MACRO_REFERENCE [tagmanager.TAGPServingValue.ext] { } }", "Missing macro name reference"},
        {"value { type: LIST }", "Expected a ServingValue and didn't get one"},
        {"value { type: TAG_REFERENCE tag_reference: \"t\" }", "Invalid value: "},
        {"key: \"k\" value { type: STRING string: \"a\" } property { key: 0 value: 0 } tag { function: 0 property: 1 }",
         "Index out of bounds detected: 1 in properties"},
        {"value { type: STRING string: \"a\" } property { key: 0 value: 0 } tag { function: 0 property: 0 }",
         "Index out of bounds detected: 0 in keys"},
        {"key: \"k\" property { key: 0 value: 3 } tag { function: 0 property: 0 }",
         "Index out of bounds detected: 3 in values"},
        // A rule's own indexes into the expanded tables.
        {"tag { function: 0 } rule { add_tag: 1 }", "Index out of bounds detected: 1 in tags"},
        {"tag { function: 0 } rule { remove_tag: -2 }", "Index out of bounds detected: -2 in tags"},
        {"predicate { function: 0 } rule { negative_predicate: 1 }", "Index out of bounds detected: 1 in predicates"},
        {"rule { positive_predicate: 0 }", "Index out of bounds detected: 0 in predicates"},
        {"macro { function: 0 } rule { remove_macro: 4 }", "Index out of bounds detected: 4 in macros"},
        {"rule { add_macro: 0 }", "Index out of bounds detected: 0 in macros"},
    };
    for (const auto& [text, line] : cases) expectInvalid(text, std::string("error ") + line);
}

TEST(TAGExpandedResource, TagReferencesAreWarnedAbout) {
    tag_test::LogCollector log;
    EXPECT_THROW(TAGResourceUtil::expandResource(resource("value { type: TAG_REFERENCE }")), platform::Exception);
    EXPECT_TRUE(log->has("warning Tag type of TagReference shouldn't be present"));
}

// Values that nest or share without end are refused rather than exhausting
// the stack or memory.
TEST(TAGExpandedResource, TooDeepOrTooLargeExpansionsAreRefused) {
    std::string chain;
    for (int i = 0; i < 150; ++i)
        chain += "value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: " + std::to_string(i + 1) + " } } ";
    chain += "value { type: STRING string: \"end\" }";
    expectInvalid(chain, "warning Container refused: 101 levels of nested values, past the limit of 100");

    // Each level lists the one below twice: 2^40 leaves if copied out.
    std::string doubling = "value { type: STRING string: \"leaf-with-some-length\" } ";
    for (int i = 1; i <= 40; ++i)
        doubling += "value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: " + std::to_string(i - 1) +
                    " list_item: " + std::to_string(i - 1) + " } } ";
    expectInvalid(doubling, "warning Container refused: ");

    // Nesting within the limit expands.
    std::string shallow;
    for (int i = 0; i < 50; ++i)
        shallow +=
            "value { type: LIST [tagmanager.TAGPServingValue.ext] { list_item: " + std::to_string(i + 1) + " } } ";
    shallow += "value { type: STRING string: \"end\" }";
    EXPECT_NO_THROW(TAGResourceUtil::expandResource(resource(shallow)));
}

// A resource of some kilobytes whose values each copy one large shared
// value: every value within its own bound, all of them together far past
// any memory (about a gigabyte when copied out).
TEST(TAGExpandedResource, ValuesPastTheirBoundTogetherAreRefused) {
    auto listOf = [](std::vector<int> items) {
        std::string text = "value { type: LIST [tagmanager.TAGPServingValue.ext] {";
        for (int item : items) text += " list_item: " + std::to_string(item);
        return text + " } } ";
    };
    std::string text = "value { type: STRING string: \"" + std::string(1000, 'x') + "\" } ";
    const int levels = 11;  // each level lists the one below twice: some 2.5 MB at the top
    for (int i = 1; i <= levels; ++i) text += listOf({i - 1, i - 1});
    for (int copy = 0; copy < 400; ++copy) text += listOf({levels});
    ASSERT_LT(resource(text).ByteSizeLong(), 8000u);
    expectInvalid(text, "warning Container refused: ");
    {
        tag_test::LogCollector log;
        EXPECT_THROW(TAGResourceUtil::expandResource(resource(text)), platform::Exception);
        ASSERT_EQ(log->lines().size(), 1u);
        EXPECT_NE(log->lines()[0].find("bytes of expanded values, past the limit of 67108864"), std::string::npos);
    }
}

// A macro reference holds its name, a copy of the value it names: values
// that each name one large value count a copy each, and together past their
// bound they are refused (some 80 MB when copied out).
TEST(TAGExpandedResource, MacroNamesCountAsTheCopiesTheyAre) {
    std::string text = "value { type: STRING string: \"" + std::string(2 << 20, 'n') + "\" } ";
    for (int copy = 0; copy < 40; ++copy)
        text += "value { type: MACRO_REFERENCE [tagmanager.TAGPServingValue.ext] { macro_name_reference: 0 } } ";
    tag_test::LogCollector log;
    EXPECT_THROW(TAGResourceUtil::expandResource(resource(text)), platform::Exception);
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_NE(log->lines()[0].find("bytes of expanded values, past the limit of 67108864"), std::string::npos);
}

}  // namespace tag_expanded_resource_test_cpp
