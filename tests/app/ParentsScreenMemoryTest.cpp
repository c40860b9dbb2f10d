// The parents screen with a carousel of 32 promotions (pictures of 1024 x 768
// and, first, a movie), opened and closed 30 times in the game launched in
// this process, headless on frame time as a recorded run is, against a back
// end on 127.0.0.1. Each visit shows the first promotion's page, plays its
// movie to the end, and waits for the pictures of the pages beside it, so
// that each visit does the same work on a busy machine as on an idle one.
// Before each opening, once the last screen and its movie's decoder are
// gone, the process's resident memory is read: what the 30th opening finds
// is within kGrowthBound of the most that the 11th to the 20th found (the
// memory warms up over the first visits, and over more of them on a busy
// machine, where the pages' pictures come in other orders). The visits have six times
// kEventWait of the process's processor time: the same visits take about as
// much of it on a loaded machine as on a quiet one, whose clock they took
// 45-63 s of, but 361 s of the clock on two cores shared with other tests
// and busy loops. The case has three times that budget of the clock and a
// minute more (its CTest timeout, tests/app/CMakeLists.txt).
//
// The memory once grew from 203 MB to 533 MB over the 30 visits: a headless
// run let go of nothing its frames' pictures autoreleased (a font for each
// label drawn at the screen's scale) before the run's end; and, that
// mended, still from 204 MB to 307 MB, some megabytes every few visits: the
// C library's allocator kept the pictures' freed megabytes in the arenas of
// the threads that had made them, and each movie's threads filled another
// arena (Shell::setUpAllocator). Now 184 MB to some 230 MB, reached by the
// fourth visit on a quiet machine; with four runs at once beside six busy
// loops, 90 visits each, by the 6th to the 20th, and 230-235 MB at the 90th.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "game/KnotterbeastAppDelegate.h"
#include "parents/ZOLKAdsView.h"
#include "parents/ZOLKParentViewController.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/OutsideMovie.h"
#include "platform/widgets/ImageView.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

namespace parents_screen_memory_test_cpp {

using platform::Value;

namespace {

constexpr int kPromotions = 32, kMovies = 1, kVisits = 30, kFirstCompared = 10, kLastCompared = 20;
constexpr std::uint64_t kGrowthBound = std::uint64_t{12} << 20;

std::uint64_t residentBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
    return 0;
}

std::string bigEndian(std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return b;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    const std::string crcd = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(crcd.data()), static_cast<uInt>(crcd.size()));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + crcd + bigEndian(static_cast<std::uint32_t>(crc));
}

// A colour PNG of `w` x `h` pixels: a shade of its own, with gradients.
std::string picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    std::string rows;
    for (std::uint32_t y = 0; y < h; ++y) {
        rows.push_back('\0');
        for (std::uint32_t x = 0; x < w; ++x)
            rows += std::string{static_cast<char>(shade), static_cast<char>(x + y), static_cast<char>(y)};
    }
    uLongf n = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(n, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
              static_cast<uLong>(rows.size()), 6);
    packed.resize(n);
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           pngChunk("IHDR", bigEndian(w) + bigEndian(h) + std::string("\x08\x02\x00\x00\x00", 5)) +
           pngChunk("IDAT", packed) + pngChunk("IEND", "");
}

// A raw grey movie of `frames` frames of `width` x `height`, 25 a second.
std::string movie(int width, int height, int frames) {
    std::string bytes =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1 Cmono\n";
    for (int i = 0; i < frames; ++i)
        bytes += "FRAME\n" + std::string(static_cast<std::size_t>(width) * height, static_cast<char>(16 + 8 * i));
    return bytes;
}

// The back end: the promotions (the first kMovies movies, the others
// pictures), no other applications, and their media.
struct BackEnd {
    knot_test::LoopbackServer server;
    std::vector<std::string> pictures;
    std::string film = movie(64, 48, 10);
    std::string list;

    BackEnd() {
        server.start();
        for (int i = 0; i < kPromotions; ++i) pictures.push_back(picture(1024, 768, static_cast<std::uint8_t>(i * 7)));
        const std::string base = server.url("/m/");
        const Value app = Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", "x"}};
        Value::Array ads;
        for (int i = 0; i < kPromotions; ++i) {
            const std::string n = std::to_string(i);
            const bool film = i < kMovies;
            Value::Dictionary p{{"objectId", "p" + n},
                                {"active", true},
                                {"featured", "0"},
                                {"title", "Promotion " + n},
                                {"mediaType", film ? "video" : "image"}};
            for (const char* key : {"iPadRetinaFeatureImage", "iPhoneFeatureImage", "iPadLandscapeH", "iPadPortraitH",
                                    "iPhoneLandscapeH", "iPhonePortraitH", "iPhoneLandscapeWH", "iPhonePortraitWH"})
                p[key] = Value::Dictionary{{"url", base + n + "-" + key + (film ? ".y4m" : ".png")}};
            ads.push_back(Value::Dictionary{{"application", app}, {"promotion", p}});
        }
        list = *platform::jsonWrite(Value::Dictionary{{"results", ads}});
        server.http().Get(R"(/.*/PromotionBoard)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(list, "application/json");
        });
        server.http().Get(R"(/.*/MoreFunAppBoard)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results": []})", "application/json");
        });
        server.http().Get(R"(/m/(\d+)-.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t i = std::stoul(req.matches[1]);
            if (req.path.ends_with(".y4m"))
                res.set_content(film, "video/x-yuv4mpeg");
            else
                res.set_content(pictures[i % pictures.size()], "image/png");
        });
    }
    // The server stops first: a reply under way reads the members.
    ~BackEnd() { server.stop(); }
    BackEnd(const BackEnd&) = delete;
    BackEnd& operator=(const BackEnd&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

// The pages of the carousel near the page shown (the one before, it and the
// one after), which hold their media while they are near: whether each
// picture page among them shows its picture and each movie page holds its
// movie.
bool pagesNearTheViewLoaded(ZOLKAdsView* ads) {
    for (const platform::Ref<platform::View>& view : ads->scroll()->subviews()) {
        auto* page = dynamic_cast<ZOLKAdsItem*>(view.get());
        if (!page || std::abs(page->tag() - ZOLKAdsView::kFirstTag - ads->currentPage()) > 1) continue;
        if (dynamic_cast<ZOLKVideoItem*>(page) ? !page->holdsPixels() : !page->imageview()->image()) return false;
    }
    return true;
}

}  // namespace

TEST(ParentsScreenMemory, ThirtyVisitsOfAFullCarouselLeaveTheMemoryWhereTheTenthFoundIt) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    // Their allocators are their own, and keep what is freed for a while.
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "measures the C library's allocator";
    Shell::setUpAllocator();
    BackEnd backEnd;
    const knot_test::TempDir dir;
    const std::string bundle =
        app_test::bundleWithBackEnd(platform::Bundle::mainBundle()->bundlePath(), dir, backEnd.host());

    enum class Step { WaitingForLists, Opening, Loading, Playing, Closing } step = Step::WaitingForLists;
    std::vector<std::uint64_t> before;  // resident bytes before each opening
    platform::WeakRef<ZOLKParentViewController> last;
    const double budget = knot_test::cpuSeconds() + 6 * knot_test::kEventWait;
    const auto started = std::chrono::steady_clock::now();
    const double startedCpu = knot_test::cpuSeconds();
    const app_test::TimedLaunch launch =
        app_test::runTimedLaunch("ipad", bundle, 60 * 60 * 60, [&](std::uint64_t, Shell& shell) {
            if (knot_test::cpuSeconds() > budget) return shell.requestEnd();
            ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
            platform::ViewController* root = KnotterbeastAppDelegate::shared()->viewController();
            auto* screen = root ? dynamic_cast<ZOLKParentViewController*>(root->presentedViewController()) : nullptr;
            switch (step) {
                case Step::WaitingForLists:
                    if (!lib->getAdsFinished() || !root) break;
                    // A parent who answered the rating prompt "No, thanks".
                    platform::UserDefaults::standardUserDefaults()->setObject(Value(-1LL), kZOLKEnterTimesKey);
                    step = Step::Closing;
                    break;
                case Step::Opening:
                    if (!screen) break;
                    last = platform::WeakRef<ZOLKParentViewController>(screen);
                    step = Step::Loading;
                    break;
                case Step::Loading: {
                    ZOLKAdsView* ads = screen->adsView();
                    auto* film = dynamic_cast<ZOLKVideoItem*>(ads->currentItem());
                    if (!film || !pagesNearTheViewLoaded(ads)) break;
                    ads->pausePlay();
                    film->play();
                    step = Step::Playing;
                    break;
                }
                case Step::Playing: {
                    auto* film = dynamic_cast<ZOLKVideoItem*>(screen->adsView()->currentItem());
                    if (film && (film->isPlayingMovie() || film->isObserving())) break;
                    screen->menuDidClickBack();
                    step = Step::Closing;
                    break;
                }
                case Step::Closing:
                    // The screen, the textures of its pictures (let go of
                    // by the first frame without it) and its movie's
                    // decoder are gone.
                    if (screen || last.lock() || platform::OutsideMovieBudget::now().children > 0) break;
                    if (before.size() == kVisits) return shell.requestEnd();
                    before.push_back(residentBytes());
                    lib->showParentsSecionWithController(root);
                    step = Step::Opening;
                    break;
            }
        });
    EXPECT_EQ(launch.status, 0);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kVisits)) << "the visits did not all end in time";
    std::printf("%zu frames; ", launch.costs.size());
    std::printf(
        "%d visits of the parents screen in %.1f s (%.1f s of processor time); resident memory before the "
        "visits, MB:",
        kVisits, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        knot_test::cpuSeconds() - startedCpu);
    for (std::uint64_t bytes : before) std::printf(" %.0f", static_cast<double>(bytes) / (1 << 20));
    std::printf("\n");
    const std::uint64_t middle = *std::max_element(before.begin() + kFirstCompared, before.begin() + kLastCompared),
                        lastVisit = before.back();
    EXPECT_LE(lastVisit, middle + kGrowthBound)
        << "the memory grew by " << (static_cast<double>(lastVisit) - static_cast<double>(middle)) / (1 << 20)
        << " MB from the most of the " << kFirstCompared + 1 << "th to the " << kLastCompared << "th visit to the "
        << kVisits << "th";
}

}  // namespace parents_screen_memory_test_cpp
