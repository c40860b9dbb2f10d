// KNScheduler: the engine's clock-driven dispatcher. The director calls
// `update(dt)` once per frame; the scheduler then calls every target that
// asked for a per-frame update, and every timer whose time has come.
//
//   scheduler->scheduleUpdateForTarget(node, 0, false);              // node->update(dt) every frame
//   scheduler->scheduleSelector(KN_SEL(MyLayer::tick), layer, 0.5, false);   // layer->tick(elapsed)
//   scheduler->update(1.0 / 60);
//
// One tick, in this order:
//
//   1. update lists   negative priorities (sorted) -> priority 0 (arrival order)
//                     -> positive priorities (sorted); equal priorities keep
//                     their arrival order
//   2. timers         target by target in the order the targets got their
//                     first timer; each target's timers in scheduling order
//   3. purge          update entries unscheduled during the tick are freed
//
// Callbacks may schedule and unschedule anything, themselves included. While
// a tick runs, unscheduled update entries are only marked and skipped (step 3
// frees them); a timer removed during its own call is kept alive until its
// call returns ("salvaged"), and a target whose last timer goes during its
// turn keeps its entry until the turn ends. Every entry retains its target,
// so a scheduled object lives until it is unscheduled.
//
// A timer is armed by its first step (that step's time is not counted), then
// fires when its accumulated time reaches the interval. After a firing the
// time restarts at 0 (the remainder is dropped), except after the first
// delayed firing, which keeps the remainder beyond the delay. Repeat n fires
// n + 1 times; kKNRepeatForever fires until unscheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knot2d/knMacros.h"
#include "knot2d/support/knCArray.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"

// The repeat count of a timer that fires until it is unscheduled.
inline constexpr std::uint32_t kKNRepeatForever = 0xFFFFFFFEu;

// What a target of the update lists implements: called once per tick with
// the (scaled) time step in seconds.
class KNUpdatable {
public:
    virtual ~KNUpdatable() = default;
    virtual void update(double dt) = 0;
};

// The targets that pauseAllTargets paused, each once and in the order it
// found them, retained.
using KNTargetVector = std::vector<platform::Ref<platform::Object>>;

// The callback of a block timer: receives the time since its last firing.
using KNTimerCallback = std::function<void(double elapsed)>;

class KNScheduler;

// A timed callback: the step rules are here, the call is in the subclasses.
class KNTimer : public platform::Object {
public:
    void setupTimerWithInterval(double seconds, std::uint32_t repeat, double delay);
    // One timer step with the tick's time step.
    void update(double dt);
    virtual void trigger() {}
    virtual void cancel() {}

    double interval() const { return _interval; }
    void setInterval(double interval) { _interval = interval; }

protected:
    friend class KNScheduler;

    double _interval = 0;
    double _elapsed = -1.0;  // -1: not armed yet
    bool _runForever = false;
    bool _useDelay = false;
    std::uint32_t _nTimesExecuted = 0;
    std::uint32_t _repeat = 0;
    double _delay = 0;
    // The scheduler that holds the timer: cancel() unschedules it there.
    platform::WeakRef<KNScheduler> _scheduler;
};

// Calls a selector on a target with the elapsed time. The target is not
// retained: the scheduler's entry for it does that.
class KNTimerTargetSelector : public KNTimer {
public:
    static KNTimerTargetSelector* timerWithTarget(platform::Object* target, const platform::Selector& selector);
    static KNTimerTargetSelector* timerWithTarget(platform::Object* target, const platform::Selector& selector,
                                                  double seconds);

    bool initWithTarget(platform::Object* target, const platform::Selector& selector);
    bool initWithTarget(platform::Object* target, const platform::Selector& selector, double seconds,
                        std::uint32_t repeat, double delay);

    const platform::Selector& selector() const { return _selector; }
    void trigger() override;
    void cancel() override;
    std::string description() const override;

private:
    platform::Object* _target = nullptr;
    platform::Selector _selector;
};

// Calls a block with the elapsed time; identified within its target by key.
class KNTimerBlock : public KNTimer {
public:
    static KNTimerBlock* timerWithTarget(platform::Object* owner, double seconds, const std::string& key,
                                         KNTimerCallback block);

    bool initWithTarget(platform::Object* owner, double seconds, std::uint32_t repeat, double delay,
                        const std::string& key, KNTimerCallback block);

    const std::string& key() const { return _key; }
    platform::Object* target() const { return _target; }
    void trigger() override;
    void cancel() override;
    std::string description() const override;

private:
    KNTimerCallback _block;
    std::string _key;
    platform::Object* _target = nullptr;
};

class KNScheduler : public platform::Object {
public:
    KNScheduler() = default;
    bool init();
    std::string description() const override;

    double timeScale() const { return _timeScale; }
    void setTimeScale(double timeScale) { _timeScale = timeScale; }
    bool isPaused() const { return _paused; }

    // The tick: updates by priority, then timers, then the purge.
    void update(double dt);

    // Repeats forever, no delay.
    void scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval, bool paused);
    // Scheduling a selector the target already has changes only its interval.
    // The selector is called with the elapsed time (a double) or nothing.
    void scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval,
                          std::uint32_t repeat, double delay, bool paused);
    void scheduleBlockForKey(const std::string& key, platform::Object* owner, double interval, std::uint32_t repeat,
                             double delay, bool paused, KNTimerCallback block);
    // The target must implement KNUpdatable. A target already in the lists
    // keeps its priority and paused state.
    void scheduleUpdateForTarget(platform::Object* target, std::int64_t priority, bool paused);

    // A default (empty) selector with a null target does nothing.
    void unscheduleSelector(const platform::Selector& selector, platform::Object* target);
    // An empty key with a null target does nothing.
    void unscheduleBlockForKey(const std::string& key, platform::Object* target);
    void unscheduleUpdateForTarget(platform::Object* target);
    // All timers and the update entry of one target.
    void unscheduleAllForTarget(platform::Object* target);
    void unscheduleAll();
    // Every target's timers (and with them its update entry), and the update
    // entries of priority at least `minPriority`.
    void unscheduleAllWithMinPriority(std::int64_t minPriority);

    // --- Older names (forward to the current operations) ---
    static KNScheduler* sharedScheduler();
    void scheduleSelector(const platform::Selector& selector, platform::Object* target, double interval, bool paused,
                          std::uint32_t repeat, double delay);
    void unscheduleAllSelectorsForTarget(platform::Object* target);
    void unscheduleAllSelectorsWithMinPriority(std::int64_t minPriority);
    void unscheduleAllSelectors();

    void pauseTarget(platform::Object* target);
    void resumeTarget(platform::Object* target);
    bool isTargetPaused(platform::Object* target) const;
    KNTargetVector pauseAllTargets();
    KNTargetVector pauseAllTargetsWithMinPriority(std::int64_t minPriority);
    void resumeTargets(const KNTargetVector& targets);

protected:
    ~KNScheduler() override;

private:
    struct ListEntry;
    struct UpdateList {
        ListEntry* head = nullptr;  // head->prev is the tail
    };
    struct ListEntry {
        ListEntry* prev = nullptr;
        ListEntry* next = nullptr;
        KNUpdatable* updatable = nullptr;  // the target's update, looked up once
        platform::Object* target = nullptr;
        std::int64_t priority = 0;
        bool paused = false;
        bool markedForDeletion = false;
    };
    struct HashUpdateEntry {
        UpdateList* list = nullptr;
        ListEntry* entry = nullptr;
        platform::Ref<platform::Object> target;  // the entry's count
        HashUpdateEntry* prev = nullptr;         // insertion order
        HashUpdateEntry* next = nullptr;
    };
    struct HashSelectorEntry {
        knArray* timers = nullptr;               // retains its KNTimers
        platform::Ref<platform::Object> target;  // the entry's count
        std::uint32_t timerIndex = 0;
        KNTimer* currentTimer = nullptr;
        bool currentTimerSalvaged = false;
        bool paused = false;
        HashSelectorEntry* prev = nullptr;  // insertion order
        HashSelectorEntry* next = nullptr;
    };

    // A table keyed on the target's identity whose entries are also linked
    // in insertion order, for walking.
    template <class Entry>
    struct OrderedTable {
        std::unordered_map<const platform::Object*, Entry*> index;
        Entry* head = nullptr;
        Entry* tail = nullptr;
        OrderedTable() { index.reserve(32); }
        Entry* find(const platform::Object* target) const {
            auto it = index.find(target);
            return it == index.end() ? nullptr : it->second;
        }
        void append(Entry* e);
        void remove(Entry* e);
    };

    static void listAppend(UpdateList& list, ListEntry* e);
    static void listInsertBefore(UpdateList& list, ListEntry* position, ListEntry* e);
    static void listRemove(UpdateList& list, ListEntry* e);

    void priorityIn(UpdateList& list, platform::Object* target, KNUpdatable* updatable, std::int64_t priority,
                    bool paused);
    void appendIn(UpdateList& list, platform::Object* target, KNUpdatable* updatable, bool paused);
    void addUpdateHashEntry(UpdateList& list, ListEntry* entry, platform::Object* target);
    void removeUpdateFromHash(ListEntry* entry);
    void removeHashElement(HashSelectorEntry* element);
    HashSelectorEntry* timerEntryFor(platform::Object* target, bool paused, const char* pausedMessage);
    void removeTimerAtIndex(HashSelectorEntry* element, std::uint64_t index);
    void collectUpdateTargets(std::int64_t minPriority, std::vector<platform::Ref<platform::Object>>& out, bool pause);

    double _timeScale = 1.0;
    UpdateList updatesNeg;
    UpdateList updates0;
    UpdateList updatesPos;
    OrderedTable<HashUpdateEntry> hashForUpdates;
    OrderedTable<HashSelectorEntry> hashForTimers;
    HashSelectorEntry* currentTarget = nullptr;
    bool currentTargetSalvaged = false;
    bool updateHashLocked = false;
    bool _paused = false;
    // The timer entry the tick walks to next; kept valid if it is removed.
    HashSelectorEntry* _timerWalkNext = nullptr;
};
