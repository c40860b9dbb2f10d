// The base of views that turn touches into actions: buttons, sliders,
// switches, page controls. A control tracks one touch: it highlights while
// the finger is on it, and sends its actions for each control event that
// happens. A touch that moves further than a margin off the control takes
// the highlight away; lifted there it sends "touch up outside", never
// "touch up inside".
//
//   button->addTarget(controller, PF_SEL(ParentsController::close), platform::ControlEvent::TouchUpInside);
//   slider->addAction(platform::ControlEvent::ValueChanged, [](platform::Control* c) { ... });
//
// Targets are not retained: remove a target before it goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/foundation/Selector.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

enum class ControlEvent : unsigned {
    TouchDown = 1u << 0,
    TouchDragInside = 1u << 2,
    TouchDragOutside = 1u << 3,
    TouchDragExit = 1u << 4,
    TouchDragEnter = 1u << 5,
    TouchUpInside = 1u << 6,
    TouchUpOutside = 1u << 7,
    TouchCancel = 1u << 8,
    ValueChanged = 1u << 12,
    EditingDidBegin = 1u << 16,
    EditingChanged = 1u << 17,
    EditingDidEnd = 1u << 18,
    EditingDidEndOnExit = 1u << 19,
};
constexpr ControlEvent operator|(ControlEvent a, ControlEvent b) {
    return static_cast<ControlEvent>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool contains(ControlEvent set, ControlEvent e) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(e)) != 0;
}

// The look a control has now; the per-state properties of buttons are keyed
// by these.
enum class ControlState : unsigned { Normal = 0, Highlighted = 1, Disabled = 2, Selected = 4 };

class Control : public DrawnView {
public:
    using Action = std::function<void(Control*)>;

    // The selector's method takes the control or nothing.
    void addTarget(Object* target, const Selector& action, ControlEvent events);
    void removeTarget(Object* target);
    void addAction(ControlEvent events, Action action);
    // Calls every target and action registered for any of `events`, in the
    // order they were added.
    void sendActionsForControlEvents(ControlEvent events);

    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled);
    bool isHighlighted() const { return _highlighted; }
    void setHighlighted(bool highlighted);
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    // Disabled before highlighted before selected before normal.
    ControlState state() const;
    bool isTracking() const { return _tracking; }

    // How far (points) a finger may wander off the bounds and still count as
    // inside.
    static constexpr double kTouchMargin = 70;

    void touchesBegan(const TouchSet& touches, Event* event) override;
    void touchesMoved(const TouchSet& touches, Event* event) override;
    void touchesEnded(const TouchSet& touches, Event* event) override;
    void touchesCancelled(const TouchSet& touches, Event* event) override;

protected:
    ~Control() override = default;
    // Hooks for controls that follow the finger (sliders, switches); the
    // point is in the control's bounds space. Returning false from begin or
    // continue stops tracking.
    virtual bool beginTracking(const Point& point) {
        (void)point;
        return true;
    }
    virtual bool continueTracking(const Point& point) {
        (void)point;
        return true;
    }
    virtual void endTracking(const Point& point, bool inside) {
        (void)point;
        (void)inside;
    }
    virtual void cancelTracking() {}
    // Called when the state changes; the default redraws.
    virtual void stateDidChange() { setNeedsDisplay(); }

private:
    struct Entry {
        Object* target = nullptr;  // not retained
        Selector selector;
        Action action;
        ControlEvent events;
    };
    bool isNear(const Point& point) const;
    // The tracked touch among `touches`, or null.
    Touch* trackedIn(const TouchSet& touches) const;

    std::vector<Entry> _entries;
    bool _enabled = true;
    bool _highlighted = false;
    bool _selected = false;
    bool _tracking = false;
    bool _wasInside = false;
    std::uint64_t _touchSerial = 0;  // the tracked touch; 0 for none
};

}  // namespace platform
