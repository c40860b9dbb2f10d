// Test sessions against the graph server's test users: a private one makes
// its user and deletes it on close, a shared one reuses the user of its
// permissions; the application's secret never appears in a URL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LoginTestSupport.h"
#include "platform/foundation/Exception.h"
#include "social/session/KTTestSession.h"

namespace kt_test_session_test_cpp {

using platform::Value;
using social_test::StateLog;

namespace {

// Also the text that expectNoSecretInAnyURL searches for, so it has to be distinct enough not to
// occur in a URL by chance.
constexpr const char* kSecret = "s3cr3t-of-the-test-app";

// Plays the graph server's side of test users. `users` holds those that exist and `deleted` the
// ids removed, and both are touched under the inherited mutex because the request handlers and the
// test share them.
class KTTestSessionTest : public social_test::LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        setenv("IOS_SDK_TEST_APP_ID", kAppID, 1);
        setenv("IOS_SDK_TEST_APP_SECRET", kSecret, 1);
        setenv("IOS_SDK_TEST_CLIENT_TOKEN", "client-token", 1);
        // Cleared so that a value from the surrounding environment can't leak into the tests.
        unsetenv("IOS_SDK_MACHINE_UNIQUE_USER_KEY");
        // The pool of shared users outlives a single session, so it is emptied before each test
        // and again in TearDown. A user left in it would spoil the counts of creations.
        KTTestSession::resetSharedUsers();
        // Creates a user, but only for the application's own token, made of the app id, a bar and
        // the secret. Anything else gets an OAuth error with status 400.
        graph.onRequest("POST", R"(/v2\.0/4242/accounts/test-users)", [this](const knot_test::GraphReceived& r) {
            if (r.field("access_token") != std::string(kAppID) + "|" + kSecret)
                return knot_test::GraphReply::error(400, 190, "Invalid OAuth access token");
            std::lock_guard lock(mutex);
            // A deletion moves an id from `users` to `deleted`, so the sum never falls and no id
            // is given twice. The first user is 900; once it is deleted, the next is 900 + 0 + 1 =
            // 901.
            const std::string id = std::to_string(900 + users.size() + deleted.size());
            users[id] = Value::Dictionary{{"id", id},
                                          {"access_token", "tok-" + id + "-1"},
                                          {"name", r.field("name").value_or("Test User " + id)},
                                          {"permissions", r.field("permissions").value_or("")}};
            return knot_test::GraphReply::json(R"({"id":")" + id + R"(","access_token":"tok-)" + id + R"(-1"})");
        });
        // Lists ids and tokens without names. A session that looks for its shared user has to get
        // the names from the next handler.
        graph.on("GET", R"(/v2\.0/4242/accounts/test-users)", [this](const knot_test::GraphBatchEntry&) {
            Value::Array data;
            std::lock_guard lock(mutex);
            for (const auto& [id, user] : users)
                data.push_back(Value::Dictionary{{"id", id}, {"access_token", user["access_token"]}});
            return knot_test::GraphReply::json(*platform::jsonWrite(Value::Dictionary{{"data", data}}));
        });
        // The names of the users the batch's first answer listed.
        graph.on("GET", R"(/v2\.0/?)", [this](const knot_test::GraphBatchEntry&) {
            Value::Dictionary names;
            std::lock_guard lock(mutex);
            for (const auto& [id, user] : users) names[id] = Value::Dictionary{{"id", id}, {"name", user["name"]}};
            return knot_test::GraphReply::json(*platform::jsonWrite(Value(names)));
        });
        // Deletion arrives as a POST to the user's own path with a `method` field of "delete".
        graph.onRequest("POST", R"(/v2\.0/9\d\d)", [this](const knot_test::GraphReceived& r) {
            // Drops the six characters of "/v2.0/", so "/v2.0/900" leaves "900".
            const std::string id = r.path.substr(6);
            std::lock_guard lock(mutex);
            // The erase stands last on purpose: a wrong method or token stops the condition before
            // the user is touched. An unknown id erases nothing and is answered with "false" as
            // well.
            if (r.field("method") != std::string("delete") ||
                r.field("access_token") != std::string(kAppID) + "|" + kSecret || !users.erase(id))
                return knot_test::GraphReply::json("false");
            deleted.push_back(id);
            return knot_test::GraphReply::json("true");
        });
    }
    void TearDown() override {
        for (const char* key : {"IOS_SDK_TEST_APP_ID", "IOS_SDK_TEST_APP_SECRET", "IOS_SDK_TEST_CLIENT_TOKEN"})
            unsetenv(key);
        KTTestSession::resetSharedUsers();
        LoginTest::TearDown();
    }
    // Opens the session and waits for its answer.
    bool open(KTTestSession* session, StateLog& log) {
        // The handler records each state in `log`. The first one to arrive ends the wait, and it
        // may just as well report a failure, hence the extra isOpen().
        session->openWithCompletionHandler(log.handler());
        return waitUntil([&] { return !log.states.empty(); }) && session->isOpen();
    }
    // Counts POST requests alone; reading the list uses the same path with GET and must not look
    // like a creation.
    std::size_t creations() const { return received("POST", "/v2.0/4242/accounts/test-users").size(); }
    void expectNoSecretInAnyURL() {
        // (A batch's entries travel in its body.)
        for (const auto& r : graph.received()) EXPECT_EQ(r.target.find(kSecret), std::string::npos) << r.target;
    }

    std::map<std::string, Value> users;
    std::vector<std::string> deleted;
};

TEST_F(KTTestSessionTest, APrivateSessionMakesItsTestUserAndDeletesItWhenClosed) {
    platform::Ref<KTTestSession> session(KTTestSession::sessionWithPrivateUserWithPermissions(std::nullopt));
    ASSERT_TRUE(session);
    StateLog log;
    ASSERT_TRUE(open(session.get(), log));
    EXPECT_EQ(session->loginType(), KTSessionLoginTypeTestUser);
    // Both values come from the fake server: its first id is 900, and the token is built from that
    // id.
    EXPECT_EQ(session->accessToken(), std::optional<std::string>("tok-900-1"));
    EXPECT_EQ(session->testUserID(), std::optional<std::string>("900"));
    EXPECT_EQ(creations(), 1u);
    {
        std::lock_guard lock(mutex);
        // No permissions were passed, so these are the defaults the session sent when it asked for
        // the user.
        EXPECT_EQ(users.at("900")["permissions"], Value("email,publish_actions"));
    }
    session->close();
    EXPECT_EQ(session->state(), KTSessionStateClosed);
    // There is no wait before this check: the deletion has to be finished by the time close()
    // returns.
    std::lock_guard lock(mutex);
    EXPECT_EQ(deleted, std::vector<std::string>{"900"}) << "deleted before close returned";
    expectNoSecretInAnyURL();
}

TEST_F(KTTestSessionTest, SharedSessionsReuseTheTestUserOfTheirPermissions) {
    // Same permissions and same tag, so these two must share an identifier; the third differs in
    // its tag alone.
    platform::Ref<KTTestSession> first(
        KTTestSession::sessionWithSharedUserWithPermissions(std::vector<std::string>{"email"}, "tag"));
    platform::Ref<KTTestSession> second(
        KTTestSession::sessionWithSharedUserWithPermissions(std::vector<std::string>{"email"}, "tag"));
    platform::Ref<KTTestSession> other(
        KTTestSession::sessionWithSharedUserWithPermissions(std::vector<std::string>{"email"}, "another tag"));
    EXPECT_EQ(first->sharedTestUserIdentifier(), second->sharedTestUserIdentifier());
    EXPECT_NE(first->sharedTestUserIdentifier(), other->sharedTestUserIdentifier());
    // Only the letters of "Perm" and a to j may occur, the alphabet that
    // validNameStringFromInteger produces.
    EXPECT_EQ(first->sharedTestUserIdentifier().find_first_not_of("Permabcdefghij"), std::string::npos);

    StateLog log1, log2;
    ASSERT_TRUE(open(first.get(), log1));
    EXPECT_EQ(creations(), 1u);
    EXPECT_EQ(first->testUserName(), "Shared " + first->sharedTestUserIdentifier() + " Testuser");
    ASSERT_TRUE(open(second.get(), log2));
    // The count stays at one although a second session opened, so no new user was requested for
    // it.
    EXPECT_EQ(creations(), 1u) << "found in the pool";
    EXPECT_EQ(second->testUserID(), first->testUserID());
    EXPECT_EQ(second->accessToken(), first->accessToken());
    first->close();
    second->close();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(deleted.empty()) << "shared users stay";
}

TEST_F(KTTestSessionTest, ASharedSessionOfANewProcessFindsTheUserOnTheServer) {
    {
        // Held in an inner scope, so this test's reference to the first session is gone before the
        // pool is emptied. The user itself stays in the fake server's map.
        platform::Ref<KTTestSession> made(
            KTTestSession::sessionWithSharedUserWithPermissions(std::vector<std::string>{"email"}));
        StateLog log;
        ASSERT_TRUE(open(made.get(), log));
    }
    KTTestSession::resetSharedUsers();  // as a new process
    platform::Ref<KTTestSession> again(
        KTTestSession::sessionWithSharedUserWithPermissions(std::vector<std::string>{"email"}));
    StateLog log;
    ASSERT_TRUE(open(again.get(), log));
    // With the pool empty, a count of one means that the existing user was recognised from the
    // server's answers and not made anew.
    EXPECT_EQ(creations(), 1u) << "read from the server's list of test users";
    EXPECT_EQ(again->testUserID(), std::optional<std::string>("900"));
    expectNoSecretInAnyURL();
}

TEST_F(KTTestSessionTest, AMissingSettingOfTheEnvironmentRaises) {
    // The app id and secret keep their values from SetUp, so one faulty setting is enough to
    // raise.
    setenv("IOS_SDK_TEST_CLIENT_TOKEN", "", 1);
    try {
        KTTestSession::sessionWithPrivateUserWithPermissions(std::nullopt);
        ADD_FAILURE() << "raises";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), KTInvalidOperationException());
        // rfind at position 0 tests for a prefix, which leaves the rest of the message free to
        // change.
        EXPECT_EQ(e.reason().rfind("KTTestSession: Missing App ID, Secret, or Client Token; ", 0), 0u);
    }
}

TEST_F(KTTestSessionTest, NamesAreMadeOfLettersOnly) {
    // Each decimal digit becomes a letter, 0 as a up to 9 as j, behind "Perm": 120 gives b, c, a.
    // The last case is too large for 32 bits, so it also guards the width of the parameter.
    struct Case {
        std::uint64_t number;
        const char* name;
    } cases[] = {{120, "Permbca"}, {0, "Perma"}, {9876543210, "Permjihgfedcba"}};
    for (const auto& c : cases) EXPECT_EQ(KTTestSession::validNameStringFromInteger(c.number), c.name);
}

TEST_F(KTTestSessionTest, AForcedRefreshIsAnsweredOnce) {
    platform::Ref<KTTestSession> session(KTTestSession::sessionWithPrivateUserWithPermissions(std::nullopt));
    // The question itself uses the flag up: the first call answers true and clears the request, so
    // the second answers false. A caller must therefore act on the first answer.
    session->setForceAccessTokenRefresh(true);
    EXPECT_TRUE(session->shouldExtendAccessToken());
    EXPECT_FALSE(session->shouldExtendAccessToken());
}

}  // namespace

}  // namespace kt_test_session_test_cpp
