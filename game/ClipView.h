// Where the game's clips are shown: platform views placed directly below the
// engine's GL view in its superview (the root view controller's view), so
// that the transparent GL view (sprites, buttons, particles) lies above the
// clip. Shared by the two clip players.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"
#include "platform/ui/View.h"

namespace clip_view {

// Phones whose longer screen side is 568 points.
bool isFourInchPhone();
// The engine's GL view, or null before the director has one.
platform::View* glView();
// Inserts `view` just below the GL view; false (logged) when there is no GL
// view in a superview to place it under.
bool insertBelowGLView(platform::View* view);
// The backdrop the inflation and blur clips are drawn on, the bundle's
// lavender. It stands behind the clips' views and, for the whole inflation
// screen, behind the GL view (paintInflationBackdrop), so that no band
// beside a clip, no frame between two clips and no change from the balloon
// picture to its clip shows anything else.
inline constexpr platform::Color kInflationBackdrop{0.93, 0.95, 1.0, 1.0};
// Paints the GL view's superview with the backdrop; nothing without one.
void paintInflationBackdrop();
// The bundle path of a clip: `base` + `suffix` with the extension; nothing
// (logged) when the bundle has no such file.
std::optional<std::string> clipPath(const std::string& base, const std::string& suffix, const std::string& type);

}  // namespace clip_view
