/*
 * Turns raw touches into highlight changes and control events, and passes those events to
 * registered targets and closures. A touch is claimed by its serial in touchesBegan, followed in
 * touchesMoved and let go in touchesEnded or touchesCancelled, and a nonzero serial marks the
 * control as busy. The tracking hooks run beside the events: a hook that returns false ends the
 * continueTracking calls, while the events go on until the touch is let go.
 */
#include "platform/widgets/Control.h"

#include <algorithm>

namespace platform {

void Control::addTarget(Object* target, const Selector& action, ControlEvent events) {
    if (!target) return;
    _entries.push_back({target, action, {}, events});
}

void Control::removeTarget(Object* target) {
    _entries.erase(std::remove_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.target == target; }),
                   _entries.end());
}

void Control::addAction(ControlEvent events, Action action) {
    if (action) _entries.push_back({nullptr, {}, std::move(action), events});
}

void Control::sendActionsForControlEvents(ControlEvent events) {
    // An action may drop the last outside reference to this control, and the loop still passes
    // `this` on afterwards.
    Ref<Control> keep(this);
    const std::vector<Entry> entries = _entries;  // an action may change the list
    for (const Entry& e : entries) {
        // One shared bit is enough: an entry for TouchUpInside | TouchUpOutside (64 | 128 = 192)
        // matches a send of 64.
        if (!contains(e.events, events)) continue;
        if (e.action) {
            e.action(this);
        } else if (e.target) {
            if (e.selector.accepts<Control*>())
                e.selector.invoke(e.target, static_cast<Control*>(this));
            else
                e.selector.invoke(e.target);
        }
    }
}

void Control::setEnabled(bool enabled) {
    if (enabled == _enabled) return;
    _enabled = enabled;
    // Written directly, not through setHighlighted, so that stateDidChange runs once for both
    // changes.
    if (!enabled) _highlighted = false;
    stateDidChange();
}

void Control::setHighlighted(bool highlighted) {
    if (highlighted == _highlighted) return;
    _highlighted = highlighted;
    stateDidChange();
}

void Control::setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    stateDidChange();
}

ControlState Control::state() const {
    if (!_enabled) return ControlState::Disabled;
    if (_highlighted) return ControlState::Highlighted;
    if (_selected) return ControlState::Selected;
    return ControlState::Normal;
}

Touch* Control::trackedIn(const TouchSet& touches) const {
    if (_touchSerial == 0) return nullptr;
    for (Touch* t : touches)
        if (t->serial() == _touchSerial) return t;
    return nullptr;
}

bool Control::isNear(const Point& point) const {
    // A negative inset grows the rect: bounds of 100 by 40 at the origin accept points from (-70,
    // -70) to (170, 110).
    return bounds().insetBy(-kTouchMargin, -kTouchMargin).contains(point);
}

void Control::touchesBegan(const TouchSet& touches, Event*) {
    // A second finger is ignored while one is tracked.
    if (!_enabled || _touchSerial != 0 || touches.empty()) return;
    Touch* touch = *touches.begin();
    const Point p = touch->locationInView(this);
    _touchSerial = touch->serial();
    _tracking = true;
    // Counts as inside from the start, so a first move within the margin sends no TouchDragEnter.
    _wasInside = true;
    setHighlighted(true);
    sendActionsForControlEvents(ControlEvent::TouchDown);
    if (!beginTracking(p)) _tracking = false;
}

void Control::touchesMoved(const TouchSet& touches, Event*) {
    Touch* touch = trackedIn(touches);
    if (!touch) return;
    const Point p = touch->locationInView(this);
    const bool inside = isNear(p);
    setHighlighted(inside);
    // On a crossing, the enter or exit event goes out before the drag event for the new side.
    if (inside != _wasInside)
        sendActionsForControlEvents(inside ? ControlEvent::TouchDragEnter : ControlEvent::TouchDragExit);
    _wasInside = inside;
    sendActionsForControlEvents(inside ? ControlEvent::TouchDragInside : ControlEvent::TouchDragOutside);
    if (_tracking && !continueTracking(p)) _tracking = false;
}

void Control::touchesEnded(const TouchSet& touches, Event*) {
    Touch* touch = trackedIn(touches);
    if (!touch) return;
    Ref<Control> keep(this);
    const Point p = touch->locationInView(this);
    const bool inside = isNear(p);
    // Cleared before the hook and the actions run, so they find the control idle and ready for a
    // new touch.
    _touchSerial = 0;
    _tracking = false;
    setHighlighted(false);
    endTracking(p, inside);
    sendActionsForControlEvents(inside ? ControlEvent::TouchUpInside : ControlEvent::TouchUpOutside);
}

void Control::touchesCancelled(const TouchSet& touches, Event*) {
    if (!trackedIn(touches)) return;
    Ref<Control> keep(this);
    _touchSerial = 0;
    _tracking = false;
    setHighlighted(false);
    cancelTracking();
    sendActionsForControlEvents(ControlEvent::TouchCancel);
}

}  // namespace platform
