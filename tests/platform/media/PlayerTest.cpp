/*
 * Drives Player and PlayerItem through loading, seeking, playing in both directions, item changes
 * and sound, using short clips written for each test. Two clocks move everything by hand:
 * drainMainQueue lets loading, completions and notices run, and stepDisplay advances the time of a
 * playing player. A check made before the drain therefore sees the state from before those
 * callbacks. The picture is judged by the frame number drawn into it, separately from the player's
 * time, because the two can differ between frames and at the end.
 */
#include "platform/media/Player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/media/MovieDecoder.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"

namespace player_test_cpp {

using namespace platform;
using namespace media_test;

namespace {

// Counts played-to-end notifications while alive.
struct EndCounter {
    // The callback holds this object's address, so a counter has to stay where it was built; the
    // tests keep it as a local variable.
    EndCounter() {
        token = NotificationCenter::defaultCenter()->addObserver(kPlayerItemDidPlayToEndTimeNotification, nullptr,
                                                                 nullptr, [this](Notification* n) {
                                                                     ++count;
                                                                     object = n->object();
                                                                 });
    }
    // Without the removal, a notification posted by a later test would write into a destroyed
    // counter.
    ~EndCounter() { NotificationCenter::defaultCenter()->removeObserver(token); }
    ObserverToken token;
    int count = 0;
    // A plain pointer that keeps nothing alive. It is only compared with the item expected to have
    // ended.
    Object* object = nullptr;
};

// Every test gets its own directory and its own clip. At the clip's 24 frames a second, 48 frames
// last exactly 2 s, so frame n begins at n/24 s, frame 47 is the last picture and frame(48) is the
// end.
class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(writeTestClip(clip, {.frames = 48}), ""); }

    // A player whose item for `path` has loaded.
    static Ref<Player> readyPlayer(const std::string& path) {
        // The local reference is needed for the status check after the drain, since loading
        // finishes there and not when the player is made.
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(path);
        Ref<Player> player = Player::playerWithPlayerItem(item);
        // These are EXPECT checks because an ASSERT returns without a value, which a function
        // returning a player cannot do. A clip that fails to load is reported here and the test
        // goes on.
        EXPECT_TRUE(drainMainQueue());
        EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
        return player;
    }

    // The number drawn in the picture the player's item shows now.
    static int shownFrame(Player* player) {
        // With no picture the result is -2, which equals no frame number a test expects, so a
        // missing picture fails the comparison instead of crashing. The player must have a current
        // item.
        auto picture = player->currentItem()->currentPicture();
        return picture ? readFrameNumber(*picture) : -2;
    }

    // Seeks with zero tolerances and returns what the completion said.
    static std::optional<bool> seekExactly(Player* player, const MediaTime& time) {
        // The result has three states: empty if the completion was not called by the end of the
        // drain, false if the seek did not finish, true if it did. It is shared with the
        // completion, so a call arriving after this function has returned still writes to live
        // memory.
        auto result = std::make_shared<std::optional<bool>>();
        player->seekToTime(time, kZero, kZero, [result](bool finished) { *result = finished; });
        EXPECT_TRUE(drainMainQueue());
        return *result;
    }

    // Must stay declared before the clip path, whose initializer uses it: members are initialized
    // in the order of their declaration.
    knot_test::TempDir dir;
    std::string clip = dir.file("clip.mp4");
};

}  // namespace

// An item alone stays Unknown however often the queue is drained; being given to a player is what
// starts the loading. The observer is added before that, so it would also catch a status change
// that came too early.
TEST_F(PlayerTest, AnItemLoadsOnceGivenToAPlayerAndTellsItsObservers) {
    Ref<PlayerItem> item = PlayerItem::playerItemWithPath(clip);
    std::vector<PlayerItem::Status> seen;
    ObserverToken token = item->addStatusObserver([&](PlayerItem* i) { seen.push_back(i->status()); });
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(item->status(), PlayerItem::Status::Unknown);
    EXPECT_TRUE(item->duration().isIndefinite());
    EXPECT_FALSE(item->currentPicture());

    Ref<Player> player = Player::playerWithPlayerItem(item);
    EXPECT_EQ(item->status(), PlayerItem::Status::Unknown);  // loads when the main queue turns
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
    // Comparing the whole list checks the number of notices too: one change, one call.
    EXPECT_EQ(seen, std::vector<PlayerItem::Status>{PlayerItem::Status::ReadyToPlay});
    EXPECT_FALSE(item->error());
    // 48 frames at 24 a second: 48 / 24 = 2 s, compared as an exact fraction.
    EXPECT_EQ(item->duration(), MediaTime::make(2, 1));
    EXPECT_DOUBLE_EQ(item->nominalFrameRate(), 24.0);
    EXPECT_EQ(player->currentTime(), kZero);
    EXPECT_EQ(shownFrame(player), 0);

    item->removeStatusObserver(token);
    try {
        // The token was used up by the removal just above, so removing it again has to throw;
        // reaching the line after it is the failure.
        item->removeStatusObserver(token);
        ADD_FAILURE() << "an unregistered status observer was removed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), kRangeException);
    }
}

// Covers a path with no file and a file that is not a movie. Both end in Failed with their own
// code, and requests made to the player afterwards are answered without moving its time.
TEST_F(PlayerTest, AnItemThatCannotPlayFailsWithAnErrorAndThePlayerStaysPut) {
    std::ofstream(dir.file("text.mp4")) << "not a movie";
    struct Case {
        std::string path;
        MovieError code;
    };
    const Case cases[] = {{dir.file("missing.mp4"), MovieError::FileNotFound},
                          {dir.file("text.mp4"), MovieError::Unreadable}};
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(c.path);
        std::vector<PlayerItem::Status> seen;
        (void)item->addStatusObserver([&](PlayerItem* i) { seen.push_back(i->status()); });
        Ref<Player> player = Player::playerWithPlayerItem(item);
        ASSERT_TRUE(drainMainQueue());
        EXPECT_EQ(item->status(), PlayerItem::Status::Failed);
        EXPECT_EQ(seen, std::vector<PlayerItem::Status>{PlayerItem::Status::Failed});
        ASSERT_TRUE(item->error());
        EXPECT_EQ(item->error()->domain(), kMovieErrorDomain);
        EXPECT_EQ(item->error()->code(), static_cast<std::int64_t>(c.code));
        EXPECT_TRUE(item->duration().isIndefinite());
        EXPECT_FALSE(item->currentPicture());

        // A seek on a failed item still calls its completion, with false. An empty result would
        // mean that the caller was left waiting.
        EXPECT_EQ(seekExactly(player, frame(5)), std::optional<bool>(false));
        player->play();
        // The steps give the player display time it could wrongly use up; its time has to remain
        // zero although play was called.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(stepDisplay());
        EXPECT_EQ(player->currentTime(), kZero);
        player->pause();
    }
}

TEST_F(PlayerTest, AnExactSeekLandsOnTheRequestedFrame) {
    Ref<Player> player = readyPlayer(clip);
    // The time a seek lands on and the frame it shows are listed apart, because an exact seek
    // keeps the requested time and does not round it to the start of a frame. In units of 1/48000
    // s a frame lasts 2000, so 23 * 2000 + 1999 = 47999 is one unit before frame 24: the time
    // stays 47999/48000 and the picture is 23. Targets outside the clip are clamped: 7 s becomes 2
    // s, where the last picture, 47, stays up.
    struct Case {
        MediaTime target;
        MediaTime lands;
        int shows;
    };
    const Case cases[] = {
        {frame(30), frame(30), 30},
        {frame(1), frame(1), 1},
        {frame(47), frame(47), 47},
        {frame(0), frame(0), 0},
        {MediaTime::make(5, 12), frame(10), 10},                                        // another timescale, same time
        {MediaTime::makeWithSeconds(0.5, 600), frame(12), 12},                          // half a second
        {MediaTime::make(23 * 2000 + 1999, 48000), MediaTime::make(47999, 48000), 23},  // just before 24
        {MediaTime::make(7, 1), MediaTime::make(2, 1), 47},                             // past the end: the end
        {MediaTime::make(-3, 24), kZero, 0},                                            // before the start: the start
    };
    // All cases run on one player, so each seek starts where the last one landed, and the list
    // makes it jump forwards as well as backwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.description());
        EXPECT_EQ(seekExactly(player, c.target), std::optional<bool>(true));
        EXPECT_EQ(player->currentTime(), c.lands);
        // The player and its item have to report the same time.
        EXPECT_EQ(player->currentItem()->currentTime(), c.lands);
        EXPECT_EQ(shownFrame(player), c.shows);
    }
}

// Each seek calls its completion exactly once, either finished or interrupted, and in the order of
// the requests. Interrupted seeks are told so and not silently dropped.
TEST_F(PlayerTest, ANewerSeekInterruptsAnOlderOne) {
    Ref<Player> player = readyPlayer(clip);
    std::vector<std::string> completions;
    // Builds a completion that records its label and outcome. The list is captured by reference
    // and has to outlive the drains in which the completions run.
    auto note = [&](const char* name) {
        return [&completions, name](bool finished) {
            completions.push_back(std::string(name) + (finished ? " finished" : " interrupted"));
        };
    };
    player->seekToTime(frame(10), kZero, kZero, note("10"));
    player->seekToTime(frame(20), kZero, kZero, note("20"));
    player->seekToTime(frame(30), note("30"));  // default tolerances are exact too
    EXPECT_TRUE(completions.empty());           // nothing is called back from inside the call
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(completions, (std::vector<std::string>{"10 interrupted", "20 interrupted", "30 finished"}));
    EXPECT_EQ(player->currentTime(), frame(30));
    EXPECT_EQ(shownFrame(player), 30);

    // So does a new item, and so does the player going away.
    completions.clear();
    {
        // The pool lets go of autoreleased references when the block ends, so that none of them
        // keeps the doomed player alive past it.
        AutoreleasePool pool;
        Ref<Player> doomed = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip));
        doomed->seekToTime(frame(5), kZero, kZero, note("5"));
        doomed->replaceCurrentItemWithPlayerItem(PlayerItem::playerItemWithPath(clip));
        // Nothing has drained the queue since the player was made, so both seeks are still
        // pending: replacing the item interrupts 5, and the end of the block interrupts 6.
        doomed->seekToTime(frame(6), kZero, kZero, note("6"));
    }
    // The player is already gone here, and its completions still have to arrive.
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(completions, (std::vector<std::string>{"5 interrupted", "6 interrupted"}));
}

TEST_F(PlayerTest, APeriodicObserverFiresAsTheTimePassesEachMultipleOfItsInterval) {
    Ref<Player> player = readyPlayer(clip);
    // The main display is shared and its frame count does not start at zero for each test, so
    // calls are counted from here.
    std::uint64_t startFrame = Display::main().frameCount();
    std::vector<std::pair<std::uint64_t, MediaTime>> calls;
    (void)player->addPeriodicTimeObserverForInterval(
        frame(1), nullptr, [&](MediaTime t) { calls.emplace_back(Display::main().frameCount() - startFrame, t); });
    player->play();
    // Delivers the call for the start of playback before the first step, which is why the expected
    // list begins with frame 0 at time zero.
    ASSERT_TRUE(drainMainQueue());
    for (int k = 1; k <= 30; ++k) ASSERT_TRUE(stepDisplay(1.0 / 60));

    // Playback starting, then every display frame (1/60 s) in which the time
    // reached or passed another 1/24 s: frames 3, 5, 8, 10, 13, ...
    std::vector<std::pair<std::uint64_t, MediaTime>> expected{{0, kZero}};
    // After k steps the time is k/60 s, which is 2k/5 intervals of 1/24 s, and the integer
    // division counts the whole ones. At k = 3 it goes from 4/5 = 0 to 6/5 = 1, so a call is due.
    // It carries the time reached, 3/60, and not the multiple passed, 1/24.
    for (int k = 1; k <= 30; ++k)
        if (2 * k / 5 > 2 * (k - 1) / 5) expected.emplace_back(k, MediaTime::make(k, 60));
    EXPECT_EQ(calls, expected);
    // 30 steps of 1/60 s make 1/2 s, the start of frame 12.
    EXPECT_EQ(player->currentTime(), MediaTime::make(1, 2));
    EXPECT_EQ(shownFrame(player), 12);
}

// Steps of one frame time from frame 40 show 41 to 47 in the first seven, and the eighth reaches
// the end at 2 s. The four steps left over must bring no second notification and no further
// observation.
TEST_F(PlayerTest, PlayingForwardsStopsAtTheEndAndPostsTheEndNotificationOnce) {
    Ref<Player> player = readyPlayer(clip);
    EndCounter ends;
    std::vector<MediaTime> observed;
    (void)player->addPeriodicTimeObserverForInterval(frame(1), nullptr, [&](MediaTime t) { observed.push_back(t); });
    ASSERT_EQ(seekExactly(player, frame(40)), std::optional<bool>(true));
    // Drops whatever the seek reported, so that the first entry is the start of playback.
    observed.clear();
    player->play();
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(stepDisplay(1.0 / 24));
        if (i < 7) {
            EXPECT_EQ(shownFrame(player), 41 + i);
        }
    }
    EXPECT_EQ(ends.count, 1);
    EXPECT_EQ(ends.object, player->currentItem());
    EXPECT_EQ(player->rate(), 0.0);
    EXPECT_EQ(player->currentTime(), MediaTime::make(2, 1));
    EXPECT_EQ(shownFrame(player), 47);
    // 40 (start), 41 .. 47, then the end (where it stops).
    ASSERT_EQ(observed.size(), 9u);
    EXPECT_EQ(observed.front(), frame(40));
    EXPECT_EQ(observed.back(), frame(48));
}

// Checks the hand-over from playing to seeking, made from inside the observer's own callback.
TEST_F(PlayerTest, PlayingBackwardsFromFrame30StopsExactlyOnFrame10) {
    // Play back to a stop frame, then stand on it with an exact seek: what a
    // reverse chunk does.
    Ref<Player> player = readyPlayer(clip);
    ASSERT_EQ(seekExactly(player, frame(30)), std::optional<bool>(true));
    std::vector<std::pair<MediaTime, int>> observed;  // time and the frame shown then
    bool stopped = false;
    // Declared apart from its assignment because the callback captures it by reference and needs
    // it to remove itself.
    ObserverToken token;
    token = player->addPeriodicTimeObserverForInterval(frame(1), nullptr, [&](MediaTime t) {
        observed.emplace_back(t, shownFrame(player));
        // Playback may step past frame 10 without touching it, so the first time at or below it
        // counts. The player is paused and the observer removed before the seek, so neither
        // further playback nor the seek's own jump adds an observation; the seek then puts the
        // time exactly on the frame.
        if (t > frame(10)) return;
        player->pause();
        player->removeTimeObserver(token);
        player->seekToTime(frame(10), kZero, kZero, [&](bool finished) { stopped = finished; });
    });
    player->setRate(-1.0);
    ASSERT_TRUE(drainMainQueue());
    // The limit on the steps turns a stop that does not come into a failed check instead of an
    // endless loop.
    for (int i = 0; i < 120 && !stopped; ++i) ASSERT_TRUE(stepDisplay());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(player->rate(), 0.0);
    EXPECT_EQ(player->currentTime(), frame(10));
    EXPECT_EQ(shownFrame(player), 10);
    // Backwards all the way, each observation showing the frame of its time.
    ASSERT_GE(observed.size(), 8u);
    EXPECT_EQ(observed.front(), std::make_pair(frame(30), 30));
    for (std::size_t i = 1; i < observed.size(); ++i) {
        EXPECT_LT(observed[i].first, observed[i - 1].first);
        // A time between two frames belongs to the earlier one, in reverse as well, so the whole
        // number of frame times in it is the picture to expect.
        EXPECT_EQ(observed[i].second, observed[i].first.countOf(frame(1)));
    }
    EXPECT_LE(observed.back().first, frame(10));
}

// Reaching the start stops the player as reaching the end does, and the observer hears of it, but
// the end notification is kept for the end of the item.
TEST_F(PlayerTest, PlayingBackwardsStopsAtTheStartWithoutAnEndNotification) {
    Ref<Player> player = readyPlayer(clip);
    EndCounter ends;
    ASSERT_EQ(seekExactly(player, frame(3)), std::optional<bool>(true));
    std::vector<MediaTime> observed;
    (void)player->addPeriodicTimeObserverForInterval(frame(1), nullptr, [&](MediaTime t) { observed.push_back(t); });
    player->setRate(-1.0);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(stepDisplay());
    EXPECT_EQ(player->rate(), 0.0);
    EXPECT_EQ(player->currentTime(), kZero);
    EXPECT_EQ(shownFrame(player), 0);
    EXPECT_EQ(ends.count, 0);
    ASSERT_FALSE(observed.empty());
    EXPECT_EQ(observed.back(), kZero);
}

// One step of 1/24 s at rate 0.6 moves the movie by 0.6/24 = 1/40 s, so k steps give k/40 s and
// frame 24k/40 = 6k/10, rounded down. After 5 steps that is 1/8 s and frame 3. The times are
// compared for equality, so rounding errors must not build up from step to step.
TEST_F(PlayerTest, RateSixTenthsAdvancesSixTenthsOfAFramePerFrameTime) {
    Ref<Player> player = readyPlayer(clip);
    ASSERT_EQ(seekExactly(player, kZero), std::optional<bool>(true));
    player->setRate(0.6);
    EXPECT_EQ(player->rate(), 0.6);
    for (int k = 1; k <= 20; ++k) {
        ASSERT_TRUE(stepDisplay(1.0 / 24));
        EXPECT_EQ(player->currentTime(), MediaTime::make(k, 40)) << "after " << k << " frame times";
        EXPECT_EQ(shownFrame(player), 6 * k / 10);
    }
    // Rate 0 holds the picture; rate 1 moves a frame per frame time.
    player->setRate(0);
    // The 20 steps ended at 20/40 = 1/2 s, which is frame 12; a step at rate 0 has to leave it
    // there.
    ASSERT_TRUE(stepDisplay(1.0 / 24));
    EXPECT_EQ(player->currentTime(), frame(12));
    player->setRate(1.0);
    ASSERT_TRUE(stepDisplay(1.0 / 24));
    EXPECT_EQ(shownFrame(player), 13);
}

// With key frames up to 12 frames apart and B-frames between them, most pictures depend on others,
// and the decoding order differs from the order shown. Playback must still show each frame in
// turn, in reverse too, where a frame's references lie before the place just shown.
TEST_F(PlayerTest, ClipsWithFewKeyFramesPlayFrameByFrameToo) {
    std::string gopClip = dir.file("gop.mp4");
    ASSERT_EQ(writeTestClip(gopClip, {.frames = 36, .gop = 12, .bFrames = 2}), "");
    Ref<Player> player = readyPlayer(gopClip);
    player->play();
    for (int n = 1; n < 36; ++n) {
        ASSERT_TRUE(stepDisplay(1.0 / 24));
        ASSERT_EQ(shownFrame(player), n);
    }
    player->setRate(-1.0);
    // The forward run ends on 35, the last frame, so the first step back shows 34. Going down to
    // 20 passes frame 24, a multiple of the key frame distance, so frames from two groups are
    // needed.
    for (int n = 34; n >= 20; --n) {
        ASSERT_TRUE(stepDisplay(1.0 / 24));
        ASSERT_EQ(shownFrame(player), n);
    }
}

// Both requests are held until the item is ready, and the seek comes first: after the drain the
// time is frame 5, not yet moved because no display frame has passed. The first step then plays on
// from there to frame 6.
TEST_F(PlayerTest, ASeekOrPlayRequestedWhileLoadingTakesEffectOnceReady) {
    Ref<PlayerItem> item = PlayerItem::playerItemWithPath(clip);
    Ref<Player> player = Player::playerWithPlayerItem(item);
    std::optional<bool> seeked;
    player->seekToTime(frame(5), kZero, kZero, [&](bool finished) { seeked = finished; });
    player->play();
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(seeked, std::optional<bool>(true));
    EXPECT_EQ(player->currentTime(), frame(5));
    ASSERT_TRUE(stepDisplay(1.0 / 24));
    EXPECT_EQ(player->currentTime(), frame(6));
}

// The position belongs to the item and not to the player: an item taken out keeps its time and
// brings it along to whichever player gets it next. Time observers belong to the player and stay
// through the change.
TEST_F(PlayerTest, ReplacingTheItemPlaysTheNewOneFromItsOwnPosition) {
    std::string other = dir.file("other.mp4");
    ASSERT_EQ(writeTestClip(other, {.frames = 30, .fps = 30}), "");
    Ref<Player> player = readyPlayer(clip);
    // Keeps the first item alive after the player lets go of it, so that its time can be read and
    // it can be put back.
    Ref<PlayerItem> first = player->currentItem();
    ASSERT_EQ(seekExactly(player, frame(20)), std::optional<bool>(true));

    Ref<PlayerItem> second = PlayerItem::playerItemWithPath(other);
    std::vector<MediaTime> observed;
    (void)player->addPeriodicTimeObserverForInterval(frame(1), nullptr, [&](MediaTime t) { observed.push_back(t); });
    player->replaceCurrentItemWithPlayerItem(second);
    EXPECT_EQ(player->currentItem(), second.get());
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(second->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_EQ(second->duration(), MediaTime::make(1, 1));
    EXPECT_EQ(player->currentTime(), kZero);
    EXPECT_EQ(first->currentTime(), frame(20));  // the old item keeps its place
    // The second clip runs at 30 frames a second, so its frame 17 begins at 17/30 s, while frame()
    // counts in 1/24 s.
    ASSERT_EQ(seekExactly(player, MediaTime::make(17, 30)), std::optional<bool>(true));
    EXPECT_EQ(shownFrame(player), 17);

    player->replaceCurrentItemWithPlayerItem(first);  // ready already: the time jumps at once
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(player->currentTime(), frame(20));
    EXPECT_EQ(shownFrame(player), 20);
    EXPECT_EQ(observed.back(), frame(20));

    // One player per item.
    EXPECT_NE(knot_test::assertionReason([&] { Player::playerWithPlayerItem(first); }), "");

    player->replaceCurrentItemWithPlayerItem(nullptr);
    EXPECT_EQ(player->currentItem(), nullptr);
    EXPECT_EQ(player->currentTime(), kZero);
    Ref<Player> next = Player::playerWithPlayerItem(first);  // free again
    EXPECT_EQ(next->currentTime(), frame(20));
}

// Removal also covers a call that is already queued, so a callback can rely on not running once
// its token has been removed.
TEST_F(PlayerTest, ARemovedTimeObserverIsNotCalledAgain) {
    Ref<Player> player = readyPlayer(clip);
    int calls = 0;
    ObserverToken token = player->addPeriodicTimeObserverForInterval(frame(1), nullptr, [&](MediaTime) { ++calls; });
    EXPECT_EQ(player->timeObserverCount(), 1u);
    player->play();                     // queues the start call...
    player->removeTimeObserver(token);  // ...which is dropped
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(stepDisplay());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(player->timeObserverCount(), 0u);

    try {
        player->removeTimeObserver(token);
        ADD_FAILURE() << "a removed token was removed again";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), kInvalidArgumentException);
    }
    // An interval has to be a positive, definite time. Zero, for instance, has no next multiple to
    // wait for.
    for (MediaTime bad : {kZero, MediaTime::make(-1, 24), MediaTime::invalid(), MediaTime::indefinite()})
        EXPECT_NE(knot_test::assertionReason(
                      [&] { (void)player->addPeriodicTimeObserverForInterval(bad, nullptr, [](MediaTime) {}); }),
                  "")
            << bad.description();
}

TEST_F(PlayerTest, AnObserverCanBeCalledOnAnotherQueue) {
    Ref<Player> player = readyPlayer(clip);
    Ref<DispatchQueue> queue = DispatchQueue::serial("media.observer");
    // Atomic because the observer's queue may add to it on another thread while this one goes on
    // stepping.
    std::atomic<int> offMain{0};
    (void)player->addPeriodicTimeObserverForInterval(frame(1), queue, [&](MediaTime) {
        // Calls that arrive on the main queue are not counted, so a wrong queue shows as a total
        // that is too low.
        if (!DispatchQueue::main()->isCurrent()) ++offMain;
    });
    player->play();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(stepDisplay(1.0 / 24));
    player->pause();
    // A serial queue runs its blocks in order, so waiting for this empty one means that the calls
    // queued before it are done when the count is read.
    queue->sync([] {});
    EXPECT_EQ(offMain.load(), 8);  // start, six frames, stop
}

// A player holds a display link only between play and pause, and gives it up when it is destroyed
// while playing. The count is compared with a baseline because the display is shared.
TEST_F(PlayerTest, OnlyAPlayingPlayerTakesDisplayFrames) {
    const std::size_t baseline = Display::main().linkCount();
    {
        // Releases the autoreleased references at the end of the block, so the player is really
        // gone when the links are counted again.
        AutoreleasePool pool;
        Ref<Player> player = readyPlayer(clip);
        EXPECT_EQ(Display::main().linkCount(), baseline);
        player->play();
        EXPECT_EQ(Display::main().linkCount(), baseline + 1);
        player->pause();
        EXPECT_EQ(Display::main().linkCount(), baseline);
        player->play();
    }
    EXPECT_EQ(Display::main().linkCount(), baseline);  // gone while playing
    // One more display frame after the player is gone, to show that the display no longer calls
    // into it.
    ASSERT_TRUE(stepDisplay());
}

TEST_F(PlayerTest, ThePlayersOwnStatusFollowsItsItemAndObserversHearEachChange) {
    std::ofstream(dir.file("text.mp4")) << "not a movie";
    LogCapture quiet;
    Ref<Player> player = Player::player();
    EXPECT_EQ(player->status(), Player::Status::Unknown);
    std::vector<Player::Status> seen;
    // The observer reads the status when it is called and not when the change happened. An Unknown
    // entry in the list thus also shows that its notice ran before loading had changed the status
    // again.
    ObserverToken token = player->addStatusObserver([&](Player* p) { seen.push_back(p->status()); });

    // Unknown while loading, then ready; told from the main queue, not
    // from inside the call.
    Ref<PlayerItem> good = PlayerItem::playerItemWithPath(clip);
    player->replaceCurrentItemWithPlayerItem(good);
    EXPECT_EQ(player->status(), Player::Status::Unknown);
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(player->status(), Player::Status::ReadyToPlay);
    EXPECT_EQ(seen, std::vector<Player::Status>{Player::Status::ReadyToPlay});

    // A failing item: unknown, then failed; emptying: unknown again.
    Ref<PlayerItem> bad = PlayerItem::playerItemWithPath(dir.file("text.mp4"));
    player->replaceCurrentItemWithPlayerItem(bad);
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(player->status(), Player::Status::Failed);
    player->replaceCurrentItemWithPlayerItem(nullptr);
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(seen, (std::vector<Player::Status>{Player::Status::ReadyToPlay, Player::Status::Unknown,
                                                 Player::Status::Failed, Player::Status::Unknown}));

    // A ready item given back: ready at once, observers told once.
    player->replaceCurrentItemWithPlayerItem(good);
    EXPECT_EQ(player->status(), Player::Status::ReadyToPlay);
    // The status has changed already, but its notice waits for the main queue. Removing the
    // observer before the drain drops that notice, so the list stays at four entries.
    player->removeStatusObserver(token);
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_THROW(player->removeStatusObserver(token), Exception);
}

// The sound follows the player's state: it runs only while playing forwards, and starts from the
// movie's time. Positions are compared only while the track says it is audible; whether it is
// playing is checked in either case.
TEST_F(PlayerTest, AClipsSoundTrackPlaysWithItsPicturesOnTheMovieClock) {
    const std::string withSound = dir.file("sound.mp4");
    ASSERT_EQ(writeTestClip(withSound, {.frames = 48, .toneHz = 440}), "");
    Ref<Player> silent = readyPlayer(clip);
    EXPECT_EQ(silent->currentItem()->soundTrack(), nullptr);  // the bundle's clips have none

    Ref<Player> player = readyPlayer(withSound);
    const MovieSoundTrack* sound = player->currentItem()->soundTrack();
    ASSERT_NE(sound, nullptr);
    EXPECT_NEAR(sound->duration(), 2.0, 0.05);
    EXPECT_FALSE(sound->isPlaying());

    // Forwards: the sound starts at the movie's time.
    ASSERT_EQ(seekExactly(player, frame(12)), std::optional<bool>(true));
    player->play();
    EXPECT_TRUE(sound->isPlaying());
    const unsigned started = sound->starts();
    if (sound->isAudible()) {
        // Frame 12 is at 12/24 = 0.5 s. The position is allowed the drift the track itself
        // tolerates, since sound runs on in real time while the pictures move by steps.
        EXPECT_NEAR(sound->position(), 0.5, MovieSoundTrack::kMaxDrift);
    }
    // Frame by frame the sound stays within the drift of the pictures,
    // whatever the real time between the virtual frames.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(stepDisplay());
        if (sound->isAudible()) {
            EXPECT_NEAR(sound->position(), player->currentTime().seconds(), MovieSoundTrack::kMaxDrift + 0.02);
        }
    }
    // The track may have been started again on the way to stay near the pictures, so the count may
    // grow but not fall.
    EXPECT_GE(sound->starts(), started);

    // Paused, backwards: silent. A seek while paused stays silent; playing
    // again starts from the new time.
    player->pause();
    EXPECT_FALSE(sound->isPlaying());
    player->setRate(-1);
    ASSERT_TRUE(stepDisplay());
    EXPECT_FALSE(sound->isPlaying());
    player->pause();
    ASSERT_EQ(seekExactly(player, frame(36)), std::optional<bool>(true));
    EXPECT_FALSE(sound->isPlaying());
    player->play();
    EXPECT_TRUE(sound->isPlaying());
    if (sound->isAudible()) {
        // 36/24 = 1.5 s: the sound takes the time of the seek and does not resume where it was
        // paused.
        EXPECT_NEAR(sound->position(), 1.5, MovieSoundTrack::kMaxDrift);
    }

    // At the end the pictures stop and so does the sound; a player that
    // lets go of its item silences it.
    for (int i = 0; i < 40 && player->rate() != 0; ++i) ASSERT_TRUE(stepDisplay());
    EXPECT_EQ(player->rate(), 0);
    EXPECT_FALSE(sound->isPlaying());
    ASSERT_EQ(seekExactly(player, frame(0)), std::optional<bool>(true));
    player->play();
    EXPECT_TRUE(sound->isPlaying());
    // Holds the item after the player has let go of it; its sound track is asked once more below.
    Ref<PlayerItem> item = player->currentItem();
    player->replaceCurrentItemWithPlayerItem(nullptr);
    EXPECT_FALSE(item->soundTrack()->isPlaying());
}

}  // namespace player_test_cpp
