// The parents section's menu icons (share, rating, feedback, information,
// more apps) and its close button, drawn for every device at the screen's
// own scale.
#pragma once

#include "assets/tool/BundleContext.h"

namespace knot_assets::shared {

// Writes "Assets.bundle/<icon><suffix>.png" for the suffixes "~iphone",
// "@2x~iphone", "~ipad" and "@2x~ipad".
void buildParentsIcons(const BundleContext& context);

}  // namespace knot_assets::shared
