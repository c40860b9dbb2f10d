// The ways a session can log in, tried in turn until one starts a login: the
// system account, the switch to the network's application or the browser,
// and the in-app web view. A parameter object carries the attempt's flags,
// permissions and web parameters; each strategy tells the auth logger why it
// declined or which method ran.
//
//   KTSessionLoginStrategyParams params;
//   params.setTryKTAppAuth(true);
//   KTSessionAppSwitchingLoginStategy strategy;
//   if (strategy.tryPerformAuthorizeWithParams(&params, session, logger)) log(strategy.methodName());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KTSession;
enum KTSessionDefaultAudience : std::int32_t;
class KTSessionAuthLogger;

class KTSessionLoginStrategyParams : public platform::Object {
public:
    bool tryIntegratedAuth() const { return _tryIntegratedAuth; }
    void setTryIntegratedAuth(bool v) { _tryIntegratedAuth = v; }
    bool tryKTAppAuth() const { return _tryKTAppAuth; }
    void setTryKTAppAuth(bool v) { _tryKTAppAuth = v; }
    bool trySafariAuth() const { return _trySafariAuth; }
    void setTrySafariAuth(bool v) { _trySafariAuth = v; }
    bool tryFallback() const { return _tryFallback; }
    void setTryFallback(bool v) { _tryFallback = v; }
    bool isReauthorize() const { return _isReauthorize; }
    void setIsReauthorize(bool v) { _isReauthorize = v; }
    // Carried with the attempt; no strategy reads it.
    bool canFetchAppSettings() const { return _canFetchAppSettings; }
    void setCanFetchAppSettings(bool v) { _canFetchAppSettings = v; }
    KTSessionDefaultAudience defaultAudience() const { return _defaultAudience; }
    void setDefaultAudience(KTSessionDefaultAudience v) { _defaultAudience = v; }
    const std::vector<std::string>& permissions() const { return _permissions; }
    void setPermissions(std::vector<std::string> v) { _permissions = std::move(v); }
    platform::Value::Dictionary& webParams() { return _webParams; }
    void setWebParams(platform::Value::Dictionary v) { _webParams = std::move(v); }

private:
    bool _tryIntegratedAuth = false;
    bool _tryKTAppAuth = false;
    bool _trySafariAuth = false;
    bool _tryFallback = false;
    bool _isReauthorize = false;
    bool _canFetchAppSettings = false;
    KTSessionDefaultAudience _defaultAudience{};
    std::vector<std::string> _permissions;
    platform::Value::Dictionary _webParams;
};

class KTSessionLoginStrategy {
public:
    virtual ~KTSessionLoginStrategy() = default;
    // True when this strategy started a login.
    virtual bool tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params, KTSession* session,
                                               KTSessionAuthLogger* logger) = 0;
    // The method name the auth logger records.
    virtual std::string methodName() const = 0;
};

// "integrated_auth": the system account, when allowed and available (for a
// reauthorization, only over a token the system account gave).
class KTSessionSystemLoginStategy : public platform::Object, public KTSessionLoginStrategy {
public:
    bool tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params, KTSession* session,
                                       KTSessionAuthLogger* logger) override;
    std::string methodName() const override { return "integrated_auth"; }
};

// Leaves the application: the network's application, else the browser.
// Named after the inner strategy that ran.
class KTSessionAppSwitchingLoginStategy : public platform::Object, public KTSessionLoginStrategy {
public:
    bool tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params, KTSession* session,
                                       KTSessionAuthLogger* logger) override;
    std::string methodName() const override { return _methodName; }

private:
    std::string _methodName = "kt_application_native_auth";
};

// "kt_application_web_auth": the network's application, when its URL opens.
class KTSessionKithAppWebLoginStategy : public platform::Object, public KTSessionLoginStrategy {
public:
    bool tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params, KTSession* session,
                                       KTSessionAuthLogger* logger) override;
    std::string methodName() const override { return "kt_application_web_auth"; }
};

// "browser_auth": the browser, when the login page opens.
class KTSessionSafariLoginStategy : public platform::Object, public KTSessionLoginStrategy {
public:
    bool tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params, KTSession* session,
                                       KTSessionAuthLogger* logger) override;
    std::string methodName() const override { return "browser_auth"; }
};

// "fallback_auth": the in-app login dialog; always starts.
class KTSessionInlineWebViewLoginStategy : public platform::Object, public KTSessionLoginStrategy {
public:
    bool tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params, KTSession* session,
                                       KTSessionAuthLogger* logger) override;
    std::string methodName() const override { return "fallback_auth"; }
};
