// The scissor clipping node and the balloon picture on Mesa's headless
// OpenGL ES: the pixel rectangle from points, content scale and node scale;
// what is drawn inside and outside, nested nodes, a view turned a quarter
// turn as the game's is, and a golden frame of a balloon picture.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <array>
#include <functional>

#include "game/extras/ClippingNode.h"
#include "golden/Golden.h"
#include "knot2d/KNDirector.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace clipping_node_test_cpp {

using platform::Picture;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

class ClippingNodeTest : public knsprite_test::DirectorTest {
protected:
    static KNSprite* block(Point at, int w, int h, std::array<std::uint8_t, 4> rgba) {
        KNSprite* sprite = KNSprite::spriteWithTexture(solidTexture(w, h, rgba));
        sprite->setPosition(at);
        return sprite;
    }
    // Frame rows run top down; GL y runs bottom up.
    static Picture::RGBA at(const Picture& frame, int x, int y) { return frame.pixel(x, frame.height - 1 - y); }
    static std::array<GLint, 4> scissorBox() {
        std::array<GLint, 4> box{};
        glGetIntegerv(GL_SCISSOR_BOX, box.data());
        return box;
    }
    static void expectRect(const Rect& r, double x, double y, double w, double h) {
        EXPECT_DOUBLE_EQ(r.origin.x, x);
        EXPECT_DOUBLE_EQ(r.origin.y, y);
        EXPECT_DOUBLE_EQ(r.size.width, w);
        EXPECT_DOUBLE_EQ(r.size.height, h);
    }

    static constexpr Picture::RGBA kGrey{51, 51, 51, 255};
    static constexpr Picture::RGBA kRed{255, 0, 0, 255};
    static constexpr Picture::RGBA kBlue{0, 0, 255, 255};
};

TEST_F(ClippingNodeTest, ThePixelRectangleFollowsContentScaleAndUniformScale) {
    knContentScaleFactor = 2.0f;
    platform::Ref<ClippingNode> node = ClippingNode::clippingNodeWithRect({{10, 20}, {100, 50}});
    ASSERT_TRUE(node);
    expectRect(node->clippingRegion(), 10, 20, 100, 50);
    expectRect(node->clippingRegionInPixels(), 20, 40, 200, 100);
    EXPECT_DOUBLE_EQ(node->contentSize().width, 100);
    EXPECT_DOUBLE_EQ(node->contentSize().height, 50);

    node->setScale(0.5f);
    expectRect(node->clippingRegion(), 10, 20, 100, 50);
    expectRect(node->clippingRegionInPixels(), 10, 20, 100, 50);
    // One axis alone leaves the pixel rectangle as it was.
    node->setScaleX(2.0f);
    expectRect(node->clippingRegionInPixels(), 10, 20, 100, 50);

    // The scissor box adds the node's world origin in pixels, truncated.
    knContentScaleFactor = 1.0f;
    node->setScale(1.0f);
    node->setClippingRegion({{1.5, 2.5}, {10.7, 20.9}});
    KNNode* parent = KNNode::node();
    parent->setPosition(Point{3.6, 4.2});
    parent->addChild(node.get());
    scene->addChild(parent);
    knContentScaleFactor = 2.0f;  // drawing in twice the pixels
    node->setClippingRegion({{1.5, 2.5}, {10.7, 20.9}});
    node->visit();
    EXPECT_EQ(scissorBox(), (std::array<GLint, 4>{10, 13, 21, 41}));
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
}

// A window that shows the picture smaller than the content scale makes has
// the view's storage hold fewer pixels (GLLayer::storageScale): the
// rectangle shrinks with it.
TEST_F(ClippingNodeTest, TheScissorBoxFollowsTheViewsStorageWhereAWindowShowsItSmaller) {
    director->setContentScaleFactor(2);
    view->layer()->setShownScale(1);
    view->layoutIfNeeded();
    ASSERT_DOUBLE_EQ(view->surfaceSize().width, viewSize().width) << "one pixel a point";
    platform::Ref<ClippingNode> node = ClippingNode::clippingNodeWithRect({{10, 20}, {100, 50}});
    scene->addChild(node.get());
    node->visit();
    EXPECT_EQ(scissorBox(), (std::array<GLint, 4>{10, 20, 100, 50}));
}

TEST_F(ClippingNodeTest, ChildrenShowOnlyInsideTheRectangle) {
    platform::Ref<ClippingNode> clip = ClippingNode::clippingNodeWithRect({{-10, -6}, {20, 12}});
    clip->setPosition(Point{32, 32});
    clip->addChild(block(Point{0, 0}, 60, 60, {255, 0, 0, 255}));
    scene->addChild(clip.get());
    scene->addChild(block(Point{8, 60}, 8, 8, {0, 0, 255, 255}));  // a later sibling, unclipped
    const Picture& frame = render();
    EXPECT_EQ(at(frame, 32, 32), kRed);
    EXPECT_EQ(at(frame, 22, 26), kRed);
    EXPECT_EQ(at(frame, 41, 37), kRed);
    EXPECT_EQ(at(frame, 21, 32), kGrey);
    EXPECT_EQ(at(frame, 42, 32), kGrey);
    EXPECT_EQ(at(frame, 32, 38), kGrey);
    EXPECT_EQ(at(frame, 32, 25), kGrey);
    EXPECT_EQ(at(frame, 8, 60), kBlue);
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
}

TEST_F(ClippingNodeTest, ANestedNodeClipsToItsOwnRectangleAndTheOuterOneHoldsAfterIt) {
    platform::Ref<ClippingNode> outer = ClippingNode::clippingNodeWithRect({{0, 0}, {32, 64}});
    platform::Ref<ClippingNode> inner = ClippingNode::clippingNodeWithRect({{16, 0}, {32, 16}});
    outer->addChild(inner.get());
    inner->addChild(block(Point{32, 8}, 64, 16, {255, 0, 0, 255}));
    // Drawn after the inner node: still within the outer rectangle only.
    outer->addChild(block(Point{32, 40}, 64, 16, {0, 0, 255, 255}));
    scene->addChild(outer.get());
    const Picture& frame = render();
    // The inner rectangle alone (rectangles do not combine): it reaches past
    // the outer one.
    EXPECT_EQ(at(frame, 20, 8), kRed);
    EXPECT_EQ(at(frame, 40, 8), kRed);
    EXPECT_EQ(at(frame, 10, 8), kGrey);
    EXPECT_EQ(at(frame, 10, 40), kBlue);
    EXPECT_EQ(at(frame, 40, 40), kGrey);
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
}

// The game's view: a portrait engine window turned a quarter turn into a
// landscape box. The surface is drawn in the view's own space, so the
// rectangle lands where the node is, in the unturned surface.
class ClippingNodeTurnedViewTest : public ClippingNodeTest {
protected:
    Size viewSize() const override { return {32, 64}; }
};

TEST_F(ClippingNodeTurnedViewTest, TheRectangleIsInTheViewsOwnSpace) {
    view->setTransform(platform::AffineTransform::makeRotation(1.5707963267948966));
    view->setFrame({{0, 0}, {64, 32}});
    view->layoutIfNeeded();
    EXPECT_DOUBLE_EQ(director->winSize().width, 32);
    EXPECT_DOUBLE_EQ(director->winSize().height, 64);
    platform::Ref<ClippingNode> clip = ClippingNode::clippingNodeWithRect({{-8, -4}, {16, 24}});
    clip->setPosition(Point{16, 20});
    clip->addChild(block(Point{0, 0}, 64, 64, {255, 0, 0, 255}));
    scene->addChild(clip.get());
    const Picture& frame = render();
    ASSERT_EQ(frame.width, 32);
    ASSERT_EQ(frame.height, 64);
    EXPECT_EQ(at(frame, 8, 16), kRed);
    EXPECT_EQ(at(frame, 23, 39), kRed);
    EXPECT_EQ(at(frame, 7, 16), kGrey);
    EXPECT_EQ(at(frame, 24, 30), kGrey);
    EXPECT_EQ(at(frame, 16, 15), kGrey);
    EXPECT_EQ(at(frame, 16, 40), kGrey);
}

class BalloonSpriteTest : public ClippingNodeTest {
protected:
    Size viewSize() const override { return {128, 64}; }
};

TEST_F(BalloonSpriteTest, ABackgroundAndAnOptionalBalloonClippedToOneScreen) {
    platform::Ref<BalloonSprite> plain =
        BalloonSprite::clippingNodeWithFile(knsprite_test::fixture("quadrants.png"), "");
    ASSERT_TRUE(plain);
    expectRect(plain->clippingRegion(), -64, -32, 128, 64);
    ASSERT_EQ(plain->children()->count(), 1u);
    EXPECT_EQ(plain->balloon(), nullptr);
    EXPECT_EQ(plain->bg()->position().x, 0);
    plain->setStartPoint(Point{5, 6});
    EXPECT_EQ(plain->startPoint().x, 5);
    EXPECT_EQ(plain->startPoint().y, 6);

    EXPECT_FALSE(BalloonSprite::clippingNodeWithFile(knsprite_test::fixture("missing.png"), ""));

    platform::Ref<BalloonSprite> sprite =
        BalloonSprite::clippingNodeWithFile(knsprite_test::fixture("quadrants.png"), knsprite_test::fixture("dot.png"));
    ASSERT_TRUE(sprite);
    ASSERT_EQ(sprite->children()->count(), 2u);
    ASSERT_NE(sprite->balloon(), nullptr);
    EXPECT_EQ(sprite->balloon()->position().x, 36);
    EXPECT_EQ(sprite->balloon()->position().y, 0);
    // Half a screen off to the left: the right part of the background, past
    // the node's screen, is cut away.
    sprite->bg()->setScale(4);
    sprite->balloon()->setScale(2);
    sprite->setPosition(Point{24, 32});
    scene->addChild(sprite.get());
    const Picture& frame = render();
    EXPECT_EQ(at(frame, 100, 32), kGrey);
    EXPECT_TRUE(knot_test::matchesGolden(frame, "game/balloon_sprite"));
}

// Both static constructors hand their object to the innermost pool: alive
// with that one count until the pool drains, gone after.
TEST_F(BalloonSpriteTest, StaticConstructorsReturnAutoreleasedNodes) {
    const std::function<ClippingNode*()> constructors[] = {
        [] {
            return ClippingNode::clippingNodeWithRect({{0, 0}, {10, 10}});
        },
        [] { return BalloonSprite::clippingNodeWithFile(knsprite_test::fixture("quadrants.png"), ""); },
    };
    for (std::size_t i = 0; i < std::size(constructors); ++i) {
        SCOPED_TRACE(i);
        platform::WeakRef<ClippingNode> made;
        {
            platform::AutoreleasePool inner;
            made = constructors[i]();
            ASSERT_TRUE(made);
            EXPECT_EQ(made.get()->retainCount(), 1u);
        }
        EXPECT_FALSE(made) << "released when its pool drained";
    }
}

}  // namespace

}  // namespace clipping_node_test_cpp
