// Movies from outside, played through a PlayerItem made with a use: opened,
// decoded and scaled away from the main thread, their frames at the use's
// size, dropped rather than waited for, and a movie that cannot play failing
// its item alone.
#include "platform/media/OutsideMovie.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/Player.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"
#include "tests/platform/media/MovieFamilies.h"

namespace outside_movie_test_cpp {

using namespace platform;
using namespace media_test;
namespace mf = movie_families;

namespace {

const MediaUse kUse{"a test page", 120, 120};

void writeBytes(const std::string& path, const mf::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Turns the main run loop until `done` holds.
template <class Done>
bool runUntil(Done&& done) {
    return RunLoop::main()->runUntil(std::forward<Done>(done), knot_test::kEventWait);
}

class OutsideMovieTest : public ::testing::Test {
protected:
    // A player of an outside item for `path`, once its status is known.
    static Ref<Player> settledPlayer(const std::string& path, const MediaUse& use = kUse) {
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(path, use);
        Ref<Player> player = Player::playerWithPlayerItem(item);
        EXPECT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
        return player;
    }

    // Waits until the item shows frame `n` of a test clip.
    static bool waitForFrame(Player* player, int n) {
        int last = -3;
        const bool shown = runUntil([&] {
            std::shared_ptr<const Picture> picture = player->currentItem()->currentPicture();
            last = picture ? readFrameNumber(*picture) : -2;
            return last == n || player->currentItem()->status() == PlayerItem::Status::Failed;
        });
        EXPECT_EQ(last, n) << "the last frame shown";
        return shown && last == n;
    }

    knot_test::TempDir dir;
    std::string clip = dir.file("clip.mp4");
};

}  // namespace

TEST_F(OutsideMovieTest, FramesComeAtTheUsesSizeAndFollowTheClock) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 48, .width = 320, .height = 192}), "");
    Ref<Player> player = settledPlayer(clip);
    PlayerItem* item = player->currentItem();
    ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();
    EXPECT_EQ(item->duration(), frame(48));
    EXPECT_DOUBLE_EQ(item->nominalFrameRate(), 24);
    EXPECT_FALSE(item->currentPlanes());  // pixels of the use's size only
    ASSERT_TRUE(waitForFrame(player.get(), 0));
    std::shared_ptr<const Picture> picture = item->currentPicture();
    EXPECT_EQ(picture->width, 120);
    EXPECT_EQ(picture->height, 72);
    EXPECT_EQ(picture->pixels.size(), 120u * 72 * 4);

    // Forwards past the frames under way, then back: each lands on its frame.
    for (int n : {30, 7, 40, 0}) {
        player->seekToTime(frame(n), kZero, kZero);
        ASSERT_TRUE(waitForFrame(player.get(), n));
    }
}

TEST_F(OutsideMovieTest, PlayingToTheEndPostsTheEndNotificationAndShowsTheLastFrame) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 12}), "");
    Ref<Player> player = settledPlayer(clip);
    int ends = 0;
    ObserverToken token = NotificationCenter::defaultCenter()->addObserver(
        kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [&](Notification*) { ++ends; });
    player->play();
    for (int step = 0; step < 40 && ends == 0; ++step) ASSERT_TRUE(stepDisplay(1.0 / 24));
    NotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(player->rate(), 0);
    ASSERT_TRUE(waitForFrame(player.get(), 11));
}

// A consumer that asks seldom (a display a second apart) is never made to
// wait for frames: it gets the newest one decoded at or before its time,
// the ones it skipped are dropped, and what it sees never goes back.
TEST_F(OutsideMovieTest, ASlowConsumerSeesDroppedFramesNeverAWait) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 96}), "");
    Ref<Player> player = settledPlayer(clip);
    PlayerItem* item = player->currentItem();
    EXPECT_FALSE(item->currentPicture() && readFrameNumber(*item->currentPicture()) != 0);
    ASSERT_TRUE(waitForFrame(player.get(), 0));
    player->play();
    int seen = 0;
    for (int second = 1; second <= 3; ++second) {
        ASSERT_TRUE(stepDisplay(1.0));
        // The frames decoded ahead of the clock are now behind it.
        ASSERT_TRUE(runUntil([&] { return item->framesDecoded() >= static_cast<std::uint64_t>(second) * 2; }));
        std::shared_ptr<const Picture> picture = item->currentPicture();
        ASSERT_TRUE(picture);
        const int n = readFrameNumber(*picture);
        EXPECT_GE(n, seen);
        EXPECT_LE(n, 24 * second);
        seen = n;
    }
    EXPECT_GT(item->framesDropped(), 0u);
    EXPECT_LT(item->framesDecoded(), 96u);  // skipped, not decoded one by one to catch up
}

TEST_F(OutsideMovieTest, AMovieThatCannotPlayFailsItsItemWithTheReason) {
    struct Case {
        const char* name;
        mf::Bytes bytes;  // empty: no file at all
        MovieError code;
        const char* reason;  // a part of the error's reason
    };
    const std::vector<Case> cases = {
        {"missing", {}, MovieError::FileNotFound, "No such file"},
        {"not a movie", mf::Bytes(400, 'x'), MovieError::Unreadable, ""},
        // 500 a side is more than four times the use's 120.
        {"past its use", mf::rawMovie(500, 100, "24:1", 1), MovieError::TooLarge, "500 x 100"},
        {"too many tracks", mf::mp4({.tracks = 100}), MovieError::Unreadable, "track"},
        // Opens (eight samples that are no pictures), then the first frame fails.
        {"damaged frames", mf::mp4({}), MovieError::Unreadable, "cannot be decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mov");
        if (!c.bytes.empty()) writeBytes(path, c.bytes);
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(path, kUse);
        std::vector<PlayerItem::Status> seen;
        ObserverToken token = item->addStatusObserver([&](PlayerItem* i) { seen.push_back(i->status()); });
        Ref<Player> player = Player::playerWithPlayerItem(item);
        ASSERT_TRUE(runUntil([&] {
            (void)item->currentPicture();  // asks for frames once ready
            return item->status() == PlayerItem::Status::Failed;
        }));
        ASSERT_TRUE(item->error());
        EXPECT_EQ(item->error()->domain(), kMovieErrorDomain);
        EXPECT_EQ(item->error()->code(), static_cast<std::int64_t>(c.code));
        EXPECT_NE(item->error()->detail(kLocalizedFailureReasonKey).string().find(c.reason), std::string::npos)
            << item->error()->description();
        EXPECT_EQ(seen.back(), PlayerItem::Status::Failed);
        EXPECT_EQ(player->status(), PlayerItem::Status::Failed);
        EXPECT_FALSE(item->currentPicture());
        item->removeStatusObserver(token);
    }
}

TEST_F(OutsideMovieTest, AUseWithoutABoxMakesNoItem) {
    EXPECT_EQ(PlayerItem::playerItemWithPath(clip, MediaUse{"nowhere", 0, 100}), nullptr);
    EXPECT_EQ(PlayerItem::playerItemWithPath(clip, MediaUse{"nowhere", 100, -1}), nullptr);
}

TEST_F(OutsideMovieTest, ManyAtOnceEachPlayAtTheirUsesSize) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 24, .width = 320, .height = 192}), "");
    std::vector<Ref<Player>> players;
    for (int i = 0; i < 6; ++i)
        players.push_back(Player::playerWithPlayerItem(
            PlayerItem::playerItemWithPath(clip, MediaUse{"a test page", 96 + 16 * i, 200})));
    for (int i = 0; i < 6; ++i) {
        PlayerItem* item = players[static_cast<std::size_t>(i)]->currentItem();
        players[static_cast<std::size_t>(i)]->seekToTime(frame(5 + i), kZero, kZero);
        ASSERT_TRUE(runUntil([&] {
            std::shared_ptr<const Picture> picture = item->currentPicture();
            return (picture && readFrameNumber(*picture) == 5 + i) || item->status() == PlayerItem::Status::Failed;
        }));
        ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();
        EXPECT_EQ(item->currentPicture()->width, 96 + 16 * i);
    }
}

}  // namespace outside_movie_test_cpp
