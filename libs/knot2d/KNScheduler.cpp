/*
 * Calls targets once per tick or at timed intervals, and keeps its tables valid while those
 * callbacks change them. A target's timers share one entry in hashForTimers. Its per-tick update
 * sits in one of three lists, split by the sign of its priority, with a partner entry in
 * hashForUpdates that finds it by target and retains the target. KNScheduler::update walks the
 * lists, then the timers; KNTimer::update decides when to fire and cancels itself through the
 * scheduler once its repeats are used up. Removal during a tick is deferred or tracked through
 * updateHashLocked, currentTarget, currentTimer and _timerWalkNext.
 */
#include "knot2d/KNScheduler.h"

#include <unordered_set>

#include "platform/foundation/Log.h"

// --- KNTimer ---------------------------------------------------------------

void KNTimer::setupTimerWithInterval(double seconds, std::uint32_t repeat, double delay) {
    // Sends the next update() through its arming step, which also clears _nTimesExecuted; that is
    // why the count is not reset here.
    _elapsed = -1.0;
    _interval = seconds;
    _delay = delay;
    // A delay of 0 or less counts as none, and the first firing then waits for a full interval.
    _useDelay = delay > 0;
    _repeat = repeat;
    _runForever = repeat == kKNRepeatForever;
}

// With interval 0.5 and steps of 0.2, the first step only arms; the next three bring _elapsed to
// 0.2, 0.4 and 0.6, and the third fires with 0.6. With interval 0, every step after the arming one
// fires.
void KNTimer::update(double dt) {
    if (_elapsed == -1.0) {
        // Arming step: the time before the first tick is not counted.
        _elapsed = 0;
        _nTimesExecuted = 0;
        return;
    }
    // No firing is counted on this path, since an endless timer is not checked against _repeat. An
    // endless timer with a delay takes the lower path until its delayed firing clears _useDelay,
    // then comes here.
    if (_runForever && !_useDelay) {
        _elapsed += dt;
        if (_elapsed >= _interval) {
            // Must come before the reset, because trigger() passes _elapsed to the callback.
            trigger();
            _elapsed = 0;
        }
        return;
    }
    _elapsed += dt;
    if (_useDelay) {
        if (_elapsed >= _delay) {
            trigger();
            // Keeps the overshoot: with delay 1.0 and steps of 0.6, the timer fires at 1.2 and
            // about 0.2 already counts towards the first interval.
            _elapsed -= _delay;
            _nTimesExecuted += 1;
            _useDelay = false;
        }
    } else if (_elapsed >= _interval) {
        trigger();
        _elapsed = 0;
        _nTimesExecuted += 1;
    }
    // The count includes the firing just made: with _repeat 2 it goes 1, 2, 3, and 3 > 2 cancels
    // after the third call. Cancelling makes the scheduler drop its array's reference to this
    // timer, so no member should be touched after it.
    if (!_runForever && _nTimesExecuted > _repeat) cancel();
}

// --- KNTimerTargetSelector -------------------------------------------------

namespace {

// Checked when the timer is made rather than at its first firing, where the
// fault would surface far from its cause.
void checkSelector(platform::Object* target, const platform::Selector& selector) {
    KNAssert(selector.respondsOn(target) && selector.accepts<double>(),
             "KNTimer: the target cannot be called with selector '" + selector.name() +
                 "' (it takes the elapsed time as a double, or nothing)");
}

}  // namespace

// Interval 0, so the timer fires on every step once armed.
KNTimerTargetSelector* KNTimerTargetSelector::timerWithTarget(platform::Object* target,
                                                              const platform::Selector& selector) {
    return timerWithTarget(target, selector, 0);
}

// A timer made here belongs to no scheduler: _scheduler is set only by the scheduler's own
// schedule methods, so until then cancel() does nothing and someone else has to call update().
KNTimerTargetSelector* KNTimerTargetSelector::timerWithTarget(platform::Object* target,
                                                              const platform::Selector& selector, double seconds) {
    return platform::makeAutoreleased<KNTimerTargetSelector>(
        [&](KNTimerTargetSelector& t) { return t.initWithTarget(target, selector, seconds, kKNRepeatForever, 0); });
}

bool KNTimerTargetSelector::initWithTarget(platform::Object* target, const platform::Selector& selector) {
    return initWithTarget(target, selector, 0, kKNRepeatForever, 0);
}

bool KNTimerTargetSelector::initWithTarget(platform::Object* target, const platform::Selector& selector, double seconds,
                                           std::uint32_t repeat, double delay) {
    checkSelector(target, selector);
    // A plain pointer: whoever drives the timer must keep the target alive, as the scheduler does
    // through the target's entry.
    _target = target;
    _selector = selector;
    setupTimerWithInterval(seconds, repeat, delay);
    return true;
}

void KNTimerTargetSelector::trigger() {
    if (_target) _selector.invoke(_target, _elapsed);
}

void KNTimerTargetSelector::cancel() {
    // The scheduler looks the timer up again by target and selector, the pair that identifies it
    // there. The weak reference lets a timer outlive its scheduler, in which case there is nothing
    // to unschedule.
    if (auto scheduler = _scheduler.lock()) scheduler->unscheduleSelector(_selector, _target);
}

std::string KNTimerTargetSelector::description() const {
    return platform::format("<%s = %p | target:%s selector:(%s)>", className().c_str(), static_cast<const void*>(this),
                            _target ? _target->className().c_str() : "nil", _selector.name().c_str());
}

// --- KNTimerBlock ----------------------------------------------------------

KNTimerBlock* KNTimerBlock::timerWithTarget(platform::Object* owner, double seconds, const std::string& key,
                                            KNTimerCallback block) {
    return platform::makeAutoreleased<KNTimerBlock>(
        [&](KNTimerBlock& t) { return t.initWithTarget(owner, seconds, kKNRepeatForever, 0, key, std::move(block)); });
}

bool KNTimerBlock::initWithTarget(platform::Object* owner, double seconds, std::uint32_t repeat, double delay,
                                  const std::string& key, KNTimerCallback block) {
    _block = std::move(block);
    _key = key;
    // The owner is not called; it is kept, without being retained, as the half of the identity
    // that cancel() needs besides the key.
    _target = owner;
    setupTimerWithInterval(seconds, repeat, delay);
    return true;
}

void KNTimerBlock::trigger() {
    // Invoking an empty std::function would throw. scheduleBlockForKey asserts that there is a
    // block, but timerWithTarget does not.
    if (_block) _block(_elapsed);
}

void KNTimerBlock::cancel() {
    if (auto scheduler = _scheduler.lock()) scheduler->unscheduleBlockForKey(_key, _target);
}

std::string KNTimerBlock::description() const {
    return platform::format("<%s = %p | block>", className().c_str(), static_cast<const void*>(this));
}

// --- KNScheduler: tables and lists -----------------------------------------

template <class Entry>
void KNScheduler::OrderedTable<Entry>::append(Entry* e) {
    // emplace leaves an existing key alone, so a second entry for the same target would be linked
    // but not indexed. Callers look the target up with find() first.
    index.emplace(e->target, e);
    e->prev = tail;
    e->next = nullptr;
    if (tail)
        tail->next = e;
    else
        head = e;
    tail = e;
}

template <class Entry>
void KNScheduler::OrderedTable<Entry>::remove(Entry* e) {
    // Needs e->target still in place as the key, so callers must move the target out of the entry
    // only after this. The entry itself is unlinked, not deleted.
    index.erase(e->target);
    if (e->prev)
        e->prev->next = e->next;
    else
        head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        tail = e->prev;
    e->prev = e->next = nullptr;
}

// The list is circular only backwards: head->prev is the tail, while the tail's next stays null so
// that forward walks end. This makes appending constant time without a tail field, and a lone
// entry is its own prev.
void KNScheduler::listAppend(UpdateList& list, ListEntry* e) {
    e->next = nullptr;
    if (!list.head) {
        e->prev = e;
        list.head = e;
    } else {
        e->prev = list.head->prev;
        list.head->prev->next = e;
        list.head->prev = e;
    }
}

// The position must be an entry of the list; for adding at the end there is listAppend. When it is
// the head, the prev copied from it is the tail, so the new head takes over the tail link.
void KNScheduler::listInsertBefore(UpdateList& list, ListEntry* position, ListEntry* e) {
    e->next = position;
    e->prev = position->prev;
    if (position == list.head)
        list.head = e;
    else
        position->prev->next = e;
    position->prev = e;
}

void KNScheduler::listRemove(UpdateList& list, ListEntry* e) {
    if (e == list.head) {
        list.head = e->next;
        // The new head inherits the link to the tail. When the removed entry was the only one, the
        // list is simply left empty.
        if (list.head) list.head->prev = e->prev;
    } else {
        e->prev->next = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            list.head->prev = e->prev;
    }
    e->prev = e->next = nullptr;
}

// --- KNScheduler ------------------------------------------------------------

bool KNScheduler::init() {
    _timeScale = 1.0;
    _paused = false;
    updateHashLocked = false;
    currentTarget = nullptr;
    currentTargetSalvaged = false;
    return true;
}

std::string KNScheduler::description() const {
    return platform::format("<%s = %p | timeScale = %0.2f >", className().c_str(), static_cast<const void*>(this),
                            _timeScale);
}

KNScheduler::~KNScheduler() {
    unscheduleAll();
    // Whatever a released target scheduled from its destructor goes too.
    while (hashForTimers.head) removeHashElement(hashForTimers.head);
    for (UpdateList* list : {&updatesNeg, &updates0, &updatesPos})
        while (list->head) removeUpdateFromHash(list->head);
}

void KNScheduler::removeHashElement(HashSelectorEntry* element) {
    // The tick may be about to step to this entry. Moving the pointer on lets a target's
    // destructor remove the next entry while the tick is freeing the current one.
    if (_timerWalkNext == element) _timerWalkNext = element->next;
    if (currentTarget == element) currentTarget = nullptr;
    // Unlinked first: releasing timers and the target may call back in.
    hashForTimers.remove(element);
    knArrayFree(element->timers);
    // Held in a local so that the target is released after the entry is deleted, when the function
    // returns. A destructor that calls the scheduler then finds the tables consistent and no trace
    // of this entry.
    platform::Ref<platform::Object> target = std::move(element->target);
    delete element;
}

// Finds or creates the target's single timer entry. All timers of a target share one paused flag,
// so a caller must pass the state the entry already has: adding a timer with paused false to a
// target that pauseTarget has paused trips the assertion. An entry emptied during its own turn is
// still found here and reused.
KNScheduler::HashSelectorEntry* KNScheduler::timerEntryFor(platform::Object* target, bool paused,
                                                           const char* pausedMessage) {
    HashSelectorEntry* element = hashForTimers.find(target);
    if (!element) {
        element = new HashSelectorEntry();
        element->target = target;
        element->paused = paused;
        hashForTimers.append(element);
    } else {
        KNAssert(element->paused == paused, pausedMessage);
    }
    if (!element->timers) element->timers = knArrayNew(10);
    return element;
}

void KNScheduler::scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval,
                                   bool paused) {
    scheduleSelector(selector, target, interval, kKNRepeatForever, 0, paused);
}

void KNScheduler::scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval,
                                   std::uint32_t repeat, double delay, bool paused) {
    KNAssert(selector, "Argument selector must be non-nil");
    KNAssert(target, "Argument target must be non-nil");
    checkSelector(target, selector);
    HashSelectorEntry* element = timerEntryFor(
        target, paused, "KNScheduler. Trying to schedule a selector with a pause value different than the target");
    for (std::uint64_t i = 0; i < element->timers->num; ++i) {
        // Selector and block timers share the array, so the cast skips those of the other kind.
        auto* timer = dynamic_cast<KNTimerTargetSelector*>(element->timers->arr[i]);
        if (timer && timer->selector() == selector) {
            // The time already accumulated stays: at 0.3 of an interval of 0.5, a change to 0.2
            // makes the timer fire on its next step. The repeat count and delay passed now are
            // ignored.
            timer->setInterval(interval);
            return;
        }
    }
    auto timer = platform::make<KNTimerTargetSelector>(
        [&](KNTimerTargetSelector& t) { return t.initWithTarget(target, selector, interval, repeat, delay); });
    timer->_scheduler = this;
    // The array takes its own reference; the local one ends with this function.
    knArrayAppendObjectGrowing(element->timers, timer);
}

void KNScheduler::scheduleBlockForKey(const std::string& key, platform::Object* owner, double interval,
                                      std::uint32_t repeat, double delay, bool paused, KNTimerCallback block) {
    KNAssert(block, "Argument block must be non-nil");
    KNAssert(owner, "Argument owner must be non-nil");
    HashSelectorEntry* element = timerEntryFor(
        owner, paused, "KNScheduler. Trying to schedule a block with a pause value different than the target");
    for (std::uint64_t i = 0; i < element->timers->num; ++i) {
        auto* timer = dynamic_cast<KNTimerBlock*>(element->timers->arr[i]);
        if (timer && timer->key() == key) {
            // The earlier block stays in use, and the one passed now is dropped together with its
            // repeat and delay.
            timer->setInterval(interval);
            return;
        }
    }
    auto timer = platform::make<KNTimerBlock>(
        [&](KNTimerBlock& t) { return t.initWithTarget(owner, interval, repeat, delay, key, std::move(block)); });
    timer->_scheduler = this;
    knArrayAppendObjectGrowing(element->timers, timer);
}

void KNScheduler::removeTimerAtIndex(HashSelectorEntry* element, std::uint64_t index) {
    auto* timer = static_cast<KNTimer*>(element->timers->arr[index]);
    // Removing the timer from the array could otherwise destroy it while its own update() is still
    // on the stack. The flag allows just one extra retain per step, matching the single release in
    // the tick.
    if (timer == element->currentTimer && !element->currentTimerSalvaged) {
        // The tick releases it once its step returns.
        timer->retain();
        element->currentTimerSalvaged = true;
    }
    knArrayRemoveObjectAtIndex(element->timers, index);
    // Unsigned on purpose: from 0 it wraps, and the tick's next increment
    // brings it back to 0, so the timer that moved down is not skipped.
    if (element->timerIndex >= index) element->timerIndex -= 1;
    if (element->timers->num == 0) {
        // The tick is still looping over this entry's timers, so during its own turn the entry is
        // only flagged and update() removes it afterwards.
        if (currentTarget == element)
            currentTargetSalvaged = true;
        else
            removeHashElement(element);
    }
}

void KNScheduler::unscheduleSelector(const platform::Selector& selector, platform::Object* target) {
    if (!target && !selector) return;
    KNAssert(target, "Target MUST not be nil");
    KNAssert(selector, "Selector MUST not be NULL");
    HashSelectorEntry* element = hashForTimers.find(target);
    if (!element || !element->timers) return;
    for (std::uint64_t i = 0; i < element->timers->num; ++i) {
        auto* timer = dynamic_cast<KNTimerTargetSelector*>(element->timers->arr[i]);
        if (timer && timer->selector() == selector) {
            // This can delete the entry along with its last timer, so the loop must not go on.
            // Stopping at the first match is enough, as scheduling keeps one timer per selector
            // and target.
            removeTimerAtIndex(element, i);
            return;
        }
    }
}

void KNScheduler::unscheduleBlockForKey(const std::string& key, platform::Object* target) {
    if (!target && key.empty()) return;
    KNAssert(target, "Target MUST not be nil");
    KNAssert(!key.empty(), "key MUST not be NULL");
    HashSelectorEntry* element = hashForTimers.find(target);
    if (!element || !element->timers) return;
    for (std::uint64_t i = 0; i < element->timers->num; ++i) {
        auto* timer = dynamic_cast<KNTimerBlock*>(element->timers->arr[i]);
        if (timer && timer->key() == key) {
            removeTimerAtIndex(element, i);
            return;
        }
    }
}

// Holds the only counted reference to the target on the update side; the list entry has a plain
// pointer. Storing the list here spares a removal from working it out from the priority.
void KNScheduler::addUpdateHashEntry(UpdateList& list, ListEntry* entry, platform::Object* target) {
    auto* element = new HashUpdateEntry();
    element->list = &list;
    element->entry = entry;
    element->target = target;
    hashForUpdates.append(element);
}

void KNScheduler::priorityIn(UpdateList& list, platform::Object* target, KNUpdatable* updatable, std::int64_t priority,
                             bool paused) {
    auto* entry = new ListEntry();
    entry->updatable = updatable;
    entry->target = target;
    entry->priority = priority;
    entry->paused = paused;
    // Before the first entry of a strictly greater priority, so equal
    // priorities run in their order of arrival.
    ListEntry* position = list.head;
    while (position && position->priority <= priority) position = position->next;
    // With priorities -5 and -2 in the list, a new -3 goes before -2, while a new -2 passes both
    // and is appended.
    if (position)
        listInsertBefore(list, position, entry);
    else
        listAppend(list, entry);
    addUpdateHashEntry(list, entry, target);
}

void KNScheduler::appendIn(UpdateList& list, platform::Object* target, KNUpdatable* updatable, bool paused) {
    auto* entry = new ListEntry();
    entry->updatable = updatable;
    entry->target = target;
    entry->paused = paused;
    listAppend(list, entry);
    addUpdateHashEntry(list, entry, target);
}

void KNScheduler::scheduleUpdateForTarget(platform::Object* target, std::int64_t priority, bool paused) {
    KNAssert(target, "Argument target must be non-nil");
    if (HashUpdateEntry* element = hashForUpdates.find(target)) {
        // Takes back an unschedule made earlier in the same tick, before the purge acts on it.
        element->entry->markedForDeletion = false;
        return;
    }
    // The target arrives as a plain Object, so its KNUpdatable side is found by a cast once and
    // stored in the entry instead of being looked up on each tick.
    auto* updatable = dynamic_cast<KNUpdatable*>(target);
    KNAssert(updatable, "KNScheduler: " + target->description() + " has no update to schedule");
    if (priority == 0)
        appendIn(updates0, target, updatable, paused);
    else if (priority < 0)
        priorityIn(updatesNeg, target, updatable, priority, paused);
    else
        priorityIn(updatesPos, target, updatable, priority, paused);
}

// Frees both halves of the registration, so the entry passed in is gone on return and a caller
// walking the list must have read its next already. Callers use this only when no update walk can
// still reach the entry.
void KNScheduler::removeUpdateFromHash(ListEntry* entry) {
    HashUpdateEntry* element = hashForUpdates.find(entry->target);
    if (!element) return;
    listRemove(*element->list, element->entry);
    delete element->entry;
    hashForUpdates.remove(element);
    // Released last: the target's destructor may call back in.
    platform::Ref<platform::Object> target = std::move(element->target);
    delete element;
}

void KNScheduler::unscheduleUpdateForTarget(platform::Object* target) {
    if (!target) return;
    HashUpdateEntry* element = hashForUpdates.find(target);
    if (!element) return;
    // A tick may have saved a pointer to this entry as its next, so while locked it is only
    // marked. The lock lasts through the timers and the purge as well.
    if (updateHashLocked)
        element->entry->markedForDeletion = true;
    else
        removeUpdateFromHash(element->entry);
}

void KNScheduler::unscheduleAll() { unscheduleAllWithMinPriority(INT32_MIN); }

// The sign of the floor decides which lists are read: 0 takes all of updates0 and updatesPos, 5
// takes only positive entries of 5 or more, and -3 adds the negative ones down to -3.
void KNScheduler::collectUpdateTargets(std::int64_t minPriority, std::vector<platform::Ref<platform::Object>>& out,
                                       bool pause) {
    auto visit = [&](ListEntry* entry) {
        if (pause) entry->paused = true;
        out.emplace_back(entry->target);
    };
    if (minPriority < 0)
        for (ListEntry* e = updatesNeg.head; e; e = e->next)
            if (e->priority >= minPriority) visit(e);
    if (minPriority <= 0)
        for (ListEntry* e = updates0.head; e; e = e->next) visit(e);
    for (ListEntry* e = updatesPos.head; e; e = e->next)
        if (e->priority >= minPriority) visit(e);
}

void KNScheduler::unscheduleAllWithMinPriority(std::int64_t minPriority) {
    // The targets are gathered (and kept alive) first, so that nothing a
    // removal releases can pull an entry from under the walk.
    std::vector<platform::Ref<platform::Object>> targets;
    for (HashSelectorEntry* e = hashForTimers.head; e; e = e->next) targets.emplace_back(e->target);
    for (auto& target : targets) unscheduleAllForTarget(target.get());
    // Lets go of the timer targets before the update lists are read. One held only by the
    // scheduler may be destroyed here, and its destructor can still change those lists.
    targets.clear();
    collectUpdateTargets(minPriority, targets, false);
    for (auto& target : targets) unscheduleUpdateForTarget(target.get());
}

void KNScheduler::unscheduleAllForTarget(platform::Object* target) {
    if (!target) return;
    // Dropping the timer entry may release the last other reference, and the target is still
    // needed for the update entry below.
    platform::Ref<platform::Object> keep(target);
    if (HashSelectorEntry* element = hashForTimers.find(target)) {
        // The same rescue as in removeTimerAtIndex, needed before the array is emptied. A timer
        // already salvaged must not be retained twice, since the tick releases it once.
        if (element->currentTimer && !element->currentTimerSalvaged &&
            knArrayContainsObject(element->timers, element->currentTimer)) {
            element->currentTimer->retain();
            element->currentTimerSalvaged = true;
        }
        knArrayRemoveAllObjects(element->timers);
        if (currentTarget == element)
            currentTargetSalvaged = true;
        else
            removeHashElement(element);
    }
    unscheduleUpdateForTarget(target);
}

void KNScheduler::resumeTarget(platform::Object* target) {
    KNAssert(target, "target must be non nil");
    if (HashSelectorEntry* element = hashForTimers.find(target)) element->paused = false;
    if (HashUpdateEntry* element = hashForUpdates.find(target)) {
        KNAssert(element->entry, "resumeTarget: unknown error");
        element->entry->paused = false;
    }
}

void KNScheduler::pauseTarget(platform::Object* target) {
    KNAssert(target, "target must be non nil");
    if (HashSelectorEntry* element = hashForTimers.find(target)) element->paused = true;
    if (HashUpdateEntry* element = hashForUpdates.find(target)) {
        KNAssert(element->entry, "pauseTarget: unknown error");
        element->entry->paused = true;
    }
}

bool KNScheduler::isTargetPaused(platform::Object* target) const {
    KNAssert(target, "target must be non nil");
    // The two kinds of entry have separate flags that can differ, because scheduleUpdateForTarget
    // does not compare them. The timer entry answers first.
    if (HashSelectorEntry* element = hashForTimers.find(target)) return element->paused;
    if (HashUpdateEntry* element = hashForUpdates.find(target)) return element->entry->paused;
    return false;
}

KNTargetVector KNScheduler::pauseAllTargets() { return pauseAllTargetsWithMinPriority(INT32_MIN); }

// Timers have no priority, so every timer entry is paused whatever the floor; only update entries
// are filtered by it. Entries that were already paused are returned too, so passing the result to
// resumeTargets resumes them as well.
KNTargetVector KNScheduler::pauseAllTargetsWithMinPriority(std::int64_t minPriority) {
    std::vector<platform::Ref<platform::Object>> paused;
    for (HashSelectorEntry* e = hashForTimers.head; e; e = e->next) {
        e->paused = true;
        paused.emplace_back(e->target);
    }
    collectUpdateTargets(minPriority, paused, true);
    // A target with both kinds of entry appears once.
    KNTargetVector result;
    result.reserve(paused.size());
    std::unordered_set<const platform::Object*> seen;
    // The pointer is recorded before the reference is moved out, and the first occurrence wins,
    // which keeps timer targets ahead of those with only an update.
    for (auto& target : paused)
        if (seen.insert(target.get()).second) result.push_back(std::move(target));
    return result;
}

void KNScheduler::resumeTargets(const KNTargetVector& targets) {
    // The vector keeps each target alive, and one that has been unscheduled since is passed over
    // because resumeTarget finds no entry for it.
    for (const auto& target : targets) resumeTarget(target.get());
}

void KNScheduler::update(double dt) {
    if (_paused) return;

    // Unlocked again however the tick ends, even by a callback's exception.
    struct Unlock {
        KNScheduler* s;
        ~Unlock() {
            s->updateHashLocked = false;
            s->currentTarget = nullptr;
            s->_timerWalkNext = nullptr;
        }
    } unlock{this};
    updateHashLocked = true;
    if (_timeScale != 1.0) dt *= _timeScale;

    // 1. Updates by priority. The next entry is read before each call;
    // entries are only marked while locked, so it stays valid.
    for (UpdateList* list : {&updatesNeg, &updates0, &updatesPos}) {
        for (ListEntry* entry = list->head; entry;) {
            // An entry that the callback inserts directly after this one waits for the next tick,
            // as next is already fixed. One placed further along, or in a later list, is still
            // called in this tick.
            ListEntry* next = entry->next;
            if (!entry->paused && !entry->markedForDeletion) entry->updatable->update(dt);
            entry = next;
        }
    }

    // 2. Timers, target by target in insertion order.
    for (HashSelectorEntry* element = hashForTimers.head; element;) {
        currentTarget = element;
        currentTargetSalvaged = false;
        // Read once per turn: a timer callback that pauses its own target does not stop that
        // target's remaining timers in this tick.
        if (!element->paused) {
            // The count is read again on each pass, so a timer that a callback adds to this target
            // can be reached in the same tick, where it only arms.
            for (element->timerIndex = 0; element->timerIndex < element->timers->num; ++element->timerIndex) {
                auto* timer = static_cast<KNTimer*>(element->timers->arr[element->timerIndex]);
                element->currentTimer = timer;
                element->currentTimerSalvaged = false;
                timer->update(dt);
                // Balances the retain made when the timer was removed during its own step, and may
                // destroy it.
                if (element->currentTimerSalvaged) timer->release();
                element->currentTimer = nullptr;
            }
        }
        // Read after the turn, so targets added or removed by the callbacks are taken into
        // account. It is a member so that removeHashElement can advance it.
        _timerWalkNext = element->next;
        // The flag only says that the entry was emptied at some point in its turn; the count is
        // checked too because a callback may have scheduled a new timer since.
        if (currentTargetSalvaged && element->timers->num == 0) removeHashElement(element);
        element = _timerWalkNext;
    }
    currentTarget = nullptr;

    // 3. Free the update entries unscheduled during the tick.
    for (UpdateList* list : {&updatesNeg, &updates0, &updatesPos}) {
        for (ListEntry* entry = list->head; entry;) {
            ListEntry* next = entry->next;
            // The lock is still on, so a target's destructor run from here can only mark other
            // update entries, and next stays valid. An entry marked behind the walk is skipped by
            // the next tick and freed in its purge.
            if (entry->markedForDeletion) removeUpdateFromHash(entry);
            entry = next;
        }
    }
}
