/*
 * Buffers app events, pairing each with its implicit flag, and counts the ones turned away when
 * the buffer is full. New events gather in one list; a second list holds those in flight, which
 * are encoded as JSON and later cleared together with the count.
 */
#include "social/core/KTSessionAppEventsState.h"

#include "social/core/KTUtility.h"

void KTSessionAppEventsState::addEvent(const platform::Value::Dictionary& event, bool isImplicit) {
    std::lock_guard guard(_lock);
    // Events in flight still take up room, so an unfinished send leaves less space for new ones.
    if (_accumulatedEvents.size() + _inFlightEvents.size() >= kMaxEvents) {
        ++_numSkippedEventsDueToFullBuffer;
        return;
    }
    _accumulatedEvents.push_back(platform::Value::Dictionary{{"event", event}, {"isImplicit", isImplicit}});
}

std::size_t KTSessionAppEventsState::getAccumulatedEventCount() {
    std::lock_guard guard(_lock);
    return _accumulatedEvents.size();
}

void KTSessionAppEventsState::clearInFlightAndStats() {
    std::lock_guard guard(_lock);
    _inFlightEvents.clear();
    _numSkippedEventsDueToFullBuffer = 0;
}

std::optional<std::string> KTSessionAppEventsState::jsonEncodeInFlightEvents(bool includeImplicitEvents) {
    platform::Value::Array events;
    for (const platform::Value& element : _inFlightEvents) {
        if (!includeImplicitEvents && element["isImplicit"].boolValue()) continue;
        events.push_back(element["event"]);
    }
    if (events.empty()) return std::nullopt;
    return KTUtility::simpleJSONEncode(platform::Value(std::move(events)));
}
