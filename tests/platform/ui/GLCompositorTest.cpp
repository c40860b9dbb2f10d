/*
 * Builds small view trees, has the GL compositor and the CPU compositor each turn the same tree
 * into a picture, and compares the two pixel by pixel within a tolerance. The CPU result serves as
 * the reference, so most cases state no expected colours of their own. Builder functions make a
 * fresh tree for each run, and a compositor is created with the scale, turn and clear colour under
 * test. Later tests also read the GL compositor's counters of quads and uploads, and the
 * presenter's count of readbacks, so the number of composes before each check matters there.
 */
#include "platform/ui/GLCompositor.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/gles/GLContext.h"
#include "platform/ui/GLSurfaceLayer.h"
#include "support/platform/UITestSupport.h"

namespace gl_compositor_test_cpp {

using namespace platform;
using ui_test::makeView;
using RGBA = Picture::RGBA;

namespace {

constexpr RGBA kRed{255, 0, 0, 255};
constexpr RGBA kGreen{0, 255, 0, 255};
constexpr RGBA kBlue{0, 0, 255, 255};
constexpr RGBA kWhite{255, 255, 255, 255};

// Fills the pixels row by row from the top, four bytes each in the order r, g, b, a. `opaque` is
// only recorded as a flag and is not checked against the alphas that `colour` returns, so a caller
// passing true must return 255 for every alpha.
Picture picture(int width, int height, const std::function<RGBA(int x, int y)>& colour, bool opaque = false) {
    Picture f;
    f.width = width;
    f.height = height;
    f.opaque = opaque;
    f.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGBA c = colour(x, y);
            std::uint8_t* p = &f.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
        }
    return f;
}

// A uniform picture looks the same at whatever size it is stretched to, so the scenes can use 1 x
// 1 contents for layers of many sizes.
Picture solid(int width, int height, RGBA c, bool opaque = false) {
    return picture(
        width, height, [c](int, int) { return c; }, opaque);
}

Ref<Layer> layerWith(Picture contents, const Rect& frame, Layer::Gravity gravity = Layer::Gravity::Resize) {
    Ref<Layer> layer(Layer::layer());
    layer->setContents(std::move(contents));
    layer->setFrame(frame);
    layer->setGravity(gravity);
    return layer;
}

Compositor::Options options(double scale, QuarterTurns turn = QuarterTurns::None, Color clear = {0, 0, 0, 1}) {
    Compositor::Options o;
    o.scale = scale;
    o.turn = turn;
    o.clearColor = clear;
    return o;
}

// Whether two pictures agree: same size and opacity, every channel within
// `tolerance` (GL filters and rounds in its own way, by at most a step or two).
::testing::AssertionResult agree(const Picture& want, const Picture& got, int tolerance) {
    // Sizes are compared first because the loop below reads both pictures with the coordinates of
    // `want`; a smaller `got` would be read outside its pixels.
    if (want.width != got.width || want.height != got.height)
        return ::testing::AssertionFailure()
               << "size " << got.width << "x" << got.height << ", want " << want.width << "x" << want.height;
    if (want.opaque != got.opaque) return ::testing::AssertionFailure() << "opacity differs";
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const RGBA a = want.pixel(x, y), b = got.pixel(x, y);
            // Only the first pair names its type; the braces after it convert to the same one. The
            // channels are widened to int before subtracting, and the first channel that is out of
            // tolerance ends the comparison, so the message gives the topmost, then leftmost,
            // differing pixel.
            for (auto [p, q] : {std::pair{a.r, b.r}, {a.g, b.g}, {a.b, b.b}, {a.a, b.a}})
                if (std::abs(int(p) - int(q)) > tolerance)
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") is " << format("(%d, %d, %d, %d)", b.r, b.g, b.b, b.a)
                           << ", the CPU compositor has " << format("(%d, %d, %d, %d)", a.r, a.g, a.b, a.a);
        }
    return ::testing::AssertionSuccess();
}

// One comparison: `build` makes the tree that both compositors then draw with the same `options`.
// `tolerance` is the largest difference allowed in a channel: 0 for the clipped scenes, where a
// misplaced edge must show, and up to 3 where a tilted view is sampled between pixels.
struct Scene {
    const char* name;
    Compositor::Options options;
    std::function<Ref<View>()> build;
    int tolerance;
};

// Translucent elements that overlap across parents, so a wrong drawing order changes colours. In
// root points the child starts at x 8, the green layer spans 4 to 12 and so straddles that edge,
// and `top` lands at 8 + 2 = 10, spanning 10 to 14 and y 2 to 6, partly over the green.
Ref<View> stacked() {
    auto root = makeView({{0, 0}, {16, 8}});
    root->setBackgroundColor(Color{1, 0, 0, 1});
    auto child = makeView({{8, 0}, {8, 8}});
    child->setBackgroundColor(Color{0, 0, 1, 0.75});
    root->addSubview(child);
    root->addSublayer(layerWith(solid(1, 1, kGreen), {{4, 0}, {8, 4}}));
    auto top = makeView({{2, 2}, {4, 4}});
    top->setBackgroundColor(Color{1, 1, 1, 0.5});
    child->addSubview(top);
    return root;
}

// A scrolled, clipping view whose contents reach past it on both sides. The bounds origin of 3
// moves the contents left: `content` starts at 4 - 3 - 4 = -3 in the root and ends at 17, but only
// x 4 to 12 may show. The green layer is wider still, ending at 27, and must be cut by the same
// ancestor two levels up.
Ref<View> clipped() {
    auto root = makeView({{0, 0}, {16, 4}});
    root->setBackgroundColor(Color{0, 0, 0, 1});
    auto strip = makeView({{4, 0}, {8, 4}});
    strip->setBounds({{3, 0}, {8, 4}});
    strip->setClipsToBounds(true);
    auto content = makeView({{-4, 0}, {20, 4}});
    content->setBackgroundColor(Color{0, 0, 1, 1});
    content->addSublayer(layerWith(solid(2, 2, kGreen), {{0, 1}, {30, 2}}));
    strip->addSubview(content);
    root->addSubview(strip);
    return root;
}

// A view turned a quarter turn, and another turned by an angle that needs
// sampling between pixels, over straight-alpha contents scaled up.
Ref<View> turned() {
    auto root = makeView({{0, 0}, {24, 32}});
    root->setBackgroundColor(Color{0.2, 0.3, 0.4, 1});
    auto quarter = makeView({{0, 0}, {8, 4}});
    quarter->setTransform(AffineTransform::makeRotation(M_PI / 2));
    // The frame is the box around the turned view, so the 8 x 4 view takes 4 x 8 here. It is set
    // after the transform because the same numbers would otherwise describe an unturned view.
    quarter->setFrame({{2, 2}, {4, 8}});
    // Red grows with x and green with y, so a turn the wrong way or a mirrored picture gives
    // different pixels.
    quarter->addSublayer(layerWith(picture(
                                       8, 4,
                                       [](int x, int y) {
                                           return RGBA{std::uint8_t(x * 30), std::uint8_t(y * 60), 9, 255};
                                       },
                                       true),
                                   quarter->bounds()));
    root->addSubview(quarter);
    auto tilted = makeView({{8, 12}, {12, 12}});
    tilted->setTransform(AffineTransform::makeRotation(0.5));
    tilted->setBackgroundColor(Color{1, 1, 0, 0.5});
    // The rows have alphas 80, 160 and 240 while red stays 255, more than a premultiplied pixel
    // could hold; blending must multiply by alpha itself.
    tilted->addSublayer(layerWith(picture(3, 3,
                                          [](int x, int y) {
                                              return RGBA{255, std::uint8_t(x * 120), 0, std::uint8_t(80 + 80 * y)};
                                          }),
                                  {{1, 1}, {10, 7}}));
    root->addSubview(tilted);
    return root;
}

// The 8 x 2 picture goes into three 10 x 10 boxes, at x 1, 13 and 25. Kept in proportion, it fits
// a box at 10 x 2.5 (scale 1.25) and fills one at 40 x 10 (scale 5). Its red and blue halves show
// which part of it ends up where.
Ref<View> gravities() {
    auto root = makeView({{0, 0}, {36, 12}});
    const Picture wide = picture(8, 2, [](int x, int) { return x < 4 ? kRed : kBlue; });
    const Layer::Gravity kinds[] = {Layer::Gravity::Resize, Layer::Gravity::ResizeAspect,
                                    Layer::Gravity::ResizeAspectFill};
    for (int i = 0; i < 3; ++i) root->addSublayer(layerWith(wide, {{1.0 + 12 * i, 1}, {10, 10}}, kinds[i]));
    return root;
}

// Three ways to be translucent under a parent of alpha 0.5: an opaque white fill (0.5 in all), a
// layer of opacity 0.5 (0.25) and a pixel of alpha 128 (about 0.25). They sit side by side without
// overlapping, so fading each one or fading the parent as a group gives the same result. The last
// two points stay empty.
Ref<View> faded() {
    auto root = makeView({{0, 0}, {8, 2}});
    auto parent = makeView({{0, 0}, {8, 2}});
    parent->setAlpha(0.5);
    root->addSubview(parent);
    auto child = makeView({{0, 0}, {2, 2}});
    child->setBackgroundColor(Color{1, 1, 1, 1});
    parent->addSubview(child);
    auto layer = layerWith(solid(1, 1, kWhite), {{2, 0}, {2, 2}});
    layer->setOpacity(0.5);
    parent->addSublayer(layer);
    parent->addSublayer(layerWith(solid(1, 1, RGBA{255, 255, 255, 128}), {{4, 0}, {2, 2}}));
    return root;
}

// A GL view's frame presented as pixels (the fallback where no texture holds
// it): premultiplied, transparent where cleared, over a movie-like layer.
Ref<View> glSurface() {
    auto root = makeView({{0, 0}, {4, 2}});
    auto movie = makeView({{0, 0}, {4, 2}});
    movie->addSublayer(layerWith(solid(4, 2, kGreen, true), movie->bounds()));
    root->addSubview(movie);
    auto glView = makeView({{0, 0}, {4, 2}});
    root->addSubview(glView);
    Ref<GLLayer> gl(GLLayer::layer());
    gl->presentFrame(picture(4, 2, [](int x, int) {
        // In order: clear, opaque red, half-covered red, and red with no coverage. The last tells
        // premultiplied blending from straight: premultiplied, its red is added to the green
        // below; straight, it would vanish.
        const RGBA row[4] = {{0, 0, 0, 0}, kRed, {128, 0, 0, 128}, {255, 0, 0, 0}};
        return row[x];
    }));
    auto surface = make<GLSurfaceLayer>(gl);
    surface->setFrame(glView->bounds());
    glView->addSublayer(surface);
    return root;
}

}  // namespace

// Each scene composed by both compositors gives the same picture: the GPU
// compositor places, clips, samples and blends as the CPU one does.
TEST(GLCompositor, ComposesWhatTheCPUCompositorComposes) {
    // The turns matter for the size too: 16 x 8 points at scale 2, turned clockwise, make a
    // picture of 16 x 32 pixels.
    const Scene scenes[] = {
        {"stacked", options(1), stacked, 1},
        {"stacked at scale 2, turned", options(2, QuarterTurns::Clockwise), stacked, 1},
        {"clipped", options(1), clipped, 0},
        {"clipped at scale 2", options(2, QuarterTurns::HalfTurn), clipped, 0},
        {"turned views", options(1), turned, 3},
        {"turned views, counter-clockwise", options(2, QuarterTurns::CounterClockwise), turned, 3},
        {"gravities", options(1), gravities, 1},
        {"alpha and opacity", options(1), faded, 1},
        {"alpha on a clear picture", options(1, QuarterTurns::None, {0, 0, 0, 0}), faded, 1},
        {"a GL surface over a movie", options(1), glSurface, 1},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        Ref<View> root = scene.build();
        Compositor cpu(scene.options);
        GLCompositor gpu(scene.options);
        const Picture* got = gpu.compose(root.get());
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(agree(cpu.compose(root.get()), *got, scene.tolerance));
    }
    // Without a root, compose still returns a picture, an empty one, and not a null pointer.
    GLCompositor gpu(options(1));
    ASSERT_NE(gpu.compose(nullptr), nullptr);
    EXPECT_TRUE(gpu.compose(nullptr)->empty());
}

// What an opaque element covering the whole picture hides is not drawn, and
// opaque fills are cleared into their boxes rather than shaded: on a
// software GL every full-screen quad costs milliseconds. The picture stays
// the CPU compositor's.
TEST(GLCompositor, LeavesOutWhatIsHiddenAndClearsOpaqueFills) {
    struct Case {
        const char* name;
        std::function<Ref<View>()> build;
        // The expected quadsDrawn() after a single compose, the same for both turns.
        std::uint64_t quads;
    };
    const Case cases[] = {
        {"opaque fills only",
         [] {
             auto root = makeView({{0, 0}, {16, 8}});
             root->setBackgroundColor(Color{1, 0, 0, 1});
             auto half = makeView({{8, 0}, {8, 8}});
             half->setBackgroundColor(Color{0, 0, 1, 1});
             root->addSubview(half);
             return root;
         },
         0},
        {"a movie over the whole screen hides the fills under it",
         [] {
             auto root = makeView({{0, 0}, {16, 8}});
             root->setBackgroundColor(Color{1, 0, 0, 1});
             // Reaches two points past the screen on either side: to hide what is below, an
             // element has to contain the picture, not match its box exactly.
             auto backdrop = makeView({{-2, 0}, {20, 8}});
             backdrop->setBackgroundColor(Color{0, 0, 1, 0.5});
             backdrop->addSublayer(layerWith(solid(4, 2, kGreen, true), backdrop->bounds()));
             root->addSubview(backdrop);
             auto top = makeView({{2, 2}, {4, 4}});
             top->addSublayer(layerWith(solid(1, 1, RGBA{255, 255, 255, 128}), top->bounds()));
             root->addSubview(top);
             return root;
         },
         2},
        {"a half-transparent movie hides nothing",
         [] {
             auto root = makeView({{0, 0}, {16, 8}});
             root->setBackgroundColor(Color{1, 0, 0, 1});
             auto movie = makeView({{0, 0}, {16, 8}});
             // The picture itself is opaque, so it is the view's alpha that must keep it from
             // counting as a cover; the red below shows through, while still being a clear and no
             // quad.
             movie->setAlpha(0.5);
             movie->addSublayer(layerWith(solid(4, 2, kGreen, true), movie->bounds()));
             root->addSubview(movie);
             return root;
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Boxes to clear and the test for full cover are in the turned picture's pixels, so each
        // case also runs with width and height swapped.
        for (QuarterTurns turn : {QuarterTurns::None, QuarterTurns::Clockwise}) {
            Ref<View> root = c.build();
            Compositor cpu(options(2, turn));
            GLCompositor gpu(options(2, turn));
            const Picture* got = gpu.compose(root.get());
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(gpu.quadsDrawn(), c.quads);
            EXPECT_TRUE(agree(cpu.compose(root.get()), *got, 1));
        }
    }
}

// A picture that carries a serial is uploaded once, however often it is
// shown; one without is uploaded at every compose, since it may change in
// place.
TEST(GLCompositor, UploadsAPictureOnlyWhenItChanges) {
    auto root = makeView({{0, 0}, {4, 4}});
    Picture frame = solid(4, 4, kBlue, true);
    // The serial has to be set before layerWith, which takes the picture by value.
    frame.serial = Picture::nextSerial();
    auto movie = layerWith(frame, root->bounds());
    root->addSublayer(movie);
    GLCompositor gpu(options(1));
    for (int i = 0; i < 3; ++i) ASSERT_NE(gpu.compose(root.get()), nullptr);
    EXPECT_EQ(gpu.uploads(), 1u);
    EXPECT_EQ(gpu.compose(root.get())->pixel(1, 1), kBlue);

    Picture next = solid(4, 4, kRed, true);
    next.serial = Picture::nextSerial();
    movie->setContents(next);
    // Same size as the picture before it, so only the new serial tells the compositor that its
    // texture is out of date.
    EXPECT_EQ(gpu.compose(root.get())->pixel(1, 1), kRed);
    EXPECT_EQ(gpu.uploads(), 2u);

    movie->setContents(solid(4, 4, kGreen, true));  // no serial
    ASSERT_NE(gpu.compose(root.get()), nullptr);
    ASSERT_NE(gpu.compose(root.get()), nullptr);
    // Two uploads from before plus one for each of the two composes above. The compose on the next
    // line comes after this count because it would add another.
    EXPECT_EQ(gpu.uploads(), 4u);
    EXPECT_EQ(gpu.compose(root.get())->pixel(1, 1), kGreen);
}

// The engine's frame is drawn from the texture it was drawn into: nothing is
// read back or uploaded, and the picture is the one the CPU compositor makes
// from the frame read back.
TEST(GLCompositor, DrawsTheEnginesFrameFromItsTexture) {
    Ref<GLContext> engine(GLContext::create(GLAPI::GLES2));
    ASSERT_TRUE(engine);
    if (!engine->storesFramesInTextures()) GTEST_SKIP() << "EGL cannot keep frames in textures here";
    GLContextScope current(engine.get());
    ASSERT_TRUE(current);
    Ref<GLLayer> gl(GLLayer::layer());
    // renderbufferStorage below is given the layer and no size, so the bounds come first.
    gl->setBounds(8, 4);
    GLuint framebuffer = 0, renderbuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &renderbuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    ASSERT_TRUE(engine->renderbufferStorage(GL_RENDERBUFFER, gl));
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Transparent, with a half-covered red block in the top left corner
    // (GL's rows count from the bottom).
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 2, 3, 2);
    // Premultiplied: full red at half coverage is 0.5 in both red and alpha. The scissor box
    // limits this clear to 3 x 2 pixels.
    glClearColor(0.5f, 0, 0, 0.5f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    ASSERT_TRUE(engine->presentRenderbuffer(GL_RENDERBUFFER));
    ASSERT_TRUE(gl->frameTexture());

    auto root = makeView({{0, 0}, {8, 4}});
    root->setBackgroundColor(Color{0, 0, 1, 1});
    auto surface = make<GLSurfaceLayer>(gl);
    surface->setFrame(root->bounds());
    root->addSublayer(surface);

    GLCompositor gpu(options(1, QuarterTurns::Clockwise));
    const Picture* got = gpu.compose(root.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(gpu.uploads(), 0u) << "the frame's texture itself";
    auto* kept = dynamic_cast<LastFramePresenter*>(gl->presenter());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->readbackCount(), 0u) << "nothing read back";
    // The CPU compositor needs the frame as pixels and so causes the one readback counted below;
    // it must run after the check that there was none.
    Compositor cpu(options(1, QuarterTurns::Clockwise));
    EXPECT_TRUE(agree(cpu.compose(root.get()), *got, 1));
    EXPECT_EQ(kept->readbackCount(), 1u);
    // The turned picture's top right is the frame's top left: half red over blue.
    const RGBA corner = got->pixel(3, 0);
    // Half of the blue remains under the premultiplied red: 0.5 x 255 = 127.5 in each channel,
    // which may round either way.
    EXPECT_NEAR(corner.r, 128, 1);
    EXPECT_NEAR(corner.b, 128, 1);
    // The frame's bottom right corner after the turn, outside the red block, so the background
    // shows unchanged.
    EXPECT_EQ(got->pixel(0, 7), kBlue);

    glDeleteFramebuffers(1, &framebuffer);
    glDeleteRenderbuffers(1, &renderbuffer);
}

}  // namespace gl_compositor_test_cpp
