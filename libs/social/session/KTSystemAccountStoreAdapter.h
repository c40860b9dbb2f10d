// The device's system account for the network: a login whose token the
// system keeps, set up once in the device settings. The account store is a
// framework of the platform, loaded at run time; this platform has none, so
// the adapter finds no account type and every request answers "not
// available" (a SystemLoginError login error, or code 9 for a renewal), and
// the session's login falls through to its next strategy.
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

class KTSystemAccountStoreAdapter : public platform::Object {
public:
    using AccessHandler =
        std::function<void(const std::optional<std::string>& token, const std::optional<platform::Error>& error)>;
    using RenewHandler =
        std::function<void(KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error)>;

    bool init();
    static KTSystemAccountStoreAdapter* sharedInstance();
    static void setSharedInstance(KTSystemAccountStoreAdapter* adapter);

    bool forceBlockingRenew() const { return _forceBlockingRenew; }
    // Kept in the user defaults.
    void setForceBlockingRenew(bool force);
    // Whether a token can be had without asking the user.
    bool canRequestAccessWithoutUI() const;
    // Whether the platform has the network's account type (not here).
    bool hasAccountType() const { return false; }

    // Raises platform's invalid-argument exception without an app id, and
    // KTInvalidOperationException() for publish permissions asked in a
    // reauthorization without an audience.
    void requestAccessToKithAccountStore(const std::vector<std::string>& permissions,
                                         KTSessionDefaultAudience defaultAudience, bool isReauthorize,
                                         const std::optional<std::string>& appID, KTSession* session,
                                         AccessHandler handler);
    // The token as the result (a KTBoxedValue string), or the error.
    KTTask* requestAccessToKithAccountStoreAsTask(KTSession* session);
    void renewSystemAuthorization(RenewHandler handler);
    // The renew result as the result (a KTBoxedValue integer), or the error.
    KTTask* renewSystemAuthorizationAsTask();

    // The permissions an access request sends: the basic-info permission
    // added to a read-only list, "public_profile" never.
    static std::vector<std::string> permissionsToSend(const std::vector<std::string>& permissions);

private:
    bool _forceBlockingRenew = false;
    void* _accountStore = nullptr;  // the framework's store class, when a platform has it
};
