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
//
// A table of media from outside does the same with the page that shows
// them (More Apps tiles, the lock bar's banner, the carousel's pictures and
// movie): against a run whose back end lists ordinary media for the same
// page, measured in the same test, the longest turn of the main thread
// after the launch (the run loop's stall detector) is within turnBound of
// it and the peak memory at most 100 MB higher; a failure names what ran in
// the longest turn. A table of the parents cache's waits (another connection
// holding its write lock through a launch) ends the program with SIGTERM
// while the game waits: status 0 within an ordinary launch's stop and the
// waits the design spends at the end (stopBound), the longest turn after the
// launch within turnBound of an ordinary launch's, as the program's
// last line says it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKMoreAppsViewController.h"
#include "parents/ZOLKParentViewController.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "support/BuildPaths.h"
#include "support/LongTexts.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

extern char** environ;

namespace hostile_back_end_test_cpp {

namespace fs = std::filesystem;
using platform::Value;

namespace {

using app_test::stopBound;
using app_test::turnBound;

struct GameRun {
    int status = -1;         // exit status; -1 when it did not end in time
    std::uint64_t peak = 0;  // the program's peak resident memory, in bytes
    double endSeconds = 0;   // from the stop signal to the end
    std::string output;

    // The main thread's longest turn after the launch (the frames' and the
    // run loop's, where the cache's waits would show), as the program's last
    // line says it ("...the longest turn took 12.3 ms (what ran), of N
    // turns"): seconds, or a negative value when the line is missing.
    double longestTurn() const {
        const std::string mark = "after the launch, the longest turn took ";
        const std::size_t at = output.rfind(mark);
        return at == std::string::npos ? -1 : std::atof(output.c_str() + at + mark.size()) / 1000;
    }
    std::string longestTurnLine() const {
        const std::size_t at = output.rfind("knotterbeast: after the launch, the longest turn");
        return at == std::string::npos ? "(no line of the longest turn)"
                                       : output.substr(at, output.find('\n', at) - at);
    }
};

// Starts the program headless on `bundle` with a fresh home (or `homeDir`),
// ends it with SIGTERM once `done` holds (looked at as it runs, within the
// deadline), and reads its peak memory from the kernel's account of the
// ended child.
GameRun runGame(const std::string& bundle, const std::function<bool()>& done, const std::string& homeDir = "") {
    knot_test::TempDir ownHome, folder;
    const std::string home = homeDir.empty() ? ownHome.str() : homeDir;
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
        knot_test::appExecutablePath(), "--home", home, "--bundle", bundle, "--frames", "100000000"};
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

// The pictures a promotion names: its banners and its carousel media.
constexpr const char* kPromotionPictureKeys[] = {"iPadRetinaFeatureImage", "iPhoneFeatureImage", "iPadLandscapeH",
                                                 "iPadPortraitH",          "iPhoneLandscapeH",   "iPhonePortraitH"};
constexpr int kPromotionPictures = static_cast<int>(std::size(kPromotionPictureKeys));

// What the back end lists, and the bytes every media address serves.
struct Listing {
    std::size_t promotions = 0, applications = 0;
    std::string mediaType = "image";  // the promotions'
    std::string featured = "1";
    std::string media = hostileJPEG();
    std::string contentType = "image/jpeg";
};

struct HostileBackEnd {
    knot_test::LoopbackServer server;
    std::atomic<int> lists{0};
    std::atomic<int> pictures{0};
    // Of those, the promotions' (the applications' are under /m/s): asked
    // for only once the promotions' list has been read.
    std::atomic<int> promotionPictures{0};
    std::string promotions, applications;
    const Listing listing;

    explicit HostileBackEnd(std::size_t records) : HostileBackEnd(Listing{records, records}) {}
    explicit HostileBackEnd(Listing what) : listing(std::move(what)) {
        server.start();
        const std::string base = server.url("/m/");
        const Value app = Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", "x"}};
        Value::Array ads, apps;
        for (std::size_t i = 0; i < listing.promotions; ++i) {
            const std::string n = std::to_string(i);
            Value::Dictionary p{{"objectId", "p" + n},
                                {"active", true},
                                {"featured", listing.featured},
                                {"mediaType", listing.mediaType}};
            for (const char* key : kPromotionPictureKeys)
                p[key] = Value::Dictionary{{"url", base + n + key[1] + key[5]}};
            ads.push_back(Value::Dictionary{{"application", app}, {"promotion", p}});
        }
        for (std::size_t i = 0; i < listing.applications; ++i) {
            const std::string n = std::to_string(i);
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
            // Served from the row's own bytes, never copied into the reply: a
            // 64 MiB movie would otherwise count against the game's memory.
            const std::string& media = listing.media;
            res.set_content_provider(media.size(), listing.contentType,
                                     [&media](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         const std::size_t n = std::min(length, media.size() - offset);
                                         return sink.write(media.data() + offset, n);
                                     });
            if (req.path.rfind("/m/s", 0) != 0) ++promotionPictures;
            ++pictures;
        });
    }
    // The server stops before the members its handlers read go.
    ~HostileBackEnd() { server.stop(); }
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
    EXPECT_LE(hostile.pictures.load(), static_cast<int>(kPromotionPictures * ZOLKParentsSectionLib::kMaxAds +
                                                        ZOLKParentsSectionLib::kMaxMoreApps));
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
    EXPECT_NE(run.output.find("is not kept: it is a JPEG of 8192 x 8192 pixels, larger than a promotion page shows"),
              std::string::npos);
    // Each record of the bounded lists asks for its pictures at most once.
    EXPECT_LE(hostile.pictures.load(), static_cast<int>(kPromotionPictures * ZOLKParentsSectionLib::kMaxAds +
                                                        ZOLKParentsSectionLib::kMaxMoreApps));
    RecordProperty("hostile_peak_mb", std::to_string(run.peak >> 20));
    RecordProperty("hostile_end_after_stop_ms", std::to_string(static_cast<int>(run.endSeconds * 1000)));
    if (knot_test::kUnderSanitizer) return;
    RecordProperty("ordinary_peak_mb", std::to_string(ordinary.peak >> 20));
    EXPECT_LT(run.peak, ordinary.peak + (100ull << 20))
        << "peak " << (run.peak >> 20) << " MB against " << (ordinary.peak >> 20) << " MB in an ordinary run";
}

namespace {

// Media from outside, made here ------------------------------------------------

std::string bigEndian(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
    std::string crcd = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(crcd.data()), static_cast<uInt>(crcd.size()));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + crcd + bigEndian(static_cast<std::uint32_t>(crc));
}

// `rows` rows of `rowBytes` zeros, each after its filter byte, deflated.
std::string deflatedZeros(std::size_t rows, std::size_t rowBytes) {
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    std::string out, row(rowBytes + 1, '\0');
    char buffer[1 << 16];
    for (std::size_t r = 0; r <= rows; ++r) {
        const bool last = r == rows;
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A grey PNG of `side` x `side` pixels, all black, after `before` (chunks
// that come before its image data).
std::string greyPNG(std::uint32_t side, const std::string& before = "") {
    const std::string header = bigEndian(side) + bigEndian(side) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + before +
           pngChunk("IDAT", deflatedZeros(side, side)) + pngChunk("IEND", "");
}

// 8192 x 8192 pixels in some 65 KB: what a tile is not.
const std::string& hugePNG() {
    static const std::string& png = *new std::string(greyPNG(8192));
    return png;
}

// A 1 x 1 PNG after 1,000 compressed text chunks, each of which inflates
// to 4 MB.
const std::string& textChunksPNG() {
    static const std::string& png = *new std::string([] {
        const std::string text = pngChunk("zTXt", std::string("Comment\0\0", 9) + deflatedZeros(1, 4 << 20));
        std::string chunks;
        for (int i = 0; i < 1000; ++i) chunks += text;
        return greyPNG(1, chunks);
    }());
    return png;
}

// A 102-byte movie whose metadata key table declares 268,435,454 keys.
std::string hugeKeyTableMovie() {
    const auto box = [](const std::string& type, const std::string& body) {
        return bigEndian(static_cast<std::uint32_t>(8 + body.size())) + type + body;
    };
    const std::string ftyp = box("ftyp", "isom" + bigEndian(0x200) + "isom" + "mp41");
    const std::string hdlr = box("hdlr", std::string(8, '\0') + "mdta" + std::string(13, '\0'));
    const std::string keys = box("keys", std::string(4, '\0') + bigEndian(268'435'454) + bigEndian(9) + "mdta" + "k");
    return ftyp + box("moov", box("meta", std::string(4, '\0') + hdlr + keys));
}

// A raw grey movie of `frames` frames of `width` x `height`.
std::string rawMovie(int width, int height, int frames) {
    std::string movie =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1 Cmono\n";
    for (int i = 0; i < frames; ++i) movie += "FRAME\n" + std::string(static_cast<std::size_t>(width) * height, '\x10');
    return movie;
}

// One movie frame of 8192 x 8191 pixels: just under the media folder's
// largest file.
const std::string& hugeFrameMovie() {
    static const std::string& movie = *new std::string(rawMovie(8192, 8191, 1));
    return movie;
}

// The process's resident memory (VmRSS) or its high-water mark since the
// last resetPeakResident() (VmHWM), in bytes.
std::uint64_t residentKB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}
std::uint64_t residentBytes() { return residentKB("VmRSS:") << 10; }
std::uint64_t peakResidentBytes() { return residentKB("VmHWM:") << 10; }
// The kernel's high-water mark starts again from the present resident
// memory (false where it cannot).
bool resetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The pages of the game the media are shown on.
enum class Visit {
    Launch,         // the splash screen with its lock bar's banner
    ParentsScreen,  // the parents screen with its carousel
    MoreAppsTwice,  // the More Apps page, opened, closed and opened again
};

// The media are made when a row runs, not when the program lists its cases.
struct MediaRow {
    const char* name;
    Visit visit;
    Listing (*hostile)();
    Listing (*ordinary)();
};

Listing listing(std::size_t promotions, std::size_t applications, const std::string& mediaType,
                const std::string& featured, std::string media, const char* contentType) {
    Listing l;
    l.promotions = promotions;
    l.applications = applications;
    l.mediaType = mediaType;
    l.featured = featured;
    l.media = std::move(media);
    l.contentType = contentType;
    return l;
}

std::vector<MediaRow> mediaRows() {
    return {
        {"MoreAppsTilesOf8192PNG", Visit::MoreAppsTwice,
         [] { return listing(0, 6, "image", "0", hugePNG(), "image/png"); },
         [] { return listing(0, 6, "image", "0", greyPNG(64), "image/png"); }},
        {"PromotionsOfTextChunks", Visit::ParentsScreen,
         [] { return listing(3, 0, "image", "0", textChunksPNG(), "image/png"); },
         [] { return listing(3, 0, "image", "0", greyPNG(64), "image/png"); }},
        {"BannerOf8192PNG", Visit::Launch, [] { return listing(1, 0, "image", "1", hugePNG(), "image/png"); },
         [] { return listing(1, 0, "image", "1", greyPNG(64), "image/png"); }},
        {"CarouselMovieOfAHugeKeyTable", Visit::ParentsScreen,
         [] { return listing(1, 0, "video", "0", hugeKeyTableMovie(), "video/mp4"); },
         [] { return listing(1, 0, "video", "0", rawMovie(64, 48, 2), "video/x-yuv4mpeg"); }},
        {"CarouselMovieOfOneHugeFrame", Visit::ParentsScreen,
         [] { return listing(1, 0, "video", "0", hugeFrameMovie(), "video/x-yuv4mpeg"); },
         [] { return listing(1, 0, "video", "0", rawMovie(64, 48, 2), "video/x-yuv4mpeg"); }},
    };
}

// What a visit saw: the main thread's longest turn and what ran in it, and
// how far the process's resident memory rose above where it stood.
struct MediaRun {
    int status = -1;
    int visits = 0;  // times the row's page was shown
    platform::RunLoop::TurnRecord longest;
    std::uint64_t growth = 0;  // bytes
};

// Frames each showing of a measured visit lasts, and of the visit that
// only readies the process (below).
constexpr std::uint64_t kFramesShown = 120;
constexpr std::uint64_t kFramesReadying = 5;

// Launches the game in this process against `backEnd`, shows the row's
// page once its media were asked for (the More Apps page twice), and keeps
// each showing for `framesShown` frames.
MediaRun visit(Visit where, const std::string& bundle, HostileBackEnd& backEnd, const std::string& home = "",
               std::uint64_t framesShown = kFramesShown) {
    MediaRun run;
    enum class Step { WaitingForLists, ParentsAsked, PageAsked, Shown, Closing } step = Step::WaitingForLists;
    std::uint64_t shownAt = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    const bool canReset = resetPeakResident();
    const std::uint64_t before = residentBytes();
    platform::RunLoop::resetLongestMainTurn();
    const app_test::TimedLaunch launch = app_test::runTimedLaunch(
        "ipad", bundle, 60 * 60 * 60,
        [&](std::uint64_t frame, Shell& shell) {
            if (std::chrono::steady_clock::now() > deadline) return shell.requestEnd();
            ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
            platform::ViewController* root = KnotterbeastAppDelegate::shared()->viewController();
            auto* parents = root ? dynamic_cast<ZOLKParentViewController*>(root->presentedViewController()) : nullptr;
            const bool moreApps =
                parents && dynamic_cast<ZOLKMoreAppsViewController*>(parents->presentedViewController());
            switch (step) {
                case Step::WaitingForLists:
                    if (!lib->getAdsFinished() || !lib->getMoreAppsFinished() || !root) break;
                    if (where == Visit::Launch) {
                        if (backEnd.pictures == 0 && backEnd.lists > 0) break;
                        ++run.visits;
                        shownAt = frame;
                        step = Step::Shown;
                        break;
                    }
                    lib->showParentsSecionWithController(root);
                    step = Step::ParentsAsked;
                    break;
                case Step::ParentsAsked:
                    if (!parents) break;
                    if (where == Visit::MoreAppsTwice) {
                        parents->menuDidClickMoreFunApps();
                        step = Step::PageAsked;
                    } else if (backEnd.pictures > 0 || backEnd.lists == 0) {
                        ++run.visits;
                        shownAt = frame;
                        step = Step::Shown;
                    }
                    break;
                case Step::PageAsked:
                    if (!moreApps) break;
                    ++run.visits;
                    shownAt = frame;
                    step = Step::Shown;
                    break;
                case Step::Shown:
                    if (frame < shownAt + framesShown) break;
                    if (!parents && where == Visit::MoreAppsTwice) return shell.requestEnd();
                    if (where != Visit::MoreAppsTwice || run.visits >= 2) return shell.requestEnd();
                    parents->dismissViewControllerAnimated(false);
                    step = Step::Closing;
                    break;
                case Step::Closing:
                    if (moreApps || !parents) break;
                    parents->menuDidClickMoreFunApps();
                    step = Step::PageAsked;
                    break;
            }
        },
        home);
    run.status = launch.status;
    // The page's frames: the launch, a turn of its own, comes before them.
    run.longest = platform::RunLoop::longestMainTurnAfterLaunch();
    const std::uint64_t peak = canReset ? peakResidentBytes() : 0;
    run.growth = peak > before ? peak - before : 0;
    return run;
}

}  // namespace

// Each row's media against the same page with ordinary media: the page is
// shown, the game ends with status 0, and (in the normal build) its longest
// main-thread turn is at most half a second longer (or half again as long)
// and its memory rose at most 100 MB more. The sanitizers' builds show the hostile media only: what
// they cost is the normal build's to compare.
class HostileMedia : public ::testing::TestWithParam<MediaRow> {};

TEST_P(HostileMedia, ThePageKeepsItsFramesComing) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    const MediaRow& row = GetParam();
    const fs::path generated = platform::Bundle::mainBundle()->bundlePath();
    const knot_test::TempDir ordinaryDir, hostileDir;
    MediaRun ordinary;
    if (!knot_test::kUnderSanitizer) {
        HostileBackEnd backEnd(row.ordinary());
        const std::string bundle = app_test::bundleWithBackEnd(generated, ordinaryDir, backEnd.host());
        // The first launch pays for what the process sets up once (its
        // context, the page's programs and fonts): the page drawn a few
        // times is enough, and a busy machine gives a visit's frames little
        // time (a visit's 240 frames took 9 s of two cores).
        visit(row.visit, bundle, backEnd, "", kFramesReadying);
        ordinary = visit(row.visit, bundle, backEnd);
        EXPECT_EQ(ordinary.status, 0);
        EXPECT_GE(ordinary.visits, row.visit == Visit::MoreAppsTwice ? 2 : 1) << "with ordinary media";
    }
    HostileBackEnd backEnd(row.hostile());
    const std::string hostileBundle = app_test::bundleWithBackEnd(generated, hostileDir, backEnd.host());
    MediaRun run = visit(row.visit, hostileBundle, backEnd);
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(run.visits, row.visit == Visit::MoreAppsTwice ? 2 : 1);
    EXPECT_GT(backEnd.pictures.load(), 0);
    RecordProperty("longest_turn_ms", std::to_string(static_cast<int>(run.longest.seconds * 1000)));
    RecordProperty("longest_turn", run.longest.what);
    RecordProperty("memory_growth_mb", std::to_string(run.growth >> 20));
    std::printf("[ figures  ] %s: longest turn %.1f ms (%s); memory +%llu MB\n", row.name, run.longest.seconds * 1000,
                run.longest.what.c_str(), static_cast<unsigned long long>(run.growth >> 20));
    if (knot_test::kUnderSanitizer) return;
    std::printf("[ figures  ] ordinary media: longest turn %.1f ms (%s); memory +%llu MB\n",
                ordinary.longest.seconds * 1000, ordinary.longest.what.c_str(),
                static_cast<unsigned long long>(ordinary.growth >> 20));
    // A busy machine makes a turn late, never early: a pair over the bound
    // is made again, and the row's shorter turn is held to the ordinary's
    // longer one. A fault of the row's media is in both of its runs.
    if (run.longest.seconds > turnBound(ordinary.longest.seconds)) {
        HostileBackEnd plainAgain(row.ordinary());
        const knot_test::TempDir againDir;
        const MediaRun ordinaryAgain =
            visit(row.visit, app_test::bundleWithBackEnd(generated, againDir, plainAgain.host()), plainAgain);
        const MediaRun again = visit(row.visit, hostileBundle, backEnd);
        if (ordinaryAgain.longest.seconds > ordinary.longest.seconds) ordinary.longest = ordinaryAgain.longest;
        if (again.longest.seconds < run.longest.seconds) run.longest = again.longest;
        std::printf("[ figures  ] again: longest turn %.1f ms, ordinary %.1f ms\n", again.longest.seconds * 1000,
                    ordinaryAgain.longest.seconds * 1000);
    }
    EXPECT_LE(run.longest.seconds, turnBound(ordinary.longest.seconds))
        << "the main thread's longest turn took " << run.longest.seconds * 1000 << " ms: " << run.longest.what
        << "; with ordinary media " << ordinary.longest.seconds * 1000 << " ms: " << ordinary.longest.what;
    if (resetPeakResident()) {
        EXPECT_LE(run.growth, ordinary.growth + (100ull << 20))
            << "memory rose " << (run.growth >> 20) << " MB against " << (ordinary.growth >> 20)
            << " MB with ordinary media";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileMedia, ::testing::ValuesIn(mediaRows()),
                         [](const ::testing::TestParamInfo<MediaRow>& info) { return std::string(info.param.name); });

namespace {

// The parents cache's waits ------------------------------------------------------
//
// Each row readies the home before the launch (and the same home without
// its hostile part for the ordinary launch it is compared with), and may
// hold something for the launch's length (another connection, say). A row
// that visits the splash screen runs the program against an ordinary back
// end and stops it with SIGTERM once both lists were served and a picture
// asked for (the lists read and handed to the cache); a row that visits a
// page of the parents section shows it in this process, its back end
// online or, for a cache read back, answering nothing.

struct CacheWaitRow {
    const char* name;
    Visit visit;
    bool offline;
    // Readies `home` (made, empty); what it returns is held until the
    // launch has ended.
    std::function<std::shared_ptr<void>(const fs::path& home, bool hostile)> ready;
};

// The lists an ordinary back end serves.
Listing ordinaryLists() {
    Listing lists;
    lists.promotions = lists.applications = 8;
    lists.media = greyPNG(64);
    lists.contentType = "image/png";
    return lists;
}

// A cache the game wrote in `home` from an ordinary back end, in this
// process; its path.
fs::path filledCache(const fs::path& home) {
    HostileBackEnd backEnd(ordinaryLists());
    const knot_test::TempDir dir;
    const MediaRun filled =
        visit(Visit::Launch, app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, backEnd.host()), backEnd,
              home.string());
    EXPECT_EQ(filled.status, 0);
    const fs::path cache = home / "Library" / "Caches" / "ZOLKCacheData.sqlite";
    EXPECT_TRUE(fs::exists(cache));
    return cache;
}

// Another connection holds the write lock of the cache an earlier launch
// wrote, from before the launch to after its end, as a second launch or a
// backup tool would.
std::shared_ptr<void> holdWriteLock(const fs::path& home, bool hostile) {
    const fs::path cache = filledCache(home);
    if (!hostile) return nullptr;
    sqlite3* db = nullptr;
    if (sqlite3_open(cache.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open the cache file";
        return nullptr;
    }
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    return std::shared_ptr<void>(db, [](void* d) { sqlite3_close(static_cast<sqlite3*>(d)); });
}

// A cache the game wrote from an ordinary back end, whose every text field
// (but the records' ids) then became a long text of one kind of writing or
// another (16,000 code points of it, a record each), as a cache written
// before the back end's bounds, or by anything that can write the home, may
// hold.
std::shared_ptr<void> cacheWithFieldsPastBounds(const fs::path& home, bool hostile) {
    const fs::path cache = filledCache(home);
    if (!hostile) return nullptr;
    std::vector<std::string> texts;
    for (const knot_test::Script& script : knot_test::longTextScripts()) texts.push_back(script.text(16'000));
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(cache.c_str(), &db), SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> columns;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                       "WHERE m.type = 'table' AND p.name != 'objectId'",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    int changed = 0;
    for (const auto& [table, column] : columns) {
        const std::string sql = "UPDATE \"" + table + "\" SET \"" + column + "\" = ?1 WHERE typeof(\"" + column +
                                "\") = 'text' AND rowid % ?2 = ?3";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            sqlite3_stmt* update = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &update, nullptr) != SQLITE_OK) break;
            sqlite3_bind_text(update, 1, texts[i].c_str(), static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(texts.size()));
            sqlite3_bind_int64(update, 3, static_cast<sqlite3_int64>(i));
            if (sqlite3_step(update) == SQLITE_DONE) changed += sqlite3_changes(db);
            sqlite3_finalize(update);
        }
    }
    sqlite3_close(db);
    EXPECT_GT(changed, 0) << "the cache held no record to lengthen";
    return nullptr;
}

std::vector<CacheWaitRow> cacheWaitRows() {
    return {
        {"AnotherConnectionHoldsTheWriteLock", Visit::Launch, false, holdWriteLock},
        {"FieldsPastEveryBoundOpenedOffline", Visit::MoreAppsTwice, true, cacheWithFieldsPastBounds},
    };
}

}  // namespace

// The program against each row's wait, stopped with SIGTERM: status 0
// within stopBound of an ordinary launch's stop (an ordinary stop and the
// designed waits at the end, nothing more), and (in the normal build) its
// longest turn after the launch within turnBound of an ordinary
// launch's. A page's row: the page shown, and its longest turn within
// turnBound of the same page's with an ordinary cache.
class CacheWaits : public ::testing::TestWithParam<CacheWaitRow> {};

TEST_P(CacheWaits, AStopIsTakenWithinHalfASecondAndTheFramesKeepComing) {
    const CacheWaitRow& row = GetParam();
    if (row.visit != Visit::Launch) {
        if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
        knot_test::LoopbackServer silent;  // answers nothing it is asked
        silent.start();
        const std::string host = "127.0.0.1:" + std::to_string(silent.port());
        auto show = [&](bool hostile) {
            const knot_test::TempDir home, dir;
            const std::shared_ptr<void> held = row.ready(home.path(), hostile);
            HostileBackEnd backEnd(ordinaryLists());
            const std::string bundle =
                app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, row.offline ? host : backEnd.host());
            return visit(row.visit, bundle, backEnd, home.str());
        };
        MediaRun ordinary = knot_test::kUnderSanitizer ? MediaRun{} : show(false);
        MediaRun run = show(true);
        EXPECT_EQ(run.status, 0);
        EXPECT_GE(run.visits, 1);
        std::printf("[ figures  ] %s: longest turn %.1f ms (%s)\n", row.name, run.longest.seconds * 1000,
                    run.longest.what.c_str());
        RecordProperty("longest_turn_ms", std::to_string(static_cast<int>(run.longest.seconds * 1000)));
        if (knot_test::kUnderSanitizer) {
            silent.stop();
            return;
        }
        std::printf("[ figures  ] ordinary cache: longest turn %.1f ms (%s)\n", ordinary.longest.seconds * 1000,
                    ordinary.longest.what.c_str());
        // A pair over the bound is made again, the row's shorter turn held
        // to the ordinary's longer (as the media rows).
        if (run.longest.seconds > turnBound(ordinary.longest.seconds)) {
            const MediaRun ordinaryAgain = show(false);
            const MediaRun again = show(true);
            if (ordinaryAgain.longest.seconds > ordinary.longest.seconds) ordinary.longest = ordinaryAgain.longest;
            if (again.longest.seconds < run.longest.seconds) run.longest = again.longest;
        }
        silent.stop();
        EXPECT_LE(run.longest.seconds, turnBound(ordinary.longest.seconds))
            << "the main thread's longest turn took " << run.longest.seconds * 1000 << " ms: " << run.longest.what
            << "; with an ordinary cache " << ordinary.longest.seconds * 1000 << " ms: " << ordinary.longest.what;
        return;
    }
    const auto listsIn = [](HostileBackEnd& backEnd) {
        return [&backEnd] { return backEnd.lists >= 2 && backEnd.pictures > 0; };
    };
    // The same launch with an ordinary cache.
    const auto plain = [&] {
        HostileBackEnd backEnd(ordinaryLists());
        knot_test::TempDir dir, home;
        const std::shared_ptr<void> held = row.ready(home.path(), false);
        GameRun run = runGame(app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, backEnd.host()),
                              listsIn(backEnd), home.str());
        EXPECT_EQ(run.status, 0) << run.output;
        return run;
    };
    GameRun ordinary;
    if (!knot_test::kUnderSanitizer) ordinary = plain();
    // The row's launch on a home of its own, its wait held through it.
    const auto hostile = [&] {
        HostileBackEnd backEnd(ordinaryLists());
        knot_test::TempDir dir, home;
        const std::shared_ptr<void> held = row.ready(home.path(), true);
        GameRun run = runGame(app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, backEnd.host()),
                              listsIn(backEnd), home.str());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_GE(run.longestTurn(), 0) << run.output;
        std::printf("[ figures  ] %s: ended %.0f ms after SIGTERM; %s; peak %llu MB\n", row.name, run.endSeconds * 1000,
                    run.longestTurnLine().c_str(), static_cast<unsigned long long>(run.peak >> 20));
        return run;
    };
    GameRun run = hostile();
    if (knot_test::kUnderSanitizer) {
        EXPECT_LE(run.endSeconds, stopBound(0)) << run.longestTurnLine();
        return;
    }
    std::printf("[ figures  ] ordinary launch: ended %.0f ms after SIGTERM; %s\n", ordinary.endSeconds * 1000,
                ordinary.longestTurnLine().c_str());
    // A busy machine makes a run late, never early. A pair over a bound is
    // made again, and the row's earlier run is held to the ordinary's later
    // one: a fault of the design is in both of the row's, the machine's load
    // in either of each.
    if (run.endSeconds > stopBound(ordinary.endSeconds) || run.longestTurn() > turnBound(ordinary.longestTurn())) {
        const GameRun plainAgain = plain();
        const GameRun again = hostile();
        ordinary.endSeconds = std::max(ordinary.endSeconds, plainAgain.endSeconds);
        if (plainAgain.longestTurn() > ordinary.longestTurn()) ordinary.output = plainAgain.output;
        run.endSeconds = std::min(run.endSeconds, again.endSeconds);
        if (again.longestTurn() < run.longestTurn()) run.output = again.output;
    }
    RecordProperty("end_after_stop_ms", std::to_string(static_cast<int>(run.endSeconds * 1000)));
    RecordProperty("longest_turn_ms", std::to_string(static_cast<int>(run.longestTurn() * 1000)));
    // An ordinary launch's stop and the waits the design spends at the end,
    // nothing more (stopBound).
    EXPECT_LE(run.endSeconds, stopBound(ordinary.endSeconds))
        << "the program ended " << run.endSeconds * 1000 << " ms after SIGTERM (" << ordinary.endSeconds * 1000
        << " ms in an ordinary launch); " << run.longestTurnLine();
    EXPECT_LE(run.longestTurn(), turnBound(ordinary.longestTurn()))
        << run.longestTurnLine() << "; in an ordinary launch: " << ordinary.longestTurnLine();
}

INSTANTIATE_TEST_SUITE_P(Rows, CacheWaits, ::testing::ValuesIn(cacheWaitRows()),
                         [](const ::testing::TestParamInfo<CacheWaitRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace hostile_back_end_test_cpp
