// The client's login session with the network: the app id, the permissions
// asked for, the current access token and the cache that keeps it between
// launches, moved through a seven-state machine. Requests take their token
// from a session and app events keep their buffer in it; one session may be
// the process-wide active session.
//
//   platform::Ref<KTSession> s = platform::make<KTSession>([](KTSession& o) { return o.init(); });
//   s->setStateChangeHandler([](KTSession* session, KTSessionState state, const std::optional<platform::Error>& e) {
//       ...
//   });
//   KTSession::setActiveSession(s);
//   KTSession::activeSession()->close();
//
// States and the moves between them (every other move is refused, logged
// under "state_transitions" and changes nothing):
//
//   Created ──> CreatedTokenLoaded ──> Open <──> OpenTokenExtended
//      │  └───> CreatedOpening ───────────┘          │
//      └──────────────┴────────┴──> ClosedLoginFailed   Open/Extended ──> Closed
//
// A closed session is never reopened; a new session is made instead. Leaving
// the open states drops the token data.
//
// Thread rule: a session belongs to the thread that made it (or the first to
// use it after clearAffinitizedThread()); close, closeAndClearTokenInformation
// and urlSchemeSuffix assert that. The accessors are safe from any thread. The
// active session is for the main thread.
//
// Change announcements: "state", "isOpen", "accessToken", "accessTokenData"
// and "expirationDate" are announced through KeyValueObservable; an observer
// that changes the session while a change is announced raises
// KTInvalidOperationException().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "social/core/KTAccessTokenData.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSessionAppEventsState.h"
#include "social/session/KTSessionLoginDialog.h"
#include "social/session/KTSessionTokenCachingStrategy.h"
#include "social/session/KTSessionUtility.h"

// Bit 0x200 marks the open states, bit 0x100 the closed ones.
enum KTSessionState : std::int32_t {
    KTSessionStateCreated = 0,
    KTSessionStateCreatedTokenLoaded = 1,
    KTSessionStateCreatedOpening = 2,
    KTSessionStateOpen = 0x201,
    KTSessionStateOpenTokenExtended = 0x202,
    KTSessionStateClosedLoginFailed = 0x101,
    KTSessionStateClosed = 0x102,
};
inline constexpr std::int32_t KTSessionStateOpenBit = 0x200;
inline constexpr std::int32_t KTSessionStateClosedBit = 0x100;

// How a session logs in: which of the system account, the network's
// application, the browser and the in-app web view it may use.
enum KTSessionLoginBehavior : std::int32_t {
    KTSessionLoginBehaviorWithFallbackToWebView = 0,      // app, browser, web view
    KTSessionLoginBehaviorWithNoFallbackToWebView = 1,    // app, browser
    KTSessionLoginBehaviorForcingWebView = 2,             // web view
    KTSessionLoginBehaviorUseSystemAccountIfPresent = 3,  // system account, app, browser
    KTSessionLoginBehaviorForcingSafari = 4,              // browser
};

// Audience of what the application publishes, asked with publish permissions.
enum KTSessionDefaultAudience : std::int32_t {
    KTSessionDefaultAudienceNone = 0,
    KTSessionDefaultAudienceJustMe = 10,
    KTSessionDefaultAudienceFriends = 20,
    KTSessionDefaultAudienceEveryone = 30,
};

// Login-failure reasons (the error's KTErrorLoginFailedReason detail) that
// the session itself gives; the others are in KTErrorUtility.h.
std::string KTErrorLoginFailedReasonLoginNotCancelled();    // "<prefix>:ErrorLoginNotCancelled"
std::string KTErrorLoginFailedReasonUserLoginOtherError();  // "<prefix>:UserLoginOtherError"
std::string KTErrorReauthorizeFailedReasonSessionClosed();  // "<prefix>:ErrorReauthorizeFailedReasonSessionClosed"
std::string KTErrorReauthorizeFailedReasonWrongUser();      // "<prefix>:ErrorReauthorizeFailedReasonWrongUser"

// Client error codes of the session.
inline constexpr std::int64_t KTErrorSessionReconnectInProgress = 14;
// A state change the session refused: the handler learns that the move did
// not happen instead of hearing a plain "no error".
inline constexpr std::int64_t KTErrorSessionInvalidStateTransition = 16;

// Notification names, posted on the default centre with the session as object.
std::string KTSessionDidSetActiveSessionNotification();
std::string KTSessionDidUnsetActiveSessionNotification();
std::string KTSessionDidBecomeOpenActiveSessionNotification();
std::string KTSessionDidBecomeClosedActiveSessionNotification();
// User-information key: true when the session was made active to be opened.
std::string KTSessionDidSetActiveSessionNotificationUserInfoIsOpening();

class KTSession;
class KTSystemAccountStoreAdapter;

// What the session hands on to the app bridge. The bridge sits above the
// session and registers these itself (KTSession::setAppBridgeHooks); without
// it the session takes only its own login answers.
struct KTSessionAppBridgeHooks {
    // A URL that is no login answer of `session`: true when the bridge
    // consumed it.
    std::function<bool(const platform::URL& url, KTSession* session)> handleOpenURL;
    // The application became active again: the bridge's pending calls are
    // cancelled.
    std::function<void()> handleDidBecomeActive;
};

class KTSession : public platform::Object,
                  public platform::KeyValueObservable,
                  public KTLoginDialogDelegate,
                  public KTErrorSession {
public:
    using Permissions = std::vector<std::string>;
    // Called on every move made through transitionAndCallHandlerWithState,
    // with the state after it and the error of the move.
    using StateHandler =
        std::function<void(KTSession* session, KTSessionState state, const std::optional<platform::Error>& error)>;
    using ReauthorizeHandler = std::function<void(KTSession* session, const std::optional<platform::Error>& error)>;
    using RepairHandler = ReauthorizeHandler;

    // Construction. Nothing given means the default app id and URL scheme
    // suffix of KTSettings and the default token cache. Without any app id
    // raises KTInvalidOperationException(). A usable cached token (not
    // expired, holding every permission asked for) moves the session to
    // CreatedTokenLoaded; an unusable one is cleared from the cache.
    bool init();
    bool initWithPermissions(const std::optional<Permissions>& permissions);
    bool initWithAppID(const std::optional<std::string>& appID, const std::optional<Permissions>& permissions,
                       const std::optional<std::string>& urlSchemeSuffix,
                       KTSessionTokenCachingStrategy* tokenCachingStrategy);
    bool initWithAppID(const std::optional<std::string>& appID, const std::optional<Permissions>& permissions,
                       KTSessionDefaultAudience defaultAudience, const std::optional<std::string>& urlSchemeSuffix,
                       KTSessionTokenCachingStrategy* tokenCachingStrategy);
    ~KTSession() override;

    // The active session. activeSession() makes a default one when there is
    // none (and so raises without an app id); the other two never make one.
    static KTSession* activeSession();
    static KTSession* activeSessionIfExists();
    static KTSession* activeSessionIfOpen();
    // Closes the previous active session; nothing when `session` is already
    // active.
    static KTSession* setActiveSession(KTSession* session);
    static void setActiveSession(KTSession* session, const platform::Value& userInfo);

    static void setDefaultAppID(const std::optional<std::string>& appID);
    static std::optional<std::string> defaultAppID();
    static void setDefaultUrlSchemeSuffix(const std::optional<std::string>& suffix);
    static std::optional<std::string> defaultUrlSchemeSuffix();

    // To ClosedLoginFailed while opening, else to Closed (refused from the
    // Created states), with the handler called.
    void close();
    // Also forgets the session's cached data and its cached token.
    void closeAndClearTokenInformation();
    void closeAndClearTokenInformation(const std::optional<platform::Error>& error);

    // Properties.
    KTSessionState state() const;
    bool isOpen() const;
    std::string appID() const;
    std::string urlSchemeSuffix();
    void setUrlSchemeSuffix(const std::optional<std::string>& suffix);
    // A copy; null without a token.
    platform::Ref<KTAccessTokenData> accessTokenData() const;
    std::optional<std::string> accessToken() const;
    std::optional<platform::Date> expirationDate() const;
    std::optional<platform::Date> refreshDate() const;
    KTSessionLoginType loginType() const override;
    // The token's permissions, else those given at construction.
    Permissions permissions() const;
    Permissions declinedPermissions() const;
    bool hasGranted(const std::string& permission) const;
    Permissions initializedPermissions() const;
    // "kt<app id><suffix>://authorize".
    std::string appBaseUrl() const;
    KTSessionDefaultAudience defaultDefaultAudience() const { return _defaultDefaultAudience; }
    int loginBehavior() const { return _loginBehavior; }
    KTSessionDefaultAudience lastRequestedSystemAudience() const { return _lastRequestedSystemAudience.load(); }
    void setLastRequestedSystemAudience(KTSessionDefaultAudience audience) {
        _lastRequestedSystemAudience.store(audience);
    }
    bool isRepairing() const { return _isRepairing.load(); }
    void setIsRepairing(bool repairing) { _isRepairing.store(repairing); }
    KTSessionTokenCachingStrategy* tokenCachingStrategy() const;
    platform::Date attemptedRefreshDate() const;
    void setAttemptedRefreshDate(platform::Date date);
    platform::Date attemptedPermissionsRefreshDate() const;
    void setAttemptedPermissionsRefreshDate(platform::Date date);
    StateHandler loginHandler() const;
    ReauthorizeHandler reauthorizeHandler() const;
    void setReauthorizeHandler(ReauthorizeHandler handler);
    // Null when no thread is bound.
    platform::Thread* affinitizedThread() const;
    KTSessionAppEventsState* appEventsState() const { return _appEventsState.get(); }
    KTSessionAuthLogger* authLogger() const;
    void setAuthLogger(KTSessionAuthLogger* logger);
    int loginTypeOfPendingOpenUrlCallback() const { return _loginTypeOfPendingOpenUrlCallback.load(); }
    void setLoginTypeOfPendingOpenUrlCallback(int loginType) { _loginTypeOfPendingOpenUrlCallback.store(loginType); }

    // Nothing for an empty handler; replacing a handler is logged under
    // "developer_errors".
    void setStateChangeHandler(StateHandler handler);
    // Lets the next thread that uses the session own it.
    void clearAffinitizedThread();

    // The state machine. transitionToState answers false for a refused move
    // (logged, nothing changed). transitionAndCallHandlerWithState also ends
    // the auth logger's flow, drops the handlers once the session is closed
    // and calls the login handler: with the given error after a move, with an
    // error of code KTErrorSessionInvalidStateTransition after a refused one.
    virtual bool transitionToState(KTSessionState state, const KTAccessTokenData* tokenData, bool shouldCache);
    void transitionAndCallHandlerWithState(KTSessionState state, const std::optional<platform::Error>& error,
                                           const KTAccessTokenData* tokenData, bool shouldCache);
    // Moves a Created session to CreatedTokenLoaded with a usable cached token.
    bool initializeFromCachedToken(const KTAccessTokenData* tokenData, const std::optional<Permissions>& permissions);

    // ---- opening and login ----
    //
    // open() starts a login through the first strategy that can (system
    // account, network's application, browser, in-app web view, as the
    // behaviour allows) and the handler hears how it ends; a session that
    // loaded a cached token opens at once. Raises for a session that is
    // already open or closed.
    //
    // Answers that come back as URLs (the network's application, the
    // browser) are taken only when they carry the client state of the login
    // this session started: any application can open this application's
    // URL, and a token it makes up must not log the user in.
    void openWithCompletionHandler(StateHandler handler);
    void openWithBehavior(int behavior, StateHandler handler);
    // Opens a Created session with a token the caller already holds (login
    // behaviour 1) and caches it; false for no token, an unusable one or
    // another state (raises for the state when asked to).
    bool openFromAccessTokenData(KTAccessTokenData* tokenData, StateHandler handler,
                                 bool raiseExceptionIfInvalidState = true);
    // Makes a new session with the permissions active and opens it; without
    // login UI only when a cached token can open it. Answers whether it is
    // open now.
    static bool openActiveSessionWithPermissions(const std::optional<Permissions>& permissions, bool allowLoginUI,
                                                 int behavior, bool isRead, KTSessionDefaultAudience defaultAudience,
                                                 StateHandler handler);
    static bool openActiveSessionWithAllowLoginUI(bool allowLoginUI);
    static bool openActiveSessionWithReadPermissions(const std::optional<Permissions>& permissions, bool allowLoginUI,
                                                     StateHandler handler);
    static bool openActiveSessionWithPublishPermissions(const std::optional<Permissions>& permissions,
                                                        KTSessionDefaultAudience defaultAudience, bool allowLoginUI,
                                                        StateHandler handler);

    // A URL this application was asked to open: this session's login
    // answer, else whatever the app bridge takes. True when consumed.
    bool handleOpenURL(const std::string& url);
    // The application became active again: a login that left it and never
    // answered was cancelled.
    void handleDidBecomeActive();
    // The in-app login dialog's answers.
    void ktDialogLogin(const std::string& accessToken, const std::optional<platform::Date>& expirationDate,
                       const platform::Value::Dictionary& params) override;
    void ktDialogNotLogin(bool cancelled) override;
    // A native login through the app bridge ended: the call's id, its error
    // and its results.
    void handleDidCompleteNativeLoginForAppCall(const std::string& callID, const std::optional<platform::Error>& error,
                                                const std::optional<platform::Value::Dictionary>& results);
    // An error of the network application's domain in the client's login
    // domain ("<domain>.login"); any other unchanged.
    static platform::Error sdkSurfacedErrorForNativeLoginError(const platform::Error& error);
    static void renewSystemCredentials(
        std::function<void(int result, const std::optional<platform::Error>& error)> handler);
    static KTSystemAccountStoreAdapter* getSystemAccountStoreAdapter();

    // What the login strategies call.
    void authorizeUsingSystemAccountStore(const Permissions& permissions, KTSessionDefaultAudience defaultAudience,
                                          bool isReauthorize);
    bool authorizeUsingKithApplication(platform::Value::Dictionary& params);
    bool authorizeUsingSafari(platform::Value::Dictionary& params);
    void authorizeUsingLoginDialog(platform::Value::Dictionary& params);
    // Logs under "developer_errors" when it is not.
    bool isURLSchemeRegistered();
    // The client state JSON the login carries out and back, with `extra`.
    std::string jsonClientStateWithDictionary(const platform::Value::Dictionary& extra);
    // Whether a client state is that of a login some session of this
    // process started and that was not answered yet; a true answer uses the
    // login up, so that an answer is never taken twice.
    static bool takeStartedLogin(const platform::Value& clientState);
    // The in-app login dialog while a web-view login runs, and its address.
    KTSessionLoginDialog* loginDialog() const;
    std::optional<std::string> loginDialogURL() const;
    // How the in-app login dialog is made, and what reaches the app bridge:
    // registered by the interface code and the bridge, which sit above the
    // session. Without a presenter a web-view login fails as a page that
    // could not load.
    static void setLoginDialogPresenter(KTLoginDialogPresenter presenter);
    static KTLoginDialogPresenter loginDialogPresenter();
    static void setAppBridgeHooks(KTSessionAppBridgeHooks hooks);

    // ---- reauthorization ----
    //
    // Asks for more permissions on an open session; the new token is taken
    // only when it belongs to the same user. Raises on an unopened session
    // or while another reauthorization waits.
    void reauthorizeWithPermissions(const Permissions& permissions, int behavior, ReauthorizeHandler handler);
    void requestNewReadPermissions(const Permissions& permissions, ReauthorizeHandler handler);
    void requestNewPublishPermissions(const Permissions& permissions, KTSessionDefaultAudience defaultAudience,
                                      ReauthorizeHandler handler);
    void reauthorizeWithPermissions(const Permissions& permissions, bool isRead, int behavior,
                                    KTSessionDefaultAudience defaultAudience, ReauthorizeHandler handler);
    // Reads "me/permissions" and takes the answer; then the handler.
    void refreshPermissionsWithCompletionHandler(ReauthorizeHandler handler);
    // The answer of a reauthorization (or repair); true.
    bool handleReauthorize(const platform::Value::Dictionary& params, const std::optional<std::string>& accessToken);
    void validateReauthorizedAccessToken(const std::string& accessToken, platform::Date expirationDate);
    void completeReauthorizeWithAccessToken(const std::string& accessToken, platform::Date expirationDate,
                                            const Permissions& permissions);

    // Token upkeep, asked by request connections: whether to extend the token
    // now (true at most once an hour, for a token of the system account, the
    // network's app or the browser, refreshed more than a day ago), and the
    // extended token; whether to re-read the permissions (same limits), and
    // the permissions reply.
    virtual bool shouldExtendAccessToken();
    void refreshAccessToken(const std::optional<std::string>& accessToken, platform::Date expirationDate);
    bool shouldRefreshPermissions();
    void handleRefreshPermissions(const platform::Value& result);
    // Re-establishes a broken token; a second call while one runs answers at
    // once with code KTErrorSessionReconnectInProgress.
    void repairWithHandler(RepairHandler handler);
    // Ends the reauthorization (or repair) waiting, with `error`.
    void callReauthorizeHandlerAndClearState(const std::optional<platform::Error>& error,
                                             bool updateDeclinedPermissions);
    void updateDeclinedPermissionsForRequestedPermissions(const Permissions& requested, const Permissions& granted);

    // A code-2 login error holding the given reason, original code, inner
    // error and description, and this session.
    platform::Error errorLoginFailedWithReason(const std::optional<std::string>& reason,
                                               const std::optional<std::string>& errorCode,
                                               const std::optional<platform::Error>& innerError,
                                               const std::optional<std::string>& localizedDescription = {});

    std::string description() const override;

    // Forgets the active session without closing it, as a new process
    // starts; for tests.
    static void resetActiveSession();

protected:
    // Starts a login (or reauthorization) with the behaviour's strategies.
    virtual void authorizeWithPermissions(const Permissions& permissions, int behavior,
                                          KTSessionDefaultAudience defaultAudience, bool isReauthorize);
    void authorizeWithPermissions(const Permissions& permissions, KTSessionDefaultAudience defaultAudience,
                                  bool integratedAuth, bool appAuth, bool safariAuth, bool fallback, bool isReauthorize,
                                  bool canFetchAppSettings);
    void retryableAuthorizeWithPermissions(const Permissions& permissions, KTSessionDefaultAudience defaultAudience,
                                           bool integratedAuth, bool appAuth, bool safariAuth, bool fallback,
                                           bool isReauthorize, bool canFetchAppSettings);

private:
    bool handleAuthorizationCallbacks(const std::optional<std::string>& accessToken,
                                      const platform::Value::Dictionary& params, int loginType);
    bool handleAuthorizationOpen(const platform::Value::Dictionary& params,
                                 const std::optional<std::string>& accessToken, int loginType);
    void authorizeRequestWasImplicitlyCancelled();
    void logIntegratedAuthAppEvent(const std::string& outcome, const Permissions& permissions);
    // Whether the answer's client state is that of the login this session
    // has started and not yet seen answered.
    bool isAnswerToPendingLogin(const platform::Value::Dictionary& params) const;
    void endAuthMethod(const std::string& result, const std::optional<platform::Error>& error);
    // The dialog of a web-view login is done with; one done with earlier and
    // still showing is dismissed.
    void retireLoginDialog();
    void checkThreadAffinity();
    static KTSessionLoginDialog* loginPage(platform::Object* dialog);

    mutable std::mutex _lock;  // the object fields below, read from any thread
    std::string _urlSchemeSuffix;
    bool _isInStateTransition = false;
    std::atomic<int> _loginTypeOfPendingOpenUrlCallback{0};
    KTSessionDefaultAudience _defaultDefaultAudience = KTSessionDefaultAudienceNone;
    int _loginBehavior = 0;
    Permissions _declinedPermissions;
    Permissions _requestedReauthPermissions;
    std::atomic<bool> _isRepairing{false};
    std::atomic<std::int32_t> _state{KTSessionStateCreated};
    std::atomic<KTSessionDefaultAudience> _lastRequestedSystemAudience{KTSessionDefaultAudienceNone};
    std::string _appID;
    platform::Ref<KTAccessTokenData> _accessTokenData;
    Permissions _initializedPermissions;
    platform::Ref<KTSessionTokenCachingStrategy> _tokenCachingStrategy;
    platform::Date _attemptedRefreshDate;
    platform::Date _attemptedPermissionsRefreshDate;
    std::mutex _permissionsRefreshLock;  // the permissions-refresh test
    std::recursive_mutex _repairLock;    // the repair's start
    StateHandler _loginHandler;
    ReauthorizeHandler _reauthorizeHandler;
    platform::Ref<platform::Thread> _affinitizedThread;
    platform::Ref<KTSessionAppEventsState> _appEventsState;
    platform::Ref<KTSessionAuthLogger> _authLogger;
    // The client state's "nonce" of the login started last; empty when none
    // waits for an answer.
    std::string _loginNonce;
    // Each a KTSessionLoginDialog (loginPage() reads it as one).
    platform::Ref<platform::Object> _loginDialog;
    // The dialog of the last web-view login that ended: it dismisses itself
    // after answering, unless the answer came another way.
    platform::Ref<platform::Object> _answeredLoginDialog;
    // The user the token belongs to, once the server said so.
    std::optional<std::string> _userID;
};
