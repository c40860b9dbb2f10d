/*
 * Runs a frame clock and calls the links registered with it. A step sets the time, lays out the
 * windows, then goes through a copy of the link list and hands each due link to displayFrame,
 * which calls its callback or its target's selector. Changes made from inside those calls work
 * through flags: _scheduled makes the running loop pass over a removed link, _valid bars adding it
 * again, and _firing delays the release of target and callback until the call is over.
 */
#include "platform/ui/DisplayLink.h"

#include <algorithm>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Window.h"

namespace platform {

// Display ---------------------------------------------------------------------

Display& Display::main() {
    static Display* const display = new Display();  // lives as long as the process
    return *display;
}

// Counts from the last frame's time, whoever set it: after stepTo(10.0) the next step is a frame
// at 10 + 1/60.
void Display::step() { stepTo(_now + _refreshInterval); }

void Display::stepTo(double timestamp) {
    // Time and frame count change first, so layout and link calls that ask the display see the
    // current frame.
    _now = timestamp;
    ++_frames;
    // Views resized since the last frame lay out before anything draws.
    {
        RunLoop::TurnWork work("laying out the windows");
        Window::layoutVisibleWindows();
    }
    // Links added during this frame wait for the next one; links removed or
    // invalidated during it are skipped. The copy keeps each link alive
    // while it runs, even if it invalidates itself.
    std::vector<Ref<DisplayLink>> links = _links;
    for (DisplayLink* link : links) {
        if (!link->_scheduled || link->_paused) continue;
        // With an interval of 3 the count goes 1, 2 (skipped), then 3, which fires and starts
        // again from 0.
        if (++link->_framesCounted < link->_frameInterval) continue;
        link->_framesCounted = 0;
        link->displayFrame(timestamp, _refreshInterval);
    }
}

void Display::add(DisplayLink* link) {
    if (std::find(_links.begin(), _links.end(), link) == _links.end()) _links.emplace_back(link);
}

void Display::remove(DisplayLink* link) {
    auto it = std::find(_links.begin(), _links.end(), link);
    if (it != _links.end()) _links.erase(it);
}

// DisplayLink -----------------------------------------------------------------

DisplayLink::~DisplayLink() = default;

DisplayLink* DisplayLink::displayLinkWithTarget(Object* target, const Selector& selector) {
    return makeAutoreleased<DisplayLink>([&](DisplayLink& link) { return link.initWithTarget(target, selector); });
}

DisplayLink* DisplayLink::displayLinkWithCallback(Callback callback) {
    return makeAutoreleased<DisplayLink>([&](DisplayLink& link) { return link.initWithCallback(std::move(callback)); });
}

bool DisplayLink::initWithTarget(Object* target, const Selector& selector) {
    assertion(target != nullptr, "Display link target may not be nil", "DisplayLink::initWithTarget");
    // Both the check and its message use the target, so the null check has to come first.
    assertion(
        selector.respondsOn(target) && selector.accepts<DisplayLink*>(),
        "Display link selector '" + selector.name() + "' does not take a display link on " + target->description(),
        "DisplayLink::initWithTarget");
    _target = target;
    _selector = selector;
    return true;
}

bool DisplayLink::initWithCallback(Callback callback) {
    assertion(static_cast<bool>(callback), "Display link callback may not be empty", "DisplayLink::initWithCallback");
    _callback = std::move(callback);
    return true;
}

void DisplayLink::addToRunLoop() {
    if (!_valid || _scheduled) return;
    _scheduled = true;
    // A link added again waits a full interval, whatever it had counted before.
    _framesCounted = 0;
    Display::main().add(this);
}

void DisplayLink::removeFromRunLoop() {
    if (!_scheduled) return;
    _scheduled = false;
    // The display's reference may be the last one, and erasing it would destroy this link inside
    // its own method.
    Ref<DisplayLink> keep(this);
    Display::main().remove(this);
}

void DisplayLink::invalidate() {
    if (!_valid) return;
    Ref<DisplayLink> keep(this);
    // Cleared before the removal, so a nested invalidate returns at once and addToRunLoop refuses
    // the link.
    _valid = false;
    removeFromRunLoop();
    // The target and callback may be running right now; let go of them once
    // that call has returned.
    if (!_firing) dropTarget();
}

void DisplayLink::dropTarget() {
    // The callable moves to a local, so what it captured is destroyed only after both members are
    // empty.
    Callback callback = std::move(_callback);
    _callback = nullptr;
    _target = nullptr;  // may destroy the target; nothing here runs after
}

void DisplayLink::setFrameInterval(int interval) {
    if (interval < 1) return;
    // The running count is kept: going from 15 to 2 after 10 counted frames makes the link fire at
    // the next one it counts.
    _frameInterval = interval;
}

void DisplayLink::displayFrame(double timestamp, double duration) {
    Ref<DisplayLink> keep(this);
    _timestamp = timestamp;
    _duration = duration;
    _firing = true;
    if (_callback) {
        RunLoop::TurnWork work("display link", _callback.target_type());
        _callback(this);
    } else if (_target) {
        Ref<Object> target = _target;
        RunLoop::TurnWork work("display link", target.get(), &_selector.name());
        _selector.invoke(target, this);
    }
    _firing = false;
    // Completes an invalidate made during the call, which left the target and callback in place
    // because _firing was set.
    if (!_valid) dropTarget();
}

std::string DisplayLink::description() const {
    return format("<DisplayLink = %p | frame interval = %d, timestamp = %.6f%s%s>", static_cast<const void*>(this),
                  _frameInterval, _timestamp, _paused ? ", paused" : "", _valid ? "" : ", invalid");
}

}  // namespace platform
