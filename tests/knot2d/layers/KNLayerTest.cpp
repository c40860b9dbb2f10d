// Layers on a real director with a GL view on Mesa's headless OpenGL ES:
// touch and accelerometer registration while running, colour and gradient
// corners, multiplexing, and what the colour layers draw.
#include "knot2d/KNLayer.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cmath>
#include <string>
#include <vector>

#include "golden/Golden.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "platform/gles/GLContext.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Window.h"
#include "support/TestSupport.h"

namespace kn_layer_test_cpp {

using platform::Picture;
using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

// Fixture for the tests below. Each test calls runScene before it makes layers, since the view's
// size is what a new layer takes as its own. The window is held by a Ref, while director and view
// are plain pointers that keep nothing alive.
class KNLayerTest : public testing::Test {
protected:
    // The application and the director are shared by the whole process, so both are purged first
    // to keep an earlier test's state out. The cast yields null if the shared director is of
    // another class, and the fatal assertion then skips the test body.
    void SetUp() override {
        platform::Application::purgeSharedApplication();
        KNDirector::purgeSharedDirector();
        director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
        ASSERT_NE(director, nullptr);
    }
    // The director goes first, so that layers still running leave the stage while the window
    // exists. The accelerometer is shared too: a delegate or interval left on it would reach the
    // next test. The window is null if runScene was not called or failed early.
    void TearDown() override {
        KNDirector::purgeSharedDirector();
        platform::Accelerometer* a = platform::Accelerometer::sharedAccelerometer();
        a->setDelegate(nullptr);
        a->setUpdateInterval(0.1);
        if (window) window->removeFromSuperview();
        platform::Application::purgeSharedApplication();
        platform::GLContext::setCurrentContext(nullptr);
    }

    // A running scene in a view of `size` points, shown in a window so that
    // touches reach the dispatcher.
    KNScene* runScene(Size size = {64, 48}) {
        view = KNGLView::viewWithFrame({{0, 0}, size}, platform::kGLColorFormatRGBA8, 0);
        // Callers assert on the returned scene, so a view that cannot be made ends the test here
        // and not at a later null pointer.
        if (!view) return nullptr;
        window = platform::make<platform::Window>([&](platform::Window& o) { return o.initWithFrame({{0, 0}, size}); });
        window->addSubview(view);
        window->makeKeyAndVisible();
        director->setView(view);
        view->layoutIfNeeded();
        director->setProjection(kKNDirectorProjection2D);
        KNScene* scene = KNScene::node();
        // The scene is running from here on, so a layer that a test adds to it starts running
        // within addChild.
        director->runWithScene(scene);
        return scene;
    }
    KNTouchDispatcher* dispatcher() const { return director->touchDispatcher(); }

    // Declared first and therefore destroyed last: the window reference is dropped before the
    // autoreleased objects gathered here are.
    platform::AutoreleasePool pool;
    KNDirectorIOS* director = nullptr;
    KNGLView* view = nullptr;
    Ref<platform::Window> window;
};

// Records what reaches it.
class Recorder : public KNLayer {
public:
    static Recorder* node() { return platform::makeAutoreleased<Recorder>(&Recorder::init); }
    // The base class asserts in this method, so a one-by-one layer needs an override. Returning
    // true claims the touch, and the log then shows the end of the same touch arriving as well.
    bool knTouchBegan(platform::Touch*, platform::Event*) override {
        log.push_back("began");
        return true;
    }
    void knTouchEnded(platform::Touch*, platform::Event*) override { log.push_back("ended"); }
    // The prefix differs from the one-by-one entry, so the log tells which kind of registration
    // delivered the touch.
    void knTouchesBegan(const platform::TouchSet& t, platform::Event*) override {
        log.push_back("set began " + std::to_string(t.size()));
    }
    void accelerometerDidAccelerate(platform::Accelerometer*, const platform::Acceleration& a) override {
        readings.push_back(a);
    }
    std::vector<std::string> log;
    std::vector<platform::Acceleration> readings;
};

// The tolerance is far below one 8-bit step (1 / 255 is about 0.0039), so a channel that is off by
// a single level fails. The last argument names the corner, which the line number alone would not
// give inside a loop.
void expectColor(const knColor4F& c, float r, float g, float b, float a, const char* where) {
    EXPECT_NEAR(c.r, r, 1e-4) << where;
    EXPECT_NEAR(c.g, g, 1e-4) << where;
    EXPECT_NEAR(c.b, b, 1e-4) << where;
    EXPECT_NEAR(c.a, a, 1e-4) << where;
}

}  // namespace

// The anchor is half the size, 480 x 320 giving (240, 160), yet the bounding box starts at (0, 0),
// because the layer ignores its anchor when it is placed.
TEST_F(KNLayerTest, ANewLayerCoversTheWindow) {
    ASSERT_NE(runScene({480, 320}), nullptr);
    KNLayer* layer = KNLayer::node();
    EXPECT_EQ(layer->contentSize(), (Size{480, 320}));
    EXPECT_EQ(layer->anchorPointInPoints(), (Point{240, 160}));
    EXPECT_TRUE(layer->ignoreAnchorPointForPosition());
    EXPECT_EQ(layer->boundingBox(), (platform::Rect{{0, 0}, {480, 320}}));
    EXPECT_FALSE(layer->isTouchEnabled());
    EXPECT_FALSE(layer->isAccelerometerEnabled());
    EXPECT_EQ(layer->touchPriority(), 0);
    EXPECT_EQ(layer->touchMode(), kKNTouchesAllAtOnce);
    EXPECT_TRUE(layer->touchSwallow());
    // The mode is passed as a plain number here and must read back as the named one-by-one mode.
    layer->setTouchMode(5);
    EXPECT_EQ(layer->touchMode(), kKNTouchesOneByOne);
}

TEST_F(KNLayerTest, TouchRegistrationFollowsTheRunningStateAndSettings) {
    KNScene* scene = runScene();
    ASSERT_NE(scene, nullptr);
    Recorder* layer = Recorder::node();

    // Recorded only, until the layer runs.
    layer->setTouchEnabled(true);
    layer->setTouchPriority(7);
    EXPECT_EQ(dispatcher()->findHandler(layer), nullptr);

    scene->addChild(layer);
    // Entering the stage applies what was recorded beforehand: the default all-at-once mode gives
    // a standard handler, and the priority of 7 comes along.
    KNTouchHandler* h = dispatcher()->findHandler(layer);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dynamic_cast<KNStandardTouchHandler*>(h), nullptr);
    EXPECT_EQ(h->priority(), 7);

    window->beginTouch(1, {10, 10});
    window->endTouch(1, {10, 10});
    // The end of the touch leaves no entry, because Recorder overrides just the began form of the
    // set callbacks.
    EXPECT_EQ(layer->log, (std::vector<std::string>{"set began 1"}));
    layer->log.clear();

    // A new setting re-registers the running layer with it.
    layer->setTouchPriority(-3);
    // The handler is looked up again after each setting, since registering anew may replace the
    // handler object; a pointer from before the change must not be relied on.
    ASSERT_NE(dispatcher()->findHandler(layer), nullptr);
    EXPECT_EQ(dispatcher()->findHandler(layer)->priority(), -3);
    layer->setTouchMode(kKNTouchesOneByOne);
    auto* targeted = dynamic_cast<KNTargetedTouchHandler*>(dispatcher()->findHandler(layer));
    ASSERT_NE(targeted, nullptr);
    EXPECT_TRUE(targeted->swallowsTouches());
    layer->setTouchSwallow(false);
    targeted = dynamic_cast<KNTargetedTouchHandler*>(dispatcher()->findHandler(layer));
    ASSERT_NE(targeted, nullptr);
    EXPECT_FALSE(targeted->swallowsTouches());
    EXPECT_EQ(targeted->priority(), -3);
    // Four registrations have happened by now. One targeted entry and no standard one show that
    // each replaced its predecessor; a leftover would deliver the same touch twice.
    EXPECT_EQ(dispatcher()->targetedHandlers().size(), 1u);
    EXPECT_TRUE(dispatcher()->standardHandlers().empty());

    window->beginTouch(2, {20, 20});
    window->endTouch(2, {20, 20});
    EXPECT_EQ(layer->log, (std::vector<std::string>{"began", "ended"}));

    // Switching touch off while running unregisters; on again registers.
    layer->setTouchEnabled(false);
    EXPECT_EQ(dispatcher()->findHandler(layer), nullptr);
    layer->setTouchEnabled(true);
    EXPECT_NE(dispatcher()->findHandler(layer), nullptr);

    // Leaving the scene unregisters, and the dispatcher lets go of the layer.
    Ref<Recorder> keep(layer);
    // The count is compared with less-than because the removal also drops the parent's reference,
    // so the exact difference is not the point. The reference in keep lets the raw pointer be used
    // after the removal.
    const auto before = layer->retainCount();
    layer->removeFromParentAndCleanup(true);
    EXPECT_EQ(dispatcher()->findHandler(layer), nullptr);
    EXPECT_LT(layer->retainCount(), before);
    // A layer that is not running changes only its flag.
    layer->setTouchEnabled(false);
    // Off and then on, so that this second call is a real change whatever the flag was before.
    layer->setTouchEnabled(true);
    EXPECT_EQ(dispatcher()->findHandler(layer), nullptr);
}

// The method is called directly, without a touch or a dispatcher, because the base implementation
// ends in the assertion. A subclass that switches to one-by-one mode therefore has to override it.
TEST_F(KNLayerTest, OneByOneLayersMustAnswerTouchBegan) {
    ASSERT_NE(runScene(), nullptr);
    KNLayer* plain = KNLayer::node();
    EXPECT_EQ(knot_test::assertionReason([&] { plain->knTouchBegan(nullptr, nullptr); }),
              "Layer#knTouchBegan override me");
}

TEST_F(KNLayerTest, TheAccelerometerDelegateIsARunningEnabledLayer) {
    KNScene* scene = runScene();
    ASSERT_NE(scene, nullptr);
    platform::Accelerometer* acc = platform::Accelerometer::sharedAccelerometer();
    Recorder* layer = Recorder::node();

    layer->setAccelerometerEnabled(true);
    EXPECT_EQ(acc->delegate(), nullptr) << "not running yet";
    scene->addChild(layer);
    EXPECT_EQ(acc->delegate(), layer);

    // -1.25 has an exact binary form, so the reading can be compared for equality after its trip
    // through the accelerometer.
    acc->deliver({0.5, -1.25, 0.25, 100.0});
    ASSERT_EQ(layer->readings.size(), 1u);
    EXPECT_EQ(layer->readings[0].y, -1.25);

    layer->setAccelerometerEnabled(false);
    EXPECT_EQ(acc->delegate(), nullptr);
    // Still one reading after a second delivery: switching off gives up the delegate slot, so
    // nothing reaches the layer.
    acc->deliver({0.1, 0.1, 0.1, 200.0});
    EXPECT_EQ(layer->readings.size(), 1u);
    layer->setAccelerometerEnabled(true);
    EXPECT_EQ(acc->delegate(), layer);

    layer->setAccelerometerInterval(0.05f);
    // 0.05f widened to double is not the double 0.05, so the expected value has to start from the
    // same float.
    EXPECT_EQ(acc->updateInterval(), static_cast<double>(0.05f));

    layer->removeFromParentAndCleanup(true);
    EXPECT_EQ(acc->delegate(), nullptr);
    EXPECT_TRUE(layer->isAccelerometerEnabled()) << "the flag outlives the run";

    // A layer still running when the director ends lets go of both inputs.
    Recorder* staying = Recorder::node();
    // The accelerometer has one delegate, so the first layer must have left before this one can be
    // seen taking the slot.
    staying->setAccelerometerEnabled(true);
    staying->setTouchEnabled(true);
    scene->addChild(staying);
    EXPECT_EQ(acc->delegate(), staying);
    // After this call the fixture's director pointer and the scene must not be used. TearDown
    // purges once more through the static function and does not touch the member.
    KNDirector::purgeSharedDirector();
    EXPECT_EQ(acc->delegate(), nullptr);
}

TEST_F(KNLayerTest, ColourLayerCornersFollowSizeColourAndCascade) {
    ASSERT_NE(runScene(), nullptr);
    KNLayerColor* layer = KNLayerColor::layerWithColor({255, 0, 0, 128}, 100, 50);
    ASSERT_NE(layer, nullptr);
    const knVertex2F* v = layer->squareVertices();
    // Corner order: bottom left, bottom right, top left, top right. The later checks lean on it:
    // index 3 is the corner at (width, height), 0 and 2 are the left edge, 1 and 3 the right.
    const float expected[4][2] = {{0, 0}, {100, 0}, {0, 50}, {100, 50}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v[i].x, expected[i][0]);
        EXPECT_EQ(v[i].y, expected[i][1]);
        expectColor(layer->squareColors()[i], 1, 0, 0, 128 / 255.f, "corner");
    }
    // Red stays at 1 in the corners and is not scaled by the alpha of 128 / 255; this blend
    // function applies the alpha when drawing.
    EXPECT_EQ(layer->blendFunc(), (knBlendFunc{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}));
    // Just the width changes: corner 3 moves from (100, 50) to (30, 50).
    layer->changeWidth(30);
    EXPECT_EQ(layer->squareVertices()[3].x, 30);
    EXPECT_EQ(layer->squareVertices()[3].y, 50);
    EXPECT_EQ(layer->contentSize(), (Size{30, 50}));

    // The default is transparent black over the window.
    KNLayerColor* plain = KNLayerColor::node();
    EXPECT_EQ(plain->contentSize(), (Size{64, 48}));
    expectColor(plain->squareColors()[3], 0, 0, 0, 0, "default");

    // A cascading parent's colour and opacity reach the corners at once.
    KNLayerRGBA* parent = KNLayerRGBA::node();
    parent->setCascadeOpacityEnabled(true);
    parent->setCascadeColorEnabled(true);
    KNLayerColor* child = KNLayerColor::layerWithColor({200, 100, 50, 255}, 10, 10);
    child->setCascadeOpacityEnabled(true);
    child->setCascadeColorEnabled(true);
    parent->addChild(child);
    parent->setOpacity(102);
    parent->setColor({255, 128, 0});
    EXPECT_EQ(child->displayedOpacity(), 102);
    const knColor3B shown = child->displayedColor();
    // Each channel is child times parent over 255, cut to a whole number: 200 * 255 / 255 = 200,
    // 100 * 128 / 255 = 50.2 giving 50, and 50 * 0 = 0. The opacity is 255 * 102 / 255 = 102.
    EXPECT_EQ(shown, (knColor3B{200, 50, 0}));
    for (int i = 0; i < 4; ++i)
        expectColor(child->squareColors()[i], 200 / 255.f, 50 / 255.f, 0, 102 / 255.f, "cascaded");
}

TEST_F(KNLayerTest, GradientCornersBlendAlongTheVector) {
    ASSERT_NE(runScene(), nullptr);
    const knColor4B red{255, 0, 0, 255}, blue{0, 0, 255, 128};

    // Compressed along +x: start colour on the left edge, end colour on the right.
    KNLayerGradient* g = KNLayerGradient::layerWithColor(red, blue, {1, 0});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->startColor(), (knColor3B{255, 0, 0}));
    EXPECT_EQ(g->endOpacity(), 128);
    expectColor(g->squareColors()[0], 1, 0, 0, 1, "left bottom");
    expectColor(g->squareColors()[2], 1, 0, 0, 1, "left top");
    expectColor(g->squareColors()[1], 0, 0, 1, 128 / 255.f, "right bottom");
    expectColor(g->squareColors()[3], 0, 0, 1, 128 / 255.f, "right top");

    // The layer's opacity scales both ends.
    g->setOpacity(51);
    // 51 / 255 is 0.2. The opaque start becomes 0.2, and the end, already at 128 / 255, becomes
    // about 0.1. The colours themselves do not change.
    expectColor(g->squareColors()[0], 1, 0, 0, 0.2f, "faded start");
    expectColor(g->squareColors()[1], 0, 0, 1, 0.2f * 128 / 255.f, "faded end");

    // Default vector (0, -1) without compression: the top corners are mostly
    // the start colour, the bottom ones mostly the end colour.
    KNLayerGradient* d = KNLayerGradient::layerWithColor({255, 255, 255, 255}, {0, 0, 0, 255});
    d->setCompressedInterpolation(false);
    // With white as start and black as end, a channel's value is the start colour's share. At the
    // top that is (1.414 + 1) / 2.828, about 0.854, which leaves about 0.146 at the bottom.
    const float top = (std::sqrt(2.f) + 1) / (2 * std::sqrt(2.f));
    expectColor(d->squareColors()[2], top, top, top, 1, "top");
    expectColor(d->squareColors()[0], 1 - top, 1 - top, 1 - top, 1, "bottom");
    EXPECT_NEAR(top, 0.854, 1e-3);

    // No direction: the plain start colour at the layer's opacity; the end
    // opacities play no part.
    d->setVector({0, 0});
    // A start opacity of 10 would show if it still counted: the alpha would be near 0.02, not 128
    // / 255, about 0.5.
    d->setStartOpacity(10);
    d->setOpacity(128);
    for (int i = 0; i < 4; ++i) expectColor(d->squareColors()[i], 1, 1, 1, 128 / 255.f, "zero vector");
}

TEST_F(KNLayerTest, MultiplexShowsOneLayerAndReleasedSlotsStayEmpty) {
    ASSERT_NE(runScene(), nullptr);
    // A weak reference declared outside the block, so it can be asked about the layer after the
    // block's owners are gone.
    platform::WeakRef<KNLayer> second;
    {
        // Holds the autoreleased layers until the block ends. The multiplex layer is declared
        // later, so it is let go first and the pool drains after it.
        platform::AutoreleasePool inner;
        KNLayer* a = KNLayer::node();
        KNLayer* b = KNLayer::node();
        KNLayer* c = KNLayer::node();
        second = b;
        Ref<KNLayerMultiplex> m(KNLayerMultiplex::layerWithLayers({a, b, c, nullptr, KNLayer::node()}));
        ASSERT_EQ(m->layers().size(), 3u) << "the list ends at the first null";
        // All three layers are held in slots, but just the shown one is a child.
        ASSERT_EQ(m->children()->count(), 1u);
        EXPECT_EQ(a->parent(), m.get());

        // Switching cleans the hidden layer up: its actions stop.
        a->runAction(KNActionInterval::actionWithDuration(10));
        m->switchTo(1);
        EXPECT_EQ(a->parent(), nullptr);
        EXPECT_EQ(b->parent(), m.get());
        // Nothing steps actions in this test, so the ten-second action cannot have run out; the
        // clean-up in the switch removed it.
        EXPECT_EQ(a->numberOfRunningActions(), 0u);
        EXPECT_EQ(m->enabledLayer(), 1u);

        // Index 3 is one past the last of the three slots, 0 to 2.
        EXPECT_EQ(knot_test::assertionReason([&] { m->switchTo(3); }),
                  "Invalid index in MultiplexLayer switchTo message");

        // Dropping the shown layer empties its slot for good.
        m->switchToAndReleaseMe(2);
        // The slot is set to null and not erased, so the other layers keep their indices: the
        // first is still 0 and the third still 2.
        EXPECT_EQ(m->layers()[1], nullptr);
        EXPECT_EQ(c->parent(), m.get());
        // An emptied slot is refused with the same message as an index out of range.
        EXPECT_EQ(knot_test::assertionReason([&] { m->switchTo(1); }),
                  "Invalid index in MultiplexLayer switchTo message");
        EXPECT_EQ(knot_test::assertionReason([&] { m->switchToAndReleaseMe(2); }),
                  "Invalid index in MultiplexLayer switchTo message")
            << "the shown layer cannot replace itself";
        EXPECT_EQ(m->enabledLayer(), 2u);
        ASSERT_EQ(m->children()->count(), 1u) << "a refused switch changes nothing";
        EXPECT_EQ(m->children()->objectAtIndex(0), c);
        m->switchTo(0);
        EXPECT_EQ(a->parent(), m.get());
    }
    EXPECT_FALSE(second) << "the released layer is gone";

    // An empty list shows nothing and has nothing to switch to.
    KNLayerMultiplex* empty = KNLayerMultiplex::layerWithArray({});
    ASSERT_NE(empty, nullptr);
    // With no child ever added the children array itself is null, so its count must not be asked
    // for here.
    EXPECT_EQ(empty->children(), nullptr);
    EXPECT_EQ(knot_test::assertionReason([&] { empty->switchTo(0); }),
              "Invalid index in MultiplexLayer switchTo message");
}

TEST_F(KNLayerTest, ColourAndGradientLayersDrawWithTheirOpacity) {
    KNScene* scene = runScene({64, 48});
    ASSERT_NE(scene, nullptr);
    glClearColor(0, 0, 0, 1);

    // An opaque dark-blue backdrop, a half-transparent red square, a
    // horizontal yellow-to-green gradient at reduced opacity and a vertical
    // white-to-transparent one.
    scene->addChild(KNLayerColor::layerWithColor({20, 30, 90, 255}));
    KNLayerColor* red = KNLayerColor::layerWithColor({255, 0, 0, 255}, 24, 20);
    red->setPosition({4, 4});
    red->setOpacity(128);
    scene->addChild(red);
    KNLayerGradient* across = KNLayerGradient::layerWithColor({255, 255, 0, 255}, {0, 255, 0, 255}, {1, 0});
    across->changeWidth(36, 16);
    across->setPosition({20, 16});
    across->setOpacity(192);
    scene->addChild(across);
    KNLayerGradient* down = KNLayerGradient::layerWithColor({255, 255, 255, 255}, {255, 255, 255, 0});
    down->changeWidth(12, 40);
    down->setPosition({48, 4});
    scene->addChild(down);

    director->drawScene();
    const Picture* frame = view->layer()->lastFrame();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->width, 64);

    // Spot checks (row 0 is the top; GL y is up): the red square over the
    // backdrop at half strength.
    const Picture::RGBA inRed = frame->pixel(10, 47 - 10);
    // GL y = 10 is row 47 - 10 = 37 of the 48 rows. Half-strength red gives 255 * 128 / 255 + 20 *
    // 127 / 255, about 138, and the blue beneath keeps 90 * 127 / 255, about 45.
    EXPECT_NEAR(inRed.r, 128 + 10, 3);
    EXPECT_NEAR(inRed.b, 45, 3);
    const Picture::RGBA backdrop = frame->pixel(2, 2);
    // Row 2 is GL y = 45, above the red square and left of both gradients, so the opaque backdrop
    // shows alone and is compared exactly.
    EXPECT_EQ(backdrop, (Picture::RGBA{20, 30, 90, 255}));
    // The gradient's left edge is nearly yellow, its right edge nearly green.
    const Picture::RGBA gl = frame->pixel(21, 47 - 24), gr = frame->pixel(47, 47 - 24);
    // Both samples lie at GL y = 24, the first row above the red square, and x = 47 is the last
    // column before the vertical gradient. Blended at 192 / 255 over the backdrop, red is about
    // 189 on the left and 50 on the right, and green is about 199 on the right.
    EXPECT_GT(gl.r, 150);
    EXPECT_LT(gr.r, 80);
    EXPECT_GT(gr.g, 180);
    // The vertical fade is bright at its top and barely there at its bottom.
    EXPECT_GT(frame->pixel(54, 47 - 42).r, 200);
    // The gradient covers y 4 to 44, so at y = 5 white has an alpha near 0.04 and red is about 29,
    // mostly the backdrop's 20. Near the top, at y = 42, it is about 246.
    EXPECT_LT(frame->pixel(54, 47 - 5).r, 60);

    EXPECT_TRUE(knot_test::matchesGolden(*frame, "layer_colors_gradients"));
}

}  // namespace kn_layer_test_cpp
