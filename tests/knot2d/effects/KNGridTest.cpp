// The grids: mesh layout, texture coordinates, reuse, the flip flag, the
// accessors' checks; the grid actions' start rules, the amplitude wrappers
// and the two instant grid actions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "knot2d/KNActionGrid.h"
#include "knot2d/KNActionGrid3D.h"
#include "knot2d/KNActionTiledGrid.h"
#include "knot2d/KNGrabber.h"
#include "knot2d/KNGrid.h"
#include "knot2d/KNSprite.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_grid_test_cpp {

using platform::Point;
using platform::Size;

namespace {

// Checks grids and grid actions by the numbers they hold instead of by pictures. The first tests
// work on meshes and the grabber directly; the later ones start actions on a bare node and step
// them with update(t), t running from 0 to 1, without a manager. An action puts its grid on the
// node, and the tests read the mesh back through the node or through the action's own accessors.
// Several actions often share one node in a test, so the grid and reuse count left by one step are
// the starting point of the next.
class KNGridTest : public knsprite_test::DirectorTest {
protected:
    // Most expected numbers below derive from this size. Width and height differ, so a mix-up of
    // the axes shows.
    platform::Size viewSize() const override { return {480, 320}; }

    // Returns "name: reason" for a platform exception and an empty string if f throws nothing.
    // Exceptions of other types pass through and fail the test.
    std::string exceptionOf(const std::function<void()>& f) {
        platform::LogCapture quiet;
        try {
            f();
        } catch (const platform::Exception& e) {
            return e.name() + ": " + e.reason();
        }
        return "";
    }
};

TEST_F(KNGridTest, AOneByOneMeshAndTheWindowSizeTexture) {
    KNGrid3D* grid = KNGrid3D::gridWithSize({1, 1});
    ASSERT_NE(grid, nullptr);
    // 480 x 320 gives a 512 x 512 texture whose content is the window.
    EXPECT_EQ(grid->texture()->pixelsWide(), 512u);
    EXPECT_EQ(grid->texture()->pixelsHigh(), 512u);
    EXPECT_EQ(grid->step().x, 480);
    EXPECT_EQ(grid->step().y, 320);
    // Vertices run up each column first: 0 is (0, 0), 1 is (0, 1), 2 is (1, 0) and 3 is (1, 1).
    // The two triangles of the cell share the diagonal from 2 to 1.
    EXPECT_EQ(grid->indices(), (std::vector<GLuint>{0, 2, 1, 2, 3, 1}));
    EXPECT_EQ(grid->vertex({0, 1}), (knVertex3F{0, 320, 0}));  // stored at index 1
    EXPECT_EQ(grid->vertices()[1], (knVertex3F{0, 320, 0}));
    EXPECT_EQ(grid->vertices()[2], (knVertex3F{480, 0, 0}));
    // The coordinates stop where the content stops, at 480 / 512 = 0.9375 and 320 / 512 = 0.625,
    // so the unused rest of the texture is not drawn.
    EXPECT_FLOAT_EQ(grid->texCoordinates()[2].x, 480.0f / 512);
    EXPECT_FLOAT_EQ(grid->texCoordinates()[1].y, 320.0f / 512);
    EXPECT_FALSE(grid->active());

    // Flipped: y measured from the top of the content. Setting the same value
    // again does not rebuild (a moved vertex stays where it is).
    grid->setIsTextureFlipped(true);
    EXPECT_FLOAT_EQ(grid->texCoordinates()[0].y, 320.0f / 512);
    EXPECT_FLOAT_EQ(grid->texCoordinates()[1].y, 0);
    // The moved vertex is a marker: a rebuild would put it back to (480, 320, 0).
    grid->setVertex({1, 1}, {1, 2, 3});
    grid->setIsTextureFlipped(true);
    EXPECT_EQ(grid->vertex({1, 1}), (knVertex3F{1, 2, 3}));

    EXPECT_EQ(knot_test::assertionReason([&] { (void)grid->vertex({1.5, 0}); }), "Numbers must be integers");
    EXPECT_EQ(knot_test::assertionReason([&] { (void)grid->vertex({-1, 0}); }), "Numbers must be integers");

    char expected[128];
    KNGrid3D* big = KNGrid3D::gridWithSize({15, 10});
    // The text of %p differs between C libraries, so the expected string is printed at run time
    // with the same format.
    std::snprintf(expected, sizeof expected, "<KNGrid3D = %p | Dimensions = 15x10>", static_cast<void*>(big));
    EXPECT_EQ(big->description(), expected);
}

TEST_F(KNGridTest, TilesAreIndependentQuadsAndReuseCopiesTheShape) {
    KNTiledGrid3D* grid = KNTiledGrid3D::gridWithSize({4, 2});
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->vertices().size(), 8u);
    // Tile (1, 1) is stored at 1 * rows + 1 = 3.
    const knQuad3 q = grid->tile({1, 1});
    EXPECT_EQ(q, grid->vertices()[3]);
    // A tile measures 480 / 4 = 120 by 320 / 2 = 160, so tile (1, 1) spans x 120 to 240 and y 160
    // to 320.
    EXPECT_EQ(q.bl, (knVertex3F{120, 160, 0}));
    EXPECT_EQ(q.tr, (knVertex3F{240, 320, 0}));
    // Each tile has six indices and four vertices of its own: tile 1 starts at entry 6 and uses
    // vertices 4 to 7.
    EXPECT_EQ(std::vector<GLuint>(grid->indices().begin() + 6, grid->indices().begin() + 12),
              (std::vector<GLuint>{4, 5, 6, 5, 6, 7}));

    knQuad3 moved = q;
    moved.bl.z = 9;
    // setTile changes the current shape only; the original keeps the old corners until a reuse
    // copies the current shape over it.
    grid->setTile({1, 1}, moved);
    grid->reuse();  // reuseGrid 0: nothing
    EXPECT_EQ(grid->originalTile({1, 1}), q);
    // The count says how many reuses are left: this one copies the shape and takes it from 2 to 1.
    grid->setReuseGrid(2);
    grid->reuse();
    EXPECT_EQ(grid->originalTile({1, 1}), moved);
    EXPECT_EQ(grid->reuseGrid(), 1);
}

TEST_F(KNGridTest, TheGrabberRestoresTheFramebufferAndClearColour) {
    auto grabber = platform::make<KNGrabber>([](KNGrabber& g) { return g.init(); });
    KNTexture2D* texture = solidTexture(16, 16);
    // Attaches the texture to the grabber's framebuffer, which has to happen before the
    // beforeRender and afterRender pair draws into it.
    grabber->grab(texture);
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    const GLint before = bound;
    // A colour unlike the default of all zeros, so that a clear colour left changed by the grabber
    // is noticed.
    glClearColor(0.25f, 0.5f, 0.75f, 1);
    grabber->beforeRender(texture);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(GLuint(bound), grabber->framebuffer());
    grabber->afterRender(texture);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, before);
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_FLOAT_EQ(clear[1], 0.5f);

    // A texture that cannot be a colour buffer is refused by name.
    auto alpha = platform::make<KNTexture2D>([](KNTexture2D& t) {
        const std::uint8_t a[4] = {};
        return t.initWithData(a, kKNTexture2DPixelFormat_A8, 2, 2, Size{2, 2});
    });
    const std::string refused = exceptionOf([&] { grabber->grab(alpha.get()); });
    // Whether an alpha-only texture can be a colour buffer depends on the GL implementation, so
    // both outcomes pass. If it is refused the message must match, and in either case the old
    // framebuffer must be bound again.
    if (!refused.empty()) {
        EXPECT_EQ(refused, "Frame Grabber: Could not attach texture to framebuffer");
    }
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, before);
}

TEST_F(KNGridTest, StartInstallsOrReusesAGrid) {
    KNNode* node = KNNode::node();
    KNWaves3D* waves = KNWaves3D::actionWithDuration(1, {4, 4}, 1, 10);
    waves->startWithTarget(node);
    KNGridBase* first = node->grid();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->active());
    EXPECT_NE(dynamic_cast<KNGrid3D*>(first), nullptr);

    // No reuse: a new grid, the old one switched off.
    platform::Ref<KNGridBase> old = first;
    KNWaves3D::actionWithDuration(1, {4, 4}, 1, 10)->startWithTarget(node);
    EXPECT_NE(node->grid(), old.get());
    EXPECT_FALSE(old->active());

    // Reuse: the same grid continues from its current shape.
    KNGrid3D* grid = static_cast<KNGrid3D*>(node->grid());
    // The odd position marks the current shape. The reusing action must take it over as its
    // original shape, and its start uses up the single reuse, so the count ends at 0.
    grid->setVertex({1, 1}, {7, 7, 7});
    KNReuseGrid::actionWithTimes(1)->startWithTarget(node);
    EXPECT_EQ(grid->reuseGrid(), 1);
    KNLiquid::actionWithDuration(1, {4, 4}, 1, 1)->startWithTarget(node);
    EXPECT_EQ(node->grid(), grid);
    EXPECT_EQ(grid->originalVertex({1, 1}), (knVertex3F{7, 7, 7}));
    EXPECT_EQ(grid->reuseGrid(), 0);

    // Reuse with another kind or size is refused.
    KNReuseGrid::actionWithTimes(1)->startWithTarget(node);
    // A refused start leaves the count at 1. That is why the second refusal needs no new
    // KNReuseGrid, and why the count is still 1 after the stop below.
    EXPECT_EQ(exceptionOf([&] {
                  KNShakyTiles3D::actionWithDuration(1, {4, 4}, 1, false)->startWithTarget(node);
              }),
              "GridBase: Cannot reuse grid");
    EXPECT_EQ(exceptionOf([&] {
                  KNWaves3D::actionWithDuration(1, {5, 4}, 1, 1)->startWithTarget(node);
              }),
              "GridBase: Cannot reuse grid");

    // Stop switches it off and leaves it on the node; stop and reuse on an
    // inactive grid or no grid change nothing.
    KNStopGrid::action()->startWithTarget(node);
    EXPECT_EQ(node->grid(), grid);
    EXPECT_FALSE(grid->active());
    // The grid is inactive now, so the 3 is ignored and the count stays as the refusals left it.
    KNReuseGrid::actionWithTimes(3)->startWithTarget(node);
    EXPECT_EQ(grid->reuseGrid(), 1);
    KNNode* bare = KNNode::node();
    KNStopGrid::action()->startWithTarget(bare);
    KNReuseGrid::actionWithTimes(1)->startWithTarget(bare);
    EXPECT_EQ(bare->grid(), nullptr);

    EXPECT_EQ(exceptionOf([&] {
                  (void)KNGridAction::actionWithDuration(1, {1, 1})->grid();
              }),
              "GridBase: Abstract class needs implementation");
    // The qualified call goes past the override in KNGrid3D and reaches the base class's own
    // reuse.
    EXPECT_EQ(exceptionOf([&] {
                  (void)KNGrid3D::gridWithSize({1, 1})->KNGridBase::reuse();
              }),
              "GridBase: Abstract class needs implementation");
}

TEST_F(KNGridTest, AmplitudeWrappersDriveTheRateAndCopyTheirEffect) {
    KNNode* node = KNNode::node();
    KNWaves3D* waves = KNWaves3D::actionWithDuration(1, {2, 2}, 0, 10);
    KNAccelDeccelAmplitude* wrapper = KNAccelDeccelAmplitude::actionWithAction(waves, 1);
    wrapper->startWithTarget(node);
    const double times[] = {0, 0.25, 0.5, 0.75, 1};
    // The rate climbs to 1 at half time and falls back: t = 0.25 gives 2 * 0.25 = 0.5, and t =
    // 0.75 gives 2 * (1 - 0.75) = 0.5.
    const float levels[] = {0, 0.5f, 1, 0.5f, 0};
    for (int i = 0; i < 5; ++i) {
        wrapper->update(times[i]);
        EXPECT_FLOAT_EQ(waves->getAmplitudeRate(), levels[i]) << times[i];
    }
    KNAccelAmplitude* accel = KNAccelAmplitude::actionWithAction(waves, 1);
    // The rate is an exponent. Accelerating gives 0.5 squared = 0.25; decelerating at 0.75 gives
    // (1 - 0.75) squared = 0.0625.
    accel->setRate(2);
    accel->startWithTarget(node);
    accel->update(0.5);
    EXPECT_FLOAT_EQ(waves->amplitudeRate(), 0.25f);
    KNDeccelAmplitude* deccel = KNDeccelAmplitude::actionWithAction(waves, 1);
    deccel->setRate(2);
    deccel->startWithTarget(node);
    deccel->update(0.75);
    EXPECT_FLOAT_EQ(waves->amplitudeRate(), 0.0625f);

    // A copy keeps a copy of the effect and the rate, and drives it.
    platform::Ref<KNDeccelAmplitude> copy = platform::Ref<KNDeccelAmplitude>::adopt(deccel->copy());
    ASSERT_NE(copy->innerAction(), nullptr);
    EXPECT_NE(copy->innerAction(), waves);
    EXPECT_EQ(copy->rate(), 2);
    copy->startWithTarget(node);
    copy->update(0.5);
    EXPECT_FLOAT_EQ(copy->innerAction()->getAmplitudeRate(), 0.25f);

    // An action without an amplitude refuses by name.
    EXPECT_EQ(exceptionOf([&] { KNDelayTime::actionWithDuration(1)->setAmplitudeRate(1); }),
              "IntervalAction (Amplitude): Abstract class needs implementation");
}

TEST_F(KNGridTest, EffectsAtTheirEdges) {
    KNNode* node = KNNode::node();
    // The flip at t = 1 mirrors the 1 x 1 grid.
    KNFlipX3D* flip = KNFlipX3D::actionWithDuration(1);
    flip->startWithTarget(node);
    flip->update(1);
    EXPECT_NEAR(flip->vertex({0, 0}).x, 480, 0.01);
    EXPECT_NEAR(flip->vertex({1, 0}).x, 0, 0.01);
    // The factory takes no size, so the initializer is called directly to reach the check on it.
    EXPECT_EQ(exceptionOf([] {
                  (void)platform::make<KNFlipX3D>([](KNFlipX3D& f) { return f.initWithSize({2, 1}, 1); });
              }),
              "FlipX3D: Grid size must be (1,1)");

    // The page turn at its end leaves finite vertices that draw nothing.
    KNPageTurn3D* page = KNPageTurn3D::actionWithDuration(1, {4, 4});
    page->startWithTarget(node);
    page->update(0);
    // At the start the page lies flat, raised to z 0.5; row 2 of 4 is at 2 * 320 / 4 = 160.
    EXPECT_EQ(page->vertex({2, 2}).z, 0.5f);
    EXPECT_EQ(page->vertex({2, 2}).y, 160);
    page->update(1);
    // With every vertex at the origin the triangles have no area. The exact comparison also rules
    // out values that are not a number.
    for (int i = 0; i <= 4; ++i) {
        for (int j = 0; j <= 4; ++j) EXPECT_EQ(page->vertex({double(i), double(j)}), (knVertex3F{0, 0, 0}));
    }

    // Shaking with a range below 1 leaves the mesh (and the tiles) in place.
    KNShaky3D* shaky = KNShaky3D::actionWithDuration(1, {2, 2}, 0, true);
    shaky->startWithTarget(node);
    shaky->update(0.5);
    EXPECT_EQ(shaky->vertex({1, 1}), shaky->originalVertex({1, 1}));
    KNShakyTiles3D* tiles = KNShakyTiles3D::actionWithDuration(1, {2, 2}, -3, true);
    tiles->startWithTarget(node);
    tiles->update(0.5);
    EXPECT_EQ(tiles->tile({1, 1}), tiles->originalTile({1, 1}));
    // With range 1 every offset is -1 or 0.
    KNShaky3D* one = KNShaky3D::actionWithDuration(1, {2, 2}, 1, false);
    one->startWithTarget(node);
    one->update(0.5);
    // Vertex (1, 1) starts at x 240, and whole numbers of this size are exact in a float, so the
    // difference can be compared without a tolerance.
    const float dx = one->vertex({1, 1}).x - one->originalVertex({1, 1}).x;
    EXPECT_TRUE(dx == 0 || dx == -1);

    // Lens: computed once per position.
    KNLens3D* lens = KNLens3D::actionWithDuration(1, {8, 8}, {240, 160}, 100);
    lens->startWithTarget(node);
    lens->update(0.1);
    EXPECT_EQ(lens->vertex({4, 4}).z, 0);  // the centre itself stays
    EXPECT_GT(lens->vertex({3, 4}).z, 0);
    // A marker again: setting the position the lens already has must not cause a new computation,
    // which would overwrite the zeros.
    static_cast<KNGrid3D*>(node->grid())->setVertex({3, 4}, {0, 0, 0});
    lens->setPosition({240, 160});
    lens->update(0.2);
    EXPECT_EQ(lens->vertex({3, 4}), (knVertex3F{0, 0, 0}));
}

TEST_F(KNGridTest, TileEffectsFollowTheirOrder) {
    KNNode* node = KNNode::node();
    KNTurnOffTiles* off = KNTurnOffTiles::actionWithDuration(1, {4, 3}, 5);
    off->startWithTarget(node);
    const std::vector<std::uint64_t> order = off->tilesOrder();
    off->update(0.5);
    for (std::uint64_t i = 0; i < 12; ++i) {
        // An order entry counts up the columns of 3 rows: entry 7 is column 7 / 3 = 2, row 7 % 3 =
        // 1. At half time the first 12 * 0.5 = 6 entries are off, which means their quads are all
        // zeros.
        const Point p{double(order[i] / 3), double(order[i] % 3)};
        EXPECT_EQ(off->tile(p) == knQuad3{}, i < 6) << i;
    }
    // The same seed gives the same order; the shuffle uses the same one.
    KNTurnOffTiles* again = KNTurnOffTiles::actionWithDuration(1, {4, 3}, 5);
    again->startWithTarget(node);
    EXPECT_EQ(again->tilesOrder(), order);
    KNShuffleTiles* shuffle = KNShuffleTiles::actionWithDuration(1, {4, 3}, 5);
    shuffle->startWithTarget(node);
    EXPECT_EQ(shuffle->tilesOrder(), order);

    KNFadeOutTRTiles* fade = KNFadeOutTRTiles::actionWithDuration(1, {4, 3});
    fade->startWithTarget(node);
    EXPECT_EQ(fade->testFunc({2, 2}, 0), 1);
    fade->update(1);
    EXPECT_EQ(fade->tile({0, 0}), knQuad3{});
    // The tile's place over the grid's size, (3 + 2) / (4 + 3), to the sixth power is about 0.13.
    // The far corner therefore shrinks but does not vanish at the end, and its left edge moves
    // inwards.
    EXPECT_FLOAT_EQ(fade->testFunc({3, 2}, 1), std::pow(5.0f / 7, 6.0f));
    EXPECT_GT(fade->tile({3, 2}).bl.x, fade->originalTile({3, 2}).bl.x);
    KNFadeOutBLTiles* bl = KNFadeOutBLTiles::actionWithDuration(1, {4, 3});
    // Asked without a start, so the answer rests on the grid size and the time alone and needs no
    // grid on a node.
    EXPECT_EQ(bl->testFunc({0, 0}, 0.7), 1);

    KNSplitRows* rows = KNSplitRows::actionWithDuration(1, 3);
    rows->startWithTarget(node);
    rows->update(1);
    // Each row is one tile as wide as the window. Even rows leave to the left and odd rows to the
    // right by the full 480, so row 2 ends with its right edge at 0, just out of view.
    EXPECT_EQ(rows->tile({0, 0}).bl.x, -480);
    EXPECT_EQ(rows->tile({0, 1}).bl.x, 480);
    EXPECT_EQ(rows->tile({0, 2}).br.x, 0);

    KNJumpTiles3D* jump = KNJumpTiles3D::actionWithDuration(1, {2, 2}, 1, 10);
    jump->startWithTarget(node);
    jump->update(0.25);
    // A quarter of the way through a single jump the sine is at its peak, so the height is the
    // full amplitude of 10, with opposite signs for these two neighbours.
    EXPECT_NEAR(jump->tile({0, 0}).bl.z, 10, 1e-4);
    EXPECT_NEAR(jump->tile({1, 0}).bl.z, -10, 1e-4);
}

}  // namespace

}  // namespace kn_grid_test_cpp
