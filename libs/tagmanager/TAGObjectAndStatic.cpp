#include "tagmanager/TAGObjectAndStatic.h"

platform::Ref<TAGObjectAndStatic> TAGObjectAndStatic::objectWithObject(platform::Ref<platform::Object> object,
                                                                       bool isStatic) {
    return platform::Ref<TAGObjectAndStatic>::adopt(new TAGObjectAndStatic(std::move(object), isStatic));
}

platform::Ref<TAGBooleanAndStatic> TAGBooleanAndStatic::booleanWithBoolean(platform::Ref<TAGBoolean> boolean,
                                                                           bool isStatic) {
    return platform::Ref<TAGBooleanAndStatic>::adopt(new TAGBooleanAndStatic(std::move(boolean), isStatic));
}

platform::Ref<TAGBooleanAndStatic> TAGBooleanAndStatic::booleanWithBool(bool value, bool isStatic) {
    return booleanWithBoolean(value ? TAGBoolean::yes() : TAGBoolean::no(), isStatic);
}

platform::Ref<TAGPValueAndStatic> TAGPValueAndStatic::valueWithValue(
    std::shared_ptr<const tagmanager::TAGPValue> value, bool isStatic) {
    return platform::Ref<TAGPValueAndStatic>::adopt(new TAGPValueAndStatic(std::move(value), isStatic));
}

platform::Ref<TAGSetAndStatic> TAGSetAndStatic::setWithSet(TAGObjectSet set, bool isStatic) {
    return platform::Ref<TAGSetAndStatic>::adopt(new TAGSetAndStatic(std::move(set), isStatic));
}
