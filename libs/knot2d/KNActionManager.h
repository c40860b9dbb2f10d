// The one object that keeps every running action of every node and steps
// them once per frame. The director creates it and has the scheduler call its
// update() first in every tick; nodes forward runAction, stopAllActions and
// friends to it with themselves as the target.
//
//   manager->addAction(action, node, !node->isRunning());   // starts it now
//   manager->update(dt);                                     // steps it each frame
//
// Targets live in a table keyed on their identity and walked in the order in
// which they got their first action. Each entry retains its target and holds
// the target's actions, in the order they were added, in a knArray.
//
// An action's step may add, remove or stop actions of any node, including
// itself and its own node. Two "salvage" flags keep the walk sound:
//
//   currentActionSalvaged  the action being stepped left its list during its
//                          own step; the removal took one extra retain, which
//                          the walk gives back once step() has returned
//   currentTargetSalvaged  the entry being stepped lost all its actions; the
//                          walk deletes it after its turn, unless actions were
//                          added to it meanwhile
//
// Removing the slot at or below the index being stepped moves that index back
// by one, so the action that moves into the freed slot is neither skipped nor
// stepped twice.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "knot2d/KNScheduler.h"
#include "knot2d/support/KNArray.h"
#include "platform/foundation/Object.h"

class KNAction;

class KNActionManager : public platform::Object, public KNUpdatable {
public:
    // Older name: the shared director's action manager.
    static KNActionManager* sharedManager();
    KNActionManager();

    std::string description() const override;

    // Starts `action` on `target` at once and steps it from the next update in
    // which the target is not paused. `paused` counts only for a target that
    // has no actions yet. Asserts on a null action or target, and on an action
    // that is already in the target's list.
    void addAction(KNAction* action, platform::Object* target, bool paused);

    // None of the removals sends stop to the removed actions.
    void removeAllActions();
    void removeAllActionsFromTarget(platform::Object* target);
    void removeAction(KNAction* action);
    // The first action of the target with that tag. Asserts on tag -1 and a
    // null target.
    void removeActionByTag(std::int64_t tag, platform::Object* target);

    // The first action of the target with that tag, or null. Asserts on -1.
    KNAction* getActionByTag(std::int64_t tag, platform::Object* target) const;
    // Paused actions count; an unknown target has none.
    std::uint64_t numberOfRunningActionsInTarget(platform::Object* target) const;

    // Unknown targets are ignored.
    void pauseTarget(platform::Object* target);
    void resumeTarget(platform::Object* target);
    // Pauses every target that is not paused yet and returns exactly those,
    // so that resumeTargets() with the result leaves the others paused.
    KNTargetVector pauseAllRunningActions();
    void resumeTargets(const KNTargetVector& targets);

    // Steps every running action once with the frame's time step.
    void update(double dt) override;

protected:
    ~KNActionManager() override;

private:
    struct HashElement {
        knArray* actions = nullptr;     // retains each action; order of addition
        std::uint64_t actionIndex = 0;  // wraps below 0 on purpose, see removeActionAtIndex
        bool currentActionSalvaged = false;
        bool paused = false;
        HashElement* prev = nullptr;  // insertion order
        HashElement* next = nullptr;
        platform::Ref<platform::Object> target;  // the element's count
        KNAction* currentAction = nullptr;       // not retained
    };

    HashElement* find(const platform::Object* target) const;
    HashElement* insert(platform::Object* target, bool paused);
    void deleteHashElement(HashElement* element);
    void actionAllocWithHashElement(HashElement* element);
    void removeActionAtIndex(std::uint64_t index, HashElement* element);

    // Lookup by identity; the element chain gives the walking order.
    std::unordered_map<const platform::Object*, HashElement*> _table;
    HashElement* _head = nullptr;
    HashElement* _tail = nullptr;
    HashElement* _currentTarget = nullptr;
    bool _currentTargetSalvaged = false;
};
