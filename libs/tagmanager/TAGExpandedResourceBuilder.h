// Builders of the expanded resource's objects: a function call from its
// properties, a rule from its six lists of calls, a resource from its rules
// and macros. The resource expander and the default containers make every
// call, rule and resource through them.
//
//   auto call = TAGExpandedFunctionCallBuilder::builder();
//   call->addPropertyWithValue(TAGTypes::functionIdToValue("_c"), TAGExpandedFunctionCall::functionKey());
//   auto resource = TAGExpandedResourceBuilder::builder();
//   resource->addMacro(call->build());
//   platform::Ref<TAGExpandedResource> built = resource->build();
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGExpandedResource.h"

// Reusable: every build gives a new call with its own copy of the map.
class TAGExpandedFunctionCallBuilder : public platform::Object {
public:
    static TAGExpandedFunctionCallBuilder* builder();

    const TAGExpandedFunctionCall::Properties& propertiesMap() const { return _propertiesMap; }
    // A later value for the same key replaces the earlier; a null value is a
    // programmer error.
    void addPropertyWithValue(TAGPValuePtr value, const std::string& key);
    const TAGPValuePtr& pushAfterEvaluate() const { return _pushAfterEvaluate; }
    void setPushAfterEvaluate(TAGPValuePtr value) { _pushAfterEvaluate = std::move(value); }

    platform::Ref<TAGExpandedFunctionCall> build() const;

private:
    TAGExpandedFunctionCall::Properties _propertiesMap;
    TAGPValuePtr _pushAfterEvaluate;
};

// One-shot: build hands the lists over to the rule rather than copying them,
// so the builder refuses further calls once it has built. A null call is a
// programmer error.
class TAGExpandedRuleBuilder : public platform::Object {
public:
    static TAGExpandedRuleBuilder* builder();

    void addPositivePredicate(platform::Ref<TAGExpandedFunctionCall> call);
    void addNegativePredicate(platform::Ref<TAGExpandedFunctionCall> call);
    void addAddTag(platform::Ref<TAGExpandedFunctionCall> call);
    void addRemoveTag(platform::Ref<TAGExpandedFunctionCall> call);
    void addAddMacro(platform::Ref<TAGExpandedFunctionCall> call);
    void addRemoveMacro(platform::Ref<TAGExpandedFunctionCall> call);

    platform::Ref<TAGExpandedRule> build();

private:
    void append(TAGExpandedFunctionCalls TAGExpandedRule::*list, platform::Ref<TAGExpandedFunctionCall> call);

    platform::Ref<TAGExpandedRule> _rule;  // null once built
};

// One-shot like the rule builder. A macro is filed under the string form of
// its "instance_name"; null rules and calls are programmer errors.
class TAGExpandedResourceBuilder : public platform::Object {
public:
    static TAGExpandedResourceBuilder* builder();

    void addRule(platform::Ref<TAGExpandedRule> rule);
    void addMacro(platform::Ref<TAGExpandedFunctionCall> macro);
    // "" and 0 until set.
    void setVersion(std::string version);
    void setResourceFormatVersion(std::int32_t format);

    platform::Ref<TAGExpandedResource> build();

private:
    TAGExpandedResource& unbuilt(const char* operation);

    platform::Ref<TAGExpandedResource> _resource;  // null once built
};
