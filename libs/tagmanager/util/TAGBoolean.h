// A boolean as an object, for the rule engine's values; true and false each
// have one shared instance.
//
//   TAGBoolean::yes()->boolValue();            // true
//   TAGBoolean::booleanWithString("TRUE");     // the shared true; null for "yes"
#pragma once

#include <string>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"

class TAGBoolean : public platform::Object, public platform::Coding {
public:
    static TAGBoolean* yes();
    static TAGBoolean* no();
    static TAGBoolean* booleanWithBool(bool value);
    // "true" or "false" in any case; null for anything else.
    static TAGBoolean* booleanWithString(const std::string& text);

    bool boolValue() const { return _boolValue; }
    void setBoolValue(bool value) { _boolValue = value; }

    std::string description() const override { return _boolValue ? "true" : "false"; }
    // Any TAGBoolean of the same value.
    bool isEqual(const platform::Object* other) const override;
    std::size_t hash() const override { return _boolValue ? 123 : 838; }
    platform::Object* copy() const override;

    // Archived as a boolean under "value".
    std::string classNameForCoder() const override { return "TAGBoolean"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    // Registers the class with the keyed archive reader. Main thread.
    static void registerCoding();

private:
    bool _boolValue = false;
};
