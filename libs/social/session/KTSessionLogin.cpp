// The opening half of KTSession: the open operations, the login
// strategies' entry points and every way a login answer comes back.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "platform/foundation/Exception.h"
#include "platform/ui/Application.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequest.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionLoginStrategy.h"
#include "social/session/KTSessionUtility.h"
#include "social/session/KTSystemAccountStoreAdapter.h"

using platform::Value;

namespace {

// Goes out as redirect_uri in the web parameters of each login attempt; authorizeUsingSafari
// replaces it with appBaseUrl(), since the browser has to hand the answer back to this
// application.
constexpr const char* kLoginRedirectURI = "ktconnect://success";
// The network application's own error domain.
constexpr const char* kKithPlatformErrorDomain = "example.kith.platform";
// The error domain of the platform's account store.
constexpr const char* kAccountsErrorDomain = "platform.accounts";
// The code of an app call cancelled by the user's return to the application.
constexpr std::int64_t kNativeLoginCancelled = 11;
// A system-account request that took this long showed the user a dialog.
constexpr std::uint64_t kDialogShownMilliseconds = 351;

// What the interface code and the app bridge registered (see KTSession.h);
// function-local, as they register while statics are still being made, and
// never destroyed, as a login answer may come in on any thread while the
// program exits.
std::mutex& hooksMutex() {
    static auto* const mutex = new std::mutex();
    return *mutex;
}
// Returns the slot itself without locking, so a caller must hold hooksMutex() for as long as it
// uses the reference.
KTLoginDialogPresenter& loginDialogPresenterSlot() {
    static auto* const presenter = new KTLoginDialogPresenter();
    return *presenter;
}
KTSessionAppBridgeHooks& appBridgeHooksSlot() {
    static auto* const hooks = new KTSessionAppBridgeHooks();
    return *hooks;
}
// Hands out a copy taken under the mutex, so the hooks run with it released; a hook that
// registered new hooks while the non-recursive mutex was held would deadlock.
KTSessionAppBridgeHooks appBridgeHooks() {
    std::lock_guard lock(hooksMutex());
    return appBridgeHooksSlot();
}

std::string loginPrefixed(const char* suffix) {
    std::string key = kKTSDKPrefix;
    key += suffix;
    return key;
}

// Wraps each value as a request parameter, the form KTRequest::serializeURL takes for the login
// URLs below.
KTRequestParameters loginRequestParameters(const Value::Dictionary& params) {
    KTRequestParameters out;
    for (const auto& [key, value] : params) out[key] = KTRequestParameter(value);
    return out;
}

// Reads a parameter as text. A missing key and a null value both give none, while an empty string
// counts as present. A value of another type, such as a numeric error_code, comes back as its
// description, so callers need not care how the answer was parsed.
std::optional<std::string> textParam(const Value::Dictionary& params, const char* key) {
    auto found = params.find(key);
    if (found == params.end() || found->second.isNull()) return std::nullopt;
    return found->second.isString() ? found->second.string() : found->second.description();
}

// Cuts the text at each separator and drops empty pieces: "a,,b," gives "a" and "b", and an empty
// text gives an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes text.size() because a trailing separator leaves start exactly there;
    // substr accepts that position and yields an empty part, which is dropped before the loop
    // breaks.
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string loginLower(std::string text) {
    // The cast to unsigned char is required: std::tolower is undefined for a negative value, which
    // a byte above 127 has where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Logins started in this process and not yet answered, by client-state
// nonce; never destroyed (see above).
struct StartedLogins {
    // Guards nonces. Where a session's _lock is needed as well, that one is taken first, as in
    // retryableAuthorizeWithPermissions; taking them in the other order could deadlock.
    std::mutex mutex;
    std::set<std::string> nonces;
};
StartedLogins& startedLogins() {
    static auto* const made = new StartedLogins();
    return *made;
}

}  // namespace

// ---- the client state ----

bool KTSession::takeStartedLogin(const Value& clientState) {
    // A client state without a textual nonce can't name a started login, so it is turned down
    // before the lock is taken.
    const Value& nonce = clientState["nonce"];
    if (!nonce.isString()) return false;
    std::lock_guard lock(startedLogins().mutex);
    // Erasing is also the test: the set's erase returns 1 if the nonce was there and 0 if not, so
    // a given nonce is reported as started here just once.
    return startedLogins().nonces.erase(nonce.string()) > 0;
}

// Builds the client state that travels with a login and is expected back in its answer.
// isAnswerToPendingLogin later compares the nonce written here with the one the session holds, so
// it has to be called after the attempt's nonce has been set.
std::string KTSession::jsonClientStateWithDictionary(const Value::Dictionary& extra) {
    Value::Dictionary state{{loginPrefixed("_client_state"), true},
                            {"is_open_session", true},
                            {"is_active_session", activeSessionIfExists() == this}};
    // The extras may replace the three defaults above. The nonce is written after them, so while a
    // login is pending an extra of that name can't displace it.
    for (const auto& [key, value] : extra) state[key] = value;
    {
        std::lock_guard lock(_lock);
        if (!_loginNonce.empty()) state["nonce"] = _loginNonce;
    }
    // If the encoding fails, the result is an empty JSON object, which carries no nonce and so
    // can't match a pending login when it comes back.
    return KTUtility::simpleJSONEncode(Value(state)).value_or("{}");
}

// Decides whether an answer belongs to the login this session is waiting for, by comparing the
// nonce in its client state with _loginNonce. It leaves _loginNonce in place;
// handleAuthorizationCallbacks clears it when the answer is processed.
bool KTSession::isAnswerToPendingLogin(const Value::Dictionary& params) const {
    std::optional<Value::Dictionary> state = KTSessionUtility::clientStateFromQueryParams(params);
    {
        std::lock_guard lock(_lock);
        // Tested first, because with no login pending _loginNonce is empty and an answer carrying
        // an empty nonce would otherwise compare equal.
        if (_loginNonce.empty() || !state) return false;
        const Value nonce = Value(*state)["nonce"];
        if (!nonce.isString() || nonce.string() != _loginNonce) return false;
    }
    // Strikes the login off the process-wide list. The result is not needed, as the match was
    // settled above, and _lock has been released by now, so the two locks are not nested here.
    takeStartedLogin(Value(*state));
    return true;
}

// ---- opening ----

void KTSession::openWithCompletionHandler(StateHandler handler) {
    openWithBehavior(KTSessionLoginBehaviorWithFallbackToWebView, std::move(handler));
}

// Opens the session by one of two routes. From Created it moves to CreatedOpening and starts a
// login whose answer may come much later; from CreatedTokenLoaded it goes straight to Open with no
// login. The permissions are checked before anything in the session changes.
void KTSession::openWithBehavior(int behavior, StateHandler handler) {
    const Permissions initial = initializedPermissions();
    KTSessionUtility::validateRequestForPermissions(initial, _defaultDefaultAudience,
                                                    behavior == KTSessionLoginBehaviorUseSystemAccountIfPresent,
                                                    KTUtility::areAllPermissionsReadPermissions(initial));
    checkThreadAffinity();
    // The five behaviors are numbered 0 to 4. A value such as -1 or 5 is logged and the call ends
    // with the state and the handler untouched, so the passed handler is not called.
    if (behavior < 0 || behavior > 4) {
        KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorDeveloperErrors,
                                                 "%d is not a valid KTSessionLoginBehavior. Ignoring open call.",
                                                 behavior);
        return;
    }
    // Read once, so that the check below and the choice of route further down work from the same
    // value.
    const KTSessionState current = state();
    if (current != KTSessionStateCreated && current != KTSessionStateCreatedTokenLoaded)
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTSession: an attempt was made to open an already opened or closed session");
    {
        std::lock_guard lock(_lock);
        _loginBehavior = behavior;
    }
    // Stored before any transition below, since those call it. An empty handler leaves one set
    // earlier in place.
    if (handler) setStateChangeHandler(std::move(handler));

    // Under this treatment the open ends as a failed login before a token or a strategy is used;
    // the handler stored above is told through the transition.
    if (KTSettings::restrictedTreatment() == 1) {
        transitionAndCallHandlerWithState(
            KTSessionStateClosedLoginFailed,
            errorLoginFailedWithReason(KTErrorLoginFailedReasonUserLoginOtherError(), "15", std::nullopt), nullptr,
            false);
        return;
    }
    if (current == KTSessionStateCreated) {
        // The state must be CreatedOpening before the login starts: handleAuthorizationCallbacks
        // picks its route by state, and the system account may answer before
        // authorizeWithPermissions returns. If the transition is refused, no login starts.
        if (transitionToState(KTSessionStateCreatedOpening, nullptr, false))
            authorizeWithPermissions(initial, behavior, _defaultDefaultAudience, false);
        return;
    }
    // Reached with CreatedTokenLoaded alone, as the check above threw for other states and Created
    // returned.
    transitionAndCallHandlerWithState(KTSessionStateOpen, std::nullopt, nullptr, false);
}

// Opens the session with a token the caller already has. It gives false for null token data, for
// token data the session can't be initialised from, and for a state other than Created, unless the
// caller asked for an exception in that last case.
bool KTSession::openFromAccessTokenData(KTAccessTokenData* tokenData, StateHandler handler,
                                        bool raiseExceptionIfInvalidState) {
    if (!tokenData) return false;
    if (state() != KTSessionStateCreated) {
        if (raiseExceptionIfInvalidState)
            throw platform::Exception(KTInvalidOperationException(),
                                      "KTSession: cannot open a session from token data from its current state");
        return false;
    }
    if (!initializeFromCachedToken(tokenData, std::nullopt)) return false;
    openWithBehavior(KTSessionLoginBehaviorWithNoFallbackToWebView, std::move(handler));
    tokenCachingStrategy()->cacheKTAccessTokenData(tokenData);
    // The state is asked again because openWithBehavior returns nothing and may have ended in a
    // closed session, as under the restricted treatment.
    return isOpen();
}

// Makes a new session, installs it as the active one and opens it. The result tells whether it is
// open on return: a login still waiting for its answer gives false, and the handler reports the
// outcome later.
bool KTSession::openActiveSessionWithPermissions(const std::optional<Permissions>& permissions, bool allowLoginUI,
                                                 int behavior, bool isRead, KTSessionDefaultAudience defaultAudience,
                                                 StateHandler handler) {
    (void)isRead;  // the open checks read permissions itself
    platform::Ref<KTSession> session = platform::make<KTSession>([&](KTSession& s) {
        return s.initWithAppID(std::nullopt, permissions, defaultAudience, std::nullopt, nullptr);
    });
    // make() gives none when the initialiser fails (which throws today).
    if (!session) return false;
    // Without leave to show a login, the session is of use only if it found a cached token.
    // Returning here, before setActiveSession, leaves the present active session in place.
    if (!allowLoginUI && session->state() != KTSessionStateCreatedTokenLoaded) return false;
    // Made active before it is opened, so that a handler called during the open finds it as the
    // active session and the client state of its login records is_active_session as true.
    setActiveSession(session, Value::Dictionary{{KTSessionDidSetActiveSessionNotificationUserInfoIsOpening(), true}});
    session->openWithBehavior(behavior, std::move(handler));
    return session->isOpen();
}

bool KTSession::openActiveSessionWithAllowLoginUI(bool allowLoginUI) {
    return openActiveSessionWithPermissions(std::nullopt, allowLoginUI, KTSessionLoginBehaviorWithFallbackToWebView,
                                            true, KTSessionDefaultAudienceNone, nullptr);
}

bool KTSession::openActiveSessionWithReadPermissions(const std::optional<Permissions>& permissions, bool allowLoginUI,
                                                     StateHandler handler) {
    return openActiveSessionWithPermissions(permissions, allowLoginUI, KTSessionLoginBehaviorWithFallbackToWebView,
                                            true, KTSessionDefaultAudienceNone, std::move(handler));
}

// Differs from the read variant in passing on the caller's default audience, which tells who will
// see what is published.
bool KTSession::openActiveSessionWithPublishPermissions(const std::optional<Permissions>& permissions,
                                                        KTSessionDefaultAudience defaultAudience, bool allowLoginUI,
                                                        StateHandler handler) {
    return openActiveSessionWithPermissions(permissions, allowLoginUI, KTSessionLoginBehaviorWithFallbackToWebView,
                                            false, defaultAudience, std::move(handler));
}

// ---- authorization ----

void KTSession::authorizeWithPermissions(const Permissions& permissions, int behavior,
                                         KTSessionDefaultAudience defaultAudience, bool isReauthorize) {
    // The behavior becomes four switches, one for each way to log in. WithFallbackToWebView turns
    // on app, browser and web view but not the system account; UseSystemAccountIfPresent turns on
    // system, app and browser but not the web view.
    bool system = false, app = false, browser = false, webView = false;
    switch (behavior) {
        case KTSessionLoginBehaviorWithFallbackToWebView: app = browser = webView = true; break;
        case KTSessionLoginBehaviorWithNoFallbackToWebView: app = browser = true; break;
        case KTSessionLoginBehaviorForcingWebView: webView = true; break;
        case KTSessionLoginBehaviorUseSystemAccountIfPresent: system = app = browser = true; break;
        case KTSessionLoginBehaviorForcingSafari: browser = true; break;
        default: break;
    }
    authorizeWithPermissions(permissions, defaultAudience, system, app, browser, webView, isReauthorize, true);
}

// Starts the logging of a login and then the login itself. The two are separate so that a retry,
// which calls retryableAuthorizeWithPermissions directly, goes on under the same logger instead of
// counting as a fresh login.
void KTSession::authorizeWithPermissions(const Permissions& permissions, KTSessionDefaultAudience defaultAudience,
                                         bool integratedAuth, bool appAuth, bool safariAuth, bool fallback,
                                         bool isReauthorize, bool canFetchAppSettings) {
    platform::Ref<KTSessionAuthLogger> logger =
        platform::make<KTSessionAuthLogger>([this](KTSessionAuthLogger& l) { return l.initWithSession(this); });
    // The extras attach to the next event logged, so they must be added before logStartAuth.
    logger->addExtrasForNextEvent(Value::Dictionary{{"tryIntegratedAuth", integratedAuth},
                                                    {"tryKTAppAuth", appAuth},
                                                    {"trySafariAuth", safariAuth},
                                                    {"tryFallback", fallback},
                                                    {"isReauthorize", isReauthorize}});
    setAuthLogger(logger.get());
    logger->logStartAuth();
    retryableAuthorizeWithPermissions(permissions, defaultAudience, integratedAuth, appAuth, safariAuth, fallback,
                                      isReauthorize, canFetchAppSettings);
}

// Makes one login attempt: it builds the web parameters, draws a new nonce and offers the attempt
// to the strategies in turn. The first to accept owns it, and the answer comes back through
// handleOpenURL, a dialog call, the native-login call or the system account's callback. If none
// accepts, the attempt fails here.
void KTSession::retryableAuthorizeWithPermissions(const Permissions& permissions,
                                                  KTSessionDefaultAudience defaultAudience, bool integratedAuth,
                                                  bool appAuth, bool safariAuth, bool fallback, bool isReauthorize,
                                                  bool canFetchAppSettings) {
    Value::Dictionary web{{"client_id", appID()},
                          {"response_type", "token"},
                          {"redirect_uri", kLoginRedirectURI},
                          {"display", "touch"},
                          {"sdk", "ios"},
                          {"return_scopes", "true"},
                          {"sdk_version", KTSettings::sdkVersion()}};
    if (!KTSettings::isPlatformCompatibilityEnabled()) {
        web["legacy_override"] = "v2.0";
        // Asks again for permissions the user declined before; it is sent for a reauthorization
        // alone, and not in platform compatibility mode.
        if (isReauthorize) web["auth_type"] = "rerequest";
    }
    // Joins the permissions with commas, so "email" and "user_likes" become "email,user_likes".
    // With no permissions the scope key is left out rather than sent empty.
    if (!permissions.empty()) {
        std::string scope;
        for (const std::string& p : permissions) scope += (scope.empty() ? "" : ",") + p;
        web["scope"] = scope;
    }
    {
        // The nonce has to be in place before a strategy runs, because the client state it sends
        // is built from it. Replacing the old value means that a late answer to an earlier attempt
        // no longer matches.
        std::lock_guard lock(_lock);
        if (!_urlSchemeSuffix.empty()) web["local_client_id"] = _urlSchemeSuffix;
        if (isReauthorize) _requestedReauthPermissions = permissions;
        // A new attempt: only its answer will be taken.
        _loginNonce = KTUtility::newUUIDString();
        // Taken while _lock is held; keep this order, session lock first, wherever both are
        // needed.
        std::lock_guard started(startedLogins().mutex);
        startedLogins().nonces.insert(_loginNonce);
    }
    // Done before any strategy starts, so that a login page loaded by this attempt does not find
    // the cookies of an earlier login.
    KTUtility::deleteKithCookies();

    platform::Ref<KTSessionLoginStrategyParams> params = platform::make<KTSessionLoginStrategyParams>();
    params->setTryIntegratedAuth(integratedAuth);
    params->setTryKTAppAuth(appAuth);
    params->setTrySafariAuth(safariAuth);
    params->setTryFallback(fallback);
    params->setIsReauthorize(isReauthorize);
    params->setCanFetchAppSettings(canFetchAppSettings);
    params->setDefaultAudience(defaultAudience);
    params->setPermissions(permissions);
    params->setWebParams(std::move(web));

    platform::Ref<KTSessionSystemLoginStategy> system = platform::make<KTSessionSystemLoginStategy>();
    platform::Ref<KTSessionAppSwitchingLoginStategy> appSwitch = platform::make<KTSessionAppSwitchingLoginStategy>();
    platform::Ref<KTSessionInlineWebViewLoginStategy> webView = platform::make<KTSessionInlineWebViewLoginStategy>();
    // The order is the preference: system account, then switching to the app or browser, then the
    // web view inside the application. Each gets the same parameters, and the switches set above
    // tell it which ways are permitted.
    for (KTSessionLoginStrategy* strategy :
         {static_cast<KTSessionLoginStrategy*>(system.get()), static_cast<KTSessionLoginStrategy*>(appSwitch.get()),
          static_cast<KTSessionLoginStrategy*>(webView.get())}) {
        // Holds a reference of its own, since the login may end inside the call below and the
        // session may drop or replace its logger; the start of the method is still logged on this
        // one.
        platform::Ref<KTSessionAuthLogger> logger(authLogger());
        if (strategy->tryPerformAuthorizeWithParams(params.get(), this, logger.get())) {
            // The strategy may have ended the login already (the system
            // account answers at once here): log on the logger it started with.
            if (logger) logger->logStartAuthMethod(strategy->methodName());
            return;
        }
    }
    {
        // No strategy took the attempt, so no answer is due; with the nonce empty,
        // isAnswerToPendingLogin refuses whatever comes.
        std::lock_guard lock(_lock);
        _loginNonce.clear();
    }
    const platform::Error error =
        errorLoginFailedWithReason(KTErrorLoginFailedReasonLoginNotCancelled(), std::nullopt, std::nullopt);
    // A failed reauthorization is reported to its own handler without a state change here, as the
    // session already has a token; a failed first login closes the session.
    if (isReauthorize)
        callReauthorizeHandlerAndClearState(error, false);
    else
        transitionAndCallHandlerWithState(KTSessionStateClosedLoginFailed, error, nullptr, false);
}

// An answer from the app or the browser returns through a URL scheme made of "kt", the app ID and
// the suffix: app ID 123 with suffix "abc" needs "kt123abc" registered. Without it the answer
// could not reach this application, so the developer is told once.
bool KTSession::isURLSchemeRegistered() {
    const std::string scheme = "kt" + appID() + urlSchemeSuffix();
    if (KTUtility::isRegisteredURLScheme(scheme)) return true;
    KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors, "Cannot use the Kith app or Safari to authorize, " +
                                                                       scheme + " is not registered as a URL Scheme");
    return false;
}

// Starts a login by opening the Kith app's own URL. The start time is added to the caller's
// dictionary, not to a copy. The result is what openURL reports.
bool KTSession::authorizeUsingKithApplication(Value::Dictionary& params) {
    KTSessionUtility::addWebLoginStartTimeToParams(params);
    // With a URL scheme suffix in use, the request goes to the second scheme, ktauth2.
    const std::string scheme = urlSchemeSuffix().empty() ? "ktauth" : "ktauth2";
    const std::string url = KTRequest::serializeURL(scheme + "://authorize", loginRequestParameters(params));
    // Set before the URL is opened, because this application may be left at once; handleOpenURL
    // and authorizeRequestWasImplicitlyCancelled read it on return to tell what kind of login was
    // pending.
    setLoginTypeOfPendingOpenUrlCallback(KTSessionLoginTypeKithApplication);
    return platform::Application::sharedApplication()->openURL(url);
}

bool KTSession::authorizeUsingSafari(Value::Dictionary& params) {
    KTSessionUtility::addWebLoginStartTimeToParams(params);
    // Replaces the shared redirect address, as the browser must open this application's own URL to
    // deliver the answer to handleOpenURL.
    params["redirect_uri"] = appBaseUrl();
    const std::string url =
        KTRequest::serializeURL(KTUtility::dialogBaseURL() + "oauth", loginRequestParameters(params));
    setLoginTypeOfPendingOpenUrlCallback(KTSessionLoginTypeKithViaSafari);
    return platform::Application::sharedApplication()->openURL(url);
}

// Runs the login in a page inside the application, made by the registered presenter. The outcome
// returns through ktDialogLogin or ktDialogNotLogin, and a page that can't be made is reported the
// same way, so callers see one kind of failure.
void KTSession::authorizeUsingLoginDialog(Value::Dictionary& params) {
    KTSessionUtility::addWebLoginStartTimeToParams(params);
    // A copy, so that the presenter runs without the hooks mutex held.
    const KTLoginDialogPresenter presenter = loginDialogPresenter();
    KTSessionLoginDialog* page = presenter ? presenter(KTUtility::dialogBaseURL() + "oauth", params, this) : nullptr;
    // This type makes authorizeRequestWasImplicitlyCancelled leave the login alone: the user does
    // not leave the application for a web view, so becoming active again does not mean giving up.
    setLoginTypeOfPendingOpenUrlCallback(KTSessionLoginTypeWebView);
    retireLoginDialog();
    if (!page) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTSession: no login dialog can be shown, the web-view login failed");
        ktDialogNotLogin(false);
        return;
    }
    // The session keeps the page alive through its platform::Object base, so a presenter's page
    // has to derive from that class as well as from KTSessionLoginDialog.
    platform::Ref<platform::Object> dialog(dynamic_cast<platform::Object*>(page));
    {
        std::lock_guard lock(_lock);
        _loginDialog = dialog;
    }
    // Called after the page is stored and the lock released, so an answer given while it is being
    // shown finds the page in _loginDialog and can take the lock.
    page->showLoginPage();
}

KTSessionLoginDialog* KTSession::loginPage(platform::Object* dialog) {
    return dynamic_cast<KTSessionLoginDialog*>(dialog);
}

// Returns a plain pointer that owns nothing and outlives the lock; it stays valid just as long as
// something else holds the dialog.
KTSessionLoginDialog* KTSession::loginDialog() const {
    std::lock_guard lock(_lock);
    return loginPage(_loginDialog.get());
}

std::optional<std::string> KTSession::loginDialogURL() const {
    platform::Ref<platform::Object> dialog;
    {
        std::lock_guard lock(_lock);
        // Copies the reference under the lock, so the dialog stays alive while loginPageURL runs
        // with the lock released.
        dialog = _loginDialog;
    }
    if (!dialog) return std::nullopt;
    // Needs no null check on the cast: authorizeUsingLoginDialog stores nothing but login pages in
    // _loginDialog.
    return loginPage(dialog.get())->loginPageURL();
}

// Replaces the presenter for all sessions. An empty one is accepted; web-view logins then end
// through ktDialogNotLogin.
void KTSession::setLoginDialogPresenter(KTLoginDialogPresenter presenter) {
    std::lock_guard lock(hooksMutex());
    loginDialogPresenterSlot() = std::move(presenter);
}

KTLoginDialogPresenter KTSession::loginDialogPresenter() {
    std::lock_guard lock(hooksMutex());
    return loginDialogPresenterSlot();
}

// Either hook may be left empty, as handleOpenURL and handleDidBecomeActive test theirs before
// calling it.
void KTSession::setAppBridgeHooks(KTSessionAppBridgeHooks hooks) {
    std::lock_guard lock(hooksMutex());
    appBridgeHooksSlot() = std::move(hooks);
}

// ---- the system account ----

KTSystemAccountStoreAdapter* KTSession::getSystemAccountStoreAdapter() {
    return KTSystemAccountStoreAdapter::sharedInstance();
}

void KTSession::renewSystemCredentials(
    std::function<void(int result, const std::optional<platform::Error>& error)> handler) {
    getSystemAccountStoreAdapter()->renewSystemAuthorization(
        [handler](KTSystemAccountCredentialRenewResult result, const std::optional<platform::Error>& error) {
            if (handler) handler(result, error);
        });
}

// Logs the launch and the dismissal of the system's permission dialog together, after the fact,
// because whether one appeared is judged from the time the request took once the answer is in.
void KTSession::logIntegratedAuthAppEvent(const std::string& outcome, const Permissions& permissions) {
    std::string text = "<NoPermissionsSpecified>";
    if (!permissions.empty()) {
        Permissions sorted = permissions;
        // Sorted without regard to case so that the same permissions give the same text whatever
        // order they were asked in: "user_likes" and "Email" become "Email,user_likes".
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return loginLower(a) < loginLower(b); });
        text.clear();
        for (const std::string& p : sorted) text += (text.empty() ? "" : ",") + p;
    }
    KTAppEvents::logImplicitEvent(
        "kt_permissions_ui_launch", std::nullopt,
        KTAppEvents::Parameters{{"ui_dialog_type", "iOS integrated auth"}, {"permissions_requested", text}}, this);
    KTAppEvents::logImplicitEvent(
        "kt_permissions_ui_dismiss", std::nullopt,
        KTAppEvents::Parameters{
            {"ui_dialog_type", "iOS integrated auth"}, {"kt_dialog_outcome", outcome}, {"permissions_requested", text}},
        this);
}

// Asks the platform's account store for a token and handles its answer in one callback, first for
// a reauthorization, then for a first login. The callback may run before this method returns, in
// which case the login is already over when the strategy loop goes on.
void KTSession::authorizeUsingSystemAccountStore(const Permissions& permissions,
                                                 KTSessionDefaultAudience defaultAudience, bool isReauthorize) {
    // Remembered because a first login that finds the system account unusable reads it back for
    // its retry in the callback.
    setLastRequestedSystemAudience(defaultAudience);
    const std::uint64_t started = KTUtility::currentTimeInMilliseconds();
    // Captured by the callback to keep the session alive until the store answers.
    platform::Ref<KTSession> self(this);
    getSystemAccountStoreAdapter()->requestAccessToKithAccountStore(
        permissions, defaultAudience, isReauthorize, appID(), this,
        [self, permissions, isReauthorize, started](const std::optional<std::string>& token,
                                                    const std::optional<platform::Error>& error) {
            KTSession* s = self.get();
            // Marks an answer that is neither a token nor an ordinary refusal. A first login then
            // tries the other ways, while a reauthorization fails and closes the session.
            const bool untosed = !token && error && error->code() == 6;
            // The store does not say whether it asked the user, so the time taken stands in: 351
            // milliseconds or more counts as a dialog shown, 350 does not.
            const bool dialogShown = KTUtility::currentTimeInMilliseconds() - started >= kDialogShownMilliseconds;
            // Added before the endAuthMethod calls below, so that the extras go out with the event
            // that ends this method.
            if (KTSessionAuthLogger* logger = s->authLogger())
                logger->addExtrasForNextEvent(
                    Value::Dictionary{{"isUntosedDevice", untosed}, {"dialogShown", dialogShown}});
            if (isReauthorize) {
                if (token) {
                    if (dialogShown) s->logIntegratedAuthAppEvent("Reauthorization succeeded", permissions);
                    // The new token covers what the session had as well as what was asked: holding
                    // "email" and asking for "email" and "user_likes" gives those two, with no
                    // duplicate.
                    Permissions all = s->permissions();
                    for (const std::string& p : permissions)
                        if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
                    // The callback brings no expiry date, so the token is recorded as lasting into
                    // the distant future.
                    s->completeReauthorizeWithAccessToken(*token, KTSessionUtility::distantFuture(), all);
                    return;
                }
                s->setIsRepairing(false);
                if (dialogShown) s->logIntegratedAuthAppEvent("Reauthorization cancelled", permissions);
                std::string result = "error";
                platform::Error failure(kKTSDKPrefix, KTErrorLoginFailedOrCancelled);
                // Sorts the failure into three kinds. An error already in the SDK's domain is
                // passed on unchanged; code 7 from the account store with an empty description
                // means the user cancelled; anything else, a missing error included, is a system
                // error with the original inside.
                if (error && error->domain() == kKTSDKPrefix) {
                    failure = *error;
                } else if (error && error->domain() == kAccountsErrorDomain && error->code() == 7 &&
                           error->localizedDescription().empty()) {
                    failure = s->errorLoginFailedWithReason(KTErrorReauthorizeFailedReasonUserCancelledSystem,
                                                            std::nullopt, error);
                    result = "cancelled";
                } else {
                    failure = s->errorLoginFailedWithReason(KTErrorLoginFailedReasonSystemError, std::nullopt, error);
                }
                // The order counts: the method's end is logged, then the reauthorize handler is
                // told, and the token information is cleared last, so the handler is not preceded
                // by the session closing.
                s->endAuthMethod(result, failure);
                s->callReauthorizeHandlerAndClearState(failure, true);
                if (untosed) s->closeAndClearTokenInformation();
                return;
            }
            if (token) {
                if (dialogShown) s->logIntegratedAuthAppEvent("Authorization succeeded", permissions);
                s->endAuthMethod("success", std::nullopt);
                const platform::Date now = KTUtility::now();
                // The callback names no granted permissions, so the requested ones are recorded as
                // granted.
                platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
                    *token, permissions, KTSessionUtility::distantFuture(), KTSessionLoginTypeSystemAccount, now));
                s->transitionAndCallHandlerWithState(KTSessionStateOpen, std::nullopt, data.get(), true);
                return;
            }
            // The system account can't serve this login, so it is logged as skipped and tried
            // again with the system account off and app, browser and web view on. The state stays
            // CreatedOpening, which the next answer needs, and the retry draws a nonce of its own.
            if (untosed) {
                s->endAuthMethod("skipped", std::nullopt);
                s->retryableAuthorizeWithPermissions(permissions, s->lastRequestedSystemAudience(), false, true, true,
                                                     true, false, true);
                return;
            }
            s->logIntegratedAuthAppEvent("Authorization cancelled", permissions);
            std::string result = "error";
            platform::Error failure(kKTSDKPrefix, KTErrorLoginFailedOrCancelled);
            // As for a reauthorization, except in how a cancellation is told: code 7 counts as one
            // unless its description contains "invalid application" in any case. An empty
            // description is thus a cancellation, and "Invalid application ID" is a system error.
            if (error && error->domain() == kKTSDKPrefix) {
                failure = *error;
            } else if (error && error->domain() == kAccountsErrorDomain && error->code() == 7 &&
                       loginLower(error->localizedDescription()).find("invalid application") == std::string::npos) {
                failure =
                    s->errorLoginFailedWithReason(KTErrorLoginFailedReasonSystemCancelledValue, std::nullopt, error);
                result = "cancelled";
            } else {
                failure = s->errorLoginFailedWithReason(KTErrorLoginFailedReasonSystemError, std::nullopt, error);
            }
            s->endAuthMethod(result, failure);
            s->transitionAndCallHandlerWithState(KTSessionStateClosedLoginFailed, failure, nullptr, false);
        });
}

// Logs the end of the current login method, or does nothing if the session has no logger. The
// local reference keeps the logger alive during the call.
void KTSession::endAuthMethod(const std::string& result, const std::optional<platform::Error>& error) {
    if (platform::Ref<KTSessionAuthLogger> logger{authLogger()}) logger->logEndAuthMethodWithResult(result, error);
}

// ---- answers ----

bool KTSession::handleOpenURL(const std::string& url) {
    checkThreadAffinity();
    std::optional<Value::Dictionary> params =
        KTSessionUtility::queryParamsFromLoginURL(url, appID(), urlSchemeSuffix());
    if (!params) {
        std::optional<platform::URL> parsed = platform::URL::parse(url);
        const KTSessionAppBridgeHooks bridge = appBridgeHooks();
        // False if the URL can't be parsed, no hook is registered or the hook declines it, so the
        // application may try its other handlers.
        return parsed && bridge.handleOpenURL && bridge.handleOpenURL(*parsed, this);
    }
    // Any application may open this URL: only the answer to the login this
    // session started, with its client state, is taken.
    if (!isAnswerToPendingLogin(*params)) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTSession: a login answer that this session did not ask for was ignored");
        return false;
    }
    // Reads and resets the type in one step. With it back at 0, the becoming-active call that
    // follows does not mistake the answered login for an abandoned one.
    const int loginType = _loginTypeOfPendingOpenUrlCallback.exchange(0);
    return handleAuthorizationCallbacks(textParam(*params, "access_token"), *params, loginType);
}

// The common end of the URL, web-view and native logins. It sends the answer on by state:
// CreatedOpening completes the first login, an open session with a login pending completes a
// reauthorization, and anything else returns false with the state unchanged.
bool KTSession::handleAuthorizationCallbacks(const std::optional<std::string>& accessToken,
                                             const Value::Dictionary& params, int loginType) {
    {
        std::lock_guard lock(_lock);
        // The nonce is used up here, so the same answer arriving a second time no longer matches.
        _loginNonce.clear();
    }
    // With no logger at hand, one is made again from the logger ID and method name carried in the
    // answer's client state, so the end of the login is logged under the ID it began with.
    if (!authLogger()) {
        if (auto state = KTSessionUtility::clientStateFromQueryParams(params)) {
            const Value st(*state);
            if (st.contains("0_auth_logger_id") || st.contains("3_method")) {
                platform::Ref<KTSessionAuthLogger> logger =
                    platform::make<KTSessionAuthLogger>([&](KTSessionAuthLogger& l) {
                        return l.initWithSession(this, st["0_auth_logger_id"].stringValue(),
                                                 st["3_method"].stringValue());
                    });
                setAuthLogger(logger.get());
            }
        }
    }
    const KTSessionState current = state();
    if (current == KTSessionStateCreatedOpening) return handleAuthorizationOpen(params, accessToken, loginType);
    // A login type of 0 means that no login was pending, so an answer reaching an open session is
    // not taken as a reauthorization.
    if ((current == KTSessionStateOpen || current == KTSessionStateOpenTokenExtended) && loginType != 0)
        return handleReauthorize(params, accessToken);
    return false;
}

// Finishes a first login: a usable token opens the session, a request for another way starts a new
// attempt, and the rest close it as failed. It returns true in each case, since the answer was
// dealt with even where the login failed.
bool KTSession::handleAuthorizationOpen(const Value::Dictionary& params, const std::optional<std::string>& accessToken,
                                        int loginType) {
    const Permissions initial = initializedPermissions();
    if (accessToken && !accessToken->empty()) {
        const platform::Date expiration = KTSessionUtility::expirationDateFromResponseParams(params);
        // A token of blanks makes no token data, and an expired one is no
        // use: either would open a session that sends no token, or one the
        // server refuses. The login failed.
        if (!KTSessionUtility::isUsableAccessToken(*accessToken, expiration)) {
            const platform::Error error = errorLoginFailedWithReason(
                KTErrorLoginFailedReasonUserLoginOtherError(), std::nullopt, std::nullopt,
                "The login answer carried no usable access token: it was blank or had expired.");
            endAuthMethod("error", error);
            transitionAndCallHandlerWithState(KTSessionStateClosedLoginFailed, error, nullptr, false);
            return true;
        }
        endAuthMethod("success", std::nullopt);
        Permissions granted;
        const Value all(params);
        // The granted permissions come from the "permissions" array if there is one, otherwise
        // from the comma-separated granted_scopes text.
        if (all["permissions"].isArray()) {
            for (const Value& p : all["permissions"].arrayValue())
                if (p.isString()) granted.push_back(p.string());
        } else if (all["granted_scopes"].isString()) {
            granted = split(all["granted_scopes"].string(), ',');
        }
        // An answer that names no permissions is taken as granting all those asked for. This comes
        // before the declined ones are worked out, so that such an answer does not make the
        // requested permissions look declined.
        if (granted.empty()) granted = initial;
        updateDeclinedPermissionsForRequestedPermissions(initial, granted);
        platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
            *accessToken, granted, expiration, static_cast<KTSessionLoginType>(loginType), KTUtility::now()));
        transitionAndCallHandlerWithState(KTSessionStateOpen, std::nullopt, data.get(), true);
        return true;
    }
    const std::optional<std::string> reason = textParam(params, "error");
    const std::optional<std::string> code = textParam(params, "error_code");
    const std::optional<std::string> message = textParam(params, "error_message");
    std::optional<platform::Error> inner;
    if (auto found = params.find("inner_error_object"); found != params.end())
        inner = KTErrorUtility::decodeError(found->second);
    std::string result;
    platform::Error error(kKTSDKPrefix, KTErrorLoginFailedOrCancelled);
    // The most detailed account of the failure wins: a decoded inner error, then an error message.
    // With neither, the answer counts as a cancellation, and any reason given is kept as the inner
    // error; the answers made by ktDialogNotLogin take this last path.
    if (inner) {
        error = errorLoginFailedWithReason(KTErrorLoginFailedReasonUserLoginOtherError(), code, inner);
        result = "error";
    } else if (message) {
        error = errorLoginFailedWithReason(KTErrorLoginFailedReasonUserLoginOtherError(), code, std::nullopt, message);
        result = "error";
    } else {
        std::optional<platform::Error> why;
        if (reason) why = errorLoginFailedWithReason(reason, std::nullopt, std::nullopt);
        error = errorLoginFailedWithReason(KTErrorLoginFailedReasonUserCancelledValue, code, why);
        result = "cancelled";
    }
    // Ends the log of the current method before a retry below can start another on the same
    // logger.
    endAuthMethod(result, error);
    if (reason == "service_disabled_use_browser" || reason == "service_disabled") {
        // The network asks for another way (the browser), or for none.
        const bool browser = reason == "service_disabled_use_browser";
        // The system account, the app and the web view are off; the browser is on for
        // service_disabled_use_browser and off for service_disabled. The state remains
        // CreatedOpening, so no transition is made here.
        retryableAuthorizeWithPermissions(initial, _defaultDefaultAudience, false, false, browser, false, false, true);
        return true;
    }
    transitionAndCallHandlerWithState(KTSessionStateClosedLoginFailed, error, nullptr, false);
    return true;
}

// Takes the token the login page delivers. After the client-state check it brings the page's
// answer into the form a URL answer has and passes it to the common handler.
void KTSession::ktDialogLogin(const std::string& accessToken, const std::optional<platform::Date>& expirationDate,
                              const Value::Dictionary& params) {
    // The page may have been led anywhere before it answered: only the
    // answer that carries the state this login sent is taken. Any other ends
    // the login, as the page that gave it is gone.
    if (!isAnswerToPendingLogin(params)) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTSession: a login answer that this session did not ask for was ignored");
        ktDialogNotLogin(false);
        return;
    }
    retireLoginDialog();
    Value::Dictionary answer = params;
    // The common handler reads the expiry from the parameters, so a date given apart is turned
    // into whole seconds from now, fractions dropped: 3600.9 becomes 3600. An expires_in in the
    // answer itself takes precedence.
    if (!answer.count("expires_in") && expirationDate)
        answer["expires_in"] = static_cast<std::int64_t>(expirationDate->timeIntervalSince1970() -
                                                         KTUtility::now().timeIntervalSince1970());
    // Reset before the answer is handled, because that may call the application's handler, and a
    // login started there sets a type of its own. The web-view type is passed on directly instead.
    _loginTypeOfPendingOpenUrlCallback.store(0);
    handleAuthorizationCallbacks(accessToken, answer, KTSessionLoginTypeWebView);
}

// Moves the current dialog to the answered slot and lets go of the one that was there. A page
// calling in with its answer is thus not destroyed in the middle of its own call: page A is parked
// when it answers, and the next retirement takes it out, dismisses it if still up and releases it.
void KTSession::retireLoginDialog() {
    platform::Ref<platform::Object> earlier;
    {
        std::lock_guard lock(_lock);
        earlier = std::exchange(_answeredLoginDialog, std::move(_loginDialog));
    }
    // Done outside the lock, since dismissing runs the page's code. The quiet dismissal is for a
    // page whose login is already over.
    if (KTSessionLoginDialog* page = loginPage(earlier.get()); page && page->isLoginPageUp())
        page->dismissLoginPageQuietly();
}

// Ends a web-view login that brought no token. It makes an answer holding just an error reason and
// sends it down the common path, so a cancelled or failed page ends the login as a URL answer with
// an error would.
void KTSession::ktDialogNotLogin(bool cancelled) {
    retireLoginDialog();
    _loginTypeOfPendingOpenUrlCallback.store(0);
    handleAuthorizationCallbacks(std::nullopt,
                                 Value::Dictionary{{"error", cancelled ? KTErrorLoginFailedReasonInlineCancelledValue
                                                                       : KTErrorLoginFailedReasonLoginNotCancelled()}},
                                 KTSessionLoginTypeWebView);
}

// Gives errors from the network application a domain ending in ".login", keeping code and details;
// errors of other domains pass unchanged.
platform::Error KTSession::sdkSurfacedErrorForNativeLoginError(const platform::Error& error) {
    if (error.domain() != kKithPlatformErrorDomain) return error;
    return platform::Error(std::string(kKithPlatformErrorDomain) + ".login", error.code(), error.details());
}

void KTSession::handleDidCompleteNativeLoginForAppCall(const std::string& callID,
                                                       const std::optional<platform::Error>& error,
                                                       const std::optional<Value::Dictionary>& results) {
    // The user came back without finishing, so this is handled like a return to the application
    // with no answer, and nothing is logged as a dialog end.
    if (error && error->code() == kNativeLoginCancelled) {
        authorizeRequestWasImplicitlyCancelled();
        return;
    }
    Value::Dictionary params = results.value_or(Value::Dictionary{});
    // Put in encoded form among the parameters, from which handleAuthorizationOpen decodes it
    // again and gives it precedence over any message.
    if (error) params["inner_error_object"] = KTErrorUtility::encodeError(sdkSurfacedErrorForNativeLoginError(*error));
    KTAppEvents::logImplicitEvent(
        "kt_dialogs_native_login_dialog_end", std::nullopt,
        KTAppEvents::Parameters{
            {"kt_native_login_dialog_end_time", static_cast<std::int64_t>(KTUtility::currentTimeInMilliseconds())},
            {"action_id", callID},
            {"app_id", KTSettings::defaultAppID().value_or("")}},
        nullptr);
    const int loginType = _loginTypeOfPendingOpenUrlCallback.exchange(0);
    handleAuthorizationCallbacks(textParam(params, "access_token"), params, loginType);
}

// Coming back to the foreground with an app or browser login still pending means that the user
// left it unfinished. An answer URL has to be handled before this call, as handleOpenURL resets
// the pending type that is tested here.
void KTSession::handleDidBecomeActive() {
    authorizeRequestWasImplicitlyCancelled();
    if (const KTSessionAppBridgeHooks bridge = appBridgeHooks(); bridge.handleDidBecomeActive)
        bridge.handleDidBecomeActive();
}

void KTSession::authorizeRequestWasImplicitlyCancelled() {
    const KTSessionState current = state();
    // A session not yet opening, or closed in any way, has no login to cancel; the closed states
    // share one bit, so a single test covers them.
    if (current == KTSessionStateCreated || (current & KTSessionStateClosedBit)) return;
    const int pending = _loginTypeOfPendingOpenUrlCallback.load();
    if (pending == KTSessionLoginTypeNone || pending == KTSessionLoginTypeWebView) return;
    {
        std::lock_guard lock(_lock);
        // The login is given up, so an answer that still arrives late is refused.
        _loginNonce.clear();
    }
    // A first login leaves nothing to keep, so the session is closed. An open session stays open,
    // and its reauthorize handler is told that the user cancelled.
    if (current == KTSessionStateCreatedOpening) {
        close();
    } else if (isOpen()) {
        callReauthorizeHandlerAndClearState(
            errorLoginFailedWithReason(KTErrorReauthorizeFailedReasonUserCancelled, std::nullopt, std::nullopt), true);
    }
    _loginTypeOfPendingOpenUrlCallback.store(0);
}
