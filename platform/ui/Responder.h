// The base of everything that can handle touches: views, view controllers,
// the application. A touch handler a subclass does not override passes the
// touches on to the next responder (a view's controller or superview, a
// controller's view's superview, a window's application), so a container
// sees what its children leave alone.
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
};

}  // namespace platform
