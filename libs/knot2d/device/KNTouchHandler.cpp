/*
 * Builds the records that tie a delegate to a priority and a phase mask, and keeps a targeted
 * record's list of claimed touches. The factories return autoreleased objects, so a caller that
 * keeps one must retain it. Each derived initializer runs the base one, then finds the delegate's
 * touch interface and asks it for the mask. Claims are matched by touch address.
 */
#include "knot2d/device/KNTouchHandler.h"

#include <algorithm>

#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

KNTouchHandler* KNTouchHandler::handlerWithDelegate(platform::Object* delegate, int priority) {
    return platform::makeAutoreleased<KNTouchHandler>(
        [&](KNTouchHandler& handler) { return handler.initWithDelegate(delegate, priority); });
}

bool KNTouchHandler::initWithDelegate(platform::Object* delegate, int priority) {
    KNAssert(delegate != nullptr, "Touch delegate may not be nil");
    _delegate = delegate;
    _priority = priority;
    _enabledSelectors = 0;
    return true;
}

std::string KNTouchHandler::description() const {
    return platform::format("<%s = %p | delegate = %p, priority = %d>", className().c_str(),
                            static_cast<const void*>(this), static_cast<const void*>(_delegate.get()), _priority);
}

KNStandardTouchHandler* KNStandardTouchHandler::handlerWithDelegate(platform::Object* delegate, int priority) {
    return platform::makeAutoreleased<KNStandardTouchHandler>(
        [&](KNStandardTouchHandler& handler) { return handler.initWithDelegate(delegate, priority); });
}

bool KNStandardTouchHandler::initWithDelegate(platform::Object* delegate, int priority) {
    // Must come before the mask is read: the base initializer resets it to 0.
    KNTouchHandler::initWithDelegate(delegate, priority);
    // A run-time cross-cast, null when the delegate's class does not also derive from the
    // interface. The result is a bare pointer; the reference held in _delegate keeps the object
    // alive.
    _standard = dynamic_cast<KNTouchAllAtOnceDelegate*>(delegate);
    KNAssert(_standard != nullptr, "Touch delegate must adopt KNTouchAllAtOnceDelegate");
    _enabledSelectors = _standard->knTouchesImplementedPhases() & kKNTouchSelectorAllBits;
    return true;
}

KNTargetedTouchHandler* KNTargetedTouchHandler::handlerWithDelegate(platform::Object* delegate, int priority,
                                                                    bool swallowsTouches) {
    return platform::makeAutoreleased<KNTargetedTouchHandler>(
        [&](KNTargetedTouchHandler& handler) { return handler.initWithDelegate(delegate, priority, swallowsTouches); });
}

bool KNTargetedTouchHandler::initWithDelegate(platform::Object* delegate, int priority, bool swallowsTouches) {
    KNTouchHandler::initWithDelegate(delegate, priority);
    _targeted = dynamic_cast<KNTouchOneByOneDelegate*>(delegate);
    KNAssert(_targeted != nullptr, "Touch delegate must adopt KNTouchOneByOneDelegate");
    _claimedTouches.clear();
    _claimedTouches.reserve(2);
    _swallowsTouches = swallowsTouches;
    // Bits beyond the four phases are dropped: 0x13 & 0xF leaves 0x3, began and moved.
    _enabledSelectors = _targeted->knTouchImplementedPhases() & kKNTouchSelectorAllBits;
    return true;
}

bool KNTargetedTouchHandler::hasClaimed(const platform::Touch* touch) const {
    return std::any_of(_claimedTouches.begin(), _claimedTouches.end(),
                       [touch](const platform::Ref<platform::Touch>& t) { return t.get() == touch; });
}

void KNTargetedTouchHandler::claim(platform::Touch* touch) {
    // The check keeps a touch in the list at most once, so unclaim can stop at its first match.
    if (!hasClaimed(touch)) _claimedTouches.emplace_back(touch);
}

void KNTargetedTouchHandler::unclaim(const platform::Touch* touch) {
    auto it = std::find_if(_claimedTouches.begin(), _claimedTouches.end(),
                           [touch](const platform::Ref<platform::Touch>& t) { return t.get() == touch; });
    // Erasing releases the touch and shifts later entries, so a loop over claimedTouches() must
    // not unclaim as it walks. An unknown touch is ignored.
    if (it != _claimedTouches.end()) _claimedTouches.erase(it);
}
