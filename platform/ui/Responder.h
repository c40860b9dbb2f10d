// The base of everything that can handle touches and motions: views, view
// controllers, the application. A touch or motion handler a subclass does
// not override passes the event on to the next responder (a view's
// controller or superview, a controller's view's superview, a window's
// application), so a container sees what its children leave alone.
//
// Motions (a shake of the device) come in through Window::sendMotion, which
// starts them at the window's first responder (see there).
#pragma once

#include "platform/foundation/Object.h"
#include "platform/ui/Touch.h"

namespace platform {

class Responder : public Object {
public:
    virtual Responder* nextResponder() const { return nullptr; }

    virtual void touchesBegan(const TouchSet& touches, Event* event);
    virtual void touchesMoved(const TouchSet& touches, Event* event);
    virtual void touchesEnded(const TouchSet& touches, Event* event);
    virtual void touchesCancelled(const TouchSet& touches, Event* event);

    // A motion of `motion`'s kind began, ended, or was called off.
    virtual void motionBegan(EventSubtype motion, Event* event);
    virtual void motionEnded(EventSubtype motion, Event* event);
    virtual void motionCancelled(EventSubtype motion, Event* event);
};

}  // namespace platform
