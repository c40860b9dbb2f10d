// The program's icon for the desktop: three balloons on a rounded lavender
// tile, drawn at each size a desktop's icon theme asks for, so that small
// sizes are drawn for their pixels rather than scaled down.
#pragma once

#include <filesystem>
#include <vector>

namespace knot_assets {

// The square sizes, in pixels, that are drawn.
const std::vector<int>& desktopIconSizes();

// Writes "<theme>/<n>x<n>/apps/<name>.png" for every size, where `theme` is
// the hicolor theme's folder (share/icons/hicolor) or a stand-in for it.
void writeDesktopIcons(const std::filesystem::path& theme, const std::string& name);

}  // namespace knot_assets
