// A timer fires once, or repeatedly at a fixed interval, on the run loop it is
// scheduled on. Its action is a target and a selector (the method receives the
// timer when it takes an argument) or a block.
//
//   platform::Timer::scheduledTimer(0.1, true, self, PF_SEL(Meter::sample));
//   auto* t = platform::Timer::scheduledTimer(0.9, false, [](platform::Timer*) { ... });
//   t->invalidate();   // never fires; the loop and the timer let go of their objects
//
// Ownership: the run loop retains a scheduled timer until it is invalidated
// (a one-shot timer invalidates itself after firing), and the timer retains its
// target and user info until then. Fire dates are RunLoop::now() seconds. A
// repeating timer that fell behind (a long frame, a suspended process) fires
// once and then keeps to its grid, skipping the intervals it missed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"

namespace platform {

class RunLoop;

class Timer : public Object {
public:
    using Block = std::function<void(Timer*)>;

    // Timers that are not yet scheduled (RunLoop::addTimer); autoreleased.
    static Timer* timer(double interval, bool repeats, Object* target, const Selector& selector,
                        Object* userInfo = nullptr);
    static Timer* timer(double interval, bool repeats, Block block);
    // The same, scheduled on the current thread's run loop.
    static Timer* scheduledTimer(double interval, bool repeats, Object* target, const Selector& selector,
                                 Object* userInfo = nullptr);
    static Timer* scheduledTimer(double interval, bool repeats, Block block);

    Timer() = default;
    // The first fire date is `interval` seconds from now. A repeating timer's
    // interval is at least 0.1 ms; a one-shot timer with a negative interval
    // fires at the loop's next turn.
    bool initWithInterval(double interval, bool repeats, Object* target, const Selector& selector,
                          Object* userInfo = nullptr);
    bool initWithInterval(double interval, bool repeats, Block block);

    // Performs the action now, independently of the schedule; a one-shot
    // timer is invalidated afterwards. Does nothing once invalidated.
    void fire();
    // Stops the timer for good and releases its target, user info and block.
    // Safe from inside its own action.
    void invalidate();
    bool isValid() const { return _valid.load(std::memory_order_acquire); }

    double fireDate() const { return _fireDate.load(std::memory_order_acquire); }
    void setFireDate(double date);
    // The repeat interval; 0 for a one-shot timer.
    double timeInterval() const { return _repeats ? _interval : 0; }
    bool repeats() const { return _repeats; }
    Object* userInfo() const;

    std::string description() const override;

protected:
    ~Timer() override;

private:
    friend class RunLoop;
    bool initCommon(double interval, bool repeats);
    // Called by the run loop when the fire date has come.
    void fireFromRunLoop(double now);
    void invokeAction();
    // The loop it is scheduled on, and leaving it (loop side).
    bool attach(RunLoop* loop);
    void detachFromLoop();

    double _interval = 0;
    bool _repeats = false;
    std::atomic<double> _fireDate{0};
    std::atomic<bool> _valid{false};

    mutable std::mutex _mutex;
    Ref<Object> _target;
    Selector _selector;
    Ref<Object> _userInfo;
    Block _block;
    WeakRef<RunLoop> _runLoop;
    bool _scheduled = false;
};

}  // namespace platform
