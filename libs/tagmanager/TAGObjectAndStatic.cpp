/*
 * Factories that pair an evaluation result with its static flag and return the pair autoreleased,
 * so a caller that keeps one must hold a reference of its own.
 */
#include "tagmanager/TAGObjectAndStatic.h"

TAGObjectAndStatic* TAGObjectAndStatic::objectWithObject(platform::Ref<platform::Object> object, bool isStatic) {
    return platform::makeAutoreleased<TAGObjectAndStatic>(std::move(object), isStatic);
}

TAGBooleanAndStatic* TAGBooleanAndStatic::booleanWithBoolean(platform::Ref<TAGBoolean> boolean, bool isStatic) {
    return platform::makeAutoreleased<TAGBooleanAndStatic>(std::move(boolean), isStatic);
}

TAGBooleanAndStatic* TAGBooleanAndStatic::booleanWithBool(bool value, bool isStatic) {
    return booleanWithBoolean(value ? TAGBoolean::yes() : TAGBoolean::no(), isStatic);
}

TAGPValueAndStatic* TAGPValueAndStatic::valueWithValue(std::shared_ptr<const tagmanager::TAGPValue> value,
                                                       bool isStatic) {
    return platform::makeAutoreleased<TAGPValueAndStatic>(std::move(value), isStatic);
}

TAGSetAndStatic* TAGSetAndStatic::setWithSet(TAGObjectSet set, bool isStatic) {
    // The set arrives by value and is moved on, so a caller that passes a temporary pays for no
    // copy.
    return platform::makeAutoreleased<TAGSetAndStatic>(std::move(set), isStatic);
}
