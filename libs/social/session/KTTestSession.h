// A session for automated tests against the network: instead of a user
// logging in, it gets a test user of a test application through the graph
// interface, with the application's own token (id and secret joined by "|").
// A private session makes a fresh test user and deletes it when it closes; a
// shared session reuses, across the sessions of the process, the test user
// whose name encodes the permissions and tags asked for.
//
//   KTTestSession* s = KTTestSession::sessionWithSharedUserWithPermissions({"email"});
//   s->openWithCompletionHandler(handler);  // Open with the test user's token
//
// The test application's id, secret and client token come from the
// environment ("IOS_SDK_TEST_APP_ID", "IOS_SDK_TEST_APP_SECRET",
// "IOS_SDK_TEST_CLIENT_TOKEN"; "IOS_SDK_MACHINE_UNIQUE_USER_KEY" optional).
// The secret travels only in request bodies, never in a URL, which servers
// and proxies write to their logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "social/session/KTSession.h"

enum KTTestSessionMode : std::int32_t { KTTestSessionModePrivate = 0, KTTestSessionModeShared = 1 };

class KTTestSession : public KTSession {
public:
    // Autoreleased; raise KTInvalidOperationException() when the environment
    // lacks the application's id, secret or client token.
    static KTTestSession* sessionWithSharedUserWithPermissions(const std::optional<Permissions>& permissions,
                                                               const std::optional<std::string>& uniqueUserTag);
    static KTTestSession* sessionWithSharedUserWithPermissions(const std::optional<Permissions>& permissions);
    static KTTestSession* sessionWithPrivateUserWithPermissions(const std::optional<Permissions>& permissions);
    static KTTestSession* sessionForUnitTestingWithPermissions(const std::optional<Permissions>& permissions,
                                                               KTTestSessionMode mode,
                                                               const std::optional<std::string>& sessionUniqueUserTag);

    bool initWithAppID(const std::string& appID, const std::string& appSecret, const std::string& clientToken,
                       const std::optional<std::string>& machineUniqueUserTag,
                       const std::optional<std::string>& sessionUniqueUserTag, KTTestSessionMode mode,
                       const Permissions& permissions, KTSessionTokenCachingStrategy* tokenCachingStrategy);

    // The token's permissions (else those asked for) joined with ",".
    std::string permissionsString() const;
    // The letters naming the shared test user of these permissions and tags.
    std::string sharedTestUserIdentifier() const;
    // "Perm" and the number's digits as letters, "a" for 0 to "j" for 9.
    static std::string validNameStringFromInteger(std::uint64_t number);
    // Deletes the test user (blocking the calling thread until the server
    // answers); nothing unless both are given.
    static void deleteUnitTestUser(const std::optional<std::string>& userID,
                                   const std::optional<std::string>& accessToken);
    // Forgets the shared test users, as a new process starts.
    static void resetSharedUsers();

    bool forceAccessTokenRefresh() const { return _forceAccessTokenRefresh; }
    void setForceAccessTokenRefresh(bool force) { _forceAccessTokenRefresh = force; }
    bool disableReauthorize() const { return _disableReauthorize; }
    void setDisableReauthorize(bool disable) { _disableReauthorize = disable; }
    KTTestSessionMode mode() const { return _mode; }
    std::optional<std::string> testUserID() const;
    std::optional<std::string> testUserName() const;
    const std::string& testAppID() const { return _testAppID; }
    const std::string& testAppClientToken() const { return _testAppClientToken; }

    bool transitionToState(KTSessionState state, const KTAccessTokenData* tokenData, bool shouldCache) override;
    bool shouldExtendAccessToken() override;

protected:
    void authorizeWithPermissions(const Permissions& permissions, int behavior,
                                  KTSessionDefaultAudience defaultAudience, bool isReauthorize) override;

private:
    void createNewTestUser();
    void retrieveTestUsersForApp();
    void findOrCreateSharedUser();
    void transitionToOpenWithToken(const std::string& token);
    void failWithError(const platform::Error& error);
    [[noreturn]] static void raiseException(const std::optional<platform::Error>& innerError);

    bool _forceAccessTokenRefresh = false;
    bool _disableReauthorize = false;
    KTTestSessionMode _mode = KTTestSessionModePrivate;
    std::string _appAccessToken;
    std::optional<std::string> _testUserID;
    std::optional<std::string> _testUserName;
    std::string _testAppID;
    std::string _testAppSecret;
    std::string _machineUniqueUserTag;
    std::string _sessionUniqueUserTag;
    std::string _testAppClientToken;
};
