// Where the hit machinery reads the time and schedules its timers: the
// system clock (wall-clock dates, run-loop timers) in the program, a virtual
// clock in tests, so that a test can step through a 120-second dispatch cycle
// or four hours of retries without waiting for them.
//
//   platform::Ref<TAGDispatchClock> clock = TAGDispatchClock::systemClock();
//   auto timer = clock->schedule(120, TAGDispatchClock::Repeat::Yes, [] { dispatch(); });  // on this thread's run loop
//   timer->cancel();
//
//   auto virtualClock = platform::make<TAGVirtualDispatchClock>();
//   virtualClock->advance(120);   // the timers that came due run on their run loops
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"

class TAGDispatchClock : public platform::Object {
public:
    enum class Repeat { No, Yes };

    // A scheduled block; cancel() is safe from any thread, and a cancelled
    // block never runs again.
    class Scheduled : public platform::Object {
    public:
        virtual void cancel() = 0;
        // The repeat interval; 0 for a block that runs once.
        virtual double interval() const = 0;
    };

    // The process's system clock.
    static platform::Ref<TAGDispatchClock> systemClock();

    virtual platform::Date now() = 0;
    // Runs `block` on the calling thread's run loop `seconds` from now, and
    // then every `seconds` when it repeats.
    virtual platform::Ref<Scheduled> schedule(double seconds, Repeat repeat, std::function<void()> block) = 0;
};

// A clock that stands still until advanced. It starts at the wall-clock time
// of its creation.
class TAGVirtualDispatchClock : public TAGDispatchClock {
public:
    TAGVirtualDispatchClock();

    platform::Date now() override;
    platform::Ref<Scheduled> schedule(double seconds, Repeat repeat, std::function<void()> block) override;

    // Moves the time on and posts every block that came due to its run loop,
    // in order of due time. A repeating block that fell behind runs once and
    // keeps to its grid, as run-loop timers do.
    void advance(double seconds);
    // Blocks scheduled and not cancelled (repeating, or not run yet).
    std::size_t pendingCount();

private:
    struct Entry;
    std::mutex _mutex;
    double _now;
    std::uint64_t _nextOrder = 0;
    std::vector<platform::Ref<Entry>> _entries;
};
