/*
 * Each position updates both axes; counted turns queue their times, old ones drop off, and enough
 * left make a shake.
 */
#include "app/shell/ShakeDetector.h"

#include <cstdlib>

bool ShakeDetector::turned(Axis& axis, int position) {
    const int delta = position - axis.last;
    if (delta == 0) return false;
    const int direction = delta > 0 ? 1 : -1;
    bool result = false;
    if (axis.direction != 0 && direction != axis.direction) {
        // The leg ends at the last position, not the new one: 0, 30, 25 gives a leg of 30, which
        // counts.
        result = std::abs(axis.last - axis.legStart) >= kMinLeg;
        axis.legStart = axis.last;
    }
    axis.direction = direction;
    axis.last = position;
    return result;
}

bool ShakeDetector::addPosition(int x, int y, double seconds) {
    if (!_started) {
        _started = true;
        _x = {x, x, 0};
        _y = {y, y, 0};
        return false;
    }
    const bool turnX = turned(_x, x);
    const bool turnY = turned(_y, y);
    // A diagonal reversal turns both axes at once but counts once.
    if (turnX || turnY) _turns.push_back(seconds);
    while (!_turns.empty() && seconds - _turns.front() > kWindow) _turns.pop_front();
    if (static_cast<int>(_turns.size()) < kTurnsForShake) return false;
    reset();
    // Tracking resumes from this position, not the next one.
    _started = true;
    _x = {x, x, 0};
    _y = {y, y, 0};
    return true;
}

void ShakeDetector::reset() {
    _started = false;
    _x = _y = Axis{};
    _turns.clear();
}
