/*
 * Fills the call, rule and resource objects, whose fields are private, through builders declared
 * as their friends. Calls are built first from a property map, then go into a rule's lists or the
 * resource's macro table, and finished rules go into the resource. The rule and resource builders
 * write straight into the object they will return and give it up in build, so a null reference
 * doubles as the built state. The call builder copies its map instead and can build again.
 */
#include "tagmanager/TAGExpandedResourceBuilder.h"

#include <utility>

#include "platform/foundation/Exception.h"

using platform::Ref;

// ---- TAGExpandedFunctionCallBuilder

TAGExpandedFunctionCallBuilder* TAGExpandedFunctionCallBuilder::builder() {
    return platform::makeAutoreleased<TAGExpandedFunctionCallBuilder>();
}

void TAGExpandedFunctionCallBuilder::addPropertyWithValue(TAGPValuePtr value, const std::string& key) {
    if (!value)
        platform::assertionFailure("TAGExpandedFunctionCallBuilder: the value of \"" + key + "\" must not be null");
    _propertiesMap[key] = std::move(value);
}

Ref<TAGExpandedFunctionCall> TAGExpandedFunctionCallBuilder::build() const {
    auto call = platform::make<TAGExpandedFunctionCall>();
    // The map is copied but the values stay shared through their pointers, so adding a property to
    // the builder later, or replacing one in the built call, leaves the other's map unchanged.
    call->_properties = _propertiesMap;
    call->_pushAfterEvaluate = _pushAfterEvaluate;
    return call;
}

// ---- TAGExpandedRuleBuilder

TAGExpandedRuleBuilder* TAGExpandedRuleBuilder::builder() {
    auto* builder = platform::makeAutoreleased<TAGExpandedRuleBuilder>();
    builder->_rule = platform::make<TAGExpandedRule>();
    return builder;
}

// Takes the target list as a pointer to member, so the six adders share both checks and differ
// only in the field they name. Calls keep the order in which they were added.
void TAGExpandedRuleBuilder::append(TAGExpandedFunctionCalls TAGExpandedRule::*list,
                                    Ref<TAGExpandedFunctionCall> call) {
    if (!_rule) platform::assertionFailure("TAGExpandedRuleBuilder: the rule is already built");
    if (!call) platform::assertionFailure("TAGExpandedRuleBuilder: a rule's call must not be null");
    ((*_rule).*list).push_back(std::move(call));
}

void TAGExpandedRuleBuilder::addPositivePredicate(Ref<TAGExpandedFunctionCall> call) {
    append(&TAGExpandedRule::_positivePredicates, std::move(call));
}
void TAGExpandedRuleBuilder::addNegativePredicate(Ref<TAGExpandedFunctionCall> call) {
    append(&TAGExpandedRule::_negativePredicates, std::move(call));
}
void TAGExpandedRuleBuilder::addAddTag(Ref<TAGExpandedFunctionCall> call) {
    append(&TAGExpandedRule::_addTags, std::move(call));
}
void TAGExpandedRuleBuilder::addRemoveTag(Ref<TAGExpandedFunctionCall> call) {
    append(&TAGExpandedRule::_removeTags, std::move(call));
}
void TAGExpandedRuleBuilder::addAddMacro(Ref<TAGExpandedFunctionCall> call) {
    append(&TAGExpandedRule::_addMacros, std::move(call));
}
void TAGExpandedRuleBuilder::addRemoveMacro(Ref<TAGExpandedFunctionCall> call) {
    append(&TAGExpandedRule::_removeMacros, std::move(call));
}

Ref<TAGExpandedRule> TAGExpandedRuleBuilder::build() {
    if (!_rule) platform::assertionFailure("TAGExpandedRuleBuilder: the rule is already built");
    // The exchange leaves null behind, which is the state that append and a second build test for.
    return std::exchange(_rule, nullptr);
}

// ---- TAGExpandedResourceBuilder

TAGExpandedResourceBuilder* TAGExpandedResourceBuilder::builder() {
    auto* builder = platform::makeAutoreleased<TAGExpandedResourceBuilder>();
    builder->_resource = platform::make<TAGExpandedResource>();
    return builder;
}

// Every adder, setter and build goes through this check; the operation's name completes the
// message, as in "addRule after the resource is built".
TAGExpandedResource& TAGExpandedResourceBuilder::unbuilt(const char* operation) {
    if (!_resource)
        platform::assertionFailure(std::string("TAGExpandedResourceBuilder: ") + operation +
                                   " after the resource is built");
    return *_resource;
}

void TAGExpandedResourceBuilder::addRule(Ref<TAGExpandedRule> rule) {
    TAGExpandedResource& resource = unbuilt("addRule");
    if (!rule) platform::assertionFailure("TAGExpandedResourceBuilder: a rule must not be null");
    resource._rules.push_back(std::move(rule));
}

void TAGExpandedResourceBuilder::addMacro(Ref<TAGExpandedFunctionCall> macro) {
    TAGExpandedResource& resource = unbuilt("addMacro");
    if (!macro) platform::assertionFailure("TAGExpandedResourceBuilder: a macro must not be null");
    // The name must be read before the call is moved away below. Calls of equal name gather in one
    // list in the order added; the first of a name creates that list.
    const std::string name =
        TAGTypes::valueToString(macro->propertyForKey(TAGExpandedFunctionCall::instanceNameKey()))->string();
    resource._macros[name].push_back(std::move(macro));
}

void TAGExpandedResourceBuilder::setVersion(std::string version) {
    unbuilt("setVersion")._version = std::move(version);
}

void TAGExpandedResourceBuilder::setResourceFormatVersion(std::int32_t format) {
    unbuilt("setResourceFormatVersion")._resourceFormatVersion = format;
}

Ref<TAGExpandedResource> TAGExpandedResourceBuilder::build() {
    // Called for its check alone; the returned reference is not needed.
    unbuilt("build");
    return std::exchange(_resource, nullptr);
}
