// The install ping of KTSettings: one post of "MOBILE_APP_INSTALL" to the
// application's activities per application id and device.
//
//   never sent ──post ok──> sent: date and answer stored; every later ping
//        │                  answers from the store at once
//        ├──settings say no attribution──> refused: date stored, no answer
//        └──post or settings fetch failed──> nothing stored; tried again later
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/UserDefaults.h"
#include "social/core/KTFetchedAppSettings.h"
#include "social/core/KTGraphObject.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"

namespace {

// The automatic ping runs once per process, again after a failure.
std::atomic<bool> gAutoPublishStarted{false};

// The pings under way, by application id, with every handler waiting for
// the answer: a ping asked for while one is under way for the same id joins
// it, so that one install is posted once.
// Lives as long as the process: a ping may be asked for, or answered, on
// another thread while the program exits.
struct PendingPings {
    std::mutex mutex;
    std::map<std::string, std::vector<KTSettings::PublishInstallHandler>> byAppID;
};
PendingPings& pendingPings() {
    static auto* const made = new PendingPings();  // never destroyed (see above)
    return *made;
}

// Joins the ping under way for the id; true when there was none and the
// caller is to run it.
bool beginPing(const std::string& appID, KTSettings::PublishInstallHandler handler) {
    std::lock_guard lock(pendingPings().mutex);
    auto [it, first] = pendingPings().byAppID.try_emplace(appID);
    it->second.push_back(std::move(handler));
    return first;
}

// Answers every handler waiting for the id's ping.
void finishPing(const std::string& appID, const platform::Value& result, const std::optional<platform::Error>& error) {
    std::vector<KTSettings::PublishInstallHandler> handlers;
    {
        std::lock_guard lock(pendingPings().mutex);
        auto it = pendingPings().byAppID.find(appID);
        if (it == pendingPings().byAppID.end()) return;
        handlers = std::move(it->second);
        pendingPings().byAppID.erase(it);
    }
    for (const auto& handler : handlers)
        if (handler) handler(result, error);
}

platform::Error pingError(const std::string& text, const std::optional<platform::Error>& inner = std::nullopt) {
    platform::Value::Dictionary details{{platform::kLocalizedDescriptionKey, text}};
    if (inner) details[KTErrorInnerErrorKey] = KTErrorUtility::encodeError(*inner);
    return platform::Error(kKTSDKPrefix, KTErrorInstallPing, std::move(details));
}

void answer(const KTSettings::PublishInstallHandler& handler, const platform::Value& result,
            const std::optional<platform::Error>& error) {
    if (handler) handler(result, error);
}

void postPing(const std::string& appID, bool isAutoPublish) {
    platform::Value::Dictionary parameters{{"event", "MOBILE_APP_INSTALL"}};
    if (auto attribution = KTUtility::attributionID()) parameters["attribution"] = *attribution;
    if (auto advertiser = KTUtility::advertiserID()) parameters["advertiser_id"] = *advertiser;
    KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
    parameters["auto_publish"] = isAutoPublish ? "1" : "0";

    KTGraphObject* object = KTGraphObject::graphObjectWrappingDictionary(parameters);
    platform::Ref<KTRequest> request = platform::make<KTRequest>(
        [&](KTRequest& r) { return r.initForPostWithSession(nullptr, appID + "/activities", object); });
    request->startWithCompletionHandler(
        [appID](KTRequestConnection*, const KTGraphValue& result, const std::optional<platform::Error>& error) {
            const platform::Value response = result.jsonValue();
            if (error) {
                // Nothing stored: a later ping, automatic or not, tries again.
                gAutoPublishStarted.store(false);
                finishPing(appID, response, error);
                return;
            }
            auto* defaults = platform::UserDefaults::standardUserDefaults();
            defaults->setObject(KTUtility::now(), KTSettings::lastAttributionPingKey(appID));
            defaults->setObject(response, KTSettings::lastInstallResponseKey(appID));
            if (!defaults->synchronize())
                KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational,
                                             "Failure after install publish: the user defaults could not be written");
            finishPing(appID, response, std::nullopt);
        });
}

}  // namespace

namespace kt_detail {
void resetAutoPublishInstallGuard() {
    gAutoPublishStarted.store(false);
    std::lock_guard lock(pendingPings().mutex);
    pendingPings().byAppID.clear();
}
}  // namespace kt_detail

void KTSettings::publishInstall(const std::optional<std::string>& appID) { publishInstall(appID, nullptr); }

void KTSettings::publishInstall(const std::optional<std::string>& appID, PublishInstallHandler handler) {
    publishInstall(appID, std::move(handler), false);
}

void KTSettings::publishInstall(const std::optional<std::string>& appID, PublishInstallHandler handler,
                                bool isAutoPublish) {
    std::optional<std::string> pingStarted;  // the id whose waiting handlers hear the outcome
    try {
        const std::optional<std::string> id = appID ? appID : defaultAppID();
        if (!id || id->empty()) {
            answer(handler, {},
                   pingError("A valid App ID was not supplied or detected.  Please call with a valid App ID or "
                             "configure the app correctly to include KT App ID."));
            return;
        }
        if (!isAutoPublish) setShouldAutoPublishInstall(false);

        auto* defaults = platform::UserDefaults::standardUserDefaults();
        const platform::Value lastPing = defaults->objectForKey(lastAttributionPingKey(*id));
        const platform::Value lastResponse = defaults->objectForKey(lastInstallResponseKey(*id));
        if (!lastPing.isNull()) {
            answer(handler, lastResponse, std::nullopt);
            return;
        }
        if (!KTUtility::attributionID() && !KTUtility::advertiserID()) {
            answer(handler, {},
                   pingError("A valid attribution ID or advertiser ID was not found.  Publishing install when neither "
                             "of them is present is a no-op."));
            return;
        }

        const std::string pingAppID = *id;
        if (!beginPing(pingAppID, handler)) return;
        pingStarted = pingAppID;
        KTUtility::fetchAppSettings(pingAppID, [pingAppID, isAutoPublish](KTFetchedAppSettings* settings,
                                                                          const std::optional<platform::Error>& error) {
            if (error || !settings) {
                // The ping could not even be tried: say so, and let a later one try.
                gAutoPublishStarted.store(false);
                finishPing(pingAppID, {}, pingError("The application's settings could not be fetched.", error));
                return;
            }
            try {
                if (settings->supportsAttribution()) {
                    postPing(pingAppID, isAutoPublish);
                    return;
                }
                auto* defaults = platform::UserDefaults::standardUserDefaults();
                defaults->setObject(KTUtility::now(), lastAttributionPingKey(pingAppID));
                defaults->removeObjectForKey(lastInstallResponseKey(pingAppID));
                (void)defaults->synchronize();
                finishPing(pingAppID, {},
                           pingError("Install insights are not enabled for this application. Turn them on for "
                                     "the application on the network's developer site."));
            } catch (const std::exception& e) {
                KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational,
                                             std::string("Failure during install publish: ") + e.what());
                finishPing(pingAppID, {}, pingError(std::string("Failure during install publish: ") + e.what()));
            }
        });
    } catch (const std::exception& e) {
        const std::string text = std::string("Failure before/during install ping: ") + e.what();
        platform::log("%s", text.c_str());
        if (pingStarted)
            finishPing(*pingStarted, {}, pingError(text));
        else
            answer(handler, {}, pingError(text));
    }
}

void KTSettings::autoPublishInstall(const std::optional<std::string>& appID) {
    if (!shouldAutoPublishInstall()) return;
    if (gAutoPublishStarted.exchange(true)) return;
    platform::Timer::scheduledTimer(0.1, false, [appID](platform::Timer*) { publishInstall(appID, nullptr, true); });
}

std::string KTSettings::lastAttributionPingKey(const std::string& appID) {
    return std::string(kKTSDKPrefix) + ":lastAttributionPing" + appID;
}

std::string KTSettings::lastInstallResponseKey(const std::string& appID) {
    return std::string(kKTSDKPrefix) + ":lastInstallResponse" + appID;
}
