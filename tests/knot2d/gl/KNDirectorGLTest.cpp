// The director drawing real frames through a GL view on Mesa's headless
// OpenGL ES, read back from the layer's presenter.
#include "knot2d/KNDirector.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cmath>
#include <vector>

#include "golden/Golden.h"
#include "knot2d/KNLabelAtlas.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/device/KNES2Renderer.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/knFPSImages.h"
#include "mxmath/mxmath.h"
#include "platform/foundation/Log.h"
#include "platform/gles/GLContext.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Window.h"

namespace kn_director_gl_test_cpp {

using platform::Picture;
using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

// Gives each test a fresh shared director and purges it again afterwards, so views, scenes and
// labels do not pass from one test to the next.
class KNDirectorGLTest : public testing::Test {
protected:
    void SetUp() override {
        KNDirector::purgeSharedDirector();
        // The tests use members of the iOS director, so the shared instance must be of that type;
        // otherwise the assertion keeps the test body from running.
        director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
        ASSERT_NE(director, nullptr);
    }
    void TearDown() override {
        // The director goes first, while the GL context may still be needed to release its
        // objects; then the context is made not current.
        KNDirector::purgeSharedDirector();
        platform::GLContext::setCurrentContext(nullptr);
    }

    // A view given to the director and laid out, as the application does.
    KNGLView* makeView(Size size, const std::string& format = platform::kGLColorFormatRGBA8, GLenum depth = 0) {
        KNGLView* view = KNGLView::viewWithFrame({{0, 0}, size}, format, depth);
        // Null is passed on so that the ASSERT_NE in the calling test reports it.
        if (!view) return nullptr;
        // The director receives the view before it is laid out; the tests then expect both the
        // director's window size and the view's surface size to be in place.
        director->setView(view);
        view->layoutIfNeeded();
        return view;
    }
    void runFrames(int count) {
        // Each step stands for one display refresh, which draws a frame while the director is
        // animating.
        for (int i = 0; i < count; ++i) platform::Display::main().step();
    }
    const Picture& presented(KNGLView* view) {
        // The function returns a reference, so a missing frame needs an object that outlives the
        // call. EXPECT is used because the ASSERT macros need a function that returns void.
        static const Picture none;
        const Picture* frame = view->layer()->lastFrame();
        EXPECT_NE(frame, nullptr) << "no frame was presented";
        return frame ? *frame : none;
    }

    // A member, so it is created before SetUp and destroyed after TearDown; autoreleased views and
    // scenes stay alive for the whole test.
    platform::AutoreleasePool pool;
    KNDirectorIOS* director = nullptr;
};

TEST_F(KNDirectorGLTest, AnEmptySceneClearsToTheClearColour) {
    KNGLView* view = makeView({64, 48});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(director->winSize(), (Size{64, 48}));
    EXPECT_EQ(view->surfaceSize(), (Size{64, 48}));
    director->setProjection(kKNDirectorProjection2D);
    // The clear colour belongs to the current GL context, so it is set after makeView has created
    // one.
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    director->runWithScene(KNScene::node());
    director->startAnimation();
    runFrames(3);

    auto* presenter = dynamic_cast<platform::LastFramePresenter*>(view->layer()->presenter());
    ASSERT_NE(presenter, nullptr);
    EXPECT_EQ(presenter->presentCount(), 4u) << "the first frame of runWithScene and three display frames";
    EXPECT_EQ(director->totalFrames(), 4u);
    const Picture& frame = presented(view);
    ASSERT_EQ(frame.width, 64);
    ASSERT_EQ(frame.height, 48);
    // Two opposite corners and the middle. On a scale of 255, 0.25 is 63.75, 0.5 is 127.5 and 0.75
    // is 191.25; the tolerance of 1 allows for rounding either way.
    for (auto [x, y] : {std::pair{0, 0}, {63, 47}, {32, 24}}) {
        const Picture::RGBA p = frame.pixel(x, y);
        EXPECT_NEAR(p.r, 64, 1);
        EXPECT_NEAR(p.g, 128, 1);
        EXPECT_NEAR(p.b, 191, 1);
        EXPECT_EQ(p.a, 255);
    }
    EXPECT_TRUE(frame.opaque);
}

TEST_F(KNDirectorGLTest, TheTransparentClearReadsBackTransparent) {
    KNGLView* view = makeView({32, 32});
    ASSERT_NE(view, nullptr);
    // Set before the first frame is drawn, because the presented picture is expected to carry the
    // flag along with its alpha of 0.
    view->setOpaque(false);  // as the game does, so the clips beneath show through
    director->setProjection(kKNDirectorProjection2D);
    glClearColor(0, 0, 0, 0);
    director->runWithScene(KNScene::node());
    director->startAnimation();
    runFrames(2);
    const Picture& frame = presented(view);
    ASSERT_FALSE(frame.empty());
    EXPECT_FALSE(frame.opaque);
    for (auto [x, y] : {std::pair{0, 0}, {31, 31}, {16, 5}}) EXPECT_EQ(frame.pixel(x, y), (Picture::RGBA{0, 0, 0, 0}));
}

TEST_F(KNDirectorGLTest, PointConversionRoundTripsUnderBothProjections) {
    KNGLView* view = makeView({480, 320});
    ASSERT_NE(view, nullptr);
    for (std::int32_t projection : {kKNDirectorProjection2D, kKNDirectorProjection3D}) {
        SCOPED_TRACE(projection);
        director->setProjection(projection);
        // The 3D path un-projects at a depth near the far plane in single
        // precision, which costs a fraction of a point.
        const double tolerance = projection == kKNDirectorProjection2D ? 1e-3 : 0.5;
        struct Case {
            Point ui, gl;
        };
        // UI points count down from the top and GL points up from the bottom, so y becomes 320 -
        // y: 20 turns into 300, while x stays.
        const Case cases[] = {
            {{0, 0}, {0, 320}}, {{480, 320}, {480, 0}}, {{240, 160}, {240, 160}}, {{100, 20}, {100, 300}}};
        for (const Case& c : cases) {
            const Point gl = director->convertToGL(c.ui);
            EXPECT_NEAR(gl.x, c.gl.x, tolerance);
            EXPECT_NEAR(gl.y, c.gl.y, tolerance);
            // Converts the computed point and not the expected one, so the errors of both
            // directions together must stay within the tolerance.
            const Point back = director->convertToUI(gl);
            EXPECT_NEAR(back.x, c.ui.x, tolerance);
            EXPECT_NEAR(back.y, c.ui.y, tolerance);
        }
    }
}

TEST_F(KNDirectorGLTest, ContentScaleTwoDoublesTheStorageAndKeepsPoints) {
    KNGLView* view = makeView({60, 40});
    ASSERT_NE(view, nullptr);
    platform::DeviceProfile saved = platform::Device::currentProfile();
    // The retina switch is tried under a profile whose screen supports it; the saved copy is put
    // back at the end.
    ASSERT_TRUE(platform::Device::setCurrentProfile("ipad-retina"));
    EXPECT_TRUE(director->enableRetinaDisplay(true));
    EXPECT_TRUE(director->enableRetinaDisplay(true)) << "already on";
    // The new scale reaches the storage through a layout: 60 x 40 points at scale 2 need 120 x 80
    // pixels, while winSize stays in points.
    view->layoutIfNeeded();
    EXPECT_EQ(view->contentScaleFactor(), 2.0);
    EXPECT_EQ(view->surfaceSize(), (Size{120, 80}));
    EXPECT_EQ(director->winSize(), (Size{60, 40}));
    EXPECT_EQ(director->winSizeInPixels(), (Size{120, 80}));
    director->setProjection(kKNDirectorProjection2D);
    const Point gl = director->convertToGL({60, 40});
    EXPECT_NEAR(gl.x, 60, 1e-3) << "node coordinates stay in points";
    EXPECT_NEAR(gl.y, 0, 1e-3);
    director->runWithScene(KNScene::node());
    EXPECT_EQ(presented(view).width, 120);
    // The content scale is a global, so it must be back at 1 before other tests run.
    EXPECT_TRUE(director->enableRetinaDisplay(false));
    EXPECT_EQ(knContentScaleFactor, 1.0f);
    platform::Device::setCurrentProfile(saved);
}

TEST_F(KNDirectorGLTest, RendererBuffersFollowTheDepthFormat) {
    struct Case {
        GLenum depth;
        bool stencil;
    };
    // No depth buffer, depth alone, and depth packed with stencil.
    for (const Case c : {Case{0, false}, Case{kKNDepthFormat16, false}, Case{kKNDepthFormat24Stencil8, true}}) {
        SCOPED_TRACE(c.depth);
        KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {16, 8}}, platform::kGLColorFormatRGBA8, c.depth);
        ASSERT_NE(view, nullptr);
        view->layoutIfNeeded();
        KNES2Renderer* renderer = view->renderer();
        // This view is not handed to the director, so its context is made current here; the GL
        // queries below would otherwise ask another context or none.
        ASSERT_TRUE(platform::GLContext::setCurrentContext(renderer->context()));
        EXPECT_EQ(renderer->depthBuffer() != 0, c.depth != 0);
        // Repeated layouts reallocate the storage and keep the framebuffer whole.
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(renderer->resizeFromLayer(view->layer()));
            EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        }
        // Both start at 0, so without a depth buffer the name still equals depthBuffer() even if
        // the query writes nothing.
        GLint type = 0, name = 0;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        EXPECT_EQ(static_cast<GLuint>(name), renderer->depthBuffer());
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
        // A stencil attachment must exist exactly for the packed format, the one case marked true.
        EXPECT_EQ(type == GL_RENDERBUFFER, c.stencil);
        EXPECT_EQ(renderer->backingSize(), (Size{16, 8}));
        EXPECT_EQ(renderer->description().find("size = 16x8") != std::string::npos, true);
    }
    EXPECT_EQ(KNGLView::convertPixelFormat(platform::kGLColorFormatRGB565), kKNPixelFormatRGB565);
    EXPECT_EQ(KNGLView::convertPixelFormat(platform::kGLColorFormatRGBA8), kKNPixelFormatRGBA8);
    // A name that is not recognised falls back to RGBA8.
    EXPECT_EQ(KNGLView::convertPixelFormat("anything"), kKNPixelFormatRGBA8);
}

TEST_F(KNDirectorGLTest, MultisamplingIsClampedAndResolvedOrReportedOff) {
    // The 4096 samples are a deliberately excessive request, so that clamping to the driver's
    // maximum can be seen.
    KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {20, 10}}, platform::kGLColorFormatRGBA8,
                                             kKNDepthFormat24Stencil8, false, nullptr, true, 4096);
    ASSERT_NE(view, nullptr);
    director->setView(view);
    view->layoutIfNeeded();
    KNES2Renderer* renderer = view->renderer();
    // Whether multisampling is available depends on the driver. Without it, the renderer must hold
    // no multisample framebuffer and the view must report it off too.
    if (!renderer->multiSampling()) {
        EXPECT_EQ(renderer->msaaFrameBuffer(), 0u);
        EXPECT_FALSE(view->multiSampling());
    } else {
        GLint maxSamples = 0;
        glGetIntegerv(0x8D57 /* GL_MAX_SAMPLES */, &maxSamples);
        EXPECT_EQ(renderer->samplesToUse(), static_cast<unsigned>(maxSamples)) << "clamped to the maximum";
        EXPECT_NE(renderer->msaaColorBuffer(), 0u);
    }
    director->setProjection(kKNDirectorProjection2D);
    glClearColor(1, 0, 0, 1);
    director->runWithScene(KNScene::node());
    // Checked in both cases: with multisampling the samples have to be resolved into the layer's
    // buffer first. No animation is started; the frame read here is the one drawn by runWithScene.
    EXPECT_EQ(presented(view).pixel(10, 5), (Picture::RGBA{255, 0, 0, 255})) << "the frame reaches the layer";
}

TEST_F(KNDirectorGLTest, TheViewHandsItsTouchesToTheDispatcher) {
    // Records where touches begin, in GL points. The other touch callbacks are not overridden, so
    // a tap adds one point however it ends.
    class Tapped : public platform::Object, public KNTouchAllAtOnceDelegate {
    public:
        void knTouchesBegan(const platform::TouchSet& touches, platform::Event*) override {
            // A local class has no access to the fixture's director, so the shared one is looked
            // up.
            auto* director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
            for (platform::Touch* t : touches) points.push_back(director->convertTouchToGL(t));
        }
        std::vector<Point> points;
    };
    // The application is shared as well and is purged before the window is made and again at the
    // end, so windows do not carry over.
    platform::Application::purgeSharedApplication();
    auto window = platform::make<platform::Window>([&](platform::Window& o) {
        return o.initWithFrame({{0, 0}, {100, 50}});
    });
    KNGLView* view = makeView({100, 50});
    ASSERT_NE(view, nullptr);
    // The test never sets this delegate itself; handing the view to the director did.
    EXPECT_EQ(view->touchDelegate(), director->touchDispatcher());
    director->setProjection(kKNDirectorProjection2D);
    window->addSubview(view);
    EXPECT_FALSE(director->isAnimating());
    window->makeKeyAndVisible();
    EXPECT_TRUE(director->isAnimating()) << "the view appearing starts the frame loop";
    auto tapped = platform::make<Tapped>();
    director->touchDispatcher()->addStandardDelegate(tapped, 0);
    window->beginTouch(1, {10, 5});
    window->endTouch(1, {10, 5});
    ASSERT_EQ(tapped->points.size(), 1u);
    // The view is 50 points high, so a touch 5 below the top lies 50 - 5 = 45 above the bottom.
    EXPECT_NEAR(tapped->points[0].x, 10, 1e-3);
    EXPECT_NEAR(tapped->points[0].y, 45, 1e-3) << "GL points have their origin at the bottom";

    view->setTouchDelegate(nullptr);
    window->beginTouch(2, {10, 5});
    window->endTouch(2, {10, 5});
    EXPECT_EQ(tapped->points.size(), 1u) << "without a delegate touches are dropped";
    director->touchDispatcher()->removeAllDelegates();
    view->removeFromSuperview();
    EXPECT_FALSE(director->isAnimating()) << "the view disappearing stops it";
    platform::Application::purgeSharedApplication();
}

TEST_F(KNDirectorGLTest, EndDropsTheViewAndTheDirectorCanStartAgain) {
    KNGLView* view = makeView({16, 16});
    ASSERT_NE(view, nullptr);
    director->runWithScene(KNScene::node());
    director->startAnimation();
    // Called while a scene is running and the frame loop is active, so both have to be stopped
    // along with dropping the view.
    director->end();
    EXPECT_EQ(director->view(), nullptr);
    EXPECT_FALSE(director->isAnimating());
    // A different size from the first view, and projection and clear colour are set anew, since
    // the new view starts without those settings.
    KNGLView* again = makeView({8, 8});
    ASSERT_NE(again, nullptr);
    director->setProjection(kKNDirectorProjection2D);
    glClearColor(0, 1, 0, 1);
    director->runWithScene(KNScene::node());
    EXPECT_EQ(presented(again).pixel(4, 4), (Picture::RGBA{0, 255, 0, 255}));
}

TEST_F(KNDirectorGLTest, StatisticsLabelsOverTheDigitSheet) {
    // An unusual default is chosen on purpose: making the view builds the labels, which need
    // another format for their sheet, and the check below shows that this default survives.
    KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGB565);
    KNGLView* view = makeView({96, 72});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(KNTexture2D::defaultAlphaPixelFormat(), kKNTexture2DPixelFormat_RGB565) << "put back";
    // The default is shared by all textures, so it is set to RGBA8888 for whatever runs next.
    KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGBA8888);

    KNTexture2D* sheet = KNTextureCache::sharedTextureCache()->textureForKey(kKNFPSImagesKey);
    ASSERT_NE(sheet, nullptr);
    // Neither the RGB565 set above nor RGBA8888, so the sheet was made with a format of its own.
    EXPECT_EQ(sheet->pixelFormat(), kKNTexture2DPixelFormat_RGBA4444);
    EXPECT_EQ(sheet->pixelsWide(), 256u);
    struct Case {
        KNLabelAtlas* label;
        const char* text;
        Point at;
    };
    // The three labels share one sheet and are stacked upwards in steps of 17 points. The sheet's
    // map starts at '.', so '0' is two cells further on, after '/'.
    for (Case c : {Case{director->FPSLabel(), "00.0", {0, 0}},
                   {director->SPFLabel(), "0.000", {0, 17}},
                   {director->drawsLabel(), "000", {0, 34}}}) {
        ASSERT_NE(c.label, nullptr) << c.text;
        EXPECT_EQ(c.label->string(), c.text);
        EXPECT_EQ(c.label->position(), c.at) << c.text;
        EXPECT_EQ(c.label->texture(), sheet);
        EXPECT_EQ(c.label->itemWidth(), 12u);
        EXPECT_EQ(c.label->itemHeight(), 32u);
        EXPECT_EQ(c.label->mapStartChar(), static_cast<std::uint64_t>('.'));
    }

    // Made again, over a fresh sheet.
    platform::Ref<KNLabelAtlas> old = director->FPSLabel();
    director->createStatsLabel();
    // old still owns the previous label, so the new one cannot reuse its address and make this
    // comparison fail by chance.
    EXPECT_NE(director->FPSLabel(), old.get());
    EXPECT_NE(KNTextureCache::sharedTextureCache()->textureForKey(kKNFPSImagesKey), nullptr);

    director->end();
    EXPECT_EQ(director->FPSLabel(), nullptr);
    EXPECT_EQ(director->SPFLabel(), nullptr);
    EXPECT_EQ(director->drawsLabel(), nullptr);
}

TEST_F(KNDirectorGLTest, TheDigitSheetSuitsTheDevice) {
    const platform::DeviceProfile previous = platform::Device::currentProfile();
    struct Case {
        const char* profile;
        float scale;
        const std::uint8_t* sheet;
        std::uint64_t length;
    };
    // The two larger sheets have the same length, so the pointer is what tells tablet from phone.
    // At scale 1 both kinds of device get the standard sheet.
    for (Case c : {Case{"ipad", 1, knFPSImages(), 6953},
                   {"ipad-retina", 2, knFPSImagesIPadHD(), 23443},
                   {"iphone-retina", 2, knFPSImagesHD(), 23443},
                   {"iphone-4inch", 2, knFPSImagesHD(), 23443},
                   {"iphone", 1, knFPSImages(), 6953}}) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        knContentScaleFactor = c.scale;
        const std::uint8_t* data = nullptr;
        std::uint64_t length = 0;
        director->getFPSImageData(&data, &length);
        knContentScaleFactor = 1.0f;
        EXPECT_EQ(data, c.sheet) << c.profile;
        EXPECT_EQ(length, c.length) << c.profile;
        // The qualified name skips the override and calls the base version; the scale is already
        // back at 1.
        director->KNDirector::getFPSImageData(&data, &length);
        EXPECT_EQ(data, knFPSImages()) << "the base director always has the standard sheet";
    }
    platform::Device::setCurrentProfile(previous);
}

// Frames at exact times, so the rate and the draw count are the same at
// every run; only the seconds per frame come from the wall clock, and the
// picture is taken with a fixed text in that label.
TEST_F(KNDirectorGLTest, TheStatisticsDisplayInAFrame) {
    KNGLView* view = makeView({96, 72});
    ASSERT_NE(view, nullptr);
    director->setProjection(kKNDirectorProjection2D);
    // Switched on before runWithScene, so that scene's first frame is already counted in the
    // statistics.
    director->setDisplayStats(true);
    KNScene* scene = KNScene::node();
    scene->addChild(KNLayerColor::layerWithColor({30, 50, 90, 255}));
    scene->addChild(KNLayerColor::layerWithColor({90, 30, 50, 255}, 40, 20));
    director->runWithScene(scene);
    director->startAnimation();
    double t = 1000.0;
    platform::Display::main().stepTo(t);
    // Five steps add up to 5/60 s, about 0.083 s, which is still short of the 0.1 s after which
    // the labels are refreshed.
    for (int i = 0; i < 5; ++i) platform::Display::main().stepTo(t += 1.0 / 60);
    EXPECT_EQ(director->FPSLabel()->string(), "00.0") << "nothing shown before 0.1 s has passed";
    EXPECT_EQ(director->drawsLabel()->string(), "000");
    // Six steps would be 0.1 s, right at the limit where rounding decides; the seventh brings the
    // total to about 0.117 s.
    for (int i = 0; i < 2; ++i) platform::Display::main().stepTo(t += 1.0 / 60);
    // Seven steps of 1/60 s passed 0.1 s; nine frames were counted: the one
    // of runWithScene and the link's first, both with a step of 0, and seven.
    EXPECT_EQ(director->FPSLabel()->string(), platform::format("%.1f", 9 / (7 / 60.0)));
    EXPECT_EQ(director->drawsLabel()->string(), "   2") << "the two colour layers";
    // The value depends on the wall clock, so just its width is checked: five characters, as in
    // "0.016".
    EXPECT_EQ(director->SPFLabel()->string().size(), 5u);

    // Set right after a refresh. The next step adds 1/60 s, far less than 0.1 s, so the fixed text
    // is still there when the picture is taken.
    director->SPFLabel()->setString("0.016");
    platform::Display::main().stepTo(t += 1.0 / 60);
    const Picture& frame = presented(view);
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "director_statistics"));
}

}  // namespace

}  // namespace kn_director_gl_test_cpp
