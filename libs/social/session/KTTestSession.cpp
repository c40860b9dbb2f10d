/*
 * Opens a session on a test user instead of a login dialog. Opening arrives in
 * authorizeWithPermissions: a private session creates a user at once, while a shared one looks in
 * a pool common to the process, which the first shared session fills from the server. Both paths
 * end in transitionToOpenWithToken, and a closing private session deletes its user in
 * transitionToState. The pool is guarded by its own mutex, which is let go before a step that
 * locks it again or changes the session's state.
 */
#include "social/session/KTTestSession.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/net/URLConnection.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSessionUtility.h"

using platform::Value;

namespace {

// The shared test users of the process, by id: "id", "access_token", "name".
// Lives as long as the process: a request's thread may reach it while the
// program exits.
struct TestUserPool {
    std::mutex mutex;
    // No value means that nobody has asked the server for the list since the start or the last
    // reset. An empty map means that a retrieval has begun or found no users, so later sessions do
    // not start another.
    std::optional<std::map<std::string, Value::Dictionary>> users;
};
TestUserPool& testUserPool() {
    static auto* const made = new TestUserPool();  // never destroyed (see above)
    return *made;
}

// A variable that is set but empty counts as missing, so an empty id or secret stops the session
// at creation rather than at its first request.
std::optional<std::string> environment(const char* key) {
    const char* value = std::getenv(key);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Ids may arrive as JSON strings or as numbers; both become text here, so that they can serve as
// keys of the pool.
std::string textOf(const Value& value) { return value.isString() ? value.string() : value.description(); }

// No session is attached to the request, so the caller has to put the access token into the
// parameters.
platform::Ref<KTRequest> postRequest(const std::string& path, const KTRequestParameters& parameters) {
    return platform::make<KTRequest>(
        [&](KTRequest& r) { return r.initWithSession(nullptr, path, parameters, std::string("POST")); });
}

}  // namespace

KTTestSession* KTTestSession::sessionWithSharedUserWithPermissions(const std::optional<Permissions>& permissions,
                                                                   const std::optional<std::string>& uniqueUserTag) {
    return sessionForUnitTestingWithPermissions(permissions, KTTestSessionModeShared, uniqueUserTag);
}

KTTestSession* KTTestSession::sessionWithSharedUserWithPermissions(const std::optional<Permissions>& permissions) {
    return sessionWithSharedUserWithPermissions(permissions, std::nullopt);
}

// No tag is passed, since tags serve only to name shared users.
KTTestSession* KTTestSession::sessionWithPrivateUserWithPermissions(const std::optional<Permissions>& permissions) {
    return sessionForUnitTestingWithPermissions(permissions, KTTestSessionModePrivate, std::nullopt);
}

// The other factories come through here. The environment is read anew on each call, so a change to
// the variables affects the next session, not those already made.
KTTestSession* KTTestSession::sessionForUnitTestingWithPermissions(
    const std::optional<Permissions>& permissions, KTTestSessionMode mode,
    const std::optional<std::string>& sessionUniqueUserTag) {
    const auto appID = environment("IOS_SDK_TEST_APP_ID");
    const auto secret = environment("IOS_SDK_TEST_APP_SECRET");
    const auto clientToken = environment("IOS_SDK_TEST_CLIENT_TOKEN");
    if (!appID || !secret || !clientToken)
        throw platform::Exception(
            KTInvalidOperationException(),
            "KTTestSession: Missing App ID, Secret, or Client Token; these are read from the environment variables "
            "IOS_SDK_TEST_APP_ID, IOS_SDK_TEST_APP_SECRET and IOS_SDK_TEST_CLIENT_TOKEN: define them in the "
            "environment of the test run.");
    // Missing and empty permissions are treated alike: both ask for "email" and "publish_actions".
    const Permissions asked =
        permissions && !permissions->empty() ? *permissions : Permissions{"email", "publish_actions"};
    auto cache = platform::make<KTSessionManualTokenCachingStrategy>(
        [](KTSessionManualTokenCachingStrategy& c) { return c.init(); });
    return platform::makeAutoreleased<KTTestSession>([&](KTTestSession& session) {
        // The machine's tag may be absent; unlike the three values above, it raises nothing.
        return session.initWithAppID(*appID, *secret, *clientToken, environment("IOS_SDK_MACHINE_UNIQUE_USER_KEY"),
                                     sessionUniqueUserTag, mode, asked, cache.get());
    });
}

bool KTTestSession::initWithAppID(const std::string& appID, const std::string& appSecret,
                                  const std::string& clientToken,
                                  const std::optional<std::string>& machineUniqueUserTag,
                                  const std::optional<std::string>& sessionUniqueUserTag, KTTestSessionMode mode,
                                  const Permissions& permissions, KTSessionTokenCachingStrategy* tokenCachingStrategy) {
    // The base class is set up first, and its refusal ends the setup before any field of this
    // class is filled.
    if (!KTSession::initWithAppID(appID, permissions, std::string(), tokenCachingStrategy)) return false;
    _testAppID = appID;
    _testAppSecret = appSecret;
    _testAppClientToken = clientToken;
    // An absent tag is stored as empty text, so the identifier can hash both tags without asking
    // whether they were given.
    _machineUniqueUserTag = machineUniqueUserTag.value_or("");
    _sessionUniqueUserTag = sessionUniqueUserTag.value_or("");
    // This token authorizes creating, listing and deleting test users; it is not the token the
    // session opens with.
    _appAccessToken = appID + "|" + appSecret;
    _mode = mode;
    return true;
}

std::optional<std::string> KTTestSession::testUserID() const { return _testUserID; }
std::optional<std::string> KTTestSession::testUserName() const { return _testUserName; }

std::string KTTestSession::permissionsString() const {
    platform::Ref<KTAccessTokenData> token = accessTokenData();
    // A test user's token is made with an empty permission list (see transitionToOpenWithToken),
    // so the fallback to the permissions the session was set up with keeps the text, and the
    // identifier hashed from it, the same before and after opening.
    const Permissions list = token && token->permissions() && !token->permissions()->empty() ? *token->permissions()
                                                                                             : initializedPermissions();
    std::string text;
    // The comma goes before each entry but the first: "email" and "publish_actions" give
    // "email,publish_actions", and an empty list gives empty text.
    for (const std::string& p : list) text += (text.empty() ? "" : ",") + p;
    return text;
}

std::string KTTestSession::validNameStringFromInteger(std::uint64_t number) {
    std::string name = "Perm";
    // Each decimal digit is shifted into the letters from "a": 120 has the digits 1, 2 and 0,
    // which become "b", "c" and "a", so the result is "Permbca".
    for (char digit : std::to_string(number)) name += static_cast<char>('a' + (digit - '0'));
    return name;
}

std::string KTTestSession::sharedTestUserIdentifier() const {
    // The permissions are hashed as one joined text, so their order counts: the same permissions
    // listed in another order name another user. A different tag likewise leads to a different
    // user, which lets tests keep apart from each other.
    const std::hash<std::string> hash;
    return validNameStringFromInteger(hash(permissionsString()) ^ hash(_machineUniqueUserTag) ^
                                      hash(_sessionUniqueUserTag));
}

void KTTestSession::resetSharedUsers() {
    std::lock_guard lock(testUserPool().mutex);
    // The optional itself is cleared, not just the map, so the next shared session retrieves the
    // list from the server again.
    testUserPool().users.reset();
}

// ---- opening ----

void KTTestSession::authorizeWithPermissions(const Permissions&, int, KTSessionDefaultAudience, bool isReauthorize) {
    // Reauthorizing picks no test user: the session answers with the token it already holds, or
    // with no token when reauthorizing is disabled.
    if (isReauthorize) {
        if (_disableReauthorize)
            handleReauthorize({}, std::nullopt);
        else
            handleReauthorize({}, accessToken());
        return;
    }
    if (_mode == KTTestSessionModePrivate) {
        createNewTestUser();
        return;
    }
    bool havePool;
    {
        // The test and the emplace happen under one lock, so of several sessions opening at once
        // only one finds no pool and retrieves the list. The lock ends with this block because
        // findOrCreateSharedUser takes the same mutex, which is not recursive.
        std::lock_guard lock(testUserPool().mutex);
        havePool = testUserPool().users.has_value();
        if (!havePool) testUserPool().users.emplace();
    }
    if (havePool)
        findOrCreateSharedUser();
    else
        retrieveTestUsersForApp();
}

// Reports a failed login to the session's handler, with no token and nothing to cache.
void KTTestSession::failWithError(const platform::Error& error) {
    transitionAndCallHandlerWithState(KTSessionStateClosedLoginFailed, error, nullptr, false);
}

// Serves both modes. The session's state changes when the reply arrives, not when this method
// returns.
void KTTestSession::createNewTestUser() {
    KTRequestParameters parameters{{"installed", "true"},
                                   {"permissions", permissionsString()},
                                   {"method", "post"},
                                   {"access_token", _appAccessToken}};
    std::string name;
    if (_mode == KTTestSessionModeShared) {
        // The identifier inside the name is what findOrCreateSharedUser searches for later. For
        // the identifier "Permbca" the name is "Shared Permbca Testuser". A private user is sent
        // no name, and its testUserName becomes empty text.
        name = "Shared " + sharedTestUserIdentifier() + " Testuser";
        parameters["name"] = name;
    }
    // Sent as a post: the application's token, which holds its secret, goes
    // in the body.
    platform::Ref<KTRequest> request = postRequest(_testAppID + "/accounts/test-users", parameters);
    // The handler holds a reference, so the session lives until the reply has been dealt with.
    platform::Ref<KTTestSession> self(this);
    request->startWithCompletionHandler(
        [self, name](KTRequestConnection*, const KTGraphValue& result, const std::optional<platform::Error>& error) {
            if (error) {
                platform::log("Error: [KTSession createNewTestUserAndRename:] failed with error: %s",
                              error->description().c_str());
                self->failWithError(*error);
                return;
            }
            const Value json = result.jsonValue();
            // Both the token and the id must be strings before anything is stored; otherwise the
            // login fails and neither the session nor the pool is touched.
            if (!json.isDictionary() || !json["access_token"].isString() || !json["id"].isString()) {
                self->failWithError(self->errorLoginFailedWithReason(
                    std::string(kKTSDKPrefix) + ":UnitTestResponseUnrecognized", std::nullopt, std::nullopt));
                return;
            }
            // The id is set before the session opens, so that a private session can delete its
            // user whenever it closes afterwards.
            self->_testUserID = json["id"].string();
            self->_testUserName = name;
            if (self->_mode == KTTestSessionModeShared) {
                std::lock_guard lock(testUserPool().mutex);
                // A reset may have cleared the pool while the request was under way, so it is made
                // again if needed.
                if (!testUserPool().users) testUserPool().users.emplace();
                (*testUserPool().users)[json["id"].string()] =
                    Value::Dictionary{{"id", json["id"]}, {"access_token", json["access_token"]}, {"name", name}};
            }
            // The lock above has ended with its block, so handlers called by this transition may
            // open further shared sessions.
            self->transitionToOpenWithToken(json["access_token"].string());
        });
}

// Fills the pool with two requests on one connection: the first lists the test users with their
// tokens, the second looks up their names by id. Failures here raise an exception, while those in
// createNewTestUser go to the session's handler.
void KTTestSession::retrieveTestUsersForApp() {
    auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    // Carries the list from the first handler to the second; both share ownership, as this method
    // has returned by the time they run.
    auto accounts = std::make_shared<std::optional<Value>>();
    auto list = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(this, _testAppID + "/accounts/test-users",
                                 KTRequestParameters{{"access_token", _appAccessToken}}, std::string("GET"));
    });
    connection->addRequest(
        list.get(),
        [accounts](KTRequestConnection*, const KTGraphValue& result, const std::optional<platform::Error>& error) {
            if (error) raiseException(error);
            const Value data = result.jsonValue()["data"];
            // If "data" is not an array, the list stays unset and the second handler raises.
            if (data.isArray()) *accounts = data;
        },
        Value::Dictionary{{"name", "test-accounts"}, {"omit_response_on_success", false}});
    auto names = platform::make<KTRequest>([&](KTRequest& r) {
        // The ids are taken from the first request's result, so the second depends on it and both
        // have to go out on the same connection.
        return r.initWithSession(this, std::string("?ids={result=test-accounts:$.data.*.id}"),
                                 KTRequestParameters{{"access_token", _appAccessToken}}, std::string("GET"));
    });
    platform::Ref<KTTestSession> self(this);
    connection->addRequest(names.get(), [self, accounts](KTRequestConnection*, const KTGraphValue& result,
                                                         const std::optional<platform::Error>& error) {
        const Value users = result.jsonValue();
        if (error || users.isNull() || !*accounts) raiseException(error);
        {
            std::lock_guard lock(testUserPool().mutex);
            if (!testUserPool().users) testUserPool().users.emplace();
            // Accounts are entered first, because the loop after this one only adds names to
            // entries that exist; a user whose id is not in the list is passed over.
            for (const Value& account : (*accounts)->arrayValue())
                if (account.isDictionary()) (*testUserPool().users)[textOf(account["id"])] = account.dictionaryValue();
            for (const auto& [id, user] : users.dictionaryValue())
                if (auto entry = testUserPool().users->find(id); entry != testUserPool().users->end())
                    entry->second["name"] = user["name"];
        }
        // The block above has released the mutex, which this call locks again.
        self->findOrCreateSharedUser();
    });
    connection->start();
}

void KTTestSession::findOrCreateSharedUser() {
    const std::string identifier = sharedTestUserIdentifier();
    std::optional<Value::Dictionary> found;
    {
        std::lock_guard lock(testUserPool().mutex);
        if (testUserPool().users)
            for (const auto& [id, user] : *testUserPool().users)
                if (Value(user)["name"].stringValue().find(identifier) != std::string::npos) {
                    // The entry is copied, so the session can open after the lock is released,
                    // even if the pool is reset meanwhile.
                    found = user;
                    break;
                }
    }
    if (!found) {
        // The new user enters the pool when its reply arrives, and later sessions with the same
        // identifier find it there.
        createNewTestUser();
        return;
    }
    const Value user(*found);
    _testUserID = textOf(user["id"]);
    _testUserName = user["name"].stringValue();
    transitionToOpenWithToken(user["access_token"].stringValue());
}

// Never returns. The inner error, if there is one, travels as JSON text in the exception's info;
// without one the info stays empty.
void KTTestSession::raiseException(const std::optional<platform::Error>& innerError) {
    std::map<std::string, std::string> info;
    if (innerError)
        info[KTErrorInnerErrorKey] = KTUtility::simpleJSONEncode(KTErrorUtility::encodeError(*innerError)).value_or("");
    throw platform::Exception(KTInvalidOperationException(), "KTTestSession encountered an error", info);
}

// The common end of both paths. The token gets a distant expiry date and no permissions of its
// own, and the session is told not to cache it.
void KTTestSession::transitionToOpenWithToken(const std::string& token) {
    platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
        token, Permissions{}, KTSessionUtility::distantFuture(), KTSessionLoginTypeTestUser, KTUtility::now()));
    transitionAndCallHandlerWithState(KTSessionStateOpen, std::nullopt, data.get(), false);
}

// ---- closing ----

bool KTTestSession::transitionToState(KTSessionState state, const KTAccessTokenData* tokenData, bool shouldCache) {
    // Copied before the base class acts, so the deletion below works with the id as it stood on
    // entry.
    const std::optional<std::string> user = _testUserID;
    if (!KTSession::transitionToState(state, tokenData, shouldCache)) return false;
    // The parameter hides the method of the same name, hence "this->". The state is read back
    // after the base class has changed it. Shared users are left alone, as other sessions may be
    // using them.
    if ((this->state() & KTSessionStateClosedBit) && _mode == KTTestSessionModePrivate) {
        deleteUnitTestUser(user, _appAccessToken);
        // With the id gone, a further transition to a closed state deletes nothing.
        _testUserID.reset();
    }
    return true;
}

void KTTestSession::deleteUnitTestUser(const std::optional<std::string>& userID,
                                       const std::optional<std::string>& accessToken) {
    if (!userID || !accessToken) return;
    // A post with "method" "delete": the application's token in the body.
    platform::Ref<KTRequest> request =
        postRequest(*userID, KTRequestParameters{{"method", "delete"}, {"access_token", *accessToken}});
    auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    connection->addRequest(request.get(), nullptr);
    // The connection is not started; it only builds the URL request, which is then sent
    // synchronously, so the deletion has been answered or has failed when this method returns.
    platform::URLRequest* urlRequest = connection->urlRequest();
    auto reply = platform::URLConnection::sendSynchronousRequest(urlRequest);
    const std::string body = reply ? platform::stringFromData(reply->body) : "";
    // Only a missing reply or a body of exactly "false" is logged. The caller is told nothing in
    // either case.
    if (reply && body != "false") return;
    platform::log("KTSession !delete test user with id:%s error:%s", userID->c_str(),
                  reply ? body.c_str() : reply.error().description().c_str());
}

bool KTTestSession::shouldExtendAccessToken() {
    // The flag works once: reading it clears it. After setForceAccessTokenRefresh(true) the first
    // call returns true without asking the base class, and the next leaves the decision to it.
    const bool force = std::exchange(_forceAccessTokenRefresh, false);
    return force || KTSession::shouldExtendAccessToken();
}
