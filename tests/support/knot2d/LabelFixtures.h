// Fonts for the label and menu suites, made on the spot: character maps (a
// PNG of equal cells and its property list) and bitmap fonts (a glyph sheet
// PNG and its FNT file), drawn with the system's DejaVu fonts into a
// temporary folder. Nothing here is copied from anywhere.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"
#include "platform/gles/PNG.h"
#include "platform/text/Text.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace label_test {

// RGBA with premultiplied colour to the straight alpha PNG keeps.
inline void unpremultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t p = 0; p < rgba.size(); p += 4) {
        const unsigned a = rgba[p + 3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c)
            rgba[p + c] = static_cast<std::uint8_t>(std::min(255u, (rgba[p + c] * 255u + a / 2) / a));
    }
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A character map of `count` characters from `first`, `columns` cells a
// row, each cell cellWidth x cellHeight pixels with its character centred in
// white over a translucent blue tile, so that cells show where they are.
// The image is `sheetWidth` wide (at least the cells' width); the rest is
// transparent. Returns the PNG's path.
inline std::string writeCharMap(const knot_test::TempDir& dir, const std::string& name, char first, int count,
                                int cellWidth, int cellHeight, int columns, int sheetWidth = 0) {
    const int rows = (count + columns - 1) / columns;
    const int width = std::max(columns * cellWidth, sheetWidth), height = rows * cellHeight;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 0);
    platform::AutoreleasePool pool;
    platform::Font* font = platform::Font::fontWithName("DejaVu Sans Mono Bold", cellHeight * 0.8);
    EXPECT_NE(font, nullptr);
    for (int i = 0; i < count; ++i) {
        const int cx = (i % columns) * cellWidth, cy = (i / columns) * cellHeight;
        for (int y = cy + 1; y < cy + cellHeight - 1; ++y)
            for (int x = cx + 1; x < cx + cellWidth - 1; ++x) {
                std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
                p[0] = 0, p[1] = 0, p[2] = 96, p[3] = 96;  // premultiplied
            }
        platform::Bitmap bitmap{rgba.data(), width, height, width * 4, platform::Bitmap::RGBA8Premultiplied};
        platform::TextStyle style;
        platform::drawInRect(bitmap, std::string(1, static_cast<char>(first + i)),
                             {{double(cx), double(cy)}, {double(cellWidth), double(cellHeight)}}, font,
                             platform::LineBreakMode::Clip, platform::TextAlignment::Center, style);
    }
    unpremultiply(rgba);
    const std::string path = dir.file(name);
    EXPECT_TRUE(platform::png::writeRGBA(path, width, height, rgba.data()));
    return path;
}

// The property list of a character map beside it.
inline std::string writeCharMapPlist(const knot_test::TempDir& dir, const std::string& name,
                                     const std::string& imageName, std::int64_t version, int itemWidth, int itemHeight,
                                     char firstChar) {
    platform::Value plist = platform::Value::Dictionary{{"version", version},
                                                        {"textureFilename", imageName},
                                                        {"itemWidth", itemWidth},
                                                        {"itemHeight", itemHeight},
                                                        {"firstChar", static_cast<int>(firstChar)}};
    const std::string path = dir.file(name);
    EXPECT_TRUE(platform::writePropertyList(plist, path, platform::PropertyListFormat::XML));
    return path;
}

struct Kerning {
    char first;
    char second;
    int amount;
};

// One glyph as written to the FNT file.
struct Glyph {
    int id, x, y, width, height, xOffset, yOffset, xAdvance;
};

// A bitmap font of `characters` drawn with DejaVu Sans at `pixelSize`: a
// 256 x 256 sheet and an FNT file naming it. Each glyph's cell is its
// advance plus a pixel on each side, as tall as the line.
struct BitmapFont {
    std::string fnt;
    std::string sheet;
    int lineHeight = 0;
    std::vector<Glyph> glyphs;

    const Glyph* glyph(char c) const {
        for (const Glyph& g : glyphs)
            if (g.id == static_cast<unsigned char>(c)) return &g;
        return nullptr;
    }
};

inline BitmapFont writeBitmapFont(const knot_test::TempDir& dir, const std::string& name, const std::string& characters,
                                  double pixelSize, const std::vector<Kerning>& kernings = {}) {
    constexpr int kSheet = 256;
    BitmapFont font;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kSheet) * kSheet * 4, 0);
    platform::AutoreleasePool pool;
    platform::Font* face = platform::Font::fontWithName("DejaVu Sans", pixelSize);
    EXPECT_NE(face, nullptr);
    font.lineHeight = static_cast<int>(std::ceil(face->lineHeight()));
    platform::Bitmap bitmap{rgba.data(), kSheet, kSheet, kSheet * 4, platform::Bitmap::RGBA8Premultiplied};
    platform::TextStyle style;
    int x = 0, y = 0;
    for (char c : characters) {
        const std::string text(1, c);
        int advance = static_cast<int>(
            std::ceil(platform::sizeWithFont(text, face, {1e9, 1e9}, platform::LineBreakMode::Clip).width));
        if (c == ' ' || advance == 0) advance = static_cast<int>(pixelSize / 3);
        const int cellWidth = advance + 2;
        if (x + cellWidth > kSheet) {
            x = 0;
            y += font.lineHeight;
        }
        if (c != ' ')
            platform::drawInRect(bitmap, text, {{double(x + 1), double(y)}, {double(advance), double(font.lineHeight)}},
                                 face, platform::LineBreakMode::Clip, platform::TextAlignment::Left, style);
        font.glyphs.push_back({static_cast<unsigned char>(c), x, y, cellWidth, font.lineHeight, -1, 0, advance});
        x += cellWidth;
    }
    unpremultiply(rgba);
    font.sheet = dir.file(name + ".png");
    EXPECT_TRUE(platform::png::writeRGBA(font.sheet, kSheet, kSheet, rgba.data()));

    std::string fnt =
        "info face=\"DejaVu Sans\" size=" + std::to_string(int(pixelSize)) +
        " bold=0 italic=0 charset=\"\" unicode=1 stretchH=100 smooth=1 aa=1 padding=0,0,0,0 spacing=1,1\n";
    fnt += "common lineHeight=" + std::to_string(font.lineHeight) +
           " base=" + std::to_string(int(std::ceil(face->ascender()))) + " scaleW=256 scaleH=256 pages=1 packed=0\n";
    fnt += "page id=0 file=\"" + name + ".png\"\n";
    fnt += "chars count=" + std::to_string(font.glyphs.size()) + "\n";
    for (const Glyph& g : font.glyphs) {
        fnt += "char id=" + std::to_string(g.id) + "   x=" + std::to_string(g.x) + "   y=" + std::to_string(g.y) +
               "   width=" + std::to_string(g.width) + "   height=" + std::to_string(g.height) +
               "   xoffset=" + std::to_string(g.xOffset) + "   yoffset=" + std::to_string(g.yOffset) +
               "   xadvance=" + std::to_string(g.xAdvance) + "   page=0  chnl=15\n";
    }
    fnt += "kernings count=" + std::to_string(kernings.size()) + "\n";
    for (const Kerning& k : kernings)
        fnt += "kerning first=" + std::to_string(static_cast<unsigned char>(k.first)) +
               "  second=" + std::to_string(static_cast<unsigned char>(k.second)) +
               "  amount=" + std::to_string(k.amount) + "\n";
    font.fnt = dir.file(name + ".fnt");
    writeText(font.fnt, fnt);
    return font;
}

// A director over a view of the given size with the label caches purged
// after each test.
class LabelTest : public knsprite_test::DirectorTest {
protected:
    platform::Size viewSize() const override { return {256, 192}; }

    // Frame rows run top down; node y runs bottom up.
    static platform::Picture::RGBA at(const platform::Picture& frame, int x, int y) {
        return frame.pixel(x, frame.height - 1 - y);
    }

    knot_test::TempDir dir;
};

}  // namespace label_test
