/*
 * Turns a TMX document into records by parsing it with libxml2 and walking the tree once, in
 * document order. Both ways in, a file or a text, end in parseXMLData(), whose Walker writes
 * straight into the KNTMXMapInfo. An external tileset re-enters parseXMLFile() in the middle of
 * the walk, so nested files share the same state: the open-file stack, the pending first GID and
 * the current property owner. Order matters, because a child element attaches to the last tileset,
 * layer, group or object begun before it. Problems are thrown as Failure, and the init methods
 * catch it, log the reason and return false.
 */
#include "knot2d/KNTMXXMLParser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "knot2d/knTypes.h"
#include "knot2d/support/KNFileUtils.h"
#include "knot2d/support/ZipUtils.h"
#include "knot2d/support/base64.h"
#include "platform/foundation/Log.h"

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Tileset files may name further tileset files; deeper than this is refused.
constexpr std::size_t kMaxTilesetNesting = 8;

// The header writes the cost in plain numbers, 4 + 8 + 2 * (96 + 24) = 252 bytes. If the quad
// struct changed size, the build would stop here instead of the map limit quietly being wrong.
static_assert(kKNTMXBytesPerCell == sizeof(std::uint32_t) + sizeof(std::uint64_t) +
                                        2 * (sizeof(knV3F_C4B_T2F_Quad) + 6 * sizeof(std::uint32_t)),
              "a cell's GID, atlas index, and quad with 32-bit indices, twice");

// Copies libxml's string and frees the original, so callers own nothing. A missing attribute and
// an empty one both come back as empty text; pass `present` where the difference matters.
std::string attribute(xmlNode* node, const char* name, bool* present = nullptr) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (present) *present = value != nullptr;
    if (!value) return {};
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

bool hasAttribute(xmlNode* node, const char* name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

// The leading whole number of the text (0 when none), within 32 bits.
std::int32_t intValue(const std::string& text) {
    // Parsed in 64 bits and then clamped, so "3000000000" gives 2147483647 instead of wrapping to
    // a negative number. Trailing text is ignored: "12px" gives 12.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

float floatValue(const std::string& text) {
    // strtof accepts "nan" and "inf" and overflows to infinity; these become 0, so callers can
    // clamp and multiply the result without meeting a NaN.
    const float v = std::strtof(text.c_str(), nullptr);
    return std::isfinite(v) ? v : 0.0f;
}

std::int32_t intAttribute(xmlNode* node, const char* name) { return intValue(attribute(node, name)); }
float floatAttribute(xmlNode* node, const char* name) { return floatValue(attribute(node, name)); }

// Unlike intValue(), this keeps the upper half of the 32-bit range, where the flag bits of a GID
// lie. Negative numbers become 0.
std::uint32_t gidValue(const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<std::uint32_t>(std::clamp<long long>(v, 0, UINT32_MAX));
}

bool named(xmlNode* node, const char* name) {
    return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// An absolute `name` replaces the directory, as the path operator / does; a relative one is
// appended to it.
std::string joinMapPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return (std::filesystem::path(directory) / name).string();
}

}  // namespace

// --- Records ---------------------------------------------------------------------------

namespace {

// Whole tiles along one side of a tileset image.
std::uint32_t tilesAlong(double image, double margin, double spacing, double tile) {
    // n tiles fill 2 * margin + n * tile + (n - 1) * spacing pixels, solved here for n. An image
    // of 265 with margin 1, spacing 1 and tiles of 32 gives (265 - 2 + 1) / 33 = 8.
    const double n = (image - 2.0 * margin + spacing) / (tile + spacing);
    // The cast drops a partial tile at the edge. A tile and spacing of 0 divide to infinity or
    // NaN, which the test turns into 0, and the cap keeps the cast within 32 bits.
    return n > 0 && std::isfinite(n) ? static_cast<std::uint32_t>(std::min(n, 4294967295.0)) : 0u;
}

}  // namespace

// The walker fills in sourceImage but not imageSize, so this gives 0 until someone who knows the
// image has set its size. The product is taken in 64 bits because two 32-bit sides may overflow
// 32.
std::uint64_t KNTMXTilesetInfo::tileCount() const {
    return std::uint64_t(tilesAlong(imageSize.width, margin, spacing, tileSize.width)) *
           tilesAlong(imageSize.height, margin, spacing, tileSize.height);
}

Rect KNTMXTilesetInfo::rectForGID(std::uint32_t gid) const {
    // The flip flags are stripped first, so 0x80000005 looks up tile 5. Without this a flipped
    // tile would land far outside the image.
    const std::uint32_t id = gid & kKNFlippedMask;
    if (id < firstGid) return Rect{{0, 0}, {0, 0}};
    const std::uint32_t local = id - firstGid;
    const std::uint32_t columns = tilesAlong(imageSize.width, margin, spacing, tileSize.width);
    // Tiles are numbered row by row. With firstGid 1 and 8 columns, GID 11 is local 10, so row 1,
    // column 2; with tiles of 32, margin 1 and spacing 1 it starts at (67, 34). While the image
    // size is unset there are 0 columns, and the guard avoids dividing by them.
    const std::uint32_t row = columns ? local / columns : 0;
    const std::uint32_t column = columns ? local % columns : local;
    return Rect{{margin + column * (tileSize.width + spacing), margin + row * (tileSize.height + spacing)}, tileSize};
}

bool KNTMXTilesetInfo::setTileOffset(const Point& offset) {
    // Written as "not greater than 0" so that a NaN size fails too. The divisions below rely on
    // this test.
    if (!(tileSize.width > 0) || !(tileSize.height > 0)) return false;
    _tileOffset = offset;
    // The anchor is the offset as a fraction of the tile: (16, -8) on a 32 x 32 tile gives (0.5,
    // -0.25).
    _tileAnchorPoint = Point{float(offset.x / tileSize.width), float(offset.y / tileSize.height)};
    return true;
}

KNTMXObjectGroup* KNTMXObjectGroup::objectGroup() { return platform::makeAutoreleased<KNTMXObjectGroup>(); }

// Searches in document order and passes over objects without a name. The pointer leads into
// `objects`, so adding to that vector may invalidate it.
const KNTMXProperties* KNTMXObjectGroup::objectNamed(const std::string& name) const {
    for (const KNTMXProperties& object : objects) {
        auto it = object.find("name");
        if (it != object.end() && it->second == name) return &object;
    }
    return nullptr;
}

const std::string* KNTMXObjectGroup::propertyNamed(const std::string& name) const {
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : &it->second;
}

// --- Reading ---------------------------------------------------------------------------

// Walks one document in order: start of each element, its text, its
// children, its end.
class KNTMXMapInfo::Walker {
public:
    explicit Walker(KNTMXMapInfo& info) : _info(info) {}

    // Siblings are handled by the loop and children by recursion, so stack use grows with the
    // depth of the document and not with its length. A null node, as for an element without
    // children, ends at once.
    void walk(xmlNode* node) {
        for (; node; node = node->next) {
            if (node->type == XML_ELEMENT_NODE) {
                start(node);
                walk(node->children);
                end(node);
            } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
                       _info._storingCharacters && node->content) {
                // Appended rather than assigned, because the text of one element may be split over
                // several text and CDATA nodes. startData() turns the gathering on and end() turns
                // it off.
                _info._currentString += reinterpret_cast<const char*>(node->content);
            }
        }
    }

private:
    // The exception passes through the recursive walks to parseXMLData(), which frees the document
    // and throws it on, until an init method turns it into a log line.
    [[noreturn]] static void refuse(const std::string& reason) { throw Failure{reason}; }

    // The four lookups below give the record begun last, which is the enclosing one because
    // start() runs before the children are walked. The pointers are borrowed; the map info's lists
    // hold the records.
    KNTMXTilesetInfo* lastTileset() {
        if (_info._tilesets.empty()) refuse("an element needs a tileset before it");
        return _info._tilesets.back().get();
    }
    KNTMXLayerInfo* lastLayer() {
        if (_info._layers.empty()) refuse("layer data outside a layer");
        return _info._layers.back().get();
    }
    KNTMXObjectGroup* lastGroup() {
        if (_info._objectGroups.empty()) refuse("an object outside an object group");
        return _info._objectGroups.back().get();
    }
    KNTMXProperties* lastObject() {
        KNTMXObjectGroup* group = lastGroup();
        if (group->objects.empty()) refuse("object points outside an object");
        return &group->objects.back();
    }
    // Paths are taken relative to the innermost file being read. If maps/meadow.tmx names
    // tiles/grass.tsx, an image "grass.png" in that tileset is looked for in maps/tiles. A map
    // given as text has no file, so the resource folder stands in.
    std::string folder() const {
        const std::string& base = _info._openFiles.empty() ? _info._filename : _info._openFiles.back();
        if (base.empty()) return _info._resources;
        return std::filesystem::path(base).parent_path().string();
    }

    // Each element's start goes to the reader of that element; others are
    // passed over (their children are still walked).
    void start(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        if (named(node, "map")) {
            startMap(node);
        } else if (named(node, "tileset")) {
            startTileset(node);
        } else if (named(node, "tileoffset")) {
            if (!lastTileset()->setTileOffset({floatAttribute(node, "x"), floatAttribute(node, "y")}))
                refuse("tile offset of a tileset without a tile size");
        } else if (named(node, "tile")) {
            // Tile ids in a document count from 0 within their tileset: id 4 in a tileset that
            // starts at GID 17 is stored under 21. The assignment below also gives a tile without
            // properties an entry, and empties an earlier one for the same GID.
            m._parentGID = lastTileset()->firstGid + gidValue(attribute(node, "id"));
            m._tileProperties[m._parentGID] = KNTMXProperties{};
            m._parentElement = TMXPropertyTile;
        } else if (named(node, "layer")) {
            startLayer(node);
        } else if (named(node, "objectgroup")) {
            startObjectGroup(node);
        } else if (named(node, "image")) {
            lastTileset()->sourceImage = joinMapPath(folder(), attribute(node, "source"));
        } else if (named(node, "data")) {
            startData(node);
        } else if (named(node, "object")) {
            startObject(node);
        } else if (named(node, "property")) {
            startProperty(node);
        } else if (named(node, "polygon")) {
            (*lastObject())["polygonPoints"] = attribute(node, "points");
        } else if (named(node, "polyline")) {
            (*lastObject())["polylinePoints"] = attribute(node, "points");
        }
    }

    void startMap(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        // An orientation that matches none of the three names leaves the default, orthogonal.
        const std::string orientation = attribute(node, "orientation");
        if (orientation == "orthogonal")
            m._orientation = KNTMXOrientationOrtho;
        else if (orientation == "isometric")
            m._orientation = KNTMXOrientationIso;
        else if (orientation == "hexagonal")
            m._orientation = KNTMXOrientationHex;
        // The sizes must be known before the groups and objects are read: startObjectGroup()
        // scales by the tile size, and startObject() flips y with the map's height.
        m._mapSize = Size{double(intAttribute(node, "width")), double(intAttribute(node, "height"))};
        m._tileSize = Size{double(intAttribute(node, "tilewidth")), double(intAttribute(node, "tileheight"))};
        m._parentElement = TMXPropertyMap;
    }

    // A tileset in the map, or one read from the file it names (which then
    // takes the first GID given here).
    void startTileset(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        bool external = false;
        const std::string source = attribute(node, "source", &external);
        if (external) {
            // The first GID stands in the map and not in the tileset file, so it waits in
            // _currentFirstGID until the file's own tileset element takes it. parseXMLFile() walks
            // that file to its end before returning, which keeps the tilesets in document order.
            m._currentFirstGID = gidValue(attribute(node, "firstgid"));
            m.parseXMLFile(joinMapPath(folder(), source));
            return;
        }
        auto tileset = platform::make<KNTMXTilesetInfo>();
        tileset->name = attribute(node, "name");
        // 0 means that no GID is pending. It is reset once used, or the next tileset inside the
        // map would take it too.
        if (m._currentFirstGID != 0) {
            tileset->firstGid = m._currentFirstGID;
            m._currentFirstGID = 0;
        } else {
            tileset->firstGid = gidValue(attribute(node, "firstgid"));
        }
        // Negative values are raised to 0 before the cast, which would turn -1 into 4294967295.
        tileset->spacing = std::uint32_t(std::max(0, intAttribute(node, "spacing")));
        tileset->margin = std::uint32_t(std::max(0, intAttribute(node, "margin")));
        tileset->tileSize = Size{double(intAttribute(node, "tilewidth")), double(intAttribute(node, "tileheight"))};
        // Setting a zero offset doubles as the check of the tile size, so a tileset that reaches
        // the list has a positive one.
        if (!tileset->setTileOffset({0, 0})) refuse("tileset \"" + tileset->name + "\" has no tile size");
        m._tilesets.push_back(tileset);
    }

    void startLayer(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        auto layer = platform::make<KNTMXLayerInfo>();
        layer->name = attribute(node, "name");
        const double w = intAttribute(node, "width"), h = intAttribute(node, "height");
        // Refused before the casts below, since converting a negative double to an unsigned type
        // is undefined.
        if (w < 0 || h < 0) refuse("layer \"" + layer->name + "\" has a bad size");
        // Counted before the layer's data is read: a few kilobytes of
        // compressed data may stand for gigabytes of quads.
        m._cells += std::uint64_t(w) * std::uint64_t(h);
        // 536870912 / 252 allows 2130440 cells, so two layers of 1024 x 1024 (2097152 cells) pass.
        // The sum cannot overflow: earlier layers were within the limit, and one layer adds less
        // than 2^62.
        if (m._cells > kKNTMXMaxMapBytes / kKNTMXBytesPerCell) {
            refuse("layer \"" + layer->name + "\" (" + std::to_string(std::int64_t(w)) + " x " +
                   std::to_string(std::int64_t(h)) + " cells) takes the map's layers to " + std::to_string(m._cells) +
                   " cells of " + std::to_string(kKNTMXBytesPerCell) + " bytes, more than the " +
                   std::to_string(kKNTMXMaxMapBytes) + " bytes a map may use");
        }
        layer->layerSize = Size{w, h};
        // A layer without the attribute is visible; the exact text "0" hides it.
        layer->visible = attribute(node, "visible") != "0";
        bool hasOpacity = false;
        const std::string opacity = attribute(node, "opacity", &hasOpacity);
        const float o = std::clamp(floatValue(opacity), 0.0f, 1.0f);
        // The fraction is truncated: "0.5" gives 127. Without the attribute the layer is opaque,
        // whereas text that is not a number reads as 0 and makes it transparent.
        layer->opacity = hasOpacity ? std::uint8_t(255 * o) : 255;
        layer->offset = Point{double(intAttribute(node, "x")), double(intAttribute(node, "y"))};
        m._layers.push_back(layer);
        m._parentElement = TMXPropertyLayer;
    }

    void startObjectGroup(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        auto group = platform::make<KNTMXObjectGroup>();
        group->groupName = attribute(node, "name");
        // The group's position is given in tiles and stored in pixels: x = 2 with tiles 32 wide
        // becomes 64. A layer's offset, by contrast, keeps the document's numbers.
        group->positionOffset = Point{double(intAttribute(node, "x")) * m._tileSize.width,
                                      double(intAttribute(node, "y")) * m._tileSize.height};
        m._objectGroups.push_back(group);
        m._parentElement = TMXPropertyObjectGroup;
    }

    // How the layer's data is encoded; its text is gathered until the end.
    void startData(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        const std::string encoding = attribute(node, "encoding");
        bool hasCompression = false;
        const std::string compression = attribute(node, "compression", &hasCompression);
        // Each layer is decoded by its own attributes, so that a map may mix
        // compressed and uncompressed layers.
        m._layerAttribs &= ~(TMXLayerAttribGzip | TMXLayerAttribZlib);
        if (encoding == "base64") {
            m._layerAttribs |= TMXLayerAttribBase64;
            m._storingCharacters = true;
            if (hasCompression) {
                if (compression == "gzip") {
                    m._layerAttribs |= TMXLayerAttribGzip;
                } else if (compression == "zlib") {
                    m._layerAttribs |= TMXLayerAttribZlib;
                } else {
                    refuse("unsupported compression method \"" + compression + "\"");
                }
            }
        }
        if (m._layerAttribs == TMXLayerAttribNone)
            refuse("only base64 layer data, optionally gzip or zlib compressed, is supported");
    }

    // An object of the last group, its position moved by the group's offset
    // and its y counted up from the map's bottom edge.
    void startObject(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        KNTMXObjectGroup* group = lastGroup();
        KNTMXProperties object;
        // Keys absent from the document stay absent from the table, so a user can tell a missing
        // "gid" from an empty one.
        for (const char* key : {"name", "type", "width", "height", "gid"}) {
            bool present = false;
            std::string value = attribute(node, key, &present);
            if (present) object[key] = value;
        }
        if (hasAttribute(node, "x")) {
            const double x = double(intAttribute(node, "x")) + group->positionOffset.x;
            object["x"] = std::to_string(static_cast<long long>(x));
        }
        if (hasAttribute(node, "y")) {
            const double y = double(intAttribute(node, "y")) + group->positionOffset.y;
            // TMX counts y down to the object's top edge. On a map 10 tiles of 32 high, an object
            // at y 64 with height 32 gets 320 - 64 - 32 = 224, its lower edge counted from the
            // bottom. A missing height counts as 0.
            const double up =
                m._mapSize.height * m._tileSize.height - std::trunc(y) - double(intAttribute(node, "height"));
            object["y"] = std::to_string(static_cast<long long>(up));
        }
        // Added before the children are walked, so that lastObject() finds this object for its
        // polygon, polyline and properties.
        group->objects.push_back(std::move(object));
        m._parentElement = TMXPropertyObject;
    }

    // A property of the element it stands in.
    void startProperty(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        const std::string name = attribute(node, "name");
        const std::string value = attribute(node, "value");
        // The owner is whichever element last set _parentElement. After a map, layer, group or
        // object ends it is None, and a property met then is dropped. A repeated name keeps the
        // last value, so an object's property called "x" replaces its position.
        switch (m._parentElement) {
            case TMXPropertyMap: m._properties[name] = value; break;
            case TMXPropertyLayer: lastLayer()->properties[name] = value; break;
            case TMXPropertyObjectGroup: lastGroup()->properties[name] = value; break;
            case TMXPropertyObject: (*lastObject())[name] = value; break;
            case TMXPropertyTile: m._tileProperties[m._parentGID][name] = value; break;
            default: break;
        }
    }

    // Decoding waits for the end tag because the text is complete only then. The stages are
    // base64, then inflating if asked for, then a size check, then the GIDs.
    void end(xmlNode* node) {
        KNTMXMapInfo& m = _info;
        if (named(node, "data") && (m._layerAttribs & TMXLayerAttribBase64)) {
            m._storingCharacters = false;
            KNTMXLayerInfo* layer = lastLayer();
            const std::string name = layer->name;
            unsigned char* decoded = nullptr;
            const std::uint32_t length = base64Decode(reinterpret_cast<const unsigned char*>(m._currentString.data()),
                                                      std::uint32_t(m._currentString.size()), &decoded);
            // Emptied before anything can fail, and so that the next layer's text does not follow
            // on from this one's.
            m._currentString.clear();
            if (!decoded) refuse("layer \"" + name + "\" has no decodable data");
            // Four bytes a cell: a 20 x 15 layer expects 1200. The cell limit in startLayer()
            // keeps this product well within 32 bits.
            const auto expected = static_cast<std::uint32_t>(layer->layerSize.width * layer->layerSize.height * 4);
            unsigned char* bytes = decoded;
            std::uint32_t size = length;
            if (m._layerAttribs & (TMXLayerAttribGzip | TMXLayerAttribZlib)) {
                // No further than the layer's cells: a longer stream is refused
                // as soon as it shows it is longer.
                unsigned char* inflated = nullptr;
                const std::int64_t inflatedLength = knInflateMemoryAtMost(decoded, length, &inflated, expected);
                // The compressed bytes are finished with whether or not inflating worked. From
                // here on `bytes` names the one buffer still to be freed, on the error paths as
                // well.
                std::free(decoded);
                if (!inflated) refuse("layer \"" + name + "\" data cannot be inflated");
                bytes = inflated;
                if (inflatedLength > std::int64_t(expected)) {
                    std::free(bytes);
                    refuse("layer \"" + name + "\" has more than " + std::to_string(expected) + " bytes of data for " +
                           std::to_string(expected));
                }
                size = std::uint32_t(inflatedLength);
            }
            // The sizes must match exactly, because the loop below reads `expected` bytes without
            // further checks.
            if (size != expected) {
                std::free(bytes);
                refuse("layer \"" + name + "\" has " + std::to_string(size) + " bytes of data for " +
                       std::to_string(expected));
            }
            layer->tiles.resize(expected / 4);
            for (std::size_t i = 0; i < layer->tiles.size(); ++i) {
                const unsigned char* p = bytes + 4 * i;
                // Put together byte by byte, so the result depends neither on the machine's byte
                // order nor on alignment. The bytes 05 00 00 80 give 0x80000005, tile 5 flipped
                // horizontally.
                layer->tiles[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                  std::uint32_t(p[3]) << 24;
            }
            std::free(bytes);
        } else if (named(node, "map") || named(node, "layer") || named(node, "objectgroup") || named(node, "object")) {
            m._parentElement = TMXPropertyNone;
        }
    }

    // The walker keeps no state of its own. A nested tileset file gets a second Walker, and the
    // two work together through this shared record.
    KNTMXMapInfo& _info;
};

KNTMXMapInfo* KNTMXMapInfo::formatWithTMXFile(const std::string& tmxFile) {
    return platform::makeAutoreleased<KNTMXMapInfo>([&](KNTMXMapInfo& m) { return m.initWithTMXFile(tmxFile); });
}

KNTMXMapInfo* KNTMXMapInfo::formatWithXML(const std::string& tmxString, const std::string& resourcePath) {
    return platform::makeAutoreleased<KNTMXMapInfo>(
        [&](KNTMXMapInfo& m) { return m.initWithXML(tmxString, resourcePath); });
}

bool KNTMXMapInfo::initWithTMXFile(const std::string& tmxFile) {
    // Set before reading, since fail() names it in the log. It keeps the name as given, not the
    // full path found for it.
    _filename = tmxFile;
    try {
        const auto path = KNFileUtils::sharedFileUtils()->fullPathForFilename(tmxFile);
        // When the search finds nothing, the name is tried as it stands, and parseXMLFile()
        // reports it if that cannot be read either.
        parseXMLFile(path ? *path : tmxFile);
    } catch (const Failure& failure) {
        return fail(failure);
    }
    return true;
}

bool KNTMXMapInfo::initWithXML(const std::string& tmxString, const std::string& resourcePath) {
    // Must be set before parsing, because folder() uses it for the tilesets and images named by
    // the text.
    _resources = resourcePath;
    try {
        parseXMLData(tmxString, "TMX text");
    } catch (const Failure& failure) {
        return fail(failure);
    }
    return true;
}

bool KNTMXMapInfo::fail(const Failure& failure) const {
    platform::logLine("KNTMXMapInfo: cannot read " + (_filename.empty() ? std::string("TMX text") : _filename) + ": " +
                      failure.reason);
    return false;
}

void KNTMXMapInfo::parseXMLFile(const std::string& path) {
    // Made absolute and normalised, so that "tiles/../a.tsx" and "a.tsx" count as the same file.
    // The comparison covers the files still open, so two tilesets may name the same file one after
    // the other.
    const std::string key = std::filesystem::absolute(path).lexically_normal().string();
    if (std::find(_openFiles.begin(), _openFiles.end(), key) != _openFiles.end())
        throw Failure{"\"" + path + "\" includes itself"};
    // A map read from a file takes one of the eight places itself, which leaves seven for tileset
    // files nested inside one another.
    if (_openFiles.size() >= kMaxTilesetNesting) throw Failure{"tileset files nested too deep at \"" + path + "\""};
    unsigned char* bytes = nullptr;
    const std::int64_t size = knLoadFileIntoMemory(path.c_str(), &bytes);
    if (size < 0 || !bytes) {
        std::free(bytes);
        throw Failure{"\"" + path + "\" cannot be read"};
    }
    // Copied into a string so that the raw buffer can be freed before parsing, which may throw.
    std::string data(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    std::free(bytes);
    // On the stack while its content is walked, so that folder() resolves names against this file.
    // A Failure skips the pop, but it also ends the reading of the whole map.
    _openFiles.push_back(key);
    parseXMLData(data, path);
    _openFiles.pop_back();
}

void KNTMXMapInfo::parseXMLData(const std::string& data, const std::string& where) {
    // No network, no entity expansion, no DTD: the document is taken as it stands.
    xmlDoc* document = xmlReadMemory(data.data(), int(std::min<std::size_t>(data.size(), INT32_MAX)), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document) {
        // libxml may have no error recorded, hence the fallback text. Its messages end in a line
        // break, which is trimmed to keep the log to one line.
        const xmlError* error = xmlGetLastError();
        std::string reason = error && error->message ? error->message : "not well-formed";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        throw Failure{"error parsing " + where + ": " + reason};
    }
    // libxml's tree has no owner that frees it during unwinding, so whatever exception leaves the
    // walk, the document is freed before it travels on.
    try {
        Walker(*this).walk(xmlDocGetRootElement(document));
    } catch (...) {
        xmlFreeDoc(document);
        throw;
    }
    xmlFreeDoc(document);
}
