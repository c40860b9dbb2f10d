#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "InflationTestSupport.h"
#include "analytics/PAI.h"
#include "game/AVMoviePlayer.h"
#include "game/AudioRoute.h"
#include "game/InflationLayer.h"
#include "game/InflationScene.h"
#include "game/MicrophoneMeters.h"
#include "game/MovesPopScene.h"
#include "golden/Golden.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SystemSound.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Window.h"
#include "support/TestSupport.h"

namespace inflation_scene_test_cpp {

namespace {

using inflation_test::InflationSceneTest;
using inflation_test::PhoneInflationTest;
using inflation_test::RecordingTracker;
using inflation_test::TabletInflationTest;
using knot_test::ClipTest;
using platform::Point;

TEST_F(TabletInflationTest, SwipingInflatesThenScribblingRunsTheFourStagesIntoTheMovesScene) {
    EXPECT_EQ(director->winSize(), (platform::Size{768, 1024}));
    startScene();
    EXPECT_TRUE(InflationLayer::isSwipingMode());
    const std::string animal = AnimalsData::sharedAnimalsdata()->currentAnimal()->name();
    ASSERT_NE(layer->nextAnimal(), nullptr);
    EXPECT_EQ(layer->nextAnimal()->position(), (Point{-384, 512}));
    waitUntilReady();
    EXPECT_EQ(layer->nextAnimal(), nullptr) << "the picture gives way to the clip";
    EXPECT_EQ(layer->inflationMoviePlayer()->avPlayerView()->center(), (Point{512, 384}));
    EXPECT_EQ(layer->blowSpeed(), 0) << "swiping starts still";

    // A tap on the still balloon starts it; the first inflating tick reports
    // the animal changes so far: none.
    touchBegan({384, 512});
    touchEnded({384, 512});
    EXPECT_EQ(layer->blowSpeed(), 25);
    EXPECT_EQ(layer->blowOrSwipe(), "swiped");
    ASSERT_TRUE(stepUntil([&] { return layer->inflationMoviePlayer()->isPlaying(); }, 10));
    ASSERT_NE(tracker->last("Swipe Times"), nullptr);
    EXPECT_EQ(tracker->last("Swipe Times")->value, 0);
    EXPECT_FALSE(layer->shouldSendSwipeTimes());

    // Left alone, the balloon goes down again: the clip runs backwards.
    ASSERT_TRUE(stepUntil([&] { return layer->inflationMoviePlayer()->isReversing(); }, 120));
    EXPECT_FALSE(layer->touchThresholdReached());

    // A long swipe along the long side takes it past the point of no return.
    swipe({384, 200}, {384, 900}, 8);
    ASSERT_TRUE(stepUntil([&] { return layer->touchThresholdReached(); }, 400));
    EXPECT_EQ(layer->currentInflationFrame(), InflationLayer::kInflationDone);
    ASSERT_TRUE(stepUntil([&] { return tracker->count("Inflated") == 1; }, 400));
    EXPECT_EQ(tracker->last("Inflated")->label, animal);
    EXPECT_EQ(tracker->last("Inflated")->value, 1);
    ASSERT_NE(tracker->last("Inflate Time"), nullptr);
    EXPECT_GT(tracker->last("Inflate Time")->value, 0) << "seconds since the balloon was ready, positive";
    EXPECT_EQ(tracker->count("Swiped"), 1);
    EXPECT_EQ(tracker->count("Blown"), 0);

    // The blur stages: scribbling on iPad, after the completion sound and
    // the first clip.
    waitForBlurInput();
    EXPECT_FALSE(layer->shakeToCreate());
    ASSERT_NE(layer->blurHint(), nullptr);
    EXPECT_EQ(layer->blurHint()->position(), (Point{640, 192}));
    stepFor(1.6);
    EXPECT_TRUE(layer->blurHint()->visible()) << "the scribble hint after 1.5 s";
    EXPECT_GE(layer->blurHint()->numberOfRunningActions(), 1u) << "the scribble animation";

    for (int stage = 0; stage < 4; ++stage) {
        ASSERT_TRUE(stepUntilLive([&] { return layer->isTouchEnabled(); })) << stage;
        EXPECT_EQ(layer->blurStage(), stage);
        touchBegan({384, 512});
        EXPECT_FALSE(layer->blurHint()->visible());
        EXPECT_FALSE(layer->sound("scribbleHint")->isPlaying());
        touchMoved({900, 900});
        EXPECT_TRUE(layer->blurMoviePlayer()->isPlaying());
        EXPECT_TRUE(layer->sound("balloonMake")->isPlaying());
        stepFor(0.1);
        // The clip follows the finger within the bounds, shifted on iPad.
        EXPECT_EQ(layer->blurMoviePlayer()->avPlayerView()->center(), (Point{668, 726}));
        touchEnded({900, 900});
        ASSERT_TRUE(stepUntilLive([&] { return layer->blurStage() == stage + 1; })) << stage;
    }
    EXPECT_EQ(tracker->count("Scribbled"), 4);
    EXPECT_EQ(layer->sound("balloonDone")->delegate().get(), layer);
    EXPECT_EQ(layer->sound("balloonDone")->onCompleteEvent().name(), "goToMovesPopScene");
    EXPECT_FALSE(layer->isTouchEnabled());
    ASSERT_TRUE(stepUntilLive([&] { return movesPopRunning(); }, 5000));
    EXPECT_FALSE(NoiseWidget::defaultNoiseWidget()->isSampling()) << "the noise meter pauses";
}

TEST_F(PhoneInflationTest, BlowingInflatesThenShakingRunsTheFourStagesIntoTheMovesScene) {
    EXPECT_EQ(director->winSize(), (platform::Size{320, 480}));
    startScene();
    EXPECT_FALSE(InflationLayer::isSwipingMode());
    waitUntilReady();
    EXPECT_EQ(layer->inflationMoviePlayer()->avPlayerView()->center(), (Point{240, 160}));
    ASSERT_TRUE(Recorder::newRecorder()->isSampling());

    // Not blowing: the balloon stays flat and the speed is not left negative.
    stepFor(0.5);
    EXPECT_EQ(layer->currentInflationFrame(), 0);
    EXPECT_EQ(layer->blowSpeed(), 0);
    EXPECT_FALSE(layer->inflationMoviePlayer()->isPlaying());

    // Blowing (the stand-in for the microphone) drives the clip forwards.
    platform::AudioInput::setBlowing(true);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return Recorder::newRecorder()->level() > 20; },
                                                    knot_test::kEventWait));
    ASSERT_TRUE(stepUntil([&] { return layer->inflationMoviePlayer()->isPlaying(); }, 30));
    EXPECT_EQ(layer->blowOrSwipe(), "blown");
    EXPECT_FALSE(layer->inflationMoviePlayer()->isReversing());

    // Stopping before the point of no return lets it leak back.
    platform::AudioInput::setBlowing(false);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return Recorder::newRecorder()->level() < -50; },
                                                    knot_test::kEventWait));
    ASSERT_TRUE(stepUntil([&] { return layer->inflationMoviePlayer()->isReversing(); }, 120));
    EXPECT_TRUE(layer->inflationMoviePlayer()->airLeakPlayer()->isPlaying());

    platform::AudioInput::setBlowing(true);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return Recorder::newRecorder()->level() > 20; },
                                                    knot_test::kEventWait));
    ASSERT_TRUE(stepUntilLive([&] { return tracker->count("Inflated") == 1; }));
    EXPECT_EQ(tracker->count("Blown"), 1);
    EXPECT_EQ(tracker->count("Swiped"), 0);
    EXPECT_GT(tracker->last("Inflate Time")->value, 0);
    platform::AudioInput::setBlowing(false);

    // Shaking on phones.
    waitForBlurInput();
    EXPECT_TRUE(layer->shakeToCreate());
    EXPECT_TRUE(layer->isAccelerometerEnabled());
    EXPECT_EQ(layer->blurHint()->position(), (Point{283, 103}));
    platform::Accelerometer* accelerometer = platform::Accelerometer::sharedAccelerometer();
    for (int stage = 0; stage < 4; ++stage) {
        ASSERT_TRUE(stepUntilLive([&] { return !layer->isAnimating() && layer->isTouchEnabled(); })) << stage;
        accelerometer->shake(platform::Display::main().now() + stage * 10);
        EXPECT_TRUE(layer->isAnimating());
        EXPECT_TRUE(layer->blurMoviePlayer()->isPlaying());
        EXPECT_EQ(tracker->count("Shaken"), stage + 1) << "further readings of the same shake do nothing";
        ASSERT_TRUE(stepUntilLive([&] { return layer->blurStage() == stage + 1; })) << stage;
    }
    EXPECT_EQ(layer->sound("balloonDone")->delegate().get(), layer);
    EXPECT_EQ(layer->sound("balloonDone")->onCompleteEvent().name(), "goToMovesPopScene");
    ASSERT_TRUE(stepUntilLive([&] { return movesPopRunning(); }, 5000));
    EXPECT_FALSE(accelerometer->delegate()) << "the accelerometer is off";
}

// Swipes along the short side bring the next or the previous animal, once per
// touch, with one finger, from 41 points; the list wraps at both ends.
TEST_F(TabletInflationTest, ShortSideSwipesChangeTheAnimal) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    selectAnimal(data->animals()[0]->name());
    const std::size_t count = data->animals().size();
    startScene();
    waitUntilReady();

    swipe({384, 512}, {424, 512});
    stepFor(0.1);
    EXPECT_EQ(data->currentAnimalIndex(), 0) << "40 points are not enough";
    // Lifted with no travel along the long side: a tap, which starts the
    // balloon; its first inflating tick reports no animal changes.
    ASSERT_EQ(tracker->count("Swipe Times"), 1);
    EXPECT_EQ(tracker->last("Swipe Times")->value, 0);

    // Two fingers never change it.
    touchBegan({384, 512}, 1);
    touchBegan({384, 600}, 2);
    window->sendTouches({{1, platform::TouchPhase::Moved, windowPoint({500, 512})},
                         {2, platform::TouchPhase::Moved, windowPoint({500, 600})}});
    touchEnded({500, 512}, 1);
    touchEnded({500, 600}, 2);
    stepFor(0.1);
    EXPECT_EQ(data->currentAnimalIndex(), 0);

    // Backwards from the first wraps to the last; |dx| = |dy| counts as the short side.
    touchBegan({384, 512});
    touchMoved({300, 428});
    touchMoved({200, 428});
    stepFor(0.05);
    touchEnded({200, 428});
    EXPECT_EQ(data->currentAnimalIndex(), int(count - 1));
    ASSERT_NE(layer->nextAnimal(), nullptr);
    EXPECT_FALSE(layer->isTouchEnabled()) << "touches wait for the new clip";
    EXPECT_EQ(layer->nextAnimal()->position(), (Point{1152, 512}));
    waitUntilReady();
    EXPECT_EQ(layer->swipeTimes(), 1u);
    EXPECT_TRUE(layer->shouldSendSwipeTimes());

    // Forwards from the last wraps to the first.
    swipe({384, 512}, {500, 512});
    stepFor(0.05);
    EXPECT_EQ(data->currentAnimalIndex(), 0);
    waitUntilReady();
    EXPECT_EQ(layer->swipeTimes(), 2u);
    EXPECT_EQ(tracker->count("Swipe Times"), 1);

    touchBegan({384, 512});
    touchEnded({384, 512});
    ASSERT_TRUE(stepUntil([&] { return tracker->count("Swipe Times") == 2; }, 30));
    EXPECT_EQ(tracker->last("Swipe Times")->value, 2);
}

// A damaged inflation or blur clip is reported and the game goes on: the
// balloon still becomes ready (its picture standing in for a clip that
// cannot show), does not blow itself up, inflates when swiped, and the
// scribbles run the stages into the moves scene, a damaged stage counting
// as played.
TEST_F(TabletInflationTest, DamagedClipsAreReportedAndTheBalloonGoesOnIntoTheMovesScene) {
    using Damage = knot_test::DamagedBundle::Damage;
    struct Case {
        const char* clip;  // after the animal's name
        Damage how;
    };
    const Case cases[] = {
        {"Inflation~ipad.mp4", Damage::Missing},   {"Inflation~ipad.mp4", Damage::NotAMovie},
        {"Inflation~ipad.mp4", Damage::Truncated}, {"_blur_0~ipad.mp4", Damage::Missing},
        {"_blur_1~ipad.mp4", Damage::NotAMovie},   {"_blur_2~ipad.mp4", Damage::Truncated},
    };
    for (const Case& c : cases) {
        const std::string animal = AnimalsData::sharedAnimalsdata()->currentAnimal()->name();
        const std::string clip = animal + c.clip;
        SCOPED_TRACE(clip + " " + knot_test::DamagedBundle::name(c.how));
        knot_test::TempDir folder;
        knot_test::DamagedBundle bundle(folder.path());
        bundle.damage(clip, c.how);
        platform::LogCapture log;
        startScene();
        waitUntilReady();
        const bool clipShows = layer->inflationMoviePlayer()->avPlayer() &&
                               layer->inflationMoviePlayer()->avPlayer()->currentItem() &&
                               !layer->inflationMoviePlayer()->isClipUnplayable();
        EXPECT_EQ(layer->nextAnimal() == nullptr, clipShows) << "the picture stays only for a clip that cannot show";
        const platform::Ref<KNSprite> standIn(layer->nextAnimal());

        stepFor(3);
        EXPECT_EQ(layer->currentInflationFrame(), 0) << "nothing blows it up";
        EXPECT_EQ(layer->moviePlayerType(), 0);

        swipe({384, 200}, {384, 900}, 8);
        ASSERT_TRUE(stepUntil([&] { return tracker->count("Inflated") == 1; }, 400));
        waitForBlurInput();
        EXPECT_EQ(layer->nextAnimal(), nullptr) << "the picture goes with the inflation it stood in for";
        if (standIn) {
            EXPECT_EQ(standIn->parent(), nullptr) << "nothing draws it over the blur clips";
        }
        for (int stage = 0; stage < 4 && layer->blurStage() < 4; ++stage) {
            ASSERT_TRUE(stepUntilLive([&] { return layer->isTouchEnabled() || layer->blurStage() == 4; })) << stage;
            if (layer->blurStage() == 4) break;
            const int before = layer->blurStage();
            touchBegan({384, 512});
            touchMoved({900, 900});
            stepFor(0.1);
            touchEnded({900, 900});
            ASSERT_TRUE(stepUntilLive([&] { return layer->blurStage() > before; })) << stage;
        }
        ASSERT_TRUE(stepUntilLive([&] { return movesPopRunning(); }, 5000));
        EXPECT_TRUE(log.contains(clip)) << "the clip is named in the log";

        director->replaceScene(KNScene::node());
        platform::Display::main().step();
        settle();
        tracker->events.clear();
        AnimalsData::sharedAnimalsdata()->selectNextAnimal();
    }
}

// Without its inflation clip the balloon's flat picture stands in for it
// until the balloon is full. Then the first blur clip shows the full
// balloon, and the picture is gone from the first frame that shows it: no
// frame draws the flat balloon over the full one.
TEST_F(TabletInflationTest, TheStandInPictureGoesWhenTheFullBalloonAppears) {
    const std::string animal = AnimalsData::sharedAnimalsdata()->currentAnimal()->name();
    knot_test::TempDir folder;
    knot_test::DamagedBundle bundle(folder.path());
    bundle.damage(animal + "Inflation~ipad.mp4", knot_test::DamagedBundle::Damage::Missing);
    startScene();
    waitUntilReady();
    ASSERT_NE(layer->nextAnimal(), nullptr) << "the picture stands in for the missing clip";
    swipe({384, 200}, {384, 900}, 8);
    const auto fullBalloonShows = [&] {
        InflationMoviePlayer* blur = layer->blurMoviePlayer();
        return blur && blur->avPlayer() && blur->avPlayer()->status() == platform::PlayerItem::Status::ReadyToPlay;
    };
    ASSERT_TRUE(stepUntilLive(fullBalloonShows, 400));
    EXPECT_EQ(layer->nextAnimal(), nullptr);
    platform::Compositor compositor;
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), "inflation_full_balloon_without_clip_ipad"));
    // And so it stays until the blur stages begin.
    waitForBlurInput();
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), "inflation_full_balloon_without_clip_ipad"));
}

TEST_F(TabletInflationTest, TheNewBalloonsClipStandsInTheMiddleAfterEachChange) {
    checkTheClipStandsAfterAnimalChanges();
}

TEST_F(PhoneInflationTest, TheNewBalloonsClipStandsInTheMiddleAfterEachChange) {
    checkTheClipStandsAfterAnimalChanges();
}

TEST_F(TabletInflationTest, InflationHintShowsAfterAPauseAndHidesOnATouch) {
    startScene();
    ASSERT_NE(layer->inflationHint(), nullptr);
    EXPECT_EQ(layer->inflationHint()->position(), (Point{701, 189}));
    stepFor(2.8);
    EXPECT_FALSE(layer->inflationHint()->visible());
    stepFor(0.4);  // 2.5 s after listening began, 0.5 s after entering
    EXPECT_TRUE(layer->inflationHint()->visible());
    EXPECT_EQ(layer->inflationHint()->numberOfRunningActions(), 2u) << "the fade and the swipe animation";
    stepFor(0.5);
    EXPECT_EQ(layer->inflationHint()->opacity(), 255) << "faded in";

    waitUntilReady();
    touchBegan({384, 512});
    EXPECT_FALSE(layer->inflationHint()->visible());
    EXPECT_FALSE(layer->blowHintVisible());
    touchEnded({384, 512});
    EXPECT_TRUE(layer->blowHintVisible()) << "shown again 4 s after a touch, unless the balloon grows";
    ASSERT_TRUE(stepUntil([&] { return layer->currentInflationFrame() >= 1; }, 10));
    stepFor(0.1);
    EXPECT_FALSE(layer->blowHintVisible()) << "the balloon grows: no hint";
    // Left alone it goes flat again, and the hint comes back 4 s later.
    ASSERT_TRUE(stepUntil([&] { return layer->currentInflationFrame() == 0; }, 120));
    stepFor(0.1);
    EXPECT_TRUE(layer->blowHintVisible());
    EXPECT_FALSE(layer->inflationHint()->visible());
    stepFor(4.0);
    EXPECT_TRUE(layer->inflationHint()->visible());
}

// A layer made but not entered, to call its rules one by one.
platform::Ref<InflationLayer> makeLayer() {
    auto* layer = new InflationLayer;
    EXPECT_TRUE(layer->initWithFirstBalloonSliding(true));
    platform::Ref<InflationLayer> held(layer);
    layer->release();
    return held;
}

TEST_F(PhoneInflationTest, BlowingTickMovesTheCounter) {
    auto layer = makeLayer();
    struct Case {
        std::int64_t average;
        int level;
        double speed;
        std::int32_t counter;
    };
    // From speed 1 and counter 0: up by 3 (5 once at 5 or more) when blowing,
    // down by 6 otherwise; never below 0, and no negative speed kept at 0.
    const Case cases[] = {
        {0, 23, 4, 4},     // 23 above a quiet room's mean: more than the margin 22
        {0, 22, -2, 2},    // exactly the margin: not blowing
        {30, -120, 1, 3},  // a mean of 30 or more counts as blowing whatever the level
        {26, 29, -5, 0},   // margin 3 at a mean of 26; the counter stops at 0
        {26, 30, 0, 0},    // one more is blowing, but a negative speed at 0 becomes 0
        {0, 100, 3, 3},    //
        {0, 100, 6, 9},    // below 5: + 3
        {0, 100, 5, 14},   // 5 or more: 5
    };
    for (const Case& c : cases) {
        layer->blowTick(c.average, c.level);
        EXPECT_EQ(layer->blowSpeed(), c.speed) << c.average << " " << c.level;
        EXPECT_EQ(layer->currentInflationFrame(), c.counter) << c.average << " " << c.level;
    }
    EXPECT_EQ(layer->blowOrSwipe(), "blown");
}

TEST_F(PhoneInflationTest, ShakeThresholdAndOffsets) {
    struct Case {
        platform::Acceleration a;
        bool shakes;
        Point center;  // where the shake starts from: the view's centre moved by (y offset, x offset)
    };
    const Case cases[] = {
        {{1.125, -1.125, 1.125}, false, {240, 160}},
        {{1.126, 0, 0}, true, {240, 160 + 30 * 1.126}},
        {{0, 0, -2}, true, {270, 190}},  // z alone: 30 and 30
        {{3, 0, 0}, true, {240, 210}},   // 90 held at 50
        {{0, -3, 0}, true, {190, 160}},
    };
    int shaken = 0;
    for (const Case& c : cases) {
        auto layer = makeLayer();
        layer->loadBlurMoviePlayer();
        layer->accelerometerDidAccelerate(nullptr, c.a);
        EXPECT_EQ(layer->isAnimating(), c.shakes) << c.a.x << " " << c.a.y << " " << c.a.z;
        const Point center = layer->blurMoviePlayer()->avPlayerView()->center();
        EXPECT_NEAR(center.x, c.center.x, 1e-9) << c.a.x << " " << c.a.y << " " << c.a.z;
        EXPECT_NEAR(center.y, c.center.y, 1e-9) << c.a.x << " " << c.a.y << " " << c.a.z;
        shaken += c.shakes;
        EXPECT_EQ(tracker->count("Shaken"), shaken);
        layer->accelerometerDidAccelerate(nullptr, {3, 3, 3});
        EXPECT_EQ(tracker->count("Shaken"), shaken + !c.shakes) << "a stage's clip plays: nothing more";
        shaken += !c.shakes;
    }
}

TEST_F(PhoneInflationTest, ScribbleBoundsByDevice) {
    struct Case {
        const char* profile;
        Point in, out;
    };
    const Case cases[] = {
        {"ipad", {100, 100}, {156, 342}},  // held at (256, 192), then shifted
        {"ipad", {500, 400}, {400, 550}},  // inside: shifted all the same
        {"ipad", {900, 900}, {668, 726}},         {"iphone", {119, 81}, {120, 81}},
        {"iphone", {361, 241}, {360, 240}},       {"iphone", {120, 80}, {120, 80}},  // on a bound: unchanged
        {"iphone-4inch", {100, 300}, {142, 240}}, {"iphone-4inch", {500, 10}, {426, 80}},
    };
    auto layer = makeLayer();
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        EXPECT_EQ(layer->checkXYBounds(c.in), c.out) << c.profile << " " << c.in.x << "," << c.in.y;
    }
}

TEST_F(PhoneInflationTest, HintPlacesByDeviceAndLanguage) {
    struct Case {
        const char* profile;
        const char* language;
        Point inflation, blur;
    };
    const Case cases[] = {
        {"iphone", "fr", {41, 119}, {283, 123}},
        {"iphone", "en", {41, 99}, {283, 103}},
        {"iphone-4inch", "de", {41, 108}, {271.5, 135.5}},
        {"iphone-4inch", "en", {41, 88}, {271.5, 135.5}},
        {"ipod", "de", {273.5, 109.5}, {271.5, 135.5}},
        {"ipod", "it", {273.5, 89.5}, {271.5, 135.5}},
        {"ipad", "fr", {701, 189}, {640, 192}},
    };
    director->runWithScene(scene);
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        platform::Locale::setPreferredLanguages({c.language});
        // Entering adds the inflation hint of the device's input mode.
        auto entered = makeLayer();
        scene->addChild(entered.get());
        KNSprite* inflationHint = entered->inflationHint();
        ASSERT_NE(inflationHint, nullptr);
        EXPECT_EQ(inflationHint->position(), c.inflation) << c.profile << " " << c.language;
        EXPECT_EQ(inflationHint->rotation(), -90);
        EXPECT_FALSE(inflationHint->visible());
        EXPECT_EQ(entered->blowHintVisible(), InflationLayer::isSwipingMode());
        entered->addBlurHintWithName("shake0.png");
        EXPECT_EQ(entered->blurHint()->position(), c.blur) << c.profile << " " << c.language;
        entered->removeFromParentAndCleanup(true);
    }
    platform::Locale::resetPreferredLanguages();
}

TEST_F(PhoneInflationTest, BlowHintSoundVolumeFollowsTheOutputVolume) {
    auto layer = makeLayer();
    Sound* blow = layer->sound("blowIconSound");
    ASSERT_NE(blow, nullptr);
    ASSERT_NE(blow->mAudioPlayer(), nullptr);
    const float start = blow->mAudioPlayer()->volume();
    struct Case {
        float output, volume;
    };
    const Case cases[] = {{0.25f, start}, {0.5f, 0.3f}, {0.6f, 0.2f}, {0.81f, 0.05f}, {0.25f, 0.05f}};
    for (const Case& c : cases) {
        platform::AudioSession::sharedInstance()->setOutputVolume(c.output);
        layer->playInflationHintSound();
        EXPECT_FLOAT_EQ(blow->mAudioPlayer()->volume(), c.volume) << c.output;
        EXPECT_TRUE(blow->isPlaying());
        blow->stop();
    }
}

TEST_F(TabletInflationTest, Screens) { checkScreens("ipad"); }

TEST_F(PhoneInflationTest, Screens) { checkScreens("iphone"); }

// The intro movie players.

struct IntroTarget : platform::Object {
    void done() { ++completes; }
    void between() { ++inBetweens; }
    int completes = 0;
    int inBetweens = 0;
};

std::size_t indexIn(const platform::View* parent, const platform::View* child) {
    const auto& views = parent->subviews();
    return std::size_t(std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.get() == child; }) -
                       views.begin());
}

TEST_F(TabletInflationTest, IntroPlayerLoopsChunksFollowsRouteChangesAndVibrates) {
    selectAnimal("crab");
    AVMoviePlayer* player = AVMoviePlayer::newPlayer();
    ASSERT_NE(dynamic_cast<AVMoviePlayer5*>(player), nullptr);
    EXPECT_EQ(AVMoviePlayer::newPlayer(), player) << "one shared player";
    EXPECT_TRUE(player->canVibrate());
    auto target = platform::make<IntroTarget>();
    player->setDelegate(target.get());
    player->setOnComplete(PF_SEL(IntroTarget::done));
    player->setInBetween(PF_SEL(IntroTarget::between));

    // Case 1: the idle chunk, looping; below the GL view.
    player->loadAndSetupMovie("crabPlay", "mp4", true, 1);
    EXPECT_EQ(target->inBetweens, 1);
    ASSERT_NE(player->avPlayerView(), nullptr);
    EXPECT_LT(indexIn(root.get(), player->avPlayerView()), indexIn(root.get(), view));
    EXPECT_EQ(player->avPlayerView()->center(), (Point{512, 384}));
    ASSERT_TRUE(stepUntil([&] { return player->playing() && player->avPlayer()->rate() > 0; }));
    stepFor(3.0);  // the 36-frame chunk ends more than twice
    EXPECT_EQ(target->completes, 0) << "a looping chunk never completes";
    EXPECT_TRUE(player->playing());
    EXPECT_GT(player->avPlayer()->rate(), 0);

    // A route change resumes a playing movie and leaves a paused one.
    player->avPlayer()->pause();
    platform::NotificationCenter::defaultCenter()->postNotification(kAudioRouteChangedNotification, nullptr);
    EXPECT_EQ(player->avPlayer()->rate(), 1);
    player->pause();
    platform::NotificationCenter::defaultCenter()->postNotification(kAudioRouteChangedNotification, nullptr);
    EXPECT_EQ(player->avPlayer()->rate(), 0);

    // A chunk played once completes once, and vibrates when it is set to.
    player->setVibrationTime(0.05);
    player->setVibrationDuration(0.3);
    player->playChunk("dance", false, 1.0);
    ASSERT_TRUE(stepUntilLive([&] { return target->completes == 1; }));
    EXPECT_GE(player->avPlayer()->currentTime(), AVMoviePlayer::frameTime(63));
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return !platform::SystemSound::vibrations().empty(); },
                                                    knot_test::kEventWait));
    stepFor(1.0);
    EXPECT_EQ(target->completes, 1);

    player->cleanUp();
    EXPECT_EQ(root->subviews().size(), 1u) << "the movie view is gone";
    EXPECT_EQ(player->delegate(), nullptr);
}

TEST_F(TabletInflationTest, IntroPlayerOperationsOfTheVariantsRaiseInTheBase) {
    auto base = platform::make<AVMoviePlayer>([](AVMoviePlayer& p) { return p.init(); });
    try {
        base->goToFrame(3);
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "You must override goToFrame: in a subclass");
    }
    EXPECT_THROW(base->playChunk("idle", true, 1), platform::Exception);
    EXPECT_THROW(base->loadAndSetupMovie("IntroMovie", "mp4", false, 0), platform::Exception);
}

// Before system 5 the movie's tracks load first; the view is turned and
// stands above the GL view; played from the start, it completes at its end.
TEST_F(PhoneInflationTest, IntroPlayerOfOlderSystemsLoadsFirstAndCompletesAtTheEnd) {
    platform::DeviceProfile old = *platform::Device::profileNamed("ipod");
    old.machine = "iPod4,1";  // an iPod touch 4G, which cannot vibrate
    old.systemVersion = "4.3";
    old.screenSize = {320, 480};
    platform::Device::setCurrentProfile(old);
    AnimalsData::purgeSharedAnimalsdata();
    AnimalShuffleEngine random(1);
    AnimalsData::sharedAnimalsdata()->loadAnimalsData(random);

    AVMoviePlayer* player = AVMoviePlayer::newPlayer();
    ASSERT_NE(dynamic_cast<AVMoviePlayerUnder5*>(player), nullptr);
    EXPECT_FALSE(player->canVibrate());
    auto target = platform::make<IntroTarget>();
    player->setDelegate(target.get());
    player->setOnComplete(PF_SEL(IntroTarget::done));
    player->loadAndSetupMovieIntro("IntroMovie", "mp4", false, 0);
    EXPECT_EQ(player->avPlayerView(), nullptr) << "not before the tracks are loaded";
    ASSERT_TRUE(stepUntilLive([&] { return player->avPlayerView() != nullptr; }));
    EXPECT_GT(indexIn(root.get(), player->avPlayerView()), indexIn(root.get(), view));
    EXPECT_EQ(player->avPlayerView()->center(), (Point{240, 160}));
    EXPECT_FALSE(player->avPlayerView()->backgroundColor()) << "clear behind the intro";
    ASSERT_TRUE(stepUntilLive([&] { return target->completes == 1; }));
    EXPECT_FALSE(player->playing());
    EXPECT_EQ(player->delegate(), nullptr) << "the end clears the delegate";
}

TEST_F(PhoneInflationTest, SceneWithTheIntroBringsTheNextBalloonWhenTheMovieEnds) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    const int first = data->currentAnimalIndex();
    auto* s = new InflationScene;
    ASSERT_TRUE(s->initWithFirstBalloonSlidingOnEnter(true, true));
    director->runWithScene(s);
    s->release();
    director->startAnimation();
    layer = dynamic_cast<InflationLayer*>(s->getChildByTag(kInflationLayerTag));
    ASSERT_NE(layer, nullptr);
    AVMoviePlayer* player = s->introMoviePlayer();
    ASSERT_NE(player, nullptr);
    ASSERT_NE(player->avPlayerView(), nullptr);
    EXPECT_GT(indexIn(root.get(), player->avPlayerView()), indexIn(root.get(), view)) << "over the game";
    EXPECT_FALSE(player->avPlayerView()->backgroundColor());
    platform::ImageView* cover = s->defaultImageView();
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->superview(), view);
    EXPECT_EQ(cover->center(), (Point{160, 240}));
    EXPECT_EQ(cover->alpha(), 1);

    stepFor(1.1);
    EXPECT_EQ(cover->alpha(), 0);
    EXPECT_TRUE(player->avPlayerView()->backgroundColor());

    ASSERT_TRUE(stepUntilLive([&] { return player->avPlayerView() == nullptr; }));
    EXPECT_EQ(data->currentAnimalIndex(), (first + 1) % int(data->animals().size())) << "the next balloon comes in";
    EXPECT_TRUE(layer->blowHintVisible());
}

}  // namespace

}  // namespace inflation_scene_test_cpp
