/*
 * Carries a session's unsent events through a file and back. On the way out, persistAppEventsData
 * copies the buffer under the state's lock, empties it, and writes the file after releasing the
 * lock; a failure puts the copy back. On the way in, updateAppEventsStateWithPersistedData reads
 * the file, removes it and merges what it held into the in-flight events and the skipped count.
 * Both directions share persistenceFilePath, and eventsOf decides which elements read back count
 * as events.
 */
#include "social/core/KTAppEvents.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UTF16.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSessionAppEventsState.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"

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
    platform::Value::Array events;
    for (const platform::Value& element : persisted["events"].arrayValue())
        if (element.isDictionary() && element["event"].isDictionary()) events.push_back(element);
    return events;
}

}  // namespace

std::string KTAppEvents::persistenceFilePath() {
    std::string prefix = kKTSDKPrefix;
    std::replace(prefix.begin(), prefix.end(), '.', '-');
    return platform::Sandbox::documentsDirectory() + "/" + prefix + "-AppEventsPersistedEvents.json";
}

void KTAppEvents::ensureOnMainThread() {
    if (!platform::Thread::isMainThread())
        KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational,
                                     "*** This method expected to be called on the main thread.");
}

void KTAppEvents::persistAppEventsData(KTSessionAppEventsState* state) {
    ensureOnMainThread();
    platform::Value::Array events;
    std::uint64_t skipped = 0;
    std::optional<std::string> text;
    {
        // Held only while the buffer is read and changed, so that the file is written without
        // blocking other threads that use the state.
        std::lock_guard lock(state->lock());
        auto& inFlight = state->inFlightEvents();
        auto& accumulated = state->accumulatedEvents();
        // Accumulated events go behind those already in flight: with a in flight and b, c
        // accumulated, the file holds a, b, c.
        inFlight.insert(inFlight.end(), accumulated.begin(), accumulated.end());
        accumulated.clear();
        logAppEvents(
            platform::format("KTAppEvents Persist: Writing %lu events", static_cast<unsigned long>(inFlight.size())));
        // Leaves an earlier file and the skipped count as they are, since a count alone is not
        // written.
        if (inFlight.empty()) return;
        events = inFlight;
        skipped = state->numSkippedEventsDueToFullBuffer();
        // Encoded before the buffer is cleared. A failed encoding leaves text empty and takes the
        // same way back as a failed write.
        text = KTUtility::simpleJSONEncode(
            platform::Value::Dictionary{{"numSkipped", static_cast<std::int64_t>(skipped)}, {"events", events}});
        // The events and the skipped count must have been copied by now, because the failure path
        // below restores the buffer from those copies.
        state->clearInFlightAndStats();
    }
    if (text && platform::writeFile(persistenceFilePath(), platform::dataFromString(asciiJSON(*text)))) return;
    // Not written: the events go back to the buffer rather than being lost.
    logAppEvents("KTAppEvents Persist: Could not write " + persistenceFilePath());
    // The lock was released for the write, so the buffer may have changed since. The old events
    // therefore go in front of newer ones, and the old count is added to the current one instead
    // of replacing it.
    std::lock_guard lock(state->lock());
    auto& inFlight = state->inFlightEvents();
    inFlight.insert(inFlight.begin(), events.begin(), events.end());
    state->setNumSkippedEventsDueToFullBuffer(state->numSkippedEventsDueToFullBuffer() + skipped);
}

std::optional<platform::Value> KTAppEvents::retrievePersistedAppEventData() {
    std::optional<platform::Value> persisted;
    if (std::optional<platform::Data> bytes = platform::readFile(persistenceFilePath())) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A UTF-8 byte order mark is not part of the JSON text, so it is cut off before decoding.
        // A file shorter than three bytes simply does not match.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        persisted = KTUtility::simpleJSONDecode(std::string(text));
    }
    // Valid JSON can also be an array or a number; callers look up keys in the result, so anything
    // but an object counts as nothing read.
    if (persisted && !persisted->isDictionary()) persisted.reset();
    // Counts only the well-formed events, but the returned object still holds every element. A
    // caller has to filter it through eventsOf itself.
    logAppEvents(platform::format("KTAppEvents Persist: Read %lu events",
                                  static_cast<unsigned long>(persisted ? eventsOf(*persisted).size() : 0)));
    return persisted;
}

void KTAppEvents::clearPersistedAppEventData() {
    logAppEvents("KTAppEvents Persist: Clearing");
    // With an error code, remove does not throw when the deletion fails, and a file that is not
    // there is no error.
    std::error_code ignored;
    std::filesystem::remove(persistenceFilePath(), ignored);
}

bool KTAppEvents::updateAppEventsStateWithPersistedData(KTSessionAppEventsState* state) {
    std::optional<platform::Value> persisted = retrievePersistedAppEventData();
    if (!persisted) return false;
    // Removed as soon as it is read, so that a second activation does not bring the same events in
    // again.
    clearPersistedAppEventData();
    const platform::Value::Array events = eventsOf(*persisted);
    const std::int64_t skipped = (*persisted)["numSkipped"].integerValue();
    std::lock_guard lock(state->lock());
    // Added to what the state has already counted: 3 there and 2 in the file make 5. A zero or
    // negative number from a damaged file changes nothing.
    if (skipped > 0) state->setNumSkippedEventsDueToFullBuffer(state->numSkippedEventsDueToFullBuffer() + skipped);
    auto& inFlight = state->inFlightEvents();
    inFlight.insert(inFlight.end(), events.begin(), events.end());
    // A file with a skipped count but no usable event still updates the count above, yet answers
    // false.
    return !events.empty();
}

// ---- logging and flushing ----

std::string KTAppEventsReasonKey() { return std::string(kKTSDKPrefix) + ":AppEventsReasonKey"; }
std::string KTAppEventsLoggingResultNotification() {
    return std::string(kKTSDKPrefix) + ":KTAppEventsLoggingResultNotification";
}

// The short forms pass nullopt for a missing value or missing parameters and null for the session.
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
void KTAppEvents::logEvent(const std::string&, std::optional<double>, const std::optional<Parameters>&, KTSession*) {}
void KTAppEvents::logImplicitEvent(const std::string&, std::optional<double>, const std::optional<Parameters>&,
                                   KTSession*) {}
void KTAppEvents::activateApp() {}
