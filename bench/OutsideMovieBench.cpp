// A movie from outside played as the parents carousel plays one: an ordinary
// 2048 x 1536 H.264 movie of 30 frames a second (made here, with a moving
// pattern that gives its coder real work, two B-frames and a key frame a
// second), given to a player whose layer is drawn at a carousel page's size
// on the tablet (620 x 460 pixels) or at the full use (2048 x 1536), played
// on the real clock with a display frame every 1/60 s. Run it on two cores
// (taskset -c 0,1), busy or not, as the figures say.
//
// Each display frame asks the layer for its picture, as the compositor does
// (planes first, then pixels), and reads the frame number the movie carries
// in its picture. The counters:
//   on_time_pct .... the movie's frames shown while the player's time was
//                    within their own interval, of all its frames (goal 95)
//   shown_per_s .... distinct pictures shown per second of the wall clock
//   display_per_s .. display frames the loop managed a second (60 when the
//                    machine leaves it its share)
//   stall_s ........ the wall clock's time from play to the end, past the
//                    movie's length (a start that waited, a clock held)
//   game_cpu_ms .... processor time of this process (every thread) a frame
//   child_cpu_ms ... processor time of the decoding children a frame, as
//                    they count it for each question
//   copied_B ....... bytes of frames the program copied a frame
// The children come from a fork server started before main, as the
// program's do (KNOT_BENCH_FORK_SERVER=0: forked from this process).
//
// Then the carousel's load: N items made ready (each with its player and a
// page-sized layer) and the first of them played to its end, with the
// processes below this one and the memory (proportional set size, shared
// pages split between their users) of this process and of those below it:
// when ready, at most while playing, and this process's once every item is
// let go of.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/FrameRing.h"
#include "platform/media/OutsideMovieStep.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/DisplayLink.h"
#include "support/platform/TestClip.h"

using namespace platform;

namespace {

// Started before main, while this is the only thread, as the program starts
// its server first thing.
const bool kForkServer = [] {
    const char* wanted = std::getenv("KNOT_BENCH_FORK_SERVER");
    return !(wanted && std::string(wanted) == "0") && startForkServer();
}();

constexpr int kWidth = 2048, kHeight = 1536, kFps = 30, kFrames = 60;
const MediaUse kPageUse{"a promotion page", 2048, 1536};

// The movie, written once into a folder of its own.
const std::string& moviePath() {
    static const std::string& path = *[] {
        char folder[] = "/tmp/outside-movie-bench-XXXXXX";
        auto* made = new std::string(mkdtemp(folder) ? std::string(folder) + "/movie.mp4" : "");
        if (made->empty()) return made;
        const std::string problem = media_test::writeTestClip(*made, {.frames = kFrames,
                                                                      .width = kWidth,
                                                                      .height = kHeight,
                                                                      .fps = kFps,
                                                                      .gop = kFps,
                                                                      .bFrames = 2,
                                                                      .texture = true});
        if (!problem.empty()) {
            std::fprintf(stderr, "cannot write the movie: %s\n", problem.c_str());
            made->clear();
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

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpuOf(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processes below this one.
std::vector<int> descendants() {
    std::map<int, int> parentOf;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos || close + 4 >= text.size()) continue;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 4, "%d", &parent) == 1) parentOf[pid] = parent;
        }
        closedir(proc);
    }
    std::set<int> below{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parentOf)
            if (below.count(parent) && below.insert(pid).second) grew = true;
    }
    below.erase(getpid());
    return {below.begin(), below.end()};
}

// Proportional set size of a process, in MB.
double pssMB(int pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024;
    return 0;
}

double pssBelowMB() {
    double sum = 0;
    for (int pid : descendants()) sum += pssMB(pid);
    return sum;
}

bool waitFor(const std::function<bool()>& done, double timeout = 60) {
    return RunLoop::main()->runUntil(done, timeout);
}

// Turns the main loop until no process is left below this one (but the fork
// server), looking every 50 ms: a look reads every process's state.
bool waitForNoChildren(double timeout = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (descendants().size() > (kForkServer ? 1u : 0u)) {
        if (std::chrono::steady_clock::now() > end) return false;
        RunLoop::main()->runUntil([] { return false; }, 0.05);
    }
    return true;
}

struct Page {
    Ref<PlayerItem> item;
    Ref<Player> player;
    Ref<PlayerLayer> layer;
};

Page makePage(double width, double height) {
    Page page;
    page.player = Player::player();
    page.layer = PlayerLayer::playerLayerWithPlayer(page.player.get());
    page.layer->setFrame(Rect{0, 0, width, height});
    page.item = PlayerItem::playerItemWithPath(moviePath(), kPageUse);
    page.player->replaceCurrentItemWithPlayerItem(page.item.get());
    return page;
}

// The frame number of what the layer shows now, read when its picture is
// new; -1 when it shows nothing readable.
struct Viewer {
    std::uint64_t serial = 0;
    int shown = -1;
    int distinct = 0;
    int look(PlayerLayer& layer) {
        if (std::shared_ptr<const FramePlanes> planes = layer.framePlanes()) {
            if (planes->serial != serial) {
                serial = planes->serial;
                shown = media_test::readFrameNumber(*planes);
                ++distinct;
            }
        } else if (const Picture* picture = layer.contents()) {
            if (picture->serial != serial) {
                serial = picture->serial;
                shown = media_test::readFrameNumber(*picture);
                ++distinct;
            }
        }
        return shown;
    }
};

struct Played {
    int onTime = 0;
    int distinct = 0;
    int displayFrames = 0;  // the display frames the loop managed
    double wall = 0;
};

// Plays the page's movie to its end on the real clock, a display frame every
// 1/60 s; `sample` runs after each.
Played playToEnd(Page& page, const std::function<void()>& sample = {}) {
    Display& display = Display::main();
    const double displayStart = display.now();
    const auto wallStart = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(); };
    std::vector<bool> onTime(kFrames, false);
    Viewer viewer;
    page.player->play();
    const double limit = 3.0 * kFrames / kFps + 20;
    int frames = 0;
    for (int i = 1; page.player->rate() != 0 && elapsed() < limit; ++i) {
        ++frames;
        const double due = i * display.refreshInterval();
        RunLoop::main()->runUntil([&] { return elapsed() >= due; }, std::max(0.0, due - elapsed()) + 1);
        display.stepTo(displayStart + elapsed());
        RunLoop::main()->runOnce(0);
        const int n = viewer.look(*page.layer);
        const double time = page.player->currentTime().seconds();
        const int dueFrame = std::min(kFrames - 1, static_cast<int>(std::floor(time * kFps + 1e-9)));
        if (n >= 0 && n == dueFrame) onTime[static_cast<std::size_t>(n)] = true;
        if (sample) sample();
    }
    Played played;
    played.onTime = static_cast<int>(std::count(onTime.begin(), onTime.end(), true));
    played.distinct = viewer.distinct;
    played.displayFrames = frames;
    played.wall = elapsed();
    return played;
}

void quiet() {
    static const bool done = (setLogSink([](const std::string&) {}), true);
    (void)done;
}

void play(benchmark::State& state, double width, double height) {
    quiet();
    if (moviePath().empty()) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    Played played;
    double gameCpu = 0, childCpu = 0, copied = 0;
    for (auto _ : state) {
        {
            AutoreleasePool pool;
            Page page = makePage(width, height);
            if (!waitFor([&] { return page.item->status() != PlayerItem::Status::Unknown; }) ||
                page.item->status() != PlayerItem::Status::ReadyToPlay) {
                state.SkipWithError("the movie is not ready");
                return;
            }
            // What the item took to get ready is not the frames'.
            waitForNoChildren(2);
            const double selfBefore = cpuOf(RUSAGE_SELF);
            const auto childBefore = page.item->decodingTime();
            played = playToEnd(page);
            gameCpu = cpuOf(RUSAGE_SELF) - selfBefore;
            childCpu = std::chrono::duration<double>(page.item->decodingTime() - childBefore).count();
            copied = static_cast<double>(page.item->frameBytesCopied());
        }
        waitForNoChildren();
        state.SetIterationTime(played.wall);
    }
    state.counters["on_time_pct"] = 100.0 * played.onTime / kFrames;
    state.counters["shown_per_s"] = played.distinct / played.wall;
    state.counters["display_per_s"] = played.displayFrames / played.wall;
    state.counters["stall_s"] = std::max(0.0, played.wall - static_cast<double>(kFrames) / kFps);
    state.counters["game_cpu_ms"] = 1000 * gameCpu / kFrames;
    state.counters["child_cpu_ms"] = 1000 * childCpu / kFrames;
    state.counters["copied_B"] = copied / kFrames;
}

void carousel(benchmark::State& state) {
    quiet();
    if (moviePath().empty()) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    double procsReady = 0, procsMax = 0, gameReady = 0, belowReady = 0, gameMax = 0, belowMax = 0, gameAfter = 0;
    double gameBefore = 0;
    for (auto _ : state) {
        gameBefore = pssMB(getpid());
        {
            AutoreleasePool pool;
            std::vector<Page> pages;
            for (std::size_t i = 0; i < count; ++i) pages.push_back(makePage(620, 460));
            const auto start = std::chrono::steady_clock::now();
            waitFor([&] {
                return std::all_of(pages.begin(), pages.end(),
                                   [](const Page& p) { return p.item->status() != PlayerItem::Status::Unknown; });
            });
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            procsReady = static_cast<double>(descendants().size());
            gameReady = pssMB(getpid());
            belowReady = pssBelowMB();
            procsMax = procsReady, gameMax = gameReady, belowMax = belowReady;
            int frame = 0;
            playToEnd(pages.front(), [&] {
                if (++frame % 6) return;
                procsMax = std::max(procsMax, static_cast<double>(descendants().size()));
                gameMax = std::max(gameMax, pssMB(getpid()));
                belowMax = std::max(belowMax, pssBelowMB());
            });
        }
        waitForNoChildren();
        RunLoop::main()->runUntil([] { return false; }, 0.5);
        gameAfter = pssMB(getpid());
    }
    state.counters["procs_ready"] = procsReady;
    state.counters["procs_max"] = procsMax;
    state.counters["game_MB_before"] = gameBefore;
    state.counters["game_MB_ready"] = gameReady;
    state.counters["below_MB_ready"] = belowReady;
    state.counters["game_MB_max"] = gameMax;
    state.counters["below_MB_max"] = belowMax;
    state.counters["game_MB_after"] = gameAfter;
}

// The decoding step alone, here rather than in a child: the movie opened
// from its file, then every frame decoded and scaled into a ring's slots,
// as a playing movie's child does. The time is this thread's processor time
// a frame; open_ms is the open's.
void step(benchmark::State& state, int width, int height) {
    quiet();
    if (moviePath().empty()) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    double openSeconds = 0;
    for (auto _ : state) {
        const int fd = open(moviePath().c_str(), O_RDONLY | O_CLOEXEC);
        OutsideMovieStep decoding;
        const double before = cpuOf(RUSAGE_THREAD);
        if (fd < 0 || decoding.open(fd, moviePath(), kPageUse.maxWidth, kPageUse.maxHeight)) {
            state.SkipWithError("the movie does not open");
            if (fd >= 0) close(fd);
            return;
        }
        const double opened = cpuOf(RUSAGE_THREAD);
        const auto [w, h] = MediaUse{"", width, height}.fit(kWidth, kHeight);
        std::shared_ptr<FrameRing> ring = FrameRing::create(6, PlanesLayout::of(w, h));
        if (!ring || decoding.start(MediaTime::zero(), ring, {})) {
            state.SkipWithError("the movie does not start");
            close(fd);
            return;
        }
        for (int n = 0; n < kFrames; ++n)
            if (!decoding.nextFrame(n % ring->slots(), MediaTime::zero())) state.SkipWithError("a frame is lost");
        openSeconds = opened - before;
        state.SetIterationTime((cpuOf(RUSAGE_THREAD) - opened) / kFrames);
        close(fd);
    }
    state.counters["open_ms"] = openSeconds * 1000;
}

// A recorded run (frame time) of a movie of a thousand frames a second,
// 620 x 460 and a quarter of a second long, a display frame every 1/60 s:
// each display frame waits for the frame due, and the frames it passed
// give their slots back to the decoder. The time is the wall clock's for
// the whole movie; longest_turn_ms the longest display frame (a wait for a
// slot that never comes lasted until the child's deadline, 41 s).
void recorded(benchmark::State& state) {
    quiet();
    const std::string path = moviePath().empty() ? "" : moviePath().substr(0, moviePath().rfind('/')) + "/fast.mp4";
    if (path.empty() ||
        !media_test::writeTestClip(path, {.frames = 250, .width = 620, .height = 460, .fps = 1000, .gop = 25})
             .empty()) {
        state.SkipWithError("cannot write the movie");
        return;
    }
    double longest = 0, turns = 0;
    for (auto _ : state) {
        Ref<Player> player = Player::player();
        Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player.get());
        layer->setFrame(Rect{0, 0, 620, 460});
        Ref<PlayerItem> item = PlayerItem::playerItemWithPath(path, kPageUse);
        player->replaceCurrentItemWithPlayerItem(item.get());
        waitFor([&] { return item->status() != PlayerItem::Status::Unknown; });
        const double clock = RunLoop::startFrameTime();
        const double display = Display::main().now();
        const auto start = std::chrono::steady_clock::now();
        player->play();
        for (int i = 1; i <= 600 && player->rate() != 0; ++i) {
            const auto turn = std::chrono::steady_clock::now();
            RunLoop::setFrameTime(clock + i / 60.0);
            Display::main().stepTo(display + i / 60.0);
            media_test::drainMainQueue();
            (void)layer->framePlanes();
            longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - turn).count());
            turns = i;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        RunLoop::endFrameTime();
        player->pause();
    }
    std::remove(path.c_str());
    state.counters["longest_turn_ms"] = longest * 1000;
    state.counters["turns"] = turns;
}

}  // namespace

BENCHMARK(recorded)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(step, page_620x460, 620, 460)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(step, full_2048x1536, 2048, 1536)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(play, page_620x460, 620, 460)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(play, full_2048x1536, 2048, 1536)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(carousel)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
