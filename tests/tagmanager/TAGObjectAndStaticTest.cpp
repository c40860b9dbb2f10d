/*
 * Checks that the holders pairing a value with an isStatic flag give back the very object and flag
 * they were made with.
 */
#include "tagmanager/TAGObjectAndStatic.h"

#include <gtest/gtest.h>

#include <memory>

namespace tag_object_and_static_test_cpp {

using platform::Ref;

namespace {

TEST(TAGObjectAndStatic, BooleansHoldTheSharedValuesAndAFailingRuleHoldsNone) {
    for (bool isStatic : {false, true}) {
        Ref<TAGBooleanAndStatic> no = TAGBooleanAndStatic::booleanWithBool(false, isStatic);
        // Compared by address: both flags must lead to the one shared no object, and likewise for
        // yes.
        EXPECT_EQ(no->boolean(), TAGBoolean::no());
        EXPECT_EQ(no->object().get(), TAGBoolean::no());
        EXPECT_EQ(no->isStatic(), isStatic);
        EXPECT_EQ(TAGBooleanAndStatic::booleanWithBool(true, isStatic)->boolean(), TAGBoolean::yes());
        // A null boolean marks the failed rule while the flag is kept, so callers have to check
        // boolean() before using it.
        Ref<TAGBooleanAndStatic> failed = TAGBooleanAndStatic::booleanWithBoolean(nullptr, isStatic);
        EXPECT_EQ(failed->boolean(), nullptr);
        EXPECT_EQ(failed->isStatic(), isStatic);
    }
}

TEST(TAGObjectAndStatic, ValuesSetsAndObjectsKeepWhatTheyWereGiven) {
    auto value = std::make_shared<tagmanager::TAGPValue>();
    value->set_string("x");
    Ref<TAGPValueAndStatic> heldValue = TAGPValueAndStatic::valueWithValue(value, true);
    EXPECT_EQ(heldValue->value().get(), value.get());
    EXPECT_TRUE(heldValue->isStatic());

    Ref<TAGBoolean> first = TAGBoolean::booleanWithBool(true);
    Ref<TAGBoolean> second = TAGBoolean::booleanWithBool(true);  // equal, but another object
    Ref<TAGSetAndStatic> set = TAGSetAndStatic::setWithSet({first, second, first}, false);
    // Three entries leave two members: the repeated first collapses, but second stays despite its
    // equal value, so members are told apart by identity.
    EXPECT_EQ(set->set().size(), 2u);
    EXPECT_TRUE(set->set().count(second));
    EXPECT_FALSE(set->isStatic());

    Ref<TAGObjectAndStatic> object = TAGObjectAndStatic::objectWithObject(first, true);
    EXPECT_EQ(object->object().get(), first.get());
    EXPECT_TRUE(object->isStatic());
}

}  // namespace

}  // namespace tag_object_and_static_test_cpp
