// What every part of the bundle generator is handed: where to write, where
// the hand-written sources are, a scratch folder, and the external tools.
// Every part writes only below `out`, and writes the same bytes on every
// run: no time stamps, no random seeds but fixed ones, no thread-dependent
// encoder settings.
#pragma once

#include <filesystem>
#include <string>

namespace knot_assets {

struct BundleContext {
    std::filesystem::path out;         // the bundle directory being built
    std::filesystem::path sources;     // the repository's assets/ folder
    std::filesystem::path work;        // scratch space, removed afterwards
    std::string ffmpeg = "ffmpeg";     // encoder for clips and compressed sounds
    std::string sox = "sox";           // sound synthesis
    std::string espeak = "espeak-ng";  // the animals' voiced calls
    int jobs = 2;                      // how many encoders may run at once
    // The test variant: every clip frame carries its number along its
    // bottom edge (drawFrameStamp), for tests that read which frame a view
    // shows. The shipped bundle carries none.
    bool frameStamps = false;
};

// The animals: clips, clip timings, balloon pictures.
void buildAnimalContent(const BundleContext& context);
// Everything else: property lists, sprite sheets, images, sounds, particles,
// fonts, the parents section's files.
void buildSharedContent(const BundleContext& context);

}  // namespace knot_assets
