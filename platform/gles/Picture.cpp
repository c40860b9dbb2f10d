/*
 * Gives pictures their serial numbers, checked access to single pixels, and a way to and from PNG
 * files. Both PNG methods leave the file work and its logging to png::writeRGBA and png::readRGBA,
 * and translate between their plain arguments and the Picture fields.
 */
#include "platform/gles/Picture.h"

#include <atomic>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"

namespace platform {

std::uint64_t Picture::nextSerial() {
    static std::atomic<std::uint64_t> counter{0};
    // Incremented before it is returned, so the first serial is 1 and 0 keeps its special meaning.
    return ++counter;
}

Picture::RGBA Picture::pixel(int x, int y) const {
    platform::assertion(x >= 0 && y >= 0 && x < width && y < height &&
                            pixels.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4,
                        platform::format("Pixel (%d, %d) outside a %dx%d frame", x, y, width, height),
                        "Picture::pixel");
    // In a picture 4 wide, pixel (1, 2) starts at (2 x 4 + 1) x 4 = 36.
    const std::size_t at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return RGBA{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

bool Picture::writePNG(const std::string& path, Durability durability) const {
    // Negative sides count as 0 here, so such a picture without pixels passes and is refused by
    // writeRGBA.
    if (pixels.size() !=
        static_cast<std::size_t>(width < 0 ? 0 : width) * static_cast<std::size_t>(height < 0 ? 0 : height) * 4) {
        platform::log("PNG: cannot write %s: a %dx%d frame holds %zu bytes", path.c_str(), width, height,
                      pixels.size());
        return false;
    }
    return png::writeRGBA(path, width, height, pixels.data(), durability == Durability::Synced);
}

std::optional<Picture> Picture::readPNG(const std::string& path) {
    std::optional<png::Image> image = png::readRGBA(path);
    if (!image) return std::nullopt;
    // `serial` stays 0; a caller wanting one assigns it.
    Picture frame;
    frame.width = image->width;
    frame.height = image->height;
    frame.pixels = std::move(image->rgba);
    frame.opaque = !image->hasAlpha;
    return frame;
}

}  // namespace platform
