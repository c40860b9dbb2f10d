// KNTMXLayer: one tile layer of a tile map, a sprite batch node that draws
// every tile of the layer from one tileset texture as a quad. A tile becomes
// a real sprite (a child tagged with its cell index) only when tileAt asks.
//
//   KNTMXLayer* ground = map->layerNamed("ground");
//   ground->setTileGID(12, {3, 4});               // the quad is rewritten
//   KNSprite* tile = ground->tileAt({3, 4});       // move it, fade it...
//
// Cells are (column, row) with row 0 at the top; the cell index is
// x + y * layer width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNTMXXMLParser.h"

class KNSprite;

class KNTMXLayer : public KNSpriteBatchNode {
public:
    // Null (logged) when the tileset's image cannot be loaded.
    static KNTMXLayer* layerWithTilesetInfo(KNTMXTilesetInfo* tileset, KNTMXLayerInfo* layer, KNTMXMapInfo* map);
    bool initWithTilesetInfo(KNTMXTilesetInfo* tileset, KNTMXLayerInfo* layer, KNTMXMapInfo* map);

    // Builds the quads of every tile; false (logged) when a tile is not in
    // the layer's tileset.
    [[nodiscard]] bool setupTiles();
    // Frees the cells; cell queries then assert.
    void releaseMap();
    const std::string* propertyNamed(const std::string& name) const;

    // The tile as a sprite (made on first request), or null for an empty cell.
    KNSprite* tileAt(const platform::Point& pos);
    std::uint32_t tileGIDAt(const platform::Point& pos);
    std::uint32_t tileGIDAt(const platform::Point& pos, std::uint32_t* flags);
    void setTileGID(std::uint32_t gid, const platform::Point& pos);
    void setTileGID(std::uint32_t gid, const platform::Point& pos, std::uint32_t flags);
    void removeTileAt(const platform::Point& pos);
    // The cell's lower-left corner in points.
    platform::Point positionAt(const platform::Point& pos) const;

    // Refused: tiles are placed with setTileGID and tileAt.
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    using KNSpriteBatchNode::addChild;
    void removeChild(KNNode* child, bool doCleanup) override;

    const std::string& layerName() const { return _layerName; }
    platform::Size layerSize() const { return _layerSize; }
    platform::Size mapTileSize() const { return _mapTileSize; }
    const std::vector<std::uint32_t>& tiles() const { return _tiles; }
    KNTMXTilesetInfo* tileset() const { return _tileset.get(); }
    std::int32_t layerOrientation() const { return _layerOrientation; }
    const KNTMXProperties& properties() const { return _properties; }
    std::uint32_t minGID() const { return _minGID; }
    std::uint32_t maxGID() const { return _maxGID; }

protected:
    ~KNTMXLayer() override;

private:
    // Whether the GID (flags aside) is one of the tileset's tiles.
    bool inTileset(std::uint32_t gid) const;
    std::uint64_t cellIndex(const platform::Point& pos) const;
    void checkCell(const platform::Point& pos) const;
    platform::Point calculateLayerOffset(const platform::Point& offset) const;
    float vertexZForPos(const platform::Point& pos) const;
    void parseInternalProperties();
    platform::Rect pointsRectForGID(std::uint32_t gid) const;
    KNSprite* reusedTileWithRect(const platform::Rect& rect);
    void setupTileSprite(KNSprite* sprite, const platform::Point& pos, std::uint32_t gid);
    void appendTileForGID(std::uint32_t gid, const platform::Point& pos);
    void insertTileForGID(std::uint32_t gid, const platform::Point& pos);
    void updateTileForGID(std::uint32_t gid, const platform::Point& pos);
    std::uint64_t atlasIndexForExistantZ(std::uint64_t z) const;
    std::uint64_t atlasIndexForNewZ(std::uint64_t z) const;
    KNSprite* tileSpriteWithTag(std::uint64_t z) const;
    void shiftAtlasIndices(std::uint64_t from, std::int64_t by);

    platform::Ref<KNTMXTilesetInfo> _tileset;
    std::string _layerName;
    platform::Size _layerSize{};
    platform::Size _mapTileSize{};
    std::vector<std::uint32_t> _tiles;
    bool _released = false;
    std::int32_t _layerOrientation = KNTMXOrientationOrtho;
    KNTMXProperties _properties;
    std::uint8_t _opacity = 255;
    std::uint32_t _minGID = 0;
    std::uint32_t _maxGID = 0;
    std::int64_t _vertexZvalue = 0;
    bool _useAutomaticVertexZ = false;
    platform::Ref<KNSprite> _reusedTile;
    std::vector<std::uint64_t> _atlasIndexArray;  // cell indices by atlas index, ascending
};

// KNTMXTiledMap: a node with one KNTMXLayer per visible tile layer of a map
// file, in document order (z and tag 0, 1, ...), its object groups and
// properties.
//
//   KNTMXTiledMap* map = KNTMXTiledMap::tiledMapWithTMXFile("maps/meadow.tmx");
//   if (map) scene->addChild(map);
class KNTMXTiledMap : public KNNode {
public:
    // Null (logged) when the file cannot be read, has no tileset, or a layer
    // cannot be built.
    static KNTMXTiledMap* tiledMapWithTMXFile(const std::string& tmxFile);
    static KNTMXTiledMap* tiledMapWithXML(const std::string& tmxString, const std::string& resourcePath);
    bool initWithTMXFile(const std::string& tmxFile);
    bool initWithXML(const std::string& tmxString, const std::string& resourcePath);

    KNTMXLayer* layerNamed(const std::string& name) const;
    KNTMXObjectGroup* objectGroupNamed(const std::string& name) const;
    const std::string* propertyNamed(const std::string& name) const;
    const KNTMXProperties* propertiesForGID(std::uint32_t gid) const;

    platform::Size mapSize() const { return _mapSize; }
    platform::Size tileSize() const { return _tileSize; }
    std::int32_t mapOrientation() const { return _mapOrientation; }
    const std::vector<platform::Ref<KNTMXObjectGroup>>& objectGroups() const { return _objectGroups; }
    const KNTMXProperties& properties() const { return _properties; }

protected:
    ~KNTMXTiledMap() override = default;

private:
    bool buildWithMapInfo(KNTMXMapInfo* mapInfo);
    static KNTMXTilesetInfo* tilesetForLayer(KNTMXLayerInfo* layer, KNTMXMapInfo* mapInfo);

    platform::Size _mapSize{};
    platform::Size _tileSize{};
    std::int32_t _mapOrientation = KNTMXOrientationOrtho;
    std::vector<platform::Ref<KNTMXObjectGroup>> _objectGroups;
    KNTMXProperties _properties;
    std::map<std::uint32_t, KNTMXProperties> _tileProperties;
};
