// One finished picture: RGBA8 pixels, top row first, straight alpha. The GL
// layer's presenter receives one at every present; headless runs write them
// to PNG, and tests read single pixels.
//
//   const platform::Picture* frame = layer->lastFrame();
//   EXPECT_EQ(frame->pixel(0, 0), (platform::Picture::RGBA{0, 0, 0, 0}));
//   frame->writePNG(dir + "/shot.png");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Picture {
    struct RGBA {
        std::uint8_t r = 0, g = 0, b = 0, a = 0;
        bool operator==(const RGBA&) const = default;
    };

    int width = 0;
    int height = 0;
    // width x height x 4 bytes, rows top to bottom, no padding.
    std::vector<std::uint8_t> pixels;
    // The drawable was opaque: a compositor ignores the alpha channel.
    bool opaque = false;
    // Non-zero: a number no other picture of the process carries, so that a
    // compositor that keeps the pixels on the GPU uploads them only once
    // (see nextSerial). Zero: the pixels may change in place at any time.
    std::uint64_t serial = 0;
    static std::uint64_t nextSerial();

    bool empty() const { return width <= 0 || height <= 0; }
    // The pixel at column x of row y (row 0 is the top); asserts in range.
    RGBA pixel(int x, int y) const;

    // How far a written file is kept: Synced puts the file and its folder on
    // the disk around the rename, so that it survives a power cut (a saved
    // photo); Cached leaves that to the system (frames of a run, tests).
    enum class Durability { Cached, Synced };
    // Writes an 8-bit RGBA PNG. The file appears complete or not at all.
    [[nodiscard]] bool writePNG(const std::string& path, Durability durability = Durability::Cached) const;
    // Reads any PNG, expanding palette, grey and 16-bit images to 8-bit RGBA.
    // Nothing (and a log line) when the file is missing or malformed.
    static std::optional<Picture> readPNG(const std::string& path);
};

}  // namespace platform
