// The animals' part of the bundle: for each animal its moves clip, its
// inflation and blur clips for tablets and phones, its balloon picture (also
// packed with the others into the sheet "InflationFrames1"), and its entries
// in the two clip-timing lists; and a contact sheet that shows one frame of
// every clip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "assets/tool/BundleContext.h"

namespace knot_assets {

// Only the named animals (in table order), for quick builds; the timing
// lists then hold only those. Unknown names throw BuildError.
void buildAnimalContent(const BundleContext& context, const std::vector<std::string>& names);

// A labelled PNG grid, one row per animal: its balloon picture and one
// frame of each of its clips, drawn as the encoder was given it.
void writeAnimalContactSheet(const std::vector<std::string>& names, const std::filesystem::path& path);

}  // namespace knot_assets
