// A result of rule or macro evaluation paired with whether it is static: a
// static result depends only on the resource and on cacheable handlers, so it
// cannot change for the life of its runtime and may be cached.
//
//   auto held = TAGBooleanAndStatic::booleanWithBool(false, true);  // the shared false
//   auto failed = TAGBooleanAndStatic::booleanWithBoolean(nullptr, false);  // a failing rule
#pragma once

#include <memory>
#include <set>

#include "platform/foundation/Object.h"
#include "tagmanager/proto/TAGPMessages.h"
#include "tagmanager/util/TAGBoolean.h"

// Both fields are fixed at creation.
class TAGObjectAndStatic : public platform::Object {
    friend platform::Construction;

public:
    static TAGObjectAndStatic* objectWithObject(platform::Ref<platform::Object> object, bool isStatic);

    const platform::Ref<platform::Object>& object() const { return _object; }
    bool isStatic() const { return _isStatic; }

protected:
    TAGObjectAndStatic(platform::Ref<platform::Object> object, bool isStatic)
        : _object(std::move(object)), _isStatic(isStatic) {}

private:
    const platform::Ref<platform::Object> _object;
    const bool _isStatic;
};

// The object is a TAGBoolean, or null for a rule that fails.
class TAGBooleanAndStatic : public TAGObjectAndStatic {
    friend platform::Construction;

public:
    static TAGBooleanAndStatic* booleanWithBoolean(platform::Ref<TAGBoolean> boolean, bool isStatic);
    // The shared TAGBoolean of `value`, never null.
    static TAGBooleanAndStatic* booleanWithBool(bool value, bool isStatic);

    TAGBoolean* boolean() const { return static_cast<TAGBoolean*>(object().get()); }

private:
    using TAGObjectAndStatic::TAGObjectAndStatic;
};

// A container value. Values are protobuf messages, not platform objects, so
// this holder keeps the value itself (shared, never changed) and its object()
// is null; identity is the value's address.
class TAGPValueAndStatic : public TAGObjectAndStatic {
    friend platform::Construction;

public:
    static TAGPValueAndStatic* valueWithValue(std::shared_ptr<const tagmanager::TAGPValue> value, bool isStatic);

    const std::shared_ptr<const tagmanager::TAGPValue>& value() const { return _value; }

private:
    TAGPValueAndStatic(std::shared_ptr<const tagmanager::TAGPValue> value, bool isStatic)
        : TAGObjectAndStatic(nullptr, isStatic), _value(std::move(value)) {}

    const std::shared_ptr<const tagmanager::TAGPValue> _value;
};

// Orders objects by identity, so a set holds each object once whatever its
// isEqual says.
struct TAGIdentityLess {
    bool operator()(const platform::Ref<platform::Object>& a, const platform::Ref<platform::Object>& b) const {
        return a.get() < b.get();
    }
};
using TAGObjectSet = std::set<platform::Ref<platform::Object>, TAGIdentityLess>;

// A set of objects (the tags or macros a rule adds, say).
class TAGSetAndStatic : public TAGObjectAndStatic {
    friend platform::Construction;

public:
    static TAGSetAndStatic* setWithSet(TAGObjectSet set, bool isStatic);

    const TAGObjectSet& set() const { return _set; }

private:
    TAGSetAndStatic(TAGObjectSet set, bool isStatic) : TAGObjectAndStatic(nullptr, isStatic), _set(std::move(set)) {}

    const TAGObjectSet _set;
};
