/*
 * Plays the animals' clips chunk by chunk and checks which frame stands on the screen when a chunk
 * starts and when it is reported as finished. The fixture selects an animal, loads its clip and
 * steps until the player accepts its first chunk; the delegate then notes each report together
 * with the frame visible at that moment. Tests request a chunk, step the virtual display until the
 * rate or the reports change, and compare with the animal's timings. The vibration test measures
 * on the run loop's clock instead.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ClipTestSupport.h"
#include "assets/animals/AnimalCatalog.h"
#include "game/ZolkMoviePlayer.h"
#include "support/TestSupport.h"

namespace zolk_movie_player_test_cpp {

namespace {

using knot_test::ClipTest;

// Forward and reverse reports go to separate lists but share the list of frames, so frames.back()
// belongs to the latest report of either kind.
struct Recorded : ZolkMoviePlayerDelegate {
    void moviePlayerFinishedChunk(ZolkMoviePlayer* player, const std::string& chunk) override {
        chunks.push_back(chunk);
        // The frame is read inside the callback, before the player can go on to another chunk.
        frames.push_back(ClipTest_shownFrame(player));
    }
    void moviePlayerFinishedReverseChunk(ZolkMoviePlayer* player, const std::string& chunk) override {
        reverses.push_back(chunk);
        frames.push_back(ClipTest_shownFrame(player));
    }
    // Only declared here: the body needs ZolkMoviePlayerTest, which in turn needs this type
    // complete for its member.
    static int ClipTest_shownFrame(ZolkMoviePlayer* player);
    std::vector<std::string> chunks, reverses;
    std::vector<int> frames;
};

class ZolkMoviePlayerTest : public ClipTest {
public:
    // Public, so that Recorded, which is no ClipTest, can read the shown frame.
    static int frameOf(ZolkMoviePlayer* player) { return shownFrame(player->avPlayerView()); }

protected:
    platform::Ref<ZolkMoviePlayer> makePlayer(const std::string& animal) {
        selectAnimal(animal);
        auto player = platform::make<ZolkMoviePlayer>([](ZolkMoviePlayer& p) { return p.init(); });
        player->setDelegate(&recorded);
        player->loadMovie(animal + "Play", "mp4");
        // playZolkChunk is tried at each step until it returns true. EXPECT is used because ASSERT
        // cannot stand in a function that returns a value.
        EXPECT_TRUE(stepUntil([&] { return player->playZolkChunk(); }));
        return player;
    }
    Recorded recorded;
};

int Recorded::ClipTest_shownFrame(ZolkMoviePlayer* player) { return ZolkMoviePlayerTest::frameOf(player); }

TEST_F(ZolkMoviePlayerTest, ClipViewSitsBelowTheGLView) {
    auto player = makePlayer("crab");
    ASSERT_EQ(root->subviews().size(), 2u);
    EXPECT_EQ(root->subviews()[0].get(), player->avPlayerView());
    EXPECT_EQ(root->subviews()[1].get(), director->view());
    EXPECT_EQ(player->avPlayerView()->bounds().size, (platform::Size{568, 384}));
    // The view is 384 points high and centred at 177, so it covers y from -15 to 369 and x from 0
    // to 568.
    EXPECT_EQ(player->avPlayerView()->center(), (platform::Point{284, 177}));
    player->stop();
    EXPECT_EQ(root->subviews().size(), 1u);
}

// Every move of every animal plays from its start frame to its end frame,
// exactly, as the composited picture shows.
TEST_F(ZolkMoviePlayerTest, EveryChunkOfEveryAnimalPlaysFrameExactly) {
    for (const auto& animal : AnimalsData::sharedAnimalsdata()->animals()) {
        SCOPED_TRACE(animal->name());
        // Reports of the animal before must not count for this one.
        recorded = {};
        auto player = makePlayer(animal->name());
        for (const auto& move : animal->moves()) {
            SCOPED_TRACE(move->name());
            const auto range = ClipTimings::chunk(animal->name(), move->name());
            ASSERT_TRUE(range);
            player->playActionChunkWithName(move->name());
            // The idle loop runs at 0.6, so a rate of 1.0 shows that the requested move has
            // started.
            ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; }));
            EXPECT_EQ(frameOf(player.get()), range->first);
            const std::size_t before = recorded.chunks.size();
            ASSERT_TRUE(stepUntil([&] { return recorded.chunks.size() > before; }));
            EXPECT_EQ(recorded.chunks.back(), move->name());
            EXPECT_EQ(recorded.frames.back(), range->second);
            EXPECT_EQ(player->avPlayer()->rate(), 0.0);
        }
        // Stopping takes the clip view out of the root view before the next animal's player is
        // made.
        player->stop();
    }
}

TEST_F(ZolkMoviePlayerTest, IdleLoopsAtSixTenthsAndRestartsFromItsStart) {
    auto player = makePlayer("lion");
    const auto idle = ClipTimings::chunk("lion", "idle");
    ASSERT_TRUE(idle);
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 0.6; }));
    EXPECT_EQ(frameOf(player.get()), idle->first);
    std::vector<int> seen;
    // Collects the shown frame at each step until one is lower than the frame before it, which is
    // the restart. The size is checked first, so the index size - 2 stays in range.
    ASSERT_TRUE(stepUntil([&] {
        seen.push_back(frameOf(player.get()));
        return seen.size() > 3 && seen.back() < seen[seen.size() - 2];
    }));
    EXPECT_EQ(seen.back(), idle->first) << "restarts from its start frame";
    // The last sample before the restart may fall one frame short of the end.
    EXPECT_GE(seen[seen.size() - 2], idle->second - 1) << "after reaching its end";
    // At 0.6 of 24 frames a second a 60 Hz display shows each clip frame
    // about four times.
    const std::size_t perLoop = seen.size() - 2;
    // For example, an idle chunk of 48 frames takes 48 / 24 / 0.6 = 3.33 seconds, or 200 display
    // steps. The allowance of 8 steps is about two clip frames.
    EXPECT_NEAR(static_cast<double>(perLoop), (idle->second - idle->first) / 24.0 / 0.6 * 60, 8);
    for (int f : seen) {
        EXPECT_GE(f, idle->first);
        EXPECT_LE(f, idle->second);
    }
    EXPECT_TRUE(recorded.chunks.empty()) << "the idle loop reports nothing";
}

TEST_F(ZolkMoviePlayerTest, NewRequestEndsTheOldChunkSilently) {
    auto player = makePlayer("puppy");
    player->playActionChunkWithName("scratch");
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; }));
    platform::Display::main().step();
    player->playActionChunkWithName("tail");
    ASSERT_TRUE(stepUntil([&] { return !recorded.chunks.empty(); }));
    // The whole list is compared, so a report for the interrupted "scratch" would fail the test.
    EXPECT_EQ(recorded.chunks, std::vector<std::string>{"tail"});
    EXPECT_EQ(recorded.frames.back(), ClipTimings::chunk("puppy", "tail")->second);
}

TEST_F(ZolkMoviePlayerTest, ReverseChunksStopExactlyOnTheirStopFrame) {
    auto player = makePlayer("duck");
    const auto popReverse = ClipTimings::chunk("duck", "popReverse");
    const auto look = ClipTimings::chunk("duck", "LookReverse");
    ASSERT_TRUE(popReverse && look);
    player->playReverseChunkWithName("popReverse3");
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == -1.0; }));
    // The reverse run starts on the last frame of pop3 and goes back to the stop frame that the
    // timings hold under popReverse, without the digit.
    EXPECT_EQ(frameOf(player.get()), ClipTimings::chunk("duck", "pop3")->second);
    ASSERT_TRUE(stepUntil([&] { return !recorded.reverses.empty(); }));
    EXPECT_EQ(recorded.reverses.back(), "popReverse3");
    EXPECT_EQ(recorded.frames.back(), popReverse->second);

    player->playReverseChunkWithName("LookReverse");
    // Despite its name this chunk runs at +1.0, yet it is reported through the reverse callback.
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; })) << "plays forwards";
    ASSERT_TRUE(stepUntil([&] { return recorded.reverses.size() == 2; }));
    EXPECT_EQ(recorded.reverses.back(), "LookReverse");
    EXPECT_EQ(recorded.frames.back(), look->second);
    EXPECT_TRUE(recorded.chunks.empty());
}

TEST_F(ZolkMoviePlayerTest, AdChunksAreFixedFrames) {
    auto player = makePlayer("trex");
    player->pause();
    player->playAdOut();
    ASSERT_TRUE(stepUntil([&] { return !recorded.chunks.empty(); }));
    EXPECT_EQ(recorded.chunks.back(), "AD_OUT");
    // The end frame is the player's own constant and not an entry of the animal's timings.
    EXPECT_EQ(recorded.frames.back(), ZolkMoviePlayer::kAdOutEndFrame);
}

TEST_F(ZolkMoviePlayerTest, MissingChunkEndsAtOnceWithItsReport) {
    auto player = makePlayer("snake");
    player->playActionChunkWithName("noSuchMove");
    ASSERT_TRUE(stepUntil([&] { return !recorded.chunks.empty(); }, 10));
    EXPECT_LE(recorded.frames.back(), 1) << "stands where the first observation caught it";
}

// The unicorn's horn vibrates 20/24 s into the move for 1 s: one vibration
// at once, another when it ends (0.6 s of the duration left), none after.
TEST_F(ZolkMoviePlayerTest, VibratesAtTheMovesFrame) {
    auto player = makePlayer("unicorn");
    player->pause();
    const SubAnimation& horn = *AnimalsData::sharedAnimalsdata()->currentAnimal()->moves()[0];
    ASSERT_EQ(horn.name(), "horn");
    // Playing a chunk by name does not set these here: the caller hands over the move's vibration
    // time and duration first.
    player->setVibrationTime(horn.mVibTime());
    player->setVibrationDuration(horn.mVibrationDuration());
    player->playActionChunkWithName("horn");
    // The vibrations are timed in seconds, so this test lets the run loop run instead of stepping
    // the display.
    ASSERT_TRUE(
        platform::RunLoop::main()->runUntil([&] { return player->avPlayer()->rate() == 1.0; }, knot_test::kEventWait));
    const double started = platform::RunLoop::now();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return platform::SystemSound::vibrations().size() >= 2; },
                                                    knot_test::kEventWait));
    // Long enough for an unwanted third vibration, which would follow the second after about 0.4
    // seconds.
    platform::RunLoop::main()->runUntil([] { return false; }, 0.6);
    const auto vibrations = platform::SystemSound::vibrations();
    ASSERT_EQ(vibrations.size(), 2u);
    EXPECT_NEAR(vibrations[0] - started, 20.0 / 24, 0.1);
    EXPECT_NEAR(vibrations[1] - vibrations[0], platform::kVibrationDuration, 0.1);

    platform::SystemSound::reset();
    // A vibration time of 0 means none at all, even with a duration set.
    player->setVibrationTime(0);
    player->setVibrationDuration(2);
    player->playActionChunkWithName("flip");
    ASSERT_TRUE(stepUntil([&] { return !recorded.chunks.empty(); }));
    platform::RunLoop::main()->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(platform::SystemSound::vibrations().empty());
}

}  // namespace

}  // namespace zolk_movie_player_test_cpp
