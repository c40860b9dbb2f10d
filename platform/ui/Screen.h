// The main screen: its bounds in points and its scale, from the active device
// profile. Bounds are portrait (width below height), as the device reports
// them before any rotation.
//
//   platform::Rect b = platform::Screen::mainScreen()->bounds();   // {0, 0, 768, 1024}
//   double longSide = std::max(b.width(), b.height());
#pragma once

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

namespace platform {

struct ScreenMode {
    Size size;  // in pixels
};

class Screen : public Object {
public:
    static Screen* mainScreen();

    Rect bounds() const;
    double scale() const;
    // The mode the screen shows: its size in pixels (bounds times scale).
    ScreenMode currentMode() const;

    std::string description() const override;
};

}  // namespace platform
