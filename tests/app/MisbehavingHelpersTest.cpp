// The game's decoding helpers misbehaving while the parents section opens:
// the game runs in a copy of this program with a fork server of its own
// (support/platform/HeldForkServer.h), against a back end on 127.0.0.1 that
// lists promotions (two pictures and a movie) and More Apps tiles. The copy
// opens the section once ordinarily, which caches the media and is the
// measure, then again while the row's helpers misbehave, and ends. A second
// copy on the same home opens the section once more, ordinarily.
//
// Each row checks: the misbehaving opening's longest main-thread turn stays
// within turnBound of the ordinary opening's (normal build), and the main
// thread never waited for a helper; the question ended within its deadline
// with the reason logged, and the game went on; and the cached media and the
// parents cache come out whole: the same files, nothing refused, and the
// later opening shows every page without downloading anything again. A call
// the filter forbids is the decoder's fault, and its row expects the files
// shown to be refused instead (below).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKAdsView.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKParentViewController.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/OutsideMovie.h"
#include "platform/media/Player.h"
#include "platform/ui/OutsidePicture.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"
#include "support/parents/ParentsUITestSupport.h"
#include "support/platform/HeldForkServer.h"
#include "support/platform/MisbehavingChild.h"

namespace misbehaving_helpers_test_cpp {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// The folder the copy keeps its home and bundle in; the row; the visit
// ("misbehaving": the ordinary opening, then the row's; "later": one
// ordinary opening).
constexpr const char* kFolderVariable = "KNOT_TEST_MISBEHAVING_FOLDER";
constexpr const char* kRowVariable = "KNOT_TEST_MISBEHAVING_ROW";
constexpr const char* kVisitVariable = "KNOT_TEST_MISBEHAVING_VISIT";

// Frames a held helper stands still, and frames a page is looked at once it
// shows: fewer in the sanitizers' builds, whose frames take many times as
// long and whose turns are not compared.
constexpr std::uint64_t kFramesHeld = knot_test::kUnderSanitizer ? 20 : 60;
constexpr std::uint64_t kFramesShown = knot_test::kUnderSanitizer ? 10 : 30;

enum class Misbehaviour {
    ServerStopped,      // SIGSTOP to the fork server before the opening; continued later
    SupervisorStopped,  // SIGSTOP to each supervisor at work; continued later
    ChildDrips,         // every child writes a few bytes of its answer and stalls
    ServerKilled,       // SIGKILL to the fork server with questions waiting for it
    ForkRefused,        // no process can be made, and the server is gone
    GroupInterrupted,   // SIGINT to the helpers' process group, as a terminal's Ctrl-C
    ForbiddenCall,      // every child opens a file for writing, which its filter forbids
};

struct Row {
    const char* name;
    Misbehaviour what;
};

const std::vector<Row>& rows() {
    static const std::vector<Row>& all = *new std::vector<Row>{
        {"ServerStopped", Misbehaviour::ServerStopped}, {"SupervisorStopped", Misbehaviour::SupervisorStopped},
        {"ChildDrips", Misbehaviour::ChildDrips},       {"ServerKilled", Misbehaviour::ServerKilled},
        {"ForkRefused", Misbehaviour::ForkRefused},     {"GroupInterrupted", Misbehaviour::GroupInterrupted},
        {"ForbiddenCall", Misbehaviour::ForbiddenCall},
    };
    return all;
}

// The decoder's own fault: its files go. Every other row's helpers could not
// run, which says nothing of the files.
bool fileAtFault(Misbehaviour what) { return what == Misbehaviour::ForbiddenCall; }

// Rows whose helpers answer again in the same run (no process can be made
// for the rest of the fork-refused run; the forbidden row's media are
// refused for the rest of its run).
bool answersAgain(Misbehaviour what) { return what != Misbehaviour::ForkRefused && !fileAtFault(what); }

// Hooks that run in each child before its work ----------------------------

// Works a second of processor time first: a question long enough for the
// test to find its supervisor at work.
void workASecond() {
    const auto seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double start = seconds();
    while (seconds() < start + 1) {
    }
}

// Claims an answer of 4,000 bytes, writes three of them 20 ms apart, then
// drips the rest a byte a minute.
void dripAndStall() {
    const int channel = knot_test::answerChannel();
    const std::string head = knot_test::answerHead(4000, 0);
    (void)!write(channel, head.data(), head.size());
    for (int i = 0; i < 4000; ++i) {
        (void)!write(channel, "x", 1);
        const timespec pause{i < 3 ? 0 : 60, i < 3 ? 20'000'000 : 0};
        nanosleep(&pause, nullptr);
    }
    _exit(0);
}

// Opens a file for writing: harmless where it is allowed, forbidden to
// every decoding child.
void openForWriting() { (void)!open("/dev/null", O_WRONLY); }

void setHooks(platform::ChildHook hook) {
    platform::OutsidePicture::setChildHook(hook);
    platform::OutsideMovie::setChildHook(hook);
}

// From here on no thread of this process makes a process (a thread still
// may), as when the process table is full.
bool refuseNewProcesses() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) return false;
    const scmp_arg_cmp notAThread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
    const bool made = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
                      seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1, &notAThread) == 0 &&
                      seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
                      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(fork), 0) == 0 &&
                      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(vfork), 0) == 0 &&
                      seccomp_load(filter) == 0;
    seccomp_release(filter);
    return made;
}

// The back end ----------------------------------------------------------------

// A raw grey movie of `frames` frames of `width` x `height`.
std::string rawMovie(int width, int height, int frames) {
    std::string movie =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1 Cmono\n";
    for (int i = 0; i < frames; ++i) movie += "FRAME\n" + std::string(static_cast<std::size_t>(width) * height, '\x10');
    return movie;
}

// Promotions p0 and p2 of pictures, m1 of a movie, and three More Apps
// tiles, each the same record every time it is listed (a later launch has
// nothing to refresh); every media request counted by its path.
struct BackEnd {
    static constexpr const char* kUpdated = "2014-03-01T10:00:00.000Z";
    knot_test::LoopbackServer server;
    std::mutex mutex;
    std::map<std::string, int> media;

    BackEnd() {
        server.start();
        const Value app = Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", "x"}};
        Value::Array promotions, apps;
        for (const char* id : {"p0", "m1", "p2"}) {
            const bool movie = id[0] == 'm';
            Value::Dictionary p{{"objectId", id},
                                {"active", true},
                                {"title", id},
                                {"updatedAt", kUpdated},
                                {"featured", "0"},
                                {"startDate", "2000-01-01"},
                                {"endDate", "2999-12-31"},
                                {"mediaType", movie ? "video" : "image"}};
            for (const char* key : {"iPadLandscapeH", "iPadPortraitH", "iPhoneLandscapeH", "iPhonePortraitH",
                                    "iPhoneLandscapeWH", "iPhonePortraitWH"})
                p[key] = Value::Dictionary{{"url", server.url(std::string("/media/") + id + "-" + key)}};
            promotions.push_back(Value::Dictionary{{"objectId", std::string("board-") + id},
                                                   {"updatedAt", kUpdated},
                                                   {"application", app},
                                                   {"promotion", p}});
        }
        for (const char* id : {"a0", "a1", "a2"})
            apps.push_back(Value::Dictionary{
                {"objectId", std::string("board-") + id},
                {"updatedAt", kUpdated},
                {"application", app},
                {"morefunapp",
                 Value::Dictionary{
                     {"objectId", id},
                     {"updatedAt", kUpdated},
                     {"active", true},
                     {"name", id},
                     {"platForm", "universal"},
                     {"shortcut", Value::Dictionary{{"url", server.url(std::string("/media/") + id + "-tile")}}}}}});
        const std::string promotionBoard = *platform::jsonWrite(Value::Dictionary{{"results", promotions}});
        const std::string appBoard = *platform::jsonWrite(Value::Dictionary{{"results", apps}});
        server.http().Get(R"(/.*/PromotionBoard)", [promotionBoard](const httplib::Request&, httplib::Response& res) {
            res.set_content(promotionBoard, "application/json");
        });
        server.http().Get(R"(/.*/MoreFunAppBoard)", [appBoard](const httplib::Request&, httplib::Response& res) {
            res.set_content(appBoard, "application/json");
        });
        server.http().Get(R"(/media/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            {
                std::lock_guard lock(mutex);
                ++media[name];
            }
            if (name[0] == 'm') return res.set_content(rawMovie(64, 48, 2), "video/x-yuv4mpeg");
            // Each promotion and tile a colour of its own.
            const auto shade = static_cast<std::uint8_t>(name[1] * 37);
            res.set_content(parents_ui_test::pngBytes(64, 48, shade, 200, 90), "image/png");
        });
    }
    // The server stops before the members its handlers read go.
    ~BackEnd() { server.stop(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::map<std::string, int> requests() {
        std::lock_guard lock(mutex);
        return media;
    }
};

// In the copy ----------------------------------------------------------------

// The media folder's files and their bytes.
std::map<std::string, std::string> mediaFiles() {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(GlobalFunctions::cachePath(), ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().filename().string()] = bytes.str();
    }
    return files;
}

bool showsMedia(ZOLKAdsItem* page) {
    if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) {
        const platform::PlayerItem* item = video->player()->currentItem();
        return item && item->status() == platform::PlayerItem::Status::ReadyToPlay;
    }
    return page->imageview()->image() != nullptr;
}

// Whether any page near the carousel's view shows its media, or every one.
bool nearPagesShow(ZOLKAdsView* ads, bool every) {
    if (!ads) return false;
    bool any = false, all = true;
    for (ZOLKAdsItem* page : ads->pages()) {
        if (!ads->isNearView(page)) continue;
        const bool shows = showsMedia(page);
        any = any || shows;
        all = all && shows;
    }
    return every ? all && !ads->pages().empty() : any;
}

int linesWith(const platform::LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

// What the fork server's side logged, for a failure's message.
std::string serverLines(const platform::LogCapture& log) {
    std::string out;
    for (const std::string& line : log.lines())
        if (line.find("fork server") != std::string::npos) out += line + "\n";
    return out;
}

// Followed by the ordinary and the misbehaving opening's longest turns, in
// seconds.
constexpr const char* kTurnsLine = "longest turns: ";

const std::string kPictureCouldNotRun = "the picture's decoder could not run";
const std::string kMovieCouldNotRun = "could not run; tried again later";

// What one opening of the parents section saw.
struct Opening {
    platform::RunLoop::TurnRecord longest;
    double endedSeconds = -1;  // from the misbehaviour's start to its question's end
};

}  // namespace

TEST(MisbehavingHelpersProgram, DISABLED_OpensTheParentsSection) {
    ASSERT_TRUE(knot_test::copyHasForkServer()) << "run by MisbehavingHelpers.*";
    ASSERT_TRUE(knot_test::useGeneratedBundle());
    const char* folder = std::getenv(kFolderVariable);
    const char* rowName = std::getenv(kRowVariable);
    const char* visit = std::getenv(kVisitVariable);
    ASSERT_TRUE(folder && rowName && visit);
    const Row* row = nullptr;
    for (const Row& r : rows())
        if (std::string(r.name) == rowName) row = &r;
    ASSERT_NE(row, nullptr);
    const Misbehaviour what = row->what;
    const bool later = std::string(visit) == "later";
    const std::string home = (fs::path(folder) / "home").string();
    const std::string bundle = (fs::path(folder) / "bundle").string();

    enum class Step { Launching, OrdinaryOpened, ClosingOrdinary, Misbehaving, Recovering, Looking, Done };
    Step step = Step::Launching;
    std::uint64_t since = 0;  // the frame the step began at
    Opening ordinary, misbehaving;
    std::map<std::string, std::string> cached;
    std::optional<knot_test::HeldForkServer> held;
    const int firstServer = platform::forkServerProcess();
    int server = firstServer;
    std::set<int> stopped;  // supervisors
    std::uint64_t firstStop = 0;
    bool sent = false;  // the kill or interrupt
    std::uint64_t framesShowingWhileHeld = 0;
    std::chrono::steady_clock::time_point misbehaviourStart;
    bool filtered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    platform::LogCapture log;

    // Whether the row's misbehaviour has had its effect: its questions ended
    // (or, for a held helper, it stood still long enough), each frame.
    const auto misbehaved = [&](std::uint64_t frame) {
        switch (what) {
            case Misbehaviour::ServerStopped: return frame >= since + kFramesHeld;
            case Misbehaviour::SupervisorStopped: return !stopped.empty() && frame >= firstStop + kFramesHeld;
            case Misbehaviour::ChildDrips:
                return linesWith(log, kPictureCouldNotRun) > 0 && linesWith(log, kMovieCouldNotRun) > 0;
            // A movie's question is asked of a new helper before it is
            // given up: the new server may answer it.
            case Misbehaviour::ServerKilled:
            case Misbehaviour::GroupInterrupted: return linesWith(log, kPictureCouldNotRun) > 0;
            case Misbehaviour::ForkRefused:
                return linesWith(log, kPictureCouldNotRun) > 0 && linesWith(log, kMovieCouldNotRun) > 0 &&
                       linesWith(log, "fork server: cannot start anew") > 0;
            case Misbehaviour::ForbiddenCall:
                return linesWith(log, "the picture cannot be shown") > 0 &&
                       linesWith(log, "the movie cannot be played") > 0;
        }
        return false;
    };
    // What the row does before the opening, and at each frame until it had
    // its effect.
    const auto begin = [&] {
        misbehaviourStart = std::chrono::steady_clock::now();
        switch (what) {
            case Misbehaviour::ServerStopped:
            case Misbehaviour::ServerKilled:
            case Misbehaviour::GroupInterrupted: held.emplace(); break;
            case Misbehaviour::SupervisorStopped: setHooks(workASecond); break;
            case Misbehaviour::ChildDrips: setHooks(dripAndStall); break;
            case Misbehaviour::ForkRefused:
                filtered = refuseNewProcesses();
                kill(server, SIGKILL);
                break;
            case Misbehaviour::ForbiddenCall: setHooks(openForWriting); break;
        }
    };
    const auto meanwhile = [&](std::uint64_t frame) {
        if (what == Misbehaviour::SupervisorStopped)
            for (const int supervisor : platform::forkServerSupervisors())
                if (stopped.insert(supervisor).second) {
                    kill(supervisor, SIGSTOP);
                    if (!firstStop) firstStop = frame;
                }
        // The questions wait for the stopped server; then it goes.
        if ((what == Misbehaviour::ServerKilled || what == Misbehaviour::GroupInterrupted) && !sent &&
            frame >= since + kFramesHeld / 2) {
            held->forget();
            if (what == Misbehaviour::ServerKilled) {
                kill(server, SIGKILL);
            } else {
                const pid_t group = getpgid(server);
                EXPECT_NE(group, getpgrp()) << "the helpers stand in the game's own process group";
                kill(-group, SIGINT);
                kill(-group, SIGCONT);
            }
            sent = true;
        }
    };
    const auto end = [&] {
        setHooks(nullptr);
        if (held) held->resume();
        for (const int supervisor : stopped) kill(supervisor, SIGCONT);
    };

    const app_test::TimedLaunch launch = app_test::runTimedLaunch(
        "ipad", bundle, 60 * 60 * 60,
        [&](std::uint64_t frame, Shell& shell) {
            if (std::chrono::steady_clock::now() > deadline) {
                end();
                return shell.requestEnd();
            }
            ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
            platform::ViewController* root = KnotterbeastAppDelegate::shared()->viewController();
            auto* parents = root ? dynamic_cast<ZOLKParentViewController*>(root->presentedViewController()) : nullptr;
            ZOLKAdsView* ads = parents ? parents->adsView() : nullptr;
            const auto open = [&](Step next) {
                platform::RunLoop::resetLongestMainTurn();
                lib->showParentsSecionWithController(root);
                step = next;
                since = frame;
            };
            switch (step) {
                case Step::Launching:
                    if (!root || !lib->getAdsFinished() || !lib->getMoreAppsFinished()) break;
                    open(later ? Step::Looking : Step::OrdinaryOpened);
                    break;
                case Step::OrdinaryOpened:
                    if (!nearPagesShow(ads, true)) break;
                    if (frame < since + kFramesHeld + kFramesShown) break;
                    ordinary.longest = platform::RunLoop::longestMainTurn();
                    cached = mediaFiles();
                    parents->menuDidClickBack();
                    step = Step::ClosingOrdinary;
                    break;
                case Step::ClosingOrdinary:
                    if (parents) break;
                    begin();
                    open(Step::Misbehaving);
                    break;
                case Step::Misbehaving:
                    if (what == Misbehaviour::ServerStopped && nearPagesShow(ads, false)) ++framesShowingWhileHeld;
                    meanwhile(frame);
                    if (!misbehaved(frame)) break;
                    misbehaving.endedSeconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - misbehaviourStart).count();
                    end();
                    step = Step::Recovering;
                    since = frame;
                    break;
                case Step::Recovering:
                    // Helpers that answer again show every page near the
                    // view; the others are looked at for as many frames.
                    if (answersAgain(what) ? !nearPagesShow(ads, true) : frame < since + kFramesShown) break;
                    misbehaving.longest = platform::RunLoop::longestMainTurn();
                    step = Step::Done;
                    return shell.requestEnd();
                case Step::Looking:
                    if (!nearPagesShow(ads, true)) break;
                    if (frame < since + kFramesShown) break;
                    step = Step::Done;
                    return shell.requestEnd();
                case Step::Done: return shell.requestEnd();
            }
        },
        home);

    EXPECT_EQ(launch.status, 0);
    ASSERT_EQ(step, Step::Done) << "the pages did not show in time";
    EXPECT_EQ(linesWith(log, "the main thread waits for another process"), 0) << "the main thread waited for a helper";
    if (later) {
        std::printf("shown again\n");
        std::fflush(stdout);
        return;
    }
    const std::map<std::string, std::string> after = mediaFiles();
    std::vector<std::string> refused;
    for (const auto& [name, bytes] : cached) {
        (void)bytes;
        if (!after.contains(name)) refused.push_back(name);
    }
    std::printf("[ figures  ] %s: ordinary opening's longest turn %.1f ms (%s)\n", row->name,
                ordinary.longest.seconds * 1000, ordinary.longest.what.c_str());
    std::printf(
        "[ figures  ] %s: misbehaving opening's longest turn %.1f ms (%s); its questions ended %.2f s after "
        "the misbehaviour began; %zu cached files, %zu gone\n",
        row->name, misbehaving.longest.seconds * 1000, misbehaving.longest.what.c_str(), misbehaving.endedSeconds,
        cached.size(), refused.size());
    std::printf("%s", serverLines(log).c_str());
    std::fflush(stdout);
    // The question's own bound: a whole answer or its end by then.
    const double questionDeadline =
        std::chrono::duration<double>(platform::childDeadline(platform::OutsidePicture::kChildLimits, 0)).count();
    EXPECT_LE(misbehaving.endedSeconds, questionDeadline + (knot_test::kUnderSanitizer ? 30 : 10));
    EXPECT_GE(cached.size(), 4u) << "the ordinary opening cached too little";
    switch (what) {
        case Misbehaviour::ServerStopped:
            EXPECT_EQ(framesShowingWhileHeld, 0u) << "a page showed media its stopped helper had not decoded";
            EXPECT_EQ(platform::forkServerProcess(), firstServer) << "a server continued in time is kept";
            break;
        case Misbehaviour::SupervisorStopped:
            EXPECT_FALSE(stopped.empty());
            EXPECT_EQ(platform::forkServerProcess(), firstServer);
            break;
        case Misbehaviour::ChildDrips:
            EXPECT_GT(linesWith(log, "stopped working without progress"), 0) << "the reason is logged";
            break;
        case Misbehaviour::ServerKilled:
        case Misbehaviour::GroupInterrupted:
            EXPECT_GT(linesWith(log, "fork server: gone ("), 0) << serverLines(log);
            EXPECT_GT(linesWith(log, "fork server: started anew"), 0) << serverLines(log);
            EXPECT_GT(platform::forkServerProcess(), 0);
            EXPECT_NE(platform::forkServerProcess(), firstServer) << "no new server answers";
            break;
        case Misbehaviour::ForkRefused: EXPECT_TRUE(filtered); break;
        case Misbehaviour::ForbiddenCall:
            EXPECT_GT(linesWith(log, "which its filter forbids"), 0) << "the reason is logged";
            break;
    }
    if (fileAtFault(what)) {
        // The forbidden call is the decoder's, as far as the game can tell:
        // what it decoded is refused for the run and leaves the folder.
        EXPECT_FALSE(refused.empty());
    } else {
        EXPECT_EQ(after, cached) << "cached media lost or changed";
        EXPECT_EQ(linesWith(log, "is refused"), 0) << "media refused";
        EXPECT_EQ(linesWith(log, "removed from the cache"), 0) << "media removed";
    }
    // Compared by the test that started this copy, which may make the pair
    // again on a busy machine.
    std::printf("%s%f %f\n", kTurnsLine, ordinary.longest.seconds, misbehaving.longest.seconds);
    std::printf("misbehaved\n");
    std::fflush(stdout);
    // Under AddressSanitizer its filter refuses the leak check's tracer
    // process too: the copy ends here, its checks done.
    if (what == Misbehaviour::ForkRefused && knot_test::kUnderSanitizer && !knot_test::kUnderThreadSanitizer)
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

// The parents cache as another reader finds it: whole, with this version's
// tables and records in them.
void expectWholeCache(const fs::path& home) {
    const fs::path file = home / "Library" / "Caches" / "ZOLKCacheData.sqlite";
    sqlite3* db = nullptr;
    std::string check;
    int tables = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            tables = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    EXPECT_EQ(check, "ok") << file;
    EXPECT_EQ(tables, 4) << file;
}

// A copy's run: its exit status and output.
struct CopyRun {
    std::optional<int> status;
    std::string output;
    // The ordinary and the misbehaving opening's longest turns in seconds,
    // as the copy said them; negative when it did not.
    std::pair<double, double> turns() const {
        const std::size_t at = output.rfind(kTurnsLine);
        std::pair<double, double> seconds{-1, -1};
        if (at != std::string::npos)
            std::sscanf(output.c_str() + at + std::strlen(kTurnsLine), "%lf %lf", &seconds.first, &seconds.second);
        return seconds;
    }
};

// Runs a copy on `folder` for `visit`.
CopyRun runCopy(const knot_test::TempDir& folder, const Row& row, const char* visit) {
    auto copy = knot_test::ChildProcess::start(
        "MisbehavingHelpersProgram.DISABLED_OpensTheParentsSection",
        {knot_test::kForkServerCopy, kFolderVariable + ("=" + folder.str()),
         kRowVariable + ("=" + std::string(row.name)), kVisitVariable + ("=" + std::string(visit))});
    CopyRun run;
    if (!copy.started()) return run;
    while (auto line = copy.readLine(3 * knot_test::kEventWait)) run.output += *line + "\n";
    run.status = copy.wait();
    return run;
}

}  // namespace

class MisbehavingHelpers : public ::testing::TestWithParam<Row> {};

TEST_P(MisbehavingHelpers, TheGameGoesOnAndKeepsItsMedia) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    const Row& row = GetParam();
    BackEnd backEnd;
    const knot_test::TempDir folder;
    app_test::bundleWithBackEnd(platform::Bundle::mainBundle()->bundlePath(), folder, backEnd.host());
    const CopyRun run = runCopy(folder, row, "misbehaving");
    std::printf("%s", run.output.c_str());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("misbehaved"), std::string::npos);
    expectWholeCache(folder.path() / "home");
    const std::map<std::string, int> asked = backEnd.requests();

    const CopyRun later = runCopy(folder, row, "later");
    EXPECT_EQ(later.status, 0) << later.output;
    EXPECT_NE(later.output.find("shown again"), std::string::npos) << later.output;
    expectWholeCache(folder.path() / "home");
    if (!fileAtFault(row.what)) {
        EXPECT_EQ(backEnd.requests(), asked) << "media downloaded again";
    }

    // The sanitizers' builds, many times slower, leave the turns uncompared.
    if (knot_test::kUnderSanitizer) return;
    const auto [ordinary, misbehaving] = run.turns();
    ASSERT_GE(ordinary, 0) << run.output;
    double usual = ordinary, worst = misbehaving;
    // A busy machine makes a turn late, never early: a pair over the bound
    // is made again, on a home of its own, and the row's earlier opening is
    // held to the ordinary one's later.
    if (worst > app_test::turnBound(usual)) {
        BackEnd again;
        const knot_test::TempDir otherFolder;
        app_test::bundleWithBackEnd(platform::Bundle::mainBundle()->bundlePath(), otherFolder, again.host());
        const CopyRun second = runCopy(otherFolder, row, "misbehaving");
        EXPECT_EQ(second.status, 0) << second.output;
        const auto [secondOrdinary, secondMisbehaving] = second.turns();
        if (secondOrdinary >= 0) {
            usual = std::max(usual, secondOrdinary);
            worst = std::min(worst, secondMisbehaving);
        }
    }
    RecordProperty("longest_turn_ms", static_cast<int>(worst * 1000));
    RecordProperty("ordinary_longest_turn_ms", static_cast<int>(usual * 1000));
    EXPECT_LE(worst, app_test::turnBound(usual))
        << "the main thread's longest turn while the helpers misbehaved took " << worst * 1000
        << " ms, in the ordinary opening " << usual * 1000 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Rows, MisbehavingHelpers, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace misbehaving_helpers_test_cpp
