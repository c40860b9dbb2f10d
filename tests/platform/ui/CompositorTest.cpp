#include "platform/ui/Compositor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/ui/GLSurfaceLayer.h"
#include "support/platform/UITestSupport.h"

namespace compositor_test_cpp {

using namespace platform;
using ui_test::makeView;
using RGBA = Picture::RGBA;

namespace {

constexpr RGBA kBlack{0, 0, 0, 255};
constexpr RGBA kRed{255, 0, 0, 255};
constexpr RGBA kGreen{0, 255, 0, 255};
constexpr RGBA kBlue{0, 0, 255, 255};
constexpr RGBA kWhite{255, 255, 255, 255};

// A picture of `width` x `height` pixels, filled from `colours` row by row
// (a single colour fills it all).
Picture picture(int width, int height, std::initializer_list<RGBA> colours, bool opaque = false) {
    Picture f;
    f.width = width;
    f.height = height;
    f.opaque = opaque;
    f.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const RGBA* list = colours.begin();
    for (int i = 0; i < width * height; ++i) {
        const RGBA& c = colours.size() == 1 ? list[0] : list[i];
        f.pixels[i * 4 + 0] = c.r;
        f.pixels[i * 4 + 1] = c.g;
        f.pixels[i * 4 + 2] = c.b;
        f.pixels[i * 4 + 3] = c.a;
    }
    return f;
}

Ref<Layer> layerWith(Picture contents, const Rect& frame, Layer::Gravity gravity = Layer::Gravity::Resize) {
    Ref<Layer> layer(Layer::layer());
    layer->setContents(std::move(contents));
    layer->setFrame(frame);
    layer->setGravity(gravity);
    return layer;
}

Compositor at(double scale, QuarterTurns turn = QuarterTurns::None) {
    Compositor::Options o;
    o.scale = scale;
    o.turn = turn;
    return Compositor(o);
}

std::string str(const RGBA& c) { return format("(%d, %d, %d, %d)", c.r, c.g, c.b, c.a); }

// Whether every channel is within `tolerance` of the expected value.
::testing::AssertionResult near(const Picture& f, int x, int y, RGBA want, int tolerance = 1) {
    const RGBA got = f.pixel(x, y);
    for (auto [g, w] : {std::pair{got.r, want.r}, {got.g, want.g}, {got.b, want.b}, {got.a, want.a}})
        if (std::abs(int(g) - int(w)) > tolerance)
            return ::testing::AssertionFailure()
                   << "pixel (" << x << ", " << y << ") is " << str(got) << ", want " << str(want);
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Compositor, StacksBackgroundThenLayersThenSubviewsInOrder) {
    auto root = makeView({{0, 0}, {8, 4}});
    root->setBackgroundColor(Color{1, 0, 0, 1});
    auto child = makeView({{4, 0}, {4, 4}});
    child->setBackgroundColor(Color{0, 0, 1, 1});
    root->addSubview(child);
    // Added after the subview, still drawn below it.
    root->addSublayer(layerWith(picture(1, 1, {kGreen}), {{2, 0}, {4, 2}}));
    auto top = makeView({{6, 2}, {2, 2}});
    top->setBackgroundColor(Color{1, 1, 1, 1});
    child->addSubview(top);  // child space: (6, 2) lies outside child; subviews are not clipped

    Compositor c = at(1);
    const Picture& f = c.compose(root);
    ASSERT_EQ(f.width, 8);
    ASSERT_EQ(f.height, 4);
    EXPECT_TRUE(f.opaque);
    struct Case {
        int x, y;
        RGBA want;
    };
    for (const Case& k : {Case{0, 0, kRed}, Case{2, 0, kGreen}, Case{3, 1, kGreen}, Case{2, 2, kRed}, Case{4, 0, kBlue},
                          Case{5, 1, kBlue}, Case{7, 1, kBlue}, Case{4, 3, kBlue}}) {
        EXPECT_TRUE(near(f, k.x, k.y, k.want, 0));
    }
    // `top` sits at (10, 2) in root space: outside the picture, drawn nowhere.
    EXPECT_TRUE(near(f, 7, 3, kBlue, 0));

    child->bringSubviewToFront(top);
    top->setCenter({1, 1});  // now at child (0..2, 0..2) = root (4..6, 0..2)
    const Picture& g = c.compose(root);
    EXPECT_TRUE(near(g, 4, 0, kWhite, 0));
    EXPECT_TRUE(near(g, 5, 1, kWhite, 0));
    EXPECT_TRUE(near(g, 6, 1, kBlue, 0));

    // Reordering subviews reorders the picture.
    auto under = makeView({{0, 0}, {8, 4}});
    under->setBackgroundColor(Color{0, 0, 0, 1});
    root->insertSubview(under, 0);
    EXPECT_TRUE(near(c.compose(root), 0, 0, kBlack, 0));
    EXPECT_TRUE(near(c.compose(root), 5, 1, kWhite, 0)) << "views above the new one stay on top";
}

TEST(Compositor, AViewThatClipsCutsItsSubtreeAtItsBounds) {
    // A scrolled strip: the clipping view shows columns 2..5 of the root;
    // its content lies at x = -2 .. 6 in its own space (scrolled by 2).
    auto root = makeView({{0, 0}, {8, 2}});
    root->setBackgroundColor(Color{0, 0, 0, 1});
    auto strip = makeView({{2, 0}, {4, 2}});
    strip->setBounds({{2, 0}, {4, 2}});
    auto content = makeView({{-2, 0}, {10, 2}});
    content->setBackgroundColor(Color{0, 0, 1, 1});
    auto grandchild = makeView({{0, 0}, {20, 2}});  // reaches beyond both
    grandchild->setBackgroundColor(Color{0, 1, 0, 0.0});
    content->addSubview(grandchild);
    strip->addSubview(content);
    root->addSubview(strip);
    auto after = makeView({{7, 0}, {1, 2}});  // a sibling after the clipped one is not clipped
    after->setBackgroundColor(Color{1, 1, 1, 1});
    root->addSubview(after);

    Compositor c = at(1);
    struct Case {
        bool clips;
        RGBA atColumn[8];
    } cases[] = {
        {false, {kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kBlue, kWhite}},
        {true, {kBlack, kBlack, kBlue, kBlue, kBlue, kBlue, kBlack, kWhite}},
    };
    for (const Case& k : cases) {
        strip->setClipsToBounds(k.clips);
        const Picture& f = c.compose(root);
        for (int x = 0; x < 8; ++x) EXPECT_TRUE(near(f, x, 1, k.atColumn[x], 0)) << "clips " << k.clips;
    }
    // At scale 2 the box is in pixels: columns 4..11.
    strip->setClipsToBounds(true);
    Compositor c2 = at(2);
    const Picture& f = c2.compose(root);
    EXPECT_TRUE(near(f, 3, 1, kBlack, 0));
    EXPECT_TRUE(near(f, 4, 1, kBlue, 0));
    EXPECT_TRUE(near(f, 11, 1, kBlue, 0));
    EXPECT_TRUE(near(f, 12, 1, kBlack, 0));
}

TEST(Compositor, AQuarterTurnedViewShowsItsPictureTurned) {
    // Four by two points of distinct colours, shown in a view turned a
    // quarter turn clockwise: its 4 x 2 bounds cover a 2 x 4 box. The
    // contents have the picture's resolution, as a GL surface does.
    const RGBA colours[2][4] = {{{10, 0, 0, 255}, {20, 0, 0, 255}, {30, 0, 0, 255}, {40, 0, 0, 255}},
                                {{0, 10, 0, 255}, {0, 20, 0, 255}, {0, 30, 0, 255}, {0, 40, 0, 255}}};
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        Picture contents = picture(4 * scale, 2 * scale, {kBlack});
        for (int y = 0; y < contents.height; ++y)
            for (int x = 0; x < contents.width; ++x) {
                const RGBA& c = colours[y / scale][x / scale];
                std::uint8_t* p = &contents.pixels[(y * contents.width + x) * 4];
                p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
            }
        auto root = makeView({{0, 0}, {4, 6}});
        auto turned = makeView({{0, 0}, {4, 2}});
        turned->setTransform(AffineTransform::makeRotation(M_PI / 2));
        turned->setFrame({{1, 1}, {2, 4}});
        ASSERT_EQ(turned->bounds().size, (Size{4, 2}));
        turned->addSublayer(layerWith(contents, turned->bounds()));
        root->addSubview(turned);

        Compositor c = at(scale);
        const Picture& f = c.compose(root);
        ASSERT_EQ(f.width, 4 * scale);
        ASSERT_EQ(f.height, 6 * scale);
        // Content (cx, cy) lands on point (1 + (1 - cy), 1 + cx): the top row
        // becomes the right column, read downwards. Every pixel of the point
        // shows it unblended.
        for (int py = 0; py < f.height; ++py)
            for (int px = 0; px < f.width; ++px) {
                const int x = px / scale, y = py / scale;
                const bool covered = x >= 1 && x <= 2 && y >= 1 && y <= 4;
                const RGBA want = covered ? colours[1 - (x - 1)][y - 1] : kBlack;
                EXPECT_EQ(f.pixel(px, py), want) << px << ", " << py;
            }
    }
}

TEST(Compositor, GravityPlacesContentsInTheLayerFrame) {
    // Contents twice as wide as high: left half red, right half blue.
    const Picture wide = picture(8, 2,
                                 {kRed, kRed, kRed, kRed, kBlue, kBlue, kBlue, kBlue,  //
                                  kRed, kRed, kRed, kRed, kBlue, kBlue, kBlue, kBlue});
    struct Case {
        Layer::Gravity gravity;
        // Rows of the 8 x 8 frame that show contents, and the colour of the
        // first and last column in the middle row.
        int firstRow, lastRow;
        RGBA left, right;
    };
    const Case cases[] = {
        {Layer::Gravity::Resize, 0, 7, kRed, kBlue},
        {Layer::Gravity::ResizeAspect, 3, 4, kRed, kBlue},
        // Fills the height, so it is 32 wide: only the middle (the inner
        // columns of each half) shows, cropped at the frame's edges.
        {Layer::Gravity::ResizeAspectFill, 0, 7, kRed, kBlue},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.gravity));
        auto root = makeView({{0, 0}, {12, 8}});
        root->addSublayer(layerWith(wide, {{2, 0}, {8, 8}}, k.gravity));
        Compositor c = at(1);
        const Picture& f = c.compose(root);
        for (int y = 0; y < 8; ++y) {
            const bool shows = y >= k.firstRow && y <= k.lastRow;
            EXPECT_EQ(f.pixel(5, y) != kBlack, shows) << "row " << y;
        }
        EXPECT_TRUE(near(f, 2, 4, k.left, 0));
        EXPECT_TRUE(near(f, 9, 4, k.right, 0));
        // Nothing spills beside the frame.
        EXPECT_TRUE(near(f, 1, 4, kBlack, 0));
        EXPECT_TRUE(near(f, 10, 4, kBlack, 0));
    }
}

TEST(Compositor, AlphaAndOpacityMultiplyDownTheTree) {
    auto root = makeView({{0, 0}, {4, 1}});
    auto parent = makeView({{0, 0}, {4, 1}});
    parent->setAlpha(0.5);
    root->addSubview(parent);
    auto child = makeView({{0, 0}, {1, 1}});
    child->setBackgroundColor(Color{1, 1, 1, 1});
    parent->addSubview(child);
    auto faded = layerWith(picture(1, 1, {kWhite}), {{1, 0}, {1, 1}});
    faded->setOpacity(0.5);
    parent->addSublayer(faded);
    auto halfWhite = layerWith(picture(1, 1, {RGBA{255, 255, 255, 128}}), {{2, 0}, {1, 1}});
    parent->addSublayer(halfWhite);
    auto hidden = makeView({{3, 0}, {1, 1}});
    hidden->setBackgroundColor(Color{1, 1, 1, 1});
    hidden->setHidden(true);
    parent->addSubview(hidden);

    Compositor c = at(1);
    const Picture& f = c.compose(root);
    EXPECT_TRUE(near(f, 0, 0, {128, 128, 128, 255}));
    EXPECT_TRUE(near(f, 1, 0, {64, 64, 64, 255}));
    EXPECT_TRUE(near(f, 2, 0, {64, 64, 64, 255})) << "straight alpha 0.5 at view alpha 0.5";
    EXPECT_TRUE(near(f, 3, 0, kBlack, 0)) << "hidden views draw nothing";

    // A clear picture comes out straight alpha.
    Compositor::Options o;
    o.scale = 1;
    o.clearColor = Color{0, 0, 0, 0};
    Compositor clear(o);
    const Picture& g = clear.compose(root);
    EXPECT_FALSE(g.opaque);
    EXPECT_TRUE(near(g, 0, 0, {255, 255, 255, 128}));
    EXPECT_TRUE(near(g, 3, 0, {0, 0, 0, 0}, 0));

    root->setHidden(true);
    EXPECT_TRUE(near(c.compose(root), 0, 0, kBlack, 0)) << "a hidden root shows only the clear colour";
}

TEST(Compositor, AViewScaledAboutItsAnchorShrinksTowardsIt) {
    auto root = makeView({{0, 0}, {8, 2}});
    auto bar = makeView({{0, 0}, {8, 2}});
    bar->setBackgroundColor(Color{1, 1, 1, 1});
    root->addSubview(bar);
    bar->setAnchorPoint({1, 0.5});
    bar->setFrame({{0, 0}, {8, 2}});
    bar->setTransform(AffineTransform::makeScale(0.5, 1));
    Compositor c = at(1);
    const Picture& f = c.compose(root);
    for (int x = 0; x < 8; ++x) {
        EXPECT_TRUE(near(f, x, 1, x < 4 ? kBlack : kWhite, 0)) << "column " << x << " of a bar kept on the right";
    }
}

TEST(Compositor, AGLSurfaceIsTransparentWhereClearedAndPremultipliedElsewhere) {
    // A movie-like layer in a view below, the GL view above it.
    auto root = makeView({{0, 0}, {4, 1}});
    auto movie = makeView({{0, 0}, {4, 1}});
    movie->addSublayer(layerWith(picture(4, 1, {kGreen}, true), movie->bounds()));
    root->addSubview(movie);
    auto glView = makeView({{0, 0}, {4, 1}});
    root->addSubview(glView);
    Ref<GLLayer> gl(GLLayer::layer());
    auto surface = make<GLSurfaceLayer>(gl);
    surface->setFrame(glView->bounds());
    glView->addSublayer(surface);

    Compositor c = at(1);
    EXPECT_TRUE(near(c.compose(root), 0, 0, kGreen, 0)) << "nothing presented yet";

    // Cleared, opaque red, premultiplied half red (straight it would be a
    // quarter as red), and colour brighter than its alpha.
    gl->presentFrame(picture(4, 1, {RGBA{0, 0, 0, 0}, kRed, RGBA{128, 0, 0, 128}, RGBA{255, 0, 0, 0}}));
    const Picture& f = c.compose(root);
    EXPECT_TRUE(near(f, 0, 0, kGreen, 0));
    EXPECT_TRUE(near(f, 1, 0, kRed, 0));
    EXPECT_TRUE(near(f, 2, 0, {128, 127, 0, 255}));
    EXPECT_TRUE(near(f, 3, 0, kGreen, 0));

    // An opaque drawable shows its cleared pixels as black.
    gl->presentFrame(picture(4, 1, {RGBA{0, 0, 0, 0}}, true));
    EXPECT_TRUE(near(c.compose(root), 0, 0, kBlack, 0));
}

TEST(Compositor, TurnedPicturesAndClicksMapBackToTheRoot) {
    auto root = makeView({{0, 0}, {4, 2}});
    auto marker = makeView({{3, 0}, {1, 1}});  // the root's top right corner
    marker->setBackgroundColor(Color{1, 0, 0, 1});
    root->addSubview(marker);
    struct Case {
        QuarterTurns turn;
        int width, height;
        int x, y;  // where the marker lands
    };
    const Case cases[] = {
        {QuarterTurns::None, 4, 2, 3, 0},
        {QuarterTurns::Clockwise, 2, 4, 1, 3},
        {QuarterTurns::HalfTurn, 4, 2, 0, 1},
        {QuarterTurns::CounterClockwise, 2, 4, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.turn));
        Compositor c = at(1, k.turn);
        EXPECT_EQ(c.pictureSize(root), (Size{double(k.width), double(k.height)}));
        const Picture& f = c.compose(root);
        ASSERT_EQ(f.width, k.width);
        ASSERT_EQ(f.height, k.height);
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) EXPECT_EQ(f.pixel(x, y) == kRed, x == k.x && y == k.y) << x << ", " << y;
        // A click on the marker's pixel finds the marker.
        const Point p = c.pointInRoot({k.x + 0.5, k.y + 0.5}, root);
        EXPECT_DOUBLE_EQ(p.x, 3.5);
        EXPECT_DOUBLE_EQ(p.y, 0.5);
        EXPECT_EQ(root->hitTest(p), marker.get());
    }
}

TEST(Compositor, DegenerateInputDrawsNothingAndDoesNotCrash) {
    auto root = makeView({{0, 0}, {2, 2}});
    auto flat = makeView({{0, 0}, {2, 2}});
    flat->setBackgroundColor(Color{1, 1, 1, 1});
    flat->setTransform(AffineTransform::makeScale(0, 1));
    root->addSubview(flat);
    root->addSublayer(layerWith(Picture{}, root->bounds()));  // empty contents
    Picture shortPixels = picture(2, 2, {kWhite});
    shortPixels.pixels.resize(4);  // fewer bytes than its size says
    root->addSublayer(layerWith(shortPixels, root->bounds()));
    root->addSublayer(layerWith(picture(1, 1, {kWhite}), {{0, 0}, {0, 2}}));  // no area
    Compositor c = at(1);
    const Picture& f = c.compose(root);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_TRUE(near(f, x, y, kBlack, 0));
    EXPECT_TRUE(c.compose(nullptr).empty());
}

}  // namespace compositor_test_cpp
