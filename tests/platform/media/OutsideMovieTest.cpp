// Movies from outside, played through a PlayerItem made with a use: opened,
// decoded and scaled away from the main thread, their frames at the use's
// size, dropped rather than waited for, and a movie that cannot play failing
// its item alone.
#include "platform/media/OutsideMovie.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// The most memory this process has held, in bytes.
std::size_t peakBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A movie box holding only metadata whose key table declares `count` keys
// in a box of 25 bytes: a demuxer sizes its table from the count.
mf::Bytes metadataKeys(std::uint32_t count) {
    mf::Bytes hdlr;
    mf::be(hdlr, 0, 4);
    mf::append(hdlr, {'m', 'd', 't', 'a'});
    mf::be(hdlr, 0, 12);
    hdlr.push_back(0);
    mf::Bytes keys;
    mf::be(keys, count, 4);
    mf::be(keys, 9, 4);
    mf::append(keys, {'m', 'd', 't', 'a', 'k'});
    mf::Bytes meta = mf::fullBox("hdlr", 0, hdlr);
    mf::append(meta, mf::fullBox("keys", 0, keys));
    mf::Bytes out = mf::box("ftyp", {'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' '});
    mf::append(out, mf::box("moov", mf::fullBox("meta", 0, meta)));
    return out;
}

void sleepForever() {
    for (;;) pause();
}

void spinForever() {
    for (unsigned long i = 0;; ++i) asm volatile("" : : "r"(i));
}

// Asked for and not touched: touching it would cost more processor time
// than a question has.
void growForever() {
    for (;;) (void)new char[16 << 20];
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
    ASSERT_TRUE(waitForFrame(player.get(), 0));
    // Planes of the use's size, which the pixels are made from.
    std::shared_ptr<const FramePlanes> planes = item->currentPlanes();
    ASSERT_TRUE(planes);
    EXPECT_EQ(planes->width, 120);
    EXPECT_EQ(planes->height, 72);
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
    // The clock stands until the decoder's first frame is in.
    ASSERT_TRUE(runUntil([&] {
        EXPECT_TRUE(stepDisplay(1.0 / 24));
        return ends > 0;
    }));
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

// The movie families, each at n and 10n, pass through the decoding child:
// what plays comes at the use's size, what cannot fails its item, and none
// of it grows this process.
TEST_F(OutsideMovieTest, MovieFamiliesAtNAndTenNPlayOrFailWithinTheChildsLimits) {
    using Status = PlayerItem::Status;
    struct Case {
        const char* name;
        mf::Bytes bytes;
        Status outcome;
        int width = 0, height = 0;  // of the frames, when it plays
    };
    const std::vector<Case> cases = {
        {"raw, 24 frames", mf::rawMovie(160, 96, "24:1", 24), Status::ReadyToPlay, 120, 72},
        {"raw, 240 frames", mf::rawMovie(160, 96, "24:1", 240), Status::ReadyToPlay, 120, 72},
        {"raw, 3 times its use", mf::rawMovie(360, 120, "24:1", 2), Status::ReadyToPlay, 120, 40},
        {"raw, 30 times its use", mf::rawMovie(3600, 1200, "24:1", 1), Status::Failed},
        // Samples that are no pictures: the index is built, the first frame fails.
        {"2^16 samples", mf::mp4({.samples = 1u << 16, .samplesPerChunk = 1u << 16, .timedSamples = 1u << 16}),
         Status::Failed},
        {"10 x 2^16 samples", mf::mp4({.samples = 10u << 16, .samplesPerChunk = 10u << 16, .timedSamples = 10u << 16}),
         Status::Failed},
        {"10 tracks", mf::mp4({.tracks = 10}), Status::Failed},
        {"100 tracks", mf::mp4({.tracks = 100}), Status::Failed},
        {"10 edits", mf::mp4({.edits = 10}), Status::Failed},
        {"100 edits", mf::mp4({.edits = 100}), Status::Failed},
        {"2^24 metadata keys", metadataKeys(1u << 24), Status::Failed},
        {"2^28 metadata keys", metadataKeys((1u << 28) - 2), Status::Failed},
    };
    const std::size_t peakBefore = peakBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mov");
        writeBytes(path, c.bytes);
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(path, kUse);
        Ref<Player> player = Player::playerWithPlayerItem(item);
        std::shared_ptr<const Picture> picture;
        ASSERT_TRUE(runUntil([&] {
            picture = item->currentPicture();
            return picture || item->status() == Status::Failed;
        }));
        EXPECT_EQ(item->status(), c.outcome) << (item->error() ? item->error()->description() : "");
        if (c.outcome == Status::ReadyToPlay) {
            EXPECT_EQ(picture->width, c.width);
            EXPECT_EQ(picture->height, c.height);
        }
    }
    // The largest of them decoded here would take 100 MB and more.
    EXPECT_LT(peakBytes() - peakBefore, std::size_t{48} << 20);
}

// A child that sleeps, spins or grows passes its limits: the item fails,
// saying which, and the main thread turns on meanwhile.
TEST_F(OutsideMovieTest, AChildThatHangsSpinsOrGrowsFailsItsItemAndTheGameGoesOn) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 24}), "");
    struct Case {
        const char* name;
        OutsideMovie::ChildHook hook;
        const char* reason;
        // A child that stands still says nothing of the movie: its item
        // fails as one whose decoder could not run, and the file is kept.
        MovieError code;
    };
    for (const Case& c : {Case{"sleeps", sleepForever, "without progress", MovieError::CouldNotRun},
                          Case{"spins", spinForever, "processor time", MovieError::PastLimits},
                          Case{"grows", growForever, "memory", MovieError::PastLimits}}) {
        SCOPED_TRACE(c.name);
        OutsideMovie::setChildHook(c.hook);
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(clip, kUse);
        Ref<Player> player = Player::playerWithPlayerItem(item);
        int turns = 0;
        ASSERT_TRUE(runUntil([&] {
            ++turns;
            return item->status() == PlayerItem::Status::Failed;
        }));
        OutsideMovie::setChildHook(nullptr);
        // ThreadSanitizer's allocator gives up on a child's memory before
        // the bound does, and the child then stands still: ended all the same.
        const bool anyReason = knot_test::kUnderThreadSanitizer && c.hook == growForever;
        if (!anyReason) {
            EXPECT_EQ(item->error()->code(), static_cast<std::int64_t>(c.code));
        }
        EXPECT_TRUE(anyReason ||
                    item->error()->detail(kLocalizedFailureReasonKey).string().find(c.reason) != std::string::npos)
            << item->error()->description();
        if (c.hook == spinForever) {
            EXPECT_GT(turns, 2) << "the main thread waited for the child";
        }
    }
    // The next movie plays.
    Ref<Player> player = settledPlayer(clip);
    EXPECT_EQ(player->currentItem()->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_TRUE(waitForFrame(player.get(), 0));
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
