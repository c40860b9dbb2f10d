// The draw node: vertex counts and growth, the polygon's inset fill and
// fringe, colour bytes, edges that turn straight back, and a golden frame of
// dots, segments and polygons.
#include <gtest/gtest.h>

#include <cmath>

#include "golden/Golden.h"
#include "knot2d/KNDrawNode.h"
#include "platform/gles/GLContext.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_draw_node_test_cpp {

using platform::Point;

namespace {

using KNDrawNodeTest = knsprite_test::DirectorTest;

bool finite(const knV2F_C4B_T2F& v) {
    return std::isfinite(v.vertices.x) && std::isfinite(v.vertices.y) && std::isfinite(v.texCoords.u) &&
           std::isfinite(v.texCoords.v);
}

TEST_F(KNDrawNodeTest, TheBufferStartsAt512VerticesAndAtLeastDoubles) {
    KNDrawNode* node = KNDrawNode::node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->bufferCapacity(), 512u);
    EXPECT_EQ(node->blendFunc(), kKNBlendFuncPremultiplied);
    for (int i = 0; i < 30; ++i) node->drawSegment(Point{0, 0}, Point{10, double(i)}, 2, {1, 1, 1, 1});
    EXPECT_EQ(node->bufferCount(), 540u);
    EXPECT_EQ(node->bufferCapacity(), 1024u);
    for (int i = 30; i < 100; ++i) node->drawSegment(Point{0, 0}, Point{10, double(i)}, 2, {1, 1, 1, 1});
    EXPECT_EQ(node->bufferCount(), 1800u);
    EXPECT_EQ(node->bufferCapacity(), 2048u);
    node->drawDot(Point{5, 5}, 3, {1, 0, 0, 1});
    EXPECT_EQ(node->bufferCount(), 1806u);

    // Cleared: one draw of nothing, the capacity kept.
    node->clear();
    EXPECT_TRUE(node->isDirty());
    scene->addChild(node);
    render();
    const std::uint64_t before = knDrawCallCount;
    render();
    EXPECT_EQ(knDrawCallCount, before + 1);
    EXPECT_EQ(node->bufferCount(), 0u);
    EXPECT_EQ(node->bufferCapacity(), 2048u);
    EXPECT_FALSE(node->isDirty());
}

TEST_F(KNDrawNodeTest, ASquareWithATransparentBorderGetsAnInsetFillAndAFringe) {
    KNDrawNode* node = KNDrawNode::node();
    // Clockwise, so that the edges' normals point outwards.
    const Point square[] = {{10, 10}, {10, 20}, {20, 20}, {20, 10}};
    node->drawPoly(square, 4, {0.5f, 0.25f, 1, 1}, 3, {0, 0, 0, 0});
    ASSERT_EQ(node->bufferCount(), 30u);
    const knV2F_C4B_T2F* v = node->buffer();
    // Two fill triangles, inset by half a point along the corner offsets
    // ((-1, -1) at the lower left corner, (1, 1) at the upper right).
    EXPECT_EQ(v[0].vertices.x, 10.5f);
    EXPECT_EQ(v[0].vertices.y, 10.5f);
    EXPECT_EQ(v[1].vertices.y, 19.5f);
    EXPECT_EQ(v[2].vertices.x, 19.5f);
    EXPECT_EQ(v[0].colors, (knColor4B{127, 63, 255, 255}));
    EXPECT_EQ(v[0].texCoords.u, 0);
    // Eight fringe triangles from half a point inside to half outside; the
    // outer vertices carry the edge's normal, the inner ones nothing.
    for (int i = 6; i < 30; ++i) ASSERT_EQ(v[i].colors, v[0].colors);
    EXPECT_EQ(v[6].vertices.x, 10.5f);
    EXPECT_EQ(v[6].texCoords.u, 0);
    EXPECT_EQ(v[8].vertices.x, 9.5f);
    EXPECT_EQ(v[8].vertices.y, 20.5f);
    EXPECT_EQ(v[8].texCoords.u, -1);
    EXPECT_EQ(v[8].texCoords.v, 0);

    // A visible border is its own colour, as wide as asked, and the fill is
    // not inset.
    node->clear();
    node->drawPoly(square, 4, {1, 1, 1, 1}, 2, {0, 0, 1, 1});
    v = node->buffer();
    EXPECT_EQ(v[0].vertices.x, 10);
    EXPECT_EQ(v[6].colors, (knColor4B{0, 0, 255, 255}));
    EXPECT_EQ(v[6].vertices.x, 12);
    EXPECT_EQ(v[6].texCoords.u, 1);  // inner: minus the edge's normal (-1, 0)
    EXPECT_EQ(v[8].vertices.x, 8);
    EXPECT_EQ(v[8].vertices.y, 22);
}

TEST_F(KNDrawNodeTest, EdgesThatTurnStraightBackAndSegmentsWithoutLengthStayFinite) {
    KNDrawNode* node = KNDrawNode::node();
    // A spike: the edge into (30, 10) comes straight back out of it.
    const Point spike[] = {{10, 10}, {30, 10}, {10, 10.0001}, {5, 20}};
    node->drawPoly(spike, 4, {1, 1, 1, 1}, 1, {1, 0, 0, 1});
    const Point reversed[] = {{10, 10}, {30, 10}, {20, 10}};
    node->drawPoly(reversed, 3, {1, 1, 1, 1}, 0, {0, 0, 0, 0});
    const Point repeated[] = {{10, 10}, {10, 10}, {20, 20}, {5, 20}};
    node->drawPoly(repeated, 4, {1, 1, 1, 1}, 1, {0, 0, 0, 1});
    node->drawSegment(Point{15, 15}, Point{15, 15}, 4, {1, 1, 1, 1});
    for (std::uint64_t i = 0; i < node->bufferCount(); ++i) ASSERT_TRUE(finite(node->buffer()[i])) << i;
    // A segment of no length is a dot: a square of the radius around it.
    const knV2F_C4B_T2F* dot = node->buffer() + node->bufferCount() - 18;
    for (int i = 0; i < 18; ++i) {
        EXPECT_LE(std::fabs(dot[i].vertices.x - 15), 4.0001f);
        EXPECT_LE(std::fabs(dot[i].vertices.y - 15), 4.0001f);
    }
    EXPECT_EQ(knot_test::assertionReason([&] {
                  node->drawPoly(spike, 2, {1, 1, 1, 1}, 0, {});
              }),
              "KNDrawNode: a polygon needs at least 3 vertices");
}

TEST_F(KNDrawNodeTest, DotsSegmentsAndPolygons) {
    KNDrawNode* node = KNDrawNode::node();
    node->drawDot(Point{10, 52}, 6, {1, 0.2f, 0.2f, 1});
    node->drawDot(Point{26, 52}, 4, {0.2f, 1, 0.2f, 0.8f});
    node->drawDot(Point{38, 52}, 2.5, {0.3f, 0.5f, 1, 1});
    node->drawSegment(Point{6, 36}, Point{58, 44}, 3, {1, 0.8f, 0.1f, 1});
    node->drawSegment(Point{6, 28}, Point{58, 28}, 1.5, {0.9f, 0.9f, 0.9f, 1});
    const Point triangle[] = {{6, 4}, {15, 20}, {24, 4}};
    node->drawPoly(triangle, 3, {0.2f, 0.6f, 1, 1}, 0, {0, 0, 0, 0});
    const Point hexagon[] = {{40, 4}, {34, 12}, {40, 20}, {50, 20}, {56, 12}, {50, 4}};
    node->drawPoly(hexagon, 6, {1, 0.4f, 0.7f, 0.8f}, 1.5, {1, 1, 1, 1});
    scene->addChild(node);
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "node_draw_shapes"));
}

TEST_F(KNDrawNodeTest, ReleasedWithoutAContextItLeavesItsBufferBehind) {
    platform::Ref<platform::GLContext> context = platform::GLContext::currentContext();
    platform::LogCapture log;
    {
        platform::AutoreleasePool inner;
        KNDrawNode* node = KNDrawNode::node();
        node->drawDot(Point{1, 1}, 1, {1, 1, 1, 1});
        platform::GLContext::setCurrentContext(nullptr);
    }
    EXPECT_TRUE(log.contains("No GL context set!"));
    platform::GLContext::setCurrentContext(context.get());
}

}  // namespace

}  // namespace kn_draw_node_test_cpp
