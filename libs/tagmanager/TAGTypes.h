// Conversions between the two forms of a rule-engine value: objects
// (TAGString, TAGNumber, TAGBoolean, TAGArray, TAGDictionary), which the data
// layer holds and handlers compute, and TAGPValue messages, which a container
// stores; and from either to a string, number, integer, double or boolean.
//
//   auto s = TAGTypes::valueToString(value);
//   if (s == TAGTypes::defaultString()) ...     // the conversion failed
//
// Nothing here throws. A failed conversion is logged as an error and answered
// with a shared default object, which callers recognise by identity: a real
// empty string or zero is a different object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/proto/TAGPMessages.h"
#include "tagmanager/util/TAGBoolean.h"
#include "tagmanager/util/TAGObjects.h"

using TAGPValuePtr = std::shared_ptr<const tagmanager::TAGPValue>;

// A zero that is an object of its own: every instance reads as the signed
// 32-bit integer 0 in every form, yet no two are the same object, so each
// failure default is recognisable.
class TAGDistinctZero : public TAGNumber {
public:
    // A new instance on every call.
    static TAGDistinctZero* distinctZero();
};

// A container value carried where an object is expected; objectToValue hands
// the value back unchanged.
class TAGPValueObject : public platform::Object {
public:
    static TAGPValueObject* objectWithValue(TAGPValuePtr value);
    const TAGPValuePtr& value() const { return _value; }
    std::string description() const override;

private:
    TAGPValuePtr _value;
};

class TAGTypes {
public:
    // The shared defaults; see the header comment.
    static platform::Object* defaultObject() { return nullptr; }
    static TAGString* defaultString();
    static TAGNumber* defaultNumber();
    static TAGNumber* defaultInt64();
    static TAGNumber* defaultDouble();
    static TAGBoolean* defaultBoolean();
    static TAGArray* defaultList();
    static TAGDictionary* defaultMap();
    // A value of type STRING holding "".
    static const TAGPValuePtr& defaultValue();

    // Never null: null gives defaultString().
    static TAGString* objectToString(const platform::Object* object);
    static TAGNumber* objectToNumber(const platform::Object* object);
    static TAGNumber* objectToInt64(const platform::Object* object);
    static TAGNumber* objectToDouble(const platform::Object* object);
    static TAGBoolean* objectToBoolean(const platform::Object* object);

    // valueToObject, then the object conversion of the same name.
    static TAGString* valueToString(const TAGPValuePtr& value);
    static TAGNumber* valueToNumber(const TAGPValuePtr& value);
    static TAGNumber* valueToInt64(const TAGPValuePtr& value);
    static TAGNumber* valueToDouble(const TAGPValuePtr& value);
    static TAGBoolean* valueToBoolean(const TAGPValuePtr& value);

    // defaultValue() for anything that has no value form. Both conversions
    // check the evaluation budget open on this thread as they go, and fail
    // once it is spent.
    static TAGPValuePtr objectToValue(const platform::Object* object);
    // Null when the value has no object form.
    static platform::Object* valueToObject(const TAGPValuePtr& value);

    static TAGPValuePtr functionIdToValue(const std::string& functionId);
    static TAGPValuePtr macroReferenceToValue(const std::string& macroName);
    static TAGPValuePtr macroReferenceToValue(const std::string& macroName, const std::vector<int>& escapings);
    // At least one token.
    static TAGPValuePtr templateToValue(const std::vector<TAGPValuePtr>& tokens);

    // A number of a floating / an integral kind.
    static bool isDoubleableNumber(const platform::Object* object);
    static bool isInt64ableNumber(const platform::Object* object);
    // 0, logged, for anything but a number.
    static double getDouble(const platform::Object* object);
    static std::int64_t getInt64(const platform::Object* object);

    static TAGNumber* parseNumber(const std::string& text);
    static TAGNumber* parseInt64(const std::string& text);
    static TAGNumber* parseDouble(const std::string& text);
    static TAGBoolean* parseBoolean(const std::string& text);
    // Leading white space, then a whole decimal integer or else a whole
    // decimal double; null for anything else.
    static TAGNumber* numberWithString(const std::string& text);

    TAGTypes() = delete;
};
