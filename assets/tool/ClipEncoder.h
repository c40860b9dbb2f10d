// Turns frames drawn with cairo into an H.264 clip through the ffmpeg
// program: raw frames go down a pipe, every frame is a key frame (so a
// player can seek to any frame exactly), 24 frames a second, and every
// encoder setting that could vary between runs or machines is pinned, so
// the same frames always give the same file. A clip may carry a sound track
// (AAC, from a WAV file as long as the clip). In the test variant of the
// bundle (BundleContext::frameStamps) every frame gets its number stamped
// along its bottom edge after it is drawn.
//
//   knot_assets::encodeClip(context, out / "duckPlay~ipad.mp4", 568, 384, 300,
//                           [&](cairo_t* cr, int frame) { ... draw frame ... });
#pragma once

#include <cairo.h>

#include <filesystem>
#include <functional>

#include "assets/tool/BundleContext.h"

namespace knot_assets {

using FramePainter = std::function<void(cairo_t* cr, int frame)>;

// Draws `frameCount` frames of `width` x `height` (both even) onto an opaque
// canvas and encodes them into `path`, with the sound of `soundTrack` when
// it is not empty. Throws BuildError on failure.
void encodeClip(const BundleContext& context, const std::filesystem::path& path, int width, int height, int frameCount,
                const FramePainter& paint, const std::filesystem::path& soundTrack = {});

}  // namespace knot_assets
