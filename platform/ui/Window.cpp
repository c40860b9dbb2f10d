/*
 * Turns finger changes reported from outside into touch events for the views of a window, and ties
 * a window's shown state to its view controllers. Each finger change passes through sendTouches,
 * which has apply record it in a Touch and collect that Touch in a pending batch. deliver then
 * sends the batch to gesture recognisers and views and forgets the fingers that lifted. Showing,
 * hiding and swapping the root controller share the hidden flag and a process-wide list of
 * windows, which also drives layout. Handlers run in the middle of these methods, so the methods
 * hold references to what they still need afterwards.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/ViewController.h"

namespace platform {

namespace {

// A finger that lands this soon after the previous tap ended, this close to
// it and in the same view, continues the count (double tap, triple tap).
constexpr double kMultiTapInterval = 0.35;
constexpr double kMultiTapRadius = 30;

// Every live window, for the layout pass. Main thread only. Made on first
// use and never destroyed: a window may go while the process exits.
std::vector<Window*>& liveWindows() {
    static auto* const windows = new std::vector<Window*>();
    return *windows;
}
// The serial number of the last touch made.
std::uint64_t gTouchSerial = 0;

const char* phaseName(TouchPhase p) {
    switch (p) {
        case TouchPhase::Began: return "began";
        case TouchPhase::Moved: return "moved";
        case TouchPhase::Stationary: return "stationary";
        case TouchPhase::Ended: return "ended";
        case TouchPhase::Cancelled: return "cancelled";
    }
    return "?";
}

}  // namespace

Window::Window() {
    // Starting hidden makes the first setHidden(false) a real change, so the controllers get their
    // appearance calls.
    _hidden = true;
    liveWindows().push_back(this);
}

Window::~Window() {
    auto& all = liveWindows();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void Window::setRootViewController(ViewController* controller) {
    if (controller == _rootViewController) return;
    // Removing the old view can run code that drops the last outside reference to this window.
    Ref<Window> keep(this);
    Ref<ViewController> old = _rootViewController;
    // Stored before the old view goes, so code run by its removal already finds the new controller
    // as root.
    _rootViewController = controller;
    // isViewLoaded is asked first so that a view is not loaded merely to be removed. A view that
    // has since moved under another parent is left there.
    if (old && old->isViewLoaded() && old->view()->superview() == this) old->view()->removeFromSuperview();
    if (controller) {
        View* content = controller->view();
        content->setFrame(bounds());
        addSubview(content);
    }
}

void Window::makeKeyAndVisible() {
    Ref<Window> keep(this);
    // Made key before it is shown, so appearance callbacks run by setHidden already see this
    // window as the key one.
    Application::sharedApplication()->setKeyWindow(this);
    setHidden(false);
    layoutIfNeeded();
}

bool Window::isKeyWindow() const { return Application::sharedApplication()->keyWindow() == this; }

void Window::setHidden(bool hidden) {
    // Without this return, showing a shown window would send its controllers a second pair of
    // appearance calls.
    if (hidden == _hidden) return;
    Ref<Window> keep(this);
    std::vector<Ref<ViewController>> controllers;
    collectControllers(this, controllers);
    // The begin calls run while the flag still has its old value, the end calls once it has the
    // new one. Both loops use the same collected list, so a controller that had a begin gets its
    // end even if a callback changes the tree.
    for (ViewController* c : controllers) c->beginAppearanceTransition(!hidden, false);
    _hidden = hidden;
    for (ViewController* c : controllers) c->endAppearanceTransition();
}

std::vector<Ref<Window>> Window::shownWindows() {
    std::vector<Ref<Window>> shown;
    // Windows join the list at its end and leave without reordering it, which gives the
    // oldest-first order.
    for (Window* w : liveWindows())
        if (!w->isHidden()) shown.emplace_back(w);
    return shown;
}

void Window::layoutVisibleWindows() {
    // Walks a snapshot of references, so layout code may create, hide or release windows without
    // upsetting the loop.
    for (Window* w : shownWindows()) w->layoutIfNeeded();
}

Responder* Window::nextResponder() const { return Application::sharedApplication(); }

// Motions ---------------------------------------------------------------------

Responder* Window::firstResponder() const {
    if (Responder* set = _firstResponder.get()) return set;
    if (_rootViewController) return _rootViewController.get();
    // The window itself is the last resort, so the result is never null and sendMotion can use it
    // unchecked.
    return const_cast<Window*>(this);
}

void Window::sendMotion(EventSubtype motion, MotionPhase phase, std::optional<double> timestamp) {
    Ref<Window> keep(this);
    // The responder is held because its handler may replace or release it.
    Ref<Responder> first(firstResponder());
    auto event = make<Event>(timestamp.value_or(Display::main().now()), motion);
    switch (phase) {
        case MotionPhase::Began: first->motionBegan(motion, event.get()); break;
        case MotionPhase::Ended: first->motionEnded(motion, event.get()); break;
        case MotionPhase::Cancelled: first->motionCancelled(motion, event.get()); break;
    }
}

// Touches ---------------------------------------------------------------------

std::uint64_t Window::nextSerial() { return ++gTouchSerial; }

bool Window::hasTouchInView(const View* view) const {
    for (const auto& [id, t] : _touches)
        if (t->view() == view) return true;
    return false;
}

void Window::beginTouch(std::int64_t id, const Point& location, std::optional<double> timestamp) {
    sendTouches({{id, TouchPhase::Began, location}}, timestamp);
}

void Window::moveTouch(std::int64_t id, const Point& location, std::optional<double> timestamp) {
    sendTouches({{id, TouchPhase::Moved, location}}, timestamp);
}

void Window::endTouch(std::int64_t id, const Point& location, std::optional<double> timestamp) {
    sendTouches({{id, TouchPhase::Ended, location}}, timestamp);
}

void Window::cancelTouch(std::int64_t id, std::optional<double> timestamp) {
    sendTouches({{id, TouchPhase::Cancelled, {}}}, timestamp);
}

void Window::sendTouches(const std::vector<TouchChange>& changes, std::optional<double> timestamp) {
    Ref<Window> keep(this);
    // One time serves the whole call, even when the changes are split over several events.
    double ts = timestamp.value_or(Display::main().now());
    std::vector<Ref<Touch>> pending;
    for (const TouchChange& change : changes) {
        // A refused change means its finger is already in the batch. For {1 began, 1 moved}, the
        // move is refused, the began goes out, and the move is applied to the emptied batch, where
        // it cannot be refused again.
        if (!apply(change, ts, pending)) {
            deliver(pending, ts);
            apply(change, ts, pending);
        }
    }
    deliver(pending, ts);
}

// Returns true for changes that are dropped as well as for those recorded. False comes before
// anything is modified, so the same change can be applied again.
bool Window::apply(const TouchChange& change, double ts, std::vector<Ref<Touch>>& pending) {
    const auto id = static_cast<long long>(change.id);
    if (change.phase == TouchPhase::Began) {
        if (_touches.count(change.id)) {
            log("Window: touch %lld began while it is down; ignored", id);
            return true;
        }
        // A new began wipes an ignored mark left by a finger whose lift was not reported.
        _ignored.erase(change.id);
        View* hit = hitTest(change.location);
        if (!hit || (!hit->isMultipleTouchEnabled() && hasTouchInView(hit))) {
            // Remembered so that the finger's later changes are dropped quietly instead of being
            // logged as not down.
            _ignored.insert(change.id);
            return true;
        }
        unsigned taps = 1;
        // With a single tap ended at time 10.0 at (100, 100), a finger at 10.2 at (118, 124) is
        // exactly 30 away and gets count 2; at 10.5 it would start again at 1. The view is held
        // weakly, so a destroyed one matches no hit.
        if (_lastTap && _lastTap->view.get() == hit && ts - _lastTap->timestamp <= kMultiTapInterval &&
            std::hypot(change.location.x - _lastTap->location.x, change.location.y - _lastTap->location.y) <=
                kMultiTapRadius)
            taps = _lastTap->count + 1;
        auto touch = make<Touch>(nextSerial(), this, hit, change.location, ts, taps);
        _touches[change.id] = touch;
        pending.push_back(touch);
        return true;
    }
    if (change.phase == TouchPhase::Stationary) {
        log("Window: touch %lld reported as stationary; only changes are input", id);
        return true;
    }
    if (_ignored.count(change.id)) {
        // A move keeps the finger ignored; an end or a cancel frees its id.
        if (change.phase != TouchPhase::Moved) _ignored.erase(change.id);
        return true;
    }
    auto it = _touches.find(change.id);
    if (it == _touches.end()) {
        log("Window: touch %lld %s while it is not down; ignored", id, phaseName(change.phase));
        return true;
    }
    Touch* t = it->second;
    // Must precede the writes below: overwriting the phase of a waiting touch would lose the
    // change not yet delivered.
    if (std::find(pending.begin(), pending.end(), t) != pending.end()) return false;
    // A cancel carries no location, so the touch keeps its last known one.
    if (change.phase != TouchPhase::Cancelled) {
        t->_previousLocation = t->_location;
        t->_location = change.location;
    }
    t->_phase = change.phase;
    t->_timestamp = ts;
    pending.push_back(it->second);
    return true;
}

void Window::deliver(std::vector<Ref<Touch>>& changed, double ts) {
    if (changed.empty()) return;
    std::vector<Ref<Touch>> all;
    for (const auto& [id, t] : _touches) {
        // Touches outside the batch still carry the phase of their last event, and would otherwise
        // look changed again.
        if (std::find(changed.begin(), changed.end(), t) == changed.end()) t->_phase = TouchPhase::Stationary;
        all.push_back(t);
    }
    auto event = make<Event>(ts, all);
    // The batch is in order of report; sorting by serial puts the oldest touch first, which sets
    // the order of the views below.
    std::sort(changed.begin(), changed.end(), [](Touch* a, Touch* b) { return a->serial() < b->serial(); });

    for (TouchPhase phase : {TouchPhase::Began, TouchPhase::Moved, TouchPhase::Ended, TouchPhase::Cancelled}) {
        // The views in the order of their first touch; each receives its own.
        std::vector<std::pair<Ref<View>, TouchSet>> groups;
        for (Touch* t : changed) {
            if (t->phase() != phase) continue;
            auto g = std::find_if(groups.begin(), groups.end(), [t](const auto& e) { return e.first == t->view(); });
            if (g == groups.end()) {
                groups.emplace_back(t->view(), TouchSet{});
                g = groups.end() - 1;
            }
            g->second.insert(t);
        }
        for (auto& [view, touches] : groups) {
            // The recognisers of the view and of the views above it see the
            // touches first; one that recognises a gesture with them turns
            // their end into a cancel for the view.
            std::vector<Ref<GestureRecognizer>> recognisers;
            // Collected before any is called, nearest view first, because a handler may alter the
            // recogniser lists or the view tree.
            for (View* v = view; v; v = v->superview())
                for (const Ref<GestureRecognizer>& g : v->gestureRecognizers())
                    if (g->isEnabled()) recognisers.push_back(g);
            bool cancel = false;
            for (GestureRecognizer* g : recognisers) {
                switch (phase) {
                    case TouchPhase::Began: g->touchesBegan(touches); break;
                    case TouchPhase::Moved: g->touchesMoved(touches); break;
                    case TouchPhase::Ended:
                        // touchesEnded stands first in the condition so that every collected
                        // recogniser hears of the end, even after an earlier one asked for the
                        // cancel.
                        if (g->touchesEnded(touches) && g->cancelsTouchesInView()) cancel = true;
                        break;
                    default: g->touchesCancelled(touches); break;
                }
            }
            switch (phase) {
                case TouchPhase::Began: view->touchesBegan(touches, event); break;
                case TouchPhase::Moved: view->touchesMoved(touches, event); break;
                case TouchPhase::Ended:
                    // Only the call to the view changes; the touch's own phase stays Ended, so it
                    // still counts as the last tap below.
                    if (cancel)
                        view->touchesCancelled(touches, event);
                    else
                        view->touchesEnded(touches, event);
                    break;
                default: view->touchesCancelled(touches, event); break;
            }
        }
    }

    // Lifted fingers leave the map only after delivery, so handlers still find them in
    // activeTouchCount.
    for (Touch* t : changed) {
        if (t->phase() != TouchPhase::Ended && t->phase() != TouchPhase::Cancelled) continue;
        // Only an end updates the last tap; a cancelled touch leaves the earlier one in place.
        if (t->phase() == TouchPhase::Ended) _lastTap = LastTap{t->_location, ts, t->tapCount(), t->view()};
        // The map is keyed by finger id, so the touch is found by its value. The loop stops after
        // the erase, which invalidates the iterator.
        for (auto it = _touches.begin(); it != _touches.end(); ++it) {
            if (it->second == t) {
                _touches.erase(it);
                break;
            }
        }
    }
    // The caller goes on filling this same batch, and apply takes a touch found in it as
    // undelivered.
    changed.clear();
}

}  // namespace platform
