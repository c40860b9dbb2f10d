#include "social/session/KTSessionAppEventsState.h"

#include "social/core/KTUtility.h"

void KTSessionAppEventsState::addEvent(const platform::Value::Dictionary& event, bool isImplicit) {
    std::lock_guard guard(_lock);
    if (_accumulatedEvents.size() + _inFlightEvents.size() >= kMaxEvents) {
        ++_numSkippedEventsDueToFullBuffer;
        return;
    }
    // Built in place: moving a dictionary Value out of a braced list makes
    // GCC 12 at -O3 take the variant's other alternatives for uninitialized
    // (a false -Wmaybe-uninitialized inside the inlined move).
    platform::Value::Dictionary entry;
    entry.emplace("event", event);
    entry.emplace("isImplicit", isImplicit);
    _accumulatedEvents.emplace_back(std::move(entry));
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
