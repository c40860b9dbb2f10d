// The splash screen on the virtual clock: its layout per device class, the
// balloon's flight and drift, the stripes' scroll, the tap that pops the
// balloon and hands over to the inflation scene, touches elsewhere, the lock
// bar's events, and pictures with the lock bar empty, half-filled and full.
#include <gtest/gtest.h>

#include <cmath>

#include "PlayTestSupport.h"
#include "game/InflationScene.h"
#include "game/Sound.h"
#include "game/utilities/KNMenuItemImageKnotterbeast.h"
#include "game/utilities/KNParticleSystemQuad_Knotterbeast.h"
#include "golden/Golden.h"
#include "knot2d/KNMenu.h"
#include "parents/AMProgressView.h"
#include "parents/ZOLKParentViewController.h"
#include "platform/ui/Device.h"
#include "support/TestSupport.h"

namespace splash_scene_test_cpp {

using platform::Point;

namespace {

// Counts the ends of a sound it is the delegate of.
class SoundEnds : public platform::Object {
public:
    void ended() { ++count; }
    int count = 0;
};

class SplashSceneTest : public play_test::PlayTest {
protected:
    static void expectAt(KNNode* node, Point p) {
        ASSERT_NE(node, nullptr);
        EXPECT_NEAR(node->position().x, p.x, 1e-6);
        EXPECT_NEAR(node->position().y, p.y, 1e-6);
    }
    // The balloon's tap area: the menu on the balloon, once it has arrived.
    static KNMenu* balloonMenu() {
        KNSprite* balloon = splash()->balloonSprite();
        if (!balloon || !balloon->children()) return nullptr;
        for (std::uint64_t i = 0; i < balloon->children()->count(); ++i)
            if (auto* menu = dynamic_cast<KNMenu*>(balloon->children()->objectAtIndex(i))) return menu;
        return nullptr;
    }
    int particleSystems() const {
        int n = 0;
        KNArray* children = splash()->children();
        for (std::uint64_t i = 0; i < children->count(); ++i)
            n += dynamic_cast<KNParticleSystemQuad_Knotterbeast*>(children->objectAtIndex(i)) != nullptr;
        return n;
    }
    void openLockPanel() {
        ZOLKLockBar* bar = splash()->lockBar();
        const Point tab = windowCentreOf(bar->lockButton());
        shell->window()->beginTouch(9, tab);
        shell->window()->endTouch(9, tab);
        advance(1.2);
        ASSERT_TRUE(bar->progressVisible());
    }
};

TEST_F(SplashSceneTest, LayoutPerDeviceClass) {
    struct Case {
        const char* profile;
        Point centre, logo, balloonStart;
        double lockBarX;
    };
    const Case cases[] = {
        {"ipad", {384, 512}, {43, 45}, {768, 512}, 550},
        {"iphone", {160, 240}, {15, 15}, {480, 240}, 150},
        {"iphone-4inch", {160, 284}, {20, 20}, {480, 240}, 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        launch(k.profile);
        SplashLayer* layer = splash();
        ASSERT_NE(layer, nullptr);
        const bool pad = std::string(k.profile) == "ipad";
        const float phoneScale = knContentScaleFactor * 0.5f;

        expectAt(layer->bgSprite(), k.centre);
        expectAt(layer->titleSprite(), k.centre);
        expectAt(layer->logoSprite(), k.logo);
        EXPECT_EQ(layer->logoSprite()->anchorPoint(), (Point{0, 1}));
        for (KNSprite* s : {layer->bgSprite(), layer->titleSprite(), layer->logoSprite(), layer->balloonSprite()}) {
            EXPECT_EQ(s->rotation(), -90);
            if (s != layer->titleSprite()) {
                EXPECT_EQ(s->scale(), pad ? 1.0f : phoneScale);
            }
        }
        EXPECT_EQ(layer->bgSprite()->zOrder(), 0);
        EXPECT_EQ(layer->logoSprite()->zOrder(), 4);
        EXPECT_EQ(layer->titleSprite()->zOrder(), 4);
        EXPECT_EQ(layer->balloonSprite()->zOrder(), 3);
        expectAt(layer->balloonSprite(), k.balloonStart);
        EXPECT_EQ(balloonMenu(), nullptr) << "no tap area before the balloon has arrived";

        // The lock bar over the GL view, in the root view's coordinates (its
        // size is the bar's own).
        EXPECT_EQ(layer->lockBar()->frame().origin, (Point{k.lockBarX, 0}));
        EXPECT_EQ(layer->lockBar()->superview(), game->viewController()->view());
        EXPECT_EQ(game->viewController()->view()->backgroundColor(), (platform::Color{1, 1, 1, 1}));

        // Stripes on phones only: laid end to end, fading in over 0.5 s.
        if (pad) {
            EXPECT_EQ(layer->stripeSprite1(), nullptr);
            EXPECT_EQ(layer->stripeSprite2(), nullptr);
        } else {
            KNSprite* s1 = layer->stripeSprite1();
            KNSprite* s2 = layer->stripeSprite2();
            ASSERT_TRUE(s1 && s2);
            const double length = knContentScaleFactor * s1->textureRect().size.width * 0.5;
            EXPECT_EQ(s1->anchorPoint(), (Point{0, 0.5}));
            EXPECT_EQ(s1->opacity(), 0);
            advance(0.55);
            EXPECT_EQ(s1->opacity(), 255);
            EXPECT_EQ(s2->opacity(), 255);
            EXPECT_NEAR(s2->position().y - s1->position().y, length, 1e-6);
            EXPECT_LT(s1->position().y, -30) << "a point a frame";
        }
        TearDown();
        SetUp();
    }
}

TEST_F(SplashSceneTest, TheBalloonFliesInForThreeSecondsThenDriftsWithinItsBox) {
    struct Case {
        const char* profile;
        Point end;
        double xMin, xMax, yMin, yMax;
        bool everyFrame;  // the flight's frames drawn (else the engine's time skips ahead)
    };
    const Case cases[] = {
        {"iphone", {160, 240}, 140, 180, 200, 290, true},
        {"ipad", {384, 512}, 340, 420, 362, 574, false},
        {"iphone-4inch", {160, 284}, 140, 180, 244, 378, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        launch(k.profile);
        SplashLayer* layer = splash();
        if (k.everyFrame) {
            // A tap where the balloon will rest, before it is there, does nothing.
            advance(1.0);
            tapScene(k.end);
            advance(1.9);
            EXPECT_FALSE(layer->shouldMoveBalloon());
            EXPECT_EQ(balloonMenu(), nullptr);
            advance(0.2);
        } else {
            skipAhead(2.95);
            EXPECT_FALSE(layer->shouldMoveBalloon());
            skipAhead(0.1);
        }
        ASSERT_TRUE(layer->shouldMoveBalloon());
        ASSERT_NE(balloonMenu(), nullptr);
        EXPECT_EQ(balloonMenu()->zOrder(), 3);
        EXPECT_EQ(layer->balloonSprite()->children()->count(), 2u) << "the arrow and the tap area";
        EXPECT_NEAR(layer->balloonSprite()->position().x, k.end.x, 6.0);
        EXPECT_NEAR(layer->balloonSprite()->position().y, k.end.y, 6.0);
        EXPECT_EQ(director()->runningScene(), layer->parent()) << "the early tap popped nothing";

        const double xs = layer->xSpeed(), ys = layer->ySpeed();
        EXPECT_NE(xs, 0);
        EXPECT_NE(ys, 0);
        EXPECT_NEAR(std::round(xs * 10), xs * 10, 1e-9);
        EXPECT_TRUE(xs >= -0.3 - 1e-9 && xs <= 0.2 + 1e-9) << xs;
        EXPECT_TRUE(ys >= -0.4 - 1e-9 && ys <= 0.3 + 1e-9) << ys;

        // A minute of drift stays near its box and never speeds up beyond
        // the turning limits.
        for (int i = 0; i < 3600; ++i) {
            layer->moveBalloon();
            const Point p = layer->balloonSprite()->position();
            ASSERT_TRUE(p.x > k.xMin - 20 && p.x < k.xMax + 20 && p.y > k.yMin - 30 && p.y < k.yMax + 30)
                << "frame " << i << " at " << p.x << "," << p.y;
            ASSERT_LE(std::abs(layer->xSpeed()), 0.31);
            ASSERT_LE(std::abs(layer->ySpeed()), 0.41);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(SplashSceneTest, DriftTurnsBackSoftlyOutsideTheBox) {
    launch("ipad");
    SplashLayer* layer = splash();
    skipAhead(3.1);
    ASSERT_TRUE(layer->shouldMoveBalloon());
    struct Case {
        Point from;
        double xSpeed, ySpeed;
        double xAcceleration, yAcceleration;  // after one step
    };
    const Case cases[] = {
        {{384, 512}, 0.2, 0.3, 0, 0},       // inside: none
        {{421, 512}, 0.2, 0.1, -0.005, 0},  // beyond the right edge moving out
        {{421, 512}, -0.2, 0.1, 0, 0},      // beyond it but coming back
        {{339, 512}, -0.1, 0.1, 0.005, 0},  // beyond the left edge
        {{384, 575}, 0.1, 0.3, 0, -0.003},  // above the top
        {{384, 361}, 0.1, -0.4, 0, 0.003},  // below the bottom
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.from.x) + "," + std::to_string(k.from.y));
        // Let an earlier case's turn run out inside the box first.
        for (int i = 0; i < 1000 && (layer->xAcceleration() != 0 || layer->yAcceleration() != 0); ++i) {
            layer->balloonSprite()->setPosition({384, 512});
            layer->moveBalloon();
        }
        layer->balloonSprite()->setPosition({k.from.x - k.xSpeed, k.from.y - k.ySpeed});
        layer->setSpeed(k.xSpeed, k.ySpeed);
        layer->moveBalloon();
        EXPECT_NEAR(layer->xAcceleration(), k.xAcceleration, 1e-12);
        EXPECT_NEAR(layer->yAcceleration(), k.yAcceleration, 1e-12);
        EXPECT_NEAR(layer->xSpeed(), k.xSpeed + k.xAcceleration, 1e-12);
        EXPECT_NEAR(layer->ySpeed(), k.ySpeed + k.yAcceleration, 1e-12);
    }
    // A turn ends once the next step would pass the limit.
    layer->balloonSprite()->setPosition({421, 512});
    layer->setSpeed(0.1, 0.1);
    layer->moveBalloon();
    int steps = 0;
    while (layer->xAcceleration() != 0 && steps < 1000) {
        layer->balloonSprite()->setPosition({384, 512});
        layer->moveBalloon();
        ++steps;
    }
    EXPECT_NEAR(layer->xSpeed(), -0.3, 0.006);
}

TEST_F(SplashSceneTest, TheBurstWaitsByTheBalloonsHeight) {
    struct Case {
        const char* profile;
        double y;
        double wait;
    };
    const Case cases[] = {
        {"iphone", 240, 0.5},   {"iphone", 160, 0.65},       {"iphone", 160.01, 0.5},    {"iphone", 320, 0.65},
        {"iphone", 319.9, 0.5}, {"iphone-4inch", 204, 0.65}, {"iphone-4inch", 300, 0.5}, {"iphone-4inch", 364, 0.65},
        {"ipad", 432, 0.65},    {"ipad", 512, 0.5},          {"ipad", 592, 0.65},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.profile) + " y " + std::to_string(k.y));
        ASSERT_TRUE(platform::Device::setCurrentProfile(k.profile));
        EXPECT_EQ(SplashLayer::checkBalloonPosition({999, k.y}), k.wait);
    }
}

TEST_F(SplashSceneTest, PhoneStripesLeapfrogIntoAnEndlessScroll) {
    launch("iphone-retina");
    SplashLayer* layer = splash();
    KNSprite* s1 = layer->stripeSprite1();
    KNSprite* s2 = layer->stripeSprite2();
    const double length = knContentScaleFactor * s1->textureRect().size.width * 0.5;
    s1->setPosition({160, -length + 0.5});
    s2->setPosition({160, 0.5});
    layer->moveBackground();
    EXPECT_NEAR(s1->position().y, 0.5 - 1 + length, 1e-9) << "stripe 1 jumps behind stripe 2";
    EXPECT_NEAR(s2->position().y, -0.5, 1e-9);
    s2->setPosition({160, -length + 0.5});
    s1->setPosition({160, 0.5});
    layer->moveBackground();
    EXPECT_NEAR(s2->position().y, -0.5 + length, 1e-9);
    EXPECT_EQ(s1->position().x, 160);
}

TEST_F(SplashSceneTest, ATapOnTheBalloonPopsItAndHandsOverToTheInflationScene) {
    for (const char* profile : {"ipad", "iphone"}) {
        SCOPED_TRACE(profile);
        launch(profile);
        const bool pad = std::string(profile) == "ipad";
        skipAhead(3.1);
        SplashLayer* layer = splash();
        platform::Ref<SplashLayer> keep(layer);
        ASSERT_TRUE(layer->shouldMoveBalloon());
        ZOLKLockBar* bar = layer->lockBar();
        EXPECT_EQ(NoiseWidget::defaultNoiseWidget()->isSampling(), !pad);

        // Off the balloon, in the tap area's corner region outside it: nothing.
        KNSprite* balloon = layer->balloonSprite();
        const Point at = balloon->position();
        const double reach = 75 * balloon->scale();
        tapScene({at.x + reach + 20, at.y});
        EXPECT_TRUE(balloon->visible());

        // The pop sound is short: on a slow machine it may have ended by the
        // time the test looks.
        const double tapTime = platform::Display::main().now();
        auto ends = platform::make<SoundEnds>();
        layer->popSound()->setDelegate(ends.get());
        layer->popSound()->setOnCompleteEvent(KN_SEL(SoundEnds::ended));
        const auto popSounded = [&] { return layer->popSound()->isPlaying() || ends->count > 0; };
        tapScene(balloon->position());
        const double wait = pad ? 0.85 : SplashLayer::checkBalloonPosition(balloon->position());
        EXPECT_FALSE(balloon->visible());
        EXPECT_EQ(bar->superview(), nullptr) << "the lock bar is gone";
        EXPECT_EQ(ZOLKParentsSectionLib::sharedInstance()->adList(), nullptr) << "the library has ended";
        EXPECT_EQ(ZOLKParentsSectionLib::sharedInstance()->delegate(), nullptr);
        EXPECT_FALSE(NoiseWidget::defaultNoiseWidget()->isSampling()) << "the meter pauses";
        EXPECT_EQ(particleSystems(), 2) << "the bundle's splash bursts";
        EXPECT_FALSE(popSounded());
        EXPECT_TRUE(platform::SystemSound::vibrations().empty());

        // A second tap (the menu is hidden) changes nothing.
        tapScene(balloon->position(), 2);

        // Timers start counting at the frame after the tap.
        advance(5.0 / 60);
        EXPECT_TRUE(popSounded()) << "the pop sounds after 0.05 s";
        EXPECT_TRUE(platform::SystemSound::vibrations().empty());
        advance(3.0 / 60);
        ASSERT_EQ(platform::SystemSound::vibrations().size(), 1u) << "one vibration after 0.1 s";
        advance(0.3);
        EXPECT_EQ(layer->bgSprite()->opacity(), 0);
        EXPECT_EQ(layer->titleSprite()->opacity(), 0);
        EXPECT_EQ(layer->logoSprite()->opacity(), 0);
        if (!pad) {
            EXPECT_EQ(layer->stripeSprite1()->opacity(), 0);
        }

        // The hand-over: not before its time, then a sliding inflation scene.
        ASSERT_TRUE(advanceUntil([] { return dynamic_cast<SplashScene*>(director()->runningScene()) == nullptr; }));
        const double handedOver = platform::Display::main().now() - tapTime;
        layer->popSound()->setDelegate(nullptr);
        EXPECT_GE(handedOver, wait + 1.0 / 60 - 1e-9);
        EXPECT_LE(handedOver, wait + 2.5 / 60);
        EXPECT_NE(dynamic_cast<InflationScene*>(director()->runningScene()), nullptr);
        EXPECT_TRUE(NoiseWidget::defaultNoiseWidget()->isSampling()) << "started on every device";
        EXPECT_EQ(KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName("splashBG.png"), nullptr)
            << "the splash's frames are purged on exit";
        EXPECT_EQ(platform::SystemSound::vibrations().size(), 1u);
        TearDown();
        SetUp();
    }
}

TEST_F(SplashSceneTest, TouchingTheSplashClosesAnOpenLockPanelWithAnEvent) {
    launch("iphone");
    advance(0.2);
    const std::string closed = "Opens parents section lock but does not touch and hold";
    // Panel hidden: a touch away from the balloon sends nothing.
    tapScene({60, 60});
    EXPECT_EQ(events(closed), 0);

    openLockPanel();
    tapScene({60, 60});
    EXPECT_EQ(events(closed), 1);
    EXPECT_EQ(tracker->categories().back(), closed);
    advance(1.3);
    EXPECT_FALSE(splash()->lockBar()->progressVisible()) << "the panel slid up";
    tapScene({60, 60});
    EXPECT_EQ(events(closed), 1);
}

TEST_F(SplashSceneTest, HoldingTheLockBarOpensTheParentsSectionUntilTheBalloonPops) {
    launch("iphone");
    auto presented = [&] { return game->viewController()->presentedViewController(); };
    SplashLayer* layer = splash();
    ZOLKLockBar* bar = layer->lockBar();
    const std::string held = "Touches and holds to open Parents Section";

    // Letting go early opens nothing. The gauge fills by the run loop's
    // clock, so the hold's one frame is one frame of frame time, however long
    // a loaded machine takes to make it.
    openLockPanel();
    const double holdBegan = platform::RunLoop::startFrameTime();
    shell->window()->beginTouch(3, windowCentreOf(bar->contentBgView()));
    platform::RunLoop::setFrameTime(holdBegan + 1.0 / 60);
    advance(1.0 / 60);
    shell->window()->endTouch(3, windowCentreOf(bar->contentBgView()));
    platform::RunLoop::endFrameTime();
    advance(0.1);
    EXPECT_EQ(presented(), nullptr);
    EXPECT_EQ(events(held), 0);

    // Held until the gauge is full (its timer keeps the run loop's clock):
    // one event and the section opens from the root view controller; the
    // splash goes on when it is dismissed.
    shell->window()->beginTouch(4, windowCentreOf(bar->contentBgView()));
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return presented() != nullptr; }, knot_test::kEventWait));
    shell->window()->endTouch(4, windowCentreOf(bar->contentBgView()));
    EXPECT_NE(dynamic_cast<ZOLKParentViewController*>(presented()), nullptr);
    EXPECT_EQ(events(held), 1);
    EXPECT_TRUE(layer->implementsParentsSectionDidDismiss());
    game->viewController()->dismissViewControllerAnimated(false);
    layer->parentsSectionDidDismiss();
    EXPECT_EQ(director()->runningScene(), layer->parent());

    // After the pop the bar is gone and the section cannot open again.
    skipAhead(3.1);
    tapScene(layer->balloonSprite()->position());
    EXPECT_EQ(bar->superview(), nullptr);
    EXPECT_EQ(bar->delegate(), nullptr);
    EXPECT_EQ(ZOLKParentsSectionLib::sharedInstance()->delegate(), nullptr);
}

TEST_F(SplashSceneTest, WithoutSplashParticlesThePopStillHandsOver) {
    editBundleList("ParticleSystem.plist", [](platform::Value& list) { list.mutableDictionary().erase("splash"); });
    launch("iphone");
    skipAhead(3.1);
    tapScene(splash()->balloonSprite()->position());
    EXPECT_EQ(particleSystems(), 0);
    EXPECT_TRUE(advanceUntil([] { return dynamic_cast<InflationScene*>(director()->runningScene()) != nullptr; }));
}

TEST_F(SplashSceneTest, PicturesWithTheLockBarEmptyHalfAndFull) {
    struct State {
        const char* name;
        float progress;
    } states[] = {{"empty", 0}, {"half", 0.5f}, {"full", 1}};
    for (const char* profile : {"ipad", "iphone-retina"}) {
        launch(profile);
        // The panel slides down in two display steps, and its hiding (on the
        // run loop's clock) is called off before a slow machine reaches it.
        ZOLKLockBar* bar = splash()->lockBar();
        bar->showProgress();
        shell->stepFrame(platform::Display::main().now() + 0.6);  // the tab goes up
        shell->stepFrame(platform::Display::main().now() + 0.7);  // the panel comes down
        bar->cancelAutoHide();
        ASSERT_TRUE(bar->progressVisible());
        AMProgressView* gauge = bar->progressView();
        gauge->setProgressAnimationDuration(0);
        for (const State& s : states) {
            SCOPED_TRACE(std::string(profile) + " " + s.name);
            gauge->setProgress(s.progress);
            advance(1.0 / 60);  // the balloon is still on its way in
            EXPECT_TRUE(knot_test::matchesGolden(shell->composeFrame(),
                                                 std::string("splash_lock_bar_") + s.name + "_" + profile));
        }
        splash()->lockBar()->cancelAutoHide();
        TearDown();
        SetUp();
    }
}

TEST_F(SplashSceneTest, TheGreyingMenuItemTintsWhilePressed) {
    launch("ipad");
    int activations = 0;
    KNMenuItemImageKnotterbeast* item = KNMenuItemImageKnotterbeast::itemWithNormalImage(
        "splashArrow.png", "splashArrow.png", [&](KNMenuItem*) { ++activations; });
    ASSERT_NE(item, nullptr);
    item->selected();
    EXPECT_EQ(item->color(), (knColor3B{122, 122, 122}));
    EXPECT_EQ(dynamic_cast<KNSprite*>(item->normalImage())->displayedColor().r, 122) << "the images take the tint";
    item->unselected();
    EXPECT_EQ(item->color(), (knColor3B{255, 255, 255}));
    item->activate();
    EXPECT_EQ(activations, 1);
}

// The title art and the maker's logo both show: the title covers none of the
// logo, on every device profile (the logo's pixels are the ones that change
// when it is hidden; they are as many with the title shown as without).
TEST_F(SplashSceneTest, TheTitleLeavesTheLogoInSight) {
    const auto& profiles = platform::Device::profiles();
    for (const auto& profile : profiles) {
        // Under the sanitizers a tablet and a phone (the first profile and the
        // last): the others lay the same sprites out at their own sizes.
        if (knot_test::kUnderSanitizer && &profile != &profiles.front() && &profile != &profiles.back()) continue;
        SCOPED_TRACE(profile.name);
        launch(profile.name.c_str());
        SplashLayer* layer = splash();
        ASSERT_NE(layer, nullptr);
        // Only the logo and the title change between the frames compared:
        // what moves on its own is hidden.
        for (KNSprite* moving : {layer->balloonSprite(), layer->stripeSprite1(), layer->stripeSprite2()})
            if (moving) moving->setVisible(false);
        auto logoPixels = [&] {
            layer->logoSprite()->setVisible(true);
            advance(1.0 / 60);
            const platform::Picture shown = shell->composeFrame();
            layer->logoSprite()->setVisible(false);
            advance(1.0 / 60);
            // The shell's own picture, read before the next frame is composed.
            const platform::Picture& hidden = shell->composeFrame();
            const std::size_t n = knot_test::differingPixels(shown, hidden, 24, 3);
            layer->logoSprite()->setVisible(true);
            return n;
        };
        layer->titleSprite()->setVisible(false);
        const std::size_t alone = logoPixels();
        layer->titleSprite()->setVisible(true);
        const std::size_t withTitle = logoPixels();
        ASSERT_GT(alone, 500u);
        EXPECT_GE(double(withTitle), 0.98 * double(alone));
        TearDown();
        SetUp();
    }
}

}  // namespace

}  // namespace splash_scene_test_cpp
