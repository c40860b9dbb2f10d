// A movie from outside with its sound, played on cores that other work
// keeps busy: a minute of 1280 x 720 H.264 at 30 frames a second (a moving
// pattern, two B-frames, a key frame a second) with a tone, drawn at a
// carousel page's size (620 x 460) on the real clock, a display frame every
// 1/60 s, through the program's sound output (the default device: a sound
// server when PULSE_SERVER names one, else the silent output).
//
// Busy: KNOT_BENCH_BUSY processes (4 unless set) spin on the cores this one
// may use, for the whole run, as other programs would. Run it on two cores:
//   taskset -c 0,1 build/release/bench/MovieBusyBench
//
// Each display frame reads the frame number the picture carries (modulo
// 256, see TestClip.h). The counters:
//   longest_stand_s . the longest the picture stood on one frame while the
//                     player's clock moved (wall clock)
//   stands_over_1s .. how many times it stood more than a second
//   on_time_pct ..... display frames whose picture was the frame due or one
//                     of the two before it, of those while it played
//   shown_per_s ..... distinct pictures shown a second
//   sound_restarts .. times the sound was started anew where the picture
//                     stood (its log lines)
//   failed .......... 1 when the movie failed (its decoder's deadline, its
//                     processor time), with the reason on stderr
//   stall_s ......... wall time from play to the end, past the minute
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/DisplayLink.h"
#include "support/platform/TestClip.h"

using namespace platform;

namespace {

const bool kForkServer = startForkServer();

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kSeconds = 60, kFrames = kFps * kSeconds;
const MediaUse kPageUse{"a promotion page", 2048, 1536};

std::string writeMovie(const std::string& path) {
    std::fprintf(stderr, "writing a minute's movie to %s...\n", path.c_str());
    return media_test::writeTestClip(path, {.frames = kFrames,
                                            .width = kWidth,
                                            .height = kHeight,
                                            .fps = kFps,
                                            .gop = kFps,
                                            .bFrames = 2,
                                            .toneHz = 440,
                                            .texture = true});
}

// The movie, written into a folder of its own and removed at the end; or
// kept at KNOT_BENCH_MOVIE (written there when missing), for runs to share.
const std::string& moviePath() {
    static const std::string& path = *[] {
        if (const char* kept = std::getenv("KNOT_BENCH_MOVIE")) {
            auto* made = new std::string(kept);
            if (access(kept, R_OK) != 0 && !writeMovie(*made).empty()) made->clear();
            return made;
        }
        char folder[] = "/tmp/movie-busy-bench-XXXXXX";
        auto* made = new std::string(mkdtemp(folder) ? std::string(folder) + "/movie.mp4" : "");
        if (made->empty()) return made;
        if (const std::string problem = writeMovie(*made); !problem.empty()) {
            std::fprintf(stderr, "cannot write the movie: %s\n", problem.c_str());
            made->clear();
            return made;
        }
        std::atexit([] {
            const std::string movie = moviePath();
            std::remove(movie.c_str());
            std::remove(movie.substr(0, movie.rfind('/')).c_str());
        });
        return made;
    }();
    return path;
}

// Spinning processes on this one's cores, ended with it.
class Busy {
public:
    explicit Busy(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                std::atomic<std::uint64_t> n{0};
                for (;;) n.fetch_add(1, std::memory_order_relaxed);
            }
            if (pid > 0) _pids.push_back(pid);
        }
    }
    ~Busy() {
        for (pid_t pid : _pids) kill(pid, SIGKILL);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::vector<pid_t> _pids;
};

int busyCount() {
    const char* wanted = std::getenv("KNOT_BENCH_BUSY");
    return wanted ? std::max(0, std::atoi(wanted)) : 4;
}

std::atomic<int> gRestarts{0};
std::atomic<int> gFailures{0};

// KNOT_BENCH_VERBOSE=1: every log line and every stand over half a second
// on stderr, as they come.
const bool kVerbose = std::getenv("KNOT_BENCH_VERBOSE") != nullptr;

void countLines() {
    static const bool done = (setLogSink([](const std::string& line) {
                                  if (kVerbose) std::fprintf(stderr, "%.3f %s\n", RunLoop::now(), line.c_str());
                                  if (line.find("behind its picture") != std::string::npos ||
                                      line.find("ahead of its picture") != std::string::npos)
                                      ++gRestarts;
                                  if (line.find("cannot play") != std::string::npos) {
                                      ++gFailures;
                                      std::fprintf(stderr, "%s\n", line.c_str());
                                  }
                              }),
                              true);
    (void)done;
}

void playBusy(benchmark::State& state) {
    countLines();
    if (moviePath().empty()) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    double longest = 0, wall = 0;
    int over = 0, onTime = 0, playing = 0, distinct = 0, restarts = 0, failed = 0;
    for (auto _ : state) {
        gRestarts = 0;
        gFailures = 0;
        Ref<Player> player = Player::player();
        Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player.get());
        layer->setFrame(Rect{0, 0, 620, 460});
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(moviePath(), kPageUse);
        player->replaceCurrentItemWithPlayerItem(item.get());
        RunLoop::main()->runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }, 60);
        if (item->status() != PlayerItem::Status::ReadyToPlay) {
            state.SkipWithError("the movie is not ready");
            return;
        }
        Busy busy(busyCount());
        Display& display = Display::main();
        const double displayStart = display.now();
        const auto wallStart = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        };
        player->play();
        std::uint64_t serial = 0;
        int shown = -1;
        double shownSince = 0, lastTurn = 0;
        bool counted = false;  // this picture's stand is counted in `over`
        MediaTime shownAt = MediaTime::invalid();
        // KNOT_BENCH_PLAY_SECONDS: the first seconds only, for many starts.
        const char* only = std::getenv("KNOT_BENCH_PLAY_SECONDS");
        const double limit = only ? std::atof(only) : 3.0 * kSeconds + 30;
        for (int i = 1; player->rate() != 0 && elapsed() < limit; ++i) {
            const double due = i * display.refreshInterval();
            RunLoop::main()->runUntil([&] { return elapsed() >= due; }, std::max(0.0, due - elapsed()) + 1);
            const double now = elapsed();
            if (kVerbose && now - lastTurn > 0.25)
                std::fprintf(stderr, "%.3f the main thread came back after %.2f s\n", RunLoop::now(), now - lastTurn);
            lastTurn = now;
            display.stepTo(displayStart + now);
            RunLoop::main()->runOnce(0);
            const MediaTime time = player->currentTime();
            if (std::shared_ptr<const FramePlanes> planes = layer->framePlanes(); planes && planes->serial != serial) {
                serial = planes->serial;
                const int n = media_test::readFrameNumber(*planes);
                if (n != shown) {
                    if (kVerbose && now - shownSince > 0.5)
                        std::fprintf(stderr, "%.3f stood %.2f s on %d (clock %.2f s, decoded %llu, dropped %llu)\n",
                                     RunLoop::now(), now - shownSince, shown, time.seconds(),
                                     static_cast<unsigned long long>(item->framesDecoded()),
                                     static_cast<unsigned long long>(item->framesDropped()));
                    ++distinct;
                    shown = n;
                    shownSince = now;
                    shownAt = time;
                    counted = false;
                }
            }
            if (time <= MediaTime::zero()) {
                shownSince = now;  // not started: a wait for the start, counted in stall_s
                shownAt = time;
                continue;
            }
            ++playing;
            const int dueFrame = std::min(kFrames - 1, static_cast<int>(std::floor(time.seconds() * kFps + 1e-9)));
            for (int back = 0; back < 3; ++back)
                if (shown == ((dueFrame - back) & 0xff)) {
                    ++onTime;
                    break;
                }
            // A stand: the same picture while the clock moved on.
            if (shownAt.isNumeric() && time > shownAt) {
                const double stood = now - shownSince;
                if (stood > longest) longest = stood;
                if (stood > 1 && !counted) {
                    ++over;
                    counted = true;
                }
            }
        }
        wall = elapsed();
        restarts = gRestarts;
        failed = gFailures > 0 || item->status() == PlayerItem::Status::Failed;
        state.SetIterationTime(wall);
    }
    state.counters["longest_stand_s"] = longest;
    state.counters["stands_over_1s"] = over;
    state.counters["on_time_pct"] = playing ? 100.0 * onTime / playing : 0;
    state.counters["shown_per_s"] = wall > 0 ? distinct / wall : 0;
    state.counters["sound_restarts"] = restarts;
    state.counters["failed"] = failed;
    state.counters["stall_s"] = std::max(0.0, wall - kSeconds);
}

}  // namespace

BENCHMARK(playBusy)->Name("MovieOnBusyCores")->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
