// Tile maps read from files the tests write: records of the reader, layers
// built into quads, changed tiles, the three orientations drawn, and input
// that is refused with a log line.
#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "golden/Golden.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNTMXLayer.h"
#include "knot2d/KNTextureAtlas.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kntmx_tiled_map_test_cpp {

using platform::Point;
using platform::Size;

namespace {

enum class Encoding { Base64, Gzip, Zlib };

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& in, int windowBits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(in.size() + 128);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The <data> element of a layer with these GIDs.
std::string layerData(const std::vector<std::uint32_t>& gids, Encoding encoding) {
    // Little-endian, as the file format stores them: on such a machine the
    // GIDs' own bytes, copied at once (a byte at a time, the layers of four
    // million cells took seconds in the unoptimised tests).
    std::vector<std::uint8_t> bytes(gids.size() * 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (!gids.empty()) std::memcpy(bytes.data(), gids.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < gids.size(); ++i)
            for (std::size_t k = 0; k < 4; ++k) bytes[4 * i + k] = std::uint8_t(gids[i] >> (8 * k));
    }
    switch (encoding) {
        case Encoding::Base64: return "<data encoding=\"base64\">\n   " + base64(bytes) + "\n  </data>";
        case Encoding::Gzip:
            return "<data encoding=\"base64\" compression=\"gzip\">" + base64(deflated(bytes, 31)) + "</data>";
        case Encoding::Zlib:
            return "<data encoding=\"base64\" compression=\"zlib\">" + base64(deflated(bytes, 15)) + "</data>";
    }
    return "";
}

// The zlib <data> element of a layer of `cells` cells that all hold `gid`,
// compressed a slice at a time: the layer's own bytes are never held.
std::string uniformLayerData(std::uint64_t cells, std::uint32_t gid) {
    const std::vector<std::uint32_t> slice(1 << 14, gid);
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[1 << 14];
    for (std::uint64_t left = cells; left > 0 || z.avail_in > 0;) {
        if (z.avail_in == 0) {
            const std::uint64_t n = std::min<std::uint64_t>(left, slice.size());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<std::uint32_t*>(slice.data()));
            z.avail_in = uInt(n * 4);
            left -= n;
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        deflate(&z, left > 0 ? Z_NO_FLUSH : Z_FINISH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    for (int status = Z_OK; status != Z_STREAM_END;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = deflate(&z, Z_FINISH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    deflateEnd(&z);
    return "<data encoding=\"base64\" compression=\"zlib\">" + base64(out) + "</data>";
}

const std::uint32_t H = kKNTMXTileHorizontalFlag, V = kKNTMXTileVerticalFlag, D = kKNTMXTileDiagonalFlag;

// A 4 x 4 map over the 32 x 32 picture of four 16-pixel squares (GIDs 1..4).
const std::vector<std::uint32_t> kGround = {1, 2, 3, 4, 2 | H, 0, 4, 1, 3 | V, 4 | D, 0, 2, 4, 3, 2, 1 | H | V};

class KNTMXTiledMapTest : public knsprite_test::DirectorTest {
protected:
    void SetUp() override {
        DirectorTest::SetUp();
        std::filesystem::copy_file(knsprite_test::fixture("quadrants.png"), dir.file("tiles.png"));
    }

    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        return dir.file(name);
    }

    std::string map(const std::string& orientation, Size tile, const std::string& layers,
                    const std::string& extra = "") {
        return "<?xml version=\"1.0\"?>\n<map version=\"1.0\" orientation=\"" + orientation +
               "\" width=\"4\" height=\"4\" tilewidth=\"" + std::to_string(int(tile.width)) + "\" tileheight=\"" +
               std::to_string(int(tile.height)) + "\">\n" +
               " <properties><property name=\"title\" value=\"meadow\"/></properties>\n"
               " <tileset firstgid=\"1\" name=\"quads\" tilewidth=\"16\" tileheight=\"16\">\n"
               "  <image source=\"tiles.png\" width=\"32\" height=\"32\"/>\n"
               "  <tile id=\"2\"><properties><property name=\"solid\" value=\"yes\"/></properties></tile>\n"
               " </tileset>\n" +
               extra + layers + "</map>\n";
    }

    static std::string layer(const std::string& name, const std::string& data, const std::string& attributes = "") {
        return " <layer name=\"" + name + "\" width=\"4\" height=\"4\"" + attributes + ">\n  " + data +
               "\n  <properties><property name=\"kind\" value=\"" + name + "\"/></properties>\n </layer>\n";
    }

    knot_test::TempDir dir;
};

TEST_F(KNTMXTiledMapTest, RecordsReadBackInEveryEncoding) {
    const std::string groups =
        " <objectgroup name=\"things\" x=\"2\">\n"
        "  <properties><property name=\"layer\" value=\"top\"/></properties>\n"
        "  <object name=\"door\" type=\"exit\" x=\"5\" y=\"16\" width=\"8\" height=\"16\">\n"
        "   <properties><property name=\"to\" value=\"cellar\"/></properties>\n"
        "  </object>\n"
        "  <object name=\"path\" x=\"1\"><polyline points=\"0,0 4,4\"/></object>\n"
        " </objectgroup>\n";
    for (Encoding encoding : {Encoding::Base64, Encoding::Gzip, Encoding::Zlib}) {
        SCOPED_TRACE(int(encoding));
        const std::string file =
            write("map.tmx",
                  map("orthogonal", {16, 16},
                      layer("ground", layerData(kGround, encoding)) +
                          layer("hidden", layerData(kGround, encoding), " visible=\"0\" opacity=\"0.5\"") + groups));
        KNTMXMapInfo* info = KNTMXMapInfo::formatWithTMXFile(file);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->orientation(), KNTMXOrientationOrtho);
        EXPECT_EQ(info->mapSize(), (Size{4, 4}));
        ASSERT_EQ(info->layers().size(), 2u);
        EXPECT_EQ(info->layers()[0]->tiles, kGround);
        EXPECT_TRUE(info->layers()[0]->visible);
        EXPECT_EQ(info->layers()[0]->opacity, 255);
        EXPECT_FALSE(info->layers()[1]->visible);
        EXPECT_EQ(info->layers()[1]->opacity, 127);
        EXPECT_EQ(info->layers()[0]->properties.at("kind"), "ground");
        EXPECT_EQ(info->properties().at("title"), "meadow");
        ASSERT_EQ(info->tilesets().size(), 1u);
        EXPECT_EQ(info->tilesets()[0]->sourceImage, dir.file("tiles.png"));
        EXPECT_EQ(info->tileProperties().at(3).at("solid"), "yes");
        ASSERT_EQ(info->objectGroups().size(), 1u);
        const KNTMXObjectGroup* group = info->objectGroups()[0].get();
        EXPECT_EQ(group->positionOffset.x, 32);
        EXPECT_EQ(*group->propertyNamed("layer"), "top");
        const KNTMXProperties* door = group->objectNamed("door");
        ASSERT_NE(door, nullptr);
        EXPECT_EQ(door->at("x"), "37");
        EXPECT_EQ(door->at("y"), "32");  // 4 x 16 - 16 - 16
        EXPECT_EQ(door->at("type"), "exit");
        EXPECT_EQ(door->at("to"), "cellar");
        const KNTMXProperties* path = group->objectNamed("path");
        EXPECT_EQ(path->count("y"), 0u);
        EXPECT_EQ(path->at("polylinePoints"), "0,0 4,4");
    }
}

TEST_F(KNTMXTiledMapTest, TheMapBuildsVisibleLayersAndChangesTiles) {
    const std::string file =
        write("map.tmx", map("orthogonal", {16, 16},
                             layer("hidden", layerData(kGround, Encoding::Zlib), " visible=\"0\"") +
                                 layer("ground", layerData(kGround, Encoding::Zlib)) +
                                 layer("top", layerData(std::vector<std::uint32_t>(16, 0), Encoding::Base64))));
    KNTMXTiledMap* tiled = KNTMXTiledMap::tiledMapWithTMXFile(file);
    ASSERT_NE(tiled, nullptr);
    KNTMXLayer* ground = tiled->layerNamed("ground");
    ASSERT_NE(ground, nullptr);
    EXPECT_EQ(ground->tag(), 0);
    EXPECT_EQ(tiled->layerNamed("top")->tag(), 1);
    EXPECT_EQ(tiled->layerNamed("hidden"), nullptr);
    EXPECT_EQ(tiled->contentSize(), (Size{64, 64}));
    EXPECT_EQ(*tiled->propertyNamed("title"), "meadow");
    EXPECT_EQ(tiled->propertiesForGID(3)->at("solid"), "yes");
    EXPECT_EQ(ground->textureAtlas()->totalQuads(), 14u);
    EXPECT_EQ(ground->positionAt({0, 0}), (Point{0, 48}));
    EXPECT_EQ(ground->positionAt({3, 3}), (Point{48, 0}));

    std::uint32_t flags = 0;
    EXPECT_EQ(ground->tileGIDAt({0, 1}, &flags), 2u);
    EXPECT_EQ(flags, H);
    EXPECT_EQ(ground->tileGIDAt({3, 3}, &flags), 1u);
    EXPECT_EQ(flags, H | V);

    // Changing a tile rewrites its quad's texture coordinates.
    const knV3F_C4B_T2F_Quad before = ground->textureAtlas()->quads()[0];
    ground->setTileGID(4, {0, 0});
    const knV3F_C4B_T2F_Quad after = ground->textureAtlas()->quads()[0];
    EXPECT_NE(before.bl.texCoords, after.bl.texCoords);
    EXPECT_EQ(ground->tileGIDAt({0, 0}), 4u);
    // Filling an empty cell inserts a quad in cell order; emptying removes it.
    KNSprite* later = ground->tileAt({3, 3});
    const std::uint64_t laterIndex = later->atlasIndex();
    ground->setTileGID(2, {1, 1});
    EXPECT_EQ(ground->textureAtlas()->totalQuads(), 15u);
    EXPECT_EQ(later->atlasIndex(), laterIndex + 1);
    ground->removeTileAt({1, 1});
    EXPECT_EQ(ground->textureAtlas()->totalQuads(), 14u);
    EXPECT_EQ(later->atlasIndex(), laterIndex);
    EXPECT_EQ(knot_test::assertionReason([&] { ground->tileAt({4, 0}); }), "TMXLayer: invalid position");
    EXPECT_EQ(knot_test::assertionReason([&] { ground->addChild(KNNode::node(), 0, 0); }),
              "addChild: is not supported on KNTMXLayer. Instead use setTileGID:at:/tileAt:");
}

TEST_F(KNTMXTiledMapTest, DiagonalFlipsTurnTheTile) {
    const std::string file =
        write("map.tmx", map("orthogonal", {16, 16}, layer("g", layerData(kGround, Encoding::Base64))));
    KNTMXTiledMap* tiled = KNTMXTiledMap::tiledMapWithTMXFile(file);
    ASSERT_NE(tiled, nullptr);
    KNTMXLayer* ground = tiled->layerNamed("g");
    ground->setTileGID(2, {1, 1}, D);
    KNSprite* diagonal = ground->tileAt({1, 1});
    ASSERT_NE(diagonal, nullptr);
    ground->setTileGID(3, {1, 1}, D);
    EXPECT_EQ(diagonal->rotation(), 270);
    EXPECT_TRUE(diagonal->flipX());
    ground->setTileGID(3, {1, 1}, D | H);
    EXPECT_EQ(diagonal->rotation(), 90);
    EXPECT_FALSE(diagonal->flipX());
}

// A layer without <data> has no tiles yet: it builds empty, and tiles can be
// set on it.
TEST_F(KNTMXTiledMapTest, ALayerWithoutDataIsEmpty) {
    const std::string file = write("map.tmx", map("orthogonal", {16, 16},
                                                  layer("ground", layerData(kGround, Encoding::Base64)) +
                                                      " <layer name=\"bare\" width=\"4\" height=\"4\"/>\n"));
    KNTMXTiledMap* tiled = KNTMXTiledMap::tiledMapWithTMXFile(file);
    ASSERT_NE(tiled, nullptr);
    KNTMXLayer* bare = tiled->layerNamed("bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->textureAtlas()->totalQuads(), 0u);
    EXPECT_EQ(bare->tileGIDAt({3, 3}), 0u);
    bare->setTileGID(2, {3, 3});
    EXPECT_EQ(bare->tileGIDAt({3, 3}), 2u);
    EXPECT_EQ(bare->textureAtlas()->totalQuads(), 1u);
}

// A layer's atlas holds no more quads than the layer has tiles: a large,
// nearly empty layer does not reserve a third of its cells.
TEST_F(KNTMXTiledMapTest, TheAtlasKeepsToTheTilesOfTheLayer) {
    std::vector<std::uint32_t> sparse(512 * 512, 0);
    sparse[7] = 1;
    sparse[512 * 300 + 2] = 4;
    const std::string text =
        "<map orientation=\"orthogonal\" width=\"512\" height=\"512\" tilewidth=\"16\" tileheight=\"16\">"
        "<tileset firstgid=\"1\" name=\"q\" tilewidth=\"16\" tileheight=\"16\"><image source=\"tiles.png\"/>"
        "</tileset><layer name=\"g\" width=\"512\" height=\"512\">" +
        layerData(sparse, Encoding::Zlib) + "</layer></map>";
    KNTMXTiledMap* tiled = KNTMXTiledMap::tiledMapWithTMXFile(write("big.tmx", text));
    ASSERT_NE(tiled, nullptr);
    KNTMXLayer* g = tiled->layerNamed("g");
    EXPECT_EQ(g->textureAtlas()->totalQuads(), 2u);
    EXPECT_LE(g->textureAtlas()->capacity(), 2u);
    g->setTileGID(3, {100, 100});  // the atlas grows when tiles come
    EXPECT_EQ(g->textureAtlas()->totalQuads(), 3u);
}

// Asking for a tile's sprite changes nothing on screen, flipped and turned
// tiles included; a flipped tile set on such a sprite stays in its cell.
TEST_F(KNTMXTiledMapTest, TileSpritesKeepTheLookAndTheCell) {
    const std::string file =
        write("map.tmx", map("orthogonal", {16, 16}, layer("g", layerData(kGround, Encoding::Base64))));
    KNTMXTiledMap* tiled = KNTMXTiledMap::tiledMapWithTMXFile(file);
    ASSERT_NE(tiled, nullptr);
    start();
    scene->addChild(tiled);
    const std::vector<std::uint8_t> before = render().pixels;
    KNTMXLayer* g = tiled->layerNamed("g");
    // Every kind of tile: plain, flipped either way, turned, both flips.
    for (Point cell : {Point{0, 0}, Point{0, 1}, Point{0, 2}, Point{1, 2}, Point{3, 3}}) {
        SCOPED_TRACE(cell.x * 10 + cell.y);
        ASSERT_NE(g->tileAt(cell), nullptr);
    }
    EXPECT_TRUE(g->tileAt({0, 1})->flipX());
    EXPECT_TRUE(g->tileAt({0, 2})->flipY());
    EXPECT_TRUE(render().pixels == before) << "asking for tiles changed the picture";

    KNSprite* tile = g->tileAt({2, 1});
    ASSERT_NE(tile, nullptr);
    g->setTileGID(3, {2, 1}, H);
    EXPECT_EQ(tile->position(), g->positionAt({2, 1}));
    EXPECT_TRUE(tile->flipX());
    g->setTileGID(1, {2, 1}, V);
    EXPECT_EQ(tile->position(), g->positionAt({2, 1}));
    EXPECT_FALSE(tile->flipX());
    EXPECT_TRUE(tile->flipY());
}

struct OrientationCase {
    const char* name;
    const char* orientation;
    Size tile;
};

TEST_F(KNTMXTiledMapTest, TheThreeOrientationsDrawn) {
    const OrientationCase cases[] = {
        {"orthogonal", "orthogonal", {16, 16}},
        {"isometric", "isometric", {16, 8}},
        {"hexagonal", "hexagonal", {16, 16}},
    };
    start();
    for (const OrientationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write(std::string(c.name) + ".tmx",
                                       map(c.orientation, c.tile, layer("g", layerData(kGround, Encoding::Gzip))));
        KNTMXTiledMap* tiled = KNTMXTiledMap::tiledMapWithTMXFile(file);
        ASSERT_NE(tiled, nullptr);
        scene->removeAllChildrenWithCleanup(true);
        scene->addChild(tiled);
        EXPECT_TRUE(knot_test::matchesGolden(render(), std::string("tilemap_") + c.name));
    }
}

struct BadCase {
    const char* name;
    std::string text;
    const char* logged;
};

// A refused map is told of in one line, with the reason it was refused.
void expectOneLineSaying(const platform::LogCapture& log, const std::string& reason) {
    const std::vector<std::string> lines = log.lines();
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    ASSERT_EQ(lines.size(), 1u) << all;
    EXPECT_NE(lines[0].find(reason), std::string::npos) << all;
}

TEST_F(KNTMXTiledMapTest, BadInputIsRefusedWithALogLine) {
    write("self.tsx", "<tileset source=\"self.tsx\"/>");
    write("a.tsx", "<tileset name=\"a\" tilewidth=\"16\" tileheight=\"16\"><tileset source=\"b.tsx\"/></tileset>");
    write("b.tsx", "<tileset name=\"b\" tilewidth=\"16\" tileheight=\"16\"><tileset source=\"a.tsx\"/></tileset>");
    const std::string good = layerData(kGround, Encoding::Base64);
    std::vector<std::uint8_t> junk(40, 0x5A);
    const BadCase cases[] = {
        {"malformed", "<map><layer></map>", "error parsing"},
        {"plain tiles", map("orthogonal", {16, 16}, layer("g", "<data><tile gid=\"1\"/></data>")),
         "only base64 layer data"},
        {"unknown compression",
         map("orthogonal", {16, 16}, layer("g", "<data encoding=\"base64\" compression=\"lzma\">AAAA</data>")),
         "unsupported compression method"},
        {"broken zlib",
         map("orthogonal", {16, 16},
             layer("g", "<data encoding=\"base64\" compression=\"zlib\">" + base64(junk) + "</data>")),
         "cannot be inflated"},
        {"short data", map("orthogonal", {16, 16}, layer("g", layerData({1, 2, 3}, Encoding::Base64))),
         "bytes of data for 64"},
        {"long data",
         map("orthogonal", {16, 16}, layer("g", layerData(std::vector<std::uint32_t>(17, 1), Encoding::Zlib))),
         "bytes of data for 64"},
        {"missing tileset file",
         "<map width=\"4\" height=\"4\" tilewidth=\"16\" tileheight=\"16\"><tileset firstgid=\"1\" "
         "source=\"nowhere.tsx\"/></map>",
         "cannot be read"},
        {"self-including tileset",
         "<map width=\"4\" height=\"4\" tilewidth=\"16\" tileheight=\"16\"><tileset firstgid=\"1\" "
         "source=\"self.tsx\"/></map>",
         "includes itself"},
        {"tilesets including each other",
         "<map width=\"4\" height=\"4\" tilewidth=\"16\" tileheight=\"16\"><tileset firstgid=\"1\" "
         "source=\"a.tsx\"/></map>",
         "includes itself"},
        {"no tileset", "<map width=\"4\" height=\"4\" tilewidth=\"16\" tileheight=\"16\"/>", "has no tilesets"},
        {"GID below the tileset",
         "<map width=\"4\" height=\"4\" tilewidth=\"16\" tileheight=\"16\"><tileset firstgid=\"5\" name=\"q\" "
         "tilewidth=\"16\" tileheight=\"16\"><image source=\"tiles.png\"/></tileset>" +
             layer("g", good) + "</map>",
         "uses GID"},
        {"GID above the tileset",
         map("orthogonal", {16, 16},
             layer("g", layerData({1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Encoding::Base64))),
         "uses GID 5, beyond the 4 tiles of its tileset"},
        {"data that inflates past the layer",
         map("orthogonal", {16, 16}, layer("g", layerData(std::vector<std::uint32_t>(4 << 20, 1), Encoding::Zlib))),
         "has more than 64 bytes of data for 64"},
        {"gzip data that inflates past the layer",
         map("orthogonal", {16, 16}, layer("g", layerData(std::vector<std::uint32_t>(4 << 20, 0), Encoding::Gzip))),
         "has more than 64 bytes of data for 64"},
        {"tileset without a tile size", "<map><tileset firstgid=\"1\" name=\"q\"/></map>", "has no tile size"},
        // Tens of kilobytes of file that would ask for gigabytes: refused
        // before the data is inflated.
        {"a full layer of 4096 x 4096 cells",
         map("orthogonal", {16, 16},
             " <layer name=\"vast\" width=\"4096\" height=\"4096\">" + uniformLayerData(4096 * 4096, 1) + "</layer>\n"),
         "layer \"vast\" (4096 x 4096 cells) takes the map's layers to 16777216 cells of 252 bytes, more than the "
         "536870912 bytes a map may use"},
        // Two layers of 1024 x 1024 fit; the third goes past.
        {"layers that ask too much together",
         map("orthogonal", {16, 16},
             " <layer name=\"a\" width=\"1024\" height=\"1024\"/>\n"
             " <layer name=\"b\" width=\"1024\" height=\"1024\"/>\n"
             " <layer name=\"c\" width=\"1024\" height=\"1024\"/>\n"),
         "layer \"c\" (1024 x 1024 cells) takes the map's layers to 3145728 cells"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::LogCapture log;
        const std::string file = write("bad.tmx", c.text);
        EXPECT_EQ(KNTMXTiledMap::tiledMapWithTMXFile(file), nullptr);
        expectOneLineSaying(log, c.logged);
    }
    // A map that is not there at all.
    platform::LogCapture log;
    EXPECT_EQ(KNTMXTiledMap::tiledMapWithTMXFile(dir.file("absent.tmx")), nullptr);
    expectOneLineSaying(log, "cannot be read");
    // The same maps given as text.
    log.clear();
    EXPECT_EQ(KNTMXTiledMap::tiledMapWithXML("<map><layer></map>", dir.str()), nullptr);
    expectOneLineSaying(log, "error parsing");
    log.clear();
    EXPECT_EQ(KNTMXTiledMap::tiledMapWithXML("<map width=\"4\" height=\"4\"/>", dir.str()), nullptr);
    expectOneLineSaying(log, "has no tilesets");
}

}  // namespace

}  // namespace kntmx_tiled_map_test_cpp
