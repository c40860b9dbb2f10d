// A movie on a slow disk: a 13 MB 1080p promotion movie whose file reads at
// a megabyte a second (a cold start from a memory card, a disk busy with a
// backup). Its open and first picture read its header and first frames, not
// the whole file, whether the header comes first (as a server streams it),
// last (as a phone writes it) or in fragments; played from outside with its
// decoding child's reads held to a megabyte a second, it opens, shows its
// first picture and plays through, every frame at its time on frame time,
// the child waited for while it waits for the disk.
//
// The movies are made once for the suite with the media library's command
// line: a clip whose every frame shows its number (TestClip.h), blown up to
// 1920 x 1080 under a moving grain that costs the encoder what a camera's
// picture does, H.264 at 5.2 Mbit/s with a tone: 20 s, 13 MB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/MediaUse.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/DescriptorInput.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/OutsideMovie.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"

namespace movie_slow_disk_test_cpp {

using namespace platform;
using namespace media_test;

namespace {

constexpr int kFrames = 600;
constexpr int kFps = 30;
constexpr std::uint64_t kMegabyte = 1 << 20;

// What this process has read through read system calls, in bytes.
std::uint64_t bytesReadHere() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

std::uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Every movie file the decoding child reads for the first time comes at a
// megabyte a second. A hook, not a setting of this process: a child forked
// by the fork server has the server's memory.
void readAtAMegabyteASecond() { MovieFileReads::setReadRateForTests(kMegabyte); }

// Turns the main run loop until `done` holds.
template <class Done>
bool runUntil(Done&& done) {
    return RunLoop::main()->runUntil(std::forward<Done>(done), knot_test::kEventWait);
}

class MovieSlowDiskTest : public ::testing::Test {
protected:
    struct Movie {
        const char* name;
        std::string path;
    };

    static void SetUpTestSuite() {
        dir = new knot_test::TempDir;
        const std::string numbered = dir->file("numbered.mp4");
        made = writeTestClip(numbered, {.frames = kFrames, .fps = kFps});
        if (!made.empty()) return;
        const std::string seconds = std::to_string(kFrames / kFps);
        movies = {{"its header first", dir->file("header-first.mp4")},
                  {"its header last", dir->file("header-last.mp4")},
                  {"in fragments", dir->file("fragments.mp4")}};
        made = ffmpeg({"-i",          numbered,
                       "-f",          "lavfi",
                       "-i",          "sine=frequency=440:duration=" + seconds,
                       "-filter:v",   "scale=1920:1080:flags=neighbor,noise=alls=16:allf=t+u",
                       "-map",        "0:v",
                       "-map",        "1:a",
                       "-c:v",        "libx264",
                       "-preset",     "ultrafast",
                       "-b:v",        "5200k",
                       "-maxrate",    "5200k",
                       "-bufsize",    "10M",
                       "-g",          "60",
                       "-pix_fmt",    "yuv420p",
                       "-c:a",        "aac",
                       "-b:a",        "96k",
                       "-movflags",   "+faststart",
                       movies[0].path});
        if (made.empty()) made = ffmpeg({"-i", movies[0].path, "-c", "copy", movies[1].path});
        if (made.empty())
            made =
                ffmpeg({"-i", movies[0].path, "-c", "copy", "-movflags", "frag_keyframe+empty_moov", movies[2].path});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(made, "");
        for (const Movie& m : movies) ASSERT_GT(sizeOf(m.path), 12 * kMegabyte) << m.name;
    }

    static knot_test::TempDir* dir;
    static std::string made;  // what went wrong making the movies
    static std::vector<Movie> movies;
};

knot_test::TempDir* MovieSlowDiskTest::dir = nullptr;
std::string MovieSlowDiskTest::made;
std::vector<MovieSlowDiskTest::Movie> MovieSlowDiskTest::movies;

}  // namespace

// The open reads the container's boxes, and the first picture its first
// frames: a couple of megabytes at most of the 13, where the open once read
// the whole file to build its frame index (13 s at a megabyte a second).
// The index is whole all the same: the last frame is where it belongs.
TEST_F(MovieSlowDiskTest, TheOpenAndFirstPictureReadTheHeaderAndFirstFramesNotTheFile) {
    for (const Movie& m : movies) {
        SCOPED_TRACE(m.name);
        const std::uint64_t before = bytesReadHere();
        Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(m.path, {.codecThreads = 1});
        ASSERT_TRUE(decoder) << decoder.error().description();
        std::shared_ptr<const Picture> first = (*decoder)->frame(0);
        const std::uint64_t read = bytesReadHere() - before;
        ASSERT_TRUE(first);
        EXPECT_EQ(readFrameNumber(*first) % 256, 0);
        EXPECT_LT(read, 2 * kMegabyte) << "of " << sizeOf(m.path);
        std::printf("%s: the open and first picture read %.2f MB of %.2f MB\n", m.name,
                    static_cast<double>(read) / kMegabyte, static_cast<double>(sizeOf(m.path)) / kMegabyte);
        EXPECT_EQ((*decoder)->frameCount(), static_cast<std::size_t>(kFrames));
        // Fragments end where their last frame does, give or take a frame.
        EXPECT_NEAR((*decoder)->duration().seconds(), static_cast<double>(kFrames) / kFps, 1.0 / kFps);
        std::shared_ptr<const Picture> last = (*decoder)->frame(kFrames - 1);
        ASSERT_TRUE(last);
        EXPECT_EQ(readFrameNumber(*last), (kFrames - 1) % 256);
    }
}

// The phone's movie (its header last) from outside, every first read of
// its decoding children at a megabyte a second: it becomes ready with its
// first frame as its still, and plays through on frame time, every frame
// shown at its time and once, though the file takes 13 s to read. Its
// children, which wait for the disk nearly all that time, are never taken
// for children that could not run.
TEST_F(MovieSlowDiskTest, AMovieReadAtAMegabyteASecondPlaysThroughEveryFrameAtItsTime) {
    const Movie& phone = movies[1];
    LogCapture capture;
    OutsideMovie::setChildHook(readAtAMegabyteASecond);
    Ref<Player> player =
        Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(phone.path, MediaUse{"a promotion", 640, 360}));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame({{0, 0}, {640, 360}});
    PlayerItem* item = player->currentItem();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
    ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();
    std::printf("ready with its first picture %.2f s after it was asked for\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    ASSERT_TRUE(item->currentPicture());
    EXPECT_EQ(readFrameNumber(*item->currentPicture()), 0);

    int ends = 0;
    ObserverToken token = NotificationCenter::defaultCenter()->addObserver(
        kPlayerItemDidPlayToEndTimeNotification, nullptr, nullptr, [&](Notification*) { ++ends; });
    const double clock = RunLoop::startFrameTime();
    const double display = Display::main().now();
    std::vector<int> shown;
    player->play();
    for (int i = 1; i <= kFrames + kFps && ends == 0 && item->status() != PlayerItem::Status::Failed; ++i) {
        RunLoop::setFrameTime(clock + static_cast<double>(i) / kFps);
        Display::main().stepTo(display + static_cast<double>(i) / kFps);
        ASSERT_TRUE(drainMainQueue());
        if (std::shared_ptr<const FramePlanes> planes = layer->framePlanes()) {
            const int n = readFrameNumber(*planes);
            if (shown.empty() || shown.back() != n) shown.push_back(n);
        }
    }
    RunLoop::endFrameTime();
    NotificationCenter::defaultCenter()->removeObserver(token);
    OutsideMovie::setChildHook(nullptr);
    EXPECT_NE(item->status(), PlayerItem::Status::Failed) << item->error()->description();
    EXPECT_EQ(ends, 1);
    std::vector<int> everyFrame;
    for (int n = 0; n < kFrames; ++n) everyFrame.push_back(n % 256);
    EXPECT_EQ(shown, everyFrame);
    EXPECT_FALSE(capture.contains("could not run")) << "a child waiting for the disk was taken for one that could not";
    EXPECT_FALSE(capture.contains("by its deadline"));
}

}  // namespace movie_slow_disk_test_cpp
