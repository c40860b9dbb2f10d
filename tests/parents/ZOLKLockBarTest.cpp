// The lock bar: its layout per device, the tab that slides the panel down,
// holding the panel until the gauge is full (the delegate is told once),
// every way a hold can end early (nothing opens, one event for the partial
// hold), the empty parts of the bar that let touches through, the banner of a
// featured promotion, and pictures at the splash screen's place. The gauge's
// steps are called directly, or its timer runs on the run loop's frame clock
// turned at a chosen rate, so no test depends on the machine's speed, but for
// one that lets the real timer run on the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "golden/Golden.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKFeatureView.h"
#include "parents/ZOLKLockBar.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Window.h"
#include "support/parents/ParentsUITestSupport.h"

namespace zolk_lock_bar_test_cpp {

using platform::Point;
using platform::Rect;
using platform::Ref;

namespace {

class Opener : public ZOLKLockBarDelegate {
public:
    void lockBarDidPressEnough(ZOLKLockBar* bar) override {
        ++calls;
        panelShowingWhenTold = bar->progressVisible();
    }
    int calls = 0;
    bool panelShowingWhenTold = false;
};

// Puts the run loop's clock on frame time while it lives: the clock stands
// still but where the test sets it, so that a slow machine never makes a hold
// longer than the test meant it.
struct FrameClock {
    FrameClock() : start(platform::RunLoop::startFrameTime()) {}
    ~FrameClock() { platform::RunLoop::endFrameTime(); }
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;
    // Moves the clock to `seconds` after the start, then runs one turn of the
    // main loop (its performs and the timers due by then), as a frame would.
    void turnAt(double seconds) const {
        platform::RunLoop::setFrameTime(start + seconds);
        platform::RunLoop::main()->runOnce(0);
    }
    const double start;
};

// What the gauge reads after `steps` steps up from empty: the bar's own sums
// in single precision.
float filledBy(int steps) {
    float progress = 0;
    for (int i = 0; i < steps; ++i) progress = static_cast<float>(progress + ZOLKLockBar::kProgressStep);
    return progress;
}

// Takes what the bar lets through.
class Ground : public platform::View {
public:
    void touchesBegan(const platform::TouchSet&, platform::Event*) override { ++touches; }
    int touches = 0;
};

class ZOLKLockBarTest : public parents_ui_test::ParentsUITest {
protected:
    void TearDown() override {
        if (window) window->setHidden(true);
        window = nullptr;
        // A pending auto-hide keeps its bar alive; this test's bars go now,
        // so that they see no notification of a later test.
        for (auto& bar : bars) bar->cancelAutoHide();
        bars.clear();
        ParentsUITest::TearDown();
    }
    // The splash screen's place for the bar on this device.
    static double splashX() {
        if (GlobalFunctions::isIPAD()) return 550;
        return GlobalFunctions::is4InchScreen() ? 200 : 150;
    }
    Ref<ZOLKLockBar> makeBar() {
        Ref<ZOLKLockBar> bar = platform::make<ZOLKLockBar>([](ZOLKLockBar& b) {
            return b.initWithFrame({{splashX(), 40}, {10, 10}});
        });
        bar->setDelegate(&opener);
        bars.push_back(bar);
        return bar;
    }
    // A bar over a ground view in a shown, landscape window.
    Ref<ZOLKLockBar> barInWindow() {
        window = ui_test::makeWindow({{0, 0}, {1024, 768}});
        window->makeKeyAndVisible();
        ground = ui_test::makeView<Ground>({{0, 0}, {1024, 768}});
        window->addSubview(ground.get());
        Ref<ZOLKLockBar> bar = makeBar();
        window->addSubview(bar.get());
        return bar;
    }
    Point inWindow(platform::View* view, Point p) const { return view->convertPointToView(p, nullptr); }
    Point tabCentre(ZOLKLockBar* bar) const {
        return inWindow(bar->lockButton(), bar->lockButton()->bounds().center());
    }
    Point panelCentre(ZOLKLockBar* bar) const {
        return inWindow(bar->contentBgView(), bar->contentBgView()->bounds().center());
    }
    // Taps the tab and lets both slides finish.
    void openPanel(ZOLKLockBar* bar) {
        window->beginTouch(99, tabCentre(bar));
        window->endTouch(99, tabCentre(bar));
        play(1.2);
        ASSERT_TRUE(bar->progressVisible());
    }
    // Ticks until the gauge's timer stops; the number of ticks.
    static int tickUntilStopped(ZOLKLockBar* bar) {
        int ticks = 0;
        while (bar->progressTimer() && ticks < 500) {
            bar->updateProgress();
            ++ticks;
        }
        return ticks;
    }
    int count(const std::string& category) const {
        const auto all = tracker->categories();
        return static_cast<int>(std::count(all.begin(), all.end(), category));
    }

    Opener opener;
    Ref<platform::Window> window;
    Ref<Ground> ground;
    std::vector<Ref<ZOLKLockBar>> bars;
};

TEST_F(ZOLKLockBarTest, LayoutPerDevice) {
    struct Case {
        const char* profile;
        Rect bar, panel, gauge, label, tab;
        double fontSize;
    } cases[] = {
        {"ipad",
         {{550, 0}, {315, 160}},
         {{155, -160}, {160, 160}},
         {{20, 20}, {8, 90}},
         {{48, 10}, {107, 140}},
         {{165, -10}, {150, 80}},
         17},
        {"iphone-4inch",
         {{200, 0}, {225, 100}},
         {{105, -100}, {120, 100}},
         {{20, 20}, {4, 70}},
         {{44, 10}, {71, 80}},
         {{103, -10}, {122, 60}},
         13},
        {"iphone-retina",
         {{150, 0}, {215, 100}},
         {{95, -100}, {120, 100}},
         {{20, 20}, {4, 70}},
         {{44, 10}, {71, 80}},
         {{93, -10}, {122, 60}},
         13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ui_test::ProfileScope profile(c.profile);
        Ref<ZOLKLockBar> bar = makeBar();
        EXPECT_EQ(bar->frame(), c.bar);
        EXPECT_EQ(bar->contentBgView()->frame(), c.panel);
        EXPECT_EQ(bar->contentBgView()->alpha(), 0);
        EXPECT_EQ(bar->contentBgView()->style().cornerRadius, 10);
        EXPECT_EQ(bar->progressView()->frame(), c.gauge);
        EXPECT_TRUE(bar->progressView()->vertical());
        EXPECT_FALSE(bar->progressView()->outsideBorder());
        EXPECT_EQ(bar->progressView()->superview(), bar->contentBgView());
        EXPECT_EQ(bar->label()->frame(), c.label);
        EXPECT_EQ(bar->label()->text(), "Hold for Parents Section");
        EXPECT_EQ(bar->label()->font()->pointSize(), c.fontSize);
        EXPECT_EQ(bar->lockButton()->frame(), c.tab);
        EXPECT_EQ(bar->lockButton()->currentTitle(), "For Parents");
        EXPECT_EQ(bar->subviews().back().get(), bar->lockButton()) << "the tab lies above the panel";
        EXPECT_FALSE(bar->progressVisible());
        EXPECT_EQ(bar->progressTimer(), nullptr);
    }
}

TEST_F(ZOLKLockBarTest, TheTabSlidesThePanelDownOnceAndItHidesAgain) {
    Ref<ZOLKLockBar> bar = barInWindow();
    bar->progressView()->setProgress(0.4f);
    window->beginTouch(1, tabCentre(bar.get()));
    window->endTouch(1, tabCentre(bar.get()));
    EXPECT_EQ(tracker->categories(), (std::vector<std::string>{"Parents section taps"}));
    EXPECT_EQ(bar->progressView()->progress(), 0) << "opening starts from an empty gauge";
    play(0.5);
    EXPECT_EQ(bar->lockButton()->frame().minY(), -80);
    EXPECT_EQ(bar->contentBgView()->alpha(), 1);
    EXPECT_FALSE(bar->progressVisible());
    play(0.65);
    EXPECT_EQ(bar->contentBgView()->frame().minY(), -10);
    EXPECT_TRUE(bar->progressVisible());

    // A second tap while the panel shows (on the banner's place or the tab's
    // old one) does nothing.
    bar->showProgress();
    EXPECT_EQ(tracker->categories().size(), 1u);

    bar->hideProgress();
    play(0.5);
    EXPECT_EQ(bar->contentBgView()->frame().minY(), -160);
    EXPECT_EQ(bar->contentBgView()->alpha(), 0);
    play(0.65);
    EXPECT_EQ(bar->lockButton()->frame().minY(), -10);
    EXPECT_FALSE(bar->progressVisible());
}

TEST_F(ZOLKLockBarTest, HoldingUntilFullTellsTheDelegateOnceAfterClosing) {
    const FrameClock clock;  // the touches settle no step of their own
    Ref<ZOLKLockBar> bar = barInWindow();
    openPanel(bar.get());
    tracker->clear();
    window->beginTouch(1, panelCentre(bar.get()));
    EXPECT_TRUE(bar->shouldIncrease());
    ASSERT_NE(bar->progressTimer(), nullptr);
    EXPECT_NEAR(bar->progressTimer()->timeInterval(), 1.0 / 30, 1e-12);
    for (int i = 0; i < 50; ++i) bar->updateProgress();
    EXPECT_LT(bar->progressView()->progress(), 1.0f) << "50 steps of 0.02 in single precision fall short";
    EXPECT_EQ(opener.calls, 0);
    bar->updateProgress();
    EXPECT_EQ(bar->progressView()->progress(), 1.0f);
    EXPECT_EQ(opener.calls, 1);
    EXPECT_EQ(bar->progressTimer(), nullptr);
    play(1.2);
    EXPECT_FALSE(bar->progressVisible()) << "the panel closes first";
    window->endTouch(1, panelCentre(bar.get()));
    EXPECT_EQ(tickUntilStopped(bar.get()), 0);
    EXPECT_EQ(opener.calls, 1);
    EXPECT_EQ(count("Partial touch and hold"), 0);

    // Without a delegate a full gauge only stops its timer.
    bar->setDelegate(nullptr);
    openPanel(bar.get());
    window->beginTouch(2, panelCentre(bar.get()));
    EXPECT_EQ(tickUntilStopped(bar.get()), 51);
    play(1.2);
    EXPECT_TRUE(bar->progressVisible());
    window->endTouch(2, panelCentre(bar.get()));
}

TEST_F(ZOLKLockBarTest, TheRealTimerFillsTheGauge) {
    Ref<ZOLKLockBar> bar = barInWindow();
    openPanel(bar.get());
    window->beginTouch(1, panelCentre(bar.get()));
    EXPECT_TRUE(runMainUntil([&] { return opener.calls > 0; }));
    EXPECT_EQ(opener.calls, 1);
    window->endTouch(1, panelCentre(bar.get()));
}

// On a busy machine the run loop turns a few times a second, and a repeating
// timer fires once a turn. The gauge fills for the time the finger has been
// down all the same: a hold of 1.7 s opens the section at the first turn after
// it, at any rate, and a hold let go of earlier drains in the time it filled,
// with one event. Each rate holds twice: until the gauge is full, and for
// 1.01 s, let go between two turns.
TEST_F(ZOLKLockBarTest, TheGaugeFillsByTheTimeTheFingerIsDownAtAnyFrameRate) {
    const double fillTime = 51 * ZOLKLockBar::kTickInterval;
    const double early = 1.01;
    const int stepsByThen = 30;  // whole 1/30 s in 1.01 s
    Ref<ZOLKLockBar> bar = barInWindow();
    std::int64_t id = 1;
    for (const double rate : {4.0, 8.0, 10.0, 30.0, 60.0}) {
        SCOPED_TRACE(testing::Message() << rate << " turns a second");
        const double turn = 1 / rate;
        {
            opener.calls = 0;
            openPanel(bar.get());
            const FrameClock clock;
            window->beginTouch(id, panelCentre(bar.get()));
            int turns = 0;
            while (opener.calls == 0 && turns < 20 * rate) clock.turnAt(++turns * turn);
            EXPECT_EQ(opener.calls, 1);
            EXPECT_GE(turns * turn, fillTime - 1e-9) << "never before the gauge's whole time";
            EXPECT_LT(turns * turn, fillTime + turn + 1e-9) << "at the first turn after it";
            EXPECT_EQ(bar->progressView()->progress(), 1.0f);
            EXPECT_EQ(bar->progressTimer(), nullptr);
            clock.turnAt(++turns * turn);
            window->endTouch(id++, panelCentre(bar.get()));
            EXPECT_EQ(opener.calls, 1);
        }
        play(1.2);
        EXPECT_FALSE(bar->progressVisible()) << "the panel closed first";
        {
            openPanel(bar.get());
            tracker->clear();
            const FrameClock clock;
            window->beginTouch(id, panelCentre(bar.get()));
            int turns = 0;
            while ((turns + 1) * turn < early) clock.turnAt(++turns * turn);
            // Let go after the last turn, before the next: the steps due by
            // then are the hold's.
            platform::RunLoop::setFrameTime(clock.start + early);
            window->endTouch(id++, panelCentre(bar.get()));
            EXPECT_EQ(bar->progressView()->progress(), filledBy(stepsByThen));
            while (bar->progressTimer() && turns < 20 * rate) clock.turnAt(++turns * turn);
            EXPECT_EQ(bar->progressView()->progress(), 0);
            // 30 steps down and the crumb single precision leaves.
            EXPECT_GE(turns * turn, early + stepsByThen * ZOLKLockBar::kTickInterval - 1e-9);
            EXPECT_LT(turns * turn, early + (stepsByThen + 1) * ZOLKLockBar::kTickInterval + turn + 1e-9);
            EXPECT_EQ(opener.calls, 1);
            EXPECT_EQ(tracker->categories(), (std::vector<std::string>{"Partial touch and hold"}));
        }
        bar->hideProgress();
        play(1.2);
    }
}

TEST_F(ZOLKLockBarTest, AHoldThatEndsEarlyDrainsAndNeverOpens) {
    enum class End { Release, Cancel, SlideOff };
    struct Case {
        const char* name;
        End end;
    } cases[] = {{"released", End::Release}, {"cancelled", End::Cancel}, {"slid off the panel", End::SlideOff}};
    const FrameClock clock;  // the touches settle no step of their own
    Ref<ZOLKLockBar> bar = barInWindow();
    std::int64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openPanel(bar.get());
        tracker->clear();
        const Point centre = panelCentre(bar.get());
        window->beginTouch(id, centre);
        for (int i = 0; i < 25; ++i) bar->updateProgress();
        EXPECT_NEAR(bar->progressView()->progress(), 0.5, 1e-5);
        switch (c.end) {
            case End::Release: window->endTouch(id, centre); break;
            case End::Cancel: window->cancelTouch(id); break;
            case End::SlideOff:
                window->moveTouch(id, {centre.x, centre.y + 200});
                window->moveTouch(id, centre);  // coming back does not resume the hold
                break;
        }
        EXPECT_FALSE(bar->shouldIncrease());
        // At the rate it filled; single-precision steps leave a crumb for one
        // more tick.
        EXPECT_EQ(tickUntilStopped(bar.get()), 26);
        EXPECT_EQ(bar->progressView()->progress(), 0);
        EXPECT_EQ(opener.calls, 0);
        EXPECT_EQ(tracker->categories(), (std::vector<std::string>{"Partial touch and hold"}))
            << "one event for the whole drain";
        if (c.end == End::SlideOff) window->endTouch(id, centre);
        ++id;
        bar->hideProgress();
        play(1.2);
    }

    // A new touch while the gauge drains fills again from where it is.
    openPanel(bar.get());
    window->beginTouch(10, panelCentre(bar.get()));
    for (int i = 0; i < 20; ++i) bar->updateProgress();
    window->endTouch(10, panelCentre(bar.get()));
    for (int i = 0; i < 5; ++i) bar->updateProgress();
    window->beginTouch(11, panelCentre(bar.get()));
    EXPECT_EQ(tickUntilStopped(bar.get()), 36);
    EXPECT_EQ(opener.calls, 1);
    window->endTouch(11, panelCentre(bar.get()));
}

TEST_F(ZOLKLockBarTest, TheBarsEmptyPartsLetTouchesThrough) {
    Ref<ZOLKLockBar> bar = barInWindow();
    // Left of the panel, and where the panel is while it is up.
    const Point emptyLeft = inWindow(bar.get(), {40, 50});
    const Point panelPlace = inWindow(bar.get(), {250, 90});
    for (Point p : {emptyLeft, panelPlace}) {
        window->beginTouch(1, p);
        EXPECT_EQ(bar->progressTimer(), nullptr);
        EXPECT_FALSE(bar->shouldIncrease());
        window->endTouch(1, p);
    }
    EXPECT_EQ(ground->touches, 2);
    EXPECT_EQ(tickUntilStopped(bar.get()), 0);
    EXPECT_EQ(opener.calls, 0);

    // With the panel down, its empty left part still belongs to the game.
    openPanel(bar.get());
    window->beginTouch(2, emptyLeft);
    EXPECT_EQ(bar->progressTimer(), nullptr);
    window->endTouch(2, emptyLeft);
    EXPECT_EQ(ground->touches, 3);
}

TEST_F(ZOLKLockBarTest, AFeaturedPromotionPutsABannerThatOpensThePanel) {
    parents_ui_test::BannerServer server;
    Ref<ZOLKLockBar> bar = barInWindow();
    registerWith(server);
    ASSERT_TRUE(runMainUntil([&] { return bar->featureView() != nullptr; }));
    ZOLKFeatureView* banner = bar->featureView();
    EXPECT_EQ(banner->superview(), bar.get());
    EXPECT_EQ(banner->frame(), (Rect{{0, 5}, {150, 56}}));
    ASSERT_TRUE(runMainUntil([&] { return banner->imageview()->image() != nullptr; }));
    EXPECT_EQ(server.pictureRequests, 1);

    // The button over the banner opens the panel like the tab.
    tracker->clear();
    const Point onBanner = inWindow(banner, banner->bounds().center());
    window->beginTouch(1, onBanner);
    window->endTouch(1, onBanner);
    EXPECT_EQ(tracker->categories(), (std::vector<std::string>{"Parents section taps"}));
    play(1.2);
    EXPECT_TRUE(bar->progressVisible());
}

// The closed tab as the splash screen shows it: its whole title, dark on a
// nearly opaque tab that reads over any part of the game (4.5:1 at least,
// even over black).
TEST_F(ZOLKLockBarTest, TheClosedTabShowsItsWholeTitleReadably) {
    auto luminance = [](const platform::Color& c) {
        auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
    };
    for (const platform::Color behind : {platform::Color{0, 0, 0, 1}, platform::Color{1, 1, 1, 1}}) {
        const platform::Color f = ZOLKLockBar::kTabFillColor;
        const platform::Color tab{f.red * f.alpha + behind.red * (1 - f.alpha),
                                  f.green * f.alpha + behind.green * (1 - f.alpha),
                                  f.blue * f.alpha + behind.blue * (1 - f.alpha), 1};
        const double contrast = (luminance(tab) + 0.05) / (luminance(ZOLKLockBar::kTabTitleColor) + 0.05);
        EXPECT_GE(contrast, 4.5);
    }
    for (const char* profile : {"ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        ui_test::ProfileScope scope(profile);
        const double width = GlobalFunctions::isIPAD() ? 1024 : 480;
        auto root = ui_test::makeView({{0, 0}, {width, GlobalFunctions::isIPAD() ? 120.0 : 80.0}});
        root->setBackgroundColor(platform::Color{0.55, 0.78, 0.93, 1});
        Ref<ZOLKLockBar> bar = makeBar();
        root->addSubview(bar.get());
        root->layoutIfNeeded();
        // The title's box is as large as the title and lies inside the
        // tab's visible part (below the screen's top edge).
        platform::Button* tab = bar->lockButton();
        const Rect title = tab->titleRect();
        Ref<platform::Button> plain(platform::Button::buttonWithType(platform::Button::Type::Custom));
        plain->setFrame(tab->frame());
        plain->setTitle(tab->title(platform::ControlState::Normal), platform::ControlState::Normal);
        EXPECT_EQ(title.size, plain->titleRect().size);
        EXPECT_GE(title.minY(), -tab->frame().minY());
        EXPECT_LE(title.maxY(), tab->bounds().height());
        platform::Compositor compositor;
        EXPECT_TRUE(
            knot_test::matchesGolden(compositor.compose(root.get()), std::string("lock_bar_closed_") + profile));
    }
}

TEST_F(ZOLKLockBarTest, PicturesAtTheSplashScreensPlace) {
    struct State {
        const char* name;
        float progress;
    } states[] = {{"empty", 0}, {"half", 0.5f}, {"full", 1}};
    for (const char* profile : {"ipad", "iphone-retina"}) {
        ui_test::ProfileScope scope(profile);
        // The top of the landscape screen.
        const double width = GlobalFunctions::isIPAD() ? 1024 : 480;
        for (const State& s : states) {
            SCOPED_TRACE(std::string(profile) + " " + s.name);
            auto root = ui_test::makeView({{0, 0}, {width, GlobalFunctions::isIPAD() ? 200.0 : 120.0}});
            root->setBackgroundColor(platform::Color{0.55, 0.78, 0.93, 1});
            Ref<ZOLKLockBar> bar = makeBar();
            root->addSubview(bar.get());
            bar->showProgress();
            play(1.2);
            bar->progressView()->setProgressAnimationDuration(0);
            bar->progressView()->setProgress(s.progress);
            root->layoutIfNeeded();
            platform::Compositor compositor;
            EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()),
                                                 std::string("lock_bar_") + s.name + "_" + profile));
            bar->cancelAutoHide();
        }
    }
}

}  // namespace

}  // namespace zolk_lock_bar_test_cpp
