// What a picture or movie from outside is shown as: the largest box it is
// drawn in, in pixels. Every picture and movie that comes from outside the
// program (the parents' back end, a picture loader's server, the files kept
// from them) is turned into pixels for one use and never larger: the caller
// names its use, and the decoders check the bytes' header against it before
// anything is sized from them.
//
//   const platform::MediaUse tile{"a More Apps tile", 260, 260};
//   auto [w, h] = tile.fit(8192, 4096);   // 260 x 130
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

struct MediaUse {
    // Named in log lines: "a More Apps tile", "the parents banner".
    std::string name;
    // The largest box it is drawn in, in pixels (points times the screen's
    // scale). Both sides positive.
    int maxWidth = 0;
    int maxHeight = 0;

    std::uint64_t maxPixels() const {
        return static_cast<std::uint64_t>(maxWidth) * static_cast<std::uint64_t>(maxHeight);
    }

    // The size a picture of `width` x `height` pixels is kept at: itself
    // when it fits the box, else the largest size of its shape that does
    // (each side at least 1).
    std::pair<int, int> fit(std::uint64_t width, std::uint64_t height) const {
        if (width == 0 || height == 0 || maxWidth <= 0 || maxHeight <= 0) return {0, 0};
        if (width <= static_cast<std::uint64_t>(maxWidth) && height <= static_cast<std::uint64_t>(maxHeight))
            return {static_cast<int>(width), static_cast<int>(height)};
        const double factor = std::min(static_cast<double>(maxWidth) / static_cast<double>(width),
                                       static_cast<double>(maxHeight) / static_cast<double>(height));
        const int w = std::clamp(static_cast<int>(std::floor(static_cast<double>(width) * factor)), 1, maxWidth);
        const int h = std::clamp(static_cast<int>(std::floor(static_cast<double>(height) * factor)), 1, maxHeight);
        return {w, h};
    }
};

}  // namespace platform
