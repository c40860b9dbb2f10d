// The decoding step of a movie from outside (OutsideMovieStep), in this
// process on one thread, for the movies that cost it most: 1080p at 60
// frames a second, and 1080p H.264 of 4:2:2 in 10 bits, each with a key
// frame every 250 frames (the encoder's default), shown at 1024 x 576.
// Reported, in processor time: the open (the header walk, the index, the
// sound's reader), a still far from its key frame (5 s in: the frames from
// the key frame before are decoded, not scaled), a frame of the movie
// played in order (decoded, scaled and written into a slot), and a frame
// half a second ahead of the one before (a decoder behind its clock).
// The movies are made once with the media library's command line (the
// package ffmpeg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/media/FrameRing.h"
#include "platform/media/OutsideMovieStep.h"
#include "support/platform/TestClip.h"

using namespace platform;

namespace {

constexpr int kWidth = 1024, kHeight = 576;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The movie `name` (ten seconds of a moving pattern with a tone), made
// once, with `options` for its pictures: its path, or "" when it cannot be.
std::string movie(const std::string& name, std::vector<std::string> options) {
    const std::string path = "/tmp/movie-step-bench-" + name + ".mp4";
    if (access(path.c_str(), R_OK) == 0) return path;
    std::vector<std::string> args = {"-f",   "lavfi",   "-i",      "testsrc2=s=1920x1080:d=10:r=" + options.front(),
                                     "-f",   "lavfi",   "-i",      "sine=d=10",
                                     "-c:v", "libx264", "-preset", "veryfast",
                                     "-c:a", "aac"};
    args.insert(args.end(), options.begin() + 1, options.end());
    args.push_back(path);
    return media_test::ffmpeg(args).empty() ? path : "";
}

enum class Cost { Open, StillFarFromItsKey, FrameInOrder, FrameHalfASecondAhead };

void step(benchmark::State& state, const std::string& name, std::vector<std::string> options, Cost cost) {
    static const bool quiet = (setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const std::string path = movie(name, std::move(options));
    if (path.empty()) {
        state.SkipWithError("the movie cannot be made (the package ffmpeg makes it)");
        return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::shared_ptr<FrameRing> ring = FrameRing::create(2, PlanesLayout::of(kWidth, kHeight));
    for (auto _ : state) {
        OutsideMovieStep movie;
        double took = 0;
        double at = cpuSeconds();
        if (movie.open(fd, path, 2048, 1536)) {
            state.SkipWithError("the movie does not open");
            break;
        }
        if (cost == Cost::Open) took = cpuSeconds() - at;
        if (cost == Cost::StillFarFromItsKey) {
            PlanesTarget target;
            for (int i = 0; i < 3; ++i) {
                target.data[i] = ring->plane(0, i);
                target.stride[i] = ring->layout().stride[i];
            }
            target.width = kWidth;
            target.height = kHeight;
            at = cpuSeconds();
            if (!movie.frameInto(MediaTime::make(5, 1), target)) state.SkipWithError("no still");
            took = cpuSeconds() - at;
        }
        if (cost == Cost::FrameInOrder || cost == Cost::FrameHalfASecondAhead) {
            (void)movie.start(MediaTime::zero(), ring, {});
            int frames = 0;
            at = cpuSeconds();
            for (double time = 0.5; time < 9.5; time += 0.5, ++frames) {
                const MediaTime notBefore =
                    cost == Cost::FrameInOrder ? MediaTime::zero() : MediaTime::makeWithSeconds(time, 1000);
                if (!movie.nextFrame(frames % 2, notBefore)) state.SkipWithError("no frame");
            }
            took = (cpuSeconds() - at) / frames;
        }
        state.SetIterationTime(took);
    }
    close(fd);
}

}  // namespace

#define STEP_BENCH(name, movie, options, cost)                                         \
    BENCHMARK_CAPTURE(step, name, movie, std::vector<std::string> options, Cost::cost) \
        ->Unit(benchmark::kMillisecond)                                                \
        ->Iterations(3)                                                                \
        ->UseManualTime();

STEP_BENCH(h264_1080p60_open, "1080p60", ({"60"}), Open)
STEP_BENCH(h264_1080p60_still_far_from_its_key, "1080p60", ({"60"}), StillFarFromItsKey)
STEP_BENCH(h264_1080p60_frame_in_order, "1080p60", ({"60"}), FrameInOrder)
STEP_BENCH(h264_1080p60_frame_half_a_second_ahead, "1080p60", ({"60"}), FrameHalfASecondAhead)
STEP_BENCH(h264_422_10bit_open, "422-10bit", ({"30", "-pix_fmt", "yuv422p10le"}), Open)
STEP_BENCH(h264_422_10bit_still_far_from_its_key, "422-10bit", ({"30", "-pix_fmt", "yuv422p10le"}), StillFarFromItsKey)
STEP_BENCH(h264_422_10bit_frame_in_order, "422-10bit", ({"30", "-pix_fmt", "yuv422p10le"}), FrameInOrder)
STEP_BENCH(h264_422_10bit_frame_half_a_second_ahead, "422-10bit", ({"30", "-pix_fmt", "yuv422p10le"}),
           FrameHalfASecondAhead)
