/*
 * Timed actions and the composites built from them. step() turns elapsed time into a t from 0 to 1
 * and passes it to update(). A composite does not step its inner actions: it starts them, feeds
 * each a t of its own through update(), and stops them, so starting must come before updating.
 * Inner actions are held by Ref, and copying a composite copies them too, because running one
 * changes its state.
 */
#include "knot2d/KNActionInterval.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "knot2d/KNActionInstant.h"
#include "knot2d/knMacros.h"

using platform::Ref;

namespace {

// Takes over the count of a fresh copy, so that a composite's copy holds the
// inner copies by its own retains only.
template <class T>
Ref<T> copied(const T* action) {
    // copy() hands over a count, so adopt takes it without a further retain; a plain Ref would
    // leave one count too many. Null gives an empty Ref.
    return action ? Ref<T>::adopt(action->copy()) : Ref<T>();
}

// The left fold of a list into two-action composites: ((a, b), c), d...
// The list stops at its first null.
template <class Composite>
KNFiniteTimeAction* fold(const KNFiniteTimeAction* const* begin, const KNFiniteTimeAction* const* end) {
    // An empty list, or one that starts with null, gives null. A list of one gives that action
    // itself, unwrapped, which is why the callers return a KNFiniteTimeAction.
    if (begin == end || !*begin) return nullptr;
    auto* prev = const_cast<KNFiniteTimeAction*>(*begin);
    for (auto it = begin + 1; it != end && *it; ++it) {
        // Each new composite retains the previous one, which is itself only autoreleased.
        prev = Composite::actionOne(prev, const_cast<KNFiniteTimeAction*>(*it));
    }
    return prev;
}

}  // namespace

// --- KNActionInterval ----------------------------------------------------------------

KNActionInterval* KNActionInterval::actionWithDuration(double d) {
    return platform::makeAutoreleased<KNActionInterval>([&](KNActionInterval& a) { return a.initWithDuration(d); });
}

bool KNActionInterval::init() {
    KNAssert(false, "IntervalActionInit: Init not supported. Use InitWithDuration");
    return false;
}

bool KNActionInterval::initWithDuration(double d) {
    // Goes past this class's own init(), which only asserts.
    if (!KNAction::init()) return false;
    // A zero duration would make t undefined: it becomes the smallest one.
    _duration = (d == 0) ? kKNActionIntervalMinDuration : d;
    _elapsed = 0;
    _firstTick = true;
    return true;
}

KNActionInterval* KNActionInterval::copy() const {
    // The base knows only its own state; a subclass that adds state and
    // does not copy it would lose it silently.
    KNAssert(typeid(*this) == typeid(KNActionInterval), className() + " cannot be copied");
    return platform::make<KNActionInterval>([&](KNActionInterval& c) { return c.initWithDuration(_duration); }).leak();
}

// Only step() advances _elapsed. A plain interval action driven by a composite through update()
// therefore stays not done, and KNSequence keeps updating it.
bool KNActionInterval::isDone() const { return _elapsed >= _duration; }

void KNActionInterval::step(double dt) {
    // The dt of the first step is dropped. With duration 2 and steps of 0.5, t runs 0, 0.25, 0.5,
    // 0.75, 1.
    if (_firstTick) {
        // The first frame after a start only begins the timing.
        _firstTick = false;
        _elapsed = 0;
    } else {
        _elapsed += dt;
    }
    double t = _elapsed / std::max(_duration, kKNActionIntervalMinDuration);
    // A late frame overshoots: 2.6 elapsed of 2 gives 1.3, which is cut to 1 so that the action
    // ends exactly on its final state.
    update(std::clamp(t, 0.0, 1.0));
}

void KNActionInterval::startWithTarget(platform::Object* target) {
    KNFiniteTimeAction::startWithTarget(target);
    _elapsed = 0;
    // Resetting both here lets the same action be run again from the beginning.
    _firstTick = true;
}

KNActionInterval* KNActionInterval::reverse() const {
    KNAssert(false, "KNIntervalAction: reverse not implemented.");
    return nullptr;
}

void KNActionInterval::setAmplitudeRate(float) {
    throw platform::Exception("IntervalAction (Amplitude)", "Abstract class needs implementation");
}

float KNActionInterval::getAmplitudeRate() const {
    throw platform::Exception("IntervalAction (Amplitude)", "Abstract class needs implementation");
}

// --- KNSequence ---------------------------------------------------------------------------

KNFiniteTimeAction* KNSequence::actionsFromList(std::initializer_list<KNFiniteTimeAction*> list) {
    return fold<KNSequence>(list.begin(), list.end());
}

KNFiniteTimeAction* KNSequence::actionWithArray(const std::vector<KNFiniteTimeAction*>& actions) {
    // Only emptiness is checked; an array whose first entry is null still gives null.
    KNAssert(!actions.empty(), "KNSequence: the array of actions must not be empty");
    return fold<KNSequence>(actions.data(), actions.data() + actions.size());
}

KNSequence* KNSequence::actionOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two) {
    return platform::makeAutoreleased<KNSequence>([&](KNSequence& s) { return s.initOne(one, two); });
}

bool KNSequence::initOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two) {
    KNAssert(one != nullptr && two != nullptr, "Sequence: arguments must be non-nil");
    KNAssert(one != _actions[0].get() && one != _actions[1].get(),
             "Sequence: re-init using the same parameters is not supported");
    KNAssert(two != _actions[1].get() && two != _actions[0].get(),
             "Sequence: re-init using the same parameters is not supported");
    // Two instant actions add up to 0, which the base init replaces with the smallest duration.
    if (!KNActionInterval::initWithDuration(one->duration() + two->duration())) return false;
    _actions[0] = one;
    _actions[1] = two;
    return true;
}

KNSequence* KNSequence::copy() const {
    Ref<KNFiniteTimeAction> one = copied(_actions[0].get());
    Ref<KNFiniteTimeAction> two = copied(_actions[1].get());
    return platform::make<KNSequence>([&](KNSequence& s) { return s.initOne(one, two); }).leak();
}

void KNSequence::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    // The share of t that belongs to the first action. Durations 1 and 3 give 0.25: t = 0.1 is 0.4
    // of the first action, and t = 0.625 is (0.625 - 0.25) / 0.75 = 0.5 of the second.
    _split = _actions[0]->duration() / std::max(_duration, kKNActionIntervalMinDuration);
    // -1 means that neither action has been started; otherwise this is the index of the one
    // updated last.
    _last = -1;
}

void KNSequence::stop() {
    // Only the current action needs stopping, as update() stops the other one when it crosses the
    // split.
    if (_last != -1) _actions[_last]->stop();
    KNActionInterval::stop();
}

void KNSequence::update(double t) {
    int found = 0;
    double newT = 0;
    if (t < _split) {
        found = 0;
        newT = (_split != 0) ? t / _split : 1;
        if (_last == 1) {
            // Time went back over the split: the second action is undone.
            _actions[1]->update(0);
            _actions[1]->stop();
        }
    } else {
        found = 1;
        // A split of 1 means the second action takes no time, as with a call after a delay. It is
        // reached only at t = 1, and the division by zero is avoided by giving it 1 directly.
        newT = (_split == 1) ? 1 : (t - _split) / (1 - _split);
        if (_last == -1) {
            // The first action was jumped over in one frame: it still runs, at once.
            _actions[0]->startWithTarget(_target);
            _actions[0]->update(1);
            _actions[0]->stop();
        } else if (_last == 0) {
            // The last frame before the split may have left the first action short of its end, so
            // it is completed before the second one starts from the resulting state.
            _actions[0]->update(1);
            _actions[0]->stop();
        }
    }
    // A finished action is not updated again.
    if (found == _last && _actions[found]->isDone()) return;
    // Runs on every change of side, backwards too, and only after the other action was stopped
    // above.
    if (found != _last) _actions[found]->startWithTarget(_target);
    _actions[found]->update(newT);
    _last = found;
}

// Both the order and the actions are reversed: (a, b) becomes (reverse of b, reverse of a).
KNSequence* KNSequence::reverse() const { return actionOne(_actions[1]->reverse(), _actions[0]->reverse()); }

// --- KNRepeat -------------------------------------------------------------------------------

KNRepeat* KNRepeat::actionWithAction(KNFiniteTimeAction* action, std::uint64_t times) {
    return platform::makeAutoreleased<KNRepeat>([&](KNRepeat& r) { return r.initWithAction(action, times); });
}

bool KNRepeat::initWithAction(KNFiniteTimeAction* action, std::uint64_t times) {
    KNAssert(action != nullptr, "KNRepeat: action must be non-nil");
    if (!KNActionInterval::initWithDuration(action->duration() * double(times))) return false;
    _times = times;
    _innerAction = action;
    // Remembered because an instant inner action has no length to place t in; update() then only
    // counts its runs.
    _isActionInstant = dynamic_cast<KNActionInstant*>(action) != nullptr;
    _total = 0;
    return true;
}

KNRepeat* KNRepeat::copy() const {
    Ref<KNFiniteTimeAction> inner = copied(_innerAction.get());
    return platform::make<KNRepeat>([&](KNRepeat& r) { return r.initWithAction(inner, _times); }).leak();
}

void KNRepeat::startWithTarget(platform::Object* target) {
    _total = 0;
    // The t at which the current repetition ends. An inner action of 2 repeated 4 times lasts 8,
    // so this starts at 0.25; for an instant action it is 0.
    _nextDt = _innerAction->duration() / _duration;
    KNActionInterval::startWithTarget(target);
    _innerAction->startWithTarget(target);
}

void KNRepeat::stop() {
    // After the last repetition update() has already stopped the inner action, so it must accept
    // being stopped again.
    _innerAction->stop();
    KNActionInterval::stop();
}

// Every repetition that ends in this frame is finished (update 1, stop) and
// the next one started; an instant action does its work exactly there, once
// per repetition.
void KNRepeat::update(double t) {
    const double f = _innerAction->duration() / _duration;
    if (t >= _nextDt) {
        // One long frame may end several repetitions. With length 1 and 3 times, a jump to t = 0.8
        // passes 0.333 and 0.667, so two are finished here and the third is started. For an
        // instant action f is 0 and _nextDt stays put, so the count alone ends the loop: all its
        // runs happen in the first update with t above 0.
        while (t > _nextDt && _total < _times) {
            _innerAction->update(1);
            _total++;
            _innerAction->stop();
            _innerAction->startWithTarget(_target);
            _nextDt += f;
        }
        if (_isActionInstant) return;
        // The last repetition ends exactly at t = 1.
        if (t >= 1 && _total < _times) _total++;
        if (_total == _times) {
            _innerAction->update(1);
            _innerAction->stop();
        } else {
            // The place within the repetition now running: in the same example (0.8 - 0.667) /
            // 0.333 = 0.4.
            _innerAction->update((t - (_nextDt - f)) / f);
        }
    } else {
        // No repetition ends in this frame, so the fraction is enough: 4 times at t = 0.3 gives
        // 1.2, or 0.2 of the second repetition.
        _innerAction->update(std::fmod(static_cast<float>(double(_times) * t), 1.0f));
    }
}

// Goes by the count, not by elapsed time, so a repeat of 0 times is done from the start.
bool KNRepeat::isDone() const { return _total == _times; }

KNRepeat* KNRepeat::reverse() const { return actionWithAction(_innerAction->reverse(), _times); }

// --- KNSpawn --------------------------------------------------------------------------------

KNFiniteTimeAction* KNSpawn::actionsFromList(std::initializer_list<KNFiniteTimeAction*> list) {
    return fold<KNSpawn>(list.begin(), list.end());
}

KNFiniteTimeAction* KNSpawn::actionWithArray(const std::vector<KNFiniteTimeAction*>& actions) {
    KNAssert(!actions.empty(), "KNSpawn: the array of actions must not be empty");
    return fold<KNSpawn>(actions.data(), actions.data() + actions.size());
}

KNSpawn* KNSpawn::actionOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two) {
    return platform::makeAutoreleased<KNSpawn>([&](KNSpawn& s) { return s.initOne(one, two); });
}

bool KNSpawn::initOne(KNFiniteTimeAction* one, KNFiniteTimeAction* two) {
    KNAssert(one != nullptr && two != nullptr, "Spawn: arguments must be non-nil");
    KNAssert(one != _one.get() && one != _two.get(), "Spawn: reinit using same parameters is not supported");
    KNAssert(two != _two.get() && two != _one.get(), "Spawn: reinit using same parameters is not supported");
    const double d1 = one->duration();
    const double d2 = two->duration();
    if (!KNActionInterval::initWithDuration(std::max(d1, d2))) return false;
    // The shorter action is padded with a delay, so that both see the same t.
    Ref<KNFiniteTimeAction> first = one;
    Ref<KNFiniteTimeAction> second = two;
    // With durations 3 and 1, the second action becomes a sequence of itself and a delay of 2. It
    // then lasts 3 as well and ends at t = 1/3, at its own speed.
    if (d1 > d2)
        second = KNSequence::actionOne(two, KNDelayTime::actionWithDuration(d1 - d2));
    else if (d1 < d2)
        first = KNSequence::actionOne(one, KNDelayTime::actionWithDuration(d2 - d1));
    _one = first;
    _two = second;
    return true;
}

KNSpawn* KNSpawn::copy() const {
    // The children are copied as they stand, with any padding delay already inside.
    Ref<KNFiniteTimeAction> one = copied(_one.get());
    Ref<KNFiniteTimeAction> two = copied(_two.get());
    return platform::make<KNSpawn>([&](KNSpawn& s) { return s.initOne(one, two); }).leak();
}

void KNSpawn::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _one->startWithTarget(target);
    _two->startWithTarget(target);
}

void KNSpawn::stop() {
    _one->stop();
    _two->stop();
    KNActionInterval::stop();
}

void KNSpawn::update(double t) {
    // The order is fixed: where both actions set the same property, the second one's value stays.
    _one->update(t);
    _two->update(t);
}

// A padded action reverses to the delay first and then the action, so the shorter one now runs at
// the end, as a true mirror image.
KNSpawn* KNSpawn::reverse() const { return actionOne(_one->reverse(), _two->reverse()); }

// --- KNDelayTime --------------------------------------------------------------------------

KNDelayTime* KNDelayTime::actionWithDuration(double d) {
    return platform::makeAutoreleased<KNDelayTime>([&](KNDelayTime& a) { return a.initWithDuration(d); });
}

KNDelayTime* KNDelayTime::copy() const {
    return platform::make<KNDelayTime>([&](KNDelayTime& a) { return a.initWithDuration(_duration); }).leak();
}

// Nothing to do: the base class counts the time, and the delay lasts because isDone() waits for
// it.
void KNDelayTime::update(double) {}

KNDelayTime* KNDelayTime::reverse() const { return actionWithDuration(_duration); }

// --- KNReverseTime ------------------------------------------------------------------------

KNReverseTime* KNReverseTime::actionWithAction(KNFiniteTimeAction* action) {
    return platform::makeAutoreleased<KNReverseTime>([&](KNReverseTime& r) { return r.initWithAction(action); });
}

bool KNReverseTime::initWithAction(KNFiniteTimeAction* action) {
    KNAssert(action != nullptr, "KNReverseTime: action should not be nil");
    KNAssert(action != _other.get(), "KNReverseTime: re-init doesn't support using the same arguments");
    if (!KNActionInterval::initWithDuration(action->duration())) return false;
    _other = action;
    return true;
}

KNReverseTime* KNReverseTime::copy() const {
    Ref<KNFiniteTimeAction> inner = copied(_other.get());
    return platform::make<KNReverseTime>([&](KNReverseTime& r) { return r.initWithAction(inner); }).leak();
}

void KNReverseTime::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _other->startWithTarget(target);
}

void KNReverseTime::stop() {
    _other->stop();
    KNActionInterval::stop();
}

// The inner action sees its end first: t = 0.25 becomes 0.75. An inner KNSequence is thus taken
// back over its split.
void KNReverseTime::update(double t) { _other->update(1 - t); }

KNActionInterval* KNReverseTime::reverse() const {
    // Reversing twice gives the forward action, so a copy of the inner one is enough. An instant
    // inner action is not a KNActionInterval, which the return type demands, so it is wrapped
    // instead.
    KNFiniteTimeAction* inner = platform::autorelease(_other->copy());
    if (auto* interval = dynamic_cast<KNActionInterval*>(inner)) return interval;
    return actionWithAction(inner);
}

// --- KNTargetedAction ------------------------------------------------------------------

KNTargetedAction* KNTargetedAction::actionWithTarget(platform::Object* target, KNFiniteTimeAction* action) {
    return platform::makeAutoreleased<KNTargetedAction>(
        [&](KNTargetedAction& a) { return a.initWithTarget(target, action); });
}

bool KNTargetedAction::initWithTarget(platform::Object* target, KNFiniteTimeAction* action) {
    KNAssert(action != nullptr, "KNTargetedAction: action must be non-nil");
    if (!KNActionInterval::initWithDuration(action->duration())) return false;
    _forcedTarget = target;
    _action = action;
    return true;
}

KNTargetedAction* KNTargetedAction::copy() const {
    Ref<KNFiniteTimeAction> inner = copied(_action.get());
    // The copy acts on the same forced target, with its own copy of the action.
    return platform::make<KNTargetedAction>([&](KNTargetedAction& a) { return a.initWithTarget(_forcedTarget, inner); })
        .leak();
}

void KNTargetedAction::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    // The target passed in is kept by the base as this action's own; only the inner action is
    // pointed at the forced one.
    _action->startWithTarget(_forcedTarget);
}

void KNTargetedAction::stop() { _action->stop(); }

// Both have the same duration, so t needs no conversion.
void KNTargetedAction::update(double t) { _action->update(t); }
