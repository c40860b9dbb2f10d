// Stateless helpers of the session: state names, the parameters of a login
// callback URL, the client state a login carries through the network's app or
// the browser, the expiry of a login response, permission-set tests and
// checks, the permissions reply and the login behaviour of a login type.
//
//   auto params = KTSessionUtility::queryParamsFromLoginURL(url, appID, suffix);
//   if (params) open((*params)["access_token"].stringValue());
//
// KTSessionAuthLogger records one login flow as implicit app events sharing a
// logger id, so that a login that leaves the app and comes back can be tied
// together; here it makes the parameters of those events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KTSession;

// The client's invalid-operation exception, raised for misuse of a session.
std::string KTInvalidOperationException();

class KTSessionUtility {
public:
    KTSessionUtility() = delete;

    // "KTSessionStateOpen" and the other state names; "[Unknown]" otherwise.
    static std::string sessionStateDescription(int state);
    // The query and fragment parameters of a login callback: with an app id
    // the URL must begin with "kt<app id><suffix>://authorize", without one
    // its host must be "authorize"; nothing otherwise.
    static std::optional<platform::Value::Dictionary> queryParamsFromLoginURL(
        const std::string& url, const std::optional<std::string>& appID,
        const std::optional<std::string>& urlSchemeSuffix);
    // The JSON of the parameter "state" when it holds "<prefix>_client_state".
    static std::optional<platform::Value::Dictionary> clientStateFromQueryParams(
        const platform::Value::Dictionary& params);
    static bool isOpenSessionResponseURL(const std::string& url);
    // "e2e" = {"init": now in milliseconds}, as JSON text.
    static void addWebLoginStartTimeToParams(platform::Value::Dictionary& params);
    // From "expires_in" (seconds from now), else "expires" (seconds since
    // 1970); the distant future when neither gives a date.
    static platform::Date expirationDateFromResponseParams(const platform::Value::Dictionary& params);
    // Whether a login answer's token can open or extend a session: it makes
    // token data (it is not blanks only) and it expires after the client's
    // now (KTUtility::now()).
    static bool isUsableAccessToken(const std::string& accessToken, platform::Date expirationDate);
    static bool areRequiredPermissions(const std::vector<std::string>& required,
                                       const std::vector<std::string>& available);
    // Raises KTInvalidOperationException() for a publish request without an
    // audience, or a read request that asks for publish permissions, when
    // the system account may be used; such a mix is logged either way.
    static void validateRequestForPermissions(const std::vector<std::string>& permissions, int defaultAudience,
                                              bool allowSystemAccount, bool isRead);
    // Adds the permissions of a permissions reply to `all`, and those the
    // user granted to `granted`.
    static void extractPermissionsFromResponse(const platform::Value& response, std::vector<std::string>& all,
                                               std::vector<std::string>& granted);
    // Logs under "developer_errors" and answers true when a read request
    // holds publish permissions or a publish request read ones.
    static bool logIfFoundUnexpectedPermissions(const std::vector<std::string>& permissions, bool isRead);
    static int loginBehaviorForLoginType(int loginType);

    // The date that stands for "never".
    static platform::Date distantFuture() { return platform::Date(64092211200.0); }
};

class KTSessionAuthLogger : public platform::Object {
public:
    bool initWithSession(KTSession* session);
    // A new UUID as the id when none is given.
    bool initWithSession(KTSession* session, const std::optional<std::string>& ID,
                         const std::optional<std::string>& authMethod);

    const std::string& ID() const { return _ID; }
    void setID(const std::string& ID) { _ID = ID; }
    const platform::Value::Dictionary& extras() const { return _extras; }
    KTSession* session() const { return _session; }
    const std::string& authMethod() const { return _authMethod; }
    void setAuthMethod(const std::string& method) { _authMethod = method; }

    // Merged into the extras of the next event.
    void addExtrasForNextEvent(const platform::Value::Dictionary& extras);
    // "0_auth_logger_id" .. "6_extras", with the id, the time and the method.
    platform::Value::Dictionary newEventParameters() const;
    // The parameters of an end event: the result and, for an error, its code
    // and message (and the inner error's, as extras).
    platform::Value::Dictionary eventParametersWithResult(const std::string& result,
                                                          const std::optional<platform::Error>& error);
    // The events of one login, as implicit app events of the session with
    // the extras gathered so far: "kt_mobile_login_start",
    // "kt_mobile_login_method_start" (the method becomes the current one),
    // "kt_mobile_login_method_complete" (the method is cleared afterwards)
    // and "kt_mobile_login_complete". Nothing is sent without a session or
    // an id; the extras then wait for a later event.
    void logStartAuth();
    void logStartAuthMethod(const std::string& authMethodName);
    void logEndAuthMethodWithResult(const std::string& result, const std::optional<platform::Error>& error);
    void logEndAuthWithResult(const std::string& result, const std::optional<platform::Error>& error);
    void logEvent(const std::string& eventName, platform::Value::Dictionary params);

private:
    std::string _ID;
    platform::Value::Dictionary _extras;
    KTSession* _session = nullptr;  // not retained: the session owns its logger
    std::string _authMethod;
};
