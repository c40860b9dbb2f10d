// The balloon-babies screen: its row of balloon pictures, sideways swipes
// that slide the row to another animal, upward swipes and blowing that drive
// the inflation clip, and the blur stages into the moves-and-pop scene, on
// the tablet and on a phone, with pictures of each step.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "InflationTestSupport.h"
#include "game/extras/InflationBabiesLayer.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Locale.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/Player.h"
#include "support/TestSupport.h"

namespace inflation_babies_layer_test_cpp {

namespace {

using inflation_test::PhoneInflationTest;
using inflation_test::TabletInflationTest;
using platform::Point;

template <class Device>
class BabiesTest : public Device {
protected:
    // A scene with the babies layer, running.
    void startBabies(bool slide = false) {
        auto* s = KNScene::node();
        auto* l = new InflationBabiesLayer;
        ASSERT_TRUE(l->initWithFirstBalloonSliding(slide));
        s->addChild(l, 1, kInflationLayerTag);
        l->release();
        this->director->runWithScene(s);
        this->director->startAnimation();
        babies = l;
        this->layer = l;
    }
    // A layer made but not entered.
    static platform::Ref<InflationBabiesLayer> makeBabies() {
        auto* l = new InflationBabiesLayer;
        EXPECT_TRUE(l->initWithFirstBalloonSliding(false));
        platform::Ref<InflationBabiesLayer> held(l);
        l->release();
        return held;
    }
    // Until the clip is ready (centred at rest by replaceCurrentSprite, touch
    // on) and listening has begun.
    void waitUntilCentred() {
        ASSERT_TRUE(this->stepUntilLive([&] {
            InflationMoviePlayer* p = babies->inflationMoviePlayer();
            return p && p->avPlayerView() && p->avPlayerView()->center() == InflationLayer::clipRest() &&
                   babies->isTouchEnabled();
        }));
        this->stepFor(0.1);
    }
    void waitForBlur() {
        ASSERT_TRUE(this->stepUntilLive([&] {
            return babies->moviePlayerType() == 1 && babies->isTouchEnabled() && !babies->inflationMoviePlayer();
        }));
    }
    int indexOf(const BalloonSprite* balloon) const {
        const auto& all = babies->balloons();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].get() == balloon) return int(i);
        return -1;
    }
    std::string blurClip() const { return babies->blurMoviePlayer()->avPlayer()->currentItem()->path(); }
    void matches(const std::string& name) {
        platform::Compositor compositor;
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(this->root.get()), name));
    }

    InflationBabiesLayer* babies = nullptr;
};

using TabletBabiesTest = BabiesTest<TabletInflationTest>;
using PhoneBabiesTest = BabiesTest<PhoneInflationTest>;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every animal has a picture, the tablet's screen-sized ".jpg", whether the
// row is built or rebuilt; the three around the current animal stand right,
// centre (hidden) and left.
TEST_F(TabletBabiesTest, RowOfPicturesAroundTheCurrentAnimal) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    const int n = int(data->animals().size());
    ASSERT_GE(n, 3);
    struct Case {
        int current, right, left;
    };
    const Case cases[] = {{0, n - 1, 1}, {1, 0, 2}, {n - 1, n - 2, 0}};
    for (const Case& c : cases) {
        data->setCurrentAnimalIndex(c.current);
        data->setCurrentAnimal(data->animals()[std::size_t(c.current)].get());
        auto layer = makeBabies();
        babies = layer.get();
        for (int rebuilt = 0; rebuilt < 2; ++rebuilt) {
            if (rebuilt) layer->reloadBalloons();
            SCOPED_TRACE("current " + std::to_string(c.current) + (rebuilt ? " rebuilt" : ""));
            ASSERT_EQ(int(layer->balloons().size()), n);
            for (int i = 0; i < n; ++i) {
                const BalloonSprite* balloon = layer->balloons()[std::size_t(i)].get();
                EXPECT_EQ(balloon->parent(), layer.get());
                EXPECT_EQ(balloon->rotation(), -90);
                ASSERT_NE(balloon->bg(), nullptr) << i;
                EXPECT_EQ(balloon->bg()->texture(), KNTextureCache::sharedTextureCache()->addImage(
                                                        data->animals()[std::size_t(i)]->name() + "Inflation001.jpg"));
                EXPECT_EQ(balloon->bg()->contentSize(), (platform::Size{1024, 768}));
                EXPECT_EQ(balloon->clippingRegion(), (platform::Rect{{-384, -512}, {768, 1024}}));
                if (i != c.current && i != c.right && i != c.left) {
                    EXPECT_EQ(balloon->position(), (Point{1920, 512})) << i;
                }
            }
            EXPECT_EQ(indexOf(layer->bgM()), c.current);
            EXPECT_EQ(indexOf(layer->bgH()), c.right);
            EXPECT_EQ(indexOf(layer->bgL()), c.left);
            EXPECT_EQ(layer->bgM()->position(), (Point{384, 512}));
            EXPECT_EQ(layer->bgH()->position(), (Point{1152, 512}));
            EXPECT_EQ(layer->bgL()->position(), (Point{-384, 512}));
            for (BalloonSprite* b : {layer->bgH(), layer->bgM(), layer->bgL()})
                EXPECT_EQ(b->startPoint(), b->position());
            EXPECT_FALSE(layer->bgM()->visible()) << "the clip shows the current animal";
            EXPECT_TRUE(layer->bgH()->visible());
            EXPECT_TRUE(layer->bgL()->visible());
        }
        EXPECT_TRUE(layer->isTouchEnabled());
        EXPECT_TRUE(layer->canTouch());
        EXPECT_EQ(layer->blowSpeed(), 1.0);
    }
}

// A short sideways swipe drags the row with the finger and lets it slide
// back; a long one selects the neighbour at once, slides it in and loads its
// clip; the list wraps at both ends.
TEST_F(TabletBabiesTest, SidewaysSwipesSlideTheRowToAnotherAnimal) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    const int n = int(data->animals().size());
    selectAnimal(data->animals()[0]->name());
    startBabies();
    waitUntilCentred();
    ASSERT_EQ(indexOf(babies->bgM()), 0);

    touchBegan({384, 512});
    touchMoved({434, 520});
    EXPECT_TRUE(babies->isSwipingAnimal());
    EXPECT_TRUE(babies->bgM()->visible()) << "the picture shows while it moves";
    EXPECT_EQ(babies->bgM()->position(), (Point{434, 512}));
    EXPECT_EQ(babies->bgH()->position(), (Point{1202, 512}));
    EXPECT_EQ(babies->bgL()->position(), (Point{-334, 512}));
    EXPECT_EQ(babies->blowSpeed(), 0) << "a sideways drag does not inflate";
    touchMoved({584, 600});
    stepFor(1.0 / 60);
    matches("babies_swipe_ipad");
    touchEnded({584, 600});
    EXPECT_FALSE(babies->canTouch()) << "no new drag while the row slides";
    EXPECT_EQ(data->currentAnimalIndex(), 0) << "200 points are not past 210";
    const Point sliding = babies->bgH()->position();
    touchBegan({384, 512});
    touchMoved({700, 512});
    EXPECT_EQ(babies->bgH()->position(), sliding) << "a drag while the row slides is ignored";
    touchEnded({700, 512});
    ASSERT_TRUE(stepUntil([&] { return babies->canTouch(); }, 60));
    EXPECT_EQ(babies->bgM()->position(), (Point{384, 512}));
    EXPECT_EQ(babies->bgH()->position(), (Point{1152, 512}));
    EXPECT_EQ(babies->bgL()->position(), (Point{-384, 512}));
    EXPECT_FALSE(babies->bgM()->visible());
    EXPECT_FALSE(babies->isSwipingAnimal());
    EXPECT_EQ(babies->swipeTimes(), 0u);

    // Past the threshold to the right: the next animal.
    BalloonSprite* incoming = babies->bgL();
    swipe({384, 512}, {684, 512});
    EXPECT_EQ(data->currentAnimalIndex(), 1);
    EXPECT_FALSE(babies->canTouch());
    EXPECT_EQ(incoming->numberOfRunningActions(), 1u) << "the next picture slides in";
    ASSERT_TRUE(stepUntil([&] { return babies->swipeTimes() == 1; }, 10));
    EXPECT_TRUE(endsWith(babies->inflationMoviePlayer()->avPlayer()->currentItem()->path(),
                         data->animals()[1]->name() + "Inflation~ipad.mp4"));
    waitUntilCentred();
    ASSERT_TRUE(stepUntil([&] { return babies->canTouch(); }, 60));
    EXPECT_EQ(babies->bgM(), incoming);
    EXPECT_EQ(indexOf(babies->bgH()), 0);
    EXPECT_EQ(indexOf(babies->bgL()), 2);
    EXPECT_EQ(incoming->position(), (Point{384, 512}));

    // Twice to the left: back to the first, then round to the last.
    for (int expected : {0, n - 1}) {
        swipe({600, 512}, {300, 512});
        EXPECT_EQ(data->currentAnimalIndex(), expected);
        waitUntilCentred();
        ASSERT_TRUE(stepUntil([&] { return babies->canTouch(); }, 60));
        EXPECT_EQ(indexOf(babies->bgM()), expected);
        EXPECT_EQ(babies->bgM()->position(), (Point{384, 512}));
    }
    EXPECT_EQ(babies->swipeTimes(), 3u);
    EXPECT_TRUE(babies->shouldSendSwipeTimes());
}

// The row slides for the distance left to go across the screen's width,
// back into place as on to the neighbour.
TEST_F(PhoneBabiesTest, SwipeSlideDurations) {
    struct Case {
        const char* profile;
        double dx, seconds;
    };
    // The screen here is the phone's, 320 points wide (480 high), whatever
    // the profile that sets the threshold (100 points, 210 on the tablet).
    const Case cases[] = {
        {"iphone", 90, 90 * 0.18 / 320},    {"iphone", -100, 100 * 0.18 / 320}, {"iphone", 120, 200 * 0.18 / 320},
        {"iphone", -101, 219 * 0.18 / 320}, {"ipad", 210, 210 * 0.18 / 320},    {"ipad", 300, 20 * 0.18 / 320},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        EXPECT_DOUBLE_EQ(InflationBabiesLayer::swipeSlideDuration(c.dx), c.seconds) << c.profile << " " << c.dx;
    }
}

// Upward swipes set the speed while moving and when lifted, by how far the
// finger went up.
TEST_F(PhoneBabiesTest, UpwardSwipesInflate) {
    startBabies();
    waitUntilCentred();
    babies->unschedule(KN_SEL(InflationLayer::senseBlowLevelAndUpdateAnimation));

    // 30 points are not past the threshold; lifted with the clip stopped: 25.
    touchBegan({160, 100.5});
    touchMoved({162, 130.5});
    EXPECT_TRUE(babies->isInflationing());
    EXPECT_EQ(babies->blowSpeed(), 0);
    EXPECT_EQ(babies->lastDeltaY(), 0);
    touchEnded({162, 130});
    EXPECT_EQ(babies->blowSpeed(), 25);
    EXPECT_EQ(babies->blowOrSwipe(), "swiped");
    EXPECT_FALSE(babies->isInflationing());

    struct Move {
        double y;
        double speed;
        std::int64_t lastDeltaY;
    };
    // Up 100: 40; back down to 60 up: 40 - 10, and the mark moves to 80.
    const Move moves[] = {{200, 40, 100}, {160, 30, 80}};
    touchBegan({160, 100.5});
    for (const Move& m : moves) {
        touchMoved({160, m.y + 0.5});
        EXPECT_EQ(babies->blowSpeed(), m.speed) << m.y;
        EXPECT_EQ(babies->lastDeltaY(), m.lastDeltaY) << m.y;
    }
    touchEnded({160, 160.5});
    EXPECT_EQ(babies->blowSpeed(), 35) << "a mark of 80 lies in [40, 150)";
    EXPECT_EQ(babies->lastDeltaY(), 0);

    // Down the screen: - 5, and - 10 as for any move back down.
    touchBegan({160, 300.5});
    touchMoved({160, 200.5});
    EXPECT_EQ(babies->blowSpeed(), 35 - 15);
    EXPECT_EQ(babies->lastDeltaY(), -80);
    touchEnded({160, 200.5});

    // Up 320 points and lifted: at once fully inflated.
    swipe({160, 80}, {160, 400});
    EXPECT_EQ(babies->currentInflationFrame(), InflationLayer::kInflationDone);
    EXPECT_EQ(babies->blowSpeed(), 500);
    EXPECT_FALSE(Recorder::newRecorder()->isSampling());
}

// The clip plays forwards from frame 20 on, and a second after the frame
// falls below 20 again it runs back with the air leaking.
TEST_F(PhoneBabiesTest, ClipPlaysFromFrameTwentyAndLeaksBackASecondAfterFallingBelow) {
    startBabies();
    waitUntilCentred();
    babies->unschedule(KN_SEL(InflationLayer::senseBlowLevelAndUpdateAnimation));
    InflationMoviePlayer* clip = babies->inflationMoviePlayer();
    ASSERT_EQ(babies->currentInflationFrame(), 0);
    ASSERT_EQ(babies->blowSpeed(), 0);
    // Breaths: + 3 below a speed of 5, then 5.
    for (std::int32_t frame : {3, 9, 14, 19}) {
        babies->blowTick(30, 0);
        EXPECT_EQ(babies->currentInflationFrame(), frame);
        EXPECT_FALSE(clip->isPlaying()) << frame;
    }
    babies->blowTick(30, 0);
    EXPECT_EQ(babies->currentInflationFrame(), 24);
    EXPECT_TRUE(clip->isPlaying());
    stepFor(0.7);
    matches("babies_blowing_iphone");

    babies->blowTick(0, -120);  // 5 - 6
    EXPECT_EQ(babies->currentInflationFrame(), 23);
    EXPECT_TRUE(clip->isPlaying());
    babies->blowTick(0, -120);  // - 7
    EXPECT_EQ(babies->currentInflationFrame(), 16);
    EXPECT_FALSE(clip->isPlaying()) << "paused below 20";
    stepFor(0.9);
    EXPECT_FALSE(clip->isReversing());
    stepFor(0.2);
    EXPECT_TRUE(clip->isReversing()) << "a second later it runs back";
    EXPECT_TRUE(clip->airLeakPlayer()->isPlaying());
    ASSERT_TRUE(stepUntilLive([&] { return !clip->isReversing(); }));

    // Full inflation within the second: no run back.
    for (int i = 0; i < 5; ++i) babies->blowTick(30, 0);
    ASSERT_TRUE(clip->isPlaying());
    stepFor(0.1);
    babies->blowTick(0, -120);
    babies->blowTick(0, -120);
    ASSERT_LT(babies->currentInflationFrame(), 20);
    ASSERT_FALSE(clip->isPlaying());
    swipe({160, 80}, {160, 400});
    ASSERT_EQ(babies->currentInflationFrame(), InflationLayer::kInflationDone);
    stepFor(1.2);
    EXPECT_FALSE(clip->isReversing());
    EXPECT_FALSE(clip->airLeakPlayer()->isPlaying());
}

// Entering with the first balloon sliding brings the next animal in: its
// picture slides to the centre while its clip loads below the screen.
TEST_F(TabletBabiesTest, EnteringCanSlideTheNextAnimalIn) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    selectAnimal(data->animals()[0]->name());
    startBabies(true);
    EXPECT_EQ(data->currentAnimalIndex(), 1);
    EXPECT_EQ(babies->swipeTimes(), 1u);
    EXPECT_FALSE(babies->isTouchEnabled());
    EXPECT_EQ(babies->inflationMoviePlayer()->avPlayerView()->center(), (Point{512, 850})) << "below the screen";
    EXPECT_TRUE(babies->bgM()->visible()) << "the first animal's picture leaves";
    EXPECT_EQ(indexOf(babies->bgM()), 0);
    EXPECT_EQ(indexOf(babies->bgL()), 1);
    stepFor(0.25);
    matches("babies_enter_slide_ipad");
    waitUntilCentred();
    ASSERT_TRUE(stepUntil([&] { return indexOf(babies->bgM()) == 1; }, 60));
    EXPECT_EQ(babies->bgM()->position(), (Point{384, 512}));
    EXPECT_FALSE(babies->bgM()->visible());
    EXPECT_TRUE(endsWith(babies->inflationMoviePlayer()->avPlayer()->currentItem()->path(),
                         data->animals()[1]->name() + "Inflation~ipad.mp4"));
}

// The tablet: set up, an upward swipe inflates, four scribbles play the four
// blur clips (the first the tablet's own, the others the clips for every
// device), and "balloonDone" hands over to the moves-and-pop scene.
TEST_F(TabletBabiesTest, SwipingAndScribblingIntoTheMovesScene) {
    const std::string animal = AnimalsData::sharedAnimalsdata()->currentAnimal()->name();
    startBabies();
    waitUntilCentred();
    EXPECT_EQ(babies->inflationHint()->position(), (Point{701, 189}));
    babies->unschedule(KN_SEL(InflationLayer::showInflationHint));
    babies->showInflationHint(0);
    stepFor(0.65);
    matches("babies_setup_ipad");

    swipe({384, 100}, {384, 750}, 8);
    EXPECT_EQ(babies->currentInflationFrame(), InflationLayer::kInflationDone) << "650 points up on the tablet";
    ASSERT_TRUE(stepUntil([&] { return tracker->count("Inflated") == 1; }, 400));
    EXPECT_EQ(tracker->last("Inflated")->label, animal);
    EXPECT_FALSE(tracker->last("Inflated")->valueSent);
    EXPECT_EQ(tracker->count("Inflate Time"), 0);
    EXPECT_EQ(tracker->count("Swiped"), 1);
    EXPECT_EQ(tracker->last("Swiped")->value, 1);

    waitForBlur();
    EXPECT_FALSE(babies->shakeToCreate());
    EXPECT_EQ(babies->blurHint()->position(), (Point{640, 192}));
    for (int stage = 0; stage < 4; ++stage) {
        ASSERT_TRUE(stepUntilLive([&] { return babies->isTouchEnabled(); })) << stage;
        EXPECT_TRUE(endsWith(blurClip(), animal + "_blur_" + std::to_string(stage) + (stage ? "" : "~ipad") + ".mp4"))
            << blurClip();
        touchBegan({384, 512});
        touchMoved({500, 400});
        EXPECT_TRUE(babies->blurMoviePlayer()->isPlaying()) << stage;
        stepFor(0.4);
        matches("babies_blur_" + std::to_string(stage) + "_ipad");
        touchEnded({500, 400});
        ASSERT_TRUE(stepUntilLive([&] { return babies->blurStage() == stage + 1; })) << stage;
    }
    EXPECT_EQ(tracker->count("Scribbled"), 4);
    EXPECT_EQ(babies->sound("balloonDone")->onCompleteEvent().name(), "goToMovesPopScene");
    stepFor(0.1);
    matches("babies_exit_ipad");  // halfway through the clip's fade
    ASSERT_TRUE(stepUntilLive([&] { return movesPopRunning(); }, 5000));
}

// A phone: blowing inflates, four shakes play the blur stages, and the moves
// scene follows.
TEST_F(PhoneBabiesTest, BlowingAndShakingIntoTheMovesScene) {
    const std::string animal = AnimalsData::sharedAnimalsdata()->currentAnimal()->name();
    Recorder::newRecorder()->stopRecording();
    startBabies();
    waitUntilCentred();
    EXPECT_TRUE(Recorder::newRecorder()->isSampling()) << "listening, though the clip was ready first";
    EXPECT_EQ(babies->inflationMoviePlayer()->avPlayerView()->center(), (Point{240, 160}));
    EXPECT_EQ(babies->inflationHint()->position(), (Point{82, 99}));
    babies->unschedule(KN_SEL(InflationLayer::showInflationHint));
    babies->showInflationHint(0);
    stepFor(0.65);
    matches("babies_setup_iphone");

    // Blowing (the stand-in for the microphone) counts as a breath; the rest
    // of the breath is played tick by tick, since the room's mean, read in
    // real time, soon hears the blowing too.
    platform::AudioInput::setBlowing(true);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return Recorder::newRecorder()->level() > 20; },
                                                    knot_test::kEventWait));
    ASSERT_TRUE(stepUntilLive([&] { return babies->blowOrSwipe() == std::optional<std::string>("blown"); }));
    EXPECT_GT(babies->currentInflationFrame(), 0);
    platform::AudioInput::setBlowing(false);
    babies->unschedule(KN_SEL(InflationLayer::senseBlowLevelAndUpdateAnimation));
    ASSERT_TRUE(stepUntil([&] {
        if (babies->moviePlayerType() == 0) babies->blowTick(30, 0);
        return tracker->count("Inflated") == 1;
    }));
    EXPECT_EQ(tracker->count("Blown"), 1);
    EXPECT_EQ(tracker->count("Swiped"), 0);

    waitForBlur();
    EXPECT_TRUE(babies->shakeToCreate());
    EXPECT_TRUE(babies->isAccelerometerEnabled());
    EXPECT_EQ(babies->blurHint()->position(), (Point{283, 103}));
    platform::Accelerometer* accelerometer = platform::Accelerometer::sharedAccelerometer();
    for (int stage = 0; stage < 4; ++stage) {
        ASSERT_TRUE(stepUntilLive([&] { return !babies->isAnimating() && babies->isTouchEnabled(); })) << stage;
        EXPECT_TRUE(endsWith(blurClip(), animal + "_blur_" + std::to_string(stage) + (stage ? "" : "~iphone") + ".mp4"))
            << blurClip();
        accelerometer->shake(platform::Display::main().now() + stage * 10);
        EXPECT_TRUE(babies->isAnimating());
        EXPECT_EQ(tracker->count("Shaken"), stage + 1);
        stepFor(0.4);
        matches("babies_blur_" + std::to_string(stage) + "_iphone");
        ASSERT_TRUE(stepUntilLive([&] { return babies->blurStage() == stage + 1; })) << stage;
    }
    stepFor(0.1);
    matches("babies_exit_iphone");  // halfway through the clip's fade
    ASSERT_TRUE(stepUntilLive([&] { return movesPopRunning(); }, 5000));
    EXPECT_FALSE(accelerometer->delegate()) << "the accelerometer is off";
}

TEST_F(PhoneBabiesTest, HintsPlaceByDeviceAndGermanOnly) {
    struct Case {
        const char* profile;
        const char* language;
        Point inflation, blur;
    };
    const Case cases[] = {
        {"iphone", "de", {82, 119}, {283, 123}},
        {"iphone", "fr", {82, 99}, {283, 103}},
        {"iphone-4inch", "de", {41, 108}, {271.5, 135.5}},
        {"iphone-4inch", "it", {41, 88}, {271.5, 135.5}},
        {"ipad", "de", {701, 189}, {640, 192}},
    };
    director->runWithScene(scene);
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        platform::Locale::setPreferredLanguages({c.language});
        auto entered = makeBabies();
        scene->addChild(entered.get());
        ASSERT_NE(entered->inflationHint(), nullptr);
        EXPECT_EQ(entered->inflationHint()->position(), c.inflation) << c.profile << " " << c.language;
        entered->addBlurHintWithName("shake0.png");
        EXPECT_EQ(entered->blurHint()->position(), c.blur) << c.profile << " " << c.language;
        entered->removeFromParentAndCleanup(true);
    }
    platform::Locale::resetPreferredLanguages();
}

}  // namespace

}  // namespace inflation_babies_layer_test_cpp
