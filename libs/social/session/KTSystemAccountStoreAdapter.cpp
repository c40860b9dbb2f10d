#include "social/session/KTSystemAccountStoreAdapter.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/UserDefaults.h"
#include "social/core/KTDynamicFrameworkLoader.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSession.h"

namespace {

platform::SharedInstance<KTSystemAccountStoreAdapter> gSharedAdapter;
std::mutex gSharedAdapterMutex;

// Access not granted to an existing account type reads "Access has not been
// granted to the Kith account. Verify device settings."; there is no account
// type here.
platform::Error unavailableError() {
    return platform::Error(kKTSDKPrefix, KTErrorSystemAccountUnavailable,
                           platform::Value::Dictionary{{platform::kLocalizedDescriptionKey,
                                                        "The Kith account has not been configured on the device."}});
}

}  // namespace

std::string KTForceBlockingRenewKey() {
    std::string key = kKTSDKPrefix;
    key += ":ForceBlockingRenewKey";
    return key;
}

bool KTSystemAccountStoreAdapter::init() {
    _forceBlockingRenew = platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey());
    // The store's class is looked up as the platform would offer it; where
    // it is found there is still no runtime here to make a store of it, so
    // the account type stays unknown and every request takes the
    // "not available" road.
    _accountStore = KTDynamicFrameworkLoader::loadClass("ACAccountStore", "Accounts");
    return true;
}

KTSystemAccountStoreAdapter* KTSystemAccountStoreAdapter::sharedInstance() {
    std::lock_guard lock(gSharedAdapterMutex);
    if (!gSharedAdapter.peek()) {
        platform::Ref<KTSystemAccountStoreAdapter> made =
            platform::make<KTSystemAccountStoreAdapter>([](KTSystemAccountStoreAdapter& a) { return a.init(); });
        gSharedAdapter.set(made.get());
    }
    return gSharedAdapter.peek();
}

void KTSystemAccountStoreAdapter::setSharedInstance(KTSystemAccountStoreAdapter* adapter) {
    std::lock_guard lock(gSharedAdapterMutex);
    if (gSharedAdapter.is(adapter)) return;
    if (adapter)
        gSharedAdapter.set(adapter);
    else
        gSharedAdapter.purge();
}

void KTSystemAccountStoreAdapter::setForceBlockingRenew(bool force) {
    if (force == _forceBlockingRenew) return;
    _forceBlockingRenew = force;
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setBool(force, KTForceBlockingRenewKey());
    defaults->synchronize();
}

bool KTSystemAccountStoreAdapter::canRequestAccessWithoutUI() const {
    // Needs a granted account type with an account that holds a token.
    return false;
}

std::vector<std::string> KTSystemAccountStoreAdapter::permissionsToSend(const std::vector<std::string>& permissions) {
    std::vector<std::string> send = permissions;
    if (KTUtility::areAllPermissionsReadPermissions(send)) KTUtility::addBasicInfoPermission(send);
    std::erase(send, std::string("public_profile"));
    return send;
}

void KTSystemAccountStoreAdapter::requestAccessToKithAccountStore(const std::vector<std::string>& permissions,
                                                                  KTSessionDefaultAudience defaultAudience,
                                                                  bool isReauthorize,
                                                                  const std::optional<std::string>& appID,
                                                                  KTSession* session, AccessHandler handler) {
    if (!appID) throw platform::Exception(platform::kInvalidArgumentException, "appID cannot be nil");
    const std::vector<std::string> send = permissionsToSend(permissions);
    const bool hasAudience = defaultAudience == KTSessionDefaultAudienceJustMe ||
                             defaultAudience == KTSessionDefaultAudienceFriends ||
                             defaultAudience == KTSessionDefaultAudienceEveryone;
    if (!hasAudience && isReauthorize)
        for (const std::string& permission : permissions)
            if (permission.rfind("publish", 0) == 0)
                throw platform::Exception(
                    KTInvalidOperationException(),
                    "KTSession: One or more publish permission was requested without specifying an audience; use "
                    "KTSessionDefaultAudienceJustMe, KTSessionDefaultAudienceFriends, or "
                    "KTSessionDefaultAudienceEveryone");
    (void)send;  // what a store would be asked for, with the app id and the audience

    // A forced renewal comes first only when an account exists, and the
    // request needs the network's account type: without either here, the
    // answer comes at once, on the caller's thread.
    if (!handler) return;
    handler(std::nullopt,
            session
                ? session->errorLoginFailedWithReason(KTErrorLoginFailedReasonSystemError, std::nullopt, std::nullopt)
                : platform::Error(
                      kKTSDKPrefix, KTErrorLoginFailedOrCancelled,
                      platform::Value::Dictionary{{KTErrorLoginFailedReason, KTErrorLoginFailedReasonSystemError}}));
}

KTTask* KTSystemAccountStoreAdapter::requestAccessToKithAccountStoreAsTask(KTSession* session) {
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    requestAccessToKithAccountStore(
        {}, session->lastRequestedSystemAudience(), false, session->appID(), session,
        [source](const std::optional<std::string>& token, const std::optional<platform::Error>& error) {
            if (error)
                source->setError(*error);
            else
                source->setResult(platform::make<KTBoxedValue>(token.value_or("")).get());
        });
    return source->task();
}

void KTSystemAccountStoreAdapter::renewSystemAuthorization(RenewHandler handler) {
    // The store, a granted account type and an account are needed to renew;
    // none is here.
    if (!handler) return;
    const platform::Error error = unavailableError();
    platform::DispatchQueue::main()->async(
        [handler, error] { handler(KTSystemAccountCredentialRenewResultRejected, error); });
}

KTTask* KTSystemAccountStoreAdapter::renewSystemAuthorizationAsTask() {
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    renewSystemAuthorization(
        [source](KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error) {
            if (error)
                source->setError(*error);
            else
                source->setResult(platform::make<KTBoxedValue>(static_cast<std::int64_t>(result)).get());
        });
    return source->task();
}
