// The reauthorization half of KTSession: more permissions on an open
// session, the repair of a broken token, and the permissions refresh.
#include <algorithm>
#include <memory>

#include "platform/foundation/Exception.h"
#include "social/core/KTLogger.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"

using platform::Value;

// Goes in as a non-read request without an audience. In the validation a read permission in the
// list is then only logged, while a non-empty list combined with the system-account behavior is
// refused for want of an audience.
void KTSession::reauthorizeWithPermissions(const Permissions& permissions, int behavior, ReauthorizeHandler handler) {
    reauthorizeWithPermissions(permissions, false, behavior, KTSessionDefaultAudienceNone, std::move(handler));
}

// Marked as a read request, so no audience is needed. A publish permission in the list is logged,
// and it raises an exception when the session's login behavior is the system-account one.
void KTSession::requestNewReadPermissions(const Permissions& permissions, ReauthorizeHandler handler) {
    reauthorizeWithPermissions(permissions, true, loginBehavior(), KTSessionDefaultAudienceNone, std::move(handler));
}

// The audience counts in the validation when the login behavior is the system-account one: a
// non-empty list then needs just me, friends or everyone. With other behaviors it is passed on
// unchecked.
void KTSession::requestNewPublishPermissions(const Permissions& permissions, KTSessionDefaultAudience defaultAudience,
                                             ReauthorizeHandler handler) {
    reauthorizeWithPermissions(permissions, false, loginBehavior(), defaultAudience, std::move(handler));
}

// The other permission requests all end here. Every check that can throw comes before the handler
// is stored, so a refused call leaves the session as it was and a corrected one can follow at
// once.
void KTSession::reauthorizeWithPermissions(const Permissions& permissions, bool isRead, int behavior,
                                           KTSessionDefaultAudience defaultAudience, ReauthorizeHandler handler) {
    if (!isOpen())
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTSession: an attempt was made reauthorize permissions on an unopened session");
    // A stored handler is the mark of a reauthorization still under way. Replacing it here would
    // leave the earlier caller without an answer.
    if (reauthorizeHandler())
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTSession: It is not valid to reauthorize while a previous reauthorize call has not "
                                  "yet completed.");
    KTSessionUtility::validateRequestForPermissions(
        permissions, defaultAudience, behavior == KTSessionLoginBehaviorUseSystemAccountIfPresent, isRead);
    // The handler has to be in place before the authorization starts, because the login's outcome
    // is reported through the session's stored handler and not through an argument.
    setReauthorizeHandler(std::move(handler));
    authorizeWithPermissions(permissions, behavior, defaultAudience, true);
}

// A repair is a reauthorization that asks for no new permissions. It borrows the reauthorization's
// handler slot, so its outcome comes back through handleReauthorize and the token validation,
// which tell the two apart by the repairing flag.
void KTSession::repairWithHandler(RepairHandler handler) {
    // This lock makes the test and the setting of the flag one step: of two threads arriving
    // together, one starts the repair and the other gets the in-progress error.
    std::unique_lock repairLock(_repairLock);
    if (_isRepairing.load()) {
        // Released before the handler runs, since a handler that called repairWithHandler again on
        // this thread would otherwise block on a lock it already holds.
        repairLock.unlock();
        if (handler) handler(this, platform::Error(kKTSDKPrefix, KTErrorSessionReconnectInProgress));
        return;
    }
    _isRepairing.store(true);
    {
        std::lock_guard lock(_lock);
        if (_reauthorizeHandler)
            KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                         "Warning: a session is being reconnected while there might have been an "
                                         "existing reauthorization in progress. The pre-existing reauthorization will "
                                         "be ignored.");
        // The handler slot belongs to _lock, not to the repair lock. An earlier handler is
        // overwritten here without being called.
        _reauthorizeHandler = std::move(handler);
    }
    repairLock.unlock();
    // The repair follows the way the session first logged in: a web view login, for example, is
    // repaired with the behavior that forces the web view.
    authorizeWithPermissions({}, KTSessionUtility::loginBehaviorForLoginType(loginType()), KTSessionDefaultAudienceNone,
                             true);
}

void KTSession::refreshPermissionsWithCompletionHandler(ReauthorizeHandler handler) {
    // The completion holds this reference, which keeps the session alive until the answer has been
    // handled, even if the caller lets go of it meanwhile.
    platform::Ref<KTSession> self(this);
    auto request = platform::make<KTRequest>(
        [this](KTRequest& r) { return r.initWithSession(this, std::string("me/permissions"), std::nullopt, "GET"); });
    // A failed refresh must not end a session that may still be usable. The permissions then stay
    // as they are and the handler receives the error.
    request->setCanCloseSessionOnError(false);
    auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    connection->addRequest(request.get(), [self, handler](KTRequestConnection*, const KTGraphValue& result,
                                                          const std::optional<platform::Error>& error) {
        if (!error) self->handleRefreshPermissions(result.jsonValue());
        if (handler) handler(self.get(), error);
    });
    connection->start();
}

// Returns true on each path, whether the answer was good or bad. A usable token is not adopted
// here: it goes on to validateReauthorizedAccessToken, which reports later. Otherwise an error is
// chosen, in the order unusable token, inner error, error message, cancellation, and reported
// before returning.
bool KTSession::handleReauthorize(const Value::Dictionary& params, const std::optional<std::string>& accessToken) {
    const Value all(params);
    std::optional<std::string> code;
    // The code may arrive as text or as a number, so anything that is not a string is turned into
    // its description.
    if (all.contains("error_code"))
        code = all["error_code"].isString() ? all["error_code"].string() : all["error_code"].description();
    std::optional<platform::Error> inner;
    if (all.contains("inner_error_object")) inner = KTErrorUtility::decodeError(all["inner_error_object"]);
    platform::Error error(kKTSDKPrefix, KTErrorLoginFailedOrCancelled);
    std::string result = "error";
    if (accessToken && !accessToken->empty()) {
        const platform::Date expiration = KTSessionUtility::expirationDateFromResponseParams(params);
        if (KTSessionUtility::isUsableAccessToken(*accessToken, expiration)) {
            validateReauthorizedAccessToken(*accessToken, expiration);
            return true;
        }
        // As for a login: a blank or expired token replaces nothing.
        error = errorLoginFailedWithReason(KTErrorLoginFailedReasonUserLoginOtherError(), std::nullopt, std::nullopt,
                                           "The login answer carried no usable access token: it was blank or had "
                                           "expired.");
    } else if (inner) {
        error = errorLoginFailedWithReason(KTErrorLoginFailedReasonUserLoginOtherError(), code, inner);
    } else if (all["error_message"].isString()) {
        error = errorLoginFailedWithReason(KTErrorLoginFailedReasonUserLoginOtherError(), code, std::nullopt,
                                           all["error_message"].string());
    } else {
        // An answer with no token, inner error or message text counts as the user's cancellation.
        // A code that came alone is not passed on.
        error = errorLoginFailedWithReason(KTErrorReauthorizeFailedReasonUserCancelled, std::nullopt, std::nullopt);
        result = "cancelled";
    }
    // Cleared before the handler is called, so that a repair begun from inside the handler is not
    // turned away as already in progress.
    setIsRepairing(false);
    endAuthMethod(result, error);
    callReauthorizeHandlerAndClearState(error, true);
    return true;
}

namespace {

// What the three identity requests brought back; the last to answer acts.
struct Validation {
    // Must equal the number of requests that validateReauthorizedAccessToken adds, each of which
    // calls finish once. With a larger number the handler would never be called; with a smaller
    // one the decision would be made before all the answers were in.
    int remaining = 3;
    std::optional<std::string> currentUser;  // "me" with the session's token
    std::optional<std::string> newUser;      // "me" with the new token
    // Stays empty when the request failed, which differs from an answer that lists no permissions.
    std::optional<Value> permissions;
};

// Both forms of an id become text so that two answers can be compared. An answer without a usable
// id gives nothing, which the validation treats as an unknown user.
std::optional<std::string> idOf(const KTGraphValue& result) {
    const Value json = result.jsonValue();
    if (!json["id"].isString() && !json["id"].isNumber()) return std::nullopt;
    return json["id"].isString() ? json["id"].string() : json["id"].description();
}

}  // namespace

void KTSession::validateReauthorizedAccessToken(const std::string& accessToken, platform::Date expirationDate) {
    // A repair re-establishes the token of the same user just as a
    // reauthorization adds permissions to it: both check whose the new token
    // is, so that no other user's token replaces the session's.
    const bool repairing = isRepairing();
    platform::Ref<KTSession> self(this);
    auto state = std::make_shared<Validation>();
    auto finish = [self, state, accessToken, expirationDate, repairing]() {
        // Counts 3, 2, 1, 0: the first two answers to arrive only leave their result in the state,
        // and the third decides, whatever their order.
        if (--state->remaining > 0) return;
        KTSession* s = self.get();
        // A broken token cannot say whose it was: then the user it was
        // known to belong to stands for it.
        std::optional<std::string> reference = state->currentUser;
        if (!reference) {
            std::lock_guard lock(s->_lock);
            reference = s->_userID;
        }
        // With reference "10", a new id "10" passes and "11" fails. Without any reference a repair
        // accepts the new user, but a reauthorization does not. If the new token's own request
        // failed there is no new id, and the token is refused in both cases.
        const bool sameUser = state->newUser && (reference ? *reference == *state->newUser : repairing);
        if (!sameUser) {
            const platform::Error error =
                s->errorLoginFailedWithReason(KTErrorReauthorizeFailedReasonWrongUser(), std::nullopt, std::nullopt);
            s->endAuthMethod("error", error);
            s->callReauthorizeHandlerAndClearState(error, false);
            return;
        }
        {
            std::lock_guard lock(s->_lock);
            s->_userID = state->newUser;
        }
        Permissions all, granted;
        if (state->permissions) KTSessionUtility::extractPermissionsFromResponse(*state->permissions, all, granted);
        // A repair asked for no permissions, so when they could not be fetched the session keeps
        // those it had.
        if (repairing && !state->permissions) granted = s->permissions();
        s->setIsRepairing(false);
        s->completeReauthorizeWithAccessToken(accessToken, expirationDate, granted);
    };

    auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    auto me = platform::make<KTRequest>(
        [this](KTRequest& r) { return r.initWithSession(this, std::string("me"), std::nullopt, "GET"); });
    // The session's present token may be the broken one, so this request can be expected to fail
    // during a repair. That must not close the session being repaired.
    me->setCanCloseSessionOnError(false);
    connection->addRequest(me.get(), [state, finish](KTRequestConnection*, const KTGraphValue& result,
                                                     const std::optional<platform::Error>& error) {
        if (!error) state->currentUser = idOf(result);
        finish();
    });
    // Sent without a session and with the new token as a parameter: this learns whose token it is
    // before the session takes it over.
    auto other = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(nullptr, std::string("me"), KTRequestParameters{{"access_token", accessToken}}, "GET");
    });
    connection->addRequest(other.get(), [state, finish](KTRequestConnection*, const KTGraphValue& result,
                                                        const std::optional<platform::Error>& error) {
        if (!error) state->newUser = idOf(result);
        finish();
    });
    auto permissions = platform::make<KTRequest>(
        [this](KTRequest& r) { return r.initWithSession(this, std::string("me/permissions"), std::nullopt, "GET"); });
    permissions->setCanCloseSessionOnError(false);
    connection->addRequest(permissions.get(), [state, finish](KTRequestConnection*, const KTGraphValue& result,
                                                              const std::optional<platform::Error>& error) {
        if (!error) state->permissions = result.jsonValue();
        finish();
    });
    // Started once all three requests are added, so that they travel together and the count
    // matches.
    connection->start();
}

void KTSession::completeReauthorizeWithAccessToken(const std::string& accessToken, platform::Date expirationDate,
                                                   const Permissions& permissions) {
    endAuthMethod("success", std::nullopt);
    Permissions requested;
    {
        std::lock_guard lock(_lock);
        // Copied under the lock and used after its release, so the lock is not held while the
        // declined permissions are worked out and handlers run.
        requested = _requestedReauthPermissions;
    }
    updateDeclinedPermissionsForRequestedPermissions(requested, permissions);
    const platform::Date now = KTUtility::now();
    platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
        accessToken, permissions, expirationDate, KTSessionLoginTypeNone, now, now));
    // The state change is announced first, with the new token, so the reauthorize handler called
    // next finds the session already extended.
    transitionAndCallHandlerWithState(KTSessionStateOpenTokenExtended, std::nullopt, data.get(), true);
    callReauthorizeHandlerAndClearState(std::nullopt, false);
}
