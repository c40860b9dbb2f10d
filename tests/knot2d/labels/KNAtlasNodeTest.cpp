// The atlas node: cell counts, the colour uniform and its opacity rule, and
// the blend function that follows the texture.
#include <gtest/gtest.h>

#include "knot2d/KNAtlasNode.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"
#include "support/knot2d/LabelFixtures.h"

namespace kn_atlas_node_test_cpp {

using platform::Ref;

namespace {

// Builds textures that differ only in their alpha kind, and nodes over them with a chosen cell
// size and quad count.
class KNAtlasNodeTest : public label_test::LabelTest {
protected:
    // A texture of w x h pixels: with alpha (premultiplied when loaded) or opaque.
    Ref<KNTexture2D> texture(int w, int h, bool premultiplied) {
        // Every byte is 255, so the pixels are the same opaque white in both cases and only the
        // alpha info given below tells the textures apart.
        const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 255);
        auto image = platform::make<platform::Image>();
        EXPECT_TRUE(image->initWithRGBA(
            w, h, pixels, premultiplied ? platform::ImageAlphaInfo::Last : platform::ImageAlphaInfo::None));
        auto t = platform::make<KNTexture2D>([&](KNTexture2D& t) { return t.initWithCGImage(image, 0); });
        // Checks the helper itself, since the opacity and blend tests mean nothing if the texture
        // has the wrong alpha kind.
        EXPECT_EQ(t->hasPremultipliedAlpha(), premultiplied);
        return t;
    }

    Ref<KNAtlasNode> atlasNode(KNTexture2D* t, std::uint64_t w, std::uint64_t h, std::uint64_t n) {
        return platform::make<KNAtlasNode>([&](KNAtlasNode& a) { return a.initWithTexture(t, w, h, n); });
    }
};

TEST_F(KNAtlasNodeTest, CellsPerRowAndColumnAndTheAbstractParts) {
    Ref<KNTexture2D> t = texture(128, 64, true);
    Ref<KNAtlasNode> node = atlasNode(t, 12, 32, 5);
    ASSERT_TRUE(node);
    // Only whole cells count: 128 / 12 leaves 10 with 8 pixels over, and 64 / 32 gives 2.
    EXPECT_EQ(node->itemsPerRow(), 10u);
    EXPECT_EQ(node->itemsPerColumn(), 2u);
    EXPECT_EQ(node->quadsToDraw(), 5u);
    EXPECT_EQ(node->textureAtlas()->capacity(), 5u);
    EXPECT_EQ(node->shaderProgram(),
              KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture_uColor));

    // Cells wider or taller than the texture, or of no size, leave no cell.
    struct Case {
        std::uint64_t w, h, perRow, perColumn;
    };
    // Against the 128 x 64 texture, 128 / 200 gives no column while 64 / 32 still gives 2 rows,
    // and 64 / 100 gives no row. A size of 0 must yield 0 without being used as a divisor.
    for (Case c : {Case{200, 32, 0, 2}, {12, 100, 10, 0}, {0, 0, 0, 0}}) {
        Ref<KNAtlasNode> n = atlasNode(t, c.w, c.h, 1);
        EXPECT_EQ(n->itemsPerRow(), c.perRow) << c.w << "x" << c.h;
        EXPECT_EQ(n->itemsPerColumn(), c.perColumn) << c.w << "x" << c.h;
    }

    // The base class throws here, so a subclass has to override updateAtlasValues() before
    // anything calls it.
    try {
        node->updateAtlasValues();
        ADD_FAILURE() << "the base node has no cells to fill";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "KNAtlasNode:Abstract");
        EXPECT_EQ(e.reason(), "updateAtlasValue not overriden");
    }
    EXPECT_EQ(
        knot_test::assertionReason([] { (void)platform::make<KNAtlasNode>([](KNAtlasNode& a) { return a.init(); }); }),
        "Not supported - Use initWtihTileFile instead");
    platform::LogCapture quiet;
    EXPECT_EQ(KNAtlasNode::atlasWithTileFile(dir.file("missing.png"), 8, 8, 1), nullptr);
}

TEST_F(KNAtlasNodeTest, OpacityMultipliesTheColourOfPremultipliedTextures) {
    Ref<KNAtlasNode> node = atlasNode(texture(64, 64, true), 8, 8, 1);
    EXPECT_TRUE(node->doesOpacityModifyRGB());
    // Opacity is set before the colour on purpose: setting the colour must apply the opacity
    // already in force, 255 * 128 / 255 = 128.
    node->setOpacity(128);
    node->setColor({255, 255, 255});
    EXPECT_EQ(node->displayedColor(), (knColor3B{128, 128, 128}));
    EXPECT_EQ(node->color(), (knColor3B{255, 255, 255})) << "the colour as set";
    // The displayed colour is worked out afresh from the colour as set. Scaling the already
    // reduced 128 would not get back to 255.
    node->setOpacity(255);
    EXPECT_EQ(node->displayedColor(), (knColor3B{255, 255, 255})) << "opacity brings the colour back";

    // With the flag off, opacity 128 leaves the colour channels alone even though the texture is
    // premultiplied.
    node->setOpacityModifyRGB(false);
    node->setOpacity(128);
    EXPECT_EQ(node->displayedColor(), (knColor3B{255, 255, 255}));

    // Straight alpha starts with the flag off, so opacity 100 does not darken the colour.
    Ref<KNAtlasNode> straight = atlasNode(texture(64, 64, false), 8, 8, 1);
    EXPECT_FALSE(straight->doesOpacityModifyRGB());
    straight->setOpacity(100);
    straight->setColor({200, 100, 50});
    EXPECT_EQ(straight->displayedColor(), (knColor3B{200, 100, 50}));
}

// A straight-alpha texture blends as straight alpha; switching to a
// premultiplied one must not keep that blend, or its soft edges draw dark.
// A blend the caller chose stays.
TEST_F(KNAtlasNodeTest, TheBlendFunctionFollowsTheTexture) {
    Ref<KNTexture2D> straight = texture(64, 64, false);
    Ref<KNTexture2D> premultiplied = texture(64, 64, true);
    Ref<KNAtlasNode> node = atlasNode(straight, 8, 8, 1);
    // The blend is already picked from the texture when the node is made, before any setTexture().
    EXPECT_EQ(node->blendFunc(), kKNBlendFuncStraightAlpha);

    // Changing the texture has to update the blend and the opacity flag together; one without the
    // other would apply alpha twice or not at all to the colour.
    node->setTexture(premultiplied);
    EXPECT_EQ(node->blendFunc(), kKNBlendFuncPremultiplied);
    EXPECT_TRUE(node->doesOpacityModifyRGB());
    EXPECT_EQ(node->texture(), premultiplied.get());

    node->setTexture(straight);
    EXPECT_EQ(node->blendFunc(), kKNBlendFuncStraightAlpha);
    EXPECT_FALSE(node->doesOpacityModifyRGB());

    const knBlendFunc additive{GL_ONE, GL_ONE};
    node->setTexture(premultiplied);
    node->setBlendFunc(additive);
    // A setTexture() that looked at the texture alone would put kKNBlendFuncPremultiplied back
    // here and lose the caller's additive blend.
    node->setTexture(premultiplied);
    EXPECT_EQ(node->blendFunc(), additive);
}

}  // namespace

}  // namespace kn_atlas_node_test_cpp
