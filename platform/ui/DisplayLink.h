// Frame timing. The Display is the screen's refresh clock; a DisplayLink
// calls its target once every `frameInterval` display frames with the
// frame's timestamp. Headless, the display is a virtual clock that a test,
// the autoplay demo or the shell's main loop steps frame by frame; a window
// shell steps the same Display from the real vertical sync. Links fire on the
// thread that steps the display (the main thread), in the order they were
// added.
//
//   auto* link = platform::DisplayLink::displayLinkWithTarget(director, PF_SEL(Director::mainLoop));
//   link->setFrameInterval(1);
//   link->addToRunLoop();                      // the display now retains it
//   platform::Display::main().step();          // +1/60 s: mainLoop(link) runs
//   platform::Display::main().stepTo(10.0);    // a frame at exactly t = 10 s
//   link->invalidate();                        // never called again
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"

namespace platform {

class DisplayLink;

class Display {
public:
    static Display& main();

    // Seconds between two refreshes: 1/60.
    double refreshInterval() const { return _refreshInterval; }
    // The time of the latest frame (0 before the first).
    double now() const { return _now; }
    std::uint64_t frameCount() const { return _frames; }
    // Links added and not yet removed or invalidated.
    std::size_t linkCount() const { return _links.size(); }

    // One display frame one refresh interval after the previous one.
    void step();
    // One display frame at `timestamp`. Time may stand still or go back: the
    // caller decides what each frame's time is.
    void stepTo(double timestamp);
    // Puts the clock back to 0, where it stands before the first frame,
    // without a frame: a run that starts there steps through the same frame
    // times (to the last bit) as in a fresh process.
    void resetClock() { _now = 0; }

    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

private:
    friend class DisplayLink;
    Display() = default;
    void add(DisplayLink* link);
    void remove(DisplayLink* link);

    double _refreshInterval = 1.0 / 60;
    double _now = 0;
    std::uint64_t _frames = 0;
    std::vector<Ref<DisplayLink>> _links;  // the display retains its links
};

class DisplayLink : public Object {
public:
    using Callback = std::function<void(DisplayLink*)>;

    // Autoreleased links. The selector's method takes the link (or nothing).
    static DisplayLink* displayLinkWithTarget(Object* target, const Selector& selector);
    static DisplayLink* displayLinkWithCallback(Callback callback);
    DisplayLink() = default;
    // Asserts a target and a selector that can take the link.
    bool initWithTarget(Object* target, const Selector& selector);
    bool initWithCallback(Callback callback);

    // Starts receiving frames from the main display; nothing once invalid.
    void addToRunLoop();
    // Stops receiving frames; the link may be added again.
    void removeFromRunLoop();
    // Stops for good and lets go of the target. Safe from inside any link's
    // call, this one's included: the link is not called afterwards.
    void invalidate();
    bool isValid() const { return _valid; }

    // The time of the frame being (or last) delivered.
    double timestamp() const { return _timestamp; }
    // The display's refresh interval at that frame.
    double duration() const { return _duration; }

    // 1 calls at every display frame, 15 at every fifteenth. Values below 1
    // are ignored.
    int frameInterval() const { return _frameInterval; }
    void setFrameInterval(int interval);

    // A paused link is skipped and does not count frames.
    bool isPaused() const { return _paused; }
    void setPaused(bool paused) { _paused = paused; }

    std::string description() const override;

protected:
    ~DisplayLink() override;

private:
    friend class Display;
    void displayFrame(double timestamp, double duration);
    void dropTarget();

    Ref<Object> _target;  // retained until invalidated
    Selector _selector;
    Callback _callback;
    bool _valid = true;
    bool _scheduled = false;
    bool _firing = false;
    bool _paused = false;
    int _frameInterval = 1;
    int _framesCounted = 0;
    double _timestamp = 0;
    double _duration = 0;
};

}  // namespace platform
