/*
 * Checks how graph objects wrap dictionary values, answer messages by name, adopt protocols,
 * compare by id and start out as stories for posting. A wrapper is built over a plain dictionary,
 * nested dictionaries and arrays come back as wrappers of their own when read, and jsonValue()
 * turns the whole tree back into plain values. Messages such as "setFirstName:" and keyed reads
 * work on the same stored entries, so the tests write by one path and read by the other.
 */
#include "social/core/KTGraphObject.h"

#include "SocialTestSupport.h"
#include "social/core/KTUtility.h"

namespace kt_graph_object_test_cpp {

using platform::Value;

namespace {

// Builds a new value on each call, so the comparison of jsonValue() with reply() further down is
// made against a tree that no wrapper has touched. The friends array mixes a dictionary with the
// number 5 to cover both kinds of element.
Value reply() {
    return Value::Dictionary{{"id", "123"},
                             {"name", "Ann"},
                             {"location", Value::Dictionary{{"city", "Bern"}}},
                             {"friends", Value::Array{Value::Dictionary{{"id", "7"}}, 5}}};
}

TEST(KTGraphObjectTest, NestedValuesAreWrappedOnceWhenRead) {
    KTGraphObject* me = KTGraphObject::graphObjectWrappingDictionary(reply().dictionaryValue());
    EXPECT_EQ(me->count(), 4u);
    KTGraphObject* location = me->objectForKey("location").graphObject();
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->objectForKey("city").value(), Value("Bern"));
    EXPECT_EQ(me->objectForKey("location").graphObject(), location);  // the same wrapper again

    KTGraphObjectArray* friends = me->objectForKey("friends").graphArray();
    ASSERT_NE(friends, nullptr);
    KTGraphObject* first = friends->objectAtIndex(0).graphObject();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(friends->objectAtIndex(0).graphObject(), first);
    EXPECT_EQ(friends->objectAtIndex(1).value(), Value(5));
    EXPECT_EQ(friends->reverseObjectEnumerator()[0].value(), Value(5));
    // The array has two elements, so index 2 is the first one out of range; it throws, while a
    // missing key of an object reads as null.
    EXPECT_THROW(friends->objectAtIndex(2), platform::Exception);

    // The keys come out in alphabetical order, not in the order reply() lists them.
    EXPECT_EQ(me->keyEnumerator(), (std::vector<std::string>{"friends", "id", "location", "name"}));
    EXPECT_TRUE(me->objectForKey("absent").isNull());
    EXPECT_EQ(me->jsonValue(), reply());  // nothing lost by wrapping

    // Wrapping a wrapper gives the same object; other values stay as they are.
    EXPECT_EQ(KTGraphObject::graphObjectWrappingDictionary(me), me);
    EXPECT_EQ(KTGraphObject::graphObjectWrappingObject(KTGraphValue(me)).graphObject(), me);
    EXPECT_EQ(KTGraphObjectArray::graphObjectArrayWrappingArray(friends), friends);
    EXPECT_EQ(KTGraphObject::graphObjectWrappingObject(Value(3)).value(), Value(3));
}

TEST(KTGraphObjectTest, MessagesByName) {
    const struct {
        const char* selector;
        KTGraphObjectImplType type;
    } kinds[] = {
        {"name", KTGraphObjectImplTypeGetter},     {"anything", KTGraphObjectImplTypeGetter},
        {"setName:", KTGraphObjectImplTypeSetter}, {"setX:", KTGraphObjectImplTypeSetter},
        {"set:", KTGraphObjectImplTypeNone},       {"setName:forKey:", KTGraphObjectImplTypeNone},
        {"name:", KTGraphObjectImplTypeNone},
    };
    // The shape of the selector alone decides: no colon makes a getter, "set" plus at least one
    // character and a single closing colon makes a setter. "set:" has no property name left, and
    // "name:" takes an argument without being a setter.
    for (const auto& k : kinds) EXPECT_EQ(KTGraphObject::inferredImplTypeForSelector(k.selector), k.type) << k.selector;

    KTGraphObject* o = KTGraphObject::graphObject();
    // The object is still empty, so responding depends on the selector's form and not on the keys
    // present; reading such a key gives null.
    EXPECT_TRUE(o->respondsToSelector("anything"));
    EXPECT_TRUE(o->forwardInvocation("anything").isNull());
    // The key is the selector without "set" and the colon, its first letter in lower case:
    // "setFirstName:" stores under "firstName", "setX:" under "x".
    o->forwardInvocation("setFirstName:", Value("Ann"));
    o->forwardInvocation("setX:", Value(1));
    EXPECT_EQ(o->objectForKey("firstName").value(), Value("Ann"));
    EXPECT_EQ(o->forwardInvocation("x").value(), Value(1));
    EXPECT_FALSE(o->respondsToSelector("set:"));
    try {
        o->forwardInvocation("set:", Value(1));
        ADD_FAILURE() << "set: was understood";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::kInvalidArgumentException);
    }
}

TEST(KTGraphObjectTest, ProtocolsOfNamedAccessorsAreInferred) {
    // Each protocol points to the ones it adopts, so the adopted ones are declared first and live
    // as long as those that name them.
    const KTProtocol& base = KTGraphObjectProtocol();
    const KTProtocol user{"KTGraphUser", {"name", "setName:", "id"}, {}, {&base}};
    const KTProtocol place{"KTGraphPlace", {"location"}, {}, {&user}};
    const KTProtocol unrelated{"Unrelated", {"name"}, {}, {}};
    const KTProtocol withOptional{"WithOptional", {"name"}, {"title"}, {&base}};
    const KTProtocol withOddMethod{"WithOddMethod", {"name", "doThis:withThat:"}, {}, {&base}};
    const KTProtocol adoptsOdd{"AdoptsOdd", {"name"}, {}, {&base, &withOddMethod}};

    KTGraphObject* o = KTGraphObject::graphObject();
    EXPECT_TRUE(o->conformsToProtocol(base));
    EXPECT_TRUE(o->conformsToProtocol(user));
    // place reaches the base protocol through user, so adoption is followed over more than one
    // step.
    EXPECT_TRUE(o->conformsToProtocol(place));
    EXPECT_FALSE(o->conformsToProtocol(unrelated));
    // The accessors of unrelated could be inferred, yet the object does not conform, because this
    // protocol never leads to the base one.
    EXPECT_TRUE(KTGraphObject::isProtocolImplementationInferable(unrelated, false));
    EXPECT_FALSE(o->conformsToProtocol(withOptional));
    EXPECT_FALSE(o->conformsToProtocol(withOddMethod));
    // Its own method is a plain getter; the method with two arguments in an adopted protocol is
    // enough to rule it out.
    EXPECT_FALSE(o->conformsToProtocol(adoptsOdd));
}

TEST(KTGraphObjectTest, IdentityByID) {
    auto make = [](Value id) {
        return platform::Ref<KTGraphObject>(
            KTGraphObject::graphObjectWrappingDictionary(Value::Dictionary{{"id", id}}));
    };
    auto a = make("123");
    auto b = make("123");
    auto c = make("124");
    auto n1 = make(123);
    auto n2 = make(123);
    EXPECT_TRUE(KTGraphObject::isGraphObjectID(a, b));
    EXPECT_FALSE(KTGraphObject::isGraphObjectID(a, c));
    EXPECT_FALSE(KTGraphObject::isGraphObjectID(n1, n2));  // numbers are no ids
    EXPECT_TRUE(KTGraphObject::isGraphObjectID(n1, n1));   // but an object is itself
    EXPECT_FALSE(KTGraphObject::isGraphObjectID(nullptr, nullptr));

    // A plain number and an object with another id stand before the match, so the search has to
    // pass over both.
    std::vector<KTGraphValue> list{KTGraphValue(Value(1)), KTGraphValue(c.get()), KTGraphValue(b.get())};
    // The result is the element in the list, b, and not the equal object that was searched for.
    EXPECT_EQ(KTUtility::graphObjectInArray(list, a), b.get());
    EXPECT_EQ(KTUtility::graphObjectInArray(list, make("999")), nullptr);
}

TEST(KTGraphObjectTest, StoriesForPosting) {
    // The argument passed as nullopt leaves no key behind, as the exact comparison below shows.
    KTGraphObject* story = KTGraphObject::storyObjectForPostWithType("kith:balloon", "Dog", std::nullopt,
                                                                     Value("http://127.0.0.1/dog"), "A dog");
    EXPECT_TRUE(story->provisionedForPost());
    EXPECT_EQ(story->jsonValue(), Value(Value::Dictionary{{"ktsdk:create_object", true},
                                                          {"data", Value::Dictionary{}},
                                                          {"type", "kith:balloon"},
                                                          {"title", "Dog"},
                                                          {"url", "http://127.0.0.1/dog"},
                                                          {"description", "A dog"}}));
    story->setProvisionedForPost(false);
    EXPECT_FALSE(story->objectForKey("ktsdk:create_object").value().boolValue());
    // Without arguments two of the six keys above remain, which fits the create flag and the empty
    // data dictionary.
    EXPECT_EQ(KTGraphObject::storyObjectForPost()->count(), 2u);
    EXPECT_EQ(KTGraphObject::storyActionForPost()->count(), 0u);
}

}  // namespace

}  // namespace kt_graph_object_test_cpp
