#include "platform/foundation/Timer.h"

#include <cmath>
#include <cstdio>

#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

namespace {

// Repeating at a smaller interval would keep a loop busy doing nothing else.
constexpr double kMinimumRepeatInterval = 0.0001;

}  // namespace

Timer* Timer::timer(double interval, bool repeats, Object* target, const Selector& selector, Object* userInfo) {
    return makeAutoreleased<Timer>(
        [&](Timer& t) { return t.initWithInterval(interval, repeats, target, selector, userInfo); });
}

Timer* Timer::timer(double interval, bool repeats, Block block) {
    return makeAutoreleased<Timer>([&](Timer& t) { return t.initWithInterval(interval, repeats, std::move(block)); });
}

Timer* Timer::scheduledTimer(double interval, bool repeats, Object* target, const Selector& selector,
                             Object* userInfo) {
    Timer* t = timer(interval, repeats, target, selector, userInfo);
    if (t) RunLoop::current()->addTimer(t);
    return t;
}

Timer* Timer::scheduledTimer(double interval, bool repeats, Block block) {
    Timer* t = timer(interval, repeats, std::move(block));
    if (t) RunLoop::current()->addTimer(t);
    return t;
}

bool Timer::initCommon(double interval, bool repeats) {
    if (std::isnan(interval)) return false;
    _repeats = repeats;
    _interval = repeats ? std::max(interval, kMinimumRepeatInterval) : std::max(interval, 0.0);
    _fireDate.store(RunLoop::now() + _interval, std::memory_order_release);
    _valid.store(true, std::memory_order_release);
    return true;
}

bool Timer::initWithInterval(double interval, bool repeats, Object* target, const Selector& selector,
                             Object* userInfo) {
    assertion(target != nullptr, "Timer: target must not be null");
    assertion(static_cast<bool>(selector), "Timer: selector must not be empty");
    if (!initCommon(interval, repeats)) return false;
    std::lock_guard lock(_mutex);
    _target = target;  // retained until invalidated
    _selector = selector;
    _userInfo = userInfo;
    return true;
}

bool Timer::initWithInterval(double interval, bool repeats, Block block) {
    assertion(static_cast<bool>(block), "Timer: block must not be empty");
    if (!initCommon(interval, repeats)) return false;
    std::lock_guard lock(_mutex);
    _block = std::move(block);
    return true;
}

Timer::~Timer() = default;

Object* Timer::userInfo() const {
    std::lock_guard lock(_mutex);
    return _userInfo.get();
}

void Timer::setFireDate(double date) {
    _fireDate.store(date, std::memory_order_release);
    Ref<RunLoop> loop;
    {
        std::lock_guard lock(_mutex);
        loop = _runLoop.lock();
    }
    // An earlier date may be sooner than the loop is waiting for.
    if (loop) loop->wakeUp();
}

void Timer::invokeAction() {
    Ref<Object> target;
    Selector selector;
    Block block;
    {
        std::lock_guard lock(_mutex);
        target = _target;
        selector = _selector;
        block = _block;  // a copy: the action may invalidate the timer
    }
    if (block) {
        RunLoop::TurnWork work("timer", block.target_type());
        block(this);
    } else if (target) {
        RunLoop::TurnWork work("timer", target.get(), &selector.name());
        if (selector.accepts<Timer*>()) {
            selector.invoke(target.get(), this);
        } else {
            selector.invoke(target.get(), static_cast<Object*>(this));
        }
    }
}

void Timer::fire() {
    if (!isValid()) return;
    Ref<Timer> keep(this);
    invokeAction();
    if (!_repeats) invalidate();
}

void Timer::fireFromRunLoop(double now) {
    if (!isValid()) return;
    Ref<Timer> keep(this);
    if (_repeats) {
        // The next date on the timer's grid that is still ahead: missed
        // intervals are skipped rather than fired in a burst. Set before the
        // action so that the action may still move it.
        double date = fireDate();
        double next = date + _interval;
        if (next <= now) next = date + (std::floor((now - date) / _interval) + 1) * _interval;
        _fireDate.store(next, std::memory_order_release);
    }
    invokeAction();
    if (!_repeats) invalidate();
}

void Timer::invalidate() {
    Ref<Timer> keep(this);  // the loop may hold the last reference
    Ref<RunLoop> loop;
    Ref<Object> target, userInfo;
    Block block;
    {
        std::lock_guard lock(_mutex);
        if (!_valid.exchange(false, std::memory_order_acq_rel)) return;
        loop = _runLoop.lock();
        _runLoop = nullptr;
        target = std::move(_target);
        userInfo = std::move(_userInfo);
        block = std::move(_block);
    }
    if (loop) loop->removeTimer(this);
    // `target`, `userInfo` and `block` are released here, outside the lock:
    // their destructors may touch this timer again.
}

bool Timer::attach(RunLoop* loop) {
    std::lock_guard lock(_mutex);
    if (_scheduled) {
        Ref<RunLoop> current = _runLoop.lock();
        assertion(!current || current.get() == loop, "Timer: already scheduled on another run loop");
        return false;
    }
    _scheduled = true;
    _runLoop = loop;
    return true;
}

void Timer::detachFromLoop() {
    // The loop's thread is gone: the timer can never fire again.
    {
        std::lock_guard lock(_mutex);
        _runLoop = nullptr;
    }
    invalidate();
}

std::string Timer::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<Timer = %p; fire date %.6f; interval %g%s%s>", static_cast<const void*>(this),
                  fireDate(), _interval, _repeats ? "; repeats" : "", isValid() ? "" : "; invalid");
    return buf;
}

}  // namespace platform
