/*
 * Turns the layers of a parsed tile map into batch nodes that draw one quad per non-empty cell,
 * and gathers them under a map node. The map picks one tileset for each visible layer, creates the
 * layer, which takes the cell data out of its layer info, and then has setupTiles fill the atlas.
 * From then on three things must agree: _tiles holds GID and flags by cell, _atlasIndexArray holds
 * the cell of each quad in ascending order, and the sprites made by tileAt carry the quad's atlas
 * index and the cell as tag. Every edit of a cell updates them together, finding the quad by
 * binary search.
 */
#include "knot2d/KNTMXLayer.h"

#include <algorithm>
#include <cmath>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Log.h"

using platform::Point;
using platform::Rect;
using platform::Size;

// --- KNTMXLayer ------------------------------------------------------------------------

KNTMXLayer* KNTMXLayer::layerWithTilesetInfo(KNTMXTilesetInfo* tileset, KNTMXLayerInfo* layer, KNTMXMapInfo* map) {
    return platform::makeAutoreleased<KNTMXLayer>(
        [&](KNTMXLayer& l) { return l.initWithTilesetInfo(tileset, layer, map); });
}

bool KNTMXLayer::initWithTilesetInfo(KNTMXTilesetInfo* tileset, KNTMXLayerInfo* layer, KNTMXMapInfo* map) {
    const double total = layer->layerSize.width * layer->layerSize.height;
    // A layer without data has no tiles yet.
    if (layer->tiles.empty()) layer->tiles.assign(static_cast<std::size_t>(total), 0);
    // The usual guess of the share of cells that hold a tile, but never more
    // quads than there are tiles: a large, sparse layer keeps a small atlas.
    const auto used = static_cast<std::uint64_t>(
        std::count_if(layer->tiles.begin(), layer->tiles.end(), [](std::uint32_t gid) { return gid != 0; }));
    // Example: 100 x 100 cells give a guess of 3501 quads. With 200 tiles in use the capacity is
    // 200, with 10000 it is 3501, and with none it is 1, so it can be lower than the number of
    // tiles.
    const auto capacity =
        std::max<std::uint64_t>(1, std::min(static_cast<std::uint64_t>(float(total) * 0.35f + 1), used));
    // A tileset that names no image (the map's file may lack one) has nothing
    // to load; the cache takes an empty name for a programming error.
    KNTexture2D* texture = tileset && !tileset->sourceImage.empty()
                               ? KNTextureCache::sharedTextureCache()->addImage(tileset->sourceImage)
                               : nullptr;
    // A null tileset is no failure here: the texture stays null, and setupTiles later returns true
    // without building quads.
    if (tileset && !texture) {
        platform::logLine("KNTMXLayer: cannot load the tileset image \"" + tileset->sourceImage + "\"");
        return false;
    }
    if (!KNSpriteBatchNode::initWithTexture(texture, capacity)) return false;
    _layerName = layer->name;
    _layerSize = layer->layerSize;
    // The cells are moved, not copied, so the layer info is empty afterwards. A second layer built
    // from the same info would start with all cells 0.
    _tiles = std::move(layer->tiles);
    layer->tiles.clear();
    layer->ownTiles = false;
    _minGID = layer->minGID;
    _maxGID = layer->maxGID;
    _opacity = layer->opacity;
    _properties = layer->properties;
    _tileset = tileset;
    _mapTileSize = map->tileSize();
    _layerOrientation = map->orientation();
    // calculateLayerOffset reads _mapTileSize and _layerOrientation, so both must be set before
    // this call. Its result is in pixels, hence the division to points.
    const Point offset = calculateLayerOffset(layer->offset);
    setPosition({offset.x / knContentScaleFactor, offset.y / knContentScaleFactor});
    // Each non-empty cell has one entry, so the array never needs more room than the number of
    // cells.
    _atlasIndexArray.reserve(static_cast<std::size_t>(total));
    setContentSize({_layerSize.width * _mapTileSize.width / knContentScaleFactor,
                    _layerSize.height * _mapTileSize.height / knContentScaleFactor});
    _useAutomaticVertexZ = false;
    _vertexZvalue = 0;
    return true;
}

KNTMXLayer::~KNTMXLayer() = default;

bool KNTMXLayer::setupTiles() {
    // Without a texture there is nothing to cut tiles from, and the layer counts as built, with no
    // quads.
    if (!_tileset || !textureAtlas() || !textureAtlas()->texture()) return true;
    KNTexture2D* texture = textureAtlas()->texture();
    // The size of the loaded texture is written into the tileset before any GID below is checked
    // or turned into a rect.
    _tileset->imageSize = texture->contentSizeInPixels();
    texture->setAliasTexParameters();
    // Must come before the loop, because vertexZForPos uses the values read here for each tile
    // that is placed.
    parseInternalProperties();
    // Row by row, left to right, the cell index only grows. appendTileForGID relies on this: it
    // puts each entry at the end of _atlasIndexArray, which must stay sorted for the later binary
    // searches.
    for (std::uint64_t y = 0; y < std::uint64_t(_layerSize.height); ++y) {
        for (std::uint64_t x = 0; x < std::uint64_t(_layerSize.width); ++x) {
            const std::uint32_t gid = _tiles[x + y * std::uint64_t(_layerSize.width)];
            if (gid == 0) continue;
            // Fails for a layer that mixes tilesets. With tilesets starting at GID 1 and 101 and a
            // layer using 5 and 120, tilesetForLayer picks the second one, and 5 is below 101.
            if ((gid & kKNFlippedMask) < _tileset->firstGid) {
                platform::logLine("KNTMXLayer: layer \"" + _layerName + "\" uses GID " + std::to_string(gid) +
                                  ", which is not in its tileset: only one tileset per layer is supported");
                return false;
            }
            // The upper bound: a tileset starting at 101 with 50 tiles accepts 101 to 150, and 151
            // ends the build here.
            if (!inTileset(gid)) {
                platform::logLine("KNTMXLayer: layer \"" + _layerName + "\" uses GID " +
                                  std::to_string(gid & kKNFlippedMask) + ", beyond the " +
                                  std::to_string(_tileset->tileCount()) + " tiles of its tileset \"" + _tileset->name +
                                  "\"");
                return false;
            }
            appendTileForGID(gid, Point{double(x), double(y)});
            _minGID = std::min(gid, _minGID);
            _maxGID = std::max(gid, _maxGID);
        }
    }
    return true;
}

// The atlas is not touched, so the quads stay as they are. With _atlasIndexArray empty,
// removeChild skips its cell update and only removes the sprite.
void KNTMXLayer::releaseMap() {
    _tiles.clear();
    _tiles.shrink_to_fit();
    _atlasIndexArray.clear();
    _released = true;
}

// The pointer leads into _properties and is valid only as long as the layer and that entry exist.
const std::string* KNTMXLayer::propertyNamed(const std::string& name) const {
    auto it = _properties.find(name);
    return it == _properties.end() ? nullptr : &it->second;
}

// The property "kn_vertexz" is either "automatic", which gives each tile a depth from its cell, or
// a whole number used for every tile. Without it the depth stays 0.
void KNTMXLayer::parseInternalProperties() {
    const std::string* vertexZ = propertyNamed("kn_vertexz");
    if (!vertexZ) return;
    if (*vertexZ == "automatic") {
        _useAutomaticVertexZ = true;
        // With a depth per tile, transparent texels would still write to the depth buffer and hide
        // what is drawn behind them later. The alpha test program discards them; "kn_alpha_func"
        // sets its threshold, 0 if absent.
        KNGLProgram* program =
            KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColorAlphaTest);
        setShaderProgram(program);
        const std::string* alpha = propertyNamed("kn_alpha_func");
        // A uniform is set on the program in use, so use() has to come first.
        program->use();
        program->setUniformLocation(program->uniformLocationForName("KN_AlphaValue"),
                                    GLfloat(alpha ? std::strtof(alpha->c_str(), nullptr) : 0.0f));
    } else {
        // Reads leading digits only: "-5" gives -5, "2.7" gives 2, and text without a number gives
        // 0.
        _vertexZvalue = std::strtoll(vertexZ->c_str(), nullptr, 10);
    }
}

bool KNTMXLayer::inTileset(std::uint32_t gid) const {
    const std::uint32_t id = gid & kKNFlippedMask;
    // The first comparison also guards the unsigned subtraction, which would wrap to a huge number
    // for a GID below firstGid.
    return id >= _tileset->firstGid && std::uint64_t(id - _tileset->firstGid) < _tileset->tileCount();
}

std::uint64_t KNTMXLayer::cellIndex(const Point& pos) const {
    // Each coordinate is cut to a whole number before the sum. In a layer 10 cells wide, (3, 4)
    // gives 43, and so does (3.7, 4.2).
    return std::uint64_t(pos.x) + std::uint64_t(pos.y) * std::uint64_t(_layerSize.width);
}

void KNTMXLayer::checkCell(const Point& pos) const {
    // A position outside the layer could still yield an index inside _tiles: with 10 columns, (12,
    // 0) would land on (2, 1). Both coordinates are therefore checked, not the index.
    KNAssert(pos.x >= 0 && pos.y >= 0 && pos.x < _layerSize.width && pos.y < _layerSize.height,
             "TMXLayer: invalid position");
    KNAssert(!_released && !_tiles.empty(), "TMXLayer: the tiles map has been released");
}

// Rows count downwards while y grows upwards, so the row is subtracted from the layer's height.
// The sums are in pixels and become points at the end.
Point KNTMXLayer::positionAt(const Point& pos) const {
    const double w = _mapTileSize.width, h = _mapTileSize.height;
    const double lw = _layerSize.width, lh = _layerSize.height;
    Point p{0, 0};
    switch (_layerOrientation) {
        // Example: with 32 x 32 tiles and 10 rows, cell (2, 0) lies at (64, 288) and cell (2, 9)
        // at (64, 0).
        case KNTMXOrientationOrtho: p = {w * pos.x, h * (lh - pos.y - 1)}; break;
        // One column further moves half a tile right and half a tile down; one row further moves
        // half a tile left and half a tile down. With 64 x 32 tiles in a 10 x 10 layer, (0, 0)
        // lies at (288, 288) and (1, 0) at (320, 272).
        case KNTMXOrientationIso: p = {w / 2 * (lw + pos.x - pos.y - 1), h / 2 * (2 * lh - pos.x - pos.y - 2)}; break;
        case KNTMXOrientationHex: {
            // Columns overlap by a quarter of the tile width, and odd columns sit half a tile
            // lower than even ones.
            const auto column = static_cast<std::int64_t>(pos.x);
            const double d = (column % 2 == 1) ? double(float(-h / 2)) : 0;
            p = {w * pos.x * 3 / 4, h * (lh - pos.y - 1) + d};
            break;
        }
        default: break;
    }
    return Point{p.x / knContentScaleFactor, p.y / knContentScaleFactor};
}

// Turns an offset in cells into pixels, with y negated because rows count downwards. In an
// orthogonal map with 32 x 32 tiles, (1, 2) gives (32, -64).
Point KNTMXLayer::calculateLayerOffset(const Point& offset) const {
    const double w = _mapTileSize.width, h = _mapTileSize.height;
    switch (_layerOrientation) {
        case KNTMXOrientationOrtho: return {w * offset.x, -h * offset.y};
        case KNTMXOrientationIso: return {(offset.x - offset.y) * w / 2, (-offset.x - offset.y) * h / 2};
        case KNTMXOrientationHex:
            KNAssert(offset.x == 0 && offset.y == 0, "offset for hexagonal map not implemented yet");
            return {0, 0};
        default: return {0, 0};
    }
}

// In automatic mode the depth rises towards the bottom of the map, so that lower tiles count as
// nearer. With 10 rows, an orthogonal map gives row 0 the value -10 and row 9 the value -1. An
// isometric 10 x 10 layer goes from -20 at (0, 0) to -2 at (9, 9).
float KNTMXLayer::vertexZForPos(const Point& pos) const {
    if (!_useAutomaticVertexZ) return float(_vertexZvalue);
    switch (_layerOrientation) {
        case KNTMXOrientationOrtho: return float(static_cast<std::int64_t>(-(_layerSize.height - pos.y)));
        case KNTMXOrientationIso: {
            const auto sum = static_cast<std::int64_t>(_layerSize.width + _layerSize.height);
            return float(-(sum - static_cast<std::int64_t>(pos.x + pos.y)));
        }
        case KNTMXOrientationHex: KNAssert(false, "TMX Hexa zOrder not supported"); return 0;
        default: KNAssert(false, "TMX invalid value"); return 0;
    }
}

Rect KNTMXLayer::pointsRectForGID(std::uint32_t gid) const {
    const Rect r = _tileset->rectForGID(gid);
    const double s = knContentScaleFactor;
    return Rect{{r.origin.x / s, r.origin.y / s}, {r.size.width / s, r.size.height / s}};
}

// One scratch sprite serves all tiles that exist only as quads. It is made on first use, and each
// call returns the same object with a new rect, so the caller must be done with it before the next
// call. It is taken off the batch node while its rect changes and then put back.
KNSprite* KNTMXLayer::reusedTileWithRect(const Rect& rect) {
    if (_reusedTile) {
        _reusedTile->setBatchNode(nullptr);
        _reusedTile->setTextureRect(rect, false, rect.size);
    } else {
        _reusedTile = platform::make<KNSprite>(
            [&](KNSprite& s) { return s.initWithTexture(textureAtlas()->texture(), rect, false); });
    }
    _reusedTile->setBatchNode(this);
    return _reusedTile.get();
}

// Sets every value a tile depends on, flips and rotation included, because the scratch sprite
// still carries those of the tile before it. The texture rect must be set already, since the
// diagonal case reads the content size.
void KNTMXLayer::setupTileSprite(KNSprite* sprite, const Point& pos, std::uint32_t gid) {
    sprite->setPosition(positionAt(pos));
    sprite->setVertexZ(vertexZForPos(pos));
    sprite->setAnchorPoint(_tileset->tileAnchorPoint());
    sprite->setOpacity(_opacity);
    sprite->setFlipX(false);
    sprite->setFlipY(false);
    sprite->setRotation(0);
    // A diagonal flip swaps the tile's axes, which a sprite can only show as a quarter turn, with
    // a mirror in two of the four cases. It turns about its centre, so the anchor moves there and
    // the position shifts by half the size with width and height exchanged: a 32 x 48 tile at (64,
    // 96) gets its centre at (88, 112).
    if (gid & kKNTMXTileDiagonalFlag) {
        sprite->setAnchorPoint({0.5, 0.5});
        const Point at = positionAt(pos);
        const Size size = sprite->contentSize();
        sprite->setPosition({at.x + size.height * 0.5, at.y + size.width * 0.5});
        const std::uint32_t flag = gid & (kKNTMXTileHorizontalFlag | kKNTMXTileVerticalFlag);
        if (flag == kKNTMXTileHorizontalFlag) {
            sprite->setRotation(90);
        } else if (flag == kKNTMXTileVerticalFlag) {
            sprite->setRotation(270);
        } else if (flag == (kKNTMXTileHorizontalFlag | kKNTMXTileVerticalFlag)) {
            sprite->setRotation(90);
            sprite->setFlipX(true);
        } else {
            // The diagonal flag alone, a plain swap of the axes: a turn of 270 degrees combined
            // with a mirror.
            sprite->setRotation(270);
            sprite->setFlipX(true);
        }
    } else {
        if (gid & kKNTMXTileHorizontalFlag) sprite->setFlipX(true);
        if (gid & kKNTMXTileVerticalFlag) sprite->setFlipY(true);
    }
}

// Needs a cell index higher than all those added before. _tiles is not written, as setupTiles
// reads the GID from there.
void KNTMXLayer::appendTileForGID(std::uint32_t gid, const Point& pos) {
    KNSprite* tile = reusedTileWithRect(pointsRectForGID(gid));
    setupTileSprite(tile, pos, gid);
    const std::uint64_t index = _atlasIndexArray.size();
    insertQuadFromSprite(tile, index);
    _atlasIndexArray.insert(_atlasIndexArray.begin() + std::ptrdiff_t(index), cellIndex(pos));
}

// For a cell that is empty so far. The quad goes in at the number of tiles in lower cells: with
// tiles in cells 2, 5 and 9, cell 7 gets atlas index 2, and the sprite of cell 9, if there is one,
// moves from 2 to 3.
void KNTMXLayer::insertTileForGID(std::uint32_t gid, const Point& pos) {
    KNSprite* tile = reusedTileWithRect(pointsRectForGID(gid));
    setupTileSprite(tile, pos, gid);
    const std::uint64_t z = cellIndex(pos);
    const std::uint64_t index = atlasIndexForNewZ(z);
    insertQuadFromSprite(tile, index);
    _atlasIndexArray.insert(_atlasIndexArray.begin() + std::ptrdiff_t(index), z);
    shiftAtlasIndices(index, +1);
    _tiles[z] = gid;
}

// For a cell that holds a tile but has no sprite. The cell keeps its place in the atlas, so the
// scratch sprite borrows that index and writes over the quad there; no other index changes.
void KNTMXLayer::updateTileForGID(std::uint32_t gid, const Point& pos) {
    KNSprite* tile = reusedTileWithRect(pointsRectForGID(gid));
    setupTileSprite(tile, pos, gid);
    const std::uint64_t z = cellIndex(pos);
    const std::uint64_t index = atlasIndexForExistantZ(z);
    tile->setAtlasIndex(index);
    tile->setDirty(true);
    tile->updateTransform();
    _tiles[z] = gid;
}

// Tile sprites after `from` in the atlas move with the quads.
void KNTMXLayer::shiftAtlasIndices(std::uint64_t from, std::int64_t by) {
    if (!children()) return;
    for (platform::Object* o : *children()) {
        auto* sprite = static_cast<KNSprite*>(o);
        // The marker for an index not yet set is left alone, since adding to it would turn it into
        // a number that looks valid.
        if (sprite->atlasIndex() >= from && sprite->atlasIndex() != kKNSpriteIndexNotInitialized)
            sprite->setAtlasIndex(std::uint64_t(std::int64_t(sprite->atlasIndex()) + by));
    }
}

// Needs _atlasIndexArray in ascending order and an entry for the cell: with cells 2, 5 and 9, cell
// 5 gives 1. Call it only for a cell whose tile already has a quad.
std::uint64_t KNTMXLayer::atlasIndexForExistantZ(std::uint64_t z) const {
    auto it = std::lower_bound(_atlasIndexArray.begin(), _atlasIndexArray.end(), z);
    KNAssert(it != _atlasIndexArray.end() && *it == z, "TMX atlas index not found. Shall not happen");
    return std::uint64_t(it - _atlasIndexArray.begin());
}

std::uint64_t KNTMXLayer::atlasIndexForNewZ(std::uint64_t z) const {
    return std::uint64_t(std::upper_bound(_atlasIndexArray.begin(), _atlasIndexArray.end(), z) -
                         _atlasIndexArray.begin());
}

KNSprite* KNTMXLayer::tileSpriteWithTag(std::uint64_t z) const {
    return static_cast<KNSprite*>(getChildByTag(std::int64_t(z)));
}

KNSprite* KNTMXLayer::tileAt(const Point& pos) {
    checkCell(pos);
    const std::uint64_t z = cellIndex(pos);
    const std::uint32_t gid = _tiles[z];
    if (gid == 0) return nullptr;
    // A second request for a cell returns the sprite made by the first, with whatever the caller
    // has changed on it.
    if (KNSprite* tile = tileSpriteWithTag(z)) return tile;
    const Rect rect = pointsRectForGID(gid);
    KNSprite* tile = KNSprite::spriteWithTexture(textureAtlas()->texture(), rect);
    tile->setBatchNode(this);
    // Placed, flipped and turned as its quad is drawn already.
    setupTileSprite(tile, pos, gid);
    // The tile's quad is in the atlas already. Inserting another would draw the tile twice and put
    // the atlas out of step with _atlasIndexArray. The sprite takes over the existing index, and
    // the cell becomes its tag, by which tileSpriteWithTag finds it.
    addSpriteWithoutQuad(tile, std::uint32_t(atlasIndexForExistantZ(z)), std::int64_t(z));
    return tile;
}

std::uint32_t KNTMXLayer::tileGIDAt(const Point& pos) { return tileGIDAt(pos, nullptr); }

// Splits the stored value: a cell holding GID 12 flipped horizontally returns 12 and puts the
// horizontal flag in flags. An empty cell gives 0 for both.
std::uint32_t KNTMXLayer::tileGIDAt(const Point& pos, std::uint32_t* flags) {
    checkCell(pos);
    const std::uint32_t tile = _tiles[cellIndex(pos)];
    if (flags) *flags = tile & kKNFlipedAll;
    return tile & kKNFlippedMask;
}

void KNTMXLayer::setTileGID(std::uint32_t gid, const Point& pos) { setTileGID(gid, pos, 0); }

// Pass the GID without flags, as it is compared with the bare GID of the cell. GID 0 removes the
// tile whatever the flags are, an empty cell gets a new quad, a tile with a sprite is changed
// through that sprite, and any other tile has its quad rewritten in place.
void KNTMXLayer::setTileGID(std::uint32_t gid, const Point& pos, std::uint32_t flags) {
    checkCell(pos);
    KNAssert(gid == 0 || inTileset(gid), "TMXLayer: invalid gid");
    std::uint32_t currentFlags = 0;
    const std::uint32_t currentGID = tileGIDAt(pos, &currentFlags);
    if (currentGID == gid && currentFlags == flags) return;
    const std::uint32_t value = gid | flags;
    const std::uint64_t z = cellIndex(pos);
    if (gid == 0) {
        removeTileAt(pos);
    } else if (currentGID == 0) {
        insertTileForGID(value, pos);
    } else if (KNSprite* sprite = tileSpriteWithTag(z)) {
        const Rect rect = pointsRectForGID(gid);
        sprite->setTextureRect(rect, false, rect.size);
        if (flags) setupTileSprite(sprite, pos, value);
        _tiles[z] = value;
    } else {
        updateTileForGID(value, pos);
    }
}

void KNTMXLayer::removeTileAt(const Point& pos) {
    checkCell(pos);
    const std::uint64_t z = cellIndex(pos);
    if (_tiles[z] == 0) return;
    // The lookup needs the entry that is erased two lines further down, so it has to come first.
    const std::uint64_t index = atlasIndexForExistantZ(z);
    _tiles[z] = 0;
    _atlasIndexArray.erase(_atlasIndexArray.begin() + std::ptrdiff_t(index));
    if (KNSprite* sprite = tileSpriteWithTag(z)) {
        // Calls the base class directly. This class's removeChild would look up the sprite's atlas
        // index in _atlasIndexArray, where the entry is already gone, and so would clear the cell
        // of the next tile.
        KNSpriteBatchNode::removeChild(sprite, true);
    } else {
        // With tiles in cells 2, 5 and 9, removing cell 5 drops quad 1, and a sprite for cell 9
        // moves from index 2 to 1.
        textureAtlas()->removeQuadAtIndex(index);
        shiftAtlasIndices(index, -1);
    }
}

void KNTMXLayer::addChild(KNNode*, std::int64_t, std::int64_t) {
    // A child added this way would have no entry in _atlasIndexArray and no cell behind it.
    KNAssert(false, "addChild: is not supported on KNTMXLayer. Instead use setTileGID:at:/tileAt:");
}

void KNTMXLayer::removeChild(KNNode* child, bool doCleanup) {
    if (!child) return;
    auto* sprite = dynamic_cast<KNSprite*>(child);
    KNAssert(sprite && children() && children()->containsObject(sprite), "Tile does not belong to TMXLayer");
    // The atlas index leads to the cell through _atlasIndexArray. Cell and entry are cleared
    // before the base class removes the sprite, while its index still matches the array.
    const std::uint64_t index = sprite->atlasIndex();
    if (index < _atlasIndexArray.size()) {
        _tiles[_atlasIndexArray[index]] = 0;
        _atlasIndexArray.erase(_atlasIndexArray.begin() + std::ptrdiff_t(index));
    }
    KNSpriteBatchNode::removeChild(sprite, doCleanup);
}

// --- KNTMXTiledMap ---------------------------------------------------------------------

KNTMXTiledMap* KNTMXTiledMap::tiledMapWithTMXFile(const std::string& tmxFile) {
    return platform::makeAutoreleased<KNTMXTiledMap>([&](KNTMXTiledMap& m) { return m.initWithTMXFile(tmxFile); });
}

KNTMXTiledMap* KNTMXTiledMap::tiledMapWithXML(const std::string& tmxString, const std::string& resourcePath) {
    return platform::makeAutoreleased<KNTMXTiledMap>(
        [&](KNTMXTiledMap& m) { return m.initWithXML(tmxString, resourcePath); });
}

bool KNTMXTiledMap::initWithTMXFile(const std::string& tmxFile) {
    if (!KNNode::init()) return false;
    // Starts at zero because buildWithMapInfo only ever enlarges the size to fit its layers.
    setContentSize({0, 0});
    // A map that cannot be read was told of by the reader, with the reason.
    KNTMXMapInfo* info = KNTMXMapInfo::formatWithTMXFile(tmxFile);
    if (!info) return false;
    // buildWithMapInfo takes the first tileset for empty layers, so the list must not be empty.
    if (info->tilesets().empty()) {
        platform::logLine("KNTMXTiledMap: map \"" + tmxFile + "\" has no tilesets");
        return false;
    }
    return buildWithMapInfo(info);
}

bool KNTMXTiledMap::initWithXML(const std::string& tmxString, const std::string& resourcePath) {
    if (!KNNode::init()) return false;
    setContentSize({0, 0});
    KNTMXMapInfo* info = KNTMXMapInfo::formatWithXML(tmxString, resourcePath);
    if (!info) return false;
    if (info->tilesets().empty()) {
        platform::logLine("KNTMXTiledMap: TMX text has no tilesets");
        return false;
    }
    return buildWithMapInfo(info);
}

// Stops at the first layer that fails and returns false, with the layers before it already added
// as children.
bool KNTMXTiledMap::buildWithMapInfo(KNTMXMapInfo* info) {
    _mapSize = info->mapSize();
    _tileSize = info->tileSize();
    _mapOrientation = info->orientation();
    _objectGroups = info->objectGroups();
    _properties = info->properties();
    _tileProperties = info->tileProperties();
    std::int64_t index = 0;
    for (const platform::Ref<KNTMXLayerInfo>& layerInfo : info->layers()) {
        // Hidden layers get no node and no number: if the second of three layers is hidden, the
        // others get 0 and 1, and layerNamed does not find the hidden one.
        if (!layerInfo->visible) continue;
        KNTMXTilesetInfo* tileset = tilesetForLayer(layerInfo.get(), info);
        // Has to be worked out before the layer is created, because that moves the cells out of
        // layerInfo.
        const bool hasTiles =
            std::any_of(layerInfo->tiles.begin(), layerInfo->tiles.end(), [](std::uint32_t gid) { return gid != 0; });
        if (!tileset && hasTiles) {
            platform::logLine("KNTMXTiledMap: layer \"" + layerInfo->name + "\" uses GIDs of no tileset");
            return false;
        }
        // An empty layer draws from the first tileset, so that tiles can be set on it.
        if (!tileset) tileset = info->tilesets().front().get();
        KNTMXLayer* layer = KNTMXLayer::layerWithTilesetInfo(tileset, layerInfo.get(), info);
        // A layer that cannot be built has told why (its tileset image, a
        // GID outside its tileset, or the memory for its quads).
        if (!layer || !layer->setupTiles()) return false;
        KNNode::addChild(layer, index, index);
        const Size own = contentSize(), size = layer->contentSize();
        setContentSize({std::max(own.width, size.width), std::max(own.height, size.height)});
        ++index;
    }
    return true;
}

// Goes through the tilesets from last to first and returns the first one that starts at or below
// some GID of the layer. This relies on ascending firstGid values: with 1 and 101, a layer using
// only 5 gets the first tileset, one using 120 the second. A layer without tiles gives null.
KNTMXTilesetInfo* KNTMXTiledMap::tilesetForLayer(KNTMXLayerInfo* layer, KNTMXMapInfo* info) {
    const auto& tilesets = info->tilesets();
    for (auto it = tilesets.rbegin(); it != tilesets.rend(); ++it) {
        for (std::uint32_t gid : layer->tiles) {
            if (gid != 0 && (gid & kKNFlippedMask) >= (*it)->firstGid) return it->get();
        }
    }
    return nullptr;
}

// Children of other types are passed over. If several layers share a name, the one first in the
// child list is returned.
KNTMXLayer* KNTMXTiledMap::layerNamed(const std::string& name) const {
    if (!children()) return nullptr;
    for (platform::Object* o : *children()) {
        auto* layer = dynamic_cast<KNTMXLayer*>(o);
        if (layer && layer->layerName() == name) return layer;
    }
    return nullptr;
}

KNTMXObjectGroup* KNTMXTiledMap::objectGroupNamed(const std::string& name) const {
    for (const auto& group : _objectGroups) {
        if (group->groupName == name) return group.get();
    }
    return nullptr;
}

const std::string* KNTMXTiledMap::propertyNamed(const std::string& name) const {
    auto it = _properties.find(name);
    return it == _properties.end() ? nullptr : &it->second;
}

// The GID is looked up exactly as given, without masking flags, so pass one as tileGIDAt returns
// it. Null means that no properties are recorded for that GID.
const KNTMXProperties* KNTMXTiledMap::propertiesForGID(std::uint32_t gid) const {
    auto it = _tileProperties.find(gid);
    return it == _tileProperties.end() ? nullptr : &it->second;
}
