// A batch beyond what 16-bit indices address: 50,000 sprites, each lighting
// one pixel of a 256 x 256 view, are all drawn, whether the context draws
// with 32-bit indices or, as one without them, in runs of at most 16,384
// quads. Moves write only the positions; colours still reach the atlas.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "golden/Golden.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNTextureAtlas.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_sprite_batch_large_test_cpp {

using platform::Point;
using platform::Rect;

namespace {

constexpr int kSprites = 50000;
constexpr int kSide = 256;

// Whether the context's 32-bit indices are used (else the 16-bit path).
class KNSpriteBatchLargeTest : public knsprite_test::DirectorTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DirectorTest::SetUp();
        indices.emplace(GetParam());
    }
    void TearDown() override {
        indices.reset();
        DirectorTest::TearDown();
    }
    platform::Size viewSize() const override { return {double(kSide), double(kSide)}; }

    // Sprite i lights pixel `cell` of the view, counted from the bottom left.
    static Point centre(int cell) { return Point{cell % kSide + 0.5, cell / kSide + 0.5}; }

    // Pixels whose blue channel is full: every sprite is blue, the clear
    // colour is grey.
    static int lit(const platform::Picture& frame) {
        int count = 0;
        for (std::size_t i = 2; i < frame.pixels.size(); i += 4) count += frame.pixels[i] == 255;
        return count;
    }

    std::optional<knsprite_test::QuadIndexScope> indices;
};

TEST_P(KNSpriteBatchLargeTest, FiftyThousandSpritesAreAllDrawnAndMoved) {
    if (GetParam() && !indices->contextHasUint()) GTEST_SKIP() << "the context has no 32-bit indices";
    KNTexture2D* texture = solidTexture(2, 2);
    KNSpriteBatchNode* batch = KNSpriteBatchNode::batchNodeWithTexture(texture);
    scene->addChild(batch);
    std::vector<KNSprite*> sprites;
    for (int i = 0; i < kSprites; ++i) {
        KNSprite* s = KNSprite::spriteWithTexture(texture, Rect{{0, 0}, {1, 1}});
        s->setPosition(centre(i));
        s->setColor(knColor3B{static_cast<std::uint8_t>(i % kSide), static_cast<std::uint8_t>(i / kSide), 255});
        batch->addChild(s);
        sprites.push_back(s);
    }
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), std::uint64_t(kSprites));
    EXPECT_EQ(batch->textureAtlas()->indexType(), GetParam() ? GLenum(GL_UNSIGNED_INT) : GLenum(GL_UNSIGNED_SHORT));

    render();
    const std::uint64_t before = knDrawCallCount;
    const platform::Picture& first = render();
    EXPECT_EQ(knDrawCallCount - before, GetParam() ? 1u : 4u) << "16-bit draws cover 16,384 quads each";
    EXPECT_EQ(lit(first), kSprites);
    EXPECT_TRUE(knot_test::matchesGolden(first, "sprite_batch_50000"));

    // Every sprite moves 700 cells on: the picture shifts, none is lost.
    for (int i = 0; i < kSprites; ++i) sprites[std::size_t(i)]->setPosition(centre(i + 700));
    const platform::Picture& moved = render();
    EXPECT_EQ(lit(moved), kSprites);
    EXPECT_EQ(moved.pixel(0, kSide - 1 - 2), (platform::Picture::RGBA{51, 51, 51, 255})) << "cell 512 is empty now";
    EXPECT_EQ(moved.pixel(700 % kSide, kSide - 1 - 700 / kSide), (platform::Picture::RGBA{0, 0, 255, 255}));
    EXPECT_EQ(sprites[0]->quad().bl.vertices, (knVertex3F{700 % kSide, 700 / kSide, 0}));

    // One sprite moves (only its quad is uploaded), another changes colour
    // after its moves (its position stays).
    sprites[10]->setPosition(centre(kSide * kSide - 1));
    sprites[20]->setColor(knColor3B{255, 0, 255});
    const platform::Picture& one = render();
    EXPECT_EQ(lit(one), kSprites);
    EXPECT_EQ(one.pixel(kSide - 1, 0), (platform::Picture::RGBA{10, 0, 255, 255}));
    EXPECT_EQ(one.pixel(710 % kSide, kSide - 1 - 710 / kSide), (platform::Picture::RGBA{51, 51, 51, 255}));
    EXPECT_EQ(one.pixel(720 % kSide, kSide - 1 - 720 / kSide), (platform::Picture::RGBA{255, 0, 255, 255}));
    EXPECT_EQ(sprites[20]->quad().tl.colors, (knColor4B{255, 0, 255, 255}));
    EXPECT_EQ(sprites[20]->quad().bl.vertices, (knVertex3F{720 % kSide, 720 / kSide, 0}));
}

INSTANTIATE_TEST_SUITE_P(IndexTypes, KNSpriteBatchLargeTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThirtyTwoBit" : "SixteenBitRuns";
                         });

}  // namespace

}  // namespace kn_sprite_batch_large_test_cpp
