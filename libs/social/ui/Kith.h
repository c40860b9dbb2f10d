// The older, delegate-based front of the social client: one object per
// application id that keeps the access token and its expiry, makes graph and
// REST requests whose results go to KTRequestDelegate objects, extends the
// token once a day, opens web dialogs and offers frictionless app requests.
// Underneath, the token lives in an in-memory token cache this object owns,
// and the login and the requests go through a KTSession built on that cache,
// so that a token set from outside reaches the session at the next request.
//
//   auto kith = platform::make<Kith>([&](Kith& k) { return k.initWithAppId("4242", &delegate); });
//   kith->authorize({"email"});                 // delegate hears ktDidLogin or ktDidNotLogin
//   ...                                         // the login answer comes back as a URL:
//   kith->handleOpenURL(url);
//   kith->requestWithGraphPath("me", &requestDelegate);      // answers reach requestDelegate
//   kith->dialog("feed", params, &dialogDelegate);
//
// Observers of "accessToken" and "expirationDate" hear every change of the
// token cache, whoever made it (a login, a setter, a logout). Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "social/session/KTRequest.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionTokenCachingStrategy.h"
#include "social/ui/KTDialog.h"
#include "social/ui/KTFrictionlessRequestSettings.h"

// The legacy object's login, logout and token callbacks; every one optional.
class KTSessionDelegate {
public:
    virtual void ktDidLogin() {}
    virtual void ktDidNotLogin(bool cancelled) { (void)cancelled; }
    virtual void ktDidExtendToken(const std::string& accessToken, const platform::Date& expiresAt) {
        (void)accessToken, (void)expiresAt;
    }
    virtual void ktDidLogout() {}
    virtual void ktSessionInvalidated() {}

protected:
    ~KTSessionDelegate() = default;
};

class Kith : public platform::Object,
             public platform::KeyValueObservable,
             public KTRequestDelegate,
             public KTLoginDialogDelegate,
             public KTLegacyGraphRequesting {
public:
    bool initWithAppId(const std::string& appId, KTSessionDelegate* delegate);
    bool initWithAppId(const std::string& appId, const std::optional<std::string>& urlSchemeSuffix,
                       KTSessionDelegate* delegate);

    // Logs in afresh through the session's login flows, with these
    // permissions; the session delegate hears how it ended.
    void authorize(const std::vector<std::string>& permissions);
    // A URL the application was asked to open: the login's answer from the
    // network's application or the browser. True when it was taken.
    bool handleOpenURL(const std::string& url);

    void logout();
    // Also tells `delegate` when it is not the session delegate.
    void logout(KTSessionDelegate* delegate);
    // A token, an expiry, and the expiry still ahead.
    bool isSessionValid() const;

    std::optional<std::string> accessToken() const { return _tokenCaching->accessToken(); }
    void setAccessToken(const std::optional<std::string>& token);
    std::optional<platform::Date> expirationDate() const { return _tokenCaching->expirationDate(); }
    void setExpirationDate(const std::optional<platform::Date>& date);

    void extendAccessToken();
    void extendAccessTokenIfNeeded();
    // Valid, and more than 23 whole hours since the token was obtained or extended.
    bool shouldExtendAccessToken() const;

    // `params` must hold "method" (taken out of it); logged and nothing without.
    platform::Ref<KTRequest> requestWithParams(platform::Value::Dictionary& params, KTRequestDelegate* delegate);
    platform::Ref<KTRequest> requestWithMethodName(const std::string& methodName,
                                                   const platform::Value::Dictionary& params,
                                                   const std::string& httpMethod, KTRequestDelegate* delegate);
    platform::Ref<KTRequest> requestWithGraphPath(const std::string& graphPath, KTRequestDelegate* delegate) override;
    platform::Ref<KTRequest> requestWithGraphPath(const std::string& graphPath,
                                                  const platform::Value::Dictionary& params,
                                                  KTRequestDelegate* delegate);
    platform::Ref<KTRequest> requestWithGraphPath(const std::string& graphPath,
                                                  const platform::Value::Dictionary& params,
                                                  const std::string& httpMethod, KTRequestDelegate* delegate);

    void dialog(const std::string& action, KTDialogDelegate* delegate);
    void dialog(const std::string& action, platform::Value::Dictionary& params, KTDialogDelegate* delegate);

    void enableFrictionlessRequests();
    void reloadFrictionlessRecipientCache();
    bool isFrictionlessRequestsEnabled() const { return _frictionlessRequestSettings->enabled(); }
    bool isFrictionlessEnabledForRecipient(const std::string& recipient) const;
    bool isFrictionlessEnabledForRecipients(const platform::Value::Array& recipients) const;

    // "kt" + app id + suffix + "://authorize".
    std::string getOwnBaseUrl() const;
    // "&"-separated "key=value" pairs, both sides percent-decoded; a pair
    // without "=" is left out.
    static platform::Value::Dictionary parseURLParams(const std::string& query);

    KTSessionDelegate* sessionDelegate() const { return _sessionDelegate; }
    void setSessionDelegate(KTSessionDelegate* delegate) { _sessionDelegate = delegate; }
    KTSession* session() const { return _session.get(); }
    KTSessionManualTokenCachingStrategy* tokenCaching() const { return _tokenCaching.get(); }
    const std::string& appId() const { return _appId; }
    const std::optional<std::string>& urlSchemeSuffix() const { return _urlSchemeSuffix; }
    bool hasUpdatedAccessToken() const { return _hasUpdatedAccessToken; }
    KTDialog* ktDialog() const { return _ktDialog.get(); }
    KTFrictionlessRequestSettings* frictionlessRequestSettings() const { return _frictionlessRequestSettings.get(); }
    const platform::Date& lastAccessTokenUpdate() const { return _lastAccessTokenUpdate; }

    // The answer of a token extension.
    void requestDidLoad(KTRequest* request, const KTGraphValue& result) override;
    void requestDidFailWithError(KTRequest* request, const platform::Error& error) override;
    // The "oauth" dialog's answer.
    void ktDialogLogin(const std::string& token, const std::optional<platform::Date>& expirationDate,
                       const platform::Value::Dictionary& params) override;
    void ktDialogNotLogin(bool cancelled) override;

protected:
    ~Kith() override;

private:
    void updateSessionIfTokenUpdated();
    platform::Ref<KTSession> newSession(const std::optional<KTSession::Permissions>& permissions);
    void invalidateSession();
    platform::Ref<KTRequest> startRequest(KTRequest* request, KTRequestDelegate* delegate);

    KTSessionDelegate* _sessionDelegate = nullptr;  // not retained
    platform::Ref<KTSession> _session;
    platform::Ref<KTSessionManualTokenCachingStrategy> _tokenCaching;
    platform::Ref<KTDialog> _ktDialog;
    std::string _appId;
    std::optional<std::string> _urlSchemeSuffix;
    bool _isExtendingAccessToken = false;
    KTRequest* _requestExtendingAccessToken = nullptr;  // not retained
    platform::Date _lastAccessTokenUpdate;
    platform::Ref<KTFrictionlessRequestSettings> _frictionlessRequestSettings;
    bool _hasUpdatedAccessToken = false;
    std::vector<platform::ObserverToken> _tokenObservers;
    // Cleared when this object goes: a login answer that comes later must not
    // reach it.
    std::shared_ptr<Kith*> _self = std::make_shared<Kith*>(this);
};
