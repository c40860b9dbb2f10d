// The parents section's Information page in the game, while the fork server
// that makes every bounded child stands still (stopped, as a debugger or a
// starved machine leaves it): the game is launched in a copy of this program
// that starts a fork server of its own before main, as the program does
// first thing (support/platform/HeldForkServer.h), and ends its run on
// SIGTERM, as the program does.
//
// The copy opens the page three times. First with the server running: an
// ordinary opening, whose longest main-thread turn is the measure. Then
// with the server stopped: every frame of the page (60, or as many as turn
// in half the layout's deadline) shows its loading indicator and no page,
// once the server goes on the page shows, and the longest turn from the
// opening to the page shown stays within app_test::turnBound of the
// ordinary opening's (half a second more: a busy machine moves a turn by
// hundreds of milliseconds, a wait for the stopped server would be seconds).
// Then stopped again, the page waiting for its layout: this test sends
// SIGTERM, and the copy ends within half a second (or a quarter
// of a second past a copy ended the same way with its page shown, on a
// machine so busy that that one took longer), its run ended as the
// program's is (the defaults saved) and its own checks passed.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "parents/ZOLKInfoViewController.h"
#include "parents/ZOLKParentViewController.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/widgets/HTMLDocument.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"
#include "support/platform/HeldForkServer.h"

namespace information_page_test_cpp {

namespace fs = std::filesystem;

namespace {

// The folder the copy keeps its home and bundle in: the test's, so that the
// copy's end is the program's alone.
constexpr const char* kFolderVariable = "KNOT_TEST_INFORMATION_FOLDER";
// "held": the server stopped as above; "ordinary": the page opened once, the
// server running, and the run ended the same way once it shows.
constexpr const char* kOpeningVariable = "KNOT_TEST_INFORMATION_OPENING";
// A default set just before the last opening, and saved only by the run's
// end: the copy's state saved.
constexpr const char* kMarkerKey = "InformationPageTest.marker";
// What the copy says when the test is to send its signal.
constexpr const char* kReadyLine = "information page: ready for the stop signal";
// Frames an opening is looked at: fewer in the sanitizers' builds, whose
// frames take many times as long and whose turns are not compared.
constexpr std::uint64_t kFramesShown = knot_test::kUnderSanitizer ? 10 : 30;
constexpr std::uint64_t kFramesHeld = knot_test::kUnderSanitizer ? 20 : 60;
// The fewest of them a machine too busy to turn them all within half the
// layout's deadline turns (see Step::Held).
constexpr std::uint64_t kFewestFramesHeld = 5;
// How long a copy's run may go before it ends itself, the opening unseen.
constexpr double kCopySeconds = 3 * knot_test::kEventWait;

// The back end lists nothing.
struct EmptyBackEnd {
    knot_test::LoopbackServer server;
    EmptyBackEnd() {
        server.http().Get(R"(/.*/(PromotionBoard|MoreFunAppBoard))",
                          [](const httplib::Request&, httplib::Response& res) {
                              res.set_content(R"({"results": []})", "application/json");
                          });
        server.start();
    }
    // Stopped by its owner, as every test server is (LoopbackServer.h).
    ~EmptyBackEnd() { server.stop(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

std::size_t waitLines(const platform::LogCapture& log) {
    std::size_t n = 0;
    for (const std::string& line : log.lines())
        n += line.find("the main thread waits for another process") != std::string::npos;
    return n;
}

}  // namespace

TEST(InformationPageProgram, DISABLED_OpensWhileTheForkServerStandsStill) {
    ASSERT_TRUE(knot_test::copyHasForkServer()) << "run by InformationPageProgram.OpensWithTheForkServerStopped...";
    ASSERT_TRUE(knot_test::useGeneratedBundle());
    const char* folder = std::getenv(kFolderVariable);
    const char* opening = std::getenv(kOpeningVariable);
    ASSERT_TRUE(folder && opening);
    const std::string home = (fs::path(folder) / "home").string();
    const bool ordinaryOnly = std::string(opening) == "ordinary";
    Shell::endRunOnStopSignals();
    EmptyBackEnd backEnd;
    const std::string bundle =
        app_test::bundleWithBackEnd(platform::Bundle::mainBundle()->bundlePath(), folder, backEnd.host());

    enum class Step { Launching, ParentsAsked, Ordinary, ClosingOrdinary, Held, Resumed, ClosingHeld, Pending };
    Step step = Step::Launching;
    std::uint64_t since = 0;  // the frame the step began at
    std::optional<knot_test::HeldForkServer> held;
    platform::RunLoop::TurnRecord ordinary, stopped;
    std::uint64_t framesHeld = 0, framesShowingIndicator = 0;
    std::chrono::steady_clock::time_point heldAt;
    double heldSeconds = 0;
    bool shownOnceResumed = false;
    std::uint64_t shownAt = 0;
    bool said = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCopySeconds);
    platform::LogCapture log;

    const app_test::TimedLaunch launch = app_test::runTimedLaunch(
        "ipad", bundle, 60 * 60 * 60,
        [&](std::uint64_t frame, Shell& shell) {
            if (std::chrono::steady_clock::now() > deadline) return shell.requestEnd();
            ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
            platform::ViewController* root = KnotterbeastAppDelegate::shared()->viewController();
            auto* parents = root ? dynamic_cast<ZOLKParentViewController*>(root->presentedViewController()) : nullptr;
            auto* info = parents ? dynamic_cast<ZOLKInfoViewController*>(parents->presentedViewController()) : nullptr;
            platform::WebView* web = info ? info->theWebView() : nullptr;
            auto open = [&](Step next) {
                platform::RunLoop::resetLongestMainTurn();
                parents->menuDidClickInfo();
                step = next;
                since = frame;
            };
            switch (step) {
                case Step::Launching:
                    if (!root || !lib->getAdsFinished() || !lib->getMoreAppsFinished()) break;
                    lib->showParentsSecionWithController(root);
                    step = Step::ParentsAsked;
                    since = frame;
                    break;
                case Step::ParentsAsked:
                    // Its opening's animations over.
                    if (parents && frame >= since + kFramesShown) open(ordinaryOnly ? Step::Pending : Step::Ordinary);
                    break;
                case Step::Ordinary:
                    // As many frames as the opening below takes at least.
                    if (!web || !web->document() || frame < since + kFramesHeld + kFramesShown) break;
                    ordinary = platform::RunLoop::longestMainTurn();
                    info->backAction();
                    step = Step::ClosingOrdinary;
                    break;
                case Step::ClosingOrdinary:
                    if (info) break;
                    held.emplace();
                    if (!held->isHeld()) return shell.requestEnd();
                    open(Step::Held);
                    heldAt = std::chrono::steady_clock::now();
                    break;
                case Step::Held:
                    ++framesHeld;
                    if (web && web->isLayingOut() && !web->document() && !web->loadingIndicator()->isHidden())
                        ++framesShowingIndicator;
                    // Held for kFramesHeld frames, or for half the layout's
                    // deadline on a machine whose frames are slower: past
                    // the deadline the layout ends as one that could not
                    // run, and the page asks again after a wait without
                    // its indicator.
                    if (frame < since + kFramesHeld &&
                        std::chrono::steady_clock::now() - heldAt < platform::HTMLDocument::layoutDeadline() / 2)
                        break;
                    heldSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - heldAt).count();
                    held->resume();
                    step = Step::Resumed;
                    break;
                case Step::Resumed:
                    // The page shown, its first drawing taken in as the
                    // ordinary opening's was.
                    if (!web || !web->document()) break;
                    if (!shownAt) {
                        shownAt = frame;
                        shownOnceResumed = web->loadingIndicator()->isHidden();
                    }
                    if (frame < shownAt + kFramesShown) break;
                    stopped = platform::RunLoop::longestMainTurn();
                    info->backAction();
                    step = Step::ClosingHeld;
                    break;
                case Step::ClosingHeld:
                    if (info) break;
                    platform::UserDefaults::standardUserDefaults()->setObject(platform::Value("saved"), kMarkerKey);
                    held.emplace();
                    if (!held->isHeld()) return shell.requestEnd();
                    open(Step::Pending);
                    break;
                case Step::Pending:
                    // Said once, when the page shows that it waits for its
                    // layout (or, opened ordinarily, shows); the run goes on
                    // until the stop signal ends it.
                    if (said || frame < since + kFramesShown || !web) break;
                    if (ordinaryOnly ? web->document() != nullptr
                                     : web->isLayingOut() && !web->loadingIndicator()->isHidden()) {
                        if (ordinaryOnly)
                            platform::UserDefaults::standardUserDefaults()->setObject(platform::Value("saved"),
                                                                                      kMarkerKey);
                        std::printf("%s\n", kReadyLine);
                        std::fflush(stdout);
                        said = true;
                    }
                    break;
            }
        },
        home);

    EXPECT_EQ(launch.status, 0);
    EXPECT_EQ(Shell::stopSignal(), SIGTERM) << "the run ended otherwise than by the test's signal";
    ASSERT_EQ(step, Step::Pending);
    EXPECT_TRUE(said);
    EXPECT_EQ(waitLines(log), 0u) << "the main thread waited for a child";
    if (ordinaryOnly) return;
    EXPECT_EQ(framesShowingIndicator, framesHeld) << "frames of the stopped server's opening that showed no page "
                                                     "and the turning indicator";
    EXPECT_GE(framesHeld, kFewestFramesHeld) << "frames turned while the server stood stopped";
    EXPECT_TRUE(shownOnceResumed);
    std::printf("[ figures  ] ordinary opening: longest turn %.1f ms (%s)\n", ordinary.seconds * 1000,
                ordinary.what.c_str());
    std::printf("[ figures  ] with the fork server stopped: longest turn %.1f ms (%s); %llu frames held in %.1f s\n",
                stopped.seconds * 1000, stopped.what.c_str(), static_cast<unsigned long long>(framesHeld), heldSeconds);
    if (knot_test::kUnderSanitizer) return;
    EXPECT_LE(stopped.seconds, app_test::turnBound(ordinary.seconds))
        << "the main thread's longest turn took " << stopped.seconds * 1000 << " ms: " << stopped.what
        << "; in an ordinary opening " << ordinary.seconds * 1000 << " ms: " << ordinary.what;
}

namespace {

// A copy that opened the page as `opening` says and was ended with SIGTERM.
struct EndedCopy {
    std::optional<int> status;
    double seconds = 0;  // from the signal to the copy's end
    bool saved = false;  // the default set before the signal is in its file
    std::string output;
};

EndedCopy endCopy(const char* opening) {
    EndedCopy ended;
    const knot_test::TempDir folder;
    auto copy = knot_test::ChildProcess::start("InformationPageProgram.DISABLED_OpensWhileTheForkServerStandsStill",
                                               {knot_test::kForkServerCopy, kFolderVariable + ("=" + folder.str()),
                                                kOpeningVariable + ("=" + std::string(opening))});
    if (!copy.started()) return ended;
    bool ready = false;
    // The copy ends its run by itself at its own deadline; until then each
    // line may be long in coming: on two cores shared with other tests and
    // busy loops, the copy under ThreadSanitizer took more than kEventWait
    // to open the page.
    while (auto line = copy.readLine(kCopySeconds)) {
        ended.output += *line + "\n";
        if ((ready = *line == kReadyLine)) break;
    }
    if (!ready) return ended;
    const auto sent = std::chrono::steady_clock::now();
    if (!copy.signal(SIGTERM)) return ended;
    ended.status = copy.wait();
    ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    while (auto line = copy.readLine(1)) ended.output += *line + "\n";
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(folder.path() / "home" / "Library" / "Preferences", error)) {
        const std::optional<platform::Value> defaults = platform::propertyListFromFile(entry.path().string());
        ended.saved = ended.saved || (defaults && (*defaults)[kMarkerKey].string() == "saved");
    }
    return ended;
}

}  // namespace

TEST(InformationPageProgram, OpensWithTheForkServerStoppedAndEndsAtOnceOnSIGTERM) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    // The sanitizers' builds, many times slower, leave the ordinary copy
    // out: what the end costs is the normal build's to compare.
    EndedCopy ordinary;
    if (!knot_test::kUnderSanitizer) {
        ordinary = endCopy("ordinary");
        ASSERT_EQ(ordinary.status, 0) << ordinary.output;
        EXPECT_TRUE(ordinary.saved);
    }
    const EndedCopy held = endCopy("held");
    EXPECT_EQ(held.status, 0) << held.output;
    EXPECT_TRUE(held.saved) << "the defaults set before the stop were not saved";
    std::printf("%s[ figures  ] ended %.0f ms after SIGTERM with the layout pending (%.0f ms with the page shown)\n",
                held.output.c_str(), held.seconds * 1000, ordinary.seconds * 1000);
    RecordProperty("end_after_stop_ms", std::to_string(static_cast<int>(held.seconds * 1000)));
    RecordProperty("ordinary_end_after_stop_ms", std::to_string(static_cast<int>(ordinary.seconds * 1000)));
    const double bound =
        knot_test::kUnderSanitizer ? 0.5 * knot_test::kSanitizerSlowdown : std::max(0.5, ordinary.seconds + 0.25);
    EXPECT_LE(held.seconds, bound) << "the copy ended " << held.seconds * 1000
                                   << " ms after SIGTERM with the layout pending, and " << ordinary.seconds * 1000
                                   << " ms with its page shown";
}

}  // namespace information_page_test_cpp
