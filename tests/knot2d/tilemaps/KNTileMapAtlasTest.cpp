// The tile-map atlas: TGA maps written by the test at 24 and 32 bits per
// pixel, quads in column order, changed tiles, refused maps, and a golden
// frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "golden/Golden.h"
#include "knot2d/KNTileMapAtlas.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_tile_map_atlas_test_cpp {

using platform::Point;

namespace {

// An uncompressed true-colour TGA whose pixel i is cells[i] (in the file's
// order), with the other colour bytes set to 9 and alpha 255.
std::string tga(int width, int height, const std::vector<std::uint8_t>& cells, int depth) {
    std::string bytes(18, '\0');
    bytes[2] = 2;
    bytes[12] = char(width);
    bytes[14] = char(height);
    bytes[16] = char(depth);
    for (std::uint8_t red : cells) {
        // Stored as blue, green, red (, alpha).
        bytes += char(9);
        bytes += char(9);
        bytes += char(red);
        if (depth == 32) bytes += char(255);
    }
    return bytes;
}

class KNTileMapAtlasTest : public knsprite_test::DirectorTest {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir.file(name), std::ios::binary) << bytes;
        return dir.file(name);
    }
    std::string sheet() const { return knsprite_test::fixture("quadrants.png"); }
    knot_test::TempDir dir;
};

TEST_F(KNTileMapAtlasTest, CellsBecomeQuadsInColumnOrderAtEitherDepth) {
    for (int depth : {24, 32}) {
        SCOPED_TRACE(depth);
        const std::string map = write("map.tga", tga(2, 2, {0, 5, 0, 7}, depth));
        KNTileMapAtlas* atlas = KNTileMapAtlas::tileMapAtlasWithTileFile(sheet(), map, 16, 16);
        ASSERT_NE(atlas, nullptr);
        EXPECT_EQ(atlas->itemsToRender(), 2);
        EXPECT_EQ(atlas->atlasIndexAt({1, 0}), 0);
        EXPECT_EQ(atlas->atlasIndexAt({1, 1}), 1);
        EXPECT_EQ(atlas->atlasIndexAt({0, 0}), -1);
        // Every byte of the pixel is its own: g and b as written.
        EXPECT_EQ(atlas->tileAt({1, 1}), (knColor3B{7, 9, 9}));
        EXPECT_EQ(atlas->contentSize(), (platform::Size{32, 32}));

        // Only filled cells change, and only their own quad.
        const knV3F_C4B_T2F_Quad first = atlas->textureAtlas()->quads()[0];
        atlas->setTile({6, 1, 1}, {0, 0});
        EXPECT_EQ(atlas->tileAt({0, 0}).r, 0);
        atlas->setTile({2, 1, 1}, {1, 1});
        EXPECT_EQ(atlas->tileAt({1, 1}), (knColor3B{2, 1, 1}));
        EXPECT_EQ(atlas->textureAtlas()->quads()[0].bl.texCoords, first.bl.texCoords);
        // Tile 2 of a sheet with 2 items per row: column 0, row 1.
        EXPECT_EQ(atlas->textureAtlas()->quads()[1].tl.texCoords.u, 0);
        EXPECT_FLOAT_EQ(atlas->textureAtlas()->quads()[1].tl.texCoords.v, 0.5f);
        EXPECT_EQ(knot_test::assertionReason([&] { atlas->setTile({0, 0, 0}, {1, 1}); }), "R component must be non 0");
    }
}

TEST_F(KNTileMapAtlasTest, UnusableMapsAreRefused) {
    std::string sixteen = tga(2, 1, {}, 16);
    sixteen += std::string(4, '\x01');
    for (const std::string& bytes : {std::string("not a tga"), sixteen}) {
        const std::string map = write("bad.tga", bytes);
        std::string name;
        try {
            (void)KNTileMapAtlas::tileMapAtlasWithTileFile(sheet(), map, 16, 16);
        } catch (const platform::Exception& e) {
            name = e.name();
        }
        EXPECT_EQ(name, "TileMapAtlasLoadTGA");
    }
    std::string name;
    try {
        (void)KNTileMapAtlas::tileMapAtlasWithTileFile(sheet(), dir.file("absent.tga"), 16, 16);
    } catch (const platform::Exception& e) {
        name = e.name();
    }
    EXPECT_EQ(name, "TileMapAtlasLoadTGA");
}

TEST_F(KNTileMapAtlasTest, AMapDrawn) {
    const std::string map = write("map.tga", tga(4, 4, {1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2, 0, 1, 2, 3}, 24));
    KNTileMapAtlas* atlas = KNTileMapAtlas::tileMapAtlasWithTileFile(sheet(), map, 16, 16);
    ASSERT_NE(atlas, nullptr);
    scene->addChild(atlas);
    EXPECT_TRUE(knot_test::matchesGolden(render(), "tilemap_atlas"));
}

}  // namespace

}  // namespace kn_tile_map_atlas_test_cpp
