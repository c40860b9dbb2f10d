/*
 * Finds the engine's GL view, places clip views directly beneath it among the same siblings, and
 * resolves clip names to bundle paths. With no GL view, or one without a superview, nothing is
 * inserted or painted.
 */
#include "game/ClipView.h"

#include <algorithm>

#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNDirector.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace clip_view {

bool isFourInchPhone() {
    const platform::Size size = platform::Screen::mainScreen()->bounds().size;
    // The longer side is compared, so 320 x 568 and 568 x 320 both count.
    return !DeviceHardware::isPad() && std::max(size.width, size.height) == 568;
}

platform::View* glView() { return KNDirector::sharedDirector()->view(); }

bool insertBelowGLView(platform::View* view) {
    platform::View* gl = glView();
    platform::View* root = gl ? gl->superview() : nullptr;
    if (!root) {
        platform::log("Clip view: the GL view is not in a view to place the clip under");
        return false;
    }
    const auto& siblings = root->subviews();
    const auto at = std::find_if(siblings.begin(), siblings.end(), [&](const auto& v) { return v.get() == gl; });
    // Taking the GL view's own index pushes it up one place: [a, gl] with index 1 becomes [a,
    // view, gl].
    root->insertSubview(view, static_cast<std::size_t>(at - siblings.begin()));
    return true;
}

void paintInflationBackdrop() {
    platform::View* gl = glView();
    if (platform::View* root = gl ? gl->superview() : nullptr) root->setBackgroundColor(kInflationBackdrop);
}

std::optional<std::string> clipPath(const std::string& base, const std::string& suffix, const std::string& type) {
    auto path = platform::Bundle::mainBundle()->pathForResource(base + suffix, type);
    if (!path) platform::log("Clip %s%s.%s is not in the bundle", base.c_str(), suffix.c_str(), type.c_str());
    return path;
}

}  // namespace clip_view
