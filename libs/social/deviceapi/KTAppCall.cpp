/*
 * Sorts an opened URL by offering it to one taker after another until one claims it: the app
 * bridge, the session, then the token and app-link readers, whose findings go to the caller's
 * fallback handler. Tokens from the bridge or read directly from the URL must first match a login
 * recorded as started, and taking that record is part of the check. The rest builds call records
 * from app-link URLs, passes on the return to the foreground, and fetches a deferred link once per
 * application id. That link is opened through the system with its click time in the query, under
 * the key that appCallFromURL reads.
 */
#include "social/deviceapi/KTAppCall.h"

#include <cstdio>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/deviceapi/KTAppBridge.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequest.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"

using platform::Value;

// Leaves the ID to be generated and passes no application id or suffix to the scheme lookup.
KTAppCall* KTAppCall::appCall(bool enforceScheme) {
    return appCallWithID(std::nullopt, enforceScheme, std::nullopt, std::nullopt);
}

KTAppCall* KTAppCall::appCallWithID(const std::optional<std::string>& ID, bool enforceScheme,
                                    const std::optional<std::string>& appID,
                                    const std::optional<std::string>& urlSchemeSuffix) {
    return platform::makeAutoreleased<KTAppCall>(
        [&](KTAppCall& call) { return call.initWithID(ID, enforceScheme, appID, urlSchemeSuffix); });
}

// A false return makes the factory above yield null. An ID that is given is kept as it is, even an
// empty one, which isValid then rejects; only an absent ID is replaced by a new UUID.
bool KTAppCall::initWithID(const std::optional<std::string>& ID, bool enforceScheme,
                           const std::optional<std::string>& appID, const std::optional<std::string>& urlSchemeSuffix) {
    _ID = ID ? *ID : KTUtility::newUUIDString();
    // Calls that merely carry a result or an error skip this check, so they can be built when no
    // scheme is registered.
    if (enforceScheme) {
        const std::string scheme = KTSettings::defaultURLSchemeWithAppID(appID, urlSchemeSuffix);
        if (!KTUtility::isRegisteredURLScheme(scheme)) {
            KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                         "Invalid use of KTAppCall, " + scheme +
                                             " is not registered as a URL Scheme. Did you set '" +
                                             KTPlistUrlSchemeSuffixKey + "' in your plist?");
            return false;
        }
    }
    return true;
}

// Absent dialog or app-link data does not count against the call, and neither the error nor the
// access token is looked at.
bool KTAppCall::isValid() const {
    return !_ID.empty() && (!_dialogData || _dialogData->isValid()) && (!_appLinkData || _appLinkData->isValid());
}

// Identity is the ID alone: two records of one exchange are equal even if just one of them holds
// the answer. The hash below uses the same field and has to change together with this.
bool KTAppCall::isEqual(const platform::Object* other) const {
    if (other == this) return true;
    const auto* call = dynamic_cast<const KTAppCall*>(other);
    return call && call->_ID == _ID;
}

std::size_t KTAppCall::hash() const { return std::hash<std::string>()(_ID); }

// The text names the app-link and dialog data when present, but neither the error nor the access
// token, so printing a call does not print the token it holds in that field.
std::string KTAppCall::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string text = platform::format("<%s: %s, ID: %s", className().c_str(), address, _ID.c_str());
    if (_appLinkData) text += "\n appLinkData: " + _appLinkData->description();
    if (_dialogData) text += "\n dialogData: " + _dialogData->description();
    return text + "\n>\n";
}

// The two formats are tried in a fixed order without falling back: if "al_applink_data" is present
// but is not a JSON dictionary, the result is null even when "kt_applink_args" is there too.
KTAppCall* KTAppCall::appCallFromURL(const platform::URL& url) {
    const Value params(KTUtility::queryParamsDictionaryFromKTURL(url.string()));
    if (params.contains("al_applink_data")) {
        auto data = KTUtility::simpleJSONDecode(params["al_applink_data"].stringValue());
        if (!data || !data->isDictionary()) return nullptr;
        // Without the scheme check initWithID returns true, so the call is used below without a
        // null test.
        auto* call = appCall(false);
        std::optional<platform::URL> target;
        if ((*data)["target_url"].isString()) target = platform::URL::parse((*data)["target_url"].string());
        // Gives a field only if it is a string; a number or a missing key counts as absent instead
        // of being turned into text.
        auto text = [&](const char* key) {
            return (*data)[key].isString() ? std::optional<std::string>((*data)[key].string()) : std::nullopt;
        };
        std::optional<Value::Dictionary> referer;
        if ((*data)["referer_data"].isDictionary()) referer = (*data)["referer_data"].dictionaryValue();
        platform::Ref<KTAppLinkData> link = platform::make<KTAppLinkData>();
        link->initWithURL(url, target, text("ref"), text("user_agent"), referer, params.dictionaryValue());
        call->setAppLinkData(link.get());
        return call;
    }
    if (params.contains("kt_applink_args")) {
        auto args = KTUtility::simpleJSONDecode(params["kt_applink_args"].stringValue());
        // The version must be the JSON number 2; the string "2" is refused like any other version.
        if (!args || !args->isDictionary() || !(*args)["version"].isNumber() || (*args)["version"].integerValue() != 2)
            return nullptr;
        const Value& bridgeArgs = (*args)["bridge_args"];
        if (!bridgeArgs.isDictionary() || bridgeArgs["method"] != Value("applink")) return nullptr;
        // A copy, because the tap time from the URL is added below before the arguments are handed
        // to the link data.
        Value::Dictionary methodArgs = (*args)["method_args"].dictionaryValue();
        std::optional<platform::URL> target;
        if (Value(methodArgs)["target_url"].isString())
            target = platform::URL::parse(Value(methodArgs)["target_url"].string());
        // This time travels beside the JSON as a parameter of its own; openDeferredAppLink appends
        // it to the links it opens.
        if (params.contains("kt_click_time_utc")) methodArgs["tap_time_utc"] = params["kt_click_time_utc"];
        auto* call = appCall(false);
        platform::Ref<KTAppLinkData> link = platform::make<KTAppLinkData>();
        link->initWithURL(url, target, params.dictionaryValue(), methodArgs);
        call->setAppLinkData(link.get());
        return call;
    }
    return nullptr;
}

namespace {

constexpr std::int64_t kLoginFailed = 2;

// Built without the scheme check, so the handler still hears of a failure when no URL scheme is
// registered.
void invokeHandlerWithError(const KTAppCall::Handler& handler, const platform::Error& error) {
    if (!handler) return;
    KTAppCall* call = KTAppCall::appCall(false);
    call->setError(error);
    handler(call);
}

// A new call (with the scheme check) holding the token and the link.
bool invokeHandler(const KTAppCall::Handler& handler, KTAccessTokenData* token, KTAppLinkData* link) {
    // The result says whether there was anything to deliver, not whether the handler ran. A token
    // or link counts as consumed even with no handler, or when the scheme check yields no call;
    // only having neither gives false, which handleOpenURL returns as "not handled".
    if (!token && !link) return false;
    if (!handler) return true;
    KTAppCall* call = KTAppCall::appCall(true);
    if (!call) return true;
    call->setAccessTokenData(token);
    call->setAppLinkData(link);
    handler(call);
    return true;
}

void logRefusedToken(const char* where) {
    KTLogger::singleShotLogEntry(
        KTLoggingBehaviorDeveloperErrors,
        std::string("KTAppCall: a token in ") + where + " that answers no login this application started was refused");
}

}  // namespace

// Without a session the active one is used. False means no token was given or the session did not
// open, and callers then pass the token to the fallback handler.
bool KTAppCall::tryOpenSession(KTSession* session, KTAccessTokenData* token) {
    if (!token) return false;
    platform::Ref<KTSession> target(session ? session : KTSession::activeSession());
    // Only the active session is replaced when closed; another closed session passed in is used as
    // it is. The replacement becomes active before it opens, so code that asks for the active
    // session during the opening finds the new one.
    if (target.get() == KTSession::activeSessionIfExists() &&
        (target->state() == KTSessionStateClosedLoginFailed || target->state() == KTSessionStateClosed)) {
        target = platform::make<KTSession>([](KTSession& s) { return s.init(); });
        KTSession::setActiveSession(target.get());
    }
    return target->openFromAccessTokenData(token, nullptr, false);
}

// The order of the steps matters, since the first to claim the URL ends the search. The session as
// passed, possibly null, goes to the bridge and to the late token step, while the resolved one is
// used for the event, the session's own handling and the bridge login.
bool KTAppCall::handleOpenURL(const platform::URL& url, const std::string& sourceApplication, KTSession* session,
                              const Handler& fallbackHandler) {
    KTSession* resolved = session ? session : KTSession::activeSessionIfExists();
    // Captured by the handler below, so the session lives as long as the bridge holds that
    // handler, even if the caller lets go of it.
    platform::Ref<KTSession> keep(resolved);

    // A login answer through the bridge ("auth3") opens the session, when it
    // answers a login this application started.
    Handler wrapped = [fallbackHandler, keep](KTAppCall* call) {
        KTDialogsData* data = call->dialogData();
        // Replies to other dialogs reach the caller's handler with the same call object, and
        // nothing at all happens if there is no handler.
        if (!data || data->method() != std::optional<std::string>("auth3")) {
            if (fallbackHandler) fallbackHandler(call);
            return;
        }
        const Value results = data->results() ? KTAppBridgeValue(*data->results()).plainValue() : Value();
        const Value state = data->clientState() ? KTAppBridgeValue(*data->clientState()).plainValue() : Value();
        // The started login is looked up before the token is, so a reply that reports a failure
        // still uses up the login it answers. The second branch is then reached only by a token
        // that matches no started login.
        if (KTSession::takeStartedLogin(state) && results["access_token"].isString()) {
            std::vector<std::string> permissions;
            for (const Value& p : results["permissions"].arrayValue())
                if (p.isString()) permissions.push_back(p.string());
            // The expiry may arrive as a string or a number; both are brought to text first, so
            // 3600 and "3600" are parsed alike.
            platform::Ref<KTAccessTokenData> token(KTAccessTokenData::createTokenFromString(
                results["access_token"].string(), permissions,
                KTUtility::expirationDateFromExpirationUnixTimeString(
                    results["expires"].isString() ? results["expires"].string() : results["expires"].description()),
                KTSessionLoginTypeKithApplication, std::nullopt));
            // A session that opens ends the matter and the fallback handler is not called. If it
            // does not open, the handler gets the token itself; only when no token could be
            // created does control go on to the error below.
            if (tryOpenSession(keep.get(), token.get())) return;
            if (invokeHandler(fallbackHandler, token.get(), nullptr)) return;
        } else if (results["access_token"].isString()) {
            logRefusedToken("a bridge reply");
        }
        // Reached by a failed login, by a refused token and by a token that could not be created.
        // The bridge's own error, if there is one, is translated and nested, so the handler sees
        // one error code with the cause in its details.
        Value::Dictionary details;
        if (call->error())
            details["inner_error_object"] =
                KTErrorUtility::encodeError(KTSession::sdkSurfacedErrorForNativeLoginError(*call->error()));
        invokeHandlerWithError(fallbackHandler, platform::Error(kKTSDKPrefix, kLoginFailed, details));
    };
    if (KTAppBridge::sharedInstance()->handleOpenURL(url, sourceApplication, session, wrapped)) return true;

    const Value params(KTUtility::queryParamsDictionaryFromKTURL(url.string()));
    // The closing time is added to the timings the login page sent, so {"a": 1} is logged as {"a":
    // 1, "close": now in milliseconds}. This runs before the session sees the URL, because a
    // session that claims it returns at once. Timings that do not decode skip the event, not the
    // URL.
    if (params["e2e"].isString()) {
        if (auto e2e = KTUtility::simpleJSONDecode(params["e2e"].string()); e2e && e2e->isDictionary()) {
            Value times = *e2e;
            times.set("close", static_cast<std::int64_t>(KTUtility::currentTimeInMilliseconds()));
            KTAppEvents::logImplicitEvent(
                "kt_dialogs_web_login_dialog_complete", std::nullopt,
                KTAppEvents::Parameters{{"kt_web_login_e2e", KTUtility::simpleJSONEncode(times).value_or("{}")},
                                        {"app_id", KTSettings::defaultAppID().value_or("")}},
                resolved);
        }
    }
    // Has to come before the token is read below, so that a session still waiting for this answer
    // takes it itself.
    if (resolved && resolved->handleOpenURL(url.string())) return true;

    platform::Ref<KTAccessTokenData> token(KTAccessTokenData::createTokenFromKithURL(
        url.string(), KTSettings::defaultAppID(), KTSettings::defaultUrlSchemeSuffix()));
    if (token) {
        // The answer of a login that a session started and gave up (the user
        // came back before it arrived) still opens one; any other is refused.
        auto loginParams = KTSessionUtility::queryParamsFromLoginURL(url.string(), std::nullopt, std::nullopt);
        auto state = loginParams ? KTSessionUtility::clientStateFromQueryParams(*loginParams) : std::nullopt;
        // takeStartedLogin stands last on purpose: it uses up the record, so it must run only once
        // the URL is known to be a login response with a client state.
        if (KTSessionUtility::isOpenSessionResponseURL(url.string()) && state &&
            KTSession::takeStartedLogin(Value(*state))) {
            // When the session does not open, the token is kept and goes to the fallback handler
            // at the end.
            if (tryOpenSession(session, token.get())) return true;
        } else {
            logRefusedToken("an opened URL");
            // Clearing it keeps a refused token from the handler, while app-link data in the same
            // URL can still be delivered.
            token = nullptr;
        }
    }
    platform::Ref<KTAppLinkData> link(KTAppLinkData::createFromURL(url));
    return invokeHandler(fallbackHandler, token.get(), link.get());
}

void KTAppCall::handleDidBecomeActive() { handleDidBecomeActiveWithSession(nullptr); }

// The session is retained while it cancels its logins, since handlers run from there may drop the
// last other reference. The active session is looked up only afterwards, so a change made by those
// handlers is seen, and the comparison keeps one session from being told twice.
void KTAppCall::handleDidBecomeActiveWithSession(KTSession* session) {
    KTAppBridge::sharedInstance()->handleDidBecomeActive();
    platform::Ref<KTSession> keep(session);
    if (session) session->handleDidBecomeActive();
    KTSession* active = KTSession::activeSessionIfExists();
    if (active && active != session) platform::Ref<KTSession>(active)->handleDidBecomeActive();
}

namespace {

// One key for each application id, so changing the id makes the next call ask the network again.
std::string lastDeferredAppLinkKey(const std::string& appID) {
    std::string key = kKTSDKPrefix;
    key += ":lastDeferredAppLink";
    key += appID;
    return key;
}

}  // namespace

void KTAppCall::openDeferredAppLink(std::function<void(const std::optional<platform::Error>& error)> handler) {
    platform::assertion(platform::Thread::isMainThread(),
                        "KTAppCall openDeferredAppLink: must be invoked from main thread.");
    // Queued even when the answer is already known, so the handler never runs before
    // openDeferredAppLink has returned. An empty handler queues nothing.
    auto answer = [handler](const std::optional<platform::Error>& error) {
        if (handler) platform::DispatchQueue::main()->async([handler, error] { handler(error); });
    };
    const std::string appID = KTSettings::defaultAppID().value_or("");
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    // An earlier successful request left its time here. Only its presence matters, and the handler
    // is told there was no error without a new request.
    if (!defaults->objectForKey(lastDeferredAppLinkKey(appID)).isNull()) {
        answer(std::nullopt);
        return;
    }
    // The attribution and advertiser ids are sent only when available; the usage limits and bundle
    // details are added after them, to the same dictionary, before it is wrapped for the request.
    Value::Dictionary parameters{{"event", "DEFERRED_APP_LINK"}};
    if (auto attribution = KTUtility::attributionID()) parameters["attribution"] = *attribution;
    if (auto advertiser = KTUtility::advertiserID()) parameters["advertiser_id"] = *advertiser;
    KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
    KTGraphObject* object = KTGraphObject::graphObjectWrappingDictionary(parameters);
    // Posted without a session, so the lookup does not depend on a login.
    platform::Ref<KTRequest> request = platform::make<KTRequest>(
        [&](KTRequest& r) { return r.initForPostWithSession(nullptr, appID + "/activities", object); });
    request->startWithCompletionHandler(
        [appID, answer](KTRequestConnection*, const KTGraphValue& result, const std::optional<platform::Error>& error) {
            // The mark is written on any reply without an error, even one with no link, and before
            // the link is opened. A failed request leaves no mark, so a later call tries again.
            if (!error) {
                platform::UserDefaults* d = platform::UserDefaults::standardUserDefaults();
                d->setObject(KTUtility::now(), lastDeferredAppLinkKey(appID));
                d->synchronize();
                const Value response = result.jsonValue();
                if (response["applink_url"].isString()) {
                    std::string link = response["applink_url"].string();
                    if (response.contains("click_time")) {
                        const auto parsed = platform::URL::parse(link);
                        // With a click_time of 5, a link that already has a query gets
                        // "&kt_click_time_utc=5" and one without gets "?kt_click_time_utc=5". A
                        // link that does not parse is treated as having no query.
                        link += (parsed && parsed->hasQuery()) ? "&" : "?";
                        link += "kt_click_time_utc=" + (response["click_time"].isString()
                                                            ? response["click_time"].string()
                                                            : response["click_time"].description());
                    }
                    platform::Application* app = platform::Application::sharedApplication();
                    // Once the link opens, the handler is not called at all; the opened URL is the
                    // answer. With no link, or one that cannot be opened, control falls through
                    // and the handler hears an absent error.
                    if (app->canOpenURL(link) && app->openURL(link)) return;
                }
            }
            answer(error);
        });
}
