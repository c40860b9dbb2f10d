/*
 * Exercises the three builders that assemble an expanded resource: calls go into rules and macros,
 * and rules and macros go into the resource. The call builder can be used again after a build,
 * because each call gets a map of its own, while the rule and resource builders refuse any use
 * after their one build. Objects are handed on by reference, so the checks compare pointers rather
 * than contents. Refusals go through one helper that matches both the exception's name and its
 * exact reason, which makes the message texts part of what is tested.
 */
#include "tagmanager/TAGExpandedResourceBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Exception.h"
#include "tagmanager/util/TAGObjects.h"

namespace tag_expanded_resource_builder_test_cpp {

using platform::Ref;

namespace {

TAGPValuePtr text(const std::string& s) { return TAGTypes::objectToValue(TAGString::stringWithString(s)); }
// Gives a value that is not a string, for the tests where a macro's name has to be turned into
// one.
TAGPValuePtr number(long long n) { return TAGTypes::objectToValue(TAGNumber::numberWithLongLong(n)); }

// A null `name` leaves the instance name property out altogether, since the builder would refuse a
// null value. The function property is set either way, so a call without a name still has one
// property.
Ref<TAGExpandedFunctionCall> macroNamed(TAGPValuePtr name) {
    auto builder = TAGExpandedFunctionCallBuilder::builder();
    builder->addPropertyWithValue(TAGTypes::functionIdToValue("_c"), TAGExpandedFunctionCall::functionKey());
    if (name) builder->addPropertyWithValue(std::move(name), TAGExpandedFunctionCall::instanceNameKey());
    return builder->build();
}

// `refused` must raise the programmer-error exception with `reason`.
void expectRefused(const std::function<void()>& refused, const std::string& reason) {
    SCOPED_TRACE(reason);
    try {
        refused();
        // ADD_FAILURE records the failure without throwing, so the catch below does not see it. It
        // is reached only when `refused` returns normally.
        ADD_FAILURE() << "accepted";
    } catch (const platform::Exception& e) {
        // An exception of another type is not caught here and fails the test through gtest itself.
        // The name is compared as well as the reason, so a data error with the same wording would
        // not pass.
        EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
        EXPECT_EQ(e.reason(), reason);
    }
}

}  // namespace

TEST(TAGExpandedFunctionCallBuilder, BuildsCallsWithTheirOwnMaps) {
    auto builder = TAGExpandedFunctionCallBuilder::builder();
    EXPECT_TRUE(builder->propertiesMap().empty());
    EXPECT_FALSE(builder->pushAfterEvaluate());

    // Kept in variables so that the checks below can compare addresses. Two values with equal text
    // would not show whether the builder copied them.
    const TAGPValuePtr first = text("first"), second = text("second"), pushed = text("pushed");
    builder->addPropertyWithValue(first, "k");
    builder->addPropertyWithValue(second, "k");  // the later value replaces the earlier
    builder->addPropertyWithValue(TAGTypes::functionIdToValue("_e"), "function");
    builder->setPushAfterEvaluate(pushed);

    auto call = builder->build();
    // Three properties were added, but two of them share "k", so the map holds "k" and "function".
    // The push value is kept outside the map and does not count.
    EXPECT_EQ(call->properties().size(), 2u);
    EXPECT_EQ(call->propertyForKey("k").get(), second.get());  // the same value object, not a copy
    EXPECT_EQ(call->propertyForKey("function")->function_id(), "_e");
    EXPECT_EQ(call->pushAfterEvaluate().get(), pushed.get());

    // The builder goes on; what it built does not follow it, and a second
    // build is a new call.
    builder->addPropertyWithValue(text("later"), "other");
    // Changes the map of the first call only. The builder and the second call must still give
    // `second` for "k", which would fail if a map were shared in either direction.
    call->updateCacheablePropertyWithValue(text("static"), "k");
    auto again = builder->build();
    EXPECT_NE(again.get(), call.get());
    EXPECT_FALSE(call->propertyForKey("other"));
    EXPECT_EQ(again->propertyForKey("other")->string(), "later");
    EXPECT_EQ(again->propertyForKey("k").get(), second.get());
    EXPECT_EQ(builder->propertiesMap().at("k").get(), second.get());
}

TEST(TAGExpandedFunctionCallBuilder, RefusesANullValue) {
    auto builder = TAGExpandedFunctionCallBuilder::builder();
    expectRefused([&] { builder->addPropertyWithValue(nullptr, "arg0"); },
                  "TAGExpandedFunctionCallBuilder: the value of \"arg0\" must not be null");
    // The refusal comes before the map is touched, so no empty "arg0" entry stays behind.
    EXPECT_TRUE(builder->propertiesMap().empty());
}

TEST(TAGExpandedRuleBuilder, FillsTheSixListsInOrderWithTheSameCalls) {
    std::vector<Ref<TAGExpandedFunctionCall>> calls;
    // Seven separate calls for six lists: the first list gets two, which shows its order, and each
    // of the others gets one of its own. A call filed in the wrong list is then noticed by its
    // address.
    for (int i = 0; i < 7; ++i) calls.push_back(macroNamed(number(i)));

    auto builder = TAGExpandedRuleBuilder::builder();
    builder->addPositivePredicate(calls[0]);
    builder->addPositivePredicate(calls[1]);
    builder->addNegativePredicate(calls[2]);
    builder->addAddTag(calls[3]);
    builder->addRemoveTag(calls[4]);
    builder->addAddMacro(calls[5]);
    builder->addRemoveMacro(calls[6]);
    builder->addRemoveMacro(calls[0]);  // one call may sit in several lists
    auto rule = builder->build();

    // Pairs each list of the rule with the positions in `calls` it should hold, in the order they
    // were added. The last row is {6, 0} because call 6 was added before call 0 was used again; a
    // list sorted or stripped of shared calls would fail. The pointers lead into `rule`, which has
    // to outlive the table.
    const std::vector<std::pair<const TAGExpandedFunctionCalls*, std::vector<int>>> expected = {
        {&rule->positivePredicates(), {0, 1}},
        {&rule->negativePredicates(), {2}},
        {&rule->addTags(), {3}},
        {&rule->removeTags(), {4}},
        {&rule->addMacros(), {5}},
        {&rule->removeMacros(), {6, 0}},
    };
    for (std::size_t list = 0; list < expected.size(); ++list) {
        SCOPED_TRACE(list);
        const auto& [got, indexes] = expected[list];
        // Fatal on purpose: the loop below indexes `got` by the expected length and would read
        // past the end of a shorter list.
        ASSERT_EQ(got->size(), indexes.size());
        for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ((*got)[i].get(), calls[indexes[i]].get());
    }

    auto empty = TAGExpandedRuleBuilder::builder()->build();
    EXPECT_TRUE(empty->positivePredicates().empty() && empty->negativePredicates().empty() &&
                empty->addTags().empty() && empty->removeTags().empty() && empty->addMacros().empty() &&
                empty->removeMacros().empty());
}

TEST(TAGExpandedRuleBuilder, RefusesNullCallsAndAnyUseAfterBuild) {
    using Add = void (TAGExpandedRuleBuilder::*)(Ref<TAGExpandedFunctionCall>);
    // Pointers to the six add methods, so that each one goes through the same sequence of
    // refusals. An add method that is new to the builder needs a row here to be covered.
    const Add adders[] = {&TAGExpandedRuleBuilder::addPositivePredicate,
                          &TAGExpandedRuleBuilder::addNegativePredicate,
                          &TAGExpandedRuleBuilder::addAddTag,
                          &TAGExpandedRuleBuilder::addRemoveTag,
                          &TAGExpandedRuleBuilder::addAddMacro,
                          &TAGExpandedRuleBuilder::addRemoveMacro};
    auto call = macroNamed(text("m"));
    for (Add add : adders) {
        auto builder = TAGExpandedRuleBuilder::builder();
        // A refused null does not close the builder: the same builder accepts a real call and
        // builds right after this.
        expectRefused([&] { ((*builder).*add)(nullptr); }, "TAGExpandedRuleBuilder: a rule's call must not be null");

        // The built rule holds the builder's lists: a later add would change
        // a rule the runtime may already be reading.
        ((*builder).*add)(call);
        auto rule = builder->build();
        expectRefused([&] { ((*builder).*add)(call); }, "TAGExpandedRuleBuilder: the rule is already built");
        expectRefused([&] { builder->build(); }, "TAGExpandedRuleBuilder: the rule is already built");
        const std::size_t total = rule->positivePredicates().size() + rule->negativePredicates().size() +
                                  rule->addTags().size() + rule->removeTags().size() + rule->addMacros().size() +
                                  rule->removeMacros().size();
        // One call in all six lists together: neither the null refused before the build nor the
        // call refused after it has left an entry.
        EXPECT_EQ(total, 1u);
    }
}

TEST(TAGExpandedResourceBuilder, FilesMacrosByTheirNamesStringFormAndKeepsRules) {
    auto builder = TAGExpandedResourceBuilder::builder();
    auto empty = TAGExpandedResourceBuilder::builder()->build();
    EXPECT_EQ(empty->version(), "");
    EXPECT_EQ(empty->resourceFormatVersion(), 0);
    EXPECT_TRUE(empty->rules().empty());
    EXPECT_TRUE(empty->allMacros().empty());

    struct Case {
        TAGPValuePtr name;
        std::string filedUnder;
    };
    // Each row gives a macro's name value and the string it should be filed under. "page" appears
    // twice, with another name in between, to show that equal names share one list.
    const std::vector<Case> cases = {
        {text("page"), "page"},
        {number(42), "42"},  // a number names the macro by its string form
        {text("page"), "page"},
        {nullptr, ""},  // no name: the default string
    };
    std::vector<Ref<TAGExpandedFunctionCall>> macros;
    for (const auto& c : cases) {
        macros.push_back(macroNamed(c.name));
        builder->addMacro(macros.back());
    }
    // Both rules are empty and differ only by address, which is enough to check their order below.
    auto first = TAGExpandedRuleBuilder::builder()->build();
    auto second = TAGExpandedRuleBuilder::builder()->build();
    builder->addRule(first);
    builder->addRule(second);
    builder->setVersion("14");
    // A negative format version is stored as given, with no range check or clamping.
    builder->setResourceFormatVersion(-3);
    auto resource = builder->build();

    // Four macros but three names, "page", "42" and the empty string, so the count is of names and
    // not of macros.
    EXPECT_EQ(resource->allMacros().size(), 3u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].filedUnder);
        const auto& filed = resource->macrosByName(cases[i].filedUnder);
        EXPECT_NE(std::find(filed.begin(), filed.end(), macros[i]), filed.end());
    }
    const auto& pages = resource->macrosByName("page");
    // Fatal, because the next two lines index the list. Macros 0 and 2 are the two called "page".
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].get(), macros[0].get());  // in the order added
    EXPECT_EQ(pages[1].get(), macros[2].get());
    ASSERT_EQ(resource->rules().size(), 2u);
    EXPECT_EQ(resource->rules()[0].get(), first.get());
    EXPECT_EQ(resource->rules()[1].get(), second.get());
    EXPECT_EQ(resource->version(), "14");
    EXPECT_EQ(resource->resourceFormatVersion(), -3);
}

TEST(TAGExpandedResourceBuilder, RefusesNullsAndAnyUseAfterBuild) {
    auto builder = TAGExpandedResourceBuilder::builder();
    // Both null refusals happen before the build and leave the builder open, as the macro added
    // after them shows.
    expectRefused([&] { builder->addRule(nullptr); }, "TAGExpandedResourceBuilder: a rule must not be null");
    expectRefused([&] { builder->addMacro(nullptr); }, "TAGExpandedResourceBuilder: a macro must not be null");
    builder->addMacro(macroNamed(text("m")));
    auto resource = builder->build();

    // Each operation is paired with the name that its refusal message must contain. The arguments
    // are valid in themselves, so the finished build is the only reason left to refuse them. The
    // blocks capture the builder by reference and are run inside this test only.
    const std::vector<std::pair<std::string, std::function<void()>>> afterBuild = {
        {"addRule", [&] { builder->addRule(TAGExpandedRuleBuilder::builder()->build()); }},
        {"addMacro", [&] { builder->addMacro(macroNamed(text("m"))); }},
        {"setVersion", [&] { builder->setVersion("2"); }},
        {"setResourceFormatVersion", [&] { builder->setResourceFormatVersion(2); }},
        {"build", [&] { builder->build(); }},
    };
    for (const auto& [operation, call] : afterBuild)
        expectRefused(call, "TAGExpandedResourceBuilder: " + operation + " after the resource is built");
    // The built resource is untouched by the refused calls.
    EXPECT_EQ(resource->macrosByName("m").size(), 1u);
    // The defaults are still in place, so the refused setters and the refused rule did not reach
    // the resource through state shared with the builder.
    EXPECT_TRUE(resource->rules().empty());
    EXPECT_EQ(resource->version(), "");
    EXPECT_EQ(resource->resourceFormatVersion(), 0);
}

}  // namespace tag_expanded_resource_builder_test_cpp
