/*
 * Turns text into textured quads in the atlas, picking a cell of the map image for each character
 * code. The property list form and the image file form of initWithString both end in the form that
 * takes a texture, which sizes the atlas and then hands the text to setString. setString makes
 * room, stores the text, has updateAtlasValues write the quads, and then sets the content size and
 * the number of quads to draw. That order matters, because updateAtlasValues reads the stored text
 * and writes into slots that must already exist.
 */
#include "knot2d/KNLabelAtlas.h"

#include <algorithm>

#include "knot2d/KNDirector.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UTF16.h"

KNLabelAtlas* KNLabelAtlas::labelWithString(const std::string& string, const std::string& charMapFile,
                                            std::uint64_t itemWidth, std::uint64_t itemHeight,
                                            std::uint64_t startCharMap) {
    return platform::makeAutoreleased<KNLabelAtlas>(
        [&](KNLabelAtlas& l) { return l.initWithString(string, charMapFile, itemWidth, itemHeight, startCharMap); });
}

KNLabelAtlas* KNLabelAtlas::labelWithString(const std::string& string, const std::string& fntFile) {
    return platform::makeAutoreleased<KNLabelAtlas>([&](KNLabelAtlas& l) { return l.initWithString(string, fntFile); });
}

// A path that does not resolve and a file that does not parse both leave dict empty, so one test
// covers them, along with a list whose root is not a dictionary.
bool KNLabelAtlas::initWithString(const std::string& string, const std::string& fntFile) {
    const std::optional<std::string> path = KNFileUtils::sharedFileUtils()->fullPathForFilename(fntFile);
    std::optional<platform::Value> dict = path ? platform::propertyListFromFile(*path) : std::nullopt;
    if (!dict || !dict->isDictionary()) {
        platform::log("knot2d: KNLabelAtlas: cannot read the character map file %s", fntFile.c_str());
        return false;
    }
    KNAssert((*dict)["version"].integerValue() == 1, "Unsupported version. Upgrade knot2d version");

    // The slash stays in the directory part, so "fonts/d.plist" naming "d.png" gives
    // "fonts/d.png", and a bare file name gives an empty prefix.
    const std::size_t slash = fntFile.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : fntFile.substr(0, slash + 1);
    const std::string textureFilename = directory + (*dict)["textureFilename"].stringValue();
    // Pixels in the file, points on screen.
    auto points = [](std::int64_t pixels) {
        // Negative sizes count as 0, and the cast drops fractions: 25 pixels at a scale factor of
        // 2 become 12 points.
        const float p = static_cast<float>(std::max<std::int64_t>(pixels, 0)) / knContentScaleFactor;
        return static_cast<std::uint64_t>(p);
    };
    const std::uint64_t width = points((*dict)["itemWidth"].integerValue());
    const std::uint64_t height = points((*dict)["itemHeight"].integerValue());
    const auto startChar = static_cast<std::uint64_t>((*dict)["firstChar"].integerValue());
    return initWithString(string, textureFilename, width, height, startChar);
}

bool KNLabelAtlas::initWithString(const std::string& string, const std::string& charMapFile, std::uint64_t itemWidth,
                                  std::uint64_t itemHeight, std::uint64_t startCharMap) {
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(charMapFile);
    if (!texture) return false;
    return initWithString(string, texture, itemWidth, itemHeight, startCharMap);
}

bool KNLabelAtlas::initWithString(const std::string& string, KNTexture2D* texture, std::uint64_t itemWidth,
                                  std::uint64_t itemHeight, std::uint64_t startCharMap) {
    // The atlas starts with room for the text's UTF-16 length, the same count setString compares
    // with the capacity, so the first text needs no resize.
    if (!KNAtlasNode::initWithTexture(texture, itemWidth, itemHeight, platform::utf16Length(string))) return false;
    // Must be set before setString, which computes the cells from it.
    _mapStartChar = startCharMap;
    setString(string);
    return true;
}

// Rewrites the quads of the whole text from the current cell size, colour and opacity. The atlas
// must already hold at least as many quads as the text has units.
void KNLabelAtlas::updateAtlasValues() {
    const std::size_t n = platform::utf16Length(_string);
    const auto* s = reinterpret_cast<const unsigned char*>(_string.data());
    KNTexture2D* tex = _textureAtlas->texture();
    const float textureWide = tex ? static_cast<float>(tex->pixelsWide()) : 0.0f;
    const float textureHigh = tex ? static_cast<float>(tex->pixelsHigh()) : 0.0f;
    const float itemWidthInPixels = static_cast<float>(_itemWidth) * knContentScaleFactor;
    const float itemHeightInPixels = static_cast<float>(_itemHeight) * knContentScaleFactor;

    const knColor4B color{_displayedColor.r, _displayedColor.g, _displayedColor.b, _displayedOpacity};
    for (std::size_t i = 0; i < n; ++i) {
        knV3F_C4B_T2F_Quad quad{};
        // Cells wider than the texture leave no cell to show: an empty quad.
        if (_itemsPerRow != 0 && textureWide != 0 && textureHigh != 0) {
            // The cast to 8 bits wraps: with a map starting at 48, byte 55 gives cell 7 and byte
            // 32 gives 240. With 5 cells per row, cell 7 is row 1, column 2.
            const auto a = static_cast<std::uint8_t>(s[i] - _mapStartChar);
            const std::uint64_t row = a / _itemsPerRow;
            const std::uint64_t col = a % _itemsPerRow;

            // Texture coordinates are fractions of the sheet in pixels: a 12-pixel cell in column
            // 2 of a 64-pixel sheet spans 24/64 = 0.375 to 36/64 = 0.5625.
            const float left = itemWidthInPixels * static_cast<float>(col) / textureWide;
            const float right = left + itemWidthInPixels / textureWide;
            const float top = itemHeightInPixels * static_cast<float>(row) / textureHigh;
            const float bottom = top + itemHeightInPixels / textureHigh;

            const auto x0 = static_cast<float>(i * _itemWidth);
            const auto x1 = static_cast<float>(i * _itemWidth + _itemWidth);
            const auto h = static_cast<float>(_itemHeight);
            // The top edge of the quad, at y = h, takes the smaller texture coordinate, because
            // the rows of the map count down from the top of the image while y on screen grows
            // upwards.
            quad.tl = {{x0, h, 0}, color, {left, top}};
            quad.bl = {{x0, 0, 0}, color, {left, bottom}};
            quad.tr = {{x1, h, 0}, color, {right, top}};
            quad.br = {{x1, 0, 0}, color, {right, bottom}};
        }
        _textureAtlas->updateQuad(&quad, i);
    }
}

void KNLabelAtlas::setString(const std::string& string) {
    // Compared as text: two different texts never count as the same.
    if (string == _string) return;
    const std::size_t len = platform::utf16Length(string);
    if (len > _textureAtlas->capacity() && !_textureAtlas->resizeCapacity(len)) {
        // The atlas lost its quads; nothing is left to draw.
        _quadsToDraw = 0;
        return;
    }
    // Stored before updateAtlasValues runs, since that method takes its characters from _string.
    _string = string;
    updateAtlasValues();
    // Cells are laid side by side without gaps, so "042" with 12 x 32 cells measures 36 x 32
    // points.
    setContentSize(platform::Size{static_cast<double>(len * _itemWidth), static_cast<double>(_itemHeight)});
    _quadsToDraw = len;
}
