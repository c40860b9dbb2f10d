// The app events of the client: named events with optional parameters and a
// value to sum, buffered per session and posted in batches to the
// application's "activities" edge of the graph. One process-wide object
// (singleton()) stands behind the class operations.
//
//   KTSettings::setDefaultAppID("123");
//   KTAppEvents::activateApp();                      // install ping, then "kt_mobile_activate_app"
//   KTAppEvents::logEvent("level_done", 1.0, {{"level", "3"}});
//   KTAppEvents::flush();
//
// When events go out (flush reasons): on demand; every 60 seconds while a
// session has events; at once when a session holds more than 100; when an
// event goes to another session than the last one (the last one first); when
// persisted events were merged; after a purchase. The first flush of a run
// (and the first of each day) fetches the app's settings and sends only when
// they arrived. A post refused with status 400 drops its events; any other
// failure keeps them for the next flush. After kMaxFailedPosts such failures
// in a row the session's events are no longer sent on their own (timer,
// count, session change): they stay in the buffer, are persisted when the
// application leaves the foreground, and go out again with an explicit flush,
// the next activation or the next run, so that a server that keeps failing is
// not posted to for ever and nothing is lost.
//
// Keeping a session's unsent events across a deactivation: when the
// application leaves the foreground, the events of the last session are
// written to a file in the Documents folder; when it comes back (or the first
// event of a run is logged) they are read back into the buffer of the current
// session.
//
//   KTAppEvents::persistAppEventsData(state);                   // on deactivation
//   bool gotEvents = KTAppEvents::updateAppEventsStateWithPersistedData(state);  // on activation
//
// The file holds one JSON object: {"numSkipped": <count>, "events": [<element>...]}
// with the buffer's elements ({"event": ..., "isImplicit": ...}). It is pure
// ASCII: characters beyond ASCII are written as \u escapes, so that events
// with any names and values come back as they went.
//
// Threads: any thread may log; flushes, persisting, merging, the timers and
// the application notifications run on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/Value.h"

class KTRequest;
class KTSession;
class KTSessionAppEventsState;
class KTSessionTokenCachingStrategy;

enum KTAppEventsFlushBehavior : std::uint64_t {
    KTAppEventsFlushBehaviorAuto = 0,
    KTAppEventsFlushBehaviorExplicitOnly = 1,
};

// Whether the application's settings allow sending the attribution id, as
// fetched from the graph interface (and asked again daily).
enum class KTAttributionStatus : std::int32_t {
    Unknown = 0,
    FetchInProgress = 1,
    Supported = 2,
    NotSupported = 3,
};

enum KTAppEventsFlushReason : std::int32_t {
    KTAppEventsFlushReasonExplicit = 0,
    KTAppEventsFlushReasonTimer = 1,
    KTAppEventsFlushReasonSessionChange = 2,
    KTAppEventsFlushReasonPersistedEvents = 3,
    KTAppEventsFlushReasonEventThreshold = 4,
    KTAppEventsFlushReasonEagerlyFlushingEvent = 5,
};

// Error code of a rejected event or post, with the reason under
// KTAppEventsReasonKey().
inline constexpr std::int64_t KTErrorAppEventsFlushFailed = 8;
std::string KTAppEventsReasonKey();                  // "<prefix>:AppEventsReasonKey"
std::string KTAppEventsLoggingResultNotification();  // "<prefix>:KTAppEventsLoggingResultNotification"

// Standard event and parameter names.
inline constexpr const char* KTAppEventNameActivatedApp = "kt_mobile_activate_app";
inline constexpr const char* KTAppEventNamePurchased = "kt_mobile_purchase";
inline constexpr const char* KTAppEventParameterNameCurrency = "kt_currency";
inline constexpr const char* KTAppEventNameLogConversionPixel = "kt_log_offsite_pixel";
inline constexpr const char* KTAppEventParameterConversionPixelID = "kt_offsite_pixel_id";
inline constexpr const char* KTAppEventParameterConversionPixelValue = "kt_offsite_pixel_value";

class KTAppEvents : public platform::Object {
public:
    using Parameters = platform::Value::Dictionary;

    static constexpr double kFlushInterval = 60.0;
    static constexpr double kAttributionIDRecheckInterval = 86400.0;
    static constexpr std::size_t kEventCountThreshold = 100;
    static constexpr std::size_t kMaxIdentifierLength = 40;
    // Posts of one session that may fail in a row (other than with 400)
    // before its events are set aside in the persisted file.
    static constexpr int kMaxFailedPosts = 5;

    // Logging. A name of 1 to 40 characters (letters, digits, '_', '-' and
    // blanks, not starting with '-' or a blank); parameter keys the same,
    // values strings or numbers. Anything else drops the event and goes
    // through logAndNotify.
    static void logEvent(const std::string& eventName);
    static void logEvent(const std::string& eventName, double valueToSum);
    static void logEvent(const std::string& eventName, const Parameters& parameters);
    static void logEvent(const std::string& eventName, double valueToSum, const Parameters& parameters);
    static void logEvent(const std::string& eventName, std::optional<double> valueToSum,
                         const std::optional<Parameters>& parameters, KTSession* session);
    // An event the client records on its own.
    static void logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                                 const std::optional<Parameters>& parameters, KTSession* session);
    static void logPurchase(double purchaseAmount, const std::string& currency);
    static void logPurchase(double purchaseAmount, const std::string& currency, const Parameters& parameters);
    static void logPurchase(double purchaseAmount, const std::string& currency,
                            const std::optional<Parameters>& parameters, KTSession* session);
    static void logConversionPixel(const std::optional<std::string>& pixelID, double pixelValue, KTSession* session);
    // The install ping, then "kt_mobile_activate_app".
    static void activateApp();

    static KTAppEventsFlushBehavior flushBehavior();
    static void setFlushBehavior(KTAppEventsFlushBehavior behavior);
    static void flush();
    static bool limitEventUsage();
    static void setLimitEventUsage(bool limit);

    // The process-wide object, made on first use (from any thread); its
    // timers run on the main run loop.
    static KTAppEvents* singleton();
    // Stops the process-wide object's timers and observers and forgets it and
    // its sessions, as a new process starts; for tests.
    static void resetSingleton();

    // The unstarted request for the user's custom-audience id, or null when
    // tracking is limited or no id is known.
    static KTRequest* customAudienceThirdPartyIDRequest(KTSession* session);

    // Logs the message (under "developer_errors" when allowed and enabled,
    // else "app_events") and posts KTAppEventsLoggingResultNotification()
    // with a code-8 error as its object's user information.
    static void logAndNotify(const std::string& message);
    static void logAndNotify(const std::string& message, bool allowLogAsDeveloperError);

    // Now in whole seconds since 1970, halves away from zero.
    static std::int64_t unixTimeNow();
    // "Explicit", "Timer", ...; "Unknown" for another value.
    static std::string flushReasonToString(int reason);
    // A new session for `appID` with that token cache that any thread may use.
    static KTSession* unaffinitizedSessionFromToken(KTSessionTokenCachingStrategy* tokenCachingStrategy,
                                                    const std::string& appID);

    // "<Documents>/<client prefix with '-' for '.'>-AppEventsPersistedEvents.json".
    static std::string persistenceFilePath();
    // Moves the buffer's accumulated events to its in-flight ones and writes
    // all of them, with the skipped count, to the file (after the events of
    // a file not merged yet), then empties the buffer; nothing is written
    // when no event is left. When the file cannot be written the events stay
    // in the buffer. Without `includeInFlight` (a post is under way, and
    // carries those) only the accumulated events are written and taken out.
    static void persistAppEventsData(KTSessionAppEventsState* state);
    static void persistAppEventsData(KTSessionAppEventsState* state, bool includeInFlight);
    // The file's object; nothing when there is no file or it cannot be read
    // as one.
    static std::optional<platform::Value> retrievePersistedAppEventData();
    static void clearPersistedAppEventData();
    // Reads the file into the buffer's in-flight events and skipped count and
    // removes it; true when it brought events.
    static bool updateAppEventsStateWithPersistedData(KTSessionAppEventsState* state);

    // Logs under "informational" when called off the main thread; the caller
    // goes on either way.
    static void ensureOnMainThread();

    // Instance side.
    bool init();
    ~KTAppEvents() override;

    void instanceLogEvent(const std::string& eventName, std::optional<double> valueToSum,
                          const std::optional<Parameters>& parameters, bool isImplicitlyLogged, KTSession* session);
    // Flushes the last session logged to, when there is one.
    void instanceFlush(KTAppEventsFlushReason reason);
    // Queues flushOnMainQueue on the main queue.
    void flush(KTAppEventsFlushReason reason, KTSession* session);
    void flushOnMainQueue(KTAppEventsFlushReason reason, KTSession* session);
    void handleActivitiesPostCompletion(const std::optional<platform::Error>& error,
                                        const std::optional<std::string>& loggingEntry, KTSession* session);
    // The session a post for `session` goes with: the session (or the active
    // one) when it has a user token, else one made from the app token, else
    // an anonymous one, per app id.
    KTSession* sessionToSendRequestTo(KTSession* session);
    bool doesSessionHaveUserToken(KTSession* session);
    void appendAttributionAndAdvertiserIDs(Parameters& parameters, KTSession* session);
    bool validateIdentifier(const std::optional<std::string>& identifier);
    bool regexValidateIdentifier(const std::string& identifier);
    KTRequest* instanceCustomAudienceThirdPartyIDRequest(KTSession* session);

    // Timers and application notifications.
    void flushTimerFired();
    void attributionIDRecheckTimerFired();
    void applicationMovingFromActiveState();
    void applicationTerminating();
    void applicationDidBecomeActive();
    // Writes the last session's buffer unless it has a post in flight.
    void persistDataIfNotInFlight();
    // Merges the persisted events into the session's buffer.
    bool updateAppEventsStateWithPersistedData(KTSession* session);

    bool haveOutstandingPersistedData() const { return _haveOutstandingPersistedData.load(); }
    void setHaveOutstandingPersistedData(bool value) { _haveOutstandingPersistedData.store(value); }
    bool appSupportsImplicitLogging() const { return _appSupportsImplicitLogging.load(); }
    bool haveFetchedAppSettings() const { return _haveFetchedAppSettings.load(); }
    KTAttributionStatus appSupportsAttributionStatus() const { return _appSupportsAttributionStatus.load(); }
    KTAppEventsFlushBehavior instanceFlushBehavior() const { return _flushBehavior.load(); }
    void setInstanceFlushBehavior(KTAppEventsFlushBehavior behavior) { _flushBehavior.store(behavior); }
    KTSession* lastSessionLoggedTo() const;
    platform::Timer* flushTimer() const { return _flushTimer.get(); }
    platform::Timer* attributionIDRecheckTimer() const { return _attributionIDRecheckTimer.get(); }

private:
    void stop();
    // Whether an automatic flush of the session may post: not after
    // kMaxFailedPosts failures in a row.
    bool mayFlushAutomatically(KTSession* session) const;

    std::atomic<bool> _haveOutstandingPersistedData{true};
    std::atomic<bool> _appSupportsImplicitLogging{false};
    std::atomic<bool> _haveFetchedAppSettings{false};
    std::atomic<KTAttributionStatus> _appSupportsAttributionStatus{KTAttributionStatus::Unknown};
    std::atomic<KTAppEventsFlushBehavior> _flushBehavior{KTAppEventsFlushBehaviorAuto};
    platform::Ref<KTSession> _lastSessionLoggedTo;
    platform::Ref<platform::Timer> _flushTimer;
    platform::Ref<platform::Timer> _attributionIDRecheckTimer;
    std::optional<std::regex> _eventNameRegex;
    std::set<std::string> _validatedIdentifiers;
    std::map<std::string, platform::Ref<KTSession>> _appAuthSessions;
    std::map<std::string, platform::Ref<KTSession>> _anonymousSessions;
    std::vector<platform::ObserverToken> _observers;
    mutable std::recursive_mutex _lock;  // the singleton's lock
};
