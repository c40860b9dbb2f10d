// The device's system account for the network: a login whose token the
// system keeps, set up once in the device settings. The adapter asks the
// platform's account store (KTSystemAccountStore below) for access to that
// account and for a renewal of its credentials.
//
// This platform has no account store: the adapter made by init() has none,
// so every request answers "not available" (a SystemLoginError login error,
// or code 9 for a renewal), and the session's login falls through to its
// next strategy. Another platform's store, or a test's, is given with
// initWithAccountStore() and made the shared adapter with
// setSharedInstance(); the session's logins and the request connection's
// repairs use the shared one.
//
//   KTSystemAccountStoreAdapter::sharedInstance()->requestAccessToKithAccountStore(
//       {"email"}, KTSessionDefaultAudienceNone, false, "4242", session,
//       [](const std::optional<std::string>& token, const std::optional<platform::Error>& error) { ... });
//
// Handlers are called on the main queue, later; only the missing account
// type answers at once, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "social/core/KTTask.h"

enum KTSessionDefaultAudience : std::int32_t;
class KTSession;

// A plain value as a task's result.
class KTBoxedValue : public platform::Object {
public:
    explicit KTBoxedValue(platform::Value value) : value(std::move(value)) {}
    const platform::Value value;
};

enum KTSystemAccountCredentialRenewResult : std::int32_t {
    KTSystemAccountCredentialRenewResultRenewed = 0,
    KTSystemAccountCredentialRenewResultRejected = 1,
    KTSystemAccountCredentialRenewResultFailed = 2,
};

// The renewal's client error code, and the user-defaults key of the forced
// renewal.
inline constexpr std::int64_t KTErrorSystemAccountUnavailable = 9;
std::string KTForceBlockingRenewKey();  // "<prefix>:ForceBlockingRenewKey"

// The platform's store of the accounts set up in the device settings, as the
// adapter uses it: the network's account type, whether this application was
// granted access to it, the accounts of that type, an access request and a
// renewal of the first account's credentials. The store may answer on a
// thread of its own, or at once; the adapter brings every answer to the main
// queue. Its methods are called on the main thread.
class KTSystemAccountStore : public platform::Object {
public:
    // What an access request asks for.
    struct AccessOptions {
        std::string appID;
        std::vector<std::string> permissions;
        std::optional<KTSessionDefaultAudience> audience;  // only everyone, friends or only me
    };
    using AccessCompletion = std::function<void(bool granted, const std::optional<platform::Error>& error)>;
    using RenewCompletion =
        std::function<void(KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error)>;

    // Whether the platform knows the network's account type.
    virtual bool hasAccountType() const = 0;
    // Whether the user granted this application that account type.
    virtual bool accessGranted() const = 0;
    // The OAuth token of each account of the type, first account first
    // (nothing for an account whose credential holds none); empty without
    // an account.
    virtual std::vector<std::optional<std::string>> accountTokens() const = 0;
    virtual void requestAccess(const AccessOptions& options, AccessCompletion completion) = 0;
    // Renews the first account's credentials.
    virtual void renewCredentials(RenewCompletion completion) = 0;
};

class KTSystemAccountStoreAdapter : public platform::Object {
public:
    using AccessHandler =
        std::function<void(const std::optional<std::string>& token, const std::optional<platform::Error>& error)>;
    using RenewHandler =
        std::function<void(KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error)>;

    // Over the platform's account store: none here.
    bool init();
    // Over the given store (null: none).
    bool initWithAccountStore(KTSystemAccountStore* store);
    static KTSystemAccountStoreAdapter* sharedInstance();
    static void setSharedInstance(KTSystemAccountStoreAdapter* adapter);

    bool forceBlockingRenew() const { return _forceBlockingRenew; }
    // Kept in the user defaults.
    void setForceBlockingRenew(bool force);
    // Whether a token can be had without asking the user.
    bool canRequestAccessWithoutUI() const;
    // Whether the store has the network's account type (never without one).
    bool hasAccountType() const { return _accountStore && _accountStore->hasAccountType(); }
    KTSystemAccountStore* accountStore() const { return _accountStore.get(); }

    // Raises platform's invalid-argument exception without an app id, and
    // KTInvalidOperationException() for publish permissions asked in a
    // reauthorization without an audience. With the forced renewal set and
    // an account in the store, the credentials are renewed first; a renewal
    // that fails answers the device's password-change error
    // (KTErrorUtility::kterrorForSystemPasswordChange) and asks nothing more.
    // Access granted without an account or a token answers the login error
    // SystemLoginDisallowedWithoutError.
    void requestAccessToKithAccountStore(const std::vector<std::string>& permissions,
                                         KTSessionDefaultAudience defaultAudience, bool isReauthorize,
                                         const std::optional<std::string>& appID, KTSession* session,
                                         AccessHandler handler);
    // The token as the result (a KTBoxedValue string), or the error.
    KTTask* requestAccessToKithAccountStoreAsTask(KTSession* session);
    // Without a store, a granted account type and an account: result
    // rejected and an error of code 9.
    void renewSystemAuthorization(RenewHandler handler);
    // The renew result as the result (a KTBoxedValue integer), or the error.
    KTTask* renewSystemAuthorizationAsTask();

    // The permissions an access request sends: the basic-info permission
    // added to a read-only list, "public_profile" never.
    static std::vector<std::string> permissionsToSend(const std::vector<std::string>& permissions);

private:
    // Asks the store for access, without a forced renewal.
    void requestAccess(const KTSystemAccountStore::AccessOptions& options, KTSession* session, AccessHandler handler);
    // The first account's token, when there is an account and it holds one.
    std::optional<std::string> firstAccountToken() const;

    bool _forceBlockingRenew = false;
    platform::Ref<KTSystemAccountStore> _accountStore;
};
