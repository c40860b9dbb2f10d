/*
 * Turns touches into an action call: the tap recogniser takes the serial of one finger, follows it
 * in window coordinates, and reports through recognised() when it lifts in place. Serial 0 means
 * no finger is followed, and ending or cancelling the followed one returns to that state.
 */
#include "platform/ui/GestureRecognizer.h"

#include <cmath>

#include "platform/foundation/Object.h"
#include "platform/ui/View.h"

namespace platform {

bool GestureRecognizer::initWithAction(Action action) {
    _action = std::move(action);
    return true;
}

Point GestureRecognizer::locationInView(const View* view) const {
    if (!view || !_view) return _location;
    return view->convertPointFromView(_location, nullptr);
}

void GestureRecognizer::recognised(const Point& windowLocation) {
    _location = windowLocation;
    // The action may drop the last other reference to this recogniser, so one is held until it
    // returns.
    Ref<GestureRecognizer> keep(this);
    if (_action) _action(this);
}

void TapGestureRecognizer::touchesBegan(const TouchSet& touches) {
    if (_serial != 0 || touches.empty()) {
        _failed = true;  // a second finger: not a one-finger tap
        return;
    }
    Touch* t = *touches.begin();
    _serial = t->serial();
    _start = t->locationInView(nullptr);
    // Fingers landing together fail at once, yet one is still followed so that its end clears the
    // state.
    _failed = touches.size() > 1;
}

void TapGestureRecognizer::touchesMoved(const TouchSet& touches) {
    for (Touch* t : touches) {
        if (t->serial() != _serial) continue;
        const Point p = t->locationInView(nullptr);
        if (std::hypot(p.x - _start.x, p.y - _start.y) > kAllowedMovement) _failed = true;
    }
}

bool TapGestureRecognizer::touchesEnded(const TouchSet& touches) {
    for (Touch* t : touches) {
        if (t->serial() != _serial) continue;
        _serial = 0;
        const Point p = t->locationInView(nullptr);
        // Measured again because the finger may lift somewhere no move reported.
        const bool ok =
            !_failed && std::hypot(p.x - _start.x, p.y - _start.y) <= kAllowedMovement && t->tapCount() == _taps;
        _failed = false;
        if (ok) recognised(p);
        return ok;
    }
    return false;
}

void TapGestureRecognizer::touchesCancelled(const TouchSet& touches) {
    for (Touch* t : touches)
        if (t->serial() == _serial) {
            _serial = 0;
            _failed = false;
        }
}

}  // namespace platform
