/*
 * Buffers named events per session, posts each batch to the app's "activities" path, and keeps
 * unsent events in a JSON file while the app is inactive. An event is validated, matched to a
 * session and added to that session's state; a flush, requested from whichever thread, is queued
 * to the main queue, where the accumulated events join the in-flight ones and go out in one post.
 * The answer either clears the in-flight events or leaves them for the next flush. The object's
 * _lock guards its own session bookkeeping, while each state has a lock of its own for the
 * buffers; flushTimerFired takes _lock first and the state's lock inside it, and new code must
 * keep that order. Deactivation writes the buffers to the file, and activation or the next logged
 * event merges them back.
 */
#include "social/session/KTAppEvents.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UTF16.h"
#include "platform/ui/Application.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionAppEventsState.h"

namespace {

void logAppEvents(const std::string& entry) { KTLogger::singleShotLogEntry(KTLoggingBehaviorAppEvents, entry); }

// JSON text with every character beyond ASCII written as a \u escape (UTF-16
// code units, pairs above the basic plane). Such characters only stand inside
// strings, where the escape means the same.
std::string asciiJSON(const std::string& json) {
    std::string out;
    for (char16_t unit : platform::toUTF16(json)) {
        if (unit < 0x80)
            out += static_cast<char>(unit);
        else
            out += platform::format("\\u%04x", static_cast<unsigned>(unit));
    }
    return out;
}

// The persisted elements that have the buffer's shape; anything else in a
// damaged or foreign file is left out.
platform::Value::Array eventsOf(const platform::Value& persisted) {
    // The flush and its completion read "event" and "isImplicit" from each buffered element by
    // key, so an element without an "event" dictionary must not get into the buffers.
    platform::Value::Array events;
    for (const platform::Value& element : persisted["events"].arrayValue())
        if (element.isDictionary() && element["event"].isDictionary()) events.push_back(element);
    return events;
}

// The persisted file's object, or nothing when there is none that reads.
std::optional<platform::Value> readPersistedFile() {
    std::optional<platform::Value> persisted;
    if (std::optional<platform::Data> bytes = platform::readFile(KTAppEvents::persistenceFilePath())) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A leading UTF-8 byte order mark is dropped before decoding. On a text shorter than three
        // bytes substr simply returns what there is, so an empty file passes through here
        // unharmed.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        persisted = KTUtility::simpleJSONDecode(std::string(text));
    }
    // Valid JSON that is not an object, such as a bare array, counts as no file, because the
    // callers look up "events" and "numSkipped" by key.
    if (persisted && !persisted->isDictionary()) persisted.reset();
    return persisted;
}

}  // namespace

// Dots in the prefix become dashes, so a prefix a.b.c gives a-b-c-AppEventsPersistedEvents.json.
// The path depends on no session or app ID: one file serves them all, and the state that merges it
// first receives everything in it.
std::string KTAppEvents::persistenceFilePath() {
    std::string prefix = kKTSDKPrefix;
    std::replace(prefix.begin(), prefix.end(), '.', '-');
    return platform::Sandbox::documentsDirectory() + "/" + prefix + "-AppEventsPersistedEvents.json";
}

// Only logs a notice; the caller carries on, on whatever thread it is.
void KTAppEvents::ensureOnMainThread() {
    if (!platform::Thread::isMainThread())
        KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational,
                                     "*** This method expected to be called on the main thread.");
}

void KTAppEvents::persistAppEventsData(KTSessionAppEventsState* state) { persistAppEventsData(state, true); }

// Moves events out of the state under its lock, then does the file work without it, so that
// logging threads do not wait for the disk. With includeInFlight both buffers are emptied into the
// file; without it only the accumulated events are, and the in-flight ones stay for the post's
// completion to settle. When there is nothing to write, an existing file is left as it is.
void KTAppEvents::persistAppEventsData(KTSessionAppEventsState* state, bool includeInFlight) {
    ensureOnMainThread();
    platform::Value::Array events;
    std::uint64_t skipped = 0;
    {
        std::lock_guard lock(state->lock());
        auto& inFlight = state->inFlightEvents();
        auto& accumulated = state->accumulatedEvents();
        if (includeInFlight) {
            // In-flight events are older, so the accumulated ones go behind them: 3 in flight and
            // 2 accumulated are written as 5, in the order of logging.
            inFlight.insert(inFlight.end(), accumulated.begin(), accumulated.end());
            accumulated.clear();
            logAppEvents(platform::format("KTAppEvents Persist: Writing %lu events",
                                          static_cast<unsigned long>(inFlight.size())));
            if (inFlight.empty()) return;
            events = std::move(inFlight);
            inFlight.clear();
            // Read before the stats are cleared, since the count has to go into the file along
            // with the events. In the other branch skipped stays 0 and the count remains in the
            // state.
            skipped = state->numSkippedEventsDueToFullBuffer();
            state->clearInFlightAndStats();
        } else {
            // The post under way carries the in-flight events; those logged
            // since are written, or they would end with the process.
            logAppEvents(platform::format("KTAppEvents Persist: Writing %lu events",
                                          static_cast<unsigned long>(accumulated.size())));
            if (accumulated.empty()) return;
            events = std::move(accumulated);
            accumulated.clear();
        }
    }
    // A file not merged yet (written at an earlier deactivation) keeps its
    // events ahead of these.
    platform::Value::Array written = events;
    // Kept apart from skipped, as written is from events: if the write fails, only what this call
    // took from the state goes back. Returning the earlier file's share as well would count it
    // twice once that file is merged.
    std::uint64_t writtenSkipped = skipped;
    if (std::optional<platform::Value> earlier = readPersistedFile()) {
        platform::Value::Array before = eventsOf(*earlier);
        written.insert(written.begin(), before.begin(), before.end());
        // A negative count in a damaged file is taken as 0; cast directly to the unsigned type, -1
        // would become 18446744073709551615.
        writtenSkipped +=
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*earlier)["numSkipped"].integerValue()));
    }
    std::optional<std::string> text = KTUtility::simpleJSONEncode(
        platform::Value::Dictionary{{"numSkipped", static_cast<std::int64_t>(writtenSkipped)}, {"events", written}});
    if (text && platform::writeFile(persistenceFilePath(), platform::dataFromString(asciiJSON(*text)))) return;
    // Not written: the events go back to the buffer rather than being lost.
    logAppEvents("KTAppEvents Persist: Could not write " + persistenceFilePath());
    std::lock_guard lock(state->lock());
    auto& back = includeInFlight ? state->inFlightEvents() : state->accumulatedEvents();
    // The lock was released during the write, so newer events may have arrived meanwhile. The
    // returned ones go in front of them, and the skipped count is added to the current value
    // rather than replacing it.
    back.insert(back.begin(), events.begin(), events.end());
    state->setNumSkippedEventsDueToFullBuffer(state->numSkippedEventsDueToFullBuffer() + skipped);
}

// Leaves the file in place; the caller that takes over the events must also clear it, or they
// would be merged again next time.
std::optional<platform::Value> KTAppEvents::retrievePersistedAppEventData() {
    std::optional<platform::Value> persisted = readPersistedFile();
    logAppEvents(platform::format("KTAppEvents Persist: Read %lu events",
                                  static_cast<unsigned long>(persisted ? eventsOf(*persisted).size() : 0)));
    return persisted;
}

void KTAppEvents::clearPersistedAppEventData() {
    logAppEvents("KTAppEvents Persist: Clearing");
    std::error_code ignored;
    // The overload with an error code does not throw, so a file that is already gone needs no
    // check beforehand.
    std::filesystem::remove(persistenceFilePath(), ignored);
}

// Hands the file's content over to the state: read, delete, then merge, so the same events cannot
// be merged twice. The result says whether events were added. A file holding only a skipped count
// still raises the state's count but returns false, and so causes no flush.
bool KTAppEvents::updateAppEventsStateWithPersistedData(KTSessionAppEventsState* state) {
    std::optional<platform::Value> persisted = retrievePersistedAppEventData();
    if (!persisted) return false;
    clearPersistedAppEventData();
    const platform::Value::Array events = eventsOf(*persisted);
    const std::int64_t skipped = (*persisted)["numSkipped"].integerValue();
    std::lock_guard lock(state->lock());
    if (skipped > 0) state->setNumSkippedEventsDueToFullBuffer(state->numSkippedEventsDueToFullBuffer() + skipped);
    // The answer to a post under way clears the in-flight events: events
    // merged meanwhile wait among the accumulated ones for the next post.
    auto& into = state->requestInFlight() ? state->accumulatedEvents() : state->inFlightEvents();
    // With no post under way the old events join the in-flight list. The next flush appends the
    // accumulated events after that list, so events from the file go out ahead of those logged
    // since.
    into.insert(into.end(), events.begin(), events.end());
    return !events.empty();
}

// ---- logging and flushing ----

std::string KTAppEventsReasonKey() {
    std::string key = kKTSDKPrefix;  // appended in place: GCC 12 warns falsely on `string + ...`
    key += ":AppEventsReasonKey";
    return key;
}
std::string KTAppEventsLoggingResultNotification() {
    std::string name = kKTSDKPrefix;
    name += ":KTAppEventsLoggingResultNotification";
    return name;
}

namespace {

platform::SharedInstance<KTAppEvents> gSingleton;  // held until resetSingleton

// Used for log and error text, where a value that cannot be encoded shows as "(null)" instead of
// stopping the message.
std::string describe(const platform::Value& value) { return KTUtility::simpleJSONEncode(value).value_or("(null)"); }

}  // namespace

// Class operations.

void KTAppEvents::logEvent(const std::string& eventName) { logEvent(eventName, std::nullopt, std::nullopt, nullptr); }
void KTAppEvents::logEvent(const std::string& eventName, double valueToSum) {
    logEvent(eventName, valueToSum, std::nullopt, nullptr);
}
void KTAppEvents::logEvent(const std::string& eventName, const Parameters& parameters) {
    logEvent(eventName, std::nullopt, parameters, nullptr);
}
void KTAppEvents::logEvent(const std::string& eventName, double valueToSum, const Parameters& parameters) {
    logEvent(eventName, valueToSum, parameters, nullptr);
}
// The shorter overloads end here. A null session stands for the active one, which
// sessionToSendRequestTo may still replace with a session made for the app.
void KTAppEvents::logEvent(const std::string& eventName, std::optional<double> valueToSum,
                           const std::optional<Parameters>& parameters, KTSession* session) {
    singleton()->instanceLogEvent(eventName, valueToSum, parameters, false, session);
}
// Differs from logEvent by the implicit flag alone: such an event is dropped once the fetched
// settings say the app does not support implicit logging, and its recording is not logged.
void KTAppEvents::logImplicitEvent(const std::string& eventName, std::optional<double> valueToSum,
                                   const std::optional<Parameters>& parameters, KTSession* session) {
    singleton()->instanceLogEvent(eventName, valueToSum, parameters, true, session);
}

void KTAppEvents::logPurchase(double purchaseAmount, const std::string& currency) {
    logPurchase(purchaseAmount, currency, std::nullopt, nullptr);
}
void KTAppEvents::logPurchase(double purchaseAmount, const std::string& currency, const Parameters& parameters) {
    logPurchase(purchaseAmount, currency, parameters, nullptr);
}
// The amount travels as the event's value to sum and the currency as a parameter, so 4.99 and
// "USD" give _valueToSum 4.99 plus the currency entry. The currency argument replaces an entry the
// caller put under the same key.
void KTAppEvents::logPurchase(double purchaseAmount, const std::string& currency,
                              const std::optional<Parameters>& parameters, KTSession* session) {
    Parameters withCurrency = parameters.value_or(Parameters{});
    withCurrency[KTAppEventParameterNameCurrency] = currency;
    logEvent(KTAppEventNamePurchased, purchaseAmount, withCurrency, session);
    // The event is already in the buffer here, so the flush queued now can carry it. If nothing
    // has been logged to a session yet, instanceFlush does nothing.
    if (flushBehavior() != KTAppEventsFlushBehaviorExplicitOnly)
        singleton()->instanceFlush(KTAppEventsFlushReasonEagerlyFlushingEvent);
}

// Without a pixel ID the failure is logged and announced, and no event is recorded. Otherwise the
// value is sent twice: as the value to sum, and as a parameter beside the ID.
void KTAppEvents::logConversionPixel(const std::optional<std::string>& pixelID, double pixelValue, KTSession* session) {
    if (!pixelID) {
        logAndNotify("Conversion Pixel ID cannot be nil");
        return;
    }
    logEvent(KTAppEventNameLogConversionPixel, pixelValue,
             Parameters{{KTAppEventParameterConversionPixelID, *pixelID},
                        {KTAppEventParameterConversionPixelValue, pixelValue}},
             session);
    if (flushBehavior() != KTAppEventsFlushBehaviorExplicitOnly)
        singleton()->instanceFlush(KTAppEventsFlushReasonEagerlyFlushingEvent);
}

void KTAppEvents::activateApp() {
    KTSettings::publishInstall(std::nullopt);
    logEvent(KTAppEventNameActivatedApp);
}

KTAppEventsFlushBehavior KTAppEvents::flushBehavior() { return singleton()->instanceFlushBehavior(); }
void KTAppEvents::setFlushBehavior(KTAppEventsFlushBehavior behavior) {
    singleton()->setInstanceFlushBehavior(behavior);
}
void KTAppEvents::flush() { singleton()->instanceFlush(KTAppEventsFlushReasonExplicit); }
bool KTAppEvents::limitEventUsage() { return KTSettings::limitEventAndDataUsage(); }
void KTAppEvents::setLimitEventUsage(bool limit) { KTSettings::setLimitEventAndDataUsage(limit); }

KTAppEvents* KTAppEvents::singleton() {
    return gSingleton.get([](KTAppEvents& e) { return e.init(); });
}

// Queued flushes and running posts hold references of their own, so the object can outlive its
// removal here. Calling stop at once ends its timers and observers without waiting for the
// destructor.
void KTAppEvents::resetSingleton() {
    platform::Ref<KTAppEvents> old = gSingleton.take();
    if (old) old->stop();
}

KTRequest* KTAppEvents::customAudienceThirdPartyIDRequest(KTSession* session) {
    return singleton()->instanceCustomAudienceThirdPartyIDRequest(session);
}

void KTAppEvents::logAndNotify(const std::string& message) { logAndNotify(message, true); }

// Writes one log entry under one behavior: developer errors if the caller allows it and that
// behavior is enabled, else app events. The notification is posted in both cases, with the message
// stored in the error under KTAppEventsReasonKey.
void KTAppEvents::logAndNotify(const std::string& message, bool allowLogAsDeveloperError) {
    const platform::Error error(kKTSDKPrefix, KTErrorAppEventsFlushFailed,
                                platform::Value::Dictionary{{KTAppEventsReasonKey(), message}});
    const bool asDeveloperError =
        allowLogAsDeveloperError && KTSettings::isLoggingBehaviorEnabled(KTLoggingBehaviorDeveloperErrors);
    KTLogger::singleShotLogEntry(asDeveloperError ? KTLoggingBehaviorDeveloperErrors : KTLoggingBehaviorAppEvents,
                                 message);
    // Errors are values here: the notification carries it as its user information.
    platform::NotificationCenter::defaultCenter()->postNotification(KTAppEventsLoggingResultNotification(), nullptr,
                                                                    KTErrorUtility::encodeError(error));
}

// Whole seconds, rounded to the nearest: 1000.5 gives 1001.
std::int64_t KTAppEvents::unixTimeNow() { return std::llround(KTUtility::now().timeIntervalSince1970()); }

std::string KTAppEvents::flushReasonToString(int reason) {
    switch (reason) {
        case KTAppEventsFlushReasonExplicit: return "Explicit";
        case KTAppEventsFlushReasonTimer: return "Timer";
        case KTAppEventsFlushReasonSessionChange: return "SessionChange";
        case KTAppEventsFlushReasonPersistedEvents: return "PersistedEvents";
        case KTAppEventsFlushReasonEventThreshold: return "EventCountThreshold";
        case KTAppEventsFlushReasonEagerlyFlushingEvent: return "EagerlyFlushingEvent";
        default: return "Unknown";
    }
}

// A session from here can be made on whichever thread logs the event and is then posted from the
// main queue, so its tie to a thread is cleared. The result is autoreleased: a caller that needs
// it longer must hold a reference, as sessionToSendRequestTo does in its maps.
KTSession* KTAppEvents::unaffinitizedSessionFromToken(KTSessionTokenCachingStrategy* tokenCachingStrategy,
                                                      const std::string& appID) {
    KTSession* session = platform::makeAutoreleased<KTSession>([&](KTSession& s) {
        return s.initWithAppID(appID, std::vector<std::string>{}, std::nullopt, tokenCachingStrategy);
    });
    if (session) session->clearAffinitizedThread();
    return session;
}

// Instance side.

bool KTAppEvents::init() {
    // Both timers and the notifications belong to the main run loop, whichever
    // thread made the object; they hold no count of it (stop() ends them).
    _flushTimer = platform::Timer::timer(kFlushInterval, true, [this](platform::Timer*) { flushTimerFired(); });
    // When this timer fires, the attribution status returns to Unknown, which makes the next flush
    // fetch the app settings again.
    _attributionIDRecheckTimer = platform::Timer::timer(kAttributionIDRecheckInterval, true,
                                                        [this](platform::Timer*) { attributionIDRecheckTimerFired(); });
    platform::RunLoop::main()->addTimer(_flushTimer);
    platform::RunLoop::main()->addTimer(_attributionIDRecheckTimer);
    auto* center = platform::NotificationCenter::defaultCenter();
    // The callbacks capture a bare this, so each token is kept for stop() to remove before the
    // object goes away.
    _observers.push_back(center->addObserver(platform::kApplicationWillResignActiveNotification, nullptr, nullptr,
                                             [this](platform::Notification*) { applicationMovingFromActiveState(); }));
    _observers.push_back(center->addObserver(platform::kApplicationWillTerminateNotification, nullptr, nullptr,
                                             [this](platform::Notification*) { applicationTerminating(); }));
    _observers.push_back(center->addObserver(platform::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                                             [this](platform::Notification*) { applicationDidBecomeActive(); }));
    return true;
}

KTAppEvents::~KTAppEvents() { stop(); }

// Runs a second time from the destructor after resetSingleton. By then the observer list is empty
// and the timers are merely invalidated again.
void KTAppEvents::stop() {
    if (_flushTimer) _flushTimer->invalidate();
    if (_attributionIDRecheckTimer) _attributionIDRecheckTimer->invalidate();
    for (const auto& token : _observers) platform::NotificationCenter::defaultCenter()->removeObserver(token);
    _observers.clear();
}

// Callers here wrap the result in a Ref of their own, because an event logged to another session
// can replace the stored one while they work.
KTSession* KTAppEvents::lastSessionLoggedTo() const {
    std::lock_guard lock(_lock);
    return _lastSessionLoggedTo.get();
}

// The pattern is compiled on first use and accepted identifiers are remembered, so a repeated
// event name costs a set lookup; rejected ones are matched again each time. "level-1 done" passes,
// while "-level" and " level" fail on their first character. The lock covers both the pattern and
// the set.
bool KTAppEvents::regexValidateIdentifier(const std::string& identifier) {
    std::lock_guard lock(_lock);
    if (!_eventNameRegex) _eventNameRegex.emplace("^[0-9a-zA-Z_]+[0-9a-zA-Z _-]*$");
    if (_validatedIdentifiers.count(identifier)) return true;
    if (!std::regex_match(identifier, *_eventNameRegex)) return false;
    _validatedIdentifiers.insert(identifier);
    return true;
}

bool KTAppEvents::validateIdentifier(const std::optional<std::string>& identifier) {
    if (identifier) {
        // Length is counted in UTF-16 units rather than bytes and checked first, so an empty or
        // overlong identifier never reaches the pattern. A missing identifier is reported as
        // "(null)".
        const std::size_t length = platform::utf16Length(*identifier);
        if (length >= 1 && length <= kMaxIdentifierLength && regexValidateIdentifier(*identifier)) return true;
    }
    logAndNotify(
        platform::format("Invalid identifier: '%s'.  Must be between 1 and %d characters, and must be "
                         "contain only alphanumerics, _, - or spaces, starting with alphanumeric or _.",
                         identifier ? identifier->c_str() : "(null)", static_cast<int>(kMaxIdentifierLength)));
    return false;
}

// Validates, picks the session, builds the event and buffers it, then decides whether a flush is
// due. The work up to the finished dictionary is done without holding _lock across it; from there
// to the end the lock is held, so that the session change, the buffering and the merge of
// persisted events form one step for other logging threads.
void KTAppEvents::instanceLogEvent(const std::string& eventName, std::optional<double> valueToSum,
                                   const std::optional<Parameters>& parameters, bool isImplicitlyLogged,
                                   KTSession* session) {
    // Before the settings have been fetched, implicit events are accepted, since the answer is not
    // known yet. The flush passes the fetched flag to the encoder, which can still leave them out.
    if (isImplicitlyLogged && haveFetchedAppSettings() && !appSupportsImplicitLogging()) return;

    // Checking goes on after the first failure so that each bad key or value is reported in the
    // same call. A single failure drops the whole event.
    bool failed = !validateIdentifier(eventName);
    if (parameters) {
        for (const auto& [key, value] : *parameters) {
            if (!validateIdentifier(key)) failed = true;
            if (!value.isString() && !value.isNumber()) {
                logAndNotify(
                    platform::format("The values in the parameters dictionary must be NSStrings or "
                                     "NSNumbers, '%s' is not.",
                                     describe(value).c_str()));
                failed = true;
            }
        }
    }
    if (failed) return;

    platform::Ref<KTSession> target;
    try {
        target = sessionToSendRequestTo(session);
    } catch (const platform::Exception& e) {
        // No session can be made (no app id): the event cannot go anywhere.
        logAndNotify(e.reason());
        return;
    }
    if (!target) return;

    // Works on a copy, and the reserved keys are set after the caller's parameters, so they win
    // over entries of the same name. An event "level_up" with value 3 becomes _eventName
    // "level_up", _logTime in seconds and _valueToSum 3.
    Parameters event = parameters.value_or(Parameters{});
    event["_eventName"] = eventName;
    event["_logTime"] = unixTimeNow();
    if (valueToSum) event["_valueToSum"] = *valueToSum;
    if (isImplicitlyLogged) event["_implicitlyLogged"] = "1";

    std::lock_guard lock(_lock);
    if (auto version = KTSettings::appVersion()) event["_appVersion"] = *version;
    if (!_lastSessionLoggedTo) _lastSessionLoggedTo = target;
    // Events of the previous session are sent under that session. The queued flush holds its own
    // reference, so replacing the stored session right after it is harmless to that flush.
    if (_lastSessionLoggedTo.get() != target.get()) {
        flush(KTAppEventsFlushReasonSessionChange, _lastSessionLoggedTo);
        _lastSessionLoggedTo = target;
    }
    KTSessionAppEventsState* state = target->appEventsState();
    state->addEvent(event, isImplicitlyLogged);
    if (!isImplicitlyLogged)
        KTLogger::singleShotLogEntry(
            KTLoggingBehaviorAppEvents,
            platform::format("KTAppEvents: Recording event @ %lld: %s", static_cast<long long>(unixTimeNow()),
                             describe(platform::Value(event)).c_str()));
    bool eventsRetrieved = false;
    // The flag is set when the app becomes active before an event has been logged to a session.
    // The first event after that supplies the state to merge the file into.
    if (haveOutstandingPersistedData()) {
        eventsRetrieved = updateAppEventsStateWithPersistedData(target);
        setHaveOutstandingPersistedData(false);
    }
    if (instanceFlushBehavior() == KTAppEventsFlushBehaviorExplicitOnly) return;
    // The comparison is strict: a count equal to the threshold still waits, and one more event
    // starts the flush. Events merged from the file start one even when the count is small.
    if (state->getAccumulatedEventCount() > kEventCountThreshold)
        flush(KTAppEventsFlushReasonEventThreshold, target);
    else if (eventsRetrieved)
        flush(KTAppEventsFlushReasonPersistedEvents, target);
}

// Prefers the given or active session if it has a token. Failing that, it uses a session kept per
// app ID: one built on the client token if the settings have one, else an anonymous one. A session
// with neither token nor app ID is returned as it is, since there is nothing to build a substitute
// from.
KTSession* KTAppEvents::sessionToSendRequestTo(KTSession* session) {
    KTSession* chosen = session ? session : KTSession::activeSession();
    if (chosen->accessToken()) return chosen;
    const std::string appID = chosen->appID();
    if (appID.empty()) return chosen;
    std::lock_guard lock(_lock);
    if (auto clientToken = KTSettings::clientToken()) {
        // The reference points into the map, so filling it stores the session for later calls.
        // Returning the same object each time matters, because the session-change check and
        // doesSessionHaveUserToken compare pointers.
        platform::Ref<KTSession>& stored = _appAuthSessions[appID];
        if (!stored) {
            auto cache = platform::make<KTSessionManualTokenCachingStrategy>(
                [](KTSessionManualTokenCachingStrategy& c) { return c.init(); });
            // App ID "123" and client token "abc" give the access token "123|abc".
            cache->setAccessToken(appID + "|" + *clientToken);
            // 3.1536e8 seconds are 3650 days of 86400 seconds, so the token is dated to expire
            // about ten years ahead.
            cache->setExpirationDate(platform::Date(KTUtility::now().timeIntervalSince1970() + 3.1536e8));
            stored = unaffinitizedSessionFromToken(cache, appID);
        }
        return stored;
    }
    platform::Ref<KTSession>& stored = _anonymousSessions[appID];
    if (!stored) stored = unaffinitizedSessionFromToken(KTSessionTokenCachingStrategy::nullCacheInstance(), appID);
    return stored;
}

// Decided by identity, without looking at the token: a session counts as the user's unless it is
// one of those sessionToSendRequestTo made for an app.
bool KTAppEvents::doesSessionHaveUserToken(KTSession* session) {
    std::lock_guard lock(_lock);
    auto appAuth = _appAuthSessions.find(session->appID());
    if (appAuth != _appAuthSessions.end() && appAuth->second.get() == session) return false;
    for (const auto& [appID, anonymous] : _anonymousSessions)
        if (anonymous.get() == session) return false;
    return true;
}

// The attribution ID is added only when the fetched settings allow it; the advertiser ID does not
// depend on that status.
void KTAppEvents::appendAttributionAndAdvertiserIDs(Parameters& parameters, KTSession*) {
    if (appSupportsAttributionStatus() == KTAttributionStatus::Supported)
        if (auto attribution = KTUtility::attributionID()) parameters["attribution"] = *attribution;
    if (auto advertiser = KTUtility::advertiserID()) parameters["advertiser_id"] = *advertiser;
    KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(parameters);
}

void KTAppEvents::instanceFlush(KTAppEventsFlushReason reason) {
    std::lock_guard lock(_lock);
    if (_lastSessionLoggedTo) flush(reason, _lastSessionLoggedTo);
}

// Only queues the work, so it may be called with _lock held. The captured references keep this
// object and the session alive until the block has run.
void KTAppEvents::flush(KTAppEventsFlushReason reason, KTSession* session) {
    platform::Ref<KTAppEvents> self(this);
    platform::Ref<KTSession> keep(session);
    platform::DispatchQueue::main()->async([self, keep, reason] { self->flushOnMainQueue(reason, keep); });
}

// The count rises with each post that ends without a usable answer. It returns to 0 on an accepted
// or refused post, on an explicit flush, and on activation.
bool KTAppEvents::mayFlushAutomatically(KTSession* session) const {
    return session->appEventsState()->numFailedPosts() < kMaxFailedPosts;
}

// Runs in up to two passes: if the attribution status is unknown, the first pass fetches the app
// settings and their arrival calls the method again with the same reason. The pass that follows
// gathers the batch, encodes it and starts the post.
void KTAppEvents::flushOnMainQueue(KTAppEventsFlushReason reason, KTSession* session) {
    ensureOnMainThread();
    KTSessionAppEventsState* state = session->appEventsState();
    // A flush arriving during a post or a settings fetch is dropped, not queued. Its events stay
    // buffered for a later flush. As this comes before the reset below, an explicit flush during a
    // post leaves the failure count alone.
    if (state->requestInFlight() || appSupportsAttributionStatus() == KTAttributionStatus::FetchInProgress) return;
    if (reason == KTAppEventsFlushReasonExplicit) state->setNumFailedPosts(0);
    if (!mayFlushAutomatically(session)) {
        logAppEvents(
            platform::format("KTAppEvents: Flushing skipped - the last %d posts failed; the events wait "
                             "for an explicit flush or the next activation.",
                             kMaxFailedPosts));
        return;
    }
    if (appSupportsAttributionStatus() == KTAttributionStatus::Unknown) {
        // Marks the fetch as running, so that further flushes return above instead of starting
        // another one.
        _appSupportsAttributionStatus.store(KTAttributionStatus::FetchInProgress);
        platform::Ref<KTAppEvents> self(this);
        platform::Ref<KTSession> keep(session);
        KTUtility::fetchAppSettings(
            session->appID(),
            [self, keep, reason](KTFetchedAppSettings* settings, const std::optional<platform::Error>& error) {
                ensureOnMainThread();
                // A failed fetch is stored as NotSupported, so the events still go out, without
                // the attribution ID. A final status must be stored before the second call, which
                // would otherwise return at its first check.
                self->_appSupportsAttributionStatus.store(settings && !error && settings->supportsAttribution()
                                                              ? KTAttributionStatus::Supported
                                                              : KTAttributionStatus::NotSupported);
                self->_appSupportsImplicitLogging.store(settings && settings->supportsImplicitSdkLogging());
                // Set after the implicit-logging flag, because instanceLogEvent tests this one
                // first and then relies on the other.
                self->_haveFetchedAppSettings.store(true);
                self->flushOnMainQueue(reason, keep);
            });
        return;
    }

    std::optional<std::string> json;
    std::uint64_t skipped = 0;
    std::size_t count = 0;
    platform::Value::Array inFlightEvents;
    {
        std::lock_guard lock(state->lock());
        auto& inFlight = state->inFlightEvents();
        auto& accumulated = state->accumulatedEvents();
        // The in-flight list may still hold a batch whose post failed. With 3 such events and 2
        // new ones, the next post covers 5, oldest first.
        inFlight.insert(inFlight.end(), accumulated.begin(), accumulated.end());
        accumulated.clear();
        if (inFlight.empty()) return;
        // Encoded under the same lock as the count and the copy, so that the posted text, the
        // logged number and the logged events describe one batch.
        json = state->jsonEncodeInFlightEvents(appSupportsImplicitLogging());
        skipped = state->numSkippedEventsDueToFullBuffer();
        count = inFlight.size();
        inFlightEvents = inFlight;
    }
    if (!json) {
        logAppEvents("KTAppEvents: Flushing skipped - no events after removing implicitly logged ones.\n");
        return;
    }

    Parameters parameters{{"event", "CUSTOM_APP_EVENTS"}};
    if (skipped != 0) parameters["num_skipped_events"] = std::to_string(skipped);
    appendAttributionAndAdvertiserIDs(parameters, session);

    std::optional<std::string> loggingEntry;
    // Composed before the post, while the batch is at hand, and only if it will be logged. The
    // completion prints it together with the result, or "(null)" in its place.
    if (KTSettings::isLoggingBehaviorEnabled(KTLoggingBehaviorAppEvents)) {
        platform::Value::Array events;
        for (const platform::Value& element : inFlightEvents) events.push_back(element["event"]);
        loggingEntry = platform::format(
            "KTAppEvents: Flushed @ %lld, %lu events due to '%s' - %s\nEvents: %s",
            static_cast<long long>(unixTimeNow()), static_cast<unsigned long>(count),
            flushReasonToString(reason).c_str(), describe(platform::Value(parameters)).c_str(),
            KTUtility::simpleJSONEncode(platform::Value(events), nullptr, 1).value_or("(null)").c_str());
    }

    KTRequestParameters requestParameters;
    for (const auto& [key, value] : parameters) requestParameters[key] = KTRequestParameter(value);
    requestParameters["custom_events_file"] = KTRequestParameter(platform::dataFromString(*json));
    platform::Ref<KTRequest> request = platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(session, session->appID() + "/activities", requestParameters, std::string("POST"));
    });
    request->setCanCloseSessionOnError(false);
    // Set before the start, so that the completion's reset comes after it even if the completion
    // runs at once. While it is set, persisted events are merged into the accumulated list and the
    // in-flight list belongs to this post.
    state->setRequestInFlight(true);
    platform::Ref<KTAppEvents> self(this);
    platform::Ref<KTSession> keep(session);
    request->startWithCompletionHandler([self, keep, loggingEntry](KTRequestConnection*, const KTGraphValue&,
                                                                   const std::optional<platform::Error>& error) {
        self->handleActivitiesPostCompletion(error, loggingEntry, keep);
    });
}

void KTAppEvents::handleActivitiesPostCompletion(const std::optional<platform::Error>& error,
                                                 const std::optional<std::string>& loggingEntry, KTSession* session) {
    ensureOnMainThread();
    enum { Success, ServerError, NoConnectivity } result = Success;
    if (error) {
        const platform::Value& status = error->detail(KTErrorHTTPStatusCodeKey);
        // Only status 400 counts as the server refusing the batch, which is then dropped, as
        // sending it again would bring the same answer. A 500, or an error without a status,
        // counts as no connectivity and the batch is kept.
        result = status.isNumber() && status.intValue() == 400 ? ServerError : NoConnectivity;
    }
    KTSessionAppEventsState* state = session->appEventsState();
    bool allImplicit = true;
    {
        std::lock_guard lock(state->lock());
        if (result != NoConnectivity) {
            // Has to run before the in-flight events are cleared. The result decides whether a
            // refusal may be logged as a developer error: it may not if every event in the batch
            // was logged implicitly.
            for (const platform::Value& element : state->inFlightEvents())
                if (!element["isImplicit"].boolValue()) allImplicit = false;
            state->clearInFlightAndStats();
            state->setNumFailedPosts(0);
        } else {
            // Kept for the next flush; counted so that a server that keeps
            // failing stops being posted to on the client's own initiative.
            state->setNumFailedPosts(state->numFailedPosts() + 1);
        }
        // Reset for each of the three results; left set, it would make every later flush return at
        // its first check.
        state->setRequestInFlight(false);
    }
    std::string resultText = "Success";
    if (result == NoConnectivity) resultText = "No Connectivity";
    if (result == ServerError) {
        resultText = "Server Error - " + error->description();
        logAndNotify(error->description(), !allImplicit);
    }
    logAppEvents(
        platform::format("%s\nFlush Result : %s", loggingEntry.value_or("(null)").c_str(), resultText.c_str()));
}

// In-flight events count too, so a batch left over from a failed post is tried again even when
// nothing new was logged. If that post is still running, the queued flush simply returns.
void KTAppEvents::flushTimerFired() {
    std::lock_guard lock(_lock);
    if (instanceFlushBehavior() == KTAppEventsFlushBehaviorExplicitOnly || !_lastSessionLoggedTo) return;
    KTSessionAppEventsState* state = _lastSessionLoggedTo->appEventsState();
    bool hasEvents;
    {
        std::lock_guard stateLock(state->lock());
        hasEvents = !state->inFlightEvents().empty() || !state->accumulatedEvents().empty();
    }
    if (hasEvents) flush(KTAppEventsFlushReasonTimer, _lastSessionLoggedTo);
}

// The implicit-logging answer and the fetched flag keep their last values, so logging goes on
// under the old settings until the next fetch.
void KTAppEvents::attributionIDRecheckTimerFired() {
    _appSupportsAttributionStatus.store(KTAttributionStatus::Unknown);
}

// Despite the name, this writes during a post as well, but then only the accumulated events.
// Writing the in-flight ones too would send them twice if the post succeeds and the file is merged
// later.
void KTAppEvents::persistDataIfNotInFlight() {
    ensureOnMainThread();
    platform::Ref<KTSession> last(lastSessionLoggedTo());
    if (!last) return;
    KTSessionAppEventsState* state = last->appEventsState();
    persistAppEventsData(state, !state->requestInFlight());
}

void KTAppEvents::applicationMovingFromActiveState() { persistDataIfNotInFlight(); }
void KTAppEvents::applicationTerminating() { persistDataIfNotInFlight(); }

void KTAppEvents::applicationDidBecomeActive() {
    ensureOnMainThread();
    platform::Ref<KTSession> last(lastSessionLoggedTo());
    // Without a session there is no state to merge into, so the file stays where it is and
    // instanceLogEvent merges it with the next event.
    if (!last) {
        setHaveOutstandingPersistedData(true);
        return;
    }
    // A new activation gives a failing server another chance.
    last->appEventsState()->setNumFailedPosts(0);
    const bool gotEvents = updateAppEventsStateWithPersistedData(last);
    if (gotEvents && instanceFlushBehavior() != KTAppEventsFlushBehaviorExplicitOnly)
        flush(KTAppEventsFlushReasonPersistedEvents, last);
}

bool KTAppEvents::updateAppEventsStateWithPersistedData(KTSession* session) {
    return updateAppEventsStateWithPersistedData(session->appEventsState());
}

// Builds the request but does not start it; that is left to the caller. Returns null when tracking
// is disallowed, data use is limited or the restricted treatment is 1, and also when a session
// without a user token has no device identifier to send.
KTRequest* KTAppEvents::instanceCustomAudienceThirdPartyIDRequest(KTSession* session) {
    if (KTUtility::advertisingTrackingStatus() == KTAdvertisingTrackingDisallowed ||
        KTSettings::limitEventAndDataUsage() || KTSettings::restrictedTreatment() == 1)
        return nullptr;
    platform::Ref<KTSession> target(sessionToSendRequestTo(session));
    std::optional<KTRequestParameters> parameters;
    // A user's session is identified by its token and sends no "udid". For the app's own sessions
    // the advertiser ID is preferred, with the attribution ID as the fallback.
    if (!doesSessionHaveUserToken(target)) {
        std::optional<std::string> udid = KTUtility::advertiserID();
        if (!udid) udid = KTUtility::attributionID();
        if (!udid) return nullptr;
        parameters = KTRequestParameters{{"udid", *udid}};
    }
    // The request is autoreleased, so a caller that keeps it beyond the current pool must hold a
    // reference. For app ID "123" the path is "123/custom_audience_third_party_id".
    KTRequest* request = platform::makeAutoreleased<KTRequest>([&](KTRequest& r) {
        return r.initWithSession(target, target->appID() + "/custom_audience_third_party_id", parameters,
                                 std::string("GET"));
    });
    if (request) request->setCanCloseSessionOnError(false);
    return request;
}
