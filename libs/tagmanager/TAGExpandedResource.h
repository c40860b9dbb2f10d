// A container's rules expanded from the flat, index-linked tables of a
// TAGPResource into objects: every function call holds its properties by
// name, every rule its predicates, tags and macros. A malformed resource is
// refused with the exception named "InvalidResourceException". Calls, rules
// and resources are made through the builders in TAGExpandedResourceBuilder.h.
//
//   auto expanded = TAGResourceUtil::expandResource(resource);   // may throw
//   for (const auto& call : expanded->macrosByName("page")) ...
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGTypes.h"
#include "tagmanager/util/TAGLimits.h"

// Named exception of a resource that cannot be expanded.
inline constexpr const char* kTAGInvalidResourceException = "InvalidResourceException";

// One call of a tag, predicate or macro. Identity matters: a call is shared
// by the macro table and every rule that names it, and results are cached
// per call object.
class TAGExpandedFunctionCall : public platform::Object {
public:
    using Properties = std::map<std::string, TAGPValuePtr>;

    static const char* functionKey() { return "function"; }
    static const char* instanceNameKey() { return "instance_name"; }
    static const char* notDefaultMacroKey() { return "not_default_macro"; }

    // Every property but "push_after_evaluate".
    const Properties& properties() const { return _properties; }
    // Null when absent.
    TAGPValuePtr propertyForKey(const std::string& key) const;
    // Replaces one property in place (a static result the runtime keeps).
    void updateCacheablePropertyWithValue(TAGPValuePtr value, const std::string& key);
    // Pushed to the data layer after the call ran as a macro; may be null.
    const TAGPValuePtr& pushAfterEvaluate() const { return _pushAfterEvaluate; }
    // The keys' lengths plus the serialised values' lengths.
    std::size_t approximateByteSize() const;

    // A new call with its own properties map holding the same values.
    platform::Object* copy() const override;
    std::string description() const override;

private:
    friend class TAGExpandedFunctionCallBuilder;

    Properties _properties;
    TAGPValuePtr _pushAfterEvaluate;
};

using TAGExpandedFunctionCalls = std::vector<platform::Ref<TAGExpandedFunctionCall>>;

// Made by TAGExpandedRuleBuilder.
class TAGExpandedRule : public platform::Object {
public:
    const TAGExpandedFunctionCalls& positivePredicates() const { return _positivePredicates; }
    const TAGExpandedFunctionCalls& negativePredicates() const { return _negativePredicates; }
    const TAGExpandedFunctionCalls& addTags() const { return _addTags; }
    const TAGExpandedFunctionCalls& removeTags() const { return _removeTags; }
    const TAGExpandedFunctionCalls& addMacros() const { return _addMacros; }
    const TAGExpandedFunctionCalls& removeMacros() const { return _removeMacros; }

    std::string description() const override;

private:
    friend class TAGExpandedRuleBuilder;

    TAGExpandedFunctionCalls _positivePredicates;
    TAGExpandedFunctionCalls _negativePredicates;
    TAGExpandedFunctionCalls _addTags;
    TAGExpandedFunctionCalls _removeTags;
    TAGExpandedFunctionCalls _addMacros;
    TAGExpandedFunctionCalls _removeMacros;
};

// Made by TAGExpandedResourceBuilder.
class TAGExpandedResource : public platform::Object {
public:
    const std::vector<platform::Ref<TAGExpandedRule>>& rules() const { return _rules; }
    // Macro name -> its calls, in resource order.
    const std::map<std::string, TAGExpandedFunctionCalls>& allMacros() const { return _macros; }
    // Empty when there is no macro of that name.
    const TAGExpandedFunctionCalls& macrosByName(const std::string& name) const;
    const std::string& version() const { return _version; }
    std::int32_t resourceFormatVersion() const { return _resourceFormatVersion; }

    std::string description() const override;

private:
    friend class TAGExpandedResourceBuilder;

    std::vector<platform::Ref<TAGExpandedRule>> _rules;
    std::map<std::string, TAGExpandedFunctionCalls> _macros;
    std::string _version;
    std::int32_t _resourceFormatVersion = 0;
};

class TAGResourceUtil {
public:
    // Throws platform::Exception named kTAGInvalidResourceException, reason
    // "Resource is invalid"; the specific fault goes to the log as an error.
    static TAGExpandedResource* expandResource(const tagmanager::TAGPResource& resource);

    // A new value of the same type and escapings, with containsReferences
    // only when the source has it set.
    static tagmanager::TAGPValue valueBuilderBasedOnValue(const tagmanager::TAGPValue& value);
    // The value's served references (extension 101).
    static const tagmanager::TAGPServingValue& servingValue(const tagmanager::TAGPValue& value);

    // Logs `message` as an error and throws the invalid-resource exception.
    [[noreturn]] static void logAndThrow(const std::string& message);
    // Refuses the resource for being past `limit`, with the table's one line
    // (TAGLimits), and throws the invalid-resource exception; its details
    // name the limit under kRefusedLimit, so that whoever catches it adds no
    // line of its own.
    [[noreturn]] static void refuseAndThrow(const TAGLimit& limit, std::size_t actual);
    static constexpr const char* kRefusedLimit = "limit";

    // The resource as a log line names it: its version (cut as a line quotes
    // an input) and the sizes of its tables, never its contents, which may
    // be megabytes: 'version "12", 3 rules, 2 tags, 4 macros, 1 predicates,
    // 20 values, 1210 bytes'.
    static std::string summary(const tagmanager::TAGPResource& resource);

    // The deepest nesting of values a resource may have: deeper values could
    // not be read back as messages.
    static constexpr std::size_t kMaxValueNesting = TAGLimits::kValueNesting.value;
    // Whether the resource's tables are within the limits of rules, tags,
    // macros and predicates; one line when they are not (expandResource
    // then throws as refuseAndThrow does).
    static bool withinLimits(const tagmanager::TAGPResource& resource);

    TAGResourceUtil() = delete;
};
