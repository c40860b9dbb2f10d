#include "platform/media/MovieDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/media/MovieHeader.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"
#include "tests/platform/media/MovieFamilies.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace movie_decoder_test_cpp {

using namespace platform;
using media_test::ClipOptions;
using media_test::readFrameNumber;
using media_test::writeTestClip;

namespace {

class MovieDecoderTest : public ::testing::Test {
protected:
    std::unique_ptr<MovieDecoder> openClip(const ClipOptions& options, const std::string& name = "clip.mp4") {
        std::string path = dir.file(name);
        std::string failure = writeTestClip(path, options);
        EXPECT_EQ(failure, "");
        Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(path);
        if (!decoder) {
            ADD_FAILURE() << decoder.error().description();
            return nullptr;
        }
        return std::move(*decoder);
    }

    static int shown(MovieDecoder& decoder, std::size_t index) {
        auto picture = decoder.frame(index);
        return picture ? readFrameNumber(*picture) : -2;
    }

    knot_test::TempDir dir;
};

void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
void writeBytes(const std::string& path, const movie_families::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A valid WAV file: a container with sound and no picture.
std::string tinyWav() {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string samples(8000, '\0');
    return "RIFF" + u32(36 + samples.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) +
           u16(2) + u16(16) + "data" + u32(samples.size()) + samples;
}

}  // namespace

TEST_F(MovieDecoderTest, ReadsTheClipsShapeAndTiming) {
    auto decoder = openClip({.frames = 48, .width = 160, .height = 96, .fps = 24});
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->width(), 160);
    EXPECT_EQ(decoder->height(), 96);
    EXPECT_EQ(decoder->frameCount(), 48u);
    EXPECT_EQ(decoder->duration(), MediaTime::make(2, 1));
    EXPECT_DOUBLE_EQ(decoder->nominalFrameRate(), 24.0);
    EXPECT_TRUE(decoder->isAllIntra());
    EXPECT_EQ(decoder->frameTime(13), MediaTime::make(13, 24));
}

TEST_F(MovieDecoderTest, ATimeShowsTheFrameWhoseIntervalHoldsIt) {
    auto decoder = openClip({.frames = 48});
    ASSERT_TRUE(decoder);
    struct Case {
        MediaTime time;
        int frame;
    };
    const Case cases[] = {
        {MediaTime::make(0, 24), 0},
        {MediaTime::make(10, 24), 10},
        {MediaTime::make(10 * 48000 / 24 - 1, 48000), 9},  // a hair before frame 10
        {MediaTime::make(21, 48), 10},                     // inside frame 10
        {MediaTime::make(47, 24), 47},
        {MediaTime::make(2, 1), 47},   // the end shows the last frame
        {MediaTime::make(99, 1), 47},  // so does anything past it
        {MediaTime::make(-5, 24), 0},  // and anything before the start the first
        {MediaTime::indefinite(), 47},
        {MediaTime::invalid(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time.description());
        EXPECT_EQ(decoder->frameIndexAt(c.time), static_cast<std::size_t>(c.frame));
        auto picture = decoder->frameAt(c.time);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 160);
        EXPECT_TRUE(picture->opaque);
        EXPECT_EQ(readFrameNumber(*picture), c.frame);
    }
}

TEST_F(MovieDecoderTest, AllIntraClipDecodesOneFramePerSeekOrReverseStep) {
    auto decoder = openClip({.frames = 48, .gop = 1});
    ASSERT_TRUE(decoder);
    ASSERT_EQ(shown(*decoder, 30), 30);
    for (int n = 29; n >= 10; --n) {
        std::uint64_t before = decoder->framesDecoded();
        EXPECT_EQ(shown(*decoder, n), n);
        EXPECT_EQ(decoder->framesDecoded() - before, 1u) << "stepping back to " << n;
    }
    // A far jump either way costs one frame too, and the frame shown costs none.
    for (int n : {3, 44, 44, 0}) {
        std::uint64_t before = decoder->framesDecoded();
        EXPECT_EQ(shown(*decoder, n), n);
        EXPECT_LE(decoder->framesDecoded() - before, 1u);
    }
}

TEST_F(MovieDecoderTest, ClipsWithGroupsOfPicturesDecodeEveryFrameInAnyOrder) {
    struct Case {
        const char* name;
        int gop;
        int bFrames;
    };
    const Case cases[] = {{"key frame every 12", 12, 0}, {"with reordered frames", 12, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = openClip({.frames = 60, .gop = c.gop, .bFrames = c.bFrames}, std::string(c.name) + ".mp4");
        ASSERT_TRUE(decoder);
        EXPECT_FALSE(decoder->isAllIntra());
        EXPECT_EQ(decoder->frameCount(), 60u);
        EXPECT_EQ(decoder->duration(), MediaTime::make(60, 24));

        // Forwards frame by frame: each step decodes about one picture.
        std::uint64_t before = decoder->framesDecoded();
        for (int n = 0; n < 60; ++n) ASSERT_EQ(shown(*decoder, n), n);
        EXPECT_LE(decoder->framesDecoded() - before, 62u);

        // Backwards and at random: slower, but still exact, each from the
        // key frame at or before it (a jump that took the key frame's
        // decoding time for its time landed a group of pictures earlier,
        // where frames are reordered): a group and the frames held back
        // at most, counted as the pictures the codec puts out.
        for (int n = 59; n >= 40; --n) ASSERT_EQ(shown(*decoder, n), n);
        std::vector<int> order(60);
        for (int i = 0; i < 60; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        std::uint64_t most = 0;
        for (int n : order) {
            before = decoder->framesDecoded();
            ASSERT_EQ(shown(*decoder, n), n);
            EXPECT_LE(decoder->framesDecoded() - before, static_cast<std::uint64_t>(c.gop + c.bFrames))
                << "frame " << n;
            most = std::max(most, decoder->framesDecoded() - before);
        }
        // Where frames are reordered, the pictures before the one asked for
        // that no other refers to are skipped, not decoded: fewer than a
        // group at most.
        if (c.bFrames > 0) {
            EXPECT_LT(most, static_cast<std::uint64_t>(c.gop));
        }
    }
}

TEST_F(MovieDecoderTest, BadFilesFailWithAnErrorInsteadOfADecoder) {
    // A real clip, cut in half: its index (written last) is gone.
    std::string whole = dir.file("whole.mp4");
    ASSERT_EQ(writeTestClip(whole, {.frames = 24}), "");
    std::string cut = dir.file("cut.mp4");
    std::filesystem::copy_file(whole, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) / 2);

    std::mt19937 random(11);
    std::string noise(4096, '\0');
    for (char& ch : noise) ch = static_cast<char>(random());

    writeBytes(dir.file("empty.mp4"), "");
    writeBytes(dir.file("noise.mp4"), noise);
    writeBytes(dir.file("text.mp4"), "This is not a movie at all.\n");
    writeBytes(dir.file("sound.wav"), tinyWav());
    writeBytes(dir.file("sound.mp4"), movie_families::mp4({.handler = "soun"}));
    std::filesystem::create_directory(dir.file("folder.mp4"));

    struct Case {
        std::string name;
        MovieError code;
    };
    const Case cases[] = {
        {"missing.mp4", MovieError::FileNotFound},
        {"folder.mp4", MovieError::FileNotFound},
        {"empty.mp4", MovieError::Unreadable},
        {"noise.mp4", MovieError::Unreadable},
        {"text.mp4", MovieError::Unreadable},
        {"cut.mp4", MovieError::Unreadable},
        // Sound alone: in a movie, and in a container no movie comes in.
        {"sound.mp4", MovieError::NoVideo},
        {"sound.wav", MovieError::Unreadable},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(dir.file(c.name));
        ASSERT_FALSE(decoder);
        const Error& error = decoder.error();
        EXPECT_EQ(error.domain(), kMovieErrorDomain);
        EXPECT_EQ(error.code(), static_cast<std::int64_t>(c.code)) << error.description();
        EXPECT_EQ(error.detail("NSFilePath").string(), dir.file(c.name));
        EXPECT_TRUE(quiet.contains(dir.file(c.name)));
    }
}

// The movie fuzz target's seed clips (fuzz/make-movie-corpus): each codec in
// an MP4 or QuickTime movie at an odd size decodes every frame, in either
// direction, into a picture of the clip's size. Most of these sizes once made
// the conversion write past the picture. The clips in containers that no
// movie of the program comes in are refused at open.
TEST_F(MovieDecoderTest, SeedClipsOfEveryCodecAndOddSizeDecodeEveryFrame) {
    struct Clip {
        const char* name;
        int width, height;
        std::size_t frames;  // 0: not checked (see below)
        bool opens = true;
    };
    const Clip clips[] = {
        {"gif-3x5.gif", 3, 5, 3, false},
        {"gif-64x48.gif", 64, 48, 3, false},
        {"h264-2x2.mp4", 2, 2, 5},
        {"h264-426x240.mp4", 426, 240, 3},
        {"mjpeg-17x11.mov", 17, 11, 3},
        {"mjpeg-30x30.avi", 30, 30, 3, false},
        {"mpeg1-30x30.mpg", 30, 30, 0, false},
        {"mpeg1-8x8.mpg", 8, 8, 0, false},
        {"mpeg4-10x10.mkv", 10, 10, 5, false},
        {"mpeg4-200x150.mp4", 200, 150, 3},
    };
    const std::filesystem::path corpus =
        knot_test::fixturesDir().parent_path().parent_path() / "fuzz/corpus/fuzz_movie";
    LogCapture quiet;
    for (const Clip& clip : clips) {
        SCOPED_TRACE(clip.name);
        Result<std::unique_ptr<MovieDecoder>> opened = MovieDecoder::open((corpus / clip.name).string());
        if (!clip.opens) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().code(), static_cast<std::int64_t>(MovieError::Unreadable));
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().description();
        std::unique_ptr<MovieDecoder> decoder = std::move(*opened);
        EXPECT_EQ(decoder->width(), clip.width);
        EXPECT_EQ(decoder->height(), clip.height);
        const std::size_t frames = decoder->frameCount();
        if (clip.frames) {
            EXPECT_EQ(frames, clip.frames);
        }
        ASSERT_GT(frames, 0u);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < frames; ++i) order.push_back(i);
        for (std::size_t i = frames; i-- > 0;) order.push_back(i);
        for (std::size_t index : order) {
            auto picture = decoder->frame(index);
            ASSERT_TRUE(picture) << "frame " << index;
            EXPECT_EQ(picture->width, clip.width);
            EXPECT_EQ(picture->height, clip.height);
            EXPECT_EQ(picture->pixels.size(), std::size_t(clip.width) * clip.height * 4);
        }
    }
}

}  // namespace movie_decoder_test_cpp

namespace movie_decoder_test_cpp {

namespace {

// A raw movie (a text header, then each frame after a "FRAME" line) of
// `frames` frames of `width` x `height`, each of `frameBytes` bytes.
std::string rawMovie(int width, int height, const std::string& rate, std::size_t frames, std::size_t frameBytes) {
    std::string movie =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + rate + " Ip A1:1 C420jpeg\n";
    const std::string frame = "FRAME\n" + std::string(frameBytes, '\x80');
    movie.reserve(movie.size() + frames * frame.size());
    for (std::size_t i = 0; i < frames; ++i) movie += frame;
    return movie;
}

}  // namespace

// What a movie declares is bounded before anything is sized from it: a frame
// larger than pictures may be, more frames than an hour at 60 a second (the
// index is read in full at open), a length past an hour. A movie within them
// opens.
TEST_F(MovieDecoderTest, MoviesThatDeclareMoreThanIsTakenFailAtOpen) {
    struct Case {
        const char* name;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"small.y4m", rawMovie(4, 4, "25:1", 10, 24), true},
        {"huge-frame.y4m", rawMovie(16384, 16384, "25:1", 1, 16), false},
        {"wide-frame.y4m", rawMovie(32768, 2, "25:1", 1, 16), false},
        {"many-frames.y4m", rawMovie(2, 2, "60:1", 60 * 60 * 60 + 2, 6), false},
        {"long.y4m", rawMovie(4, 4, "1:3601", 2, 24), false},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file(c.name), c.bytes);
        Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(dir.file(c.name));
        EXPECT_EQ(static_cast<bool>(decoder), c.opens);
        if (decoder) {
            EXPECT_EQ((*decoder)->frameCount(), 10u);
        } else {
            EXPECT_EQ(decoder.error().code(), static_cast<std::int64_t>(MovieError::Unreadable));
        }
    }
}

// The largest picture a movie may be shown from bounds it as shown: a
// movie filmed upright (stored across, turned by its display matrix) is
// taken where its upright picture fits and refused where it does not, as an
// upright movie stored upright is (the stored picture was bounded: a stored
// 8192 x 6144 turned upright played where 6144 x 8192 was refused).
TEST_F(MovieDecoderTest, TheSizeAMovieMayBeShownFromBoundsItsTurnedPicture) {
    const std::string across = dir.file("across.mp4"), upright = dir.file("upright.mp4"),
                      turned = dir.file("turned.mp4");
    ASSERT_EQ(writeTestClip(across, {.frames = 4, .width = 64, .height = 32}), "");
    ASSERT_EQ(writeTestClip(upright, {.frames = 4, .width = 32, .height = 64}), "");
    ASSERT_EQ(media_test::ffmpeg({"-i", across, "-c", "copy", "-metadata:s:v", "rotate=90", turned}), "");
    struct Case {
        const char* name;
        std::string path;
        int maxWidth, maxHeight;
        bool opens;
    };
    const Case cases[] = {
        {"stored across, shown upright, in an upright bound", turned, 32, 64, true},
        {"stored across, shown upright, in a bound across", turned, 64, 32, false},
        {"stored upright, in an upright bound", upright, 32, 64, true},
        {"stored upright, in a bound across", upright, 64, 32, false},
        {"stored across, in a bound across", across, 64, 32, true},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::unique_ptr<MovieDecoder>> decoder =
            MovieDecoder::open(c.path, {.maxWidth = c.maxWidth, .maxHeight = c.maxHeight});
        EXPECT_EQ(static_cast<bool>(decoder), c.opens);
        if (decoder) {
            EXPECT_LE((*decoder)->shownWidth(), c.maxWidth);
            EXPECT_LE((*decoder)->shownHeight(), c.maxHeight);
        } else {
            EXPECT_EQ(decoder.error().code(), static_cast<std::int64_t>(MovieError::TooLarge));
        }
    }
}

// A movie in fragments whose decoding times start near the least a time
// may be and end near the most, so that its frames span more than 64 bits
// of time: refused as longer than any movie, before any span between two
// of its frames is worked out (the span of neighbouring frames, worked out
// first, overflowed).
TEST_F(MovieDecoderTest, FramesSpanningMoreThanATimeHoldsAreRefusedBeforeTheirSpansAreWorkedOut) {
    const std::string clip = dir.file("clip.mp4"), fragments = dir.file("fragments.mp4");
    ASSERT_EQ(writeTestClip(clip, {.frames = 4, .gop = 2}), "");
    ASSERT_EQ(media_test::ffmpeg({"-i", clip, "-c", "copy", "-movflags", "frag_keyframe+empty_moov", fragments}), "");
    std::ifstream in(fragments, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each fragment's base decoding time (a version 1 box: 64 bits).
    const std::uint64_t times[] = {0x8000000000001000ull, 0x7fffffffffff0000ull};
    std::size_t at = 0, patched = 0;
    for (const std::uint64_t time : times) {
        at = bytes.find("tfdt", at);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes[at + 4], 1) << "a base decoding time of 64 bits";
        for (int i = 0; i < 8; ++i) bytes[at + 8 + i] = static_cast<char>(time >> (56 - 8 * i));
        at += 16;
        ++patched;
    }
    ASSERT_EQ(patched, 2u);
    writeBytes(fragments, bytes);
    LogCapture quiet;
    Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(fragments);
    ASSERT_FALSE(decoder) << (*decoder)->frameCount() << " frames";
    EXPECT_EQ(decoder.error().code(), static_cast<std::int64_t>(MovieError::Unreadable));
    EXPECT_NE(decoder.error().detail(kLocalizedFailureReasonKey).string().find("Longer than"), std::string::npos)
        << decoder.error().description();
}

}  // namespace movie_decoder_test_cpp

namespace movie_decoder_test_cpp {

namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

// The clip at `path` cut to `fraction` of its bytes.
void cutTo(const std::string& path, double fraction) {
    std::filesystem::resize_file(
        path, static_cast<std::uintmax_t>(static_cast<double>(std::filesystem::file_size(path)) * fraction));
}

}  // namespace

// Every family of movie, at a size n and 10n, each opened in a child of its
// own as the player opens it: whether it opens, and its processor time and
// memory growth against the budget beside it. Budgets are for the 10n size
// and leave room for AddressSanitizer's slowdown (more again from
// knot_test::childCpuBudget) and shadow memory; a movie refused by its header
// takes a few megabytes at most, whatever it declares.
//
// Skipped under ThreadSanitizer, which ends a child forked from a process of
// many threads once the child starts one, as the decoder does for its slices;
// the opens have no thread of their own to check there.
TEST_F(MovieDecoderTest, EachMovieFamilyOpensWithinItsBudgetAtNAndTenN) {
    if (knot_test::kUnderThreadSanitizer) GTEST_SKIP() << "a forked child may start no thread under ThreadSanitizer";
    namespace mf = movie_families;
    using picture_families::Measured;
    using picture_families::measureInChild;
    struct Family {
        const char* name;
        // Writes the movie at n (1) or 10n (10) to the path.
        std::function<void(const std::string&, std::uint32_t)> write;
        bool opensAtN, opensAt10N;
        double cpuSeconds;
        std::size_t bytes;
    };
    auto bytes = [](std::function<mf::Bytes(std::uint32_t)> make) {
        return [make](const std::string& path, std::uint32_t m) { writeBytes(path, make(m)); };
    };
    auto clip = [](ClipOptions options, double cut) {
        return [options, cut](const std::string& path, std::uint32_t m) {
            ClipOptions o = options;
            o.frames *= static_cast<int>(m);
            ASSERT_EQ(writeTestClip(path, o), "");
            if (cut < 1) cutTo(path, cut);
        };
    };
    constexpr std::uint32_t kPast = kMovieMaxSamples * 2;  // samples past the bound at n
    const Family families[] = {
        // What the program plays: its clips (24 and 240 frames of 160 x 96,
        // read packet by packet into the index), with sound, and raw movies.
        {"clip", clip({.frames = 24}, 1), true, true, 2.0, 48 * kMB},
        {"clip with sound", clip({.frames = 24, .toneHz = 440}, 1), true, true, 2.0, 48 * kMB},
        {"clip with groups of pictures", clip({.frames = 24, .gop = 12, .bFrames = 2}, 1), true, true, 2.0, 48 * kMB},
        {"raw movie", bytes([](std::uint32_t m) { return mf::rawMovie(160, 96, "24:1", 24 * m); }), true, true, 2.0,
         48 * kMB},
        // MP4s of one-byte samples up to the frame bound (200,000 at 10n): an
        // index entry and a few table entries each, some 24 MB at 10n.
        {"samples within the bounds", bytes([](std::uint32_t m) {
             return mf::mp4(
                 {.samples = 20000 * m, .samplesPerChunk = 20000 * m, .timedSamples = 20000 * m, .timescale = 60});
         }),
         true, true, 4.0, 96 * kMB},
        // A time table of 1 and 10 MB (its entries declare no samples).
        {"large time table", bytes([](std::uint32_t m) { return mf::mp4({.extraTimeEntries = (1u << 17) * m}); }), true,
         true, 2.0, 96 * kMB},
        // 10,000 empty boxes in the movie box, and 100,000, past the bound.
        {"boxes", bytes([](std::uint32_t m) {
             mf::Bytes boxes;
             for (std::uint32_t i = 0; i < 10000 * m; ++i) mf::append(boxes, mf::box("free", {}));
             return mf::mp4({.inMovie = boxes});
         }),
         true, false, 1.0, 48 * kMB},
        // A movie box of 2 MB opens; one of 20 MB is past the bound.
        {"movie box of free bytes", bytes([](std::uint32_t m) { return mf::mp4({.freeBytes = (2u << 20) * m}); }), true,
         false, 1.0, 48 * kMB},
        // Sample counts declared in a few bytes, past the bound: the index a
        // demuxer builds from them took 400 MB and 3 s of processor time
        // for 2^24 samples.
        {"samples declared by every table", bytes([=](std::uint32_t m) {
             return mf::mp4({.samples = kPast * m, .samplesPerChunk = kPast * m, .timedSamples = kPast * m});
         }),
         false, false, 0.5, 16 * kMB},
        {"samples declared by the size table", bytes([=](std::uint32_t m) { return mf::mp4({.samples = kPast * m}); }),
         false, false, 0.5, 16 * kMB},
        {"samples declared by the chunk table",
         bytes([=](std::uint32_t m) { return mf::mp4({.samplesPerChunk = kPast * m}); }), false, false, 0.5, 16 * kMB},
        {"samples declared by the time table",
         bytes([=](std::uint32_t m) { return mf::mp4({.timedSamples = kPast * m}); }), false, false, 0.5, 16 * kMB},
        {"samples declared by a fragment",
         bytes([=](std::uint32_t m) { return mf::mp4({.fragmentSamples = kPast * m}); }), false, false, 0.5, 16 * kMB},
        {"chunks declared past the bytes",
         bytes([](std::uint32_t m) { return mf::mp4({.stcoDeclared = (1u << 26) * m}); }), false, false, 0.5, 16 * kMB},
        {"tracks", bytes([](std::uint32_t m) { return mf::mp4({.tracks = (kMovieMaxTracks + 1) * m}); }), false, false,
         0.5, 16 * kMB},
        {"edits", bytes([](std::uint32_t m) { return mf::mp4({.edits = (kMovieMaxEdits + 1) * m}); }), false, false,
         0.5, 16 * kMB},
        // Edits each over every sample: 2^16 samples once and ten times
        // (some 30 MB at 10n); 2^18 samples 6 and 60 times, past the bound.
        {"edits within the bounds", bytes([](std::uint32_t m) {
             return mf::mp4({.samples = 1u << 16, .samplesPerChunk = 1u << 16, .timedSamples = 1u << 16, .edits = m});
         }),
         true, true, 4.0, 128 * kMB},
        {"edits repeating the samples", bytes([](std::uint32_t m) {
             return mf::mp4(
                 {.samples = 1u << 18, .samplesPerChunk = 1u << 18, .timedSamples = 1u << 18, .edits = 6 * m});
         }),
         false, false, 0.5, 16 * kMB},
        // 10,000 and 100,000 small tracks in a container no movie comes in.
        {"Matroska tracks", bytes([](std::uint32_t m) { return mf::matroskaTracks(10000 * m); }), false, false, 0.5,
         16 * kMB},
        // Cut data: a clip whose index (written last) is cut off, and a raw
        // movie cut inside a frame, which plays the frames before it.
        {"clip cut in half", clip({.frames = 24}, 0.5), false, false, 0.5, 16 * kMB},
        {"raw movie cut inside a frame", bytes([](std::uint32_t m) {
             mf::Bytes b = mf::rawMovie(160, 96, "24:1", 24 * m);
             b.resize(b.size() - 1000);
             return b;
         }),
         true, true, 2.0, 48 * kMB},
    };
    for (const Family& family : families) {
        for (std::uint32_t m : {1u, 10u}) {
            // A movie that opens at 10n takes the paths it takes at n, ten
            // times over: under AddressSanitizer, where its budget is the
            // normal build's to check, it opens at n only. The refusals at
            // 10n are tried there too.
            if (knot_test::kUnderSanitizer && m == 10 && family.opensAt10N) continue;
            SCOPED_TRACE(std::string(family.name) + (m == 1 ? " at n" : " at 10n"));
            const std::string path = dir.file("family.movie");
            family.write(path, m);
            const Measured d = measureInChild([&] {
                LogCapture quiet;
                return static_cast<bool>(MovieDecoder::open(path));
            });
            ASSERT_TRUE(d.ended);
            std::printf("%-40s %4s %s %7.3f s %6.1f MB\n", family.name, m == 1 ? "n" : "10n",
                        d.decoded ? "opened" : "refused", d.cpuSeconds, static_cast<double>(d.grownBytes) / kMB);
            EXPECT_EQ(d.decoded, m == 1 ? family.opensAtN : family.opensAt10N);
            const double budget = knot_test::childCpuBudget(family.cpuSeconds);
            EXPECT_LE(d.cpuSeconds, budget) << "over the budget by " << d.cpuSeconds - budget;
            EXPECT_LE(d.grownBytes, family.bytes)
                << "over the budget by " << (d.grownBytes - family.bytes) / kMB << " MB";
        }
    }
}

// A movie whose samples are cut short, its header first (a download cut
// off): the index holds the frames its file holds (the last of them cut in
// its middle: the one before it decodes to itself), and the open says the
// movie is cut short, as when the index's pass read every sample. The pass
// that reads no samples' bytes once took in the frames past the file's end
// as well (all 96 of them, the last 45 showing the last whole frame).
TEST_F(MovieDecoderTest, AMovieCutShortIndexesOnlyTheFramesItsFileHolds) {
    const std::string clip = dir.file("clip.mp4"), first = dir.file("header-first.mp4");
    ASSERT_EQ(writeTestClip(clip, {.frames = 96, .gop = 12}), "");
    ASSERT_EQ(media_test::ffmpeg({"-i", clip, "-c", "copy", "-movflags", "+faststart", first}), "");
    cutTo(first, 0.6);
    LogCapture capture;
    Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(first);
    ASSERT_TRUE(decoder) << decoder.error().description();
    const std::size_t frames = (*decoder)->frameCount();
    EXPECT_GT(frames, 24u);
    EXPECT_LT(frames, 96u);
    EXPECT_TRUE(capture.contains("is cut short"));
    std::shared_ptr<const Picture> whole = (*decoder)->frame(frames - 2);
    ASSERT_TRUE(whole);
    EXPECT_EQ(readFrameNumber(*whole), static_cast<int>(frames - 2));
}

// A movie of a codec whose every frame is a key frame (Motion JPEG, as a
// camera's), whose container names no sync samples: its open reads its
// boxes, not its samples, as a movie of predicted frames does. The open
// once read every sample again to find its key frames by their bytes.
TEST_F(MovieDecoderTest, TheOpenOfAMovieOfKeyFramesAloneReadsNoSamples) {
    const std::string clip = dir.file("clip.mp4"), path = dir.file("pictures.mov");
    ASSERT_EQ(writeTestClip(clip, {.frames = 48, .width = 640, .height = 480, .texture = true}), "");
    ASSERT_EQ(media_test::ffmpeg({"-i", clip, "-c:v", "mjpeg", "-q:v", "2", path}), "");
    const std::uint64_t size = std::filesystem::file_size(path);
    ASSERT_GT(size, 256u << 10);
    const auto readHere = [] {
        std::ifstream io("/proc/self/io");
        for (std::string key; io >> key;) {
            std::uint64_t value = 0;
            io >> value;
            if (key == "rchar:") return value;
        }
        return std::uint64_t{0};
    };
    const std::uint64_t before = readHere();
    Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(path);
    const std::uint64_t read = readHere() - before;
    ASSERT_TRUE(decoder) << decoder.error().description();
    EXPECT_EQ((*decoder)->frameCount(), 48u);
    EXPECT_LT(read, size / 4) << "of " << size;
    std::shared_ptr<const Picture> last = (*decoder)->frame(47);
    ASSERT_TRUE(last);
    EXPECT_EQ(readFrameNumber(*last), 47);
}

}  // namespace movie_decoder_test_cpp
