/*
 * Reads login answers, checks permission requests and reports the steps of a login as events. The
 * utility methods keep no state: a URL is reduced to its query parameters, these to the client
 * state, and that tells whether the URL answers an open-session request. The auth logger does keep
 * state, namely an ID shared by its events, the current method and the extras waiting for the next
 * event. A method's start comes before its end, since the end event takes the method name from the
 * start and then clears it. Every event leaves through logEvent, which attaches the extras and
 * empties them.
 */
#include "social/session/KTSessionUtility.h"

#include <set>

#include "platform/foundation/Exception.h"
#include "platform/foundation/URL.h"
#include "social/core/KTAccessTokenData.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSession.h"

std::string KTInvalidOperationException() { return std::string(kKTSDKPrefix) + ":InvalidOperationException"; }

std::string KTSessionUtility::sessionStateDescription(int state) {
    switch (state) {
        case KTSessionStateCreated: return "KTSessionStateCreated";
        case KTSessionStateCreatedTokenLoaded: return "KTSessionStateCreatedTokenLoaded";
        case KTSessionStateCreatedOpening: return "KTSessionStateCreatedOpening";
        case KTSessionStateOpen: return "KTSessionStateOpen";
        case KTSessionStateOpenTokenExtended: return "KTSessionStateOpenTokenExtended";
        case KTSessionStateClosedLoginFailed: return "KTSessionStateClosedLoginFailed";
        case KTSessionStateClosed: return "KTSessionStateClosed";
        default: return "[Unknown]";
    }
}

std::optional<platform::Value::Dictionary> KTSessionUtility::queryParamsFromLoginURL(
    const std::string& url, const std::optional<std::string>& appID,
    const std::optional<std::string>& urlSchemeSuffix) {
    // With an app ID the URL must begin with that app's base URL; rfind with position 0 tests the
    // prefix alone. Without one, a host of "authorize" is enough, whatever the scheme.
    if (appID) {
        if (url.rfind(KTUtility::stringAppBaseUrlFromAppId(appID, urlSchemeSuffix), 0) != 0) return std::nullopt;
    } else {
        auto parsed = platform::URL::parse(url);
        if (!parsed || parsed->host() != "authorize") return std::nullopt;
    }
    return KTUtility::queryParamsDictionaryFromKTURL(url);
}

std::optional<platform::Value::Dictionary> KTSessionUtility::clientStateFromQueryParams(
    const platform::Value::Dictionary& params) {
    auto found = params.find("state");
    if (found == params.end() || !found->second.isString()) return std::nullopt;
    std::optional<platform::Value> state = KTUtility::simpleJSONDecode(found->second.stringValue());
    // The state must be JSON text for a dictionary that holds the SDK's marker key. A state that
    // some other code put into the URL lacks the key and is treated as none.
    if (!state || !state->isDictionary() ||
        !state->dictionaryValue().count(std::string(kKTSDKPrefix) + "_client_state"))
        return std::nullopt;
    return state->dictionaryValue();
}

bool KTSessionUtility::isOpenSessionResponseURL(const std::string& url) {
    auto params = queryParamsFromLoginURL(url, std::nullopt, std::nullopt);
    if (!params) return false;
    auto state = clientStateFromQueryParams(*params);
    return state && platform::Value(*state)["is_open_session"].boolValue();
}

void KTSessionUtility::addWebLoginStartTimeToParams(platform::Value::Dictionary& params) {
    const auto now = static_cast<std::int64_t>(KTUtility::currentTimeInMilliseconds());
    // The value is itself JSON text, such as {"init":1700000000000}, inside the parameters. If it
    // cannot be encoded, an empty string takes its place.
    params["e2e"] = KTUtility::simpleJSONEncode(platform::Value::Dictionary{{"init", now}}).value_or("");
}

// "expires_in", a span counted from now, wins over "expires", a Unix time: "3600" in the first
// means one hour ahead. When the first is present but unreadable, the second is not consulted.
// With no readable date the token is taken never to expire.
platform::Date KTSessionUtility::expirationDateFromResponseParams(const platform::Value::Dictionary& params) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = params.find(key);
        // A null entry counts as absent, so a null "expires_in" still lets "expires" be used.
        if (found == params.end() || found->second.isNull()) return std::nullopt;
        return found->second.isString() ? found->second.stringValue() : found->second.description();
    };
    std::optional<platform::Date> date;
    if (auto expiresIn = text("expires_in"))
        date = KTUtility::expirationDateFromExpirationTimeIntervalString(expiresIn);
    else
        date = KTUtility::expirationDateFromExpirationUnixTimeString(text("expires"));
    return date.value_or(distantFuture());
}

bool KTSessionUtility::isUsableAccessToken(const std::string& accessToken, platform::Date expirationDate) {
    // The token object is made just to see whether the string is acceptable as a token. The pool
    // releases it on return, so callers without a pool of their own gather nothing.
    platform::AutoreleasePool pool;
    if (!KTAccessTokenData::createTokenFromString(accessToken, std::nullopt, expirationDate, KTSessionLoginTypeNone,
                                                  std::nullopt))
        return false;
    // Strictly later: a token that expires at this very moment is already unusable.
    return expirationDate.timeIntervalSince1970() > KTUtility::now().timeIntervalSince1970();
}

// True when nothing is required. Order and duplicates do not matter: {a, a} is covered by {b, a},
// but {a, c} is not.
bool KTSessionUtility::areRequiredPermissions(const std::vector<std::string>& required,
                                              const std::vector<std::string>& available) {
    const std::set<std::string> have(available.begin(), available.end());
    for (const std::string& permission : required)
        if (!have.count(permission)) return false;
    return true;
}

// True when the list holds a permission of the kind not asked for. One read and one publish name
// together are therefore unexpected for either kind of request, and an empty list for neither.
bool KTSessionUtility::logIfFoundUnexpectedPermissions(const std::vector<std::string>& permissions, bool isRead) {
    if (permissions.empty()) return false;
    bool publish = false, read = false;
    for (const std::string& permission : permissions) {
        (KTUtility::isPublishPermission(permission) ? publish : read) = true;
        // Once both kinds have been seen, the remaining names cannot change the result.
        if (publish && read) break;
    }
    if (isRead && publish) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTSession: a permission request for read permissions contains unexpected "
                                     "publish or manage permissions");
        return true;
    }
    if (!isRead && read) {
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTSession: a permission request for publish or manage permissions contains "
                                     "unexpected read permissions");
        return true;
    }
    return false;
}

// An empty list passes at once, which lets a repair or plain login go without an audience. The
// exceptions are confined to the system-account behavior; with the others a mismatch is just
// logged.
void KTSessionUtility::validateRequestForPermissions(const std::vector<std::string>& permissions, int defaultAudience,
                                                     bool allowSystemAccount, bool isRead) {
    if (permissions.empty()) return;
    if (allowSystemAccount && !isRead && defaultAudience != KTSessionDefaultAudienceJustMe &&
        defaultAudience != KTSessionDefaultAudienceFriends && defaultAudience != KTSessionDefaultAudienceEveryone)
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTSession: Publish permissions were requested without specifying an audience; use "
                                  "KTSessionDefaultAudienceJustMe, KTSessionDefaultAudienceFriends, or "
                                  "KTSessionDefaultAudienceEveryone");
    // The check that logs stands first in the condition, so the mismatch is logged even when no
    // exception follows.
    if (logIfFoundUnexpectedPermissions(permissions, isRead) && isRead && allowSystemAccount)
        throw platform::Exception(
            KTInvalidOperationException(),
            "KTSession: Publish or manage permissions are not permitted to to be requested with read permissions.");
}

// Appends to both lists without emptying them, so callers pass fresh ones. An answer without data
// leaves them untouched.
void KTSessionUtility::extractPermissionsFromResponse(const platform::Value& response, std::vector<std::string>& all,
                                                      std::vector<std::string>& granted) {
    const platform::Value::Array& data = response["data"].arrayValue();
    if (data.empty()) return;
    // A current answer with a single entry also has one object, so the size alone cannot decide:
    // the "permission" key tells the two forms apart.
    if (data.size() == 1 && data[0].isDictionary() && !data[0].dictionaryValue().count("permission")) {
        // The older answer: one object whose keys are the granted permissions.
        for (const auto& [permission, value] : data[0].dictionaryValue()) {
            // The keys alone count here; their values are not looked at, so all and granted
            // receive the same names.
            all.push_back(permission);
            granted.push_back(permission);
        }
        return;
    }
    for (const platform::Value& entry : data) {
        const platform::Value& permission = entry["permission"];
        if (!permission.isString()) continue;
        all.push_back(permission.stringValue());
        // An entry for "email" with status "declined" goes into all but not into granted, which
        // lets a caller tell a refused permission from one never asked for.
        if (entry["status"].stringValue() == "granted") granted.push_back(permission.stringValue());
    }
}

// Used to repeat a login the way it was first made. Types without a case of their own, among them
// none, get the behavior that falls back to the web view.
int KTSessionUtility::loginBehaviorForLoginType(int loginType) {
    switch (loginType) {
        case KTSessionLoginTypeSystemAccount: return KTSessionLoginBehaviorUseSystemAccountIfPresent;
        case KTSessionLoginTypeWebView: return KTSessionLoginBehaviorForcingWebView;
        default: return KTSessionLoginBehaviorWithFallbackToWebView;
    }
}

bool KTSessionAuthLogger::initWithSession(KTSession* session) {
    return initWithSession(session, std::nullopt, std::nullopt);
}

bool KTSessionAuthLogger::initWithSession(KTSession* session, const std::optional<std::string>& ID,
                                          const std::optional<std::string>& authMethod) {
    _session = session;
    // Passing the ID of an earlier logger continues its series of events; without one a new series
    // begins under a fresh UUID.
    _ID = ID.value_or(KTUtility::newUUIDString());
    _authMethod = authMethod.value_or("");
    return true;
}

// Extras gather over several calls until an event is sent, and a later value replaces an earlier
// one under the same key.
void KTSessionAuthLogger::addExtrasForNextEvent(const platform::Value::Dictionary& extras) {
    for (const auto& [key, value] : extras) _extras[key] = value;
}

// All the keys are present from the start, blank where nothing is known yet, so that each event
// has the same set of columns.
platform::Value::Dictionary KTSessionAuthLogger::newEventParameters() const {
    return {{"0_auth_logger_id", _ID},
            {"1_timestamp_ms", static_cast<std::int64_t>(KTUtility::currentTimeInMilliseconds())},
            {"2_result", ""},
            {"3_method", _authMethod},
            {"4_error_code", ""},
            {"5_error_message", ""},
            {"6_extras", ""}};
}

namespace {

// An error's own message: "error_message", else why its login failed.
std::optional<platform::Value> messageOf(const platform::Error& error) {
    // The order decides: the explicit message wins, and the reason for the failed login is used
    // when there is none.
    for (const std::string& key : {std::string("error_message"), KTErrorLoginFailedReason})
        if (!error.detail(key).isNull()) return error.detail(key);
    return std::nullopt;
}

// The code underneath a failed login, else the error's code as text.
platform::Value codeOf(const platform::Error& error) {
    const platform::Value& original = error.detail(KTErrorLoginFailedOriginalErrorCode);
    return original.isNull() ? platform::Value(std::to_string(error.code())) : original;
}

}  // namespace

// Has a side effect: details of an inner error are put among the pending extras. The result should
// therefore go straight to logEvent, as both callers do, or those details would end up on another
// event.
platform::Value::Dictionary KTSessionAuthLogger::eventParametersWithResult(
    const std::string& result, const std::optional<platform::Error>& error) {
    platform::Value::Dictionary params = newEventParameters();
    params["2_result"] = result;
    if (!error) return params;
    // An error from another domain carries none of the SDK's details, so its plain code is all
    // that is recorded.
    if (error->domain() != kKTSDKPrefix) {
        params["4_error_code"] = error->code();
        return params;
    }
    if (auto message = messageOf(*error)) params["5_error_message"] = *message;
    params["4_error_code"] = codeOf(*error);
    std::optional<platform::Error> inner = KTErrorUtility::decodeError(error->detail(KTErrorInnerErrorKey));
    platform::Value::Dictionary extras;
    if (inner) {
        if (auto message = messageOf(*inner)) extras["inner_error_message"] = *message;
    }
    // Without an inner error the code is written as "0", so the key is there for every error of
    // the SDK's own domain.
    extras["inner_error_code"] = inner ? codeOf(*inner) : platform::Value("0");
    addExtrasForNextEvent(extras);
    return params;
}

void KTSessionAuthLogger::logStartAuth() { logEvent("kt_mobile_login_start", newEventParameters()); }

void KTSessionAuthLogger::logStartAuthMethod(const std::string& authMethodName) {
    // Remembered so that the matching end event names the same method.
    _authMethod = authMethodName;
    logEvent("kt_mobile_login_method_start", newEventParameters());
}

void KTSessionAuthLogger::logEndAuthMethodWithResult(const std::string& result,
                                                     const std::optional<platform::Error>& error) {
    logEvent("kt_mobile_login_method_complete", eventParametersWithResult(result, error));
    // Cleared only after the event has taken the name. A login end logged after this has a blank
    // method, as it speaks for the whole login.
    _authMethod.clear();
}

void KTSessionAuthLogger::logEndAuthWithResult(const std::string& result, const std::optional<platform::Error>& error) {
    logEvent("kt_mobile_login_complete", eventParametersWithResult(result, error));
}

void KTSessionAuthLogger::logEvent(const std::string& eventName, platform::Value::Dictionary params) {
    // Without a session or an ID the event is dropped, and the extras stay pending because the
    // return comes before they are cleared.
    if (!_session || _ID.empty()) return;
    if (auto extras = KTUtility::simpleJSONEncode(platform::Value(_extras))) params["6_extras"] = *extras;
    // Emptied even if the encoding failed, so that one event's extras never reach the next.
    _extras.clear();
    KTAppEvents::logImplicitEvent(eventName, std::nullopt, params, _session);
}
