/*
 * Checks KTGraphUser as a thin typed view over a graph object: reads and writes go through to the
 * object's entries, so a change made on either side shows on the other. A view may also have no
 * object; it then tests false and reads nothing, but refuses writes. Results of requests become
 * users only when they hold a graph object.
 */
#include "social/core/KTGraphUser.h"

#include <gtest/gtest.h>

#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Value.h"

namespace kt_graph_user_test_cpp {

using platform::Value;

namespace {

// The parse result is dereferenced unchecked, so the text has to be valid JSON with an object at
// the top.
KTGraphObject* wrapping(const char* json) {
    return KTGraphObject::graphObjectWrappingDictionary(platform::jsonParse(json)->dictionaryValue());
}

TEST(KTGraphUserTest, ReadsTheNameAndIDOfTheObjectItViews) {
    platform::AutoreleasePool pool;
    struct Case {
        const char* json;
        std::optional<std::string> name, id;
    } cases[] = {
        {R"({"id":"100","name":"User 100","email":"u@example.org"})", "User 100", "100"},
        {R"({"id":100,"name":["User"]})", std::nullopt, std::nullopt},  // other types read as absent
        {R"({})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const KTGraphUser user(wrapping(c.json));
        EXPECT_TRUE(user);
        EXPECT_EQ(user.name(), c.name);
        EXPECT_EQ(user.objectID(), c.id);
    }
    const KTGraphUser nobody;
    EXPECT_FALSE(nobody);
    EXPECT_EQ(nobody.name(), std::nullopt);
    // Reading from a view without an object gives nullopt, but a write has nowhere to go and
    // throws.
    EXPECT_THROW(KTGraphUser().setName("x"), platform::Exception);
}

TEST(KTGraphUserTest, IsAViewOverTheSameGraphObject) {
    platform::AutoreleasePool pool;
    KTGraphObject* object = wrapping(R"({"id":"7"})");
    KTGraphUser user(object);
    user.setName("Ann");
    EXPECT_EQ(object->objectForKey("name").value(), Value("Ann"));
    // "setId:" writes the key "id", the one objectID() reads, so the view sees the new value
    // without being told.
    object->forwardInvocation("setId:", Value("8"));
    EXPECT_EQ(user.objectID(), std::optional<std::string>("8"));
    EXPECT_EQ(object->forwardInvocation("name").value(), Value("Ann"));
    EXPECT_EQ(KTGraphUser(object), user);
    EXPECT_EQ(user.graphObject(), object);
}

TEST(KTGraphUserTest, EveryGraphObjectImplementsTheProtocol) {
    platform::AutoreleasePool pool;
    EXPECT_TRUE(KTGraphObject::graphObject()->conformsToProtocol(KTGraphUserProtocol()));
    EXPECT_TRUE(KTGraphUserProtocol().conformsTo(KTGraphObjectProtocol()));
}

TEST(KTGraphUserTest, AReplyIsAUserOnlyWhenItIsAnObject) {
    platform::AutoreleasePool pool;
    EXPECT_TRUE(KTGraphUser::userFromResult(KTGraphValue(wrapping(R"({"id":"1"})"))));
    // An array is wrapped as a graph array, not as a graph object, so it gives an empty user just
    // as text and null do.
    EXPECT_FALSE(KTGraphUser::userFromResult(KTGraphObject::graphObjectWrappingObject(Value(Value::Array{1, 2}))));
    EXPECT_FALSE(KTGraphUser::userFromResult(KTGraphValue(Value("just text"))));
    EXPECT_FALSE(KTGraphUser::userFromResult(KTGraphValue()));
}

}  // namespace

}  // namespace kt_graph_user_test_cpp
