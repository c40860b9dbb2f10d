// A movie from outside with its sound, played on cores that other work
// keeps busy: a minute of 1280 x 720 H.264 at 30 frames a second (a moving
// pattern, two B-frames, a key frame a second) with a tone, drawn at a
// carousel page's size (620 x 460) on the real clock, a display frame every
// 1/60 s.
//
// Busy: KNOT_BENCH_BUSY processes (4 unless set) spin on the cores this one
// may use, for the whole run, each in a session of its own, as other
// programs would. Run it on two cores:
//   taskset -c 0,1 build/release/bench/MovieBusyBench
//
// Two cases:
//   MovieOnBusyCores ...... through the program's sound output (the default
//                           device: a sound server when PULSE_SERVER names
//                           one, else the silent output)
//   MovieOnATenthOfACore .. the decoding side (the fork server and all it
//                           makes) held in the cpu cgroup that
//                           KNOT_BENCH_DECODER_CGROUP names (a folder whose
//                           cpu.cfs_quota_us the caller set: 10000 of 100000
//                           is a tenth of a core), and the sound started
//                           anew again and again: the output is a loopback
//                           device the benchmark pulls at the real clock's
//                           pace, standing still for a second every ten
//                           (as a sound server killed and started again
//                           leaves it). Run it alone, as root:
//   mkdir /sys/fs/cgroup/cpu/dec && echo 10000 > /sys/fs/cgroup/cpu/dec/cpu.cfs_quota_us
//   export KNOT_BENCH_BUSY=2 KNOT_BENCH_DECODER_CGROUP=/sys/fs/cgroup/cpu/dec
//   taskset -c 0,1 build/release/bench/MovieBusyBench --benchmark_filter=MovieOnATenthOfACore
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
//   end_s ........... wall time from the player's end to the movie's last
//                     frame shown (-1: never, within a minute)
//   back_s .......... then, as the parents' carousel goes back for its next
//                     loop, wall time from a seek to the second frame to
//                     that frame shown (-1: never)
//   again_s ......... and as it plays that loop, wall time from the play to
//                     its clock moving (its decoder's first frame in; -1:
//                     never)
//   again_stand_s ... the longest the picture stood on one frame in that
//                     loop, played through, once its clock moved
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
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/DisplayLink.h"
#include "support/platform/PacedMix.h"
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
                setsid();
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

// How the case holds the movie: each display frame's turn calls it with
// the seconds since play.
using Hold = std::function<void(double now)>;

void playHeld(benchmark::State& state, const Hold& hold) {
    countLines();
    if (moviePath().empty()) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    double longest = 0, wall = 0, endWait = -1, backWait = -1, againWait = -1, againStand = 0;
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
            if (hold) hold(now);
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
        // The end and the way back.
        const auto waitFor = [&](int n) {
            const double from = elapsed();
            const bool shows = RunLoop::main()->runUntil(
                [&] {
                    std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
                    return planes && media_test::readFrameNumber(*planes) == (n & 0xff);
                },
                60);
            return shows ? elapsed() - from : -1.0;
        };
        if (player->rate() == 0 && item->status() == PlayerItem::Status::ReadyToPlay) {
            endWait = waitFor(kFrames - 1);
            player->seekToTime(MediaTime::make(1, kFps), MediaTime::zero(), MediaTime::zero());
            backWait = waitFor(1);
            const double from = elapsed();
            const MediaTime second = MediaTime::make(1, kFps);
            player->play();
            for (int i = 1; elapsed() - from < 60; ++i) {
                const double due = from + i * display.refreshInterval();
                RunLoop::main()->runUntil([&] { return elapsed() >= due; }, std::max(0.0, due - elapsed()) + 1);
                display.stepTo(displayStart + elapsed());
                RunLoop::main()->runOnce(0);
                if (player->currentTime() > second) {
                    againWait = elapsed() - from;
                    break;
                }
            }
            int againShown = -1;
            double againSince = elapsed();
            for (int i = 1; againWait >= 0 && player->rate() != 0 && elapsed() - from < 3.0 * kSeconds + 30; ++i) {
                const double due = from + againWait + i * display.refreshInterval();
                RunLoop::main()->runUntil([&] { return elapsed() >= due; }, std::max(0.0, due - elapsed()) + 1);
                display.stepTo(displayStart + elapsed());
                RunLoop::main()->runOnce(0);
                std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
                const int n = planes ? media_test::readFrameNumber(*planes) : -1;
                if (n != againShown) {
                    againShown = n;
                    againSince = elapsed();
                } else if (player->currentTime() < item->duration()) {
                    againStand = std::max(againStand, elapsed() - againSince);
                }
            }
            player->pause();
        }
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
    state.counters["end_s"] = endWait;
    state.counters["back_s"] = backWait;
    state.counters["again_s"] = againWait;
    state.counters["again_stand_s"] = againStand;
}

void playBusy(benchmark::State& state) { playHeld(state, {}); }

// The decoding side in the cgroup named, the sound started anew again and
// again (see the header).
void playOnATenthOfACore(benchmark::State& state) {
    const char* cgroup = std::getenv("KNOT_BENCH_DECODER_CGROUP");
    if (!cgroup) {
        state.SkipWithError("KNOT_BENCH_DECODER_CGROUP names no cpu cgroup");
        return;
    }
    // Before the first question: every child the server makes is in it too.
    if (!(std::ofstream(std::string(cgroup) + "/cgroup.procs") << forkServerProcess() << std::endl)) {
        state.SkipWithError("the fork server cannot be put in the cgroup (run as root, with a fork server)");
        return;
    }
    if (!AudioOutput::openSharedAs(AudioOutput::Open::Loopback)) {
        state.SkipWithError("the sound output is open already: run this case alone");
        return;
    }
    AudioOutput& output = AudioOutput::shared();
    // Opened by its sound thread.
    RunLoop::main()->runUntil([&] { return output.kind() != AudioOutput::Kind::Opening; }, 60);
    auto* device = static_cast<ALCdevice*>(output.loopbackDevice());
    if (!device) {
        state.SkipWithError("no loopback device");
        return;
    }
    knot_test::PacedMix mix(device);
    double goesOnAt = -1, nextStand = 10;
    playHeld(state, [&](double now) {
        if (goesOnAt < 0 && now >= nextStand) {
            mix.standStill(true);
            goesOnAt = now + 1;
        } else if (goesOnAt >= 0 && now >= goesOnAt) {
            mix.standStill(false);
            goesOnAt = -1;
            nextStand = now + 9;
        }
    });
    mix.standStill(false);
}

}  // namespace

BENCHMARK(playBusy)->Name("MovieOnBusyCores")->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(playOnATenthOfACore)->Name("MovieOnATenthOfACore")->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
