// Opening the movies from outside that declare most for their size, through
// MovieDecoder::open as the player does: MP4s of a few hundred bytes whose
// sample tables declare 2^24 and 2^28 one-byte samples, one of 1,000 tracks,
// one whose edit list repeats the movie 100,000 times, one whose fragment
// declares 2^24 samples by count alone, a Matroska file of 400,000 small
// tracks (28 MB, within the download bound). Beside them, what opens: an MP4
// of 200,000 samples (the frame bound is 216,000), one of eight, and a raw
// movie of 240 frames of 160 x 96; a chapter track of 20, 300,000 and
// 600,000 samples, and 8,000 titles in languages of their own. Each open runs in a child of its own: the
// time reported is its processor time, and the counters say how far its
// resident memory grew (peak_MB), whether it opened, and whether the child
// ended normally (a failed allocation may end it). The libraries are used
// once before the first child starts, so that their first use is not counted.
// A movie from outside played for its use: OutsideMovieBench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/media/MovieDecoder.h"
#include "tests/platform/media/MovieFamilies.h"
#include "tests/platform/ui/PictureFamilies.h"

using namespace platform;
namespace mf = movie_families;
namespace pf = picture_families;

namespace {

// The libraries' first use (their code paged in, their tables made) happens
// in an open of a small movie here, not in a measured child.
bool warmUp() {
    char path[] = "/tmp/movie-open-bench-warm-XXXXXX";
    const int fd = mkstemp(path);
    const mf::Bytes bytes = mf::mp4({});
    const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    const bool opened = written && static_cast<bool>(MovieDecoder::open(path));
    std::remove(path);
    return opened;
}

void openOne(benchmark::State& state, mf::Bytes (*make)()) {
    static const bool quiet = (setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const mf::Bytes bytes = make();
    char path[] = "/tmp/movie-open-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    close(fd);
    static const bool warm = warmUp();
    (void)warm;
    pf::Measured m;
    for (auto _ : state) {
        m = pf::measureInChild([&] { return static_cast<bool>(MovieDecoder::open(path)); });
        state.SetIterationTime(m.cpuSeconds);
    }
    std::remove(path);
    state.counters["peak_MB"] = static_cast<double>(m.grownBytes) / (1 << 20);
    state.counters["opened"] = m.decoded;
    state.counters["ended"] = m.ended;
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

}  // namespace

#define MOVIE_BENCH(name, ...)                                   \
    BENCHMARK_CAPTURE(openOne, name, [] { return __VA_ARGS__; }) \
        ->Unit(benchmark::kMillisecond)                          \
        ->Iterations(1)                                          \
        ->UseManualTime();

MOVIE_BENCH(mp4_samples_2e24, mf::mp4({.samples = 1u << 24, .samplesPerChunk = 1u << 24, .timedSamples = 1u << 24}))
MOVIE_BENCH(mp4_samples_2e28, mf::mp4({.samples = 1u << 28, .samplesPerChunk = 1u << 28, .timedSamples = 1u << 28}))
MOVIE_BENCH(mp4_tracks_1000, mf::mp4({.tracks = 1000}))
MOVIE_BENCH(mp4_edits_100000, mf::mp4({.edits = 100000}))
MOVIE_BENCH(mp4_fragment_2e24, mf::mp4({.fragmentSamples = 1u << 24}))
MOVIE_BENCH(matroska_tracks_400000, mf::matroskaTracks(400000))
MOVIE_BENCH(mp4_200000_samples,
            mf::mp4({.samples = 200000, .samplesPerChunk = 200000, .timedSamples = 200000, .timescale = 60}))
MOVIE_BENCH(mp4_8_samples, mf::mp4({}))
MOVIE_BENCH(raw_240_frames_160x96, mf::rawMovie(160, 96, "24:1", 240))
// A chapter track (the demuxer makes a chapter of each of its samples), and
// titles each in a language of its own (each kept under a key of its own).
MOVIE_BENCH(mp4_chapters_20, mf::mp4({.chapterSamples = 20}))
MOVIE_BENCH(mp4_chapters_300000, mf::mp4({.chapterSamples = 300000}))
MOVIE_BENCH(mp4_chapters_600000, mf::mp4({.chapterSamples = 600000}))
MOVIE_BENCH(mp4_user_data_strings_8000, mf::mp4({.inMovie = mf::userDataStrings(8000)}))
// A fragment beside a track box without a track header: the demuxer looks
// for the fragment's run at length.
MOVIE_BENCH(mp4_fragment_beside_a_headerless_track, mf::mp4({.fragmentSamples = 4, .inMovie = mf::box("trak", {})}))
