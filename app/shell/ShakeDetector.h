// Tells a quick back-and-forth of the window (dragged to and fro by its title
// bar) from an ordinary move, so that shaking the window shakes the device.
// It counts turns of direction along either axis whose legs are long enough;
// two turns within a short time make a shake.
//
//   ShakeDetector detector;
//   if (detector.addPosition(x, y, seconds)) shell.shake();
#pragma once

#include <deque>

class ShakeDetector {
public:
    // Legs shorter than this many pixels are jitter, not a shake.
    static constexpr int kMinLeg = 20;
    // Turns older than this no longer count.
    static constexpr double kWindow = 0.8;
    static constexpr int kTurnsForShake = 2;

    // The window is at (x, y) at `seconds`; true when this completes a shake
    // (the count then starts again).
    bool addPosition(int x, int y, double seconds);
    void reset();

private:
    struct Axis {
        int last = 0;
        int legStart = 0;
        int direction = 0;
    };
    // True when the axis turned after a long enough leg.
    static bool turned(Axis& axis, int position);

    bool _started = false;
    Axis _x, _y;
    std::deque<double> _turns;
};
