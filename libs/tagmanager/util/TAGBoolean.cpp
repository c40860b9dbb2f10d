/*
 * Boxes a boolean as an object that can be compared, copied and archived. Only yes() and no() hand
 * out the shared instances; the other factories, copying and decoding make a new object each time,
 * so compare with isEqual or boolValue, not by address.
 */
#include "tagmanager/util/TAGBoolean.h"

#include <strings.h>

namespace {

platform::Ref<TAGBoolean> made(bool value) {
    auto boolean = platform::make<TAGBoolean>();
    boolean->setBoolValue(value);
    return boolean;
}

}  // namespace

namespace {

// The shared instances live for the whole run.
platform::SharedInstance<TAGBoolean> gYes;
platform::SharedInstance<TAGBoolean> gNo;

}  // namespace

// Every caller gets the same object, so setBoolValue on it would change the value for all of them.
TAGBoolean* TAGBoolean::yes() {
    return gYes.get([](TAGBoolean& b) {
        b.setBoolValue(true);
        return true;
    });
}

TAGBoolean* TAGBoolean::no() {
    return gNo.get([](TAGBoolean& b) {
        b.setBoolValue(false);
        return true;
    });
}

// leak() gives up the new object's reference and the autorelease pool takes it over; a caller that
// keeps the object must retain it.
TAGBoolean* TAGBoolean::booleanWithBool(bool value) { return platform::autorelease(made(value).leak()); }

TAGBoolean* TAGBoolean::booleanWithString(const std::string& text) {
    // strcasecmp stops at the first NUL, so the size check turns away text that has more
    // characters after one.
    if (strcasecmp(text.c_str(), "true") == 0 && text.size() == 4) return booleanWithBool(true);
    if (strcasecmp(text.c_str(), "false") == 0 && text.size() == 5) return booleanWithBool(false);
    return nullptr;
}

// A null or an object of another class fails the cast and compares unequal.
bool TAGBoolean::isEqual(const platform::Object* other) const {
    const auto* boolean = dynamic_cast<const TAGBoolean*>(other);
    return boolean && boolean->_boolValue == _boolValue;
}

// The caller owns the reference returned.
platform::Object* TAGBoolean::copy() const { return made(_boolValue).leak(); }

void TAGBoolean::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeValue(platform::Value(_boolValue), "value");
}

void TAGBoolean::registerCoding() {
    platform::registerCodingClass("TAGBoolean",
                                  [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
                                      platform::Value value = coder.decodeValue("value");
                                      // Anything but a boolean fails the decoding instead of being
                                      // read as false.
                                      if (!value.isBoolean()) {
                                          coder.fail("TAGBoolean: no boolean under \"value\"");
                                          return nullptr;
                                      }
                                      return made(value.boolValue());
                                  });
}
