// A finger on the screen and the event that reports it. One Touch object
// follows one finger from the moment it lands until it lifts or is cancelled,
// so handlers may keep touches in sets and recognise them in later phases.
// Locations are kept in window coordinates and converted on request.
//
//   void MyView::touchesMoved(const platform::TouchSet& touches, platform::Event*) {
//       for (platform::Touch* t : touches) {
//           platform::Point now = t->locationInView(this);
//           platform::Point before = t->previousLocationInView(this);
//       }
//   }
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

namespace platform {

class View;
class Window;

// The values are the ones callers compare against.
enum class TouchPhase : int { Began = 0, Moved = 1, Stationary = 2, Ended = 3, Cancelled = 4 };

class Touch : public Object {
    friend Construction;

public:
    // Where the touch is now and where it was before the last move, in the
    // coordinates of `view` (null: of the touch's window).
    Point locationInView(const View* view) const;
    Point previousLocationInView(const View* view) const;

    TouchPhase phase() const { return _phase; }
    // Taps in quick succession at nearly the same place count up: 1, 2, ...
    unsigned tapCount() const { return _tapCount; }
    // Seconds on the display clock of the latest change.
    double timestamp() const { return _timestamp; }
    // The view the touch landed in; it keeps receiving the touch to the end.
    View* view() const;
    Window* window() const;
    // Creation order; sets of touches are ordered by it.
    std::uint64_t serial() const { return _serial; }

    std::string description() const override;

protected:
    ~Touch() override;

private:
    friend class Window;
    Touch(std::uint64_t serial, Window* window, View* view, Point location, double timestamp, unsigned tapCount);

    std::uint64_t _serial;
    TouchPhase _phase = TouchPhase::Began;
    unsigned _tapCount;
    double _timestamp;
    Point _location;          // window coordinates
    Point _previousLocation;  // window coordinates
    WeakRef<Window> _window;  // the window holds its touches; no cycle
    Ref<View> _view;
};

// Orders touches by creation, so that walking a set is the same at every run.
struct TouchOrder {
    bool operator()(const Touch* a, const Touch* b) const { return a->serial() < b->serial(); }
};
using TouchSet = std::set<Touch*, TouchOrder>;

// What an event reports: touches, or a motion of the device.
enum class EventType : int { Touches = 0, Motion = 1 };
enum class EventSubtype : int { None = 0, MotionShake = 1 };

// One report of touch changes, or of a motion. A touch event holds every
// touch of its window that is down, including the ones that did not change
// (phase Stationary); a motion event holds no touches.
class Event : public Object {
    friend Construction;

public:
    EventType type() const { return _type; }
    EventSubtype subtype() const { return _subtype; }
    double timestamp() const { return _timestamp; }
    const TouchSet& allTouches() const { return _all; }
    // The touches of the event whose view is `view`.
    TouchSet touchesForView(const View* view) const;
    TouchSet touchesForWindow(const Window* window) const;

private:
    friend class Window;
    Event(double timestamp, const std::vector<Ref<Touch>>& touches);
    Event(double timestamp, EventSubtype motion);

    EventType _type = EventType::Touches;
    EventSubtype _subtype = EventSubtype::None;
    double _timestamp;
    std::vector<Ref<Touch>> _held;  // the event keeps its touches alive
    TouchSet _all;
};

// One change of one finger, as the shell or a test reports it: `id` names the
// finger for its whole life, `location` is in window coordinates. The
// Stationary phase is not an input.
struct TouchChange {
    std::int64_t id = 0;
    TouchPhase phase = TouchPhase::Began;
    Point location;
};

}  // namespace platform
