// The game against a back end on 127.0.0.1 whose every text field is long,
// in every kind of writing: the applications' names and the promotions'
// titles, texts and descriptions ("ab中 " for 40,000 code points, Greek after
// Latin, 16,000 combining marks with no letter, ...). Headless, on frame
// time, the game launches, the parents section opens over it and then its
// More Apps page; every frame from the page's opening on takes at most
// 100 ms of the main thread's processor time more than in a launch with
// ordinary names (whose first frames of the page come near 100 ms
// themselves), and both runs end with status 0. (A tile's name laid out
// three times a draw, each time in time that grew with the square of its
// length, made the page's first frames take 17 seconds.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "parents/ZOLKMoreAppsViewController.h"
#include "parents/ZOLKParentViewController.h"
#include "platform/foundation/JSON.h"
#include "support/BuildPaths.h"
#include "support/LongTexts.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

namespace long_back_end_text_test_cpp {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// A long text of each kind of writing: "ab中 " for 40,000 code points, the
// others for 16,000.
std::vector<std::string> longTexts() {
    std::vector<std::string> out;
    for (const knot_test::Script& s : knot_test::longTextScripts())
        out.push_back(s.text(s.unit == "ab\u4e2d " ? 40'000 : 16'000));
    return out;
}

// The back end: every board entry's text fields are `texts`, one entry a
// text, for this application; the texts change between launches.
class LongTextServer {
public:
    explicit LongTextServer(std::string appID) : _appID(std::move(appID)) {
        server.http().Get(R"(/.*PromotionBoard.*)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            ++_boards;
            res.set_content(_promotionBoard, "application/json");
        });
        server.http().Get(R"(/.*MoreFunAppBoard.*)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            ++_boards;
            res.set_content(_appBoard, "application/json");
        });
        server.start();
    }
    // The server stops before the members its handlers read go.
    ~LongTextServer() { server.stop(); }

    int boards() const {
        std::lock_guard lock(_mutex);
        return _boards;
    }

    void serve(const std::vector<std::string>& texts) {
        const Value application =
            Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", _appID}};
        Value::Array promotions, apps;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string id = std::to_string(i);
            const std::string& t = texts[i];
            promotions.push_back(
                Value::Dictionary{{"objectId", "board-promo" + id},
                                  {"application", application},
                                  {"promotion", Value::Dictionary{{"objectId", "promo" + id},
                                                                  {"updatedAt", "2014-03-01T10:00:00.000Z"},
                                                                  {"active", true},
                                                                  {"title", t},
                                                                  {"featureText", t},
                                                                  {"description", t},
                                                                  {"featured", "true"},
                                                                  {"startDate", "2000-01-01"},
                                                                  {"endDate", "2999-12-31"},
                                                                  {"featureStartDate", "2000-01-01"},
                                                                  {"featureEndDate", "2999-12-31"},
                                                                  {"mediaType", "image"}}}});
            apps.push_back(
                Value::Dictionary{{"objectId", "board-app" + id},
                                  {"application", application},
                                  {"morefunapp", Value::Dictionary{{"objectId", "app" + id},
                                                                   {"updatedAt", "2014-03-01T10:00:00.000Z"},
                                                                   {"active", true},
                                                                   {"name", t},
                                                                   {"description", t},
                                                                   {"platForm", "universal"},
                                                                   {"ioas", "true"},
                                                                   {"outlink", "http://127.0.0.1:9/app" + id}}}});
        }
        std::lock_guard lock(_mutex);
        _promotionBoard = *platform::jsonWrite(Value::Dictionary{{"results", promotions}});
        _appBoard = *platform::jsonWrite(Value::Dictionary{{"results", apps}});
        _boards = 0;
    }

    knot_test::LoopbackServer server;

private:
    const std::string _appID;
    mutable std::mutex _mutex;
    std::string _promotionBoard, _appBoard;
    int _boards = 0;
};

// What the run saw: the frames from the More Apps page's opening on, each
// one's main-thread processor time.
struct PageRun {
    int status = -1;
    std::size_t names = 0;      // the applications the parents section listed
    bool pageShown = false;     // the More Apps page was presented
    std::vector<double> costs;  // seconds, a frame each
};

// Launches the game on `bundle`, its back end serving `texts`, and opens
// the More Apps page.
PageRun openMoreApps(const char* profile, const std::string& bundle, LongTextServer& backEnd,
                     const std::vector<std::string>& texts) {
    PageRun run;
    backEnd.serve(texts);
    enum class Step { WaitingForLists, ParentsAsked, PageAsked, PageShown } step = Step::WaitingForLists;
    // Frames the page is shown for once presented: its push and the tiles'
    // first draws.
    constexpr std::uint64_t kFramesShown = 90;
    std::uint64_t askedAt = 0, shownAt = 0;
    // A bound on the whole run; it ends when the page has been shown.
    const app_test::TimedLaunch launch =
        app_test::runTimedLaunch(profile, bundle, 60 * 60 * 3, [&](std::uint64_t frame, Shell& shell) {
            ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
            platform::ViewController* root = KnotterbeastAppDelegate::shared()->viewController();
            switch (step) {
                case Step::WaitingForLists:
                    if (lib->getAdsFinished() && lib->getMoreAppsFinished() && root) {
                        run.names = lib->moreAppList() ? lib->moreAppList()->size() : 0;
                        lib->showParentsSecionWithController(root);
                        step = Step::ParentsAsked;
                    }
                    break;
                case Step::ParentsAsked:
                    if (auto* parents = dynamic_cast<ZOLKParentViewController*>(root->presentedViewController())) {
                        parents->menuDidClickMoreFunApps();
                        step = Step::PageAsked;
                        askedAt = frame;
                    }
                    break;
                case Step::PageAsked:
                    if (auto* parents = dynamic_cast<ZOLKParentViewController*>(root->presentedViewController());
                        parents && dynamic_cast<ZOLKMoreAppsViewController*>(parents->presentedViewController())) {
                        run.pageShown = true;
                        shownAt = frame;
                        step = Step::PageShown;
                    }
                    break;
                case Step::PageShown:
                    if (frame >= shownAt + kFramesShown) shell.requestEnd();
                    break;
            }
        });
    run.status = launch.status;
    // The frames after the one that asked for the page.
    if (askedAt > 0 && askedAt < launch.costs.size())
        run.costs.assign(launch.costs.begin() + static_cast<std::ptrdiff_t>(askedAt), launch.costs.end());
    EXPECT_GE(backEnd.boards(), 2);
    return run;
}

// The page's frames on a phone and on a tablet: those of a launch whose back
// end's texts are long take at most 100 ms of the main thread's processor
// time more than those of an ordinary launch, whose first frames of the page
// come near 100 ms themselves (building the page and drawing its tiles).
class LongBackEndText : public ::testing::TestWithParam<const char*> {};

double worstOf(const PageRun& run) {
    return run.costs.empty() ? 0 : *std::max_element(run.costs.begin(), run.costs.end());
}

TEST_P(LongBackEndText, TheMoreAppsPageShowsLongTextsInEveryScriptInOrdinaryFrames) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    const fs::path generated = platform::Bundle::mainBundle()->bundlePath();
    LongTextServer backEnd(app_test::appIDOf(generated));
    const knot_test::TempDir dir;
    const std::string bundle =
        app_test::bundleWithBackEnd(generated, dir, "127.0.0.1:" + std::to_string(backEnd.server.port()));
    const std::vector<std::string> texts = longTexts();
    // The sanitizers' builds are many times slower: their frames are not
    // timed, and the ordinary launch is left out.
    const PageRun ordinary =
        knot_test::kUnderSanitizer
            ? PageRun{}
            : openMoreApps(GetParam(), bundle, backEnd, std::vector<std::string>(texts.size(), "Balloon Babies"));
    const PageRun run = openMoreApps(GetParam(), bundle, backEnd, texts);
    for (const PageRun* r : {&ordinary, &run}) {
        if (r == &ordinary && knot_test::kUnderSanitizer) continue;
        SCOPED_TRACE(r == &run ? "long texts" : "ordinary texts");
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->names, texts.size()) << "every application listed";
        EXPECT_TRUE(r->pageShown);
        EXPECT_FALSE(r->costs.empty());
    }
    if (knot_test::kUnderSanitizer) return;
    const double worst = worstOf(run), usual = worstOf(ordinary);
    RecordProperty("worst_frame_ms", std::to_string(static_cast<int>(worst * 1000)));
    RecordProperty("ordinary_worst_frame_ms", std::to_string(static_cast<int>(usual * 1000)));
    EXPECT_LE(worst, usual + 0.100) << "a frame of the More Apps page took " << worst * 1000
                                    << " ms of the main thread's processor time, against " << usual * 1000
                                    << " ms with ordinary texts";
}

// The sanitizers' builds open the page on the phone alone: the tablet runs
// the same text code on wider tiles.
std::vector<const char*> devices() {
    if (knot_test::kUnderSanitizer) return {"iphone-retina"};
    return {"iphone-retina", "ipad"};
}

INSTANTIATE_TEST_SUITE_P(Devices, LongBackEndText, ::testing::ValuesIn(devices()),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param == std::string("ipad") ? "tablet" : "phone");
                         });

}  // namespace

}  // namespace long_back_end_text_test_cpp
