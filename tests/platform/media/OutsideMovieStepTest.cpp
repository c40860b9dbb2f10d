// The decoding step of a movie from outside, run here rather than in a
// child: it reads the movie through a descriptor, writes each frame into a
// slot of shared frames at the size asked, in order from where it starts
// (or from the frame due, when asked for a later one), writes a still at a
// time, and hands out the sound from the start time on, resampled.
#include "platform/media/OutsideMovieStep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/media/FrameRing.h"
#include "support/CostComparison.h"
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

namespace outside_movie_step_test_cpp {

// Asked for a frame due later than the next, it goes there; a still is the
// frame shown at its time.
TEST_F(OutsideMovieStepTest, ALaterFrameAndAStillAreTheFramesDueAtTheirTimes) {
    const std::string path = dir.file("clip.mp4");
    ASSERT_EQ(writeTestClip(path, {.frames = 48, .gop = 12, .bFrames = 2}), "");
    Opened file(path);
    OutsideMovieStep step;
    ASSERT_EQ(step.open(file.fd, path, 160, 96), std::nullopt);
    std::shared_ptr<FrameRing> ring = FrameRing::create(2, PlanesLayout::of(160, 96));
    ASSERT_EQ(step.start(kZero, ring, {}), std::nullopt);
    for (const auto& [notBefore, expected] : std::vector<std::pair<MediaTime, int>>{
             {kZero, 0}, {MediaTime::make(41, 48), 20}, {kZero, 21}, {frame(40), 40}}) {
        Result<OutsideMovieStep::Frame> f = step.nextFrame(expected % 2, notBefore);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->index, static_cast<std::uint64_t>(expected));
        EXPECT_EQ(numberIn(*ring, expected % 2), expected);
    }
    std::shared_ptr<FrameRing> still = FrameRing::create(1, PlanesLayout::of(160, 96));
    PlanesTarget target;
    for (int i = 0; i < 3; ++i) {
        target.data[i] = still->plane(0, i);
        target.stride[i] = still->layout().stride[i];
    }
    target.width = 160;
    target.height = 96;
    for (int n : {33, 5, 47}) {
        Result<OutsideMovieStep::Frame> f = step.frameInto(frame(n) + MediaTime::make(1, 96), target);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->index, static_cast<std::uint64_t>(n));
        EXPECT_EQ(numberIn(*still, 0), n);
    }
}

// A decoder behind the clock, asked for the frame due at a later time with
// few frames it may decode and not show, goes on in order, or to the key
// frame at or before the one due where that lies past the next (never
// decoding the frames before it), and decodes at most that many unseen on
// the way: an answer costs about a frame, however far behind it is. Asked
// for every frame, it reaches the one due.
TEST_F(OutsideMovieStepTest, ABehindDecoderGoesOnInOrderOrByKeyFramesAndDecodesFewItDoesNotShow) {
    const std::string path = dir.file("clip.mp4");
    ASSERT_EQ(writeTestClip(path, {.frames = 96, .gop = 24}), "");
    struct Row {
        const char* name;
        int next;  // the frame it stands before
        int due;   // the frame due
        std::size_t unseen;
        int expected;  // the frame it decodes into the slot
        int decoded;   // the pictures it decodes for it
    };
    constexpr std::size_t all = OutsideMovieStep::kEveryFrame;
    const Row rows[] = {
        {"no key frame past the next: in order", 1, 10, 0, 1, 1},
        {"a few unseen allowed: that many on", 1, 10, 4, 5, 5},
        {"enough unseen allowed: the frame due", 1, 10, 20, 10, 10},
        {"a key frame past the next: there, the frames before it never decoded", 1, 40, 0, 24, 1},
        {"a key frame and a few unseen: that many past it", 1, 40, 5, 29, 6},
        {"every frame: the one due", 1, 40, all, 40, 17},
        {"the frame due is the next", 30, 30, 0, 30, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Opened file(path);
        OutsideMovieStep step;
        ASSERT_EQ(step.open(file.fd, path, 160, 96), std::nullopt);
        std::shared_ptr<FrameRing> ring = FrameRing::create(2, PlanesLayout::of(160, 96));
        ASSERT_EQ(step.start(frame(row.next - 1), ring, {}), std::nullopt);
        ASSERT_TRUE(step.nextFrame(0, kZero));
        const std::uint64_t before = step.framesDecoded();
        Result<OutsideMovieStep::Frame> f = step.nextFrame(1, frame(row.due), row.unseen);
        ASSERT_TRUE(f) << f.error().description();
        EXPECT_EQ(f->index, static_cast<std::uint64_t>(row.expected));
        EXPECT_EQ(numberIn(*ring, 1), row.expected);
        EXPECT_EQ(step.framesDecoded() - before, static_cast<std::uint64_t>(row.decoded));
    }
}

// The sound from the time play starts: its first chunk is the sound frame
// due then, the chunks are whole frames of the format asked for and at most
// the bound, and together they reach the track's end. Started anew after
// its first chunk, at a later or an earlier time, it goes on from there.
TEST_F(OutsideMovieStepTest, SoundComesFromTheStartTimeInBoundedChunksOfTheFormatAsked) {
    const std::string path = dir.file("tone.mp4");
    ASSERT_EQ(writeTestClip(path, {.frames = 48, .toneHz = 440}), "");
    struct Case {
        const char* name;
        MediaTime start;
        OutsideMovieStep::SoundFormat format;
        MediaTime anew = MediaTime::invalid();  // after the first chunk
    };
    const Case cases[] = {
        {"from the start, stereo 44.1 kHz", kZero, {44100, 2}},
        {"from half a second, stereo 48 kHz", MediaTime::make(1, 2), {48000, 2}},
        {"from a second, mono 22.05 kHz", MediaTime::make(1, 1), {22050, 1}},
        {"from the start, then anew from 1.25 s", kZero, {44100, 2}, MediaTime::make(5, 4)},
        {"from a second, then anew from a quarter", MediaTime::make(1, 1), {48000, 2}, MediaTime::make(1, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened file(path);
        OutsideMovieStep step;
        ASSERT_EQ(step.open(file.fd, path, 160, 96), std::nullopt);
        EXPECT_TRUE(step.description().hasSound);
        ASSERT_EQ(step.start(c.start, FrameRing::create(1, PlanesLayout::of(8, 8)), c.format), std::nullopt);
        ASSERT_TRUE(step.playsSound());
        const auto channels = static_cast<std::size_t>(c.format.channels);
        std::int64_t frames = 0;
        double energy = 0;
        std::int64_t expectedFirst = std::llround(c.start.seconds() * c.format.rate);
        double from = c.start.seconds();
        for (int chunk = 0; chunk < 10000; ++chunk) {
            if (chunk == 1 && c.anew.isNumeric()) {
                step.soundFrom(c.anew);
                expectedFirst = std::llround(c.anew.seconds() * c.format.rate);
                from = c.anew.seconds() - static_cast<double>(frames) / c.format.rate;
            }
            OutsideMovieStep::SoundChunk sound = step.nextSound(3000);
            ASSERT_EQ(sound.samples.size() % channels, 0u);
            ASSERT_LE(sound.samples.size(), 3000 * channels);
            EXPECT_EQ(sound.first, expectedFirst) << "chunk " << chunk;
            expectedFirst += static_cast<std::int64_t>(sound.samples.size() / channels);
            frames += static_cast<std::int64_t>(sound.samples.size() / channels);
            for (std::int16_t s : sound.samples) energy += static_cast<double>(s) * s;
            if (sound.ended) break;
        }
        // Two seconds of tone, less what comes before the start; the coder
        // pads its last frame (1,024 samples at 44.1 kHz).
        const double expected = (2.0 - from) * c.format.rate;
        EXPECT_NEAR(static_cast<double>(frames), expected, 1100.0 * c.format.rate / 44100);
        EXPECT_GT(std::sqrt(energy / static_cast<double>(frames * static_cast<std::int64_t>(channels))), 3000)
            << "a tone at half the full scale";
    }
}

// Sound is converted by chunks of the bound whatever the length of the
// frames it is decoded in: frames of n and of 10n sound frames at 8 kHz,
// converted to 192 kHz (24 times as many), hold no more than a chunk of
// the converted sound at a time, and hand out every sound frame.
TEST_F(OutsideMovieStepTest, SoundIsConvertedByChunksOfTheBoundWhateverItsFramesLength) {
    for (const int frameLength : {6553, 65535}) {
        SCOPED_TRACE(std::to_string(frameLength) + " sound frames a decoded frame");
        const std::string path = dir.file("long-frames-" + std::to_string(frameLength) + ".mp4");
        ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=8000:d=10", "-f", "lavfi", "-i",
                          "testsrc=s=64x48:r=10:d=10", "-c:v", "libx264", "-c:a", "flac", "-frame_size",
                          std::to_string(frameLength), "-strict", "-2", path}),
                  "");
        Opened file(path);
        OutsideMovieStep step;
        ASSERT_EQ(step.open(file.fd, path, 64, 48), std::nullopt);
        ASSERT_TRUE(step.description().hasSound);
        ASSERT_EQ(step.start(kZero, FrameRing::create(1, PlanesLayout::of(8, 8)), {192000, 2}), std::nullopt);
        std::int64_t frames = 0;
        std::size_t most = 0;  // the heap's growth while sound is handed out, at most
        const std::size_t before = knot_test::heapBytesInUse();
        for (int chunk = 0; chunk < 100000; ++chunk) {
            OutsideMovieStep::SoundChunk sound = step.nextSound(OutsideMovieStep::kMaxSoundChunk);
            const std::size_t now = knot_test::heapBytesInUse();
            most = std::max(most, now > before ? now - before : 0);
            ASSERT_LE(sound.samples.size(), OutsideMovieStep::kMaxSoundChunk * 2);
            frames += static_cast<std::int64_t>(sound.samples.size() / 2);
            if (sound.ended) break;
        }
        EXPECT_NEAR(static_cast<double>(frames), 10.0 * 192000, 192000 * 0.05);
        // A whole frame of 10n converted at once is 6 MB; the decoded frame
        // itself (256 kB at most) and a chunk (16 kB) are what stays.
        EXPECT_LT(most, std::size_t{1} << 20) << "bytes the heap grew by";
    }
}

// What is not a movie, or not a file, is refused with the movie domain's
// error; a movie without sound plays none.
TEST_F(OutsideMovieStepTest, WhatIsNoPlayableFileIsRefusedAndSilenceHasNoSound) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    OutsideMovieStep fromPipe;
    std::optional<Error> refused = fromPipe.open(pipeEnds[0], "a pipe", 160, 96);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain(), kMovieErrorDomain);
    EXPECT_EQ(refused->code(), static_cast<std::int64_t>(MovieError::FileNotFound));

    const std::string silent = dir.file("silent.mp4");
    ASSERT_EQ(writeTestClip(silent, {.frames = 6}), "");
    Opened file(silent);
    OutsideMovieStep step;
    ASSERT_EQ(step.open(file.fd, silent, 160, 96), std::nullopt);
    EXPECT_FALSE(step.description().hasSound);
    ASSERT_EQ(step.start(kZero, FrameRing::create(1, PlanesLayout::of(8, 8)), {44100, 2}), std::nullopt);
    EXPECT_FALSE(step.playsSound());
    OutsideMovieStep::SoundChunk none = step.nextSound(1000);
    EXPECT_TRUE(none.ended);
    EXPECT_TRUE(none.samples.empty());
}

}  // namespace outside_movie_step_test_cpp

namespace outside_movie_step_test_cpp {

// Times past any movie's are bounded before anything counts with them: a
// start asked for past the range of the sound's time scale (which the
// sound's seek multiplied out of range) plays nothing, and a sound whose
// first frame's time is absurd (a fragment's decode time of 2^63 - 2^24,
// in a time scale of a second) is led in with
// silence, never overflowed (its time in sound frames is past 2^63). The
// sanitizer build checks the arithmetic.
TEST_F(OutsideMovieStepTest, AbsurdSoundTimesAreBoundedBeforeTheyAreCounted) {
    const std::string made = dir.file("fragmented.mp4");
    ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=10:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v",
                      "libx264", "-g", "10", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", made}),
              "");
    {
        SCOPED_TRACE("a start past the sound's range");
        Opened file(made);
        OutsideMovieStep step;
        ASSERT_EQ(step.open(file.fd, made, 32, 32), std::nullopt);
        ASSERT_EQ(step.start(MediaTime::make(std::numeric_limits<std::int64_t>::max() / 2, 1),
                             FrameRing::create(1, PlanesLayout::of(8, 8)), {48000, 2}),
                  std::nullopt);
        const OutsideMovieStep::SoundChunk sound = step.nextSound(OutsideMovieStep::kMaxSoundChunk);
        EXPECT_TRUE(sound.ended);
        EXPECT_TRUE(sound.samples.empty());
    }
    {
        SCOPED_TRACE("a sound whose first time is absurd");
        // The sound's first fragment (its track is the second) starts at
        // 2^63 - 2^24 of its time scale (the decode time of version 1 is
        // eight bytes after its box's header and version), which the
        // demuxer takes as some 2^48, and its time scale is a second (its
        // media header's, of version 0): its first frame's time is 2^48 s.
        std::ifstream in(made, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = bytes.find("tfdt");
        at = bytes.find("tfdt", at + 4);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes[at + 4], 1) << "a decode time of eight bytes";
        bytes.replace(at + 8, 8, std::string("\x7f\xff\xff\xff\xff\x00\x00\x00", 8));
        std::size_t media = bytes.find("mdhd");
        media = bytes.find("mdhd", media + 4);
        ASSERT_NE(media, std::string::npos);
        ASSERT_EQ(bytes[media + 4], 0) << "times of four bytes";
        bytes.replace(media + 16, 4, std::string("\0\0\0\x01", 4));
        const std::string changed = dir.file("absurd.mp4");
        std::ofstream(changed, std::ios::binary) << bytes;
        Opened file(changed);
        OutsideMovieStep step;
        ASSERT_EQ(step.open(file.fd, changed, 32, 32), std::nullopt);
        ASSERT_TRUE(step.description().hasSound);
        ASSERT_EQ(step.start(kZero, FrameRing::create(1, PlanesLayout::of(8, 8)), {48000, 2}), std::nullopt);
        for (int chunk = 0; chunk < 4; ++chunk) {
            const OutsideMovieStep::SoundChunk sound = step.nextSound(OutsideMovieStep::kMaxSoundChunk);
            ASSERT_FALSE(sound.ended);
            EXPECT_EQ(sound.first, static_cast<std::int64_t>(chunk * OutsideMovieStep::kMaxSoundChunk));
            EXPECT_EQ(sound.samples.size(), OutsideMovieStep::kMaxSoundChunk * 2);
            EXPECT_TRUE(std::all_of(sound.samples.begin(), sound.samples.end(), [](std::int16_t s) { return s == 0; }))
                << "silence before a sound that starts so late";
        }
    }
}

}  // namespace outside_movie_step_test_cpp
