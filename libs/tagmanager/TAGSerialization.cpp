/*
 * Turns a default container, given as JSON bytes or as an already parsed value, into an expanded
 * resource with one constant macro for each top-level entry. The parsed value is first measured
 * for depth, then converted to objects and, through TAGTypes, to a single map message, whose
 * entries are wrapped one by one as function calls. The depth check has to come before the
 * conversion, because the conversion recurses once per nested map.
 */
#include "tagmanager/TAGSerialization.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "tagmanager/TAGExpandedResourceBuilder.h"
#include "tagmanager/util/TAGBoolean.h"
#include "tagmanager/util/TAGLimits.h"

using platform::Ref;
using platform::Value;

namespace {

const char* typeName(Value::Type type) {
    switch (type) {
        case Value::Type::Null: return "Null";
        case Value::Type::Data: return "Data";
        case Value::Type::Date: return "Date";
        case Value::Type::Array: return "Array";
        default: return "Value";
    }
}

}  // namespace

platform::Object* TAGSerialization::deserializedObjectToObject(const Value* object) {
    if (!object) return nullptr;
    switch (object->type()) {
        case Value::Type::Dictionary: {
            auto map = TAGDictionary::dictionary();
            for (const auto& [key, item] : object->dictionaryValue())
                map->setObject(deserializedObjectToObject(&item), key);
            return map;
        }
        case Value::Type::Boolean: return TAGBoolean::booleanWithBool(object->boolValue());
        case Value::Type::Integer: return TAGNumber::numberWithLongLong(object->integerValue());
        case Value::Type::Real: return TAGNumber::numberWithDouble(object->realValue());
        case Value::Type::String: return TAGString::stringWithString(object->stringValue());
        default:
            // Thrown from whatever depth the recursion has reached, so a single null or list
            // inside a nested map rejects the whole input rather than dropping one entry.
            throw platform::Exception(kTAGNotSupportedException,
                                      std::string("Type ") + typeName(object->type()) + " is not supported");
    }
}

TAGPValuePtr TAGSerialization::deserializedObjectToValue(const Value* object) {
    return TAGTypes::objectToValue(deserializedObjectToObject(object));
}

namespace {

// How many levels the deepest value of a map holds: its own, its string
// included, as a container's values count them ({"a": "x"} two).
std::size_t deepestEntry(const Value& map) {
    // The outer map itself is not counted: {"m": {"a": ["x"]}} visits the inner map at 1, the list
    // at 2 and "x" at 3, giving 3. An empty map gives 0.
    std::size_t deepest = 0;
    // An explicit stack instead of recursion, so that input nested far too deep can be measured
    // without exhausting the call stack.
    std::vector<std::pair<const Value*, std::size_t>> pending;  // a value, its level
    for (const auto& [key, item] : map.dictionaryValue()) pending.emplace_back(&item, 1);
    while (!pending.empty()) {
        const auto [value, level] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, level);
        if (value->isDictionary())
            for (const auto& [key, item] : value->dictionaryValue()) pending.emplace_back(&item, level + 1);
        else if (value->isArray())
            for (const Value& item : value->arrayValue()) pending.emplace_back(&item, level + 1);
    }
    return deepest;
}

}  // namespace

TAGExpandedResource* TAGSerialization::expandedResourceFromDeserializedObject(const Value* object) {
    // The file's values nest no deeper than a served container's may.
    if (object && object->isDictionary() &&
        !TAGLimits::within("Default container", TAGLimits::kValueNesting, deepestEntry(*object)))
        return nullptr;
    // A lone string or number, or the shared default that a null object yields, has no map
    // entries, so the loop below adds nothing and the resource has no macros.
    const TAGPValuePtr value = deserializedObjectToValue(object);
    auto resource = TAGExpandedResourceBuilder::builder();
    // Each entry is a macro: a file of too many is no container.
    if (!TAGLimits::within("Default container", TAGLimits::kMacros,
                           static_cast<std::size_t>(std::min(value->map_key_size(), value->map_value_size()))))
        return nullptr;
    const auto function = TAGTypes::functionIdToValue("_c");
    // Keys and values are parallel lists, paired by index.
    for (int i = 0; i < value->map_value_size() && i < value->map_key_size(); ++i) {
        auto call = TAGExpandedFunctionCallBuilder::builder();
        call->addPropertyWithValue(std::make_shared<const tagmanager::TAGPValue>(value->map_key(i)),
                                   TAGExpandedFunctionCall::instanceNameKey());
        call->addPropertyWithValue(function, TAGExpandedFunctionCall::functionKey());
        call->addPropertyWithValue(std::make_shared<const tagmanager::TAGPValue>(value->map_value(i)), "value");
        resource->addMacro(call->build());
    }
    // leak() gives up the Ref's hold without releasing it, and autorelease takes that hold over.
    return platform::autorelease(resource->build().leak());
}

TAGExpandedResource* TAGSerialization::expandResourceFromData(const platform::Data& json) {
    auto parsed = platform::jsonParse(json);
    // The pointer reaches into the local `parsed`, which lives until the call has returned.
    return expandedResourceFromDeserializedObject(parsed ? &*parsed : nullptr);
}
