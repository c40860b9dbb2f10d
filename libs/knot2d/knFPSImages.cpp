// The statistics digit sheets are drawn with the text renderer and written
// as PNG by hand, chunk by chunk, so that the result is the same on every
// run and its length can be made exact:
//
//   signature  IHDR  bKGD  pHYs  tIME  tEXt (padding)  IDAT  IEND
//
// The tEXt chunk's comment takes whatever bytes the compressed pixels leave
// of the fixed length.
#include "knot2d/knFPSImages.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "knot2d/knMacros.h"
#include "platform/foundation/Object.h"
#include "platform/text/Text.h"

namespace {

constexpr std::uint32_t kStandardLength = 6953;
constexpr std::uint32_t kHDLength = 23443;
constexpr const char kGlyphs[] = "./0123456789";
constexpr int kGlyphCount = 12;

void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void putChunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& data) {
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    putBE32(out, static_cast<std::uint32_t>(crc));
}

// Straight-alpha RGBA rows of the sheet: each glyph centred in its cell, its
// baseline a tenth of the cell above the cell's bottom.
std::vector<std::uint8_t> drawSheet(int width, int height, int cellWidth, double scale) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
    platform::AutoreleasePool pool;
    platform::Font* font = platform::Font::fontWithName("DejaVuSans-Bold", 15 * scale);
    if (!font) font = platform::Font::systemFontOfSize(15 * scale);
    if (!font) return pixels;

    platform::Bitmap bitmap{pixels.data(), width, height, width * 4, platform::Bitmap::RGBA8Premultiplied};
    platform::TextStyle style;
    style.fill = {0.93, 0.93, 0.93, 1};
    style.stroke = platform::TextStyle::Stroke{{0.45, 0.45, 0.45, 1}, 1.0 * scale};
    const double baseline = height - std::round(height * 0.1);
    for (int i = 0; i < kGlyphCount; ++i) {
        const platform::Rect cell{{double(i * cellWidth), baseline - font->ascender()},
                                  {double(cellWidth), double(height)}};
        platform::drawInRect(bitmap, std::string(1, kGlyphs[i]), cell, font, platform::LineBreakMode::Clip,
                             platform::TextAlignment::Center, style);
    }
    // PNG keeps straight alpha.
    for (std::size_t p = 0; p < pixels.size(); p += 4) {
        const unsigned a = pixels[p + 3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c)
            pixels[p + c] = static_cast<std::uint8_t>(std::min(255u, (pixels[p + c] * 255u + a / 2) / a));
    }
    return pixels;
}

std::vector<std::uint8_t> encodePNG(const std::vector<std::uint8_t>& rgba, int width, int height,
                                    std::uint32_t length) {
    // Filter byte 0 (none) before every row.
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto* row = rgba.data() + static_cast<std::size_t>(y) * width * 4;
        raw.insert(raw.end(), row, row + width * 4);
    }
    uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> idat(compressedSize);
    compress2(idat.data(), &compressedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
    idat.resize(compressedSize);

    std::vector<std::uint8_t> ihdr;
    putBE32(ihdr, static_cast<std::uint32_t>(width));
    putBE32(ihdr, static_cast<std::uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, not interlaced
    const std::vector<std::uint8_t> bkgd{0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> phys;
    putBE32(phys, 2835);  // 72 dots per inch
    putBE32(phys, 2835);
    phys.push_back(1);
    const std::vector<std::uint8_t> time{0x07, 0xDD, 1, 1, 0, 0, 0};  // fixed, so every run writes the same bytes

    // Signature, then four chunks of 12 bytes each plus their data, the
    // comment chunk's 12 + keyword, IDAT and IEND.
    const std::string keyword = "Comment";
    const std::size_t fixed = 8 + (12 + ihdr.size()) + (12 + bkgd.size()) + (12 + phys.size()) + (12 + time.size()) +
                              (12 + keyword.size() + 1) + (12 + idat.size()) + 12;
    KNAssert(fixed <= length, "statistics digits do not fit their image");
    std::vector<std::uint8_t> text(keyword.begin(), keyword.end());
    text.push_back(0);
    const std::string filler = "knot2d statistics digits. ";
    for (std::size_t i = 0; i < length - fixed; ++i)
        text.push_back(static_cast<std::uint8_t>(filler[i % filler.size()]));

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "bKGD", bkgd);
    putChunk(png, "pHYs", phys);
    putChunk(png, "tIME", time);
    putChunk(png, "tEXt", text);
    putChunk(png, "IDAT", idat);
    putChunk(png, "IEND", {});
    return png;
}

const std::vector<std::uint8_t>& standardSheet() {
    static const auto& png =
        *new std::vector<std::uint8_t>(encodePNG(drawSheet(256, 32, 12, 1), 256, 32, kStandardLength));
    return png;
}

const std::vector<std::uint8_t>& hdSheet() {
    static const auto& png = *new std::vector<std::uint8_t>(encodePNG(drawSheet(512, 64, 24, 2), 512, 64, kHDLength));
    return png;
}

}  // namespace

std::uint32_t knFPSImagesLength() { return static_cast<std::uint32_t>(standardSheet().size()); }
std::uint32_t knFPSImagesHDLength() { return static_cast<std::uint32_t>(hdSheet().size()); }
std::uint32_t knFPSImagesIPadHDLength() { return knFPSImagesHDLength(); }

const std::uint8_t* knFPSImages() { return standardSheet().data(); }
const std::uint8_t* knFPSImagesHD() { return hdSheet().data(); }
const std::uint8_t* knFPSImagesIPadHD() { return knFPSImagesHD(); }
