#include "social/deviceapi/KTAppCall.h"

#include <cstdio>

#include "platform/foundation/Log.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSession.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/deviceapi/KTAppBridge.h"

using platform::Value;

KTAppCall* KTAppCall::appCall(bool enforceScheme) {
    return appCallWithID(std::nullopt, enforceScheme, std::nullopt, std::nullopt);
}

KTAppCall* KTAppCall::appCallWithID(const std::optional<std::string>& ID, bool enforceScheme,
                                    const std::optional<std::string>& appID,
                                    const std::optional<std::string>& urlSchemeSuffix) {
    auto* call = new KTAppCall();
    if (!call->initWithID(ID, enforceScheme, appID, urlSchemeSuffix)) {
        call->release();
        return nullptr;
    }
    call->autorelease();
    return call;
}

bool KTAppCall::initWithID(const std::optional<std::string>& ID, bool enforceScheme,
                           const std::optional<std::string>& appID, const std::optional<std::string>& urlSchemeSuffix) {
    _ID = ID ? *ID : KTUtility::newUUIDString();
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

bool KTAppCall::isValid() const {
    return !_ID.empty() && (!_dialogData || _dialogData->isValid()) && (!_appLinkData || _appLinkData->isValid());
}

bool KTAppCall::isEqual(const platform::Object* other) const {
    if (other == this) return true;
    const auto* call = dynamic_cast<const KTAppCall*>(other);
    return call && call->_ID == _ID;
}

std::size_t KTAppCall::hash() const { return std::hash<std::string>()(_ID); }

std::string KTAppCall::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string text = platform::format("<%s: %s, ID: %s", className().c_str(), address, _ID.c_str());
    if (_appLinkData) text += "\n appLinkData: " + _appLinkData->description();
    if (_dialogData) text += "\n dialogData: " + _dialogData->description();
    return text + "\n>\n";
}

KTAppCall* KTAppCall::appCallFromURL(const platform::URL& url) {
    const Value params(KTUtility::queryParamsDictionaryFromKTURL(url.string()));
    if (params.contains("al_applink_data")) {
        auto data = KTUtility::simpleJSONDecode(params["al_applink_data"].stringValue());
        if (!data || !data->isDictionary()) return nullptr;
        auto* call = appCall(false);
        std::optional<platform::URL> target;
        if ((*data)["target_url"].isString()) target = platform::URL::parse((*data)["target_url"].string());
        auto text = [&](const char* key) {
            return (*data)[key].isString() ? std::optional<std::string>((*data)[key].string()) : std::nullopt;
        };
        std::optional<Value::Dictionary> referer;
        if ((*data)["referer_data"].isDictionary()) referer = (*data)["referer_data"].dictionaryValue();
        platform::Ref<KTAppLinkData> link(new KTAppLinkData());
        link->release();
        link->initWithURL(url, target, text("ref"), text("user_agent"), referer, params.dictionaryValue());
        call->setAppLinkData(link.get());
        return call;
    }
    if (params.contains("kt_applink_args")) {
        auto args = KTUtility::simpleJSONDecode(params["kt_applink_args"].stringValue());
        if (!args || !args->isDictionary() || !(*args)["version"].isNumber() || (*args)["version"].integerValue() != 2)
            return nullptr;
        const Value& bridgeArgs = (*args)["bridge_args"];
        if (!bridgeArgs.isDictionary() || bridgeArgs["method"] != Value("applink")) return nullptr;
        Value::Dictionary methodArgs = (*args)["method_args"].dictionaryValue();
        std::optional<platform::URL> target;
        if (Value(methodArgs)["target_url"].isString())
            target = platform::URL::parse(Value(methodArgs)["target_url"].string());
        if (params.contains("kt_click_time_utc")) methodArgs["tap_time_utc"] = params["kt_click_time_utc"];
        auto* call = appCall(false);
        platform::Ref<KTAppLinkData> link(new KTAppLinkData());
        link->release();
        link->initWithURL(url, target, params.dictionaryValue(), methodArgs);
        call->setAppLinkData(link.get());
        return call;
    }
    return nullptr;
}

bool KTAppCall::handleOpenURL(const platform::URL& url, const std::string& sourceApplication, KTSession* session,
                              const Handler& fallbackHandler) {
    if (KTAppBridge::sharedInstance()->handleOpenURL(url, sourceApplication, session, fallbackHandler)) return true;
    // App-link data alone; a token in the URL is not taken (see the header).
    platform::Ref<KTAppLinkData> link(KTAppLinkData::createFromURL(url));
    if (!link) return false;
    if (!fallbackHandler) return true;
    auto* call = appCall(true);
    if (!call) return true;
    call->setAppLinkData(link.get());
    fallbackHandler(call);
    return true;
}

void KTAppCall::handleDidBecomeActive() { KTAppBridge::sharedInstance()->handleDidBecomeActive(); }
