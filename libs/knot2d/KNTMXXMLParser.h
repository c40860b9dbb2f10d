// Reading tile-map documents (TMX, an XML format) into plain records: the
// map's size and orientation, its tilesets, its tile layers with their GIDs,
// its object groups and the properties of the map, layers, groups, objects
// and single tiles.
//
//   KNTMXMapInfo* info = KNTMXMapInfo::formatWithTMXFile("maps/meadow.tmx");
//   if (!info) return;                       // the reason went to the log
//   for (KNTMXLayerInfo* layer : info->layers()) ...
//
// Layer data must be base64, optionally gzip or zlib compressed, and decode to
// exactly one little-endian 32-bit GID per cell. A document that is not well
// formed, a layer whose data does not fit its size, a compression that cannot
// be inflated or a tileset file that includes itself is refused: the reader
// logs why and is not made. So is a map whose layers would take more memory
// than kKNTMXMaxMapBytes once drawn: it is refused at the layer that goes
// past it, before that layer's data is read. External tileset files are read
// relative to the map's folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

using KNTMXProperties = std::map<std::string, std::string>;

// The three flag bits of a GID, and the identifier below them. GID 0 is an
// empty cell.
inline constexpr std::uint32_t kKNTMXTileHorizontalFlag = 0x80000000u;
inline constexpr std::uint32_t kKNTMXTileVerticalFlag = 0x40000000u;
inline constexpr std::uint32_t kKNTMXTileDiagonalFlag = 0x20000000u;
inline constexpr std::uint32_t kKNFlipedAll = 0xE0000000u;
inline constexpr std::uint32_t kKNFlippedMask = 0x1FFFFFFFu;

enum : std::int32_t {
    KNTMXOrientationOrtho = 0,
    KNTMXOrientationHex = 1,
    KNTMXOrientationIso = 2,
};

// What one cell of a tile layer may cost once the layer is built with a tile
// in every cell: its GID, its place in the atlas index, and its quad with six
// indices, held once by the atlas and once more by GL's buffers.
inline constexpr std::uint64_t kKNTMXBytesPerCell = 4 + 8 + 2 * (96 + 6 * 4);
// The most a map's layers may cost together (cells times kKNTMXBytesPerCell):
// two full layers of 1024 x 1024 cells fit, one of 4096 x 4096 does not.
inline constexpr std::uint64_t kKNTMXMaxMapBytes = std::uint64_t(512) << 20;

// Layer-data flags.
enum : std::int32_t {
    TMXLayerAttribNone = 1 << 0,
    TMXLayerAttribBase64 = 1 << 1,
    TMXLayerAttribGzip = 1 << 2,
    TMXLayerAttribZlib = 1 << 3,
};

// The element that a following property belongs to.
enum : std::int32_t {
    TMXPropertyNone = 0,
    TMXPropertyMap = 1,
    TMXPropertyLayer = 2,
    TMXPropertyObjectGroup = 3,
    TMXPropertyObject = 4,
    TMXPropertyTile = 5,
};

class KNTMXTilesetInfo : public platform::Object {
public:
    // The tile's rectangle in the tileset image, in pixels. A GID below the
    // first GID is not in this tileset: an empty rectangle at the origin.
    platform::Rect rectForGID(std::uint32_t gid) const;
    // The number of whole tiles the image holds (from `imageSize`): the GIDs
    // of this tileset are firstGid .. firstGid + tileCount() - 1.
    std::uint64_t tileCount() const;
    // Stores the offset and the anchor point it gives; false (nothing
    // stored) when the tile size is not positive.
    bool setTileOffset(const platform::Point& offset);

    std::string name;
    std::uint32_t firstGid = 0;
    platform::Size tileSize{};
    std::uint32_t spacing = 0;
    std::uint32_t margin = 0;
    std::string sourceImage;
    platform::Size imageSize{};
    platform::Point tileOffset() const { return _tileOffset; }
    platform::Point tileAnchorPoint() const { return _tileAnchorPoint; }

private:
    platform::Point _tileOffset{};
    platform::Point _tileAnchorPoint{};
};

class KNTMXLayerInfo : public platform::Object {
public:
    std::string name;
    platform::Size layerSize{};
    // width x height GIDs, row by row from the top-left; empty once a tile
    // layer took them over.
    std::vector<std::uint32_t> tiles;
    bool visible = false;
    std::uint8_t opacity = 0;
    bool ownTiles = true;
    std::uint32_t minGID = 100000;
    std::uint32_t maxGID = 0;
    KNTMXProperties properties;
    platform::Point offset{};
};

// One object group: its objects are property tables with the keys of the
// document ("name", "type", "width", "height", "gid", "polygonPoints",
// "polylinePoints") plus "x" and "y" as whole numbers in map pixels, y
// measured upwards to the object's lower edge.
class KNTMXObjectGroup : public platform::Object {
public:
    static KNTMXObjectGroup* objectGroup();

    // The first object of that name, or null.
    const KNTMXProperties* objectNamed(const std::string& name) const;
    // The group's property, or null.
    const std::string* propertyNamed(const std::string& name) const;

    std::string groupName;
    platform::Point positionOffset{};
    std::vector<KNTMXProperties> objects;
    KNTMXProperties properties;
};

class KNTMXMapInfo : public platform::Object {
public:
    // Null (with a log line) when the document cannot be read or is refused.
    static KNTMXMapInfo* formatWithTMXFile(const std::string& tmxFile);
    static KNTMXMapInfo* formatWithXML(const std::string& tmxString, const std::string& resourcePath);
    bool initWithTMXFile(const std::string& tmxFile);
    bool initWithXML(const std::string& tmxString, const std::string& resourcePath);

    std::int32_t orientation() const { return _orientation; }
    platform::Size mapSize() const { return _mapSize; }
    platform::Size tileSize() const { return _tileSize; }
    const std::vector<platform::Ref<KNTMXLayerInfo>>& layers() const { return _layers; }
    const std::vector<platform::Ref<KNTMXTilesetInfo>>& tilesets() const { return _tilesets; }
    const std::vector<platform::Ref<KNTMXObjectGroup>>& objectGroups() const { return _objectGroups; }
    const KNTMXProperties& properties() const { return _properties; }
    const std::map<std::uint32_t, KNTMXProperties>& tileProperties() const { return _tileProperties; }
    const std::string& filename() const { return _filename; }
    const std::string& resources() const { return _resources; }

private:
    struct Failure {
        std::string reason;
    };
    class Walker;

    void parseXMLData(const std::string& data, const std::string& where);
    void parseXMLFile(const std::string& path);
    std::string resolve(const std::string& source) const;
    bool fail(const Failure& failure) const;

    std::string _filename;
    std::string _resources;
    std::int32_t _layerAttribs = TMXLayerAttribNone;
    std::int32_t _parentElement = TMXPropertyNone;
    std::uint32_t _parentGID = 0;
    std::uint32_t _currentFirstGID = 0;
    std::string _currentString;
    bool _storingCharacters = false;
    std::vector<std::string> _openFiles;  // the files being read, outermost first
    std::uint64_t _cells = 0;             // the cells of the layers read so far

    std::int32_t _orientation = KNTMXOrientationOrtho;
    platform::Size _mapSize{};
    platform::Size _tileSize{};
    std::vector<platform::Ref<KNTMXLayerInfo>> _layers;
    std::vector<platform::Ref<KNTMXTilesetInfo>> _tilesets;
    std::vector<platform::Ref<KNTMXObjectGroup>> _objectGroups;
    KNTMXProperties _properties;
    std::map<std::uint32_t, KNTMXProperties> _tileProperties;
};
