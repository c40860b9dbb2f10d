// KNTileMapAtlas: a grid of tiles from one tile sheet, where the map is a
// small TGA image: each map pixel is a cell and its red byte the tile number
// in the sheet (0 = empty). One quad per non-empty cell, one draw call.
//
//   KNTileMapAtlas* tiles = KNTileMapAtlas::tileMapAtlasWithTileFile("sheet.png", "level.tga", 16, 16);
//   tiles->setTile({4, 0, 0}, {2, 3});      // only cells that hold a tile change
//
// Map images of 24 or 32 bits per pixel are read by their own depth; other
// depths are refused like an unreadable file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "knot2d/KNAtlasNode.h"
#include "knot2d/support/TGAlib.h"
#include "platform/foundation/Geometry.h"

class KNTileMapAtlas : public KNAtlasNode {
public:
    // Raises "TileMapAtlasLoadTGA" when the map cannot be loaded; null when
    // the tile sheet cannot.
    static KNTileMapAtlas* tileMapAtlasWithTileFile(const std::string& tile, const std::string& mapFile,
                                                    std::int32_t tileWidth, std::int32_t tileHeight);
    bool initWithTileFile(const std::string& tile, const std::string& mapFile, std::int32_t tileWidth,
                          std::int32_t tileHeight);

    knColor3B tileAt(const platform::Point& pos) const;
    // Changes a cell that holds a tile (r above 0); an empty cell stays empty.
    void setTile(const knColor3B& tile, const platform::Point& pos);
    void updateAtlasValues() override;
    // Frees the map; later cell operations assert.
    void releaseMap();

    const sImageTGA* tgaInfo() const { return _tgaInfo; }
    std::int32_t itemsToRender() const { return _itemsToRender; }
    // The atlas index of a cell holding a tile.
    std::int64_t atlasIndexAt(const platform::Point& pos) const;

protected:
    ~KNTileMapAtlas() override;

private:
    void loadTGAfile(const std::string& file);
    void calculateItemsToRender();
    std::uint8_t* pixelAt(std::int64_t x, std::int64_t y) const;
    void updateAtlasValueAt(const platform::Point& pos, const knColor3B& value, std::uint64_t index);
    static std::string key(std::int64_t x, std::int64_t y);

    sImageTGA* _tgaInfo = nullptr;
    std::map<std::string, std::uint64_t> _posToAtlasIndex;
    bool _hasIndex = false;
    std::int32_t _itemsToRender = 0;
};
