/*
 * Provides the time and timers in two forms: straight from the platform's wall clock and timers,
 * or from a clock that moves only in advance(). The virtual clock keeps its time and its list of
 * entries under one mutex. advance() moves the time, picks the entries that came due and posts
 * them to the run loop each was scheduled from, so a block runs there and not as part of the time
 * step. The cancelled flag is read once more just before a block runs.
 */
#include "tagmanager/hits/TAGDispatchClock.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/foundation/Timer.h"

namespace {

class TimerScheduled : public TAGDispatchClock::Scheduled {
public:
    explicit TimerScheduled(platform::Ref<platform::Timer> timer) : _timer(std::move(timer)) {}
    void cancel() override { _timer->invalidate(); }
    double interval() const override { return _timer->timeInterval(); }

private:
    platform::Ref<platform::Timer> _timer;
};

class SystemClock : public TAGDispatchClock {
public:
    platform::Date now() override { return platform::Date::now(); }
    platform::Ref<Scheduled> schedule(double seconds, Repeat repeat, std::function<void()> block) override {
        platform::Ref<platform::Timer> timer(platform::Timer::scheduledTimer(
            seconds, repeat == Repeat::Yes, [block = std::move(block)](platform::Timer*) { block(); }));
        return platform::make<TimerScheduled>(std::move(timer));
    }
};

}  // namespace

platform::Ref<TAGDispatchClock> TAGDispatchClock::systemClock() {
    static platform::SharedInstance<SystemClock> shared;
    return platform::Ref<TAGDispatchClock>(shared.get());
}

// --- TAGVirtualDispatchClock -------------------------------------------------------------------

struct TAGVirtualDispatchClock::Entry : TAGDispatchClock::Scheduled {
    // The run loop is fixed when the entry is made, because advance() may be called from a thread
    // other than the one that scheduled the block.
    Entry(double due, double every, std::function<void()> work, platform::RunLoop* loop, std::uint64_t order)
        : dueAt(due), repeatEvery(every), block(std::move(work)), runLoop(loop), order(order) {}
    void cancel() override { cancelled.store(true); }
    double interval() const override { return repeatEvery; }

    double dueAt;  // guarded by the clock's mutex
    // Also tells the two kinds of entry apart: 0 marks a block that runs once.
    const double repeatEvery;
    const std::function<void()> block;
    const platform::Ref<platform::RunLoop> runLoop;
    // Breaks ties between equal due times, so that blocks run in the order they were scheduled.
    const std::uint64_t order;
    // Atomic because cancel() sets it without taking the clock's mutex.
    std::atomic<bool> cancelled{false};
};

TAGVirtualDispatchClock::TAGVirtualDispatchClock() : _now(platform::Date::now().timeIntervalSince1970()) {}

platform::Date TAGVirtualDispatchClock::now() {
    std::lock_guard<std::mutex> lock(_mutex);
    return platform::Date(_now);
}

platform::Ref<TAGDispatchClock::Scheduled> TAGVirtualDispatchClock::schedule(double seconds, Repeat repeat,
                                                                             std::function<void()> block) {
    // A negative delay counts as 0. Such an entry is due at once but still waits for the next
    // advance(), for which advance(0) is enough.
    std::lock_guard<std::mutex> lock(_mutex);
    // Repeating at least every 0.1 ms, as run-loop timers do.
    double every = repeat == Repeat::Yes ? std::max(seconds, 0.0001) : 0;
    auto entry = platform::make<Entry>(_now + std::max(seconds, 0.0), every, std::move(block),
                                       platform::RunLoop::current(), _nextOrder++);
    _entries.push_back(entry);
    return entry;
}

void TAGVirtualDispatchClock::advance(double seconds) {
    std::vector<platform::Ref<Entry>> due;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _now += std::max(seconds, 0.0);
        std::erase_if(_entries, [](const platform::Ref<Entry>& e) { return e->cancelled.load(); });
        for (auto& entry : _entries)
            if (entry->dueAt <= _now) due.push_back(entry);
        // Sorted before the step below moves the due times of repeating entries, since the order
        // must follow the times at which they came due.
        std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
            return a->dueAt != b->dueAt ? a->dueAt < b->dueAt : a->order < b->order;
        });
        for (auto& entry : due) {
            if (entry->repeatEvery > 0) {
                // The next point of the grid after now.
                double missed = std::floor((_now - entry->dueAt) / entry->repeatEvery) + 1;
                // With an entry due at 120, repeating every 120, and the time now 370, floor(250 /
                // 120) + 1 = 3 steps lead to 480. The added 1 puts an entry that is due exactly
                // now one full period ahead.
                entry->dueAt += missed * entry->repeatEvery;
            }
        }
        std::erase_if(_entries,
                      [this](const platform::Ref<Entry>& e) { return e->repeatEvery == 0 && e->dueAt <= _now; });
    }
    // Posted after the mutex is released, as blocks may themselves call now() or schedule(), which
    // lock it.
    for (auto& entry : due) {
        platform::Ref<Entry> keep = entry;
        entry->runLoop->perform([keep] {
            // Honours a cancel() that came after advance() had posted the block.
            if (keep->cancelled.load()) return;
            if (keep->repeatEvery == 0) keep->cancelled.store(true);
            keep->block();
        });
    }
}

std::size_t TAGVirtualDispatchClock::pendingCount() {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<std::size_t>(
        std::count_if(_entries.begin(), _entries.end(), [](const auto& e) { return !e->cancelled.load(); }));
}
