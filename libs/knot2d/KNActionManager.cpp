#include "knot2d/KNActionManager.h"

#include "knot2d/KNAction.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

namespace {
// Tables start with room for this many targets, so that a scene's first
// actions never rehash.
constexpr std::size_t kInitialBuckets = 32;
}  // namespace

KNActionManager::KNActionManager() = default;

KNActionManager::~KNActionManager() { removeAllActions(); }

std::string KNActionManager::description() const {
    return platform::format("<%s = %p>", className().c_str(), static_cast<const void*>(this));
}

// Table ----------------------------------------------------------------------

KNActionManager::HashElement* KNActionManager::find(const platform::Object* target) const {
    if (!target) return nullptr;
    auto it = _table.find(target);
    return it == _table.end() ? nullptr : it->second;
}

KNActionManager::HashElement* KNActionManager::insert(platform::Object* target, bool paused) {
    if (_table.empty()) _table.reserve(kInitialBuckets);
    auto* element = new HashElement();
    element->paused = paused;
    element->target = target;
    _table.emplace(target, element);
    // Appended to the walking order, so a walk in progress reaches it too.
    element->prev = _tail;
    if (_tail)
        _tail->next = element;
    else
        _head = element;
    _tail = element;
    return element;
}

void KNActionManager::deleteHashElement(HashElement* element) {
    // Unlinked first: releasing the actions and the target may run code that
    // comes back to the manager, and it must not find a half-deleted element.
    _table.erase(element->target);
    if (element->prev)
        element->prev->next = element->next;
    else
        _head = element->next;
    if (element->next)
        element->next->prev = element->prev;
    else
        _tail = element->prev;
    if (_table.empty()) {
        // The last target is gone: give the table's memory back.
        std::unordered_map<const platform::Object*, HashElement*>().swap(_table);
    }
    knArrayFree(element->actions);
    // The target's count goes last, once the element is gone.
    platform::Ref<platform::Object> target = std::move(element->target);
    delete element;
}

void KNActionManager::actionAllocWithHashElement(HashElement* element) {
    if (!element->actions)
        element->actions = knArrayNew(4);
    else if (element->actions->num == element->actions->max)
        knArrayDoubleCapacity(element->actions);
}

void KNActionManager::removeActionAtIndex(std::uint64_t index, HashElement* element) {
    auto* action = static_cast<KNAction*>(element->actions->arr[index]);
    if (action == element->currentAction && !element->currentActionSalvaged) {
        // The action is inside its own step: keep it alive until it returns.
        action->retain();
        element->currentActionSalvaged = true;
    }
    knArrayRemoveObjectAtIndex(element->actions, index);
    // The next increment of the walk lands on the action that moved into the
    // freed slot (index 0 wraps below zero and comes back to 0).
    if (element->actionIndex >= index) element->actionIndex--;
    if (element->actions->num == 0) {
        if (_currentTarget == element)
            _currentTargetSalvaged = true;
        else
            deleteHashElement(element);
    }
}

// Pausing ----------------------------------------------------------------------

void KNActionManager::pauseTarget(platform::Object* target) {
    if (HashElement* e = find(target)) e->paused = true;
}

void KNActionManager::resumeTarget(platform::Object* target) {
    if (HashElement* e = find(target)) e->paused = false;
}

KNTargetVector KNActionManager::pauseAllRunningActions() {
    KNTargetVector paused;
    paused.reserve(50);
    for (HashElement* e = _head; e; e = e->next) {
        if (!e->paused) {
            e->paused = true;
            paused.emplace_back(e->target);
        }
    }
    return paused;
}

void KNActionManager::resumeTargets(const KNTargetVector& targets) {
    for (const auto& target : targets) resumeTarget(target.get());
}

// Adding and removing ------------------------------------------------------------

void KNActionManager::addAction(KNAction* action, platform::Object* target, bool paused) {
    KNAssert(action != nullptr, "Argument action must be non-nil");
    KNAssert(target != nullptr, "Argument target must be non-nil");

    HashElement* element = find(target);
    // An existing element keeps its paused flag: the argument is for new ones.
    if (!element) element = insert(target, paused);
    actionAllocWithHashElement(element);
    KNAssert(!knArrayContainsObject(element->actions, action), "runAction: Action already running");
    knArrayAppendObject(element->actions, action);
    action->startWithTarget(target);
}

void KNActionManager::removeAllActions() {
    for (HashElement* e = _head; e;) {
        HashElement* next = e->next;
        removeAllActionsFromTarget(e->target);
        e = next;
    }
}

void KNActionManager::removeAllActionsFromTarget(platform::Object* target) {
    HashElement* element = find(target);
    if (!element) return;
    if (element->currentAction && !element->currentActionSalvaged &&
        knArrayContainsObject(element->actions, element->currentAction)) {
        element->currentAction->retain();
        element->currentActionSalvaged = true;
    }
    knArrayRemoveAllObjects(element->actions);
    if (_currentTarget == element)
        _currentTargetSalvaged = true;
    else
        deleteHashElement(element);
}

void KNActionManager::removeAction(KNAction* action) {
    if (!action) return;
    HashElement* element = find(action->originalTarget());
    if (!element) return;
    std::uint64_t i = knArrayGetIndexOfObject(element->actions, action);
    if (i != kKNNotFound) removeActionAtIndex(i, element);
}

void KNActionManager::removeActionByTag(std::int64_t tag, platform::Object* target) {
    KNAssert(tag != kKNActionTagInvalid, "Invalid tag");
    KNAssert(target != nullptr, "Target should be ! nil");
    HashElement* element = find(target);
    if (!element) return;
    for (std::uint64_t i = 0; i < element->actions->num; ++i) {
        auto* a = static_cast<KNAction*>(element->actions->arr[i]);
        if (a->tag() == tag && a->originalTarget() == target) {
            removeActionAtIndex(i, element);
            return;
        }
    }
}

KNAction* KNActionManager::getActionByTag(std::int64_t tag, platform::Object* target) const {
    KNAssert(tag != kKNActionTagInvalid, "Invalid tag");
    HashElement* element = find(target);
    if (!element) return nullptr;
    for (std::uint64_t i = 0; i < element->actions->num; ++i) {
        auto* a = static_cast<KNAction*>(element->actions->arr[i]);
        if (a->tag() == tag) return a;
    }
    return nullptr;
}

std::uint64_t KNActionManager::numberOfRunningActionsInTarget(platform::Object* target) const {
    HashElement* element = find(target);
    return element ? element->actions->num : 0;
}

// The step ------------------------------------------------------------------------

void KNActionManager::update(double dt) {
    for (HashElement* e = _head; e;) {
        _currentTarget = e;
        _currentTargetSalvaged = false;

        if (!e->paused) {
            // The count is read afresh on every round: steps change the list.
            for (e->actionIndex = 0; e->actionIndex < e->actions->num; e->actionIndex++) {
                e->currentAction = static_cast<KNAction*>(e->actions->arr[e->actionIndex]);
                e->currentActionSalvaged = false;

                e->currentAction->step(dt);

                if (e->currentActionSalvaged) {
                    // Removed during its own step: drop the removal's retain.
                    e->currentAction->release();
                } else if (e->currentAction->isDone()) {
                    e->currentAction->stop();
                    KNAction* done = e->currentAction;
                    // Cleared first, so that the removal does not salvage it.
                    e->currentAction = nullptr;
                    removeAction(done);
                }
                e->currentAction = nullptr;
            }
        }

        // Read after the steps: an element they deleted is already unlinked.
        // The current one is never deleted during its own turn.
        HashElement* next = e->next;
        if (_currentTargetSalvaged && e->actions->num == 0) deleteHashElement(e);
        e = next;
    }
    _currentTarget = nullptr;
}
