// A movie's sound as it comes: queued in chunks on the output's own format,
// played from the first, counted as the output plays it, standing still
// (with the clock it gives) when it runs dry, and going on when more comes.
#include "platform/media/MovieSoundStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace movie_sound_stream_test_cpp {

using namespace platform;

namespace {

// `seconds` of a tone in the stream's format.
std::vector<std::int16_t> tone(const MovieSoundStream::Format& format, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * format.rate);
    std::vector<std::int16_t> samples(frames * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i / format.channels) * 0.06));
    return samples;
}

// Until the silent output has mixed `seconds` more, turning the main loop.
bool outputMixes(double seconds) {
    AudioOutput& output = AudioOutput::shared();
    const long long until = output.framesRendered() + static_cast<long long>(seconds * output.sampleRate());
    return RunLoop::main()->runUntil([&] { return output.framesRendered() >= until; }, knot_test::kEventWait);
}

}  // namespace

TEST(MovieSoundStreamTest, PlaysWhatIsQueuedStandsWhenDryAndGoesOnWithMore) {
    if (media_test::openedKind() != AudioOutput::Kind::Silent) GTEST_SKIP() << "counts what the silent output mixes";
    const MovieSoundStream::Format format = MovieSoundStream::outputFormat();
    ASSERT_EQ(format.channels, 2);
    ASSERT_EQ(format.rate, AudioOutput::shared().sampleRate());
    std::unique_ptr<MovieSoundStream> stream = MovieSoundStream::make(format);
    ASSERT_TRUE(stream);
    // Queued in chunks, not yet played.
    for (int chunk = 0; chunk < 3; ++chunk) {
        const std::vector<std::int16_t> samples = tone(format, 0.1);
        stream->queue(samples.data(), samples.size());
    }
    const auto queued = static_cast<std::uint64_t>(3 * format.rate / 10);
    EXPECT_EQ(stream->framesQueued(), queued);
    ASSERT_TRUE(outputMixes(0.1));
    EXPECT_EQ(stream->framesPlayed(), 0u);
    EXPECT_FALSE(stream->isSounding());

    // Played to its end, never past it, never back.
    stream->play(1.0);
    std::uint64_t last = 0;
    ASSERT_TRUE(RunLoop::main()->runUntil(
        [&] {
            const std::uint64_t played = stream->framesPlayed();
            EXPECT_GE(played, last);
            EXPECT_LE(played, queued);
            last = played;
            return played == queued;
        },
        knot_test::kEventWait));
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return !stream->isSounding(); }, knot_test::kEventWait));
    // Dry: it stands while the output mixes on.
    ASSERT_TRUE(outputMixes(0.1));
    EXPECT_EQ(stream->framesPlayed(), queued);

    // More goes on from there.
    const std::vector<std::int16_t> more = tone(format, 0.1);
    stream->queue(more.data(), more.size());
    EXPECT_TRUE(RunLoop::main()->runUntil([&] { return stream->framesPlayed() == queued + more.size() / 2; },
                                          knot_test::kEventWait));
}

TEST(MovieSoundStreamTest, AFormatTheOutputCannotTakeMakesNoStream) {
    EXPECT_FALSE(MovieSoundStream::make({0, 2}));
    EXPECT_FALSE(MovieSoundStream::make({44100, 0}));
    EXPECT_FALSE(MovieSoundStream::make({44100, 6}));
}

}  // namespace movie_sound_stream_test_cpp
