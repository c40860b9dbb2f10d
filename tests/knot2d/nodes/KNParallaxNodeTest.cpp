// The parallax node: children placed from the node's absolute position by
// their ratios and offsets, only when that position changes; the refused
// plain addChild; a golden frame after scrolling.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "knot2d/KNParallaxNode.h"
#include "knot2d/KNSprite.h"
#include "knot2d/support/KNArray.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_parallax_node_test_cpp {

using platform::Point;

namespace {

using KNParallaxNodeTest = knsprite_test::DirectorTest;

TEST_F(KNParallaxNodeTest, AVisitPlacesEachChildByItsRatioAndOffset) {
    KNParallaxNode* parallax = KNParallaxNode::node();
    parallax->setPosition(Point{100, 0});
    KNNode* child = KNNode::node();
    parallax->addChild(child, 0, Point{0.5, 1}, Point{10, 20});
    // Until the first visit: own position x ratio + offset.
    EXPECT_EQ(child->position(), (Point{60, 20}));
    scene->addChild(parallax);
    render();
    // On screen at 100 - 40 = 60: half the node's displacement plus the offset.
    EXPECT_EQ(child->position(), (Point{-40, 20}));

    // While the absolute position stays, a child moved by hand stays put.
    child->setPosition(Point{5, 5});
    render();
    EXPECT_EQ(child->position(), (Point{5, 5}));

    // An ancestor's move counts: positions only, scale plays no part.
    KNNode* holder = KNNode::node();
    holder->setScale(3);
    holder->setPosition(Point{0, 10});
    parallax->removeFromParentAndCleanup(false);
    holder->addChild(parallax);
    scene->addChild(holder);
    EXPECT_EQ(parallax->absolutePosition(), (Point{100, 10}));
    render();
    EXPECT_EQ(child->position(), (Point{-40, 20}));
}

TEST_F(KNParallaxNodeTest, AFirstVisitAtMinusHundredStillPlacesTheChildren) {
    KNParallaxNode* parallax = KNParallaxNode::node();
    parallax->setPosition(Point{-100, -100});
    KNNode* child = KNNode::node();
    parallax->addChild(child, 0, Point{0.5, 1}, Point{10, 20});
    EXPECT_EQ(child->position(), (Point{-40, -80}));
    scene->addChild(parallax);
    render();
    EXPECT_EQ(child->position(), (Point{60, 20}));
}

TEST_F(KNParallaxNodeTest, AChildAddedAfterScrollingIsPlacedAtTheNextVisit) {
    KNParallaxNode* parallax = KNParallaxNode::node();
    scene->addChild(parallax);
    parallax->setPosition(Point{-30, 0});
    render();
    KNNode* still = KNNode::node();
    parallax->addChild(still, 0, Point{0, 0}, Point{8, 8});
    render();
    // Ratio 0 stays still on screen: it cancels the node's displacement.
    EXPECT_EQ(still->position(), (Point{38, 8}));
}

TEST_F(KNParallaxNodeTest, ChildrenNeedARatioAndRemovalDropsTheirRecords) {
    KNParallaxNode* parallax = KNParallaxNode::node();
    EXPECT_EQ(knot_test::assertionReason([&] { parallax->addChild(KNNode::node()); }),
              "ParallaxNode: use addChild:z:parallaxRatio:positionOffset instead");
    EXPECT_EQ(knot_test::assertionReason([&] { parallax->addChild(nullptr, 0, Point{}, Point{}); }),
              "Argument must be non-nil");
    KNNode* a = KNNode::node();
    KNNode* b = KNNode::node();
    a->setTag(7);
    parallax->addChild(a, 0, Point{1, 1}, Point{});
    parallax->addChild(b, 1, Point{2, 2}, Point{});
    EXPECT_EQ(parallax->getChildByTag(7), a);
    EXPECT_EQ(parallax->parallaxArray()->count(), 2u);
    parallax->removeChild(a, true);
    ASSERT_EQ(parallax->parallaxArray()->count(), 1u);
    EXPECT_EQ(static_cast<CGPointObject*>(parallax->parallaxArray()->objectAtIndex(0))->child(), b);
    parallax->removeChild(KNNode::node(), true);  // no record: the node's own removal only
    EXPECT_EQ(parallax->parallaxArray()->count(), 1u);
    parallax->removeAllChildrenWithCleanup(true);
    EXPECT_EQ(parallax->parallaxArray()->count(), 0u);
}

TEST_F(KNParallaxNodeTest, PlanesAfterScrolling) {
    KNParallaxNode* parallax = KNParallaxNode::node();
    scene->addChild(parallax);
    struct Plane {
        std::array<std::uint8_t, 4> colour;
        double ratio;
        double y;
    };
    const Plane planes[] = {
        {{90, 140, 230, 255}, 0.0, 52}, {{60, 180, 90, 255}, 0.5, 32}, {{220, 120, 40, 255}, 1.0, 12}};
    for (const Plane& plane : planes) {
        for (int i = 0; i < 4; ++i) {
            KNSprite* block = KNSprite::spriteWithTexture(solidTexture(10, 14, plane.colour));
            parallax->addChild(block, 0, Point{plane.ratio, 0}, Point{8.0 + 16 * i, plane.y});
        }
    }
    start();
    for (int step = 1; step <= 12; ++step) {
        parallax->setPosition(Point{-2.0 * step, 0});
        platform::Display::main().step();
    }
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "node_parallax_scrolled"));
}

}  // namespace

}  // namespace kn_parallax_node_test_cpp
