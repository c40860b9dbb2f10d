// KTUtility's fetch of the application's settings: the one part of the
// utilities that sends a request, so it lives with the requests, above the
// record it fills (core/KTFetchedAppSettings.h).
#include "social/core/KTFetchedAppSettings.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Thread.h"
#include "social/core/KTLogger.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"

namespace {

// What was fetched, and when: guarded, as callers on other threads may ask.
std::mutex gFetchedSettingsMutex;
platform::Ref<KTFetchedAppSettings> gSettings;
std::optional<platform::Error> gError;
std::optional<platform::Date> gFetchTime;
std::optional<platform::Date> gErrorTime;
std::string gErrorAppID;
// Counts the resets: a fetch started before one belongs to the life that
// ended, and neither fills the record nor calls back.
std::uint64_t gGeneration = 0;
// The fetches under way, with the generation each belongs to; a reset cancels
// those of the lives before it: left running, each would hold its connection
// to the server open and land its reply after the reset. Main thread only.
struct Fetch {
    platform::Ref<KTRequestConnection> connection;
    std::uint64_t generation;
};
// Never destroyed: a fetch still under way at exit ends with the process,
// not in a destructor that runs after the loops it uses are gone.
std::vector<Fetch>& fetches() {
    static auto* const list = new std::vector<Fetch>();
    return *list;
}

std::uint64_t currentGeneration() {
    std::lock_guard lock(gFetchedSettingsMutex);
    return gGeneration;
}

void forgetFetch(KTRequestConnection* connection) {
    std::erase_if(fetches(), [&](const Fetch& f) { return f.connection.get() == connection; });
}

void cancelEarlierFetches() {
    const std::uint64_t generation = currentGeneration();
    std::vector<Fetch> ended;
    std::erase_if(fetches(), [&](Fetch& f) {
        if (f.generation == generation) return false;
        ended.push_back(std::move(f));
        return true;
    });
    for (const Fetch& f : ended) f.connection->cancel();
}

constexpr const char* kFields =
    "name,supports_attribution,supports_implicit_sdk_logging,gdpv4_nux_enabled,gdpv4_nux_content";

std::optional<std::string> stringAt(const platform::Value& reply, const char* key) {
    const auto& v = reply[key];
    if (v.isNull()) return std::nullopt;
    return v.stringValue();
}

// A reply of status 200 that holds an error instead of settings.
bool hasServerError(const platform::Value& reply) {
    for (const char* key : {"error", "error_code", "error_msg", "error_reason"})
        if (reply.contains(key)) return true;
    return false;
}

void finishFetch(const std::string& appID, const KTFetchAppSettingsCallback& callback,
                 const std::optional<platform::Value>& result, const std::optional<platform::Error>& error) {
    bool keptRecord = false;
    platform::Ref<KTFetchedAppSettings> answer;
    {
        std::lock_guard lock(gFetchedSettingsMutex);
        if (!error) {
            auto settings =
                platform::make<KTFetchedAppSettings>([&](KTFetchedAppSettings& s) { return s.initWithAppID(appID); });
            settings->setServerAppName(stringAt(*result, "name"));
            settings->setSupportsAttribution((*result)["supports_attribution"].boolValue());
            settings->setSupportsImplicitSdkLogging((*result)["supports_implicit_sdk_logging"].boolValue());
            settings->setEnableLoginTooltip((*result)["gdpv4_nux_enabled"].boolValue());
            settings->setLoginTooltipContent(stringAt(*result, "gdpv4_nux_content"));
            gSettings = settings;
            gFetchTime = KTUtility::now();
            gError.reset();
            gErrorTime.reset();
            answer = settings;
        } else if (gSettings && gSettings->appID() == appID) {
            // A failed refresh keeps the record it would have replaced.
            keptRecord = true;
            answer = gSettings;
        } else {
            gError = error;
            gErrorTime = KTUtility::now();
            gErrorAppID = appID;
        }
    }
    if (keptRecord)
        KTLogger::singleShotLogEntryFormatString(
            KTLoggingBehaviorInformational, "fetchAppSettings refresh failed with %s", error->description().c_str());
    // This fetch's own outcome, also when another application's fetch has
    // replaced the cache meanwhile.
    if (!callback) return;
    if (answer)
        callback(answer.get(), std::nullopt);
    else
        callback(nullptr, error);
}

// Starts the graph request of the settings, on the main thread, where the
// client's requests run; a fetch asked for before a reset is not started.
void startFetch(const std::string& appID, KTFetchAppSettingsCallback callback, std::uint64_t generation) {
    if (generation != currentGeneration()) return;
    platform::Ref<KTRequest> request = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(nullptr, appID + "?fields=" + kFields, std::nullopt, std::string("GET"));
    });
    request->setSkipClientToken(true);
    request->setCanCloseSessionOnError(false);
    auto completed = std::make_shared<bool>(false);
    KTRequestConnection* connection = request->startWithCompletionHandler(
        [appID, callback, generation, completed](KTRequestConnection* c, const KTGraphValue& result,
                                                 const std::optional<platform::Error>& error) {
            *completed = true;
            forgetFetch(c);
            if (generation != currentGeneration()) return;
            if (error) return finishFetch(appID, callback, std::nullopt, error);
            const platform::Value reply = result.jsonValue();
            // A reply that holds no settings (an error, not JSON, or JSON
            // that is no object: [], null, "x") is a failed fetch like any
            // other, not a silence.
            if (!reply.isDictionary() || reply.contains(KTNonJSONResponseProperty) || hasServerError(reply))
                return finishFetch(appID, callback, std::nullopt,
                                   platform::Error(kKTSDKPrefix, KTErrorProtocolMismatch,
                                                   platform::Value::Dictionary{
                                                       {KTErrorHTTPStatusCodeKey, 200},
                                                       {KTErrorParsedJSONResponseKey, reply},
                                                       {platform::kLocalizedDescriptionKey,
                                                        "The application's settings reply is not an object."}}));
            finishFetch(appID, callback, reply, std::nullopt);
        });
    if (connection && !*completed) fetches().push_back({platform::Ref<KTRequestConnection>(connection), generation});
}

}  // namespace

void KTUtility::fetchAppSettings(const std::string& appID, KTFetchAppSettingsCallback callback) {
    platform::Ref<KTFetchedAppSettings> settings;
    std::optional<platform::Error> error;
    {
        std::lock_guard lock(gFetchedSettingsMutex);
        // What is cached answers only for the application it was fetched for.
        if (gSettings && gSettings->appID() == appID)
            settings = gSettings;
        else if (gError && gErrorAppID == appID)
            error = gError;
    }
    if ((settings || error) && !isFetchedKTAppSettingsStale()) {
        if (callback) callback(settings.get(), settings ? std::nullopt : error);
        return;
    }
    const std::uint64_t generation = currentGeneration();
    if (platform::Thread::isMainThread())
        startFetch(appID, std::move(callback), generation);
    else
        platform::DispatchQueue::main()->async(
            [appID, callback, generation] { startFetch(appID, callback, generation); });
}

KTFetchedAppSettings* KTUtility::fetchedAppSettings() {
    std::optional<std::string> staleAppID;
    KTFetchedAppSettings* settings;
    {
        std::lock_guard lock(gFetchedSettingsMutex);
        settings = gSettings.get();
        if (settings) staleAppID = settings->appID();
    }
    if (settings && isFetchedKTAppSettingsStale() && staleAppID) fetchAppSettings(*staleAppID, nullptr);
    return settings;
}

bool KTUtility::isFetchedKTAppSettingsStale() {
    std::lock_guard lock(gFetchedSettingsMutex);
    const platform::Date current = now();
    if (gErrorTime && current.timeIntervalSince(*gErrorTime) > kKTFetchedAppSettingsErrorLifetime) return true;
    return gFetchTime && current.timeIntervalSince(*gFetchTime) > kKTFetchedAppSettingsLifetime;
}

void KTUtility::callTheFetchAppSettingsCallback(const KTFetchAppSettingsCallback& callback) {
    if (!callback) return;
    platform::Ref<KTFetchedAppSettings> settings;
    std::optional<platform::Error> error;
    {
        std::lock_guard lock(gFetchedSettingsMutex);
        settings = gSettings;
        error = gError;
    }
    if (error)
        callback(nullptr, error);
    else if (settings)
        callback(settings.get(), std::nullopt);
}

void KTUtility::resetFetchedAppSettings() {
    {
        std::lock_guard lock(gFetchedSettingsMutex);
        gSettings = nullptr;
        gError.reset();
        gFetchTime.reset();
        gErrorTime.reset();
        ++gGeneration;
    }
    if (platform::Thread::isMainThread())
        cancelEarlierFetches();
    else
        platform::DispatchQueue::main()->async([] { cancelEarlierFetches(); });
}
