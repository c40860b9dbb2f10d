// Movies from outside, played through a PlayerItem made with a use: loaded
// by one question, decoded by a child only while they play, within the
// program's budget, their frames at the size they are drawn at (within the
// use), ahead of their time on the real clock and each at its time on frame
// time, their sound through the output with the picture following it, and a
// movie that cannot play failing its item alone.
#include "platform/media/OutsideMovie.h"

#include <AL/alc.h>
#include <AL/alext.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/media/SoundLibrary.h"
#include "platform/ui/DisplayLink.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"
#include "support/platform/HeldMix.h"
#include "support/platform/PacedMix.h"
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

// Opens a file to read, which a decoding child may not.
void openAFile() {
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

// Asked for and not touched: touching it would cost more processor time
// than a question has.
void growForever() {
    for (;;) (void)new char[16 << 20];
}

// The fork server starts before main, while this program has one thread, as
// the game's main starts it first thing (for every suite of this program):
// a child forked from a test program of many threads may find a lock of
// AddressSanitizer's allocator held for ever. Where it cannot start
// (ThreadSanitizer runs a thread of its own), children are this program's.
const bool kForkServer = startForkServer();

std::vector<long> childrenOf(long pid) {
    std::vector<long> children;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        for (long child; list >> child;)
            if (!knot_test::runsAnotherProgram(static_cast<int>(child))) children.push_back(child);
    }
    return children;
}

// The decoding children running now: below the server, each under its
// supervisor; else this program's own.
std::size_t childProcesses() {
    const int server = kForkServer ? forkServerProcess() : -1;
    if (server < 0) return childrenOf(getpid()).size();
    std::size_t count = 0;
    for (long supervisor : childrenOf(server)) count += childrenOf(supervisor).size();
    return count;
}

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spins for 1 s of processor time before each answer (half a child's
// bound): a decoder caught in the middle of a question for longer than a
// busy machine keeps the test's thread waiting. A hook, not a flag the
// child reads: a child forked by the fork server has the server's memory.
void spinASecondBeforeEachAnswer() {
    for (const double start = processorSeconds(); processorSeconds() - start < 1.0;) {
    }
}

// Every answer 1.5 frames of a 60 frames a second movie late.
void lagOneAndAHalfFrames() {
    const timespec lag{0, 25'000'000};
    nanosleep(&lag, nullptr);
}

// Every answer 0.2 s of processor time late: a child whose pictures cost
// more than the movie's pace allows (a sleep would be taken for a child
// stuck on a lock).
void spinBeforeEachAnswer() {
    for (const double start = processorSeconds(); processorSeconds() - start < 0.2;) {
    }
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

    // A player of a clip of `frames` frames with a tone, drawn by a layer of
    // 120 x 72, once its item is ready to play (asked for under
    // ASSERT_NO_FATAL_FAILURE).
    struct Toned {
        Ref<Player> player;
        Ref<PlayerLayer> layer;
        PlayerItem* item = nullptr;
    };
    void makeToned(int frames, Toned& out) {
        ASSERT_EQ(writeTestClip(clip, {.frames = frames, .toneHz = 440}), "");
        out.player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip, kUse));
        out.layer = PlayerLayer::playerLayerWithPlayer(out.player);
        out.layer->setFrame({{0, 0}, {120, 72}});
        out.item = out.player->currentItem();
        ASSERT_TRUE(runUntil([&] { return out.item->status() != PlayerItem::Status::Unknown; }));
        ASSERT_EQ(out.item->status(), PlayerItem::Status::ReadyToPlay) << out.item->error()->description();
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

// At its end the picture is the movie's last frame, brought by the decoder
// that played it (a new child opening the movie takes seconds where the
// decoding side has a tenth of a core); gone back to the first frame its
// play showed (as the parents' carousel goes back to its start for its next
// loop), the picture is that frame at once, and nothing else shows between.
TEST_F(OutsideMovieTest, AtItsEndAndBackAtItsStartNoChildOpensTheMovieAgain) {
    struct Case {
        const char* name;
        OutsideMovie::ChildHook hook;
    };
    const Case cases[] = {
        {"a decoder that keeps up", nullptr},
        // Behind at the end: its last frame was never decoded.
        {"every answer 0.2 s of processor time late", spinBeforeEachAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoreleasePool pool;
        ASSERT_EQ(writeTestClip(clip, {.frames = 24}), "");
        OutsideMovie::setChildHook(c.hook);
        Ref<Player> player = settledPlayer(clip);
        PlayerItem* item = player->currentItem();
        ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
        ASSERT_TRUE(waitForFrame(player.get(), 0));
        int ends = 0;
        ObserverToken token = NotificationCenter::defaultCenter()->addObserver(
            kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [&](Notification*) { ++ends; });
        player->play();
        int first = -1;  // the first frame the play showed
        ASSERT_TRUE(runUntil([&] {
            EXPECT_TRUE(stepDisplay(1.0 / 24));
            std::shared_ptr<const Picture> picture = item->currentPicture();
            if (first < 0 && player->currentTime() > kZero && picture) first = readFrameNumber(*picture);
            return ends > 0;
        }));
        NotificationCenter::defaultCenter()->removeObserver(token);
        ASSERT_GE(first, 0);
        ASSERT_LE(first, 2) << "the clock stands until the decoder's first frame";
        const int back = first;
        const std::uint64_t opens = item->decoderOpens();  // the load's and the play's
        EXPECT_TRUE(waitForFrame(player.get(), 23));
        EXPECT_EQ(item->decoderOpens(), opens) << "the last frame came from a new child";

        player->seekToTime(frame(back), kZero, kZero);
        std::vector<int> shown;
        ASSERT_TRUE(runUntil([&] {
            std::shared_ptr<const Picture> picture = item->currentPicture();
            const int n = picture ? readFrameNumber(*picture) : -2;
            if (shown.empty() || shown.back() != n) shown.push_back(n);
            return n == back;
        }));
        EXPECT_EQ(shown.size(), shown.front() == 23 ? 2u : 1u) << "a frame between the last and the one gone to";
        EXPECT_EQ(item->decoderOpens(), opens) << "the frame gone back to came from a new child";
        OutsideMovie::setChildHook(nullptr);
    }
}

// Played again from its start after its end (as the parents' carousel plays
// it for its next loop), the movie plays on the child that played it to the
// end: no child opens it again, which takes seconds where the decoding side
// has a tenth of a core, while the clock holds. Kept for that, the child
// ends once its movie is let go of or taken from its player.
TEST_F(OutsideMovieTest, PlayedAgainFromItsStartItPlaysOnTheChildThatPlayedItToItsEnd) {
    struct Case {
        const char* name;
        OutsideMovie::ChildHook hook;
        void (*leave)(Ref<Player>&, Ref<PlayerItem>&);
    };
    const auto letGo = [](Ref<Player>& p, Ref<PlayerItem>& i) {
        p = nullptr;
        i = nullptr;
    };
    const auto takeFromItsPlayer = [](Ref<Player>& p, Ref<PlayerItem>&) {
        p->replaceCurrentItemWithPlayerItem(nullptr);
    };
    const Case cases[] = {
        {"a decoder that keeps up, then let go of", nullptr, letGo},
        {"every answer 0.2 s of processor time late, then let go of", spinBeforeEachAnswer, letGo},
        {"a decoder that keeps up, then taken from its player", nullptr, takeFromItsPlayer},
    };
    ASSERT_EQ(writeTestClip(clip, {.frames = 24}), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runUntil([] { return childProcesses() == 0; }));  // an earlier case's, winding down
        OutsideMovie::setChildHook(c.hook);
        Ref<Player> player;
        Ref<PlayerItem> item;
        {
            AutoreleasePool pool;
            player = settledPlayer(clip);
            item = player->currentItem();
        }
        ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
        int ends = 0;
        ObserverToken token = NotificationCenter::defaultCenter()->addObserver(
            kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [&](Notification*) { ++ends; });
        // Each play to its end; the frames each showed, in order, once its
        // clock moved.
        std::vector<int> shown[2];
        const auto playToTheEnd = [&](int end) {
            player->play();
            return runUntil([&] {
                EXPECT_TRUE(stepDisplay(1.0 / 24));
                std::shared_ptr<const Picture> picture = item->currentPicture();
                const int n = picture ? readFrameNumber(*picture) : -2;
                std::vector<int>& seen = shown[end - 1];
                if (player->currentTime() > kZero && (seen.empty() || seen.back() != n)) seen.push_back(n);
                return ends == end;
            });
        };
        const auto firstPlay = std::chrono::steady_clock::now();
        ASSERT_TRUE(playToTheEnd(1));
        ASSERT_TRUE(waitForFrame(player.get(), 23));
        ASSERT_FALSE(shown[0].empty());
        // Back to the first frame it showed, which shows at once (a copy
        // kept): the play again is the only thing that could open the movie.
        const int back = shown[0].front();
        const std::uint64_t opens = item->decoderOpens();  // the load's and the play's
        player->seekToTime(frame(back), kZero, kZero);
        ASSERT_TRUE(waitForFrame(player.get(), back));
        ASSERT_EQ(item->decoderOpens(), opens);
        // The child is kept for a while after its end, which came after the
        // first play began: on a machine slow enough to pass that while
        // here, a new child rightly opens the movie.
        const bool keptStill = std::chrono::steady_clock::now() - firstPlay < OutsideMovie::kDecoderKeptFor;
        ASSERT_TRUE(playToTheEnd(2));
        NotificationCenter::defaultCenter()->removeObserver(token);
        EXPECT_TRUE(waitForFrame(player.get(), 23));
        if (keptStill) {
            EXPECT_EQ(item->decoderOpens(), opens) << "a new child opened the movie to play it again";
        } else {
            std::printf("[ note     ] the first play and the seek back took longer than a child is kept\n");
        }
        ASSERT_FALSE(shown[1].empty());
        EXPECT_LE(shown[1].front(), back + 1) << "the second play started elsewhere";
        EXPECT_TRUE(std::is_sorted(shown[1].begin(), shown[1].end())) << "the second play went back";
        c.leave(player, item);
        EXPECT_TRUE(runUntil([] { return childProcesses() == 0 && OutsideMovieBudget::now().children == 0; }))
            << "a child was kept for a movie that will not play";
        OutsideMovie::setChildHook(nullptr);
    }
}

// A child kept for its movie's next play gives its place in the budget to
// another movie that asks to play: the other plays, without waiting for the
// kept child's bound, and the children stay within the budget.
TEST_F(OutsideMovieTest, AChildKeptForTheNextPlayGivesWayToAnotherMovie) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 12}), "");
    ASSERT_TRUE(runUntil([] { return childProcesses() == 0; }));  // an earlier test's, winding down
    AutoreleasePool pool;
    std::vector<Ref<Player>> players;
    for (int i = 0; i <= OutsideMovieBudget::kChildren; ++i) players.push_back(settledPlayer(clip));
    for (const Ref<Player>& player : players)
        ASSERT_EQ(player->currentItem()->status(), PlayerItem::Status::ReadyToPlay);
    ASSERT_TRUE(runUntil([] { return OutsideMovieBudget::now().children == 0; }));
    // The first plays to its end: its child is kept.
    int ends = 0;
    ObserverToken token = NotificationCenter::defaultCenter()->addObserver(
        kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [&](Notification*) { ++ends; });
    players[0]->play();
    ASSERT_TRUE(runUntil([&] {
        EXPECT_TRUE(stepDisplay(1.0 / 24));
        return ends == 1;
    }));
    NotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_EQ(OutsideMovieBudget::now().children, 1) << "no child kept for the next play";
    // The others ask to play, one more than the budget has children left.
    OutsideMovieBudget::resetMost();
    std::size_t mostChildren = 0;
    for (std::size_t i = 1; i < players.size(); ++i) players[i]->play();
    EXPECT_TRUE(runUntil([&] {
        EXPECT_TRUE(stepDisplay(1.0 / 24));
        mostChildren = std::max(mostChildren, childProcesses());
        // A clock moves once its decoder's first frame is in.
        return std::all_of(players.begin() + 1, players.end(),
                           [](const Ref<Player>& p) { return p->currentTime() > kZero; });
    })) << "a movie waited for a kept child";
    EXPECT_LE(mostChildren, static_cast<std::size_t>(OutsideMovieBudget::kChildren));
    EXPECT_LE(OutsideMovieBudget::most().children, OutsideMovieBudget::kChildren);
    for (const Ref<Player>& player : players) player->pause();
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
        const std::string reason = item->error()->detail(kLocalizedFailureReasonKey).string();
        EXPECT_EQ(reason.find("and was ended"), reason.rfind("and was ended")) << reason;
        if (c.hook == spinForever) {
            EXPECT_GT(turns, 2) << "the main thread waited for the child";
        }
    }
    // The next movie plays.
    Ref<Player> player = settledPlayer(clip);
    EXPECT_EQ(player->currentItem()->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_TRUE(waitForFrame(player.get(), 0));
}

// The decoding child reads the movie through the file the program opened
// and may open none itself: one that tries is ended by its filter.
TEST_F(OutsideMovieTest, TheDecodingChildMayOpenNoFile) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's child may open files to read as it ends";
    ASSERT_EQ(writeTestClip(clip, {.frames = 6}), "");
    OutsideMovie::setChildHook(openAFile);
    Ref<PlayerItem> item = PlayerItem::playerItemWithPath(clip, kUse);
    Ref<Player> player = Player::playerWithPlayerItem(item);
    ASSERT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
    OutsideMovie::setChildHook(nullptr);
    ASSERT_EQ(item->status(), PlayerItem::Status::Failed);
    EXPECT_EQ(item->error()->code(), static_cast<std::int64_t>(MovieError::PastLimits));
    EXPECT_NE(item->error()->detail(kLocalizedFailureReasonKey).string().find("filter forbids"), std::string::npos)
        << item->error()->description();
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

// A movie that is not playing runs no child: its item is ready from a
// question whose child has ended, and pausing it, taking it from its player
// or letting it go ends its decoder without the main thread waiting for the
// question under way.
TEST_F(OutsideMovieTest, OnlyAPlayingMovieRunsAChildAndStoppingEndsItAtOnce) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 48}), "");
    ASSERT_TRUE(runUntil([] { return childProcesses() == 0; }));  // an earlier test's, winding down
    // Held by these alone: letting them go ends them.
    Ref<PlayerItem> item;
    Ref<Player> player;
    std::optional<std::size_t> childrenWhenReady;
    ObserverToken token;
    {
        AutoreleasePool pool;
        item = PlayerItem::playerItemWithPath(clip, kUse);
        token = item->addStatusObserver([&](PlayerItem* i) {
            if (i->status() == PlayerItem::Status::ReadyToPlay) childrenWhenReady = childProcesses();
        });
        player = Player::playerWithPlayerItem(item);
    }
    ASSERT_TRUE(runUntil([&] { return childrenWhenReady.has_value(); }));
    EXPECT_EQ(*childrenWhenReady, 0u) << "a child outlived the question that made the item ready";
    item->removeStatusObserver(token);
    ASSERT_TRUE(item->currentPicture());

    struct Case {
        const char* name;
        void (*stop)(Ref<Player>&, Ref<PlayerItem>&);
    };
    const Case cases[] = {
        {"paused", [](Ref<Player>& p, Ref<PlayerItem>&) { p->pause(); }},
        {"taken from its player",
         [](Ref<Player>& p, Ref<PlayerItem>&) { p->replaceCurrentItemWithPlayerItem(nullptr); }},
        {"let go of",
         [](Ref<Player>& p, Ref<PlayerItem>& i) {
             p = nullptr;
             i = nullptr;
         }},
    };
    OutsideMovie::setChildHook(spinASecondBeforeEachAnswer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoreleasePool pool;
        if (!player->currentItem()) player->replaceCurrentItemWithPlayerItem(item);
        player->play();
        // Caught in its open: the picture is the still, at once.
        ASSERT_TRUE(runUntil([] { return childProcesses() == 1; }));
        std::shared_ptr<const Picture> picture = item->currentPicture();
        ASSERT_TRUE(picture);
        EXPECT_EQ(readFrameNumber(*picture), 0);
        EXPECT_EQ(player->currentTime(), kZero) << "the clock moved before the decoder's first frame";
        c.stop(player, item);
        EXPECT_EQ(childProcesses(), 1u) << "stopping waited for the child's question";
        EXPECT_TRUE(runUntil([] { return childProcesses() == 0; }));
        if (!item) break;
        EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
    }
    OutsideMovie::setChildHook(nullptr);
}

// A movie asked to play while the budget's children are all at work waits
// its turn; paused, or let go of, before its turn comes, it takes its ask
// back and lets go of all it holds (a waiting ask once kept its movie's
// session, and the session the ask: the leak check of the sanitizer build
// found them at exit), and it never runs a child once the others end.
TEST_F(OutsideMovieTest, AMovieStoppedBeforeItsTurnTakesItsAskBackAndRunsNoChild) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 48}), "");
    ASSERT_TRUE(runUntil([] { return childProcesses() == 0; }));  // an earlier test's, winding down
    AutoreleasePool outer;
    // Held by these alone.
    std::vector<Ref<Player>> players;
    Ref<Player> last;
    {
        AutoreleasePool pool;
        for (int i = 0; i < OutsideMovieBudget::kChildren; ++i) players.push_back(settledPlayer(clip));
        last = settledPlayer(clip);
    }
    for (const Ref<Player>& player : players)
        ASSERT_EQ(player->currentItem()->status(), PlayerItem::Status::ReadyToPlay);
    ASSERT_EQ(last->currentItem()->status(), PlayerItem::Status::ReadyToPlay);
    ASSERT_TRUE(runUntil([] { return OutsideMovieBudget::now().children == 0; }));
    // The display's clock stands still: the playing ones fill their rings
    // and keep their children.
    for (const Ref<Player>& player : players) player->play();
    ASSERT_TRUE(runUntil([] { return OutsideMovieBudget::now().children == OutsideMovieBudget::kChildren; }));

    last->play();
    EXPECT_EQ(OutsideMovieBudget::now().waiting, 1);
    last->pause();
    EXPECT_EQ(OutsideMovieBudget::now().waiting, 0) << "paused, it still waits its turn";
    last->play();
    EXPECT_EQ(OutsideMovieBudget::now().waiting, 1);
    last = nullptr;
    EXPECT_EQ(OutsideMovieBudget::now().waiting, 0) << "let go of, it still waits its turn";

    for (const Ref<Player>& player : players) player->pause();
    EXPECT_TRUE(runUntil([] { return OutsideMovieBudget::now().children == 0 && childProcesses() == 0; }));
    EXPECT_EQ(OutsideMovieBudget::now().waiting, 0);
}

// However many ask to play at once, the program runs at most the budget's
// children and frame memory; the others show their stills and hold their
// clocks, and each plays all its frames in its turn (on frame time, where
// each frame shows at its time whatever the machine's load).
TEST_F(OutsideMovieTest, PlayersAskedToPlayAtOnceTakeTurnsWithinTheBudget) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 12}), "");
    for (std::size_t n : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(n) + " players");
        AutoreleasePool pool;
        ASSERT_TRUE(runUntil([] { return childProcesses() == 0; }));
        struct Page {
            Ref<Player> player;
            Ref<PlayerLayer> layer;
            std::vector<int> shown;  // each picture once, in order
        };
        std::vector<Page> pages(n);
        for (Page& page : pages) {
            page.player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip, kUse));
            page.layer = PlayerLayer::playerLayerWithPlayer(page.player);
            page.layer->setFrame({{0, 0}, {120, 72}});
        }
        ASSERT_TRUE(runUntil([&] {
            return std::all_of(pages.begin(), pages.end(), [](const Page& p) {
                return p.player->currentItem()->status() == PlayerItem::Status::ReadyToPlay;
            });
        }));
        int ends = 0;
        ObserverToken token = NotificationCenter::defaultCenter()->addObserver(
            kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [&](Notification*) { ++ends; });
        OutsideMovieBudget::resetMost();
        std::size_t mostChildren = 0;
        for (Page& page : pages) page.player->play();
        const double clock = RunLoop::startFrameTime();
        const double display = Display::main().now();
        int frame = 0;
        EXPECT_TRUE(runUntil([&] {
            ++frame;
            RunLoop::setFrameTime(clock + frame / 60.0);
            Display::main().stepTo(display + frame / 60.0);
            EXPECT_TRUE(drainMainQueue());
            for (Page& page : pages)
                if (std::shared_ptr<const FramePlanes> planes = page.layer->framePlanes())
                    if (const int shown = readFrameNumber(*planes); page.shown.empty() || page.shown.back() != shown)
                        page.shown.push_back(shown);
            mostChildren = std::max(mostChildren, childProcesses());
            return ends == static_cast<int>(n);
        }));
        RunLoop::endFrameTime();
        NotificationCenter::defaultCenter()->removeObserver(token);
        EXPECT_LE(mostChildren, static_cast<std::size_t>(OutsideMovieBudget::kChildren));
        const OutsideMovieBudget::Use most = OutsideMovieBudget::most();
        EXPECT_LE(most.children, OutsideMovieBudget::kChildren);
        EXPECT_LE(most.frameBytes, OutsideMovieBudget::kFrameBytes);
        if (n > static_cast<std::size_t>(OutsideMovieBudget::kChildren)) {
            EXPECT_GE(most.waiting, static_cast<int>(n) - OutsideMovieBudget::kChildren);
        }
        const std::vector<int> everyFrame = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        for (const Page& page : pages) {
            EXPECT_EQ(page.shown, everyFrame);
            EXPECT_EQ(page.player->currentItem()->soundFramesPlayed(), 0u) << "a movie without sound is silent";
        }
    }
}

// The movie family (H.264 with B-frames, PNG and QuickTime RLE pictures in
// QuickTime movies, 60 frames a second), each answer of its child 1.5
// frames late: on the real clock the picture moves on all the same; on
// frame time every frame shows at its time.
TEST_F(OutsideMovieTest, TheMovieFamilyPlaysOnTheRealClockAndEveryFrameOnFrameTime) {
    struct Case {
        const char* name;
        const char* codec;
        const char* file;
    };
    const Case cases[] = {
        {"H.264", nullptr, "h264.mp4"},
        {"PNG", "png", "png.mov"},
        {"QuickTime RLE", "qtrle", "rle.mov"},
    };
    OutsideMovie::setChildHook(lagOneAndAHalfFrames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        ASSERT_EQ(
            writeTestClip(
                path,
                {.frames = 60, .width = 192, .height = 128, .fps = 60, .gop = 15, .bFrames = 2, .codec = c.codec}),
            "");
        Ref<Player> player =
            Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(path, MediaUse{"a page", 192, 128}));
        Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
        layer->setFrame({{0, 0}, {192, 128}});
        PlayerItem* item = player->currentItem();
        ASSERT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
        ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();

        // The real clock: distinct pictures a second of the wall clock.
        std::set<std::uint64_t> pictures;
        player->play();
        const auto start = std::chrono::steady_clock::now();
        const double displayStart = Display::main().now();
        double elapsed = 0;
        runUntil([&] {
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            Display::main().stepTo(displayStart + elapsed);
            if (std::shared_ptr<const FramePlanes> planes = layer->framePlanes()) pictures.insert(planes->serial);
            return player->rate() == 0 || elapsed > 3;
        });
        EXPECT_GT(static_cast<double>(pictures.size()) / elapsed, 1.0) << pictures.size() << " in " << elapsed << " s";

        // Frame time: from the start again, a display frame at a time, each
        // showing the frame due.
        player->pause();
        player->seekToTime(kZero, kZero, kZero);
        ASSERT_TRUE(drainMainQueue());
        const double clock = RunLoop::startFrameTime();
        const double display = Display::main().now();
        std::vector<int> shown;
        player->play();
        for (int i = 1; i <= 400 && player->rate() != 0; ++i) {
            RunLoop::setFrameTime(clock + i / 60.0);
            Display::main().stepTo(display + i / 60.0);
            ASSERT_TRUE(drainMainQueue());
            std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
            ASSERT_TRUE(planes);
            const int n = readFrameNumber(*planes);
            const auto due = std::min<std::int64_t>(59, player->currentTime().countOf(MediaTime::make(1, 60)));
            EXPECT_EQ(n, due) << "display frame " << i;
            if (shown.empty() || shown.back() != n) shown.push_back(n);
        }
        RunLoop::endFrameTime();
        EXPECT_EQ(shown.size(), 60u) << "every frame, each once";
        player->pause();
    }
    OutsideMovie::setChildHook(nullptr);
}

// On frame time a movie of more frames a second than the display's shows
// the frame due at every display frame without waiting for more than a
// frame's decoding: the frames it passed give their slots back to the
// decoder, which skips those no display frame will show.
TEST_F(OutsideMovieTest, OnFrameTimeAMovieOfAThousandFramesASecondShowsTheFrameDueEachTurnAtOnce) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 250, .width = 128, .height = 96, .fps = 1000, .gop = 25}), "");
    Ref<Player> player =
        Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip, MediaUse{"a page", 128, 96}));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame({{0, 0}, {128, 96}});
    PlayerItem* item = player->currentItem();
    ASSERT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
    ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();

    const double clock = RunLoop::startFrameTime();
    const double display = Display::main().now();
    double longest = 0;
    int turns = 0;
    player->play();
    for (int i = 1; i <= 60 && player->rate() != 0; ++i, ++turns) {
        const auto start = std::chrono::steady_clock::now();
        RunLoop::setFrameTime(clock + i / 60.0);
        Display::main().stepTo(display + i / 60.0);
        ASSERT_TRUE(drainMainQueue());
        std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(planes);
        // At its end it stops, and shows the last frame once a still of it
        // is in.
        if (player->rate() == 0) break;
        EXPECT_EQ(readFrameNumber(*planes), player->currentTime().countOf(MediaTime::make(1, 1000)))
            << "display frame " << i;
    }
    RunLoop::endFrameTime();
    EXPECT_EQ(player->rate(), 0) << "played to its end in " << turns << " display frames";
    int last = -1;
    EXPECT_TRUE(runUntil([&] {
        std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
        last = planes ? readFrameNumber(*planes) : -1;
        return last == 249;
    })) << last;
    // A wait for a slot that never comes ends at the child's deadline, tens
    // of seconds: the bound is generous for a busy machine's decoding.
    EXPECT_LT(longest, 2.0) << "the longest turn";
    EXPECT_LT(item->framesDecoded(), 200u) << "frames no display frame shows are skipped";
    player->pause();
}

// On frame time, planes held elsewhere (a compositor late to let go of
// them) may take every slot of the ring: the movie then shows the newest
// frame the ring holds at once, and the frame due once they are let go of.
TEST_F(OutsideMovieTest, OnFrameTimeARingHeldElsewhereShowsItsNewestFrameAtOnce) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 48, .width = 128, .height = 96}), "");
    Ref<Player> player =
        Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip, MediaUse{"a page", 128, 96}));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame({{0, 0}, {128, 96}});
    PlayerItem* item = player->currentItem();
    ASSERT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
    ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();

    const double clock = RunLoop::startFrameTime();
    const double display = Display::main().now();
    std::vector<std::shared_ptr<const FramePlanes>> held;
    double longest = 0;
    int newest = -1;
    player->play();
    for (int i = 1; i <= 40; ++i) {
        const auto start = std::chrono::steady_clock::now();
        RunLoop::setFrameTime(clock + i / 24.0);
        Display::main().stepTo(display + i / 24.0);
        ASSERT_TRUE(drainMainQueue());
        std::shared_ptr<const FramePlanes> planes = item->currentPlanes();
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(planes);
        const int n = readFrameNumber(*planes);
        EXPECT_GE(n, newest) << "display frame " << i;
        newest = n;
        if (i <= 20) {
            held.push_back(planes);
        } else {
            if (i == 21) held.clear();
            // Let go of, the frame due comes again.
            if (i >= 23) {
                EXPECT_EQ(n, player->currentTime().countOf(frame(1))) << "display frame " << i;
            }
        }
    }
    RunLoop::endFrameTime();
    EXPECT_LT(longest, 2.0) << "the longest turn";
    player->pause();
}

// A movie's sound plays through the output while it plays, never while
// stopped; on the real clock it follows its picture: a picture that jumps
// ahead (a display that stood still, a main thread held) is not made to
// wait for its sound, whose late part is dropped.
TEST_F(OutsideMovieTest, AMoviesSoundPlaysThroughTheOutputAndFollowsItsPicture) {
    AudioOutput& output = AudioOutput::shared();
    if (media_test::openedKind(output) != AudioOutput::Kind::Silent)
        GTEST_SKIP() << "counts what the silent output mixes";
    Toned toned;
    ASSERT_NO_FATAL_FAILURE(makeToned(120, toned));
    // The output mixes on; nothing of the movie's is played before it plays.
    const auto rate = static_cast<long long>(output.sampleRate());
    long long mixed = output.framesRendered();
    ASSERT_TRUE(runUntil([&] { return output.framesRendered() > mixed + rate / 5; }));
    EXPECT_EQ(toned.item->soundFramesPlayed(), 0u);

    toned.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    double skipped = 0;  // the display's jump ahead
    const auto turn = [&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Display::main().stepTo(displayStart + elapsed + skipped);
        (void)toned.layer->framePlanes();
    };
    ASSERT_TRUE(runUntil([&] {
        turn();
        return toned.item->soundFramesPlayed() > static_cast<std::uint64_t>(rate);
    }));
    std::optional<MediaTime> heard = toned.item->soundTime();
    ASSERT_TRUE(heard);
    // What the sound has played is known as often as the output mixes: a
    // sanitizer's build mixes many times slower, and its count is read up
    // to a late mix behind the clock (0.146 s seen under ThreadSanitizer on
    // a busy machine). The normal build is held to a tenth of a second;
    // every build to catching up with the picture after the jump below.
    if (!knot_test::kUnderSanitizer) {
        EXPECT_NEAR(toned.player->currentTime().seconds(), heard->seconds(), 0.1)
            << "the sound strayed from the picture";
    }

    // The display jumps two seconds ahead: the picture goes there at once,
    // and the sound follows it within a quarter second or so.
    const MediaTime before = toned.player->currentTime();
    skipped = 2;
    turn();
    EXPECT_GE((toned.player->currentTime() - before).seconds(), 2.0);
    const std::uint64_t playedAtJump = toned.item->soundFramesPlayed();
    ASSERT_TRUE(runUntil([&] {
        turn();
        heard = toned.item->soundTime();
        return (heard && toned.item->soundFramesPlayed() > playedAtJump + static_cast<std::uint64_t>(rate / 4) &&
                std::fabs(heard->seconds() - toned.player->currentTime().seconds()) < 0.1) ||
               toned.player->rate() == 0;
    }));
    ASSERT_GT(toned.player->rate(), 0) << "the movie ended with its sound at "
                                       << (heard ? heard->description() : "none");
    // The picture is the frame due as soon as the decoder has it (on a busy
    // machine that may be after the sound came up).
    EXPECT_TRUE(runUntil([&] {
        turn();
        std::shared_ptr<const FramePlanes> planes = toned.layer->framePlanes();
        return planes && std::fabs(readFrameNumber(*planes) - toned.player->currentTime().seconds() * 24) <= 3;
    })) << "the picture stayed behind";

    // Paused: the output mixes on, the movie's sound does not.
    toned.player->pause();
    const std::uint64_t played = toned.item->soundFramesPlayed();
    mixed = output.framesRendered();
    ASSERT_TRUE(runUntil([&] { return output.framesRendered() > mixed + rate / 5; }));
    EXPECT_EQ(toned.item->soundFramesPlayed(), played);
}

// A child whose every answer comes 0.2 s late or more (pictures too
// costly for the machine) plays its movie to the end with its sound: the
// sound comes first (SoundFirstTest plays out how much and when), and the
// pictures that would be late are dropped rather than decoded.
TEST_F(OutsideMovieTest, ASlowChildPlaysItsSoundAndDropsPicturesInstead) {
    AudioOutput& output = AudioOutput::shared();
    if (media_test::openedKind(output) == AudioOutput::Kind::None) GTEST_SKIP() << "no sound output";
    OutsideMovie::setChildHook(spinBeforeEachAnswer);
    Toned toned;
    ASSERT_NO_FATAL_FAILURE(makeToned(72, toned));

    toned.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    const bool ended = runUntil([&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Display::main().stepTo(displayStart + elapsed);
        (void)toned.layer->framePlanes();
        return toned.player->rate() == 0;
    });
    OutsideMovie::setChildHook(nullptr);
    ASSERT_TRUE(ended) << "stood at " << toned.player->currentTime().description();
    EXPECT_EQ(toned.item->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_EQ(toned.player->currentTime(), frame(72));
    EXPECT_GT(toned.item->soundFramesPlayed(), static_cast<std::uint64_t>(output.sampleRate()))
        << "a second of sound at least";
    EXPECT_LT(toned.item->framesDecoded(), 72u) << "pictures too late to show are dropped, not decoded";
}

// A movie whose sound stands still (an output taken away, as a lost device
// plays nothing) plays on at real time, never faster: its picture reaches
// the end no sooner than the movie's length after it started, with nothing
// of its sound heard.
TEST_F(OutsideMovieTest, AMoviesPictureGoesOnAtRealTimeWhileItsSoundStandsStill) {
    AudioOutput& output = AudioOutput::shared();
    if (media_test::openedKind(output) == AudioOutput::Kind::None) GTEST_SKIP() << "no sound output";
    Toned toned;
    ASSERT_NO_FATAL_FAILURE(makeToned(36, toned));

    output.setSuspended(true);
    toned.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0, startedAt = -1;
    const bool ended = runUntil([&] {
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Display::main().stepTo(displayStart + elapsed);
        (void)toned.layer->framePlanes();
        if (startedAt < 0 && toned.item->currentTime() > kZero) startedAt = elapsed;
        return toned.player->rate() == 0;
    });
    output.setSuspended(false);
    ASSERT_TRUE(ended) << "the picture stood still with its sound, at " << toned.player->currentTime().description();
    EXPECT_EQ(toned.item->soundFramesPlayed(), 0u);
    EXPECT_EQ(toned.player->currentTime(), frame(36));
    // Never ahead of real time: 1.5 s of movie took as long at least.
    EXPECT_GE(elapsed - std::max(startedAt, 0.0), 1.5 - 1.0 / 24) << "started at " << startedAt;
    std::shared_ptr<const FramePlanes> planes = toned.layer->framePlanes();
    ASSERT_TRUE(planes);
    EXPECT_EQ(readFrameNumber(*planes), 35);
}

// The sound starts with the movie's first picture shown, never before it:
// a movie whose clock moves while nothing has asked for its picture yet
// plays none of its sound, and starts it once a picture is shown.
TEST_F(OutsideMovieTest, ItsSoundStartsWithItsFirstPictureShown) {
    AudioOutput& output = AudioOutput::shared();
    if (media_test::openedKind(output) == AudioOutput::Kind::None) GTEST_SKIP() << "no sound output";
    Toned toned;
    ASSERT_NO_FATAL_FAILURE(makeToned(120, toned));
    toned.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    const auto step = [&] {
        Display::main().stepTo(displayStart +
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    // A second of the clock with no picture asked for: a device has begun
    // to play by then what it was given at the start.
    ASSERT_TRUE(runUntil([&] {
        step();
        return toned.player->currentTime() > MediaTime::make(1, 1) || toned.player->rate() == 0;
    }));
    EXPECT_EQ(toned.item->soundFramesPlayed(), 0u) << "the sound played before any picture was shown";
    EXPECT_TRUE(runUntil([&] {
        step();
        (void)toned.layer->framePlanes();
        return toned.item->soundFramesPlayed() > 0 || toned.player->rate() == 0;
    }));
    EXPECT_GT(toned.item->soundFramesPlayed(), 0u) << "no sound once the picture was shown";
}

// A sound that stood still while its picture went on far ahead of it (a
// sound server restarted) goes on, once it comes back, from where the
// picture stands rather than from where it stood: the two are heard and
// seen together again for the rest of the movie.
TEST_F(OutsideMovieTest, ASoundThatComesBackFarBehindItsPictureGoesOnWhereThePictureStands) {
    AudioOutput& output = AudioOutput::shared();
    if (media_test::openedKind(output) == AudioOutput::Kind::None) GTEST_SKIP() << "no sound output";
    Toned toned;
    ASSERT_NO_FATAL_FAILURE(makeToned(120, toned));
    LogCapture log;

    toned.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    const auto turn = [&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Display::main().stepTo(displayStart + elapsed);
        (void)toned.layer->framePlanes();
    };
    const auto rate = static_cast<std::uint64_t>(output.sampleRate());
    ASSERT_TRUE(runUntil([&] {
        turn();
        return toned.item->soundFramesPlayed() > rate / 2;
    }));
    // The sound stands still; the picture goes on, past where it stood.
    output.setSuspended(true);
    const MediaTime stood = toned.player->currentTime();
    const MediaTime farAhead = stood + MediaTime::make(3, 2);
    ASSERT_TRUE(runUntil([&] {
        turn();
        return toned.player->currentTime() > farAhead || toned.player->rate() == 0;
    }));
    output.setSuspended(false);
    const std::uint64_t heardBefore = toned.item->soundFramesPlayed();
    std::optional<MediaTime> heard;
    for (const double more : {0.25, 0.75}) {
        SCOPED_TRACE(more);
        ASSERT_TRUE(runUntil([&] {
            turn();
            heard = toned.item->soundTime();
            return (heard && *heard > farAhead &&
                    toned.item->soundFramesPlayed() > heardBefore + static_cast<std::uint64_t>(more * rate)) ||
                   toned.player->rate() == 0;
        }));
        ASSERT_GT(toned.player->rate(), 0)
            << "the movie ended with its sound at " << (heard ? heard->description() : "none");
        EXPECT_NEAR(heard->seconds(), toned.player->currentTime().seconds(), 0.2);
    }
    EXPECT_TRUE(log.contains("behind its picture")) << (log.lines().empty() ? "" : log.lines().front());
}

// The frames come at the size the layer is drawn at, fitted into the use's
// box; a layer that changes size while its movie plays gets frames of the
// new size from the next decode on.
TEST_F(OutsideMovieTest, FramesComeAtTheSizeTheLayerIsDrawnAtWithinTheUse) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 96, .width = 320, .height = 192}), "");
    struct Case {
        const char* name;
        MediaUse use;
        Size layer;
        int width, height;  // of the frames
    };
    const Case cases[] = {
        {"a layer smaller than the use", {"a page", 2048, 1536}, {160, 96}, 160, 96},
        {"a layer of another shape", {"a page", 2048, 1536}, {100, 100}, 100, 60},
        {"a use smaller than the layer", {"a tile", 100, 100}, {320, 192}, 100, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Player> player = Player::player();
        Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
        layer->setFrame({{0, 0}, c.layer});
        player->replaceCurrentItemWithPlayerItem(PlayerItem::playerItemWithPath(clip, c.use));
        std::shared_ptr<const FramePlanes> planes;
        ASSERT_TRUE(runUntil([&] { return (planes = layer->framePlanes()) != nullptr; }));
        EXPECT_EQ(planes->width, c.width) << "the still";
        EXPECT_EQ(planes->height, c.height);
        player->play();
        ASSERT_TRUE(runUntil([&] {
            stepDisplay(1.0 / 24);
            planes = layer->framePlanes();
            return readFrameNumber(*planes) > 0;
        }));
        EXPECT_EQ(planes->width, c.width) << "the frames played";
        EXPECT_EQ(planes->height, c.height);
        player->pause();
    }
    // Turned: half the size from the next decode on.
    Ref<Player> player =
        Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip, MediaUse{"a page", 2048, 1536}));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame({{0, 0}, {160, 96}});
    ASSERT_TRUE(runUntil([&] { return layer->framePlanes() != nullptr; }));
    player->play();
    std::shared_ptr<const FramePlanes> planes;
    ASSERT_TRUE(runUntil([&] {
        stepDisplay(1.0 / 24);
        planes = layer->framePlanes();
        return readFrameNumber(*planes) > 2;
    }));
    const int before = readFrameNumber(*planes);
    // The clock holds where it stands until the new decoder's first frame,
    // never going back to where play began.
    const MediaTime clockBefore = player->currentTime();
    bool wentBack = false;
    layer->setFrame({{0, 0}, {80, 48}});
    ASSERT_TRUE(runUntil([&] {
        stepDisplay(1.0 / 24);
        wentBack = wentBack || player->currentTime() < clockBefore;
        planes = layer->framePlanes();
        return planes->width == 80 || player->rate() == 0;
    }));
    EXPECT_EQ(planes->height, 48);
    EXPECT_GE(readFrameNumber(*planes), before) << "it went on where it stood";
    EXPECT_FALSE(wentBack) << "the clock went back from " << clockBefore.description();
}

// A seek while the movie plays starts its decoder again where it lands.
TEST_F(OutsideMovieTest, ASeekWhilePlayingDecodesFromWhereItLands) {
    ASSERT_EQ(writeTestClip(clip, {.frames = 96, .gop = 12, .bFrames = 2}), "");
    Ref<Player> player = settledPlayer(clip);
    PlayerItem* item = player->currentItem();
    player->play();
    ASSERT_TRUE(runUntil([&] {
        stepDisplay(1.0 / 24);
        return readFrameNumber(*item->currentPicture()) >= 3;
    }));
    player->seekToTime(frame(60), kZero, kZero);
    std::vector<int> shown;
    // The display's time stands until the seek's first frame is shown: a
    // decoder slower than the loop's turns (a sanitizer's, a busy core's) is
    // otherwise behind a clock that raced on, and rightly skips what is past.
    ASSERT_TRUE(runUntil([&] {
        stepDisplay(shown.empty() ? 0.0 : 1.0 / 24);
        const int n = readFrameNumber(*item->currentPicture());
        if (n >= 60 && (shown.empty() || shown.back() != n)) shown.push_back(n);
        return shown.size() >= 4 || player->rate() == 0;
    }));
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    ASSERT_FALSE(shown.empty());
    EXPECT_LE(shown.front(), 62) << "it did not start where the seek landed";
    player->pause();
}

}  // namespace outside_movie_test_cpp

// ---- A busy machine ----

namespace outside_movie_test_cpp {

namespace {

constexpr const char* kBusyOutputVariable = "OUTSIDE_MOVIE_BUSY_OUTPUT";
constexpr const char* kBusyFolderVariable = "OUTSIDE_MOVIE_BUSY_FOLDER";

// A few random numbers, in a child too (whose memory is the fork server's).
std::uint64_t nextRandom() {
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        state = (static_cast<std::uint64_t>(getpid()) * 0x9e3779b97f4a7c15ull) ^
                static_cast<std::uint64_t>(now.tv_nsec) ^ 1;
    }
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Before each answer, a child held as a busy machine holds it: mostly a
// few milliseconds, one answer in ten 0.05 to 0.2 s (of processor time: a
// sleep that long would be taken for a child stuck on a lock; on cores
// that other tests share, several times that by the clock).
void answerLateNowAndThen() {
    const std::uint64_t r = nextRandom();
    const double late = r % 10 == 0 ? 0.05 + static_cast<double>(r % 151) / 1000 : static_cast<double>(r % 16) / 1000;
    for (const double start = processorSeconds(); processorSeconds() - start < late;) {
    }
}

// Holds a child for `seconds` by the clock, asleep for 50 ms at a time and
// working 10 ms between (a child given a sixth of a core): never one that
// sleeps without progress, which would be taken for one stuck on a lock.
void holdFor(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
        const auto nap = std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now());
        const timespec sleep{0, std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count()};
        nanosleep(&sleep, nullptr);
        for (const Clock::time_point work = std::min(Clock::now() + std::chrono::milliseconds(10), until);
             Clock::now() < work;) {
        }
    }
}

// Before each answer, a decoding child whose core other work takes: every
// answer 10 to 30 ms late by the clock, and every 64th 1.5 s late, its core
// taken for longer than the frames it decoded ahead last (a second of them:
// the movie of this case has 12 frames a second, the ring 12 slots).
void answerLateEveryTime() {
    static unsigned answers = 0;
    holdFor(++answers % 64 == 0 ? 1.5 : 0.01 + static_cast<double>(nextRandom() % 21) / 1000);
}

// The busy cases' movies last a minute in the normal build; under the
// sanitizers, which look at the same paths, a third of it.
constexpr int kBusySeconds = knot_test::kUnderSanitizer ? 20 : 60;

// Opens the process's shared sound output as `open` (before anything else
// asks for it), and gives its loopback device (asked for under
// ASSERT_NO_FATAL_FAILURE).
void openBusyOutput(AudioOutput::Open open, ALCdevice*& device) {
    ASSERT_TRUE(AudioOutput::openSharedAs(open));
    ASSERT_NE(openedKind(AudioOutput::shared()), AudioOutput::Kind::None);
    device = static_cast<ALCdevice*>(AudioOutput::shared().loopbackDevice());
    ASSERT_TRUE(device);
}

// A movie of `seconds` at kBusyFps frames a second with a tone, written
// into `folder`, and a player of it drawn by a layer of 120 x 72, its item
// ready to play (asked for under ASSERT_NO_FATAL_FAILURE).
constexpr int kBusyFps = 24;
struct BusyMovie {
    Ref<Player> player;
    Ref<PlayerLayer> layer;
    PlayerItem* item = nullptr;
};
void makeBusyMovie(const std::string& folder, int seconds, BusyMovie& out,
                   ClipOptions clip = {.fps = kBusyFps, .gop = kBusyFps}) {
    const std::string path = folder + "/minute.mp4";
    clip.frames = clip.fps * seconds;
    clip.toneHz = 440;
    ASSERT_EQ(writeTestClip(path, clip), "");
    out.player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(path, kUse));
    out.layer = PlayerLayer::playerLayerWithPlayer(out.player);
    out.layer->setFrame({{0, 0}, {120, 72}});
    out.item = out.player->currentItem();
    ASSERT_TRUE(runUntil([&] { return out.item->status() != PlayerItem::Status::Unknown; }));
    ASSERT_EQ(out.item->status(), PlayerItem::Status::ReadyToPlay);
}

// Plays the movie on the real clock to its end (or a failure), calling
// `each` with the seconds since play at every turn of the main thread
// first, and says how long its picture stood at most. A stand: the same
// picture while the movie plays, from its first frame on (a player's clock
// that stands for its sound or its decoder stands too), counted in turns
// of this thread, a turn that came late (this thread held on a busy
// machine) as a tenth of a second at most.
struct Stands {
    bool ended = false;
    double longest = 0;
    double at = 0;  // the movie's time when it stood longest
};
Stands playWatchingStands(BusyMovie& movie, int seconds, const std::function<void(double now)>& each) {
    movie.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    double lastTurn = 0, stood = 0;
    int shown = -1;
    Stands stands;
    stands.ended = RunLoop::main()->runUntil(
        [&] {
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            each(now);
            Display::main().stepTo(displayStart + now);
            const MediaTime time = movie.player->currentTime();
            std::shared_ptr<const FramePlanes> planes = movie.layer->framePlanes();
            const int n = planes ? readFrameNumber(*planes) : -1;
            if (n != shown || time <= MediaTime::zero()) {
                shown = n;
                stood = 0;
            } else {
                stood += std::min(now - lastTurn, 0.1);
                if (stood > stands.longest) stands.longest = stood, stands.at = time.seconds();
            }
            lastTurn = now;
            return movie.player->rate() == 0 || movie.item->status() == PlayerItem::Status::Failed;
        },
        seconds + knot_test::kEventWait);
    return stands;
}

// Runs `testName` in a copy of this program with `environment` and a
// folder of its own, and shows what the copy found as this test's output.
void runInCopy(const std::string& testName, std::vector<std::string> environment) {
    knot_test::TempDir folder;
    environment.push_back(std::string(kBusyFolderVariable) + "=" + folder.str());
    auto copy = knot_test::ChildProcess::start(testName, environment);
    ASSERT_TRUE(copy.started());
    // (A minute's movie says nothing for longer than a line is waited for
    // by default.)
    while (std::optional<std::string> line = copy.readLine(4 * knot_test::kEventWait))
        std::printf("  %s\n", line->c_str());
    EXPECT_EQ(copy.wait(), std::optional<int>(0));
}

}  // namespace

// Run only by the case below, in a copy of this program whose shared output
// is the silent output or a loopback device this case mixes at the real
// clock's pace. A minute's movie with its sound plays on the real clock
// while its decoding child answers late now and then, and the sound thread
// is held for spans of 0.1 to 1.5 s every 0.3 to 2 s, as a busy machine
// holds it (the device's mix held inside the library, which holds the sound
// thread's next call into it; the silent output then mixes what it missed
// at once): no picture stands a second while the clock moves, the decoder
// keeps answering to the end, and half the sound at least is heard (in the
// normal build; under the sanitizers the movie plays through).
TEST_F(OutsideMovieTest, DISABLED_OnABusyMachineNoPictureStandsWhileTheClockMoves) {
    const std::string kind = std::getenv(kBusyOutputVariable) ? std::getenv(kBusyOutputVariable) : "";
    const bool loopback = kind == "loopback";
    ALCdevice* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(openBusyOutput(loopback ? AudioOutput::Open::Loopback : AudioOutput::Open::Silent, device));
    AudioOutput& output = AudioOutput::shared();
    constexpr int kSeconds = kBusySeconds;
    BusyMovie movie;
    ASSERT_NO_FATAL_FAILURE(makeBusyMovie(std::getenv(kBusyFolderVariable), kSeconds, movie));

    // The loopback device's mix, pulled at the real clock's pace, and held
    // now and then.
    std::optional<knot_test::PacedMix> mixer;
    if (loopback) mixer.emplace(device);
    OutsideMovie::setChildHook(answerLateNowAndThen);

    double heldUntil = -1, nextHold = 2;
    std::unique_ptr<knot_test::HeldMix> held;
    int holds = 0;
    const Stands stands = playWatchingStands(movie, kSeconds, [&](double now) {
        // The sound thread held, then let go of.
        if (heldUntil < 0 && now >= nextHold) {
            heldUntil = now + 0.1 + static_cast<double>(nextRandom() % 1400) / 1000;
            ++holds;
            if (mixer) mixer->standStill(true);
            held = std::make_unique<knot_test::HeldMix>(device);
        } else if (heldUntil >= 0 && now >= heldUntil) {
            held->release();
            held.reset();
            if (mixer) mixer->standStill(false);
            heldUntil = -1;
            nextHold = now + 0.3 + static_cast<double>(nextRandom() % 1700) / 1000;
        }
    });
    if (held) held->release();
    held.reset();
    mixer.reset();
    OutsideMovie::setChildHook(nullptr);
    ASSERT_TRUE(stands.ended) << "stood at " << movie.player->currentTime().description();
    ASSERT_EQ(movie.item->status(), PlayerItem::Status::ReadyToPlay) << movie.item->error()->description();
    EXPECT_EQ(movie.player->currentTime(), movie.item->duration());
    EXPECT_GE(holds, kSeconds / 6);
    std::printf("the longest stand %.2f s, at %.2f s of the movie\n", stands.longest, stands.at);
    // Under the sanitizers the child and the sound thread run several times
    // slower, on cores that other tests share: there the run is for what
    // the sanitizers find, and the pace is the normal build's to show.
    if (knot_test::kUnderSanitizer) return;
    EXPECT_LT(stands.longest, 1.0) << "the longest stand, at " << stands.at << " s of the movie";
    EXPECT_GT(movie.item->framesDecoded(), static_cast<std::uint64_t>(kBusyFps * kSeconds / 2))
        << "the decoder kept answering";
    EXPECT_GT(movie.item->soundFramesPlayed(), static_cast<std::uint64_t>(output.sampleRate()) * kSeconds / 2)
        << "half the sound at least was heard";
}

TEST_F(OutsideMovieTest, OnABusyMachineNoPictureStandsWhileTheClockMoves) {
    for (const char* kind : {"silent", "loopback"}) {
        SCOPED_TRACE(kind);
        runInCopy("OutsideMovieTest.DISABLED_OnABusyMachineNoPictureStandsWhileTheClockMoves",
                  {std::string(kBusyOutputVariable) + "=" + kind});
    }
}

// Run only by the case below, in a copy of this program whose shared output
// is a loopback device this case mixes at the real clock's pace. A minute's
// movie with its sound plays on the real clock while every answer of its
// decoding child comes late (answerLateEveryTime: now and then so late that
// the picture falls a second behind its clock), and its device stands still
// for a second every few seconds and goes on from where it stood (as a
// sound server killed and started again leaves it), so that its sound is
// started anew where the picture stands again and again: no picture stands
// a second while the clock moves (a decoder behind goes toward the frame
// due, never seconds past it, and the sound never holds the pictures back),
// and the movie plays to its end (in the normal build; under the
// sanitizers, which slow the child's decoding, it plays through).
TEST_F(OutsideMovieTest, DISABLED_EveryAnswerLateAndTheSoundStartedAnewNoPictureStands) {
    ALCdevice* device = nullptr;
    ASSERT_NO_FATAL_FAILURE(openBusyOutput(AudioOutput::Open::Loopback, device));
    constexpr int kSeconds = kBusySeconds;
    BusyMovie movie;
    ASSERT_NO_FATAL_FAILURE(makeBusyMovie(std::getenv(kBusyFolderVariable), kSeconds, movie, {.fps = 12, .gop = 12}));
    LogCapture log;
    std::optional<knot_test::PacedMix> mixer(std::in_place, device);
    OutsideMovie::setChildHook(answerLateEveryTime);

    double goesOnAt = -1, nextStand = 3;
    const Stands stands = playWatchingStands(movie, kSeconds, [&](double now) {
        if (goesOnAt < 0 && now >= nextStand) {
            mixer->standStill(true);
            goesOnAt = now + 1;
        } else if (goesOnAt >= 0 && now >= goesOnAt) {
            mixer->standStill(false);
            goesOnAt = -1;
            nextStand = now + 3;
        }
    });
    mixer.reset();
    OutsideMovie::setChildHook(nullptr);
    ASSERT_TRUE(stands.ended) << "stood at " << movie.player->currentTime().description();
    ASSERT_EQ(movie.item->status(), PlayerItem::Status::ReadyToPlay) << movie.item->error()->description();
    EXPECT_EQ(movie.player->currentTime(), movie.item->duration());
    const std::vector<std::string> lines = log.lines();
    const auto startsAnew = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("behind its picture; it goes on from") != std::string::npos;
    });
    EXPECT_GE(startsAnew, kSeconds / 20) << "the sound was started anew again and again";
    std::printf("the longest stand %.2f s, at %.2f s of the movie; the sound started anew %d times\n", stands.longest,
                stands.at, static_cast<int>(startsAnew));
    if (knot_test::kUnderSanitizer) return;
    EXPECT_LT(stands.longest, 1.0) << "the longest stand, at " << stands.at << " s of the movie";
}

TEST_F(OutsideMovieTest, EveryAnswerLateAndTheSoundStartedAnewNoPictureStands) {
    runInCopy("OutsideMovieTest.DISABLED_EveryAnswerLateAndTheSoundStartedAnewNoPictureStands", {});
}

// Run only by the case below, in a copy of this program whose shared output
// is the silent one, slow to open: its sound thread spends three seconds of
// the processor first, as a first try of the system's device does on a busy
// machine or under a sanitizer. A movie of two seconds with its sound,
// played on the real clock as the output's first use, is heard: its picture
// starts once the output is open, so the movie does not play to its end,
// and let go of its sound, before the output took any of it.
TEST_F(OutsideMovieTest, DISABLED_AMovieStartedWhileTheOutputOpensIsHeard) {
    AudioOutput::slowOpeningForTests(3.0);
    ASSERT_TRUE(AudioOutput::openSharedAs(AudioOutput::Open::Silent));
    BusyMovie movie;
    ASSERT_NO_FATAL_FAILURE(makeBusyMovie(std::getenv(kBusyFolderVariable), 2, movie));
    AudioOutput& output = AudioOutput::shared();
    EXPECT_EQ(output.kind(), AudioOutput::Kind::Opening);
    const auto tenth = static_cast<std::uint64_t>(output.sampleRate() / 10);
    movie.player->play();
    const double displayStart = Display::main().now();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunLoop::main()->runUntil(
        [&] {
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            Display::main().stepTo(displayStart + now);
            (void)movie.layer->framePlanes();
            return movie.item->soundFramesPlayed() > tenth || movie.player->rate() == 0 ||
                   movie.item->status() == PlayerItem::Status::Failed;
        },
        knot_test::kEventWait));
    EXPECT_EQ(movie.item->status(), PlayerItem::Status::ReadyToPlay);
    EXPECT_GT(movie.item->soundFramesPlayed(), tenth) << "its sound, when the movie ended or failed";
    EXPECT_NE(output.kind(), AudioOutput::Kind::Opening);
}

TEST_F(OutsideMovieTest, AMovieStartedWhileTheOutputOpensIsHeard) {
    runInCopy("OutsideMovieTest.DISABLED_AMovieStartedWhileTheOutputOpensIsHeard", {});
}

}  // namespace outside_movie_test_cpp
