// Default containers shipped as JSON or property-list files (a flat map of
// macro names to constant values) turned into expanded resources of constant
// macros, so the runtime serves them like a downloaded container.
//
//   auto resource = TAGSerialization::expandResourceFromData(jsonBytes);
//   auto value = platform::propertyListFromData(bytes);
//   auto fromPlist = TAGSerialization::expandedResourceFromDeserializedObject(value ? &*value : nullptr);
#pragma once

#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "tagmanager/TAGExpandedResource.h"

// Named exception of a default container holding a list, a null, data or a date.
inline constexpr const char* kTAGNotSupportedException = "NotSupportedException";

class TAGSerialization {
public:
    // No macros for anything but a map; throws kTAGNotSupportedException.
    // Null, with the limits table's line, for a map whose values nest deeper
    // than a container's may (TAGLimits::kValueNesting) or that has more
    // entries than a container has macros.
    static TAGExpandedResource* expandedResourceFromDeserializedObject(const platform::Value* object);
    // JSON, a top-level fragment allowed; bytes that do not parse give a
    // resource without macros.
    static TAGExpandedResource* expandResourceFromData(const platform::Data& json);

    static TAGPValuePtr deserializedObjectToValue(const platform::Value* object);
    // Maps, booleans, numbers and strings; null for no object.
    static platform::Object* deserializedObjectToObject(const platform::Value* object);

    TAGSerialization() = delete;
};
