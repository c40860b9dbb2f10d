// Gesture recognisers see the touches of their view and of every view below
// it before those views do. When one recognises its gesture it calls its
// action; a recogniser that cancels touches in its view then turns the
// touch's end into a cancel for the view that would have received it, so
// that a tap on a button inside a tappable area does not also press it.
//
//   auto tap = platform::make<platform::TapGestureRecognizer>([&](platform::TapGestureRecognizer& r) {
//       return r.initWithAction([](platform::GestureRecognizer* g) { dismiss(g->view()); });
//   });
//   tap->setNumberOfTapsRequired(2);
//   overlay->addGestureRecognizer(tap);
#pragma once

#include <cstdint>
#include <functional>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Touch.h"

namespace platform {

class View;

class GestureRecognizer : public Object {
public:
    using Action = std::function<void(GestureRecognizer*)>;

    bool initWithAction(Action action);

    View* view() const { return _view; }
    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    // On by default.
    bool cancelsTouchesInView() const { return _cancelsTouches; }
    void setCancelsTouchesInView(bool cancels) { _cancelsTouches = cancels; }

    // Where the gesture happened, in `view`'s space (null: the window's).
    Point locationInView(const View* view) const;

    // Fed by the window. touchesEnded answers whether the gesture was
    // recognised by these touches (the action has run then).
    virtual void touchesBegan(const TouchSet& touches) = 0;
    virtual void touchesMoved(const TouchSet& touches) = 0;
    virtual bool touchesEnded(const TouchSet& touches) = 0;
    virtual void touchesCancelled(const TouchSet& touches) = 0;

protected:
    ~GestureRecognizer() override = default;
    void recognised(const Point& windowLocation);

private:
    friend class View;
    View* _view = nullptr;  // not retained: the view owns its recognisers
    Action _action;
    bool _enabled = true;
    bool _cancelsTouches = true;
    Point _location;  // window points
};

// Recognises a tap: a finger that goes down and up without moving more than
// kAllowedMovement points, as the n-th of quick taps (the touch's tap count).
class TapGestureRecognizer : public GestureRecognizer {
public:
    static constexpr double kAllowedMovement = 10;

    unsigned numberOfTapsRequired() const { return _taps; }
    void setNumberOfTapsRequired(unsigned taps) { _taps = taps == 0 ? 1 : taps; }

    void touchesBegan(const TouchSet& touches) override;
    void touchesMoved(const TouchSet& touches) override;
    bool touchesEnded(const TouchSet& touches) override;
    void touchesCancelled(const TouchSet& touches) override;

protected:
    ~TapGestureRecognizer() override = default;

private:
    unsigned _taps = 1;
    std::uint64_t _serial = 0;  // the finger followed; 0 for none
    Point _start;               // window points
    bool _failed = false;
};

}  // namespace platform
