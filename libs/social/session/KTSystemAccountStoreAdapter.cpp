/*
 * Obtains a login token from the device's system account by way of an account store, and renews
 * that account's credentials. An access request is first checked and turned into store options,
 * then goes through a credential renewal if one is being forced, and only then reaches the store;
 * the token is read back from the store after the grant. The two task-returning calls wrap the
 * handler-based ones and settle a completion source from the handler. State consists of the store,
 * which may be null, the forced-renewal flag mirrored in the user defaults, and one process-wide
 * adapter behind a mutex.
 */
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
// Guards the replacing and lazy making of the shared adapter. It is not recursive, so code run by
// init() must not call sharedInstance() or setSharedInstance(), or the thread would deadlock.
std::mutex gSharedAdapterMutex;

// The address named when the network refuses this application's id.
constexpr const char* kDeveloperAppsPage = "https://developers.kith.example/apps/";

// Why a renewal cannot be made.
platform::Error unavailableError(bool notGranted) {
    return platform::Error(kKTSDKPrefix, KTErrorSystemAccountUnavailable,
                           platform::Value::Dictionary{
                               {platform::kLocalizedDescriptionKey,
                                notGranted ? "Access has not been granted to the Kith account. Verify device settings."
                                           : "The Kith account has not been configured on the device."}});
}

// A login error of `reason`, of the session when there is one.
platform::Error loginError(KTSession* session, const std::string& reason) {
    // The session may be null here, since access requests accept a null one; the error then
    // carries just the reason in its user info.
    if (session) return session->errorLoginFailedWithReason(reason, std::nullopt, std::nullopt);
    return platform::Error(kKTSDKPrefix, KTErrorLoginFailedOrCancelled,
                           platform::Value::Dictionary{{KTErrorLoginFailedReason, reason}});
}

}  // namespace

std::string KTForceBlockingRenewKey() {
    std::string key = kKTSDKPrefix;
    key += ":ForceBlockingRenewKey";
    return key;
}

bool KTSystemAccountStoreAdapter::init() {
    // The store's class is looked up as the platform would offer it; where
    // it is found there is still no runtime here to make a store of it, so
    // the adapter has no store and every request takes the "not available"
    // road.
    (void)KTDynamicFrameworkLoader::loadClass("ACAccountStore", "Accounts");
    return initWithAccountStore(nullptr);
}

bool KTSystemAccountStoreAdapter::initWithAccountStore(KTSystemAccountStore* store) {
    // The flag is read back from the user defaults, so a renewal forced in an earlier run still
    // holds for a new adapter.
    _forceBlockingRenew = platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey());
    _accountStore = store;
    return true;
}

KTSystemAccountStoreAdapter* KTSystemAccountStoreAdapter::sharedInstance() {
    std::lock_guard lock(gSharedAdapterMutex);
    if (!gSharedAdapter.peek()) {
        platform::Ref<KTSystemAccountStoreAdapter> made =
            platform::make<KTSystemAccountStoreAdapter>([](KTSystemAccountStoreAdapter& a) { return a.init(); });
        // The holder keeps the adapter alive once `made` goes out of scope. Callers get a plain
        // pointer, so one that outlives a later setSharedInstance() needs its own Ref.
        gSharedAdapter.set(made.get());
    }
    return gSharedAdapter.peek();
}

void KTSystemAccountStoreAdapter::setSharedInstance(KTSystemAccountStoreAdapter* adapter) {
    std::lock_guard lock(gSharedAdapterMutex);
    if (gSharedAdapter.is(adapter)) return;
    // Null empties the holder, and the next sharedInstance() then makes a fresh adapter through
    // init().
    if (adapter)
        gSharedAdapter.set(adapter);
    else
        gSharedAdapter.purge();
}

void KTSystemAccountStoreAdapter::setForceBlockingRenew(bool force) {
    // An unchanged value returns early and spares the write to the user defaults.
    if (force == _forceBlockingRenew) return;
    _forceBlockingRenew = force;
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setBool(force, KTForceBlockingRenewKey());
    defaults->synchronize();
}

std::optional<std::string> KTSystemAccountStoreAdapter::firstAccountToken() const {
    if (!_accountStore) return std::nullopt;
    const std::vector<std::optional<std::string>> tokens = _accountStore->accountTokens();
    // Only the first account counts, and an empty token is treated as none: for the tokens
    // {nothing, "abc"} the answer is nothing, although the second account has one.
    if (tokens.empty() || !tokens.front() || tokens.front()->empty()) return std::nullopt;
    return tokens.front();
}

bool KTSystemAccountStoreAdapter::canRequestAccessWithoutUI() const {
    // hasAccountType() must stay first: it is also the null check for the store that the next
    // operand dereferences.
    return hasAccountType() && _accountStore->accessGranted() && firstAccountToken().has_value();
}

std::vector<std::string> KTSystemAccountStoreAdapter::permissionsToSend(const std::vector<std::string>& permissions) {
    std::vector<std::string> send = permissions;
    // The read-only test runs on the full list, before "public_profile" is erased, so that entry
    // still takes part in the decision.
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
    KTSystemAccountStore::AccessOptions options{*appID, permissionsToSend(permissions), std::nullopt};
    // Any other audience value leaves the option empty, which the check below relies on to
    // recognise a missing audience.
    if (defaultAudience == KTSessionDefaultAudienceJustMe || defaultAudience == KTSessionDefaultAudienceFriends ||
        defaultAudience == KTSessionDefaultAudienceEveryone)
        options.audience = defaultAudience;
    // The test looks at the caller's list, not the one to be sent, and matches the prefix at
    // position 0 only: "publish_actions" raises, while "public_profile" differs at its sixth
    // letter and passes. Outside a reauthorization a missing audience is accepted.
    if (!options.audience && isReauthorize)
        for (const std::string& permission : permissions)
            if (permission.rfind("publish", 0) == 0)
                throw platform::Exception(
                    KTInvalidOperationException(),
                    "KTSession: One or more publish permission was requested without specifying an audience; use "
                    "KTSessionDefaultAudienceJustMe, KTSessionDefaultAudienceFriends, or "
                    "KTSessionDefaultAudienceEveryone");

    // A forced renewal comes first, when there is an account to renew.
    if (!_forceBlockingRenew || !_accountStore || _accountStore->accountTokens().empty())
        return requestAccess(options, session, std::move(handler));
    // Both references are held by the callback, because the renewal answers after this call has
    // returned and the caller may have let go of the adapter or session by then.
    platform::Ref<KTSystemAccountStoreAdapter> self(this);
    platform::Ref<KTSession> keptSession(session);
    renewSystemAuthorization([self, options, keptSession, handler](KTSystemAccountCredentialRenewResult result,
                                                                   const std::optional<platform::Error>& error) {
        // On this path the flag stays set, so the next request tries the renewal again before
        // asking for access.
        if (result != KTSystemAccountCredentialRenewResultRenewed) {
            if (handler) handler(std::nullopt, KTErrorUtility::kterrorForSystemPasswordChange(error));
            return;
        }
        // Cleared only after a successful renewal, and in the user defaults too, so later requests
        // go straight to the store.
        self->setForceBlockingRenew(false);
        self->requestAccess(options, keptSession.get(), handler);
    });
}

void KTSystemAccountStoreAdapter::requestAccess(const KTSystemAccountStore::AccessOptions& options, KTSession* session,
                                                AccessHandler handler) {
    // This also covers a null store, so it has to come before the store is used below.
    if (!hasAccountType()) {
        if (handler) handler(std::nullopt, loginError(session, KTErrorLoginFailedReasonSystemError));
        return;
    }
    platform::Ref<KTSystemAccountStoreAdapter> self(this);
    platform::Ref<KTSession> keptSession(session);
    _accountStore->requestAccess(options, [self, keptSession, handler](bool granted,
                                                                       const std::optional<platform::Error>& error) {
        if (!granted && error && error->code() == 7 &&
            error->localizedDescription().find("remote_app_id does not match stored id") != std::string::npos)
            KTLogger::singleShotLogEntryFormatString(
                KTLoggingBehaviorDeveloperErrors,
                "System authorization failed:'%s'. This may be caused by a mismatch between the bundle identifier and "
                "your app configuration on the server at %s",
                error->localizedDescription().c_str(), kDeveloperAppsPage);
        // Values are captured by copy, since the store's `error` reference need not outlive its
        // callback. The token is read inside the block because the store's methods belong on the
        // main thread.
        platform::DispatchQueue::main()->async([self, keptSession, handler, granted, error] {
            const std::optional<std::string> token = granted ? self->firstAccountToken() : std::nullopt;
            std::optional<platform::Error> failure = error;
            // Ensures the handler gets a token or an error. Granted with first token "" gives no
            // token, so the login error is made here; a refusal without an error ends the same
            // way. A grant that comes with an error can pass both, so handlers should test the
            // error first.
            if (!failure && !token)
                failure = loginError(keptSession.get(), KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue);
            if (handler) handler(token, failure);
        });
    });
}

KTTask* KTSystemAccountStoreAdapter::requestAccessToKithAccountStoreAsTask(KTSession* session) {
    // The session must not be null, as it is dereferenced for its audience and app id. With no
    // permissions and no reauthorization the audience check cannot raise, but a missing app id
    // still throws out of this call instead of failing the task.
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
    // The order matters: hasAccountType() rules out a null store before the other two tests use
    // it.
    if (hasAccountType() && _accountStore->accessGranted() && !_accountStore->accountTokens().empty()) {
        _accountStore->renewCredentials(
            [handler](KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error) {
                // Logged even when there is no handler, as the renewal is carried out in that case
                // too.
                if (error)
                    KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorAccessTokens,
                                                             "renewCredentialsForAccount result:%ld, error: %s",
                                                             static_cast<long>(result), error->description().c_str());
                if (handler)
                    platform::DispatchQueue::main()->async([handler, result, error] { handler(result, error); });
            });
        return;
    }
    if (!handler) return;
    // The argument picks the message: true only if the account type exists but access was not
    // granted. With no store, or with access granted but no accounts, it is false and the text
    // says the account is not configured.
    const platform::Error error = unavailableError(hasAccountType() && !_accountStore->accessGranted());
    // Queued rather than called directly, so the handler runs later here just as it does after a
    // real renewal.
    platform::DispatchQueue::main()->async(
        [handler, error] { handler(KTSystemAccountCredentialRenewResultRejected, error); });
}

KTTask* KTSystemAccountStoreAdapter::renewSystemAuthorizationAsTask() {
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    renewSystemAuthorization(
        [source](KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error) {
            // Only an error fails the task. A result of 1 or 2 that arrives without one still
            // completes it successfully, so callers must compare the boxed number with 0
            // (renewed).
            if (error)
                source->setError(*error);
            else
                source->setResult(platform::make<KTBoxedValue>(static_cast<std::int64_t>(result)).get());
        });
    return source->task();
}
