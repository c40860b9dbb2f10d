// PNG files through libpng: 8-bit RGBA out, any colour type in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::png {

struct Image {
    int width = 0;
    int height = 0;
    // width x height x 4 bytes, rows top to bottom, straight alpha.
    std::vector<std::uint8_t> rgba;
    // The file carried alpha (an alpha channel or a transparency chunk).
    bool hasAlpha = false;
};

// Writes `rgba` (rows top to bottom, width x 4 bytes each) as an 8-bit RGBA
// PNG. It writes to a temporary file beside `path` and renames it into place,
// so an existing file is never left half overwritten. Logs and returns false
// on failure. With `sync`, the file is synced before the rename and its
// folder after it, so that the new name never stands for a file the disk
// does not hold.
[[nodiscard]] bool writeRGBA(const std::string& path, int width, int height, const std::uint8_t* rgba,
                             bool sync = false);

// Reads a PNG of any colour type and bit depth, interlaced or not, as 8-bit
// RGBA: palettes and grey expand to RGB, transparency chunks to alpha,
// 16-bit samples scale to 8 bits. Nothing (and a log line) on failure.
std::optional<Image> readRGBA(const std::string& path);

// Larger images are refused as implausible, so that a hostile header cannot
// make a reader allocate gigabytes before the pixel data is found missing.
inline constexpr int kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

}  // namespace platform::png
