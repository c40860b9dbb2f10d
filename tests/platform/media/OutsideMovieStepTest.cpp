// The decoding step of a movie from outside, run here rather than in a
// child: it reads the movie through a descriptor, writes each frame into a
// slot of shared frames at the size asked, in order from where it starts
// (or from the frame due, when asked for a later one), writes a still at a
// time, and hands out the sound from the start time on, resampled.
#include "platform/media/OutsideMovieStep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/media/FrameRing.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"

namespace outside_movie_step_test_cpp {

using namespace platform;
using namespace media_test;

namespace {

// The movie's file, open while it lives.
struct Opened {
    explicit Opened(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Opened() {
        if (fd >= 0) close(fd);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    int fd;
};

int numberIn(const FrameRing& ring, int slot) { return readFrameNumber(*ring.planes(slot, nullptr)); }

class OutsideMovieStepTest : public ::testing::Test {
protected:
    knot_test::TempDir dir;
};

}  // namespace

// Every codec the family holds, played in order from a time and from the
// start: each frame in its slot, at the size asked, with its times.
TEST_F(OutsideMovieStepTest, FramesComeInOrderIntoTheirSlotsAtTheSizeAsked) {
    struct Case {
        const char* name;
        const char* codec;
        const char* file;
    };
    const Case cases[] = {
        {"H.264 with B-frames", nullptr, "h264.mp4"},
        {"PNG", "png", "png.mov"},
        {"QuickTime RLE", "qtrle", "rle.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        ASSERT_EQ(
            writeTestClip(path, {.frames = 30, .width = 160, .height = 96, .gop = 8, .bFrames = 2, .codec = c.codec}),
            "");
        for (int from : {0, 10}) {
            SCOPED_TRACE("from frame " + std::to_string(from));
            Opened file(path);
            OutsideMovieStep step;
            ASSERT_EQ(step.open(file.fd, path, 160, 96), std::nullopt);
            EXPECT_EQ(step.description().naturalWidth, 160);
            EXPECT_EQ(step.description().naturalHeight, 96);
            EXPECT_EQ(step.description().duration, frame(30));
            std::shared_ptr<FrameRing> ring = FrameRing::create(4, PlanesLayout::of(81, 49));
            ASSERT_TRUE(ring);
            ASSERT_EQ(step.start(frame(from), ring, {}), std::nullopt);
            for (int n = from; n < 30; ++n) {
                const int slot = n % ring->slots();
                Result<OutsideMovieStep::Frame> f = step.nextFrame(slot, kZero);
                ASSERT_TRUE(f) << f.error().description();
                EXPECT_EQ(f->index, static_cast<std::uint64_t>(n));
                EXPECT_EQ(f->start, frame(n));
                EXPECT_EQ(f->end, frame(n + 1));
                EXPECT_EQ(f->last, n == 29);
                EXPECT_EQ(numberIn(*ring, slot), n);
            }
        }
    }
}

}  // namespace outside_movie_step_test_cpp
