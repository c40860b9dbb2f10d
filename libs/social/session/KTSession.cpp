/*
 * Runs a login session as a state machine, together with the single active session of the process.
 * A session starts as created, may load a cached token at once, opens, may have its token extended
 * many times, and ends in a closed state it cannot leave. Changes go through transitionToState,
 * which swaps token and state, tells observers and posts notifications;
 * transitionAndCallHandlerWithState adds the auth log and the caller's handlers. Most fields are
 * guarded by _lock, while the state itself is atomic. The rest decides when token upkeep is due
 * and keeps the granted and declined permissions current.
 */
#include "social/session/KTSession.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTDataDiskCache.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSessionUtility.h"

namespace {

// Joins the common prefix, a colon and the suffix, so error reasons and notification names are
// plain strings that are compared by value.
std::string prefixed(const char* suffix) {
    std::string key = kKTSDKPrefix;  // appended in place: GCC 12 warns falsely on `string + ...`
    key += ':';
    key += suffix;
    return key;
}

// The active session, one count held while it is active.
platform::SharedInstance<KTSession> gActiveSession;
// Any thread may log an app event before a session exists, and so make the
// default active session: the first one made is the one every thread gets.
// A change of the session (closing the previous one, the notifications)
// happens as one step under this lock. Recursive, as the notifications of a
// change may ask for the session.
std::recursive_mutex gActiveSessionMutex;

// A restricted user's open active session ends at once. The settings sit
// below the session and hear of the treatment first: they call up through
// this observer.
const bool restrictedTreatmentObserved = [] {
    // Registered during static initialisation; the constant exists only for this side effect. The
    // Ref in the observer keeps the session alive through close(), whose handlers may release it.
    KTSettings::setRestrictedTreatmentObserver([](std::uint64_t treatment) {
        if (treatment == 1)
            if (platform::Ref<KTSession> open{KTSession::activeSessionIfOpen()}) open->close();
    });
    return true;
}();

// Open and closed are bits within the state value, so one test covers every open or every closed
// state. Both helpers take a plain value, which lets a transition compare its old and new states.
bool isOpenState(std::int32_t state) { return (state & KTSessionStateOpenBit) != 0; }
bool isClosedState(std::int32_t state) { return (state & KTSessionStateClosedBit) != 0; }

// Keyed by the target state. No closed state appears as a source, so closing is final.
// OpenTokenExtended may follow itself, which allows one extension after another, while Created
// cannot go straight to Open: it must pass through CreatedTokenLoaded or CreatedOpening.
bool isAllowedTransition(std::int32_t from, std::int32_t to) {
    switch (to) {
        case KTSessionStateCreatedTokenLoaded:
        case KTSessionStateCreatedOpening: return from == KTSessionStateCreated;
        case KTSessionStateOpen:
            return from == KTSessionStateCreatedTokenLoaded || from == KTSessionStateCreatedOpening;
        case KTSessionStateOpenTokenExtended:
            return from == KTSessionStateOpen || from == KTSessionStateOpenTokenExtended;
        case KTSessionStateClosedLoginFailed:
            return from == KTSessionStateCreated || from == KTSessionStateCreatedTokenLoaded ||
                   from == KTSessionStateCreatedOpening;
        case KTSessionStateClosed: return from == KTSessionStateOpen || from == KTSessionStateOpenTokenExtended;
        default: return false;
    }
}

// Token upkeep is tried at most once an hour, for data more than a day old.
constexpr double kAttemptInterval = 3600.0;
// Both limits are in seconds: 3600 is an hour and 86400 a day.
constexpr double kRefreshAge = 86400.0;

std::string stateName(std::int32_t state) { return KTSessionUtility::sessionStateDescription(state); }

std::string dateText(const std::optional<platform::Date>& date) {
    if (!date) return "(null)";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", date->timeIntervalSince1970());
    return buffer;
}

// Keeps an absent list apart from an empty one: "(null)" against "()". Two entries a and b give
// "(a, b)".
std::string permissionsText(const std::optional<std::vector<std::string>>& permissions) {
    if (!permissions) return "(null)";
    std::string text = "(";
    for (std::size_t i = 0; i < permissions->size(); ++i) text += (i ? ", " : "") + (*permissions)[i];
    return text + ")";
}

// The session is sent as the notification's object, so an observer can tell which session it is
// about.
void postNotification(const std::string& name, KTSession* session, platform::Value userInfo = {}) {
    platform::NotificationCenter::defaultCenter()->postNotification(name, session, std::move(userInfo));
}

}  // namespace

std::string KTErrorLoginFailedReasonLoginNotCancelled() { return prefixed("ErrorLoginNotCancelled"); }
std::string KTErrorLoginFailedReasonUserLoginOtherError() { return prefixed("UserLoginOtherError"); }
std::string KTErrorReauthorizeFailedReasonSessionClosed() {
    return prefixed("ErrorReauthorizeFailedReasonSessionClosed");
}
std::string KTErrorReauthorizeFailedReasonWrongUser() { return prefixed("ErrorReauthorizeFailedReasonWrongUser"); }

std::string KTSessionDidSetActiveSessionNotification() { return prefixed("KTSessionDidSetActiveSessionNotification"); }
std::string KTSessionDidUnsetActiveSessionNotification() {
    return prefixed("KTSessionDidUnsetActiveSessionNotification");
}
std::string KTSessionDidBecomeOpenActiveSessionNotification() {
    return prefixed("KTSessionDidBecomeOpenActiveSessionNotification");
}
std::string KTSessionDidBecomeClosedActiveSessionNotification() {
    return prefixed("KTSessionDidBecomeClosedActiveSessionNotification");
}
std::string KTSessionDidSetActiveSessionNotificationUserInfoIsOpening() {
    return prefixed("KTSessionDidSetActiveSessionNotificationUserInfoIsOpening");
}

// ---- construction ----

bool KTSession::init() { return initWithAppID(std::nullopt, std::nullopt, std::nullopt, nullptr); }

bool KTSession::initWithPermissions(const std::optional<Permissions>& permissions) {
    return initWithAppID(std::nullopt, permissions, std::nullopt, nullptr);
}

bool KTSession::initWithAppID(const std::optional<std::string>& appID, const std::optional<Permissions>& permissions,
                              const std::optional<std::string>& urlSchemeSuffix,
                              KTSessionTokenCachingStrategy* tokenCachingStrategy) {
    return initWithAppID(appID, permissions, KTSessionDefaultAudienceNone, urlSchemeSuffix, tokenCachingStrategy);
}

bool KTSession::initWithAppID(const std::optional<std::string>& appID, const std::optional<Permissions>& permissions,
                              KTSessionDefaultAudience defaultAudience,
                              const std::optional<std::string>& urlSchemeSuffix,
                              KTSessionTokenCachingStrategy* tokenCachingStrategy) {
    // An argument wins over the setting, but only when it is present: an empty app ID is not
    // replaced by the default and ends in the exception below.
    std::optional<std::string> id = appID ? appID : KTSettings::defaultAppID();
    std::optional<std::string> suffix = urlSchemeSuffix ? urlSchemeSuffix : KTSettings::defaultUrlSchemeSuffix();
    if (!tokenCachingStrategy) tokenCachingStrategy = KTSessionTokenCachingStrategy::defaultInstance();
    if (!id || id->empty())
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTSession: No AppID provided; either pass an AppID to init, or add a string valued "
                                  "key with the appropriate id named KithAppID to the bundle *.plist");

    {
        std::lock_guard lock(_lock);
        _appID = *id;
        _initializedPermissions = permissions.value_or(Permissions{});
        _urlSchemeSuffix = suffix.value_or("");
        _tokenCachingStrategy = tokenCachingStrategy;
        _defaultDefaultAudience = defaultAudience;
        // A date in the far past keeps the one-hour limit from blocking the first upkeep check.
        _attemptedRefreshDate = KTDistantPast();
        _attemptedPermissionsRefreshDate = KTDistantPast();
        // Binds the session to the thread that creates it; checkThreadAffinity compares against
        // this.
        _affinitizedThread = platform::Thread::currentThread();
        _loginBehavior = 0;
    }
    _appEventsState = platform::make<KTSessionAppEventsState>();
    // Must come before the cached token is tried, as initializeFromCachedToken accepts only a
    // session in the created state.
    _state.store(KTSessionStateCreated);
    // Starts a timer under this object's address; transitionToState logs against the same tag and
    // then restarts it.
    KTLogger::registerCurrentTime(KTLoggingBehaviorPerformanceCharacteristics, reinterpret_cast<unsigned long>(this));

    platform::Ref<KTAccessTokenData> cached(tokenCachingStrategy->fetchKTAccessTokenData());
    // A cached token that is expired or lacks the requested permissions is removed from the cache,
    // so it is not offered again. The session then simply stays in the created state.
    if (cached && !initializeFromCachedToken(cached, permissions)) tokenCachingStrategy->clearToken();

    KTSettings::autoPublishInstall(*id);
    return true;
}

KTSession::~KTSession() {
    // A session can only go while it is not active: the active slot holds a count.
    // A login dialog still showing would answer this session: it goes first
    // (dismissing it tells its login delegate nothing).
    for (platform::Object* dialog : {_loginDialog.get(), _answeredLoginDialog.get()})
        if (KTSessionLoginDialog* page = loginPage(dialog); page && page->isLoginPageUp())
            page->dismissLoginPageQuietly();
}

bool KTSession::initializeFromCachedToken(const KTAccessTokenData* tokenData,
                                          const std::optional<Permissions>& permissions) {
    if (!tokenData || state() != KTSessionStateCreated) return false;
    const Permissions granted = tokenData->permissions().value_or(Permissions{});
    if (!KTSessionUtility::areRequiredPermissions(permissions.value_or(Permissions{}), granted)) return false;
    // A token without an expiry date is refused, and so is one that expires at this very moment,
    // because the comparison includes equality.
    if (!tokenData->expirationDate() ||
        tokenData->expirationDate()->timeIntervalSince1970() <= KTUtility::now().timeIntervalSince1970())
        return false;
    _loginBehavior = KTSessionUtility::loginBehaviorForLoginType(tokenData->loginType());
    // The token came from the cache, so it is not written back. The transition is allowed because
    // the state was checked at the top.
    transitionToState(KTSessionStateCreatedTokenLoaded, tokenData, false);
    return true;
}

// ---- the active session ----

KTSession* KTSession::activeSession() {
    std::lock_guard lock(gActiveSessionMutex);
    // Created on first use. The lock is held from this test until the new session is in place, so
    // two threads cannot each make one.
    if (!gActiveSession.peek()) {
        platform::Ref<KTSession> made = platform::make<KTSession>([](KTSession& s) { return s.init(); });
        // Made for a logging thread, it belongs to no thread yet: the main
        // thread closes it when it sets the session it opens.
        if (made && !platform::Thread::isMainThread()) made->clearAffinitizedThread();
        // Takes the same mutex a second time on this thread, which works only because it is
        // recursive.
        setActiveSession(made);
    }
    // Returns a retained and autoreleased pointer, so the session survives for the caller even if
    // another thread replaces the active one right after the lock is released.
    return platform::autorelease(platform::retain(gActiveSession.peek()));
}

KTSession* KTSession::activeSessionIfExists() {
    std::lock_guard lock(gActiveSessionMutex);
    // A bare pointer without a count of its own; a caller that goes on using it must take a
    // reference.
    return gActiveSession.peek();
}

KTSession* KTSession::activeSessionIfOpen() {
    std::lock_guard lock(gActiveSessionMutex);
    KTSession* session = gActiveSession.peek();
    return session && session->isOpen() ? session : nullptr;
}

KTSession* KTSession::setActiveSession(KTSession* session) {
    setActiveSession(session, platform::Value());
    return session;
}

void KTSession::setActiveSession(KTSession* session, const platform::Value& userInfo) {
    std::lock_guard lock(gActiveSessionMutex);
    // Setting the session that is already active, or none when there is none, closes nothing and
    // posts nothing.
    if (gActiveSession.is(session) || (!session && !gActiveSession.peek())) return;
    // Keeps the old session alive after it has left the slot, since it is still the object of the
    // notification below.
    platform::Ref<KTSession> previous(gActiveSession.peek());
    // Closed while it still occupies the slot: transitionToState posts the closed notification
    // only for the active session. Replacing an open session therefore posts became-closed, then
    // did-unset, then did-set.
    if (previous) previous->close();
    gActiveSession.set(session);
    if (previous) postNotification(KTSessionDidUnsetActiveSessionNotification(), previous);
    if (session) {
        // An observer may replace the active session and so drop the slot's count; this reference
        // keeps the session valid for the second notification.
        platform::Ref<KTSession> keep(session);
        postNotification(KTSessionDidSetActiveSessionNotification(), session, userInfo);
        // A session that was opened before it became active posted nothing at that time, so
        // observers learn of it here.
        if (session->isOpen()) postNotification(KTSessionDidBecomeOpenActiveSessionNotification(), session, userInfo);
    }
}

void KTSession::resetActiveSession() {
    std::lock_guard lock(gActiveSessionMutex);
    // Empties the slot without calling close() or posting notifications from here, unlike
    // setActiveSession with null.
    gActiveSession.purge();
}

void KTSession::setDefaultAppID(const std::optional<std::string>& appID) { KTSettings::setDefaultAppID(appID); }
std::optional<std::string> KTSession::defaultAppID() { return KTSettings::defaultAppID(); }
void KTSession::setDefaultUrlSchemeSuffix(const std::optional<std::string>& suffix) {
    KTSettings::setDefaultUrlSchemeSuffix(suffix);
}
std::optional<std::string> KTSession::defaultUrlSchemeSuffix() { return KTSettings::defaultUrlSchemeSuffix(); }

// ---- closing ----

void KTSession::close() {
    // Comes first, so that a call from the wrong thread is caught before anything changes.
    checkThreadAffinity();
    // Closing during a login counts as a failed login. As no error is passed, the auth log records
    // it as "cancelled". The cached token is left in place, so a later session may load it.
    KTSessionState to =
        state() == KTSessionStateCreatedOpening ? KTSessionStateClosedLoginFailed : KTSessionStateClosed;
    transitionAndCallHandlerWithState(to, std::nullopt, nullptr, false);
}

void KTSession::closeAndClearTokenInformation() { closeAndClearTokenInformation(std::nullopt); }

void KTSession::closeAndClearTokenInformation(const std::optional<platform::Error>& error) {
    checkThreadAffinity();
    // Needs the access token, so it must run before the transition below, which drops the token
    // when an open session closes.
    KTDataDiskCache::sharedCache()->removeDataForSession(accessToken().value_or(""));
    // Runs even when the session is already closed, so the call also clears a token that an
    // earlier plain close() left in the cache.
    tokenCachingStrategy()->clearToken();
    // A closed session cannot move again; without this test the call would only log an invalid
    // transition.
    if (!isClosedState(state())) transitionAndCallHandlerWithState(KTSessionStateClosed, error, nullptr, false);
}

// ---- properties ----

KTSessionState KTSession::state() const { return static_cast<KTSessionState>(_state.load()); }
// Reads the atomic state and takes no lock, so it may also be used where _lock is already held.
bool KTSession::isOpen() const { return isOpenState(_state.load()); }

std::string KTSession::appID() const {
    std::lock_guard lock(_lock);
    return _appID;
}

std::string KTSession::urlSchemeSuffix() {
    // Called before _lock is taken here, as it takes that lock itself. It may also bind the
    // session to the current thread, which is why this getter is not const.
    checkThreadAffinity();
    std::lock_guard lock(_lock);
    return _urlSchemeSuffix;
}

void KTSession::setUrlSchemeSuffix(const std::optional<std::string>& suffix) {
    std::lock_guard lock(_lock);
    _urlSchemeSuffix = suffix.value_or("");
}

platform::Ref<KTAccessTokenData> KTSession::accessTokenData() const {
    std::lock_guard lock(_lock);
    if (!_accessTokenData) return {};
    // Hands out a copy, so the caller can read it without the lock and is not affected when the
    // session changes its token.
    return platform::Ref<KTAccessTokenData>::adopt(static_cast<KTAccessTokenData*>(_accessTokenData->copy()));
}

std::optional<std::string> KTSession::accessToken() const {
    std::lock_guard lock(_lock);
    if (!_accessTokenData) return std::nullopt;
    return _accessTokenData->accessToken();
}

std::optional<platform::Date> KTSession::expirationDate() const {
    std::lock_guard lock(_lock);
    return _accessTokenData ? _accessTokenData->expirationDate() : std::nullopt;
}

std::optional<platform::Date> KTSession::refreshDate() const {
    std::lock_guard lock(_lock);
    return _accessTokenData ? _accessTokenData->refreshDate() : std::nullopt;
}

KTSessionLoginType KTSession::loginType() const {
    std::lock_guard lock(_lock);
    return _accessTokenData ? _accessTokenData->loginType() : KTSessionLoginTypeNone;
}

KTSession::Permissions KTSession::permissions() const {
    std::lock_guard lock(_lock);
    // With a token the answer is what was granted, which may be nothing; only without one does it
    // fall back to the permissions asked for at construction.
    if (_accessTokenData) return _accessTokenData->permissions().value_or(Permissions{});
    return _initializedPermissions;
}

KTSession::Permissions KTSession::declinedPermissions() const {
    std::lock_guard lock(_lock);
    return _declinedPermissions;
}

bool KTSession::hasGranted(const std::string& permission) const {
    std::lock_guard lock(_lock);
    // Unlike permissions(), this does not fall back to the initial list: without a token nothing
    // is granted.
    if (!_accessTokenData || !_accessTokenData->permissions()) return false;
    const Permissions& granted = *_accessTokenData->permissions();
    return std::find(granted.begin(), granted.end(), permission) != granted.end();
}

KTSession::Permissions KTSession::initializedPermissions() const {
    std::lock_guard lock(_lock);
    return _initializedPermissions;
}

std::string KTSession::appBaseUrl() const {
    // Both fields are read under one lock, so the result cannot mix an old suffix with a new one
    // halfway through a change.
    std::lock_guard lock(_lock);
    return KTUtility::stringAppBaseUrlFromAppId(_appID, _urlSchemeSuffix);
}

KTSessionTokenCachingStrategy* KTSession::tokenCachingStrategy() const {
    std::lock_guard lock(_lock);
    return _tokenCachingStrategy.get();
}

platform::Date KTSession::attemptedRefreshDate() const {
    std::lock_guard lock(_lock);
    return _attemptedRefreshDate;
}

void KTSession::setAttemptedRefreshDate(platform::Date date) {
    std::lock_guard lock(_lock);
    _attemptedRefreshDate = date;
}

platform::Date KTSession::attemptedPermissionsRefreshDate() const {
    std::lock_guard lock(_lock);
    return _attemptedPermissionsRefreshDate;
}

void KTSession::setAttemptedPermissionsRefreshDate(platform::Date date) {
    std::lock_guard lock(_lock);
    _attemptedPermissionsRefreshDate = date;
}

KTSession::StateHandler KTSession::loginHandler() const {
    std::lock_guard lock(_lock);
    return _loginHandler;
}

KTSession::ReauthorizeHandler KTSession::reauthorizeHandler() const {
    std::lock_guard lock(_lock);
    return _reauthorizeHandler;
}

void KTSession::setReauthorizeHandler(ReauthorizeHandler handler) {
    std::lock_guard lock(_lock);
    _reauthorizeHandler = std::move(handler);
}

platform::Thread* KTSession::affinitizedThread() const {
    std::lock_guard lock(_lock);
    // Null for a session made on a background thread until its first checked use; the retry
    // manager then turns to the main run loop.
    return _affinitizedThread.get();
}

KTSessionAuthLogger* KTSession::authLogger() const {
    std::lock_guard lock(_lock);
    return _authLogger.get();
}

void KTSession::setAuthLogger(KTSessionAuthLogger* logger) {
    // Declared before the lock guard, and so destroyed after it: the swap leaves the old logger in
    // this variable, and its last count is dropped once _lock is free.
    platform::Ref<KTSessionAuthLogger> keep(logger);
    std::lock_guard lock(_lock);
    std::swap(_authLogger, keep);
}

void KTSession::setStateChangeHandler(StateHandler handler) {
    // An empty handler is ignored, so this call cannot be used to remove the current one.
    if (!handler) return;
    std::lock_guard lock(_lock);
    // Only a notice for developers; the old handler is replaced all the same.
    if (_loginHandler)
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "An existing state change handler was assigned to the session and will be "
                                     "overwritten.");
    _loginHandler = std::move(handler);
}

// The next call to checkThreadAffinity binds the session to whichever thread makes it.
void KTSession::clearAffinitizedThread() {
    std::lock_guard lock(_lock);
    _affinitizedThread = nullptr;
}

void KTSession::checkThreadAffinity() {
    std::lock_guard lock(_lock);
    platform::Thread* current = platform::Thread::currentThread();
    // The first checked use claims an unbound session for its thread; from then on another thread
    // fails the assertion.
    if (!_affinitizedThread) {
        _affinitizedThread = current;
        return;
    }
    platform::assertion(_affinitizedThread.get() == current, "KTSession: should only be used from a single thread");
}

// ---- the state machine ----

bool KTSession::transitionToState(KTSessionState state, const KTAccessTokenData* tokenData, bool shouldCache) {
    // Kept as the starting point for the whole method, because the comparisons below must still
    // see the old state after the new one has been stored.
    const std::int32_t from = _state.load();
    // A refused move is logged and returns false with nothing changed, so the caller can report
    // it.
    if (!isAllowedTransition(from, state)) {
        KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorSessionStateTransitions,
                                                 "KTSession **INVALID** transition from %s to %s",
                                                 stateName(from).c_str(), stateName(state).c_str());
        return false;
    }
    {
        std::lock_guard lock(_lock);
        // The will-change calls below run observers before the new state is stored. An observer
        // that starts another transition at that point gets this exception instead of interleaving
        // two changes.
        if (_isInStateTransition)
            throw platform::Exception(
                KTInvalidOperationException(),
                "KTSession: An attempt to change an KTSession object was made while a change was in flight; this is "
                "most likely due to a KVO observer calling a method on KTSession while handling a "
                "NSKeyValueObservingOptionPrior notification");
        _isInStateTransition = true;
    }

    const std::string text = "KTSession transition from " + stateName(from) + " to " + stateName(state) + " ";
    KTLogger::singleShotLogEntry(KTLoggingBehaviorSessionStateTransitions, text);
    const auto tag = reinterpret_cast<unsigned long>(this);
    // Logged before the timer restarts on the next line, so the entry relates to the time spent in
    // the state being left.
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, tag, "%s", text.c_str());
    KTLogger::registerCurrentTime(KTLoggingBehaviorPerformanceCharacteristics, tag);

    // A token with an expiry replaces the current one; leaving the open
    // states without one drops it; any other move keeps it.
    const bool hasNewToken = tokenData && !tokenData->accessToken().empty() && tokenData->expirationDate();
    // Open to Closed without a token makes this true and leaves stored empty, so the token is
    // dropped. CreatedTokenLoaded to Open without a token makes it false, and the loaded token
    // stays.
    const bool changingTokenAndDate = hasNewToken || (!isOpenState(state) && isOpenState(from));
    const bool changingIsOpen = isOpenState(state) != isOpenState(from);

    // Observers are told before anything is stored, so they can still read the old values; the
    // matching did-change calls follow the store.
    willChangeValueForKey("state");
    if (changingIsOpen) willChangeValueForKey("isOpen");

    if (changingTokenAndDate) {
        willChangeValueForKey("accessToken");
        willChangeValueForKey("accessTokenData");
        willChangeValueForKey("expirationDate");
        // Stays null when the session leaves the open states without a new token, and storing the
        // null is what drops the old one.
        platform::Ref<KTAccessTokenData> stored;
        if (hasNewToken) {
            KTSessionLoginType type = tokenData->loginType();
            // The token's own login type counts only when a token is loaded or a session opens,
            // and only if it is set. Otherwise the session's present type is kept, so an extension
            // built with type none does not erase how the user logged in.
            if (!((state == KTSessionStateCreatedTokenLoaded || state == KTSessionStateOpen) && type != 0))
                type = loginType();
            // Opening resets this date to the far past, so the permissions are due for a refresh
            // soon after; a change that does not open the session keeps the token's date.
            std::optional<platform::Date> permissionsRefresh =
                changingIsOpen ? std::optional<platform::Date>(KTDistantPast()) : tokenData->permissionsRefreshDate();
            stored = KTAccessTokenData::createTokenFromString(tokenData->accessToken(), tokenData->permissions(),
                                                              tokenData->expirationDate(), type,
                                                              tokenData->refreshDate(), permissionsRefresh);
        }
        {
            // Token, state and flag change under one lock, so a reader that holds it sees them
            // together. The flag goes down before the did-change calls, whose observers may then
            // start a transition of their own.
            std::lock_guard lock(_lock);
            _accessTokenData = stored;
            _state.store(state);
            _isInStateTransition = false;
        }
        // Called after _lock is released, so the caching strategy may use the session's getters.
        if (shouldCache && stored) tokenCachingStrategy()->cacheKTAccessTokenData(stored);
        didChangeValueForKey("expirationDate");
        didChangeValueForKey("accessToken");
        didChangeValueForKey("accessTokenData");
    } else {
        std::lock_guard lock(_lock);
        _state.store(state);
        _isInStateTransition = false;
    }

    if (!changingIsOpen) {
        didChangeValueForKey("state");
    } else {
        didChangeValueForKey("isOpen");
        didChangeValueForKey("state");
        // A session that is not in the active slot changes silently for the notification centre;
        // setActiveSession makes up for it when an open one is installed.
        if (activeSessionIfExists() == this)
            postNotification(isOpen() ? KTSessionDidBecomeOpenActiveSessionNotification()
                                      : KTSessionDidBecomeClosedActiveSessionNotification(),
                             this);
    }
    return true;
}

void KTSession::transitionAndCallHandlerWithState(KTSessionState state, const std::optional<platform::Error>& error,
                                                  const KTAccessTokenData* tokenData, bool shouldCache) {
    // Observers and handlers called below may release the last outside reference to the session.
    platform::Ref<KTSession> protect(this);
    const std::int32_t from = _state.load();
    const bool ok = transitionToState(state, tokenData, shouldCache);

    platform::Ref<KTSessionAuthLogger> authLogger;
    {
        std::lock_guard lock(_lock);
        // Taken out under the lock and used outside it: each login attempt is logged once, and the
        // logger does not run with _lock held.
        authLogger = std::exchange(_authLogger, nullptr);
    }
    if (authLogger) {
        std::string result;
        // Without an error only a failed login counts as cancelled; any other target is a success.
        // With an error, its reason decides between "cancelled" and "error".
        if (!error)
            result = state == KTSessionStateClosedLoginFailed ? "cancelled" : "success";
        else
            result = error->detail(KTErrorLoginFailedReason).stringValue() == KTErrorLoginFailedReasonUserCancelledValue
                         ? "cancelled"
                         : "error";
        authLogger->logEndAuthWithResult(result, error);
    }

    // Fetched before the handler is cleared below, so that the closing itself can still be
    // reported to it.
    StateHandler handler = loginHandler();
    if (ok && isClosedState(_state.load())) {
        {
            std::lock_guard lock(_lock);
            // A closed session makes no further moves, so the handler is dropped along with
            // whatever it captured.
            _loginHandler = nullptr;
        }
        // A reauthorisation still waiting gets its answer first, with the reason that the session
        // closed; the state handler hears of the closing after it. The declined permissions are
        // left alone, as the user has decided nothing.
        callReauthorizeHandlerAndClearState(
            errorLoginFailedWithReason(KTErrorReauthorizeFailedReasonSessionClosed(), std::nullopt, std::nullopt),
            false);
    }
    if (!handler) return;
    if (ok) {
        handler(this, this->state(), error);
        return;
    }
    // The caller is told that nothing moved, with its own error underneath.
    platform::Value::Dictionary details{
        {platform::kLocalizedDescriptionKey,
         "KTSession: the session cannot move from " + stateName(from) + " to " + stateName(state)}};
    // The error is encoded because the details dictionary holds plain values, not error objects.
    if (error) details[KTErrorInnerErrorKey] = KTErrorUtility::encodeError(*error);
    handler(this, this->state(), platform::Error(kKTSDKPrefix, KTErrorSessionInvalidStateTransition, details));
}

// ---- token upkeep ----

bool KTSession::shouldExtendAccessToken() {
    // Works on a copy taken before the lock below, since accessTokenData() takes _lock itself.
    platform::Ref<KTAccessTokenData> token = accessTokenData();
    if (!token || !isOpen()) return false;
    const KTSessionLoginType type = token->loginType();
    // Only tokens from these three login types are extended.
    if (type != KTSessionLoginTypeSystemAccount && type != KTSessionLoginTypeKithApplication &&
        type != KTSessionLoginTypeKithViaSafari)
        return false;
    const double now = KTUtility::now().timeIntervalSince1970();
    std::lock_guard lock(_lock);
    // Equality still counts as too early: 3600 seconds after the last attempt the answer is no, at
    // 3601 the check goes on.
    if (now - _attemptedRefreshDate.timeIntervalSince1970() <= kAttemptInterval) return false;
    // A token without a refresh date is never due here.
    if (!token->refreshDate() || now - token->refreshDate()->timeIntervalSince1970() <= kRefreshAge) return false;
    // Asking has an effect: a true answer records the attempt under the same lock as the check, so
    // of two threads asking together only one is told to go ahead.
    _attemptedRefreshDate = KTUtility::now();
    return true;
}

void KTSession::refreshAccessToken(const std::optional<std::string>& accessToken, platform::Date expirationDate) {
    platform::Ref<KTAccessTokenData> current = accessTokenData();
    // Without a new token string the present one is kept and only its dates change.
    std::optional<std::string> token = accessToken ? accessToken : this->accessToken();
    // Login type none makes transitionToState keep the session's type, and the permissions date is
    // carried over because extending the token says nothing about the permissions.
    platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
        token, permissions(), expirationDate, KTSessionLoginTypeNone, KTUtility::now(),
        current ? current->permissionsRefreshDate() : std::nullopt));
    // Allowed only from the two open states, so an answer that arrives after the session closed
    // cannot bring it back; the new token is not stored or cached then.
    transitionAndCallHandlerWithState(KTSessionStateOpenTokenExtended, std::nullopt, data, true);
}

bool KTSession::shouldRefreshPermissions() {
    // Taken before _lock and held to the end, so whole checks run one after another; keep this
    // order if both locks are needed elsewhere.
    std::lock_guard refreshLock(_permissionsRefreshLock);
    if (!isOpen()) return false;
    platform::Ref<KTAccessTokenData> token = accessTokenData();
    const double now = KTUtility::now().timeIntervalSince1970();
    std::lock_guard lock(_lock);
    if (now - _attemptedPermissionsRefreshDate.timeIntervalSince1970() <= kAttemptInterval) return false;
    // A missing date counts as the far past and so as due, the opposite of the rule for extending
    // the token.
    const double refreshed = token && token->permissionsRefreshDate()
                                 ? token->permissionsRefreshDate()->timeIntervalSince1970()
                                 : KTDistantPast().timeIntervalSince1970();
    if (now - refreshed <= kRefreshAge) return false;
    _attemptedPermissionsRefreshDate = KTUtility::now();
    return true;
}

void KTSession::handleRefreshPermissions(const platform::Value& result) {
    // An answer that comes after closing, or that holds no data, leaves the known permissions
    // untouched instead of emptying them.
    if (!isOpen() || !result.isDictionary() || result["data"].arrayValue().empty()) return;
    Permissions all, granted;
    KTSessionUtility::extractPermissionsFromResponse(result, all, granted);
    if (all.empty()) return;
    platform::Ref<KTAccessTokenData> current = accessTokenData();
    if (!current) return;
    // Only the granted list and the permissions date are new; the token string, expiry, login type
    // and refresh date are carried over.
    platform::Ref<KTAccessTokenData> updated(
        KTAccessTokenData::createTokenFromString(current->accessToken(), granted, current->expirationDate(),
                                                 current->loginType(), current->refreshDate(), KTUtility::now()));
    if (!updated) return;
    {
        std::lock_guard lock(_lock);
        _attemptedPermissionsRefreshDate = KTUtility::now();
        // Replaced directly, without a transition, so neither the state handler nor the observers
        // are called for it.
        _accessTokenData = updated;
    }
    tokenCachingStrategy()->cacheKTAccessTokenData(updated);
    // Everything in the answer counts as requested, so an entry that is listed but not granted
    // becomes declined.
    updateDeclinedPermissionsForRequestedPermissions(all, granted);
}

void KTSession::callReauthorizeHandlerAndClearState(const std::optional<platform::Error>& error,
                                                    bool updateDeclinedPermissions) {
    // Done before the handler runs, so the handler already sees the new declined list.
    if (updateDeclinedPermissions) {
        Permissions requested;
        {
            std::lock_guard lock(_lock);
            // Copied out so that the lock is free again: the update below takes it itself.
            requested = _requestedReauthPermissions;
        }
        platform::Ref<KTAccessTokenData> token = accessTokenData();
        updateDeclinedPermissionsForRequestedPermissions(
            requested, token ? token->permissions().value_or(Permissions{}) : Permissions{});
    }
    platform::Ref<KTSessionAuthLogger> authLogger;
    ReauthorizeHandler handler;
    {
        std::lock_guard lock(_lock);
        authLogger = std::exchange(_authLogger, nullptr);
        // Emptied before the call, so the handler runs once and may set up a new reauthorisation
        // without having it erased afterwards.
        handler = std::exchange(_reauthorizeHandler, nullptr);
    }
    // Already empty when a closing led here, since transitionAndCallHandlerWithState took the
    // logger first; the attempt is not logged twice.
    if (authLogger) {
        std::string result = "success";
        if (error)
            result =
                error->detail(KTErrorLoginFailedReason).stringValue() == KTErrorReauthorizeFailedReasonUserCancelled
                    ? "cancelled"
                    : "error";
        authLogger->logEndAuthWithResult(result, error);
    }
    // The flag is cleared also when the handler throws.
    struct ClearRepairing {
        KTSession* session;
        // Runs on leaving the method, so _isRepairing stays set while the handler runs. Code that
        // needs the repair to be over must wait until the handler has returned, as the retry
        // manager does.
        ~ClearRepairing() { session->_isRepairing.store(false); }
    } clear{this};
    if (handler) handler(this, error);
}

// Merges one answer into the declined list. With a declined, a and b requested and a granted, a is
// first removed and then b is added, leaving only b.
void KTSession::updateDeclinedPermissionsForRequestedPermissions(const Permissions& requested,
                                                                 const Permissions& granted) {
    auto contains = [](const Permissions& list, const std::string& p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    std::lock_guard lock(_lock);
    std::erase_if(_declinedPermissions, [&](const std::string& p) { return contains(granted, p); });
    for (const std::string& p : requested) {
        // Skipping entries already listed keeps the list free of duplicates when the same answer
        // arrives again.
        if (contains(granted, p) || contains(_declinedPermissions, p)) continue;
        // These two names are not recorded as declined even when the answer does not grant them.
        if (p == "basic_info" || p == "public_profile") continue;
        _declinedPermissions.push_back(p);
    }
}

platform::Error KTSession::errorLoginFailedWithReason(const std::optional<std::string>& reason,
                                                      const std::optional<std::string>& errorCode,
                                                      const std::optional<platform::Error>& innerError,
                                                      const std::optional<std::string>& localizedDescription) {
    platform::Value::Dictionary details;
    // Each detail is added only when given, so a missing key means that nothing was known, not
    // that the value was empty.
    if (reason) details[KTErrorLoginFailedReason] = *reason;
    if (errorCode) details[KTErrorLoginFailedOriginalErrorCode] = *errorCode;
    if (innerError) details[KTErrorInnerErrorKey] = KTErrorUtility::encodeError(*innerError);
    if (localizedDescription) details[platform::kLocalizedDescriptionKey] = *localizedDescription;
    platform::Error error(kKTSDKPrefix, KTErrorLoginFailedOrCancelled, std::move(details));
    // Attaches the session itself, so a handler that has only the error can still find out where
    // it came from.
    error.setObject(KTErrorSessionKey, this);
    return error;
}

std::string KTSession::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // Fetched before _lock is taken below, because accessTokenData() takes the same lock.
    platform::Ref<KTAccessTokenData> token = accessTokenData();
    std::lock_guard lock(_lock);
    char handler[32];
    std::snprintf(handler, sizeof handler, "%p", _loginHandler ? static_cast<const void*>(&_loginHandler) : nullptr);
    // The token string is left out; only its dates and permissions are shown. The handler is
    // printed as the address of its field, or null when none is set.
    return platform::format("<%s: %s", className().c_str(), address) + ", state: " + stateName(_state.load()) +
           ", loginHandler: " + handler + ", appID: " + _appID + ", urlSchemeSuffix: " + _urlSchemeSuffix +
           ", tokenCachingStrategy:" + (_tokenCachingStrategy ? _tokenCachingStrategy->description() : "(null)") +
           ", expirationDate: " + dateText(token ? token->expirationDate() : std::nullopt) +
           ", refreshDate: " + dateText(token ? token->refreshDate() : std::nullopt) +
           ", attemptedRefreshDate: " + dateText(_attemptedRefreshDate) +
           ", permissions:" + permissionsText(token ? token->permissions() : std::nullopt) + ">";
}
