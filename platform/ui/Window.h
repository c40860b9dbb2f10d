// The root of a view tree that is shown on the screen, and the door through
// which touches come in. A window starts hidden; makeKeyAndVisible shows it
// and makes it the application's key window. Its root view controller's
// view fills it.
//
// Touches: the shell (or a test) reports finger changes in window
// coordinates; each finger is named by an id for its whole life.
//
//   window->beginTouch(1, {100, 200});   // hit-tests: the view under the finger
//   window->moveTouch(1, {120, 200});    // goes to that same view
//   window->endTouch(1, {120, 200});
//
// A touch goes to the view it landed in until it ends, wherever it moves. A
// finger that lands on nothing, or on a view without multiple touch that
// already follows a finger, is ignored until it lifts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/ui/Touch.h"
#include "platform/ui/View.h"

namespace platform {

class ViewController;

class Window : public View {
public:
    Window();

    ViewController* rootViewController() const { return _rootViewController; }
    // Replaces the window's content with `controller`'s view (loading it),
    // sized to the window. On a shown window the old controller disappears
    // and the new one appears.
    void setRootViewController(ViewController* controller);
    // Shows the window, makes it the key window and lays it out.
    void makeKeyAndVisible();
    bool isKeyWindow() const;
    // Showing and hiding a window makes the controllers in it appear and
    // disappear.
    void setHidden(bool hidden) override;

    // Touch input ----------------------------------------------------------
    // Applies the changes in order and delivers them as one event per phase
    // group: every view receives the touches of its own that began, moved,
    // ended or were cancelled, in that order. A finger changed twice in one
    // call is delivered in two events. `timestamp` defaults to the display
    // clock.
    void sendTouches(const std::vector<TouchChange>& changes, std::optional<double> timestamp = std::nullopt);
    void beginTouch(std::int64_t id, const Point& location, std::optional<double> timestamp = std::nullopt);
    void moveTouch(std::int64_t id, const Point& location, std::optional<double> timestamp = std::nullopt);
    void endTouch(std::int64_t id, const Point& location, std::optional<double> timestamp = std::nullopt);
    void cancelTouch(std::int64_t id, std::optional<double> timestamp = std::nullopt);
    // Fingers down that are delivered to a view.
    std::size_t activeTouchCount() const { return _touches.size(); }

    // Motion input ---------------------------------------------------------
    // A motion of the device (the shell's shake). Its event goes to the
    // first responder: the one set here while it lives, else the root view
    // controller, else the window; from there it climbs the responder chain
    // until a responder handles it. `timestamp` defaults to the display clock.
    enum class MotionPhase { Began, Ended, Cancelled };
    void sendMotion(EventSubtype motion, MotionPhase phase, std::optional<double> timestamp = std::nullopt);
    // Not retained; null goes back to the root view controller.
    void setFirstResponder(Responder* responder) { _firstResponder = responder; }
    Responder* firstResponder() const;

    // The windows that are shown, oldest first.
    static std::vector<Ref<Window>> shownWindows();
    // Lays out every shown window; the display runs it before each frame.
    static void layoutVisibleWindows();

    Responder* nextResponder() const override;

protected:
    ~Window() override;

private:
    struct LastTap {
        Point location;
        double timestamp = 0;
        unsigned count = 0;
        WeakRef<View> view;
    };

    // Applies one change; false when the finger already changed in `pending`
    // (the caller then delivers first and applies it again).
    bool apply(const TouchChange& change, double timestamp, std::vector<Ref<Touch>>& pending);
    void deliver(std::vector<Ref<Touch>>& changed, double timestamp);
    bool hasTouchInView(const View* view) const;
    // Serials are process-wide, so touches of different windows order too.
    static std::uint64_t nextSerial();

    Ref<ViewController> _rootViewController;
    std::map<std::int64_t, Ref<Touch>> _touches;
    std::set<std::int64_t> _ignored;
    std::optional<LastTap> _lastTap;
    WeakRef<Responder> _firstResponder;
};

}  // namespace platform
