#include "platform/ui/Screen.h"

#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"

namespace platform {

namespace {

// One instance for the life of the process, from any thread; it reads the
// profile on every query, so a profile change shows at once.
SharedInstance<Screen> gMainScreen;

}  // namespace

Screen* Screen::mainScreen() { return gMainScreen.get(); }

Rect Screen::bounds() const { return {{0, 0}, Device::currentProfile().screenSize}; }

double Screen::scale() const { return Device::currentProfile().scale; }

ScreenMode Screen::currentMode() const {
    DeviceProfile p = Device::currentProfile();
    return {{p.screenSize.width * p.scale, p.screenSize.height * p.scale}};
}

std::string Screen::description() const {
    Rect b = bounds();
    return format("<Screen = %p | bounds = %s, scale = %g>", static_cast<const void*>(this), b.toString().c_str(),
                  scale());
}

}  // namespace platform
