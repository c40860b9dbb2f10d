#include "social/core/KTFetchedAppSettings.h"

#include <mutex>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/JSON.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"

namespace {

// What was fetched, and when: guarded, as callers on other threads may ask.
std::mutex gMutex;
platform::Ref<KTFetchedAppSettings> gSettings;
std::optional<platform::Error> gError;
std::optional<platform::Date> gFetchTime;
std::optional<platform::Date> gErrorTime;

constexpr const char* kFields =
    "name,supports_attribution,supports_implicit_sdk_logging,gdpv4_nux_enabled,gdpv4_nux_content";

std::optional<std::string> stringAt(const platform::Value& reply, const char* key) {
    const auto& v = reply[key];
    if (v.isNull()) return std::nullopt;
    return v.stringValue();
}

// Errors as the request connection words them: code 5 for a failed transfer
// or an HTTP status outside 200-299, 3 for an error the server put into its
// reply, 4 for a reply that is not JSON or not a JSON object.
platform::Error replyError(std::int64_t code, int status, const std::optional<platform::Value>& body,
                           const std::optional<platform::Error>& inner) {
    const std::string prefix = kKTSDKPrefix;
    platform::Value::Dictionary details{{prefix + ":HTTPStatusCode", status}};
    if (body) details[prefix + ":ParsedJSONResponseKey"] = *body;
    if (inner) {
        details[platform::kUnderlyingErrorKey] = inner->description();
        details[platform::kLocalizedDescriptionKey] = inner->localizedDescription();
    }
    return platform::Error(kKTSDKPrefix, code, details);
}

bool hasServerError(const platform::Value& reply) {
    for (const char* key : {"error", "error_code", "error_msg", "error_reason"})
        if (reply.contains(key)) return true;
    return false;
}

void finishFetch(const std::string& appID, const KTFetchAppSettingsCallback& callback,
                 const std::optional<platform::Value>& result, const std::optional<platform::Error>& error) {
    bool keptRecord = false;
    {
        std::lock_guard lock(gMutex);
        gError.reset();
        gErrorTime.reset();
        if (!error) {
            if (result && result->isDictionary()) {
                auto settings = platform::make<KTFetchedAppSettings>(
                    [&](KTFetchedAppSettings& s) { return s.initWithAppID(appID); });
                settings->setServerAppName(stringAt(*result, "name"));
                settings->setSupportsAttribution((*result)["supports_attribution"].boolValue());
                settings->setSupportsImplicitSdkLogging((*result)["supports_implicit_sdk_logging"].boolValue());
                settings->setEnableLoginTooltip((*result)["gdpv4_nux_enabled"].boolValue());
                settings->setLoginTooltipContent(stringAt(*result, "gdpv4_nux_content"));
                gSettings = settings;
                gFetchTime = KTUtility::now();
            }
        } else if (!gSettings) {
            gError = error;
            gErrorTime = KTUtility::now();
        } else {
            keptRecord = true;
        }
    }
    if (keptRecord)
        KTLogger::singleShotLogEntryFormatString(
            KTLoggingBehaviorInformational, "fetchAppSettings refresh failed with %s", error->description().c_str());
    KTUtility::callTheFetchAppSettingsCallback(callback);
}

}  // namespace

bool KTFetchedAppSettings::initWithAppID(const std::optional<std::string>& appID) {
    _appID = appID ? appID : KTSettings::defaultAppID();
    return true;
}

void KTUtility::fetchAppSettings(const std::string& appID, KTFetchAppSettingsCallback callback) {
    bool answered;
    {
        std::lock_guard lock(gMutex);
        answered = gSettings || gError;
    }
    if (answered && !isFetchedKTAppSettingsStale()) {
        callTheFetchAppSettingsCallback(callback);
        return;
    }
    const std::string url = buildKithUrlWithPreWithPost(KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph),
                                                        "/" + stringByURLEncodingString(appID)) +
                            "?fields=" + kFields;
    platform::Ref<platform::URLRequest> request(platform::URLRequest::requestWithURL(url));
    request->setHTTPMethod("GET");
    platform::URLConnection::sendAsynchronousRequest(
        request, platform::DispatchQueue::main(),
        [appID, callback](platform::URLResponse* response, const platform::Data& body,
                          const std::optional<platform::Error>& failure) {
            const int status = response ? response->statusCode() : 0;
            if (failure)
                return finishFetch(appID, callback, std::nullopt, replyError(5, status, std::nullopt, failure));
            std::optional<platform::Value> reply = platform::jsonParse(body);
            if (status < 200 || status > 299)
                return finishFetch(appID, callback, std::nullopt, replyError(5, status, reply, std::nullopt));
            // JSON that is no object holds no settings either; left without an
            // error, a first fetch would never call back.
            if (!reply || !reply->isDictionary())
                return finishFetch(appID, callback, std::nullopt, replyError(4, status, std::nullopt, std::nullopt));
            if (reply->isDictionary() && hasServerError(*reply))
                return finishFetch(appID, callback, std::nullopt, replyError(3, status, reply, std::nullopt));
            finishFetch(appID, callback, reply, std::nullopt);
        });
}

KTFetchedAppSettings* KTUtility::fetchedAppSettings() {
    std::optional<std::string> staleAppID;
    KTFetchedAppSettings* settings;
    {
        std::lock_guard lock(gMutex);
        settings = gSettings.get();
        if (settings) staleAppID = settings->appID();
    }
    if (settings && isFetchedKTAppSettingsStale() && staleAppID) fetchAppSettings(*staleAppID, nullptr);
    return settings;
}

bool KTUtility::isFetchedKTAppSettingsStale() {
    std::lock_guard lock(gMutex);
    const platform::Date current = now();
    if (gErrorTime && current.timeIntervalSince(*gErrorTime) > kKTFetchedAppSettingsErrorLifetime) return true;
    return gFetchTime && current.timeIntervalSince(*gFetchTime) > kKTFetchedAppSettingsLifetime;
}

void KTUtility::callTheFetchAppSettingsCallback(const KTFetchAppSettingsCallback& callback) {
    if (!callback) return;
    platform::Ref<KTFetchedAppSettings> settings;
    std::optional<platform::Error> error;
    {
        std::lock_guard lock(gMutex);
        settings = gSettings;
        error = gError;
    }
    if (error)
        callback(nullptr, error);
    else if (settings)
        callback(settings.get(), std::nullopt);
}

void KTUtility::resetFetchedAppSettings() {
    std::lock_guard lock(gMutex);
    gSettings = nullptr;
    gError.reset();
    gFetchTime.reset();
    gErrorTime.reset();
}
