// The program as a person starts it, against a back end on 127.0.0.1 whose
// lists are as long as a reply can carry (7,900 promotions and 7,900
// other applications) and whose every picture is a 150-byte JPEG declaring
// 8192 x 8192 pixels. The parents section keeps the first records of each
// list, refuses the pictures by their header, and the game plays on: it
// ends with status 0 when stopped, its peak memory within 100 MB of a run
// whose back end lists nothing (in the normal build), having asked for a
// bounded number of pictures. Launched in this process, the game's frames
// keep coming while the lists and pictures arrive: none takes more than
// 100 ms of the main thread's processor time more than the same frames of
// a launch whose back end lists nothing (in the normal build).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

extern char** environ;

namespace hostile_back_end_test_cpp {

namespace fs = std::filesystem;
using platform::Value;

namespace {

struct GameRun {
    int status = -1;         // exit status; -1 when it did not end in time
    std::uint64_t peak = 0;  // the program's peak resident memory, in bytes
    double endSeconds = 0;   // from the stop signal to the end
    std::string output;
};

// Starts the program headless on `bundle` with a fresh home, ends it with
// SIGTERM once `done` holds (looked at as it runs, within the deadline), and
// reads its peak memory from the kernel's account of the ended child.
GameRun runGame(const std::string& bundle, const std::function<bool()>& done) {
    knot_test::TempDir home, folder;
    const std::string log = folder.file("output.txt");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("KNOT_BUNDLE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    // One allocator arena in both runs: the peak then counts what the game
    // holds, not how the C library happened to spread freed blocks over the
    // arenas of the threads that parsed and checked.
    env.push_back("MALLOC_ARENA_MAX=1");
    std::vector<std::string> args = {
        knot_test::appExecutablePath(), "--home", home.str(), "--bundle", bundle, "--frames", "100000000"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    GameRun run;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    int status = 0;
    rusage usage{};
    bool ended = false;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            ended = true;  // before its time
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        const bool inTime = done();
        const auto stopped = std::chrono::steady_clock::now();
        kill(pid, inTime ? SIGTERM : SIGKILL);
        wait4(pid, &status, 0, &usage);
        run.endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        if (inTime) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

// A JPEG of 150 bytes whose frame header declares 8192 x 8192 pixels.
std::string hostileJPEG() {
    std::string b = "\xFF\xD8\xFF\xE0";
    b += std::string("\x00\x70", 2) + std::string(110, 'J');
    b += std::string("\xFF\xC0\x00\x0B\x08\x20\x00\x20\x00\x01\x01\x11\x00", 13);
    b += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\xFF\xD9", 12);
    b.resize(150, '\0');
    return b;
}

// Records of each list: as many as a reply of the back end can carry.
constexpr std::size_t kHostileRecords = 7'900;

struct HostileBackEnd {
    knot_test::LoopbackServer server;
    std::atomic<int> lists{0};
    std::atomic<int> pictures{0};
    // Of those, the promotions' (the applications' are under /m/s): asked
    // for only once the promotions' list has been read.
    std::atomic<int> promotionPictures{0};
    std::string promotions, applications;

    explicit HostileBackEnd(std::size_t records) {
        server.start();
        const std::string base = server.url("/m/");
        const Value app = Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", "x"}};
        Value::Array ads, apps;
        for (std::size_t i = 0; i < records; ++i) {
            const std::string n = std::to_string(i);
            Value::Dictionary p{{"objectId", "p" + n}, {"active", true}, {"featured", "1"}, {"mediaType", "image"}};
            for (const char* key : {"iPadRetinaFeatureImage", "iPhoneFeatureImage", "iPadLandscapeH", "iPadPortraitH",
                                    "iPhoneLandscapeH", "iPhonePortraitH"})
                p[key] = Value::Dictionary{{"url", base + n + key[1] + key[5]}};
            ads.push_back(Value::Dictionary{{"application", app}, {"promotion", p}});
            apps.push_back(Value::Dictionary{
                {"application", app},
                {"morefunapp", Value::Dictionary{{"objectId", "a" + n},
                                                 {"active", true},
                                                 {"name", "A" + n},
                                                 {"platForm", "universal"},
                                                 {"shortcut", Value::Dictionary{{"url", base + "s" + n}}}}}});
        }
        promotions = *platform::jsonWrite(Value::Dictionary{{"results", ads}}, platform::JSONWriting::Compact);
        applications = *platform::jsonWrite(Value::Dictionary{{"results", apps}}, platform::JSONWriting::Compact);
        server.http().Get(R"(/.*/PromotionBoard)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(promotions, "application/json");
            ++lists;
        });
        server.http().Get(R"(/.*/MoreFunAppBoard)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(applications, "application/json");
            ++lists;
        });
        server.http().Get(R"(/m/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            static const std::string picture = hostileJPEG();
            res.set_content(picture, "image/jpeg");
            if (req.path.rfind("/m/s", 0) != 0) ++promotionPictures;
            ++pictures;
        });
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

// The frames of an in-process launch, from the first until `arrived` has
// held for kFramesAfter frames (within a bound of the wall clock: a run
// whose back end never answers ends and fails), or until `frames` frames
// when given.
constexpr std::uint64_t kFramesAfter = 60;

app_test::TimedLaunch launchUntil(const std::string& bundle, const std::function<bool()>& arrived,
                                  std::uint64_t frames = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    std::uint64_t arrivedAt = 0;
    return app_test::runTimedLaunch("ipad", bundle, 60 * 60 * 60, [&](std::uint64_t frame, Shell& shell) {
        if (!arrivedAt && arrived()) arrivedAt = frame;
        const bool done = arrivedAt && frame >= arrivedAt + kFramesAfter && frame >= frames;
        if (done || std::chrono::steady_clock::now() > deadline) shell.requestEnd();
    });
}

double worstOf(const std::vector<double>& costs, std::size_t frames) {
    return costs.empty() ? 0 : *std::max_element(costs.begin(), costs.begin() + std::min(frames, costs.size()));
}

}  // namespace

// The launch's frames while the hostile lists and pictures arrive: each
// takes at most 100 ms of the main thread's processor time more than the
// worst of the same frames of a launch whose back end lists nothing.
TEST(HostileBackEnd, TheFramesKeepComingWhileTheListsAndPicturesArrive) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    const fs::path generated = platform::Bundle::mainBundle()->bundlePath();
    HostileBackEnd empty(0), hostile(kHostileRecords);
    const knot_test::TempDir emptyDir, hostileDir;
    const std::string emptyBundle = app_test::bundleWithBackEnd(generated, emptyDir, empty.host());
    const std::string hostileBundle = app_test::bundleWithBackEnd(generated, hostileDir, hostile.host());
    auto listsIn = [] {
        ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
        return lib->getAdsFinished() && lib->getMoreAppsFinished();
    };
    // A first launch, not timed, so that neither timed one pays for what
    // the process sets up once.
    if (!knot_test::kUnderSanitizer) {
        const app_test::TimedLaunch warm = launchUntil(emptyBundle, listsIn);
        EXPECT_EQ(warm.status, 0);
    }
    const app_test::TimedLaunch run = launchUntil(hostileBundle, [&] {
        return listsIn() && hostile.lists >= 2 &&
               hostile.pictures >= static_cast<int>(ZOLKParentsSectionLib::kMaxMoreApps) &&
               ZOLKBoardRecord::operationQueue()->operationCount() == 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(hostile.lists.load(), 2);
    EXPECT_GE(hostile.pictures.load(), static_cast<int>(ZOLKParentsSectionLib::kMaxMoreApps));
    EXPECT_LE(hostile.pictures.load(),
              static_cast<int>(6 * ZOLKParentsSectionLib::kMaxAds + ZOLKParentsSectionLib::kMaxMoreApps));
    // The sanitizers' builds are many times slower: their frames are not
    // timed, and the ordinary launch is left out.
    if (knot_test::kUnderSanitizer) return;
    const app_test::TimedLaunch ordinary = launchUntil(emptyBundle, listsIn, run.costs.size());
    EXPECT_EQ(ordinary.status, 0);
    ASSERT_GE(ordinary.costs.size(), run.costs.size());
    const double usual = worstOf(ordinary.costs, run.costs.size());
    RecordProperty("frames", std::to_string(run.costs.size()));
    const auto worst = std::max_element(run.costs.begin(), run.costs.end());
    if (worst != run.costs.end()) {
        RecordProperty("worst_frame", std::to_string(worst - run.costs.begin() + 1));
        RecordProperty("worst_frame_ms", std::to_string(static_cast<int>(*worst * 1000)));
    }
    RecordProperty("ordinary_worst_frame_ms", std::to_string(static_cast<int>(usual * 1000)));
    for (std::size_t i = 0; i < run.costs.size(); ++i)
        EXPECT_LE(run.costs[i], usual + 0.100) << "frame " << i + 1 << " took " << run.costs[i] * 1000
                                               << " ms of the main thread's processor time, against at most "
                                               << usual * 1000 << " ms in the same frames of an ordinary launch";
}

TEST(HostileBackEnd, LongListsAndHugePicturesLeaveTheGamePlaying) {
    // An ordinary run: a back end with nothing to list. (A sanitizer's
    // shadow memory multiplies what parsing the long lists takes for a
    // moment: the peaks are compared in the normal build, and the sanitizers'
    // builds leave the ordinary run out.)
    HostileBackEnd empty(0);
    knot_test::TempDir ordinaryDir;
    GameRun ordinary;
    if (!knot_test::kUnderSanitizer) {
        ordinary = runGame(app_test::bundleWithBackEnd(knot_test::testBundleDir(), ordinaryDir, empty.host()),
                           [&] { return empty.lists >= 2; });
        ASSERT_EQ(ordinary.status, 0) << ordinary.output;
    }

    HostileBackEnd hostile(kHostileRecords);
    ASSERT_LE(hostile.promotions.size(), ZOLKAPI::kMaxReplyBytes);
    ASSERT_LE(hostile.applications.size(), ZOLKAPI::kMaxReplyBytes);
    knot_test::TempDir dir;
    // Both lists served and read: pictures of the promotions and of the
    // first applications asked for (each list's records ask for theirs once
    // it is read).
    const GameRun run = runGame(app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, hostile.host()), [&] {
        return hostile.lists >= 2 && hostile.promotionPictures > 0 &&
               hostile.pictures - hostile.promotionPictures >= static_cast<int>(ZOLKParentsSectionLib::kMaxMoreApps);
    });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("the back end listed " + std::to_string(kHostileRecords) +
                              " promotions; the first 32 are kept"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("8192 x 8192 pixels, larger than a promotion shows; not kept"), std::string::npos);
    // Each record of the bounded lists asks for its pictures at most once.
    EXPECT_LE(hostile.pictures.load(),
              static_cast<int>(6 * ZOLKParentsSectionLib::kMaxAds + ZOLKParentsSectionLib::kMaxMoreApps));
    RecordProperty("hostile_peak_mb", std::to_string(run.peak >> 20));
    RecordProperty("hostile_end_after_stop_ms", std::to_string(static_cast<int>(run.endSeconds * 1000)));
    if (knot_test::kUnderSanitizer) return;
    RecordProperty("ordinary_peak_mb", std::to_string(ordinary.peak >> 20));
    EXPECT_LT(run.peak, ordinary.peak + (100ull << 20))
        << "peak " << (run.peak >> 20) << " MB against " << (ordinary.peak >> 20) << " MB in an ordinary run";
}

}  // namespace hostile_back_end_test_cpp
