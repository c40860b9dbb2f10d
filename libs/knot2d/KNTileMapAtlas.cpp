/*
 * Builds a tile layer from a TGA image, giving one atlas quad to each map pixel whose first byte
 * is not zero. Initialisation loads the map, counts those pixels, sizes the atlas by the count,
 * then fills the quads column by column and records the index each cell received. Later edits
 * change the pixel in the loaded image and use that record to rewrite its one quad.
 */
#include "knot2d/KNTileMapAtlas.h"

#include <cmath>

#include "knot2d/KNDirector.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Exception.h"

using platform::Point;

KNTileMapAtlas* KNTileMapAtlas::tileMapAtlasWithTileFile(const std::string& tile, const std::string& mapFile,
                                                         std::int32_t tileWidth, std::int32_t tileHeight) {
    return platform::makeAutoreleased<KNTileMapAtlas>(
        [&](KNTileMapAtlas& a) { return a.initWithTileFile(tile, mapFile, tileWidth, tileHeight); });
}

bool KNTileMapAtlas::initWithTileFile(const std::string& tile, const std::string& mapFile, std::int32_t tileWidth,
                                      std::int32_t tileHeight) {
    loadTGAfile(mapFile);
    // The count must come before the base class is set up, which takes it as the number of quads.
    calculateItemsToRender();
    if (!KNAtlasNode::initWithTileFile(tile, std::uint64_t(tileWidth), std::uint64_t(tileHeight),
                                       std::uint64_t(_itemsToRender)))
        return false;
    _posToAtlasIndex.clear();
    _hasIndex = true;
    updateAtlasValues();
    setContentSize({double(tileWidth) * _tgaInfo->width, double(tileHeight) * _tgaInfo->height});
    return true;
}

KNTileMapAtlas::~KNTileMapAtlas() {
    if (_tgaInfo) tgaDestroy(_tgaInfo);
}

void KNTileMapAtlas::loadTGAfile(const std::string& file) {
    KNAssert(!file.empty(), "file must be non-nil");
    const auto path = KNFileUtils::sharedFileUtils()->fullPathForFilename(file);
    // A name that does not resolve is tried as given. A refused map is freed before the throw, so
    // _tgaInfo only ever receives a usable one.
    sImageTGA* info = tgaLoad(path ? path->c_str() : file.c_str());
    // A map pixel needs at least the three colour bytes.
    const bool usable = info && info->status == 0 && (info->pixelDepth == 24 || info->pixelDepth == 32) &&
                        info->width > 0 && info->height > 0 && info->imageData;
    if (!usable) {
        if (info) tgaDestroy(info);
        throw platform::Exception("TileMapAtlasLoadTGA", "TileMapAtas cannot load TGA file");
    }
    _tgaInfo = info;
}

// Does no range check of its own. In a 24-bit map 10 pixels wide, cell (2, 3) starts at byte (2 +
// 3 * 10) * 3 = 96.
std::uint8_t* KNTileMapAtlas::pixelAt(std::int64_t x, std::int64_t y) const {
    const std::int64_t bytesPerPixel = _tgaInfo->pixelDepth / 8;
    return _tgaInfo->imageData + (x + y * _tgaInfo->width) * bytesPerPixel;
}

void KNTileMapAtlas::calculateItemsToRender() {
    KNAssert(_tgaInfo != nullptr, "tgaInfo must be non-nil");
    _itemsToRender = 0;
    for (std::int64_t x = 0; x < _tgaInfo->width; ++x) {
        for (std::int64_t y = 0; y < _tgaInfo->height; ++y) {
            if (pixelAt(x, y)[0]) ++_itemsToRender;
        }
    }
}

// The comma keeps apart cells with the same digits, such as 1,23 and 12,3.
std::string KNTileMapAtlas::key(std::int64_t x, std::int64_t y) { return std::to_string(x) + "," + std::to_string(y); }

knColor3B KNTileMapAtlas::tileAt(const Point& pos) const {
    KNAssert(_tgaInfo != nullptr, "_tgaInfo must not be nil");
    KNAssert(pos.x >= 0 && pos.x < _tgaInfo->width, "Invalid position.x");
    KNAssert(pos.y >= 0 && pos.y < _tgaInfo->height, "Invalid position.y");
    const std::uint8_t* p = pixelAt(std::int64_t(pos.x), std::int64_t(pos.y));
    return knColor3B{p[0], p[1], p[2]};
}

void KNTileMapAtlas::setTile(const knColor3B& tile, const Point& pos) {
    KNAssert(_tgaInfo != nullptr, "_tgaInfo must not be nil");
    KNAssert(_hasIndex, "_posToAtlasIndex must not be nil");
    KNAssert(pos.x >= 0 && pos.x < _tgaInfo->width, "Invalid position.x");
    KNAssert(pos.y >= 0 && pos.y < _tgaInfo->height, "Invalid position.y");
    KNAssert(tile.r != 0, "R component must be non 0");
    std::uint8_t* p = pixelAt(std::int64_t(pos.x), std::int64_t(pos.y));
    // An empty cell was not counted and has no quad to update. With the assert on r, this keeps
    // the set of filled cells, and so their indices, constant.
    if (p[0] == 0) return;
    p[0] = tile.r;
    p[1] = tile.g;
    p[2] = tile.b;
    const auto it = _posToAtlasIndex.find(key(std::int64_t(pos.x), std::int64_t(pos.y)));
    if (it == _posToAtlasIndex.end()) return;
    updateAtlasValueAt(pos, tile, it->second);
}

// Gives -1 for a cell without a recorded quad, which after releaseMap means every cell.
std::int64_t KNTileMapAtlas::atlasIndexAt(const Point& pos) const {
    const auto it = _posToAtlasIndex.find(key(std::int64_t(pos.x), std::int64_t(pos.y)));
    return it == _posToAtlasIndex.end() ? -1 : std::int64_t(it->second);
}

void KNTileMapAtlas::updateAtlasValueAt(const Point& pos, const knColor3B& value, std::uint64_t index) {
    KNTexture2D* tex = texture();
    const float textureWide = tex ? float(tex->pixelsWide()) : 1.0f;
    const float textureHigh = tex ? float(tex->pixelsHigh()) : 1.0f;
    const float itemWidthInPixels = float(itemWidth()) * knContentScaleFactor;
    const float itemHeightInPixels = float(itemHeight()) * knContentScaleFactor;
    const std::uint64_t perRow = itemsPerRow();
    // Only red picks the tile. With 8 tiles a row, r = 19 gives column 3, row 2; for 16-pixel
    // tiles in a 128-pixel-wide sheet, left is 3 * 16 / 128 = 0.375 and right 0.5.
    const std::uint64_t column = perRow ? value.r % perRow : 0;
    const std::uint64_t row = perRow ? value.r / perRow : 0;
    const float left = float(column) * itemWidthInPixels / textureWide;
    const float right = left + itemWidthInPixels / textureWide;
    const float top = float(row) * itemHeightInPixels / textureHigh;
    const float bottom = top + itemHeightInPixels / textureHigh;

    // Corners leave out the content scale that the texture coordinates use. Truncation puts a
    // fractional position in its cell: x = 2.7 with tiles 16 wide spans 32 to 48.
    const auto x0 = float(std::int32_t(std::trunc(pos.x) * double(itemWidth())));
    const auto x1 = float(std::int32_t(x0 + float(itemWidth())));
    const auto y0 = float(std::int32_t(std::trunc(pos.y) * double(itemHeight())));
    const auto y1 = float(std::int32_t(y0 + float(itemHeight())));
    const knColor4B color{_displayedColor.r, _displayedColor.g, _displayedColor.b, _displayedOpacity};
    knV3F_C4B_T2F_Quad quad{};
    quad.tl = {{x0, y1, 0}, color, {left, top}};
    quad.bl = {{x0, y0, 0}, color, {left, bottom}};
    quad.tr = {{x1, y1, 0}, color, {right, top}};
    quad.br = {{x1, y0, 0}, color, {right, bottom}};
    textureAtlas()->updateQuad(&quad, index);
}

void KNTileMapAtlas::updateAtlasValues() {
    KNAssert(_tgaInfo != nullptr, "_tgaInfo must be non-nil");
    std::uint64_t index = 0;
    for (std::int64_t x = 0; x < _tgaInfo->width; ++x) {
        for (std::int64_t y = 0; y < _tgaInfo->height; ++y) {
            // Stops once the counted quads are filled, which also keeps the index within the
            // atlas.
            if (index >= std::uint64_t(_itemsToRender)) return;
            const std::uint8_t* p = pixelAt(x, y);
            if (p[0] == 0) continue;
            updateAtlasValueAt(Point{double(x), double(y)}, knColor3B{p[0], p[1], p[2]}, index);
            _posToAtlasIndex[key(x, y)] = index;
            ++index;
        }
    }
}

void KNTileMapAtlas::releaseMap() {
    if (_tgaInfo) tgaDestroy(_tgaInfo);
    // Null keeps the destructor from freeing the map again; the quads already built are not
    // touched here.
    _tgaInfo = nullptr;
    _posToAtlasIndex.clear();
    _hasIndex = false;
}
