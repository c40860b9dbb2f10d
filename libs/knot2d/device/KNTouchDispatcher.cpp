/*
 * Keeps two handler arrays sorted by priority and walks them for each touch event. The four phase
 * methods called by the view all lead into touches(), which serves the targeted array first and
 * the standard array with what remains. The _locked flag ties the rest together: registration and
 * removal act at once while it is clear and go to queues while it is set. The outermost delivery
 * clears the flag and then applies the queues, so the order of those last steps matters.
 */
#include "knot2d/device/KNTouchDispatcher.h"

#include <algorithm>

#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

using platform::Object;
using platform::Ref;

namespace {

// The bit of a phase in a handler's enabledSelectors mask: phase 0 gives 1, phase 2 gives 4. The
// mask has to be laid out in the same phase order.
int phaseBit(int type) { return 1 << type; }

}  // namespace

bool KNTouchDispatcher::init() {
    _dispatchEvents = true;
    _targetedHandlers.clear();
    _targetedHandlers.reserve(8);
    _standardHandlers.clear();
    _standardHandlers.reserve(4);
    _handlersToAdd.clear();
    _handlersToAdd.reserve(8);
    _handlersToRemove.clear();
    _handlersToRemove.reserve(8);
    _locked = _toAdd = _toRemove = _toQuit = false;
    return true;
}

std::string KNTouchDispatcher::description() const {
    return platform::format("<%s = %p | targeted = %zu, standard = %zu>", className().c_str(),
                            static_cast<const void*>(this), _targetedHandlers.size(), _standardHandlers.size());
}

// The handler goes before the first one of equal or higher priority, so the
// newest of equal priorities is served first.
template <class H>
void KNTouchDispatcher::forceAddHandler(H* handler, std::vector<Ref<H>>& array) {
    // Counts the handlers of strictly lower priority, which in a sorted array is the insertion
    // index. Adding priority 0 to -128, 0, 5 counts one and gives -128, new 0, old 0, 5. The loop
    // runs on past that place because the duplicate check must see the whole array.
    std::size_t position = 0;
    for (const Ref<H>& h : array) {
        if (h->priority() < handler->priority()) ++position;
        // Only this array is checked, so one delegate may hold a targeted and a standard handler
        // at the same time.
        KNAssert(h->delegate() != handler->delegate(), "Delegate already added to touch dispatcher.");
    }
    array.insert(array.begin() + static_cast<std::ptrdiff_t>(position), Ref<H>(handler));
}

// The handler's dynamic type picks the array. A handler of neither kind is dropped without a
// message.
void KNTouchDispatcher::addHandler(KNTouchHandler* handler) {
    if (auto* targeted = dynamic_cast<KNTargetedTouchHandler*>(handler)) {
        forceAddHandler(targeted, _targetedHandlers);
    } else if (auto* standard = dynamic_cast<KNStandardTouchHandler*>(handler)) {
        forceAddHandler(standard, _standardHandlers);
    }
}

void KNTouchDispatcher::addStandardDelegate(Object* delegate, int priority) {
    KNTouchHandler* handler = KNStandardTouchHandler::handlerWithDelegate(delegate, priority);
    if (!_locked) {
        addHandler(handler);
    } else if (!removeDelegateFromRemoveQueue(delegate)) {
        // A removal asked for in this delivery is simply cancelled: the
        // delegate stays registered with the handler it had.
        _handlersToAdd.emplace_back(handler);
        _toAdd = true;
    }
}

void KNTouchDispatcher::addTargetedDelegate(Object* delegate, int priority, bool swallowsTouches) {
    KNTouchHandler* handler = KNTargetedTouchHandler::handlerWithDelegate(delegate, priority, swallowsTouches);
    if (!_locked) {
        addHandler(handler);
    } else if (!removeDelegateFromRemoveQueue(delegate)) {
        // Both kinds share this queue; addHandler sorts them into their arrays when the delivery
        // is over. The queue's reference keeps the handler alive until then.
        _handlersToAdd.emplace_back(handler);
        _toAdd = true;
    }
}

bool KNTouchDispatcher::removeDelegateFromAddQueue(Object* delegate) {
    auto it = std::find_if(_handlersToAdd.begin(), _handlersToAdd.end(),
                           [delegate](const Ref<KNTouchHandler>& h) { return h->delegate() == delegate; });
    if (it == _handlersToAdd.end()) return false;
    _handlersToAdd.erase(it);
    return true;
}

bool KNTouchDispatcher::removeDelegateFromRemoveQueue(Object* delegate) {
    auto it = std::find_if(_handlersToRemove.begin(), _handlersToRemove.end(),
                           [delegate](const Ref<Object>& d) { return d.get() == delegate; });
    if (it == _handlersToRemove.end()) return false;
    // _toRemove stays set even if this empties the queue, which is harmless: applyQueuedChanges
    // then walks an empty list.
    _handlersToRemove.erase(it);
    return true;
}

// Looks in both arrays, so a delegate registered as both kinds loses both handlers. One search per
// array is enough because forceAddHandler asserts against duplicates.
void KNTouchDispatcher::forceRemoveDelegate(Object* delegate) {
    auto targeted =
        std::find_if(_targetedHandlers.begin(), _targetedHandlers.end(),
                     [delegate](const Ref<KNTargetedTouchHandler>& h) { return h->delegate() == delegate; });
    if (targeted != _targetedHandlers.end()) _targetedHandlers.erase(targeted);
    auto standard =
        std::find_if(_standardHandlers.begin(), _standardHandlers.end(),
                     [delegate](const Ref<KNStandardTouchHandler>& h) { return h->delegate() == delegate; });
    if (standard != _standardHandlers.end()) _standardHandlers.erase(standard);
}

void KNTouchDispatcher::removeDelegate(Object* delegate) {
    if (!delegate) return;
    if (!_locked) {
        forceRemoveDelegate(delegate);
        return;
    }
    // An addition still waiting in the queue is undone by taking it out again; nothing has reached
    // the arrays yet.
    if (removeDelegateFromAddQueue(delegate)) return;
    // Only a registered delegate has anything to remove. Queueing a removal
    // for any other would cancel a later re-registration in this delivery.
    bool registered =
        std::any_of(_targetedHandlers.begin(), _targetedHandlers.end(),
                    [delegate](const Ref<KNTargetedTouchHandler>& h) { return h->delegate() == delegate; }) ||
        std::any_of(_standardHandlers.begin(), _standardHandlers.end(),
                    [delegate](const Ref<KNStandardTouchHandler>& h) { return h->delegate() == delegate; });
    if (!registered) return;
    // The queue holds a reference, so the pointer stays valid until the removal is applied. The
    // handler stays in its array meanwhile and can still be called during this delivery.
    _handlersToRemove.emplace_back(delegate);
    _toRemove = true;
}

void KNTouchDispatcher::forceRemoveAllDelegates() {
    _standardHandlers.clear();
    _targetedHandlers.clear();
}

void KNTouchDispatcher::removeAllDelegates() {
    if (!_locked) {
        forceRemoveAllDelegates();
    } else {
        // Applied after the queued additions, so delegates registered during the same delivery are
        // removed as well, whichever request came first.
        _toQuit = true;
    }
}

KNTouchHandler* KNTouchDispatcher::findHandler(Object* delegate) const {
    for (const auto& h : _targetedHandlers)
        if (h->delegate() == delegate) return h.get();
    for (const auto& h : _standardHandlers)
        if (h->delegate() == delegate) return h.get();
    // Including the queued additions lets setPriority work on a delegate that was registered
    // earlier in the same delivery.
    if (_toAdd) {
        for (const auto& h : _handlersToAdd)
            if (h->delegate() == delegate) return h.get();
    }
    return nullptr;
}

void KNTouchDispatcher::setPriority(int priority, Object* delegate) {
    KNAssert(delegate != nullptr, "Got nil touch delegate!");
    KNTouchHandler* handler = findHandler(delegate);
    KNAssert(handler != nullptr, "Delegate not found!");
    // A handler still in the add queue just takes the new number and is placed by it when added.
    // For registered ones the arrays are sorted again; a loop already running walks its own copy
    // and keeps its order.
    handler->setPriority(priority);
    // Stable, so equal priorities keep their relative order.
    auto byPriority = [](const auto& a, const auto& b) { return a->priority() < b->priority(); };
    std::stable_sort(_targetedHandlers.begin(), _targetedHandlers.end(), byPriority);
    std::stable_sort(_standardHandlers.begin(), _standardHandlers.end(), byPriority);
}

void KNTouchDispatcher::touches(const platform::TouchSet& touches, platform::Event* event, int type) {
    KNAssert(type >= 0 && type < kKNTouchMax, "Invalid idx value");
    // Delegates may release the last outside reference to the dispatcher.
    Ref<KNTouchDispatcher> protector(this);
    // Only the call that found the dispatcher unlocked may unlock it and apply the queues. A
    // nested call sees true here already and leaves both alone.
    const bool outermost = !_locked;
    _locked = true;
    // A callback that throws must not leave the dispatcher locked for good.
    struct Unlock {
        // Declared after protector and so destroyed before it, which means the dispatcher still
        // exists when the flag is cleared. After an exception the queued changes stay queued until
        // a later outermost delivery completes.
        KNTouchDispatcher* dispatcher;
        bool armed;
        ~Unlock() {
            if (armed) dispatcher->_locked = false;
        }
    } unlock{this, outermost};

    // The set for the standard handlers loses the swallowed touches; it is a
    // copy only when both kinds of handler are registered.
    const bool needsCopy = !_targetedHandlers.empty() && !_standardHandlers.empty();
    platform::TouchSet copy;
    if (needsCopy) copy = touches;
    // Without a copy this is the caller's own set. That is enough, since with one kind of handler
    // missing there is either nobody to swallow a touch or nobody to receive the rest.
    const platform::TouchSet& mutableTouches = needsCopy ? copy : touches;
    const int bit = phaseBit(type);

    if (!_targetedHandlers.empty()) {
        // The arrays do not change while locked, but a handler may be dropped
        // by a nested delivery; the snapshot keeps each one alive for its turn.
        const std::vector<Ref<KNTargetedTouchHandler>> handlers = _targetedHandlers;
        // Walks the original set and not the copy, so erasing a swallowed touch below cannot
        // disturb the iteration.
        for (platform::Touch* touch : touches) {
            for (const Ref<KNTargetedTouchHandler>& handler : handlers) {
                KNTouchOneByOneDelegate* delegate = handler->targetedDelegate();
                // The callback may drop the last other reference to its own delegate; this one
                // holds it until the handler's turn is over.
                Ref<Object> keep(handler->delegate());
                bool claimed = false;
                if (type == kKNTouchBegan) {
                    claimed = delegate->knTouchBegan(touch, event);
                    if (claimed) handler->claim(touch);
                } else if (handler->hasClaimed(touch)) {
                    // Set even if the handler has this phase switched off, so a swallowing handler
                    // goes on hiding its touch from the others without being called itself.
                    claimed = true;
                    if (handler->enabledSelectors() & bit) {
                        switch (type) {
                            case kKNTouchMoved: delegate->knTouchMoved(touch, event); break;
                            case kKNTouchEnded: delegate->knTouchEnded(touch, event); break;
                            case kKNTouchCancelled: delegate->knTouchCancelled(touch, event); break;
                            default: break;
                        }
                    }
                    // Done after the callback and regardless of the phase mask, otherwise a
                    // finished touch would remain claimed.
                    if (type == kKNTouchEnded || type == kKNTouchCancelled) handler->unclaim(touch);
                }
                // Ends the handler loop for this touch only; the next touch starts again at the
                // first handler. With touches A and B and a swallowing handler that claims just A,
                // the standard handlers receive B. A claiming handler that does not swallow lets
                // the loop go on, so several handlers can claim one touch.
                if (claimed && handler->swallowsTouches()) {
                    if (needsCopy) copy.erase(touch);
                    break;
                }
            }
        }
    }

    // If every touch was swallowed, the standard handlers are not called at all, rather than
    // called with an empty set.
    if (!_standardHandlers.empty() && !mutableTouches.empty()) {
        const std::vector<Ref<KNStandardTouchHandler>> handlers = _standardHandlers;
        for (const Ref<KNStandardTouchHandler>& handler : handlers) {
            if (!(handler->enabledSelectors() & bit)) continue;
            KNTouchAllAtOnceDelegate* delegate = handler->standardDelegate();
            Ref<Object> keep(handler->delegate());
            switch (type) {
                case kKNTouchBegan: delegate->knTouchesBegan(mutableTouches, event); break;
                case kKNTouchMoved: delegate->knTouchesMoved(mutableTouches, event); break;
                case kKNTouchEnded: delegate->knTouchesEnded(mutableTouches, event); break;
                case kKNTouchCancelled: delegate->knTouchesCancelled(mutableTouches, event); break;
                default: break;
            }
        }
    }

    // A delivery started from inside a callback leaves the queue to the
    // outer one, which still walks the arrays.
    if (!outermost) return;
    // Disarmed before unlocking by hand, so the destructor does not touch the flag again after the
    // queues have been applied.
    unlock.armed = false;
    _locked = false;
    applyQueuedChanges();
}

void KNTouchDispatcher::applyQueuedChanges() {
    if (_toAdd) {
        _toAdd = false;
        std::vector<Ref<KNTouchHandler>> queued;
        // Swapped into a local first, so the member queue is already empty while the arrays
        // change.
        queued.swap(_handlersToAdd);
        for (const auto& handler : queued) addHandler(handler.get());
    }
    if (_toRemove) {
        _toRemove = false;
        std::vector<Ref<Object>> queued;
        queued.swap(_handlersToRemove);
        // The local queue keeps each delegate alive until its handlers are out of both arrays; the
        // references go at the end of the block.
        for (const auto& delegate : queued) forceRemoveDelegate(delegate.get());
    }
    if (_toQuit) {
        _toQuit = false;
        forceRemoveAllDelegates();
    }
}

// The dispatchEvents switch is tested in these four entry points and not in touches(), so a direct
// call to touches() delivers even while it is off.
void KNTouchDispatcher::touchesBegan(const platform::TouchSet& t, platform::Event* event) {
    if (_dispatchEvents) touches(t, event, kKNTouchBegan);
}

void KNTouchDispatcher::touchesMoved(const platform::TouchSet& t, platform::Event* event) {
    if (_dispatchEvents) touches(t, event, kKNTouchMoved);
}

void KNTouchDispatcher::touchesEnded(const platform::TouchSet& t, platform::Event* event) {
    if (_dispatchEvents) touches(t, event, kKNTouchEnded);
}

// For targeted handlers this ends a claim just as an ended touch does; only the callback differs.
void KNTouchDispatcher::touchesCancelled(const platform::TouchSet& t, platform::Event* event) {
    if (_dispatchEvents) touches(t, event, kKNTouchCancelled);
}
