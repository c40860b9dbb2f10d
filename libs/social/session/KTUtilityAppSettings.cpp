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

// What was fetched, and when: guarded by the state's mutex, as callers on
// other threads may ask. The record's slot and the state live as long as the
// process: a thread that asks while the program exits finds them as they
// were, where a slot destroyed by exit would hand it a released record to
// release again.
platform::SharedInstance<KTFetchedAppSettings> gSettings;
struct FetchedState {
    std::mutex mutex;
    std::optional<platform::Error> error;
    std::optional<platform::Date> fetchTime;
    std::optional<platform::Date> errorTime;
    std::string errorAppID;
    // Counts the resets: a fetch started before one belongs to the life
    // that ended, and neither fills the record nor calls back.
    std::uint64_t generation = 0;
};
FetchedState& fetchedState() {
    static auto* const state = new FetchedState();  // never destroyed (see above)
    return *state;
}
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
    std::lock_guard lock(fetchedState().mutex);
    return fetchedState().generation;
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
    platform::Ref<KTFetchedAppSettings> replaced;  // let go after the lock
    {
        FetchedState& state = fetchedState();
        std::lock_guard lock(state.mutex);
        KTFetchedAppSettings* cached = gSettings.peek();
        if (!error) {
            auto settings =
                platform::make<KTFetchedAppSettings>([&](KTFetchedAppSettings& s) { return s.initWithAppID(appID); });
            settings->setServerAppName(stringAt(*result, "name"));
            settings->setSupportsAttribution((*result)["supports_attribution"].boolValue());
            settings->setSupportsImplicitSdkLogging((*result)["supports_implicit_sdk_logging"].boolValue());
            settings->setEnableLoginTooltip((*result)["gdpv4_nux_enabled"].boolValue());
            settings->setLoginTooltipContent(stringAt(*result, "gdpv4_nux_content"));
            replaced = gSettings.take();
            gSettings.set(settings.get());
            state.fetchTime = KTUtility::now();
            state.error.reset();
            state.errorTime.reset();
            answer = settings;
        } else if (cached && cached->appID() == appID) {
            // A failed refresh keeps the record it would have replaced.
            keptRecord = true;
            answer = platform::Ref<KTFetchedAppSettings>(cached);
        } else {
            state.error = error;
            state.errorTime = KTUtility::now();
            state.errorAppID = appID;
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
        FetchedState& state = fetchedState();
        std::lock_guard lock(state.mutex);
        // What is cached answers only for the application it was fetched for.
        KTFetchedAppSettings* cached = gSettings.peek();
        if (cached && cached->appID() == appID)
            settings = platform::Ref<KTFetchedAppSettings>(cached);
        else if (state.error && state.errorAppID == appID)
            error = state.error;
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
        std::lock_guard lock(fetchedState().mutex);
        settings = gSettings.peek();
        if (settings) staleAppID = settings->appID();
    }
    if (settings && isFetchedKTAppSettingsStale() && staleAppID) fetchAppSettings(*staleAppID, nullptr);
    return settings;
}

bool KTUtility::isFetchedKTAppSettingsStale() {
    FetchedState& state = fetchedState();
    std::lock_guard lock(state.mutex);
    const platform::Date current = now();
    if (state.errorTime && current.timeIntervalSince(*state.errorTime) > kKTFetchedAppSettingsErrorLifetime)
        return true;
    return state.fetchTime && current.timeIntervalSince(*state.fetchTime) > kKTFetchedAppSettingsLifetime;
}

void KTUtility::callTheFetchAppSettingsCallback(const KTFetchAppSettingsCallback& callback) {
    if (!callback) return;
    platform::Ref<KTFetchedAppSettings> settings;
    std::optional<platform::Error> error;
    {
        FetchedState& state = fetchedState();
        std::lock_guard lock(state.mutex);
        settings = platform::Ref<KTFetchedAppSettings>(gSettings.peek());
        error = state.error;
    }
    if (error)
        callback(nullptr, error);
    else if (settings)
        callback(settings.get(), std::nullopt);
}

void KTUtility::resetFetchedAppSettings() {
    platform::Ref<KTFetchedAppSettings> forgotten;  // let go after the lock
    {
        FetchedState& state = fetchedState();
        std::lock_guard lock(state.mutex);
        forgotten = gSettings.take();
        state.error.reset();
        state.fetchTime.reset();
        state.errorTime.reset();
        ++state.generation;
    }
    if (platform::Thread::isMainThread())
        cancelEarlierFetches();
    else
        platform::DispatchQueue::main()->async([] { cancelEarlierFetches(); });
}
