/*
 * Builds touches and the events that report them, and answers where a touch lies in a given view.
 * Locations stay in window coordinates and are converted through the view tree at each request, so
 * the answer follows the view's present geometry.
 */
#include "platform/ui/Touch.h"

#include "platform/foundation/Log.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform {

// Both locations start equal, so a new touch reports no movement.
Touch::Touch(std::uint64_t serial, Window* window, View* view, Point location, double timestamp, unsigned tapCount)
    : _serial(serial),
      _tapCount(tapCount),
      _timestamp(timestamp),
      _location(location),
      _previousLocation(location),
      _window(window),
      _view(view) {}

Touch::~Touch() = default;

View* Touch::view() const { return _view.get(); }

Window* Touch::window() const { return _window.get(); }

Point Touch::locationInView(const View* view) const {
    Window* w = _window.get();
    // Without a view or a living window there is nothing to convert between, and the window
    // coordinates are returned as they are.
    if (!view || !w) return _location;
    return view->convertPointFromView(_location, w);
}

Point Touch::previousLocationInView(const View* view) const {
    Window* w = _window.get();
    if (!view || !w) return _previousLocation;
    return view->convertPointFromView(_previousLocation, w);
}

std::string Touch::description() const {
    return format("<Touch = %p | serial = %llu, phase = %d, tap count = %u, window location = {%g, %g}>",
                  static_cast<const void*>(this), static_cast<unsigned long long>(_serial), static_cast<int>(_phase),
                  _tapCount, _location.x, _location.y);
}

// _held owns the touches, while _all points at the same objects in serial order.
Event::Event(double timestamp, const std::vector<Ref<Touch>>& touches) : _timestamp(timestamp), _held(touches) {
    for (Touch* t : _held) _all.insert(t);
}

Event::Event(double timestamp, EventSubtype motion)
    : _type(EventType::Motion), _subtype(motion), _timestamp(timestamp) {}

// The result holds plain pointers, good only while the event or another owner keeps the touches.
TouchSet Event::touchesForView(const View* view) const {
    TouchSet out;
    for (Touch* t : _all)
        if (t->view() == view) out.insert(t);
    return out;
}

TouchSet Event::touchesForWindow(const Window* window) const {
    TouchSet out;
    for (Touch* t : _all)
        if (t->window() == window) out.insert(t);
    return out;
}

}  // namespace platform
