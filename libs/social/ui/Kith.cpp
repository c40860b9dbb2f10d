/*
 * Puts logins, graph and REST requests and web dialogs behind one object whose source for the
 * token is _tokenCaching. The setters write to that cache and raise _hasUpdatedAccessToken; the
 * next request swaps the session for one built on the cache, then checks whether the token is due
 * for extension. A login ends in ktDialogLogin or ktDialogNotLogin, whether it ran through the
 * session or the "oauth" dialog. An extension is an ordinary request with this object as its
 * delegate, recognised by its pointer when the answer arrives. initWithAppId must come first: the
 * cache and the frictionless settings it creates are used without a null check outside the
 * destructor.
 */
#include "social/ui/Kith.h"

#include <cmath>

#include "platform/foundation/URL.h"
#include "social/core/KTAccessTokenData.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/ui/KTWebDialogs.h"

namespace {

constexpr double kSecondsPerHour = 3600;
constexpr double kHoursBeforeExtension = 23;

KTRequestParameters requestParameters(const platform::Value::Dictionary& params) {
    KTRequestParameters converted;
    for (const auto& [key, value] : params) converted[key] = KTRequestParameter(value);
    return converted;
}

// Whether a failed login was the user's own cancel: no error code from the
// network, and no reason or the in-app dialog's cancel. The session hands on
// the dialog's own reason as the inner error of a "user cancelled" one.
bool userCancelled(const std::optional<platform::Error>& error) {
    // The tests run from the plainest case to the nested one, and the first that matches decides.
    // A "user cancelled" reason does not settle it alone: with no inner error, or one that cannot
    // be decoded, the answer is false.
    if (!error) return true;
    if (!error->detail(KTErrorLoginFailedOriginalErrorCode).isNull()) return false;
    const platform::Value& reason = error->detail(KTErrorLoginFailedReason);
    if (reason.isNull() || reason.stringValue() == KTErrorLoginFailedReasonInlineCancelledValue) return true;
    if (reason.stringValue() != KTErrorLoginFailedReasonUserCancelledValue) return false;
    const std::optional<platform::Error> inner = KTErrorUtility::decodeError(error->detail(KTErrorInnerErrorKey));
    return inner &&
           inner->detail(KTErrorLoginFailedReason).stringValue() == KTErrorLoginFailedReasonInlineCancelledValue;
}

}  // namespace

bool Kith::initWithAppId(const std::string& appId, KTSessionDelegate* delegate) {
    return initWithAppId(appId, std::nullopt, delegate);
}

bool Kith::initWithAppId(const std::string& appId, const std::optional<std::string>& urlSchemeSuffix,
                         KTSessionDelegate* delegate) {
    // With the last update in the distant past, a token restored through the setters counts as
    // old. If its expiry is still ahead, the first request also starts an extension.
    _lastAccessTokenUpdate = KTDistantPast();
    _frictionlessRequestSettings = platform::make<KTFrictionlessRequestSettings>();
    _tokenCaching = platform::make<KTSessionManualTokenCachingStrategy>();
    _appId = appId;
    _sessionDelegate = delegate;
    _urlSchemeSuffix = urlSchemeSuffix;
    // Whoever changes the cache (a login through the session, a setter, a
    // logout), observers of this object hear of it.
    for (const char* key : {"accessToken", "expirationDate"})
        _tokenObservers.push_back(
            _tokenCaching->addObserver(key, [this](const std::string& changed, platform::KeyValueChange change) {
                // The cache reports a change twice, before and after it happens. Passing both on
                // as the will/did pair keeps this object's observers in step, since accessToken()
                // and expirationDate() read straight from the cache.
                if (change == platform::KeyValueChange::Prior)
                    willChangeValueForKey(changed);
                else
                    didChangeValueForKey(changed);
            }));
    return true;
}

// Cuts the ways back into this object. The pending login handler shares _self and finds null
// there; the cache observers captured `this` and must go, because the cache can outlive this
// object in other hands; requests and dialogs may still hold this object as their delegate. The
// null checks cover an object that was never initialised.
Kith::~Kith() {
    *_self = nullptr;
    if (_tokenCaching)
        for (const platform::ObserverToken& token : _tokenObservers) _tokenCaching->removeObserver(token);
    if (_requestExtendingAccessToken) _requestExtendingAccessToken->setDelegate(nullptr);
    if (_ktDialog) _ktDialog->setDelegate(nullptr);
    if (_frictionlessRequestSettings && _frictionlessRequestSettings->activeRequest())
        _frictionlessRequestSettings->activeRequest()->setDelegate(nullptr);
}

// The token.

void Kith::setAccessToken(const std::optional<std::string>& token) {
    // Only marks the session as stale; updateSessionIfTokenUpdated replaces it later. Setting a
    // token and then its expiry therefore costs one rebuild, not two, and the new session sees
    // both values.
    _tokenCaching->setAccessToken(token);
    _hasUpdatedAccessToken = true;
}

void Kith::setExpirationDate(const std::optional<platform::Date>& date) {
    _tokenCaching->setExpirationDate(date);
    _hasUpdatedAccessToken = true;
}

// A token without an expiry is not valid, so a caller restoring a login must set both. An expiry
// equal to the present moment already counts as passed.
bool Kith::isSessionValid() const {
    const std::optional<std::string> token = accessToken();
    const std::optional<platform::Date> expiry = expirationDate();
    return token && !KTAccessTokenData::isBlankAccessToken(*token) && expiry &&
           expiry->timeIntervalSince(KTUtility::now()) > 0;
}

bool Kith::shouldExtendAccessToken() const {
    if (!isSessionValid()) return false;
    // The age is rounded down before the comparison, so the extension falls due at 24 hours: 23 h
    // 59 min gives 23, which is not above 23, while 24 h gives 24.
    const double hours = std::floor(KTUtility::now().timeIntervalSince(_lastAccessTokenUpdate) / kSecondsPerHour);
    return hours > kHoursBeforeExtension;
}

void Kith::extendAccessTokenIfNeeded() {
    if (shouldExtendAccessToken()) extendAccessToken();
}

// The request made here goes through requestWithParams and requestWithMethodName, which calls
// extendAccessTokenIfNeeded and so comes back to this method while the token is still old. The
// flag ends that second pass at once; without it the calls would recurse without end.
void Kith::extendAccessToken() {
    if (_isExtendingAccessToken) return;
    // Marked first: the request itself passes through the extension check.
    _isExtendingAccessToken = true;
    platform::Value::Dictionary params{{"method", "auth.extendSSOAccessToken"}};
    platform::Ref<KTRequest> request = requestWithParams(params, this);
    // Kept as a bare pointer to tell the extension's answer from that of another request. Both
    // delegate callbacks clear it together with the flag.
    _requestExtendingAccessToken = request.get();
}

void Kith::requestDidLoad(KTRequest* request, const KTGraphValue& result) {
    if (request != _requestExtendingAccessToken) return;
    // Cleared before the answer is examined, so that the refusals below leave the way open.
    // _lastAccessTokenUpdate is untouched by them, and the next request with a valid token that is
    // still due tries again.
    _isExtendingAccessToken = false;
    _requestExtendingAccessToken = nullptr;
    const platform::Value json = result.jsonValue();
    const platform::Value& token = json["access_token"];
    const platform::Value& expiresAt = json["expires_at"];
    // The expiry may come as a number or as text, since both are read through stringValue() below.
    // Text that yields no date gives the distant future, not a refusal.
    if (!token.isString() || (!expiresAt.isNumber() && !expiresAt.isString())) return;
    // A blank token is no token: the extension failed, and the token the
    // requests send stays the one that works.
    if (KTAccessTokenData::isBlankAccessToken(token.string())) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "Kith: a token extension without a token was refused");
        return;
    }
    const platform::Date expiry =
        KTUtility::expirationDateFromExpirationUnixTimeString(expiresAt.stringValue()).value_or(KTDistantFuture());
    // An expiry that has passed extends nothing: the token it came with is
    // no longer taken.
    if (expiry.timeIntervalSince1970() <= KTUtility::now().timeIntervalSince1970()) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "Kith: a token extension that expired already was refused");
        return;
    }
    // Both values go into the cache before the session is rebuilt, so the new session opens with
    // the matching pair. The delegate is told last and finds the token, the expiry and the session
    // already current.
    setAccessToken(token.string());
    setExpirationDate(expiry);
    _lastAccessTokenUpdate = KTUtility::now();
    updateSessionIfTokenUpdated();
    if (_sessionDelegate) _sessionDelegate->ktDidExtendToken(token.string(), expiry);
}

void Kith::requestDidFailWithError(KTRequest* request, const platform::Error&) {
    if (request != _requestExtendingAccessToken) return;
    // The old token and its update time stay as they are, so a later request may start another
    // extension.
    _isExtendingAccessToken = false;
    _requestExtendingAccessToken = nullptr;
}

// The session under the requests.

platform::Ref<KTSession> Kith::newSession(const std::optional<KTSession::Permissions>& permissions) {
    // The session is built on the shared cache, so the cache must already be in the wanted state:
    // authorize empties it first, while updateSessionIfTokenUpdated relies on the token being
    // there.
    return platform::make<KTSession>(
        [&](KTSession& s) { return s.initWithAppID(_appId, permissions, _urlSchemeSuffix, _tokenCaching.get()); });
}

// Does nothing unless a setter ran since the last rebuild. Without an earlier login or a set
// token, _session therefore stays null, and the requests are built with a null session.
void Kith::updateSessionIfTokenUpdated() {
    if (!_hasUpdatedAccessToken) return;
    _hasUpdatedAccessToken = false;
    std::optional<KTSession::Permissions> permissions;
    if (_session) {
        // The permissions are taken from the old session before it closes, so that a changed token
        // does not lose them. With no old session or no token data they stay unset.
        if (platform::Ref<KTAccessTokenData> data = _session->accessTokenData(); data)
            permissions = data->permissions();
        _session->close();
    }
    _session = newSession(permissions);
    // The new session finds the token in the cache and opens with it.
    if (_session->state() == KTSessionStateCreatedTokenLoaded) {
        // A session that found no usable token is left in its initial state. That happens when a
        // setter stored nothing, or when a logout emptied the cache after a setter had raised the
        // flag.
        platform::Ref<KTAccessTokenData> data = _session->accessTokenData();
        _session->transitionToState(KTSessionStateOpen, data.get(), false);
    }
}

// The session is closed but stays in _session until authorize or a newly set token replaces it.
// Emptying the recipient list keeps one user's allowed friends from carrying over to the next
// login.
void Kith::invalidateSession() {
    if (_session) _session->close();
    _tokenCaching->clearToken();
    KTUtility::deleteKithCookies();
    _frictionlessRequestSettings->updateRecipientCacheWithRecipients(std::nullopt);
}

void Kith::logout() {
    invalidateSession();
    if (_sessionDelegate) _sessionDelegate->ktDidLogout();
}

void Kith::logout(KTSessionDelegate* delegate) {
    logout();
    // A delegate that is also the session delegate was already told by logout(), and would
    // otherwise hear of the same logout twice.
    if (delegate && delegate != _sessionDelegate) delegate->ktDidLogout();
}

// Login.

void Kith::authorize(const std::vector<std::string>& permissions) {
    if (_session) _session->close();
    _session = nullptr;
    _tokenCaching->clearToken();
    // The session is rebuilt right here: a token set earlier is gone with the
    // cache, and the next request must not rebuild the logged-in session.
    _hasUpdatedAccessToken = false;
    _session = newSession(permissions);
    _session->openWithCompletionHandler(
        [self = _self](KTSession* session, KTSessionState state, const std::optional<platform::Error>& error) {
            Kith* kith = *self;
            // Gone, or an earlier login's session ending after a new one began.
            if (!kith || session != kith->_session.get()) return;
            // Other states pass without a report. On success the token goes through ktDialogLogin,
            // so a session login and an "oauth" dialog share the same bookkeeping.
            if (state == KTSessionStateOpen) {
                kith->ktDialogLogin(session->accessToken().value_or(""), session->expirationDate(), {});
            } else if (state == KTSessionStateClosedLoginFailed) {
                kith->ktDialogNotLogin(userCancelled(error));
            }
        });
}

bool Kith::handleOpenURL(const std::string& url) { return _session && _session->handleOpenURL(url); }

// Requests.

platform::Ref<KTRequest> Kith::startRequest(KTRequest* request, KTRequestDelegate* delegate) {
    platform::Ref<KTRequest> held(request);
    // The delegate is set before the start because no completion handler is given: it is where the
    // answer goes, however soon that comes.
    request->setDelegate(delegate);
    request->startWithCompletionHandler(nullptr);
    return held;
}

platform::Ref<KTRequest> Kith::requestWithParams(platform::Value::Dictionary& params, KTRequestDelegate* delegate) {
    auto method = params.find("method");
    if (method == params.end()) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "API Method must be specified: " + platform::Value(params).description());
        return nullptr;
    }
    // The name is copied out before the erase destroys the entry. The erase changes the caller's
    // own dictionary, so passing the same one again finds no "method" and returns null.
    const std::string name = method->second.stringValue();
    params.erase(method);
    return requestWithMethodName(name, params, "GET", delegate);
}

platform::Ref<KTRequest> Kith::requestWithMethodName(const std::string& methodName,
                                                     const platform::Value::Dictionary& params,
                                                     const std::string& httpMethod, KTRequestDelegate* delegate) {
    // The rebuild comes first so that a token set since the last request is used both by an
    // extension started on the next line and by this request.
    updateSessionIfTokenUpdated();
    extendAccessTokenIfNeeded();
    auto request = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSessionRestMethod(_session.get(), methodName, requestParameters(params), httpMethod);
    });
    return startRequest(request.get(), delegate);
}

platform::Ref<KTRequest> Kith::requestWithGraphPath(const std::string& graphPath, KTRequestDelegate* delegate) {
    return requestWithGraphPath(graphPath, platform::Value::Dictionary{}, "GET", delegate);
}

platform::Ref<KTRequest> Kith::requestWithGraphPath(const std::string& graphPath,
                                                    const platform::Value::Dictionary& params,
                                                    KTRequestDelegate* delegate) {
    return requestWithGraphPath(graphPath, params, "GET", delegate);
}

platform::Ref<KTRequest> Kith::requestWithGraphPath(const std::string& graphPath,
                                                    const platform::Value::Dictionary& params,
                                                    const std::string& httpMethod, KTRequestDelegate* delegate) {
    updateSessionIfTokenUpdated();
    extendAccessTokenIfNeeded();
    auto request = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(_session.get(), graphPath, requestParameters(params), httpMethod);
    });
    return startRequest(request.get(), delegate);
}

// Dialogs.

void Kith::dialog(const std::string& action, KTDialogDelegate* delegate) {
    platform::Value::Dictionary params;
    dialog(action, params, delegate);
}

// The entries added here land in the caller's dictionary, the access token included, and replace
// values the caller gave under the same keys.
void Kith::dialog(const std::string& action, platform::Value::Dictionary& params, KTDialogDelegate* delegate) {
    // The replaced dialog is silenced before it is let go, so a late message from it cannot reach
    // a delegate that may be gone or be taken for the new dialog's answer.
    if (_ktDialog) _ktDialog->setDelegate(nullptr);
    _ktDialog = nullptr;
    const std::string url = KTUtility::dialogBaseURL() + action;
    params["display"] = "touch";
    params["sdk"] = "2";
    params["redirect_uri"] = "ktconnect://success";
    if (action == "oauth") {
        params["response_type"] = "token";
        // The login dialog answers to this object, through ktDialogLogin and ktDialogNotLogin; the
        // `delegate` argument plays no part in this branch.
        platform::Ref<KTLoginDialog> login =
            platform::make<KTLoginDialog>([&](KTLoginDialog& d) { return d.initWithURL(url, params, this); });
        _ktDialog = login.get();
    } else {
        params["app_id"] = _appId;
        if (isSessionValid()) {
            // The dialog view sends it in a header, not in the address.
            const std::string token = accessToken().value_or("");
            // A token held in percent-escaped form is sent decoded: "a%7Cb" goes out as "a|b". One
            // that cannot be decoded is sent as it stands.
            params["access_token"] = platform::percentUnescape(token).value_or(token);
            extendAccessTokenIfNeeded();
        }
        bool invisible = false;
        if (action == "apprequests" && isFrictionlessRequestsEnabled()) {
            params["frictionless"] = "1";
            params["get_frictionless_recipients"] = "1";
            // Without a "to" the user has yet to pick recipients, so the dialog must show. A "to"
            // of "12,34" is split into two recipients, which the frictionless settings then judge.
            if (auto to = params.find("to"); to != params.end())
                invisible = isFrictionlessEnabledForRecipients(KTRecipientsFromToParameter(to->second));
        }
        _ktDialog = platform::make<KTDialog>([&](KTDialog& d) {
            return d.initWithURL(url, params, invisible, _frictionlessRequestSettings.get(), delegate);
        });
    }
    _ktDialog->show();
}

void Kith::ktDialogLogin(const std::string& token, const std::optional<platform::Date>& expirationDate,
                         const platform::Value::Dictionary&) {
    // A blank token is no login: the page answered without one.
    if (KTAccessTokenData::isBlankAccessToken(token)) {
        ktDialogNotLogin(false);
        return;
    }
    // The login page's token is kept: nothing else would put it where the
    // requests find it.
    if (token != accessToken().value_or("")) {
        // Reached when the cache does not hold this token yet, as after the "oauth" dialog. A
        // session login that has already cached it skips the setters, which avoids raising the
        // flag and rebuilding the session that just opened. A missing expiry becomes the distant
        // future, because isSessionValid() rejects a token without one.
        setAccessToken(token);
        setExpirationDate(expirationDate.value_or(KTDistantFuture()));
    }
    _lastAccessTokenUpdate = KTUtility::now();
    reloadFrictionlessRecipientCache();
    if (_sessionDelegate) _sessionDelegate->ktDidLogin();
}

void Kith::ktDialogNotLogin(bool cancelled) {
    if (_sessionDelegate) _sessionDelegate->ktDidNotLogin(cancelled);
}

// Frictionless requests.

void Kith::enableFrictionlessRequests() { _frictionlessRequestSettings->enableWithKith(this); }
void Kith::reloadFrictionlessRecipientCache() { _frictionlessRequestSettings->reloadRecipientCacheWithKith(this); }
bool Kith::isFrictionlessEnabledForRecipient(const std::string& recipient) const {
    return _frictionlessRequestSettings->isFrictionlessEnabledForRecipient(recipient);
}
bool Kith::isFrictionlessEnabledForRecipients(const platform::Value::Array& recipients) const {
    return _frictionlessRequestSettings->isFrictionlessEnabledForRecipients(recipients);
}

// Addresses.

std::string Kith::getOwnBaseUrl() const { return "kt" + _appId + _urlSchemeSuffix.value_or("") + "://authorize"; }

// "a=1&b&c=x%3Dy=z" gives a = "1" and c = "x=y=z", and drops b. When a key repeats, the last value
// wins. A side that cannot be decoded is kept raw.
platform::Value::Dictionary Kith::parseURLParams(const std::string& query) {
    platform::Value::Dictionary params;
    std::size_t start = 0;
    // The bound includes the size itself: after a trailing "&", start equals query.size(), where
    // substr is still allowed and returns an empty part. An empty query takes the same path and
    // gives an empty dictionary.
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // At the first "=" only: a value may hold "=" itself.
        if (const std::size_t eq = part.find('='); eq != std::string::npos) {
            const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
            params[platform::percentUnescape(key).value_or(key)] = platform::percentUnescape(value).value_or(value);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return params;
}
