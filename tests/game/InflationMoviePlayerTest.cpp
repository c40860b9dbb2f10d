/*
 * Drives one movie player through its two kinds, inflation and blur, with real clips, and checks
 * what it reports to its delegate and what its view shows. Each test makes a player, loads a clip
 * and steps the display until the delegate's readiness call arrives: replaceCurrentSprite for
 * inflation, replaceInflationMoviePlayer for the first blur clip. Playing through then ends in
 * inflationMoviePlayerPlayFinished or goToNextBlurStage. Clips that cannot load must produce the
 * same calls, since the game moves on by them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ClipTestSupport.h"
#include "game/InflationMoviePlayer.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/LayerAnimation.h"
#include "support/TestSupport.h"

namespace inflation_movie_player_test_cpp {

namespace {

using knot_test::ClipTest;

// Turns every delegate call into a word in one list, so a test can check how often a call came and
// also which came first.
struct Recorded : InflationMoviePlayerDelegate {
    void blurMoviePlayerLoadMovieFile() override { calls.push_back("load"); }
    void replaceInflationMoviePlayer() override { calls.push_back("replacePlayer"); }
    void replaceCurrentSprite() override { calls.push_back("replaceSprite"); }
    void goToNextBlurStage() override { calls.push_back("nextStage"); }
    void inflationMoviePlayerPlayFinished(InflationMoviePlayer*) override { calls.push_back("finished"); }
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
    std::vector<std::string> calls;
};

// The 3.5-inch phone: its inflation and blur clips are as large as the views.
class InflationMoviePlayerTest : public ClipTest {
protected:
    const char* profileName() const override { return "iphone"; }
    // All players made in one test report to the same recorder. A test with several players
    // therefore clears the list before it counts for the next one.
    platform::Ref<InflationMoviePlayer> makePlayer(int type) {
        auto player = platform::make<InflationMoviePlayer>(
            [&](InflationMoviePlayer& p) { return p.initWithMoviePlayerType(type); });
        player->setDelegate(&recorded);
        return player;
    }
    Recorded recorded;
};

TEST_F(InflationMoviePlayerTest, PlaysForwardsToTheLastFrameAndBackToFrameOne) {
    auto player = makePlayer(InflationMoviePlayer::kInflation);
    EXPECT_EQ(root->subviews()[0].get(), player->avPlayerView());
    EXPECT_EQ(player->avPlayerView()->bounds().size, (platform::Size{480, 320}));
    player->loadMovie("crabInflation960", "mp4");
    // Readiness has to come first: the duration is known only once the clip is loaded. 60 frames
    // at 24 a second make 2.5 s, with frames numbered 0 to 59, hence the 59 below.
    ASSERT_TRUE(stepUntil([&] { return recorded.count("replaceSprite") == 1; }));
    EXPECT_EQ(player->duration(), platform::MediaTime::make(60, 24));

    player->playInflationMovie(1.0f);
    EXPECT_TRUE(player->isPlaying());
    ASSERT_TRUE(stepUntil([&] { return shownFrame(player->avPlayerView()) >= 20; }));
    // Counted in mid-play, so that a second request which registered its own time observer would
    // show as a higher number.
    const std::size_t observers = player->avPlayer()->timeObserverCount();
    player->playInflationMovie(2.0f);
    EXPECT_EQ(player->currentRate(), 1.0) << "already playing forwards: nothing changes";
    EXPECT_EQ(player->avPlayer()->timeObserverCount(), observers);
    ASSERT_TRUE(stepUntil([&] { return recorded.count("finished") == 1; }));
    EXPECT_EQ(shownFrame(player->avPlayerView()), 59);
    EXPECT_FALSE(player->isPlaying());

    // The end of the reverse run is announced through the notification center, not the delegate,
    // so it needs a counter of its own.
    int reverseEnds = 0;
    platform::ObserverToken token = platform::NotificationCenter::defaultCenter()->addObserver(
        kPlayReverseEndNotification, nullptr, nullptr, [&](platform::Notification*) { ++reverseEnds; });
    player->playInflationInReverse();
    EXPECT_TRUE(player->isReversing());
    ASSERT_TRUE(stepUntil([&] { return reverseEnds == 1; }));
    // Ten more frames after the first notification, to catch a second one or a picture that runs
    // on to frame 0.
    for (int i = 0; i < 10; ++i) platform::Display::main().step(), settle();
    EXPECT_EQ(reverseEnds, 1);
    EXPECT_EQ(shownFrame(player->avPlayerView()), 1) << "ends on frame 1, not 0";
    EXPECT_FALSE(player->isReversing());
    // The block counts into a local variable of this test, so it must not stay registered after
    // it.
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

// Play asked for while the clip is still loading (a breath heard at once)
// starts once it is loaded and still reports the end.
TEST_F(InflationMoviePlayerTest, PlayAskedForBeforeTheClipIsLoadedStillReportsTheEnd) {
    auto player = makePlayer(InflationMoviePlayer::kInflation);
    player->loadMovie("crabInflation960", "mp4");
    // Guards the premise: a duration that is not numeric means the clip is still loading. Were it
    // loaded by now, the test would show nothing about an early request.
    ASSERT_FALSE(player->duration().isNumeric()) << "the clip is loaded already";
    player->playInflationMovie(1.0f);
    ASSERT_TRUE(stepUntil([&] { return recorded.count("finished") == 1; }));
    EXPECT_EQ(shownFrame(player->avPlayerView()), 59);
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(InflationMoviePlayerTest, SoundsAndTheirVolumes) {
    auto player = makePlayer(InflationMoviePlayer::kInflation);
    ASSERT_NE(player->inflatePlayer(), nullptr);
    ASSERT_NE(player->airLeakPlayer(), nullptr);
    EXPECT_EQ(player->inflatePlayer()->numberOfLoops(), 1);
    EXPECT_EQ(player->airLeakPlayer()->numberOfLoops(), 1);
    struct Case {
        float volume, airLeak, inflate;
    };
    // The louder the device, the quieter both sounds. At 0.8 the leak plays at 0.2 and the
    // inflating at 0.9; at 0.5 and below the values tried stay at 0.3 and 0.95.
    const Case cases[] = {
        {0.9f, 0.02f, 0.6f}, {0.8f, 0.2f, 0.9f}, {0.5f, 0.3f, 0.95f}, {0.3f, 0.3f, 0.95f}, {0.1f, 0.3f, 0.95f}};
    for (const Case& c : cases) {
        platform::AudioSession::sharedInstance()->setOutputVolume(c.volume);
        player->resetAudioVolume();
        EXPECT_FLOAT_EQ(player->airLeakPlayer()->volume(), c.airLeak) << c.volume;
        EXPECT_FLOAT_EQ(player->inflatePlayer()->volume(), c.inflate) << c.volume;
    }
    platform::AudioSession::sharedInstance()->setOutputVolume(1);
    // Both sounds must really be running first, or the checks after the pause would pass without
    // it doing anything.
    ASSERT_TRUE(player->inflatePlayer()->play());
    ASSERT_TRUE(player->airLeakPlayer()->play());
    player->pause();
    EXPECT_FALSE(player->inflatePlayer()->isPlaying());
    EXPECT_FALSE(player->airLeakPlayer()->isPlaying());
}

// A clip that cannot be loaded is not tried again and again: one log line
// each, the balloon is ready all the same, and the inflation counts as done
// so the game goes on.
TEST_F(InflationMoviePlayerTest, ClipThatFailsIsReportedOnceAndTheGameGoesOn) {
    // This file exists but holds plain text, so it fails while loading, unlike a name that is not
    // found. The inner block closes the stream, which puts the text on disk before the player
    // opens it.
    const std::string broken = home.file("brokenInflation.mp4");
    { std::ofstream(broken) << "not a movie"; }
    auto player = makePlayer(InflationMoviePlayer::kInflation);
    platform::LogCapture log;
    player->loadUniversalMovie("noSuchInflation", "mp4");
    EXPECT_TRUE(log.contains("noSuchInflation"));
    // Follows the missing clip with no frame stepped in between, so only one readiness call is
    // expected for the two.
    player->loadMovieAtPath(broken);
    ASSERT_TRUE(
        stepUntil([&] { return player->avPlayer()->currentItem()->status() == platform::PlayerItem::Status::Failed; }));
    // Gives a retry time to happen; each would add another line to the log.
    for (int i = 0; i < 20; ++i) platform::Display::main().step(), settle();
    int lines = 0;
    for (const auto& line : log.lines()) lines += line.find("going on without it") != std::string::npos;
    EXPECT_EQ(lines, 2) << "the missing clip and the broken one";
    EXPECT_EQ(recorded.count("replaceSprite"), 1) << "ready without the clip that replaced the missing one";
    EXPECT_TRUE(player->isClipUnplayable());
    player->playInflationMovie(1.0f);
    ASSERT_TRUE(stepUntil([&] { return recorded.count("finished") == 1; }, 10));

    // A missing clip alone, at the start: ready, and played through at once.
    recorded.calls.clear();
    auto missing = makePlayer(InflationMoviePlayer::kInflation);
    missing->loadMovie("noSuchAnimalInflation960", "mp4");
    ASSERT_TRUE(stepUntil([&] { return recorded.count("replaceSprite") == 1; }, 10));
    missing->playInflationMovie(1.0f);
    ASSERT_TRUE(stepUntil([&] { return recorded.count("finished") == 1; }, 10));
    // A later animal's clip that is there plays again.
    missing->replaceCurrentItemWithName("crabInflation960", "mp4");
    // The first call was for the missing clip, the second is for the good one, which must also
    // clear the unplayable flag.
    ASSERT_TRUE(stepUntil([&] { return recorded.count("replaceSprite") == 2; }, 10));
    EXPECT_FALSE(missing->isClipUnplayable());

    // The first blur clip counts as ready and as played; so does a later
    // stage's, which is watched for failing too.
    recorded.calls.clear();
    // Nobody asks this player to play: a broken blur clip has to report readiness and then the
    // next stage by itself.
    auto blur = makePlayer(InflationMoviePlayer::kBlur);
    blur->loadMovieAtPath(broken);
    ASSERT_TRUE(stepUntil([&] { return recorded.count("nextStage") == 1; }, 20));
    EXPECT_EQ(recorded.calls.front(), "replacePlayer") << "ready first";
    blur->loadMovie("crab_blur_1", "mp4");
    // The condition never holds, so this only lets time pass in which a wrong call for the next
    // stage would show.
    stepUntil([] { return false; }, 30);
    EXPECT_EQ(recorded.count("nextStage"), 1) << "a good later stage waits to be played";
    // The second count comes from this missing clip; the first was the broken one, and the good
    // stage between them added none.
    blur->loadMovie("noSuchAnimal_blur_2", "mp4");
    ASSERT_TRUE(stepUntil([&] { return recorded.count("nextStage") == 2; }, 20));
    EXPECT_EQ(recorded.count("replacePlayer"), 1);
    EXPECT_EQ(recorded.count("load"), 0) << "no reload of a clip that cannot load";
}

// The view is 100 points larger each way than the 480 x 320 one for inflation, which leaves 50 to
// spare on each side while it shakes.
TEST_F(InflationMoviePlayerTest, BlurClipShakesAndEndsInTheNextStage) {
    auto player = makePlayer(InflationMoviePlayer::kBlur);
    EXPECT_EQ(player->avPlayerView()->bounds().size, (platform::Size{580, 420}));
    EXPECT_EQ(player->avPlayerView()->center(), (platform::Point{240, 160}));
    player->loadMovie("crab_blur_0", "mp4");
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return recorded.count("replacePlayer") == 1; },
                                                    knot_test::kEventWait));

    const platform::Point center = player->avPlayerView()->center();
    // The first offset moves the view in y and the second in x: from (240, 160) it jumps to (244,
    // 170), then swings to (236, 150) in 0.12 s.
    player->lastResetMoviePlayerViewCenterWithXOffset(10, 4, 2);
    EXPECT_EQ(player->avPlayerView()->center(), (platform::Point{center.x + 4, center.y + 10}));
    platform::Display::main().stepTo(platform::Display::main().now() + 0.12);
    EXPECT_NEAR(player->avPlayerView()->center().x, center.x - 4, 1e-6);
    EXPECT_NEAR(player->avPlayerView()->center().y, center.y - 10, 1e-6);
    // 0.48 s in all: two passes, each 0.12 s over and 0.12 s back.
    platform::Display::main().stepTo(platform::Display::main().now() + 0.36);
    EXPECT_EQ(player->avPlayerView()->center(), center) << "back after two passes";
    EXPECT_EQ(platform::LayerAnimation::animationCount(player->avPlayerView()), 0u);

    player->playMoviePlayerWithBlurStage();
    // A hundred passes last about 24 s, far beyond frame 5 at 5/24 s, so only the pause can have
    // ended the shake.
    player->lastResetMoviePlayerViewCenterWithXOffset(10, 4, 100);
    ASSERT_TRUE(stepUntil([&] { return player->currentTime() >= platform::MediaTime::make(5, 24); }));
    const std::size_t observers = player->avPlayer()->timeObserverCount();
    player->pause();
    EXPECT_EQ(platform::LayerAnimation::animationCount(player->avPlayerView()), 0u) << "the shake stops";
    EXPECT_EQ(player->avPlayerView()->center(), center);
    // The observers stay through the pause, and after resuming the clip still reports its end.
    EXPECT_EQ(player->avPlayer()->timeObserverCount(), observers);
    player->resume();
    ASSERT_TRUE(stepUntil([&] { return recorded.count("nextStage") == 1; }));
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(InflationMoviePlayerTest, FadeOutClearsTheItem) {
    auto player = makePlayer(InflationMoviePlayer::kInflation);
    player->loadMovie("lionInflation960", "mp4");
    ASSERT_TRUE(stepUntil([&] { return recorded.count("replaceSprite") == 1; }));
    player->resetMoviePlayerViewCenter({100, 50});
    platform::Display::main().stepTo(platform::Display::main().now() + 0.075);
    EXPECT_EQ(player->avPlayerView()->center(), (platform::Point{100, 50}));
    // The fade takes 0.2 s at an even pace: half gone after 0.1 s, and at its end the player drops
    // the clip, so the duration reads zero.
    player->animationForFadeOut();
    platform::Display::main().stepTo(platform::Display::main().now() + 0.1);
    EXPECT_NEAR(player->avPlayerView()->alpha(), 0.5, 1e-9);
    platform::Display::main().stepTo(platform::Display::main().now() + 0.1);
    EXPECT_EQ(player->avPlayerView()->alpha(), 0);
    EXPECT_EQ(player->avPlayer()->currentItem(), nullptr);
    EXPECT_EQ(player->duration(), platform::MediaTime::zero());
}

}  // namespace

}  // namespace inflation_movie_player_test_cpp
