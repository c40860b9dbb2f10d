// The buffer of app events logged to one session: the events not yet sent
// (accumulated) apart from those handed to the post under way (in flight),
// capped together at 1000, with a count of the events refused because the
// buffer was full.
//
//   state->addEvent(event, false);
//   {
//       std::lock_guard lock(state->lock());
//       ... move state->accumulatedEvents() into state->inFlightEvents() ...
//       std::optional<std::string> body = state->jsonEncodeInFlightEvents(true);
//   }
//
// Each element of both lists is the dictionary {"event": <event>,
// "isImplicit": <bool>}. The lists may only be touched while holding lock(),
// a recursive lock that the flush, persist and merge steps take around their
// moves; requestInFlight and the skipped count may be read at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KTSessionAppEventsState : public platform::Object {
public:
    static constexpr std::size_t kMaxEvents = 1000;

    // Appends the event unless accumulated and in-flight events number 1000
    // already; a refused event is counted as skipped.
    void addEvent(const platform::Value::Dictionary& event, bool isImplicit);
    std::size_t getAccumulatedEventCount();
    // Empties the in-flight events and sets the skipped count to 0.
    void clearInFlightAndStats();
    // The JSON text of the in-flight events' "event" dictionaries in order,
    // without the implicit ones unless asked; nothing when none are left.
    // The caller holds lock().
    std::optional<std::string> jsonEncodeInFlightEvents(bool includeImplicitEvents);

    std::recursive_mutex& lock() { return _lock; }
    // Under lock() only.
    platform::Value::Array& accumulatedEvents() { return _accumulatedEvents; }
    platform::Value::Array& inFlightEvents() { return _inFlightEvents; }

    bool requestInFlight() const { return _requestInFlight.load(); }
    void setRequestInFlight(bool inFlight) { _requestInFlight.store(inFlight); }
    std::uint64_t numSkippedEventsDueToFullBuffer() const { return _numSkippedEventsDueToFullBuffer.load(); }
    void setNumSkippedEventsDueToFullBuffer(std::uint64_t count) { _numSkippedEventsDueToFullBuffer.store(count); }
    // Posts of these events that failed in a row (other than by refusal);
    // the app events stop sending on their own after a few.
    int numFailedPosts() const { return _numFailedPosts.load(); }
    void setNumFailedPosts(int count) { _numFailedPosts.store(count); }

private:
    std::atomic<bool> _requestInFlight{false};
    platform::Value::Array _accumulatedEvents;
    platform::Value::Array _inFlightEvents;
    std::atomic<std::uint64_t> _numSkippedEventsDueToFullBuffer{0};
    std::atomic<int> _numFailedPosts{0};
    std::recursive_mutex _lock;
};
