// The parents screen in the program's window, over the game's GL view: the
// lock bar opens it, every menu row does what it should (addresses reach the
// address opener, events the analytics store), the rating prompt comes every
// third entry until answered, the information page opens and closes, leaving
// reports the taps and tells the library's delegate; everything opens and
// closes with the back end down and an empty cache; and its pictures.
#include "parents/ZOLKParentViewController.h"

#include <gtest/gtest.h>

#include "ParentsScreenTestSupport.h"
#include "golden/Golden.h"
#include "knot2d/KNDirector.h"
#include "knot2d/device/KNGLView.h"
#include "parents/ZOLKFeatureView.h"
#include "parents/ZOLKInfoViewController.h"
#include "parents/ZOLKLockBar.h"
#include "parents/ZOLKMoreAppsViewController.h"
#include "platform/ui/Compositor.h"
#include "platform/widgets/Mail.h"
#include "platform/widgets/WebView.h"

namespace zolk_parent_view_controller_test_cpp {

using parents_screen_test::Promotion;
using platform::Ref;

namespace {

// Plays the splash screen's part: the lock bar's delegate opens the
// section; the library's delegate hears that it closed.
class Splash : public ZOLKLockBarDelegate, public ZOLKParentsSectionDelegate {
public:
    explicit Splash(platform::ViewController* root) : _root(root) {}
    void lockBarDidPressEnough(ZOLKLockBar*) override {
        auto* lib = ZOLKParentsSectionLib::sharedInstance();
        lib->trackCategory("Touches and holds to open Parents Section", std::nullopt, std::nullopt, 1);
        lib->showParentsSecionWithController(_root);
    }
    bool implementsParentsSectionDidDismiss() const override { return true; }
    void parentsSectionDidDismiss() override { ++dismissed; }
    int dismissed = 0;

private:
    platform::ViewController* _root;
};

class ZOLKParentViewControllerTest : public parents_screen_test::ParentsScreenTest {
protected:
    void TearDown() override {
        if (splash) ZOLKParentsSectionLib::sharedInstance()->setDelegate(nullptr);
        if (bar) {
            bar->cancelAutoHide();
            bar->removeFromSuperview();
        }
        bar = nullptr;
        ParentsScreenTest::TearDown();
    }
    ZOLKParentViewController* screen() const {
        return dynamic_cast<ZOLKParentViewController*>(root()->presentedViewController());
    }
    // Opens the screen as the lock bar's delegate does, and lets it slide in.
    ZOLKParentViewController* open() {
        ZOLKParentsSectionLib::sharedInstance()->showParentsSecionWithController(root());
        play(0.4);
        return screen();
    }
    void tapRow(int row) {
        platform::TableViewCell* cell = screen()->menu()->menuTable()->cellForRow({0, row});
        ASSERT_NE(cell, nullptr);
        tap(cell);
    }
    void tapBack() {
        ZOLKMenu* menu = screen()->menu();
        tap(menu->menuTable(), platform::Point{menu->bounds().width() / 2, menu->heightForHeader() / 2});
    }
    // The button of the shown action sheet titled `title`.
    void chooseInSheet(const std::string& title) {
        platform::ActionSheet* sheet = screen()->shownSheet();
        ASSERT_NE(sheet, nullptr);
        platform::Window::layoutVisibleWindows();
        for (int i = 0; i < sheet->numberOfButtons(); ++i)
            if (sheet->buttonAtIndex(i)->currentTitle() == title) {
                tap(sheet->buttonAtIndex(i));
                return;
            }
        FAIL() << "no button " << title;
    }
    void chooseInAlert(platform::AlertView* alert, int index) {
        ASSERT_NE(alert, nullptr);
        platform::Window::layoutVisibleWindows();
        tap(alert->buttonAtIndex(index));
    }
    static std::int64_t enterTimes() {
        return platform::UserDefaults::standardUserDefaults()->integerForKey(kZOLKEnterTimesKey);
    }
    // Stops the carousel's advance (its timer keeps the machine's time, which
    // a slow run lets pass) and shows the first promotion.
    static void showFirstPromotion(ZOLKParentViewController* shown) {
        ZOLKAdsView* ads = shown->adsView();
        ads->pausePlay();
        ads->scroll()->setContentOffset({ads->scroll()->bounds().width(), 0});
        play(0.05);
    }
    // Leaves the screen through its back row and lets it slide out.
    void leave() {
        tapBack();
        play(0.4);
    }

    std::unique_ptr<Splash> splash;
    Ref<ZOLKLockBar> bar;
};

TEST_F(ZOLKParentViewControllerTest, TheLockBarOpensTheScreenOverTheGameAndLeavingReturnsToIt) {
    parents_screen_test::Backend backend;
    backend.promotions = {{.id = "a1", .title = "Balloons"}, {.id = "b2", .title = "Boats"}};
    writeBundle(backend.host());
    launch();
    ASSERT_TRUE(adsFinal());
    splash = std::make_unique<Splash>(root());
    ZOLKParentsSectionLib::sharedInstance()->setDelegate(splash.get());

    // The bar over the game's GL view, where the splash screen puts it.
    KNGLView* glView = KNDirector::sharedDirector()->view();
    ASSERT_NE(glView, nullptr);
    bar = platform::make<ZOLKLockBar>([](ZOLKLockBar& b) { return b.initWithFrame({{550, 0}, {240, 140}}); });
    bar->setDelegate(splash.get());
    root()->view()->addSubview(bar.get());

    tap(bar->lockButton());
    play(1.2);
    ASSERT_TRUE(bar->progressVisible());
    const platform::Point panel =
        bar->contentBgView()->convertPointToView(bar->contentBgView()->bounds().center(), nullptr);
    window()->beginTouch(1, panel);
    for (int i = 0; i < 500 && bar->progressTimer(); ++i) bar->updateProgress();
    window()->endTouch(1, panel);
    play(0.4);

    Ref<ZOLKParentViewController> shown(screen());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->view()->superview(), window());
    splash->lockBarDidPressEnough(bar.get());
    EXPECT_EQ(screen(), shown.get()) << "one screen at a time";
    EXPECT_EQ(shown->view()->bounds().size, (platform::Size{1024, 768})) << "landscape, as the game";
    EXPECT_EQ(glView->superview(), root()->view()) << "the game stays under the screen";
    EXPECT_TRUE(window()->hitTest(window()->bounds().center())->isDescendantOfView(shown->view()))
        << "the screen takes the touches";
    // The carousel fades in with the two promotions.
    play(1.1);
    EXPECT_EQ(shown->adsView()->alpha(), 1);
    EXPECT_EQ(shown->adsView()->soureArray().size(), 4u);

    leave();
    EXPECT_EQ(root()->presentedViewController(), nullptr);
    EXPECT_EQ(shown->view()->superview(), nullptr);
    EXPECT_EQ(splash->dismissed, 1);
    EXPECT_EQ(storedEvents(),
              (std::vector<std::string>{"Parents section taps||1", "Touches and holds to open Parents Section||1",
                                        "Touches and holds to open Parents Section||1",
                                        "Taps Back before tapping anything else on the screen||1"}));
}

TEST_F(ZOLKParentViewControllerTest, EveryRowDoesWhatItSaysAndLeavingReportsTheTaps) {
    launch();
    ASSERT_TRUE(adsFinal());
    ASSERT_NE(open(), nullptr);

    // Share: the choice (an action sheet on this system version) with the gift link...
    tapRow(0);
    chooseInSheet("Gift");
    EXPECT_EQ(openedURLs().back(), "http://127.0.0.1:9/gift/id100000001");
    // ... a mail to a friend through the mail program ...
    tapRow(0);
    chooseInSheet("Email");
    EXPECT_TRUE(screen()->shareEmail());
    EXPECT_EQ(openedURLs().back(),
              platform::Mail::mailtoAddress({}, "A game for little ones",
                                            "Have a look at this game:\nhttp://127.0.0.1:9/app/id100000001"));
    // ... no share sheet for the social services, and the cancel button.
    const std::size_t opened = openedURLs().size();
    tapRow(0);
    chooseInSheet("Kith");
    tapRow(0);
    chooseInSheet("Cancel");
    EXPECT_EQ(openedURLs().size(), opened);
    EXPECT_FALSE(screen()->adsView()->isPlaying()) << "nothing to rotate: no promotions";

    // Rate: the store's address; the row's highlight goes 0.2 s later.
    tapRow(1);
    EXPECT_EQ(openedURLs().back(), "http://127.0.0.1:9/app/id100000001?action=write-review");
    auto* rateCell = dynamic_cast<ZOLKMenuCell*>(screen()->menu()->menuTable()->cellForRow({0, 1}));
    ASSERT_NE(rateCell, nullptr);
    EXPECT_FALSE(rateCell->selectedBgView()->isHidden());
    EXPECT_TRUE(runMainUntil([&] {
        auto* cell = dynamic_cast<ZOLKMenuCell*>(screen()->menu()->menuTable()->cellForRow({0, 1}));
        return cell && cell->selectedBgView()->isHidden();
    }));

    // Feedback: a mail to the maker with the version and the device.
    tapRow(2);
    EXPECT_FALSE(screen()->shareEmail());
    EXPECT_EQ(openedURLs().back(),
              platform::Mail::mailtoAddress(
                  {"feedback@knotterbeast.example"}, "Knotterbeast feedback",
                  "\nVersion 1.4\n" + GlobalFunctions::deviceType() + " " + GlobalFunctions::systemVersion()));

    // Information: the page opens over the screen once the tap is over, and closes.
    tapRow(3);
    EXPECT_EQ(screen()->presentedViewController(), nullptr);
    play(0.4);
    auto* info = dynamic_cast<ZOLKInfoViewController*>(screen()->presentedViewController());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(screen()->appearanceState(), platform::ViewController::AppearanceState::Disappeared);
    tap(info->closeButton());
    play(0.4);
    EXPECT_EQ(screen()->presentedViewController(), nullptr);
    EXPECT_EQ(screen()->appearanceState(), platform::ViewController::AppearanceState::Appeared)
        << "the screen shows again";

    // More apps: the maker's other apps over the screen, and back.
    tapRow(4);
    play(0.4);
    auto* more = dynamic_cast<ZOLKMoreAppsViewController*>(screen()->presentedViewController());
    ASSERT_NE(more, nullptr);
    more->backAction(nullptr);
    play(0.4);
    EXPECT_EQ(screen()->presentedViewController(), nullptr);

    tapRow(1);
    leave();
    EXPECT_EQ(root()->presentedViewController(), nullptr);
    EXPECT_EQ(storedEvents(), (std::vector<std::string>{
                                  "Taps Share||1",
                                  "Taps Gift||1",
                                  "Taps Share||1",
                                  "Taps Share||1",
                                  "Taps Share||1",
                                  "Share Taps Cancel||1",
                                  "Taps Rate||1",
                                  "Taps Information||1",
                                  "Taps See More Apps||1",
                                  "Taps Rate||1",
                                  "Buttons pressed before leaving Parents Section|feedback|1",
                                  "Buttons pressed before leaving Parents Section|information|1",
                                  "Buttons pressed before leaving Parents Section|moreApp|1",
                                  "Buttons pressed before leaving Parents Section|rate|2",
                                  "Buttons pressed before leaving Parents Section|shareApp|4",
                              }));
}

TEST_F(ZOLKParentViewControllerTest, TheShareChoiceIsAnAlertFromSystemVersionEight) {
    platform::DeviceProfile eight = platform::Device::currentProfile();
    eight.systemVersion = "8.1";
    ui_test::ProfileScope keep("ipad");
    platform::Device::setCurrentProfile(eight);
    launch();
    ASSERT_NE(open(), nullptr);
    struct Case {
        int button;
        std::string event;
    } cases[] = {{0, "Share Taps Cancel||1"}, {1, "Taps Gift||1"}, {3, "Taps Share||1"}};
    for (const Case& c : cases) {
        tapRow(0);
        platform::AlertView* alert = screen()->shownAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->tag(), ZOLKParentViewController::kShareAlertTag);
        EXPECT_EQ(alert->buttonTitleAtIndex(3), "Kith");
        EXPECT_EQ(alert->buttonTitleAtIndex(4), "Twitter");
        chooseInAlert(alert, c.button);
        EXPECT_EQ(storedEvents().back(), c.event) << c.button;
    }
}

TEST_F(ZOLKParentViewControllerTest, TheRatingPromptComesEveryThirdEntryUntilAnswered) {
    launch();
    // Entries, each with the stored count afterwards and whether the prompt
    // showed; the prompt is answered with the given button (-1: left up and
    // dismissed as "Ask me later").
    struct Entry {
        std::int64_t stored;
        bool prompt;
        int answer;
    } entries[] = {{1, false, 0}, {2, false, 0},  {0, true, 2},   {1, false, 0}, {2, false, 0},
                   {0, true, 0},  {-1, false, 0}, {-1, false, 0}, {-1, false, 0}};
    int index = 0;
    for (const Entry& e : entries) {
        SCOPED_TRACE("entry " + std::to_string(++index));
        ZOLKParentViewController* shown = open();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(enterTimes(), e.stored);
        platform::AlertView* alert = shown->shownAlert();
        EXPECT_EQ(alert != nullptr, e.prompt);
        if (alert) {
            EXPECT_EQ(alert->title(), "Love");
            EXPECT_EQ(alert->buttonTitleAtIndex(e.answer),
                      (std::vector<std::string>{"No, thanks", "Rate now", "Ask me later"}[e.answer]));
            chooseInAlert(alert, e.answer);
        }
        leave();
        ASSERT_EQ(root()->presentedViewController(), nullptr);
    }

    // "Rate now" rates and ends the prompts too.
    platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(2LL), kZOLKEnterTimesKey);
    ZOLKParentViewController* shown = open();
    chooseInAlert(shown->shownAlert(), 1);
    EXPECT_EQ(enterTimes(), -1);
    EXPECT_EQ(openedURLs().back(), "http://127.0.0.1:9/app/id100000001?action=write-review");
    EXPECT_EQ(storedEvents().back(), "Taps Rate||1");
}

// The prompt is shown while the screen is being made, before it has the
// landscape size: it is laid out again for the screen it covers, the whole
// screen dimmed and the box in its middle.
TEST_F(ZOLKParentViewControllerTest, TheTabletRatingPromptCoversTheLandscapeScreen) {
    launch();
    ASSERT_TRUE(adsFinal());
    platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(2LL), kZOLKEnterTimesKey);
    ZOLKParentViewController* shown = open();
    ASSERT_NE(shown, nullptr);
    play(1.1);
    platform::AlertView* alert = shown->shownAlert();
    ASSERT_NE(alert, nullptr);
    const platform::Rect screenBounds = shown->view()->bounds();
    EXPECT_EQ(screenBounds.size, (platform::Size{1024, 768}));
    EXPECT_EQ(alert->frame(), screenBounds);
    const platform::View* box = alert->buttonAtIndex(0)->superview();
    EXPECT_NEAR(box->frame().midX(), 512, 1e-9);
    EXPECT_TRUE(knot_test::matchesGolden(shell->composeFrame(), "parents_rating_prompt_ipad_landscape"));
    chooseInAlert(alert, 2);
}

TEST_F(ZOLKParentViewControllerTest, WithTheBackEndDownAndAnEmptyCacheEveryScreenOpensAndCloses) {
    launch();
    ASSERT_TRUE(adsFinal());
    EXPECT_TRUE(ZOLKParentsSectionLib::sharedInstance()->adList()->empty());
    ZOLKParentViewController* shown = open();
    ASSERT_NE(shown, nullptr);
    play(1.1);
    EXPECT_EQ(shown->adsView()->alpha(), 1) << "an empty carousel still fades in";
    EXPECT_TRUE(shown->adsView()->pages().empty());
    EXPECT_FALSE(shown->adsView()->isPlaying());
    // Not a blank half: a line says that the news is not available.
    platform::Label* note = shown->adsView()->unavailableNote();
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isHidden());
    EXPECT_EQ(note->text(), "Our news is not available right now. It shows here once the game has reached our server.");
    EXPECT_TRUE(knot_test::matchesGolden(shell->composeFrame(), "parents_screen_no_news_ipad_landscape"));

    tapRow(3);
    play(0.4);
    auto* info = dynamic_cast<ZOLKInfoViewController*>(shown->presentedViewController());
    ASSERT_NE(info, nullptr);
    tap(info->closeButton());
    play(0.4);
    tapRow(0);
    chooseInSheet("Cancel");
    tapRow(4);
    play(0.4);
    auto* more = dynamic_cast<ZOLKMoreAppsViewController*>(shown->presentedViewController());
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->moreAppList().size(), 0u);
    more->backAction(nullptr);
    play(0.4);
    EXPECT_EQ(shown->presentedViewController(), nullptr);
    leave();
    EXPECT_EQ(root()->presentedViewController(), nullptr);

    // And once more: the screen is made afresh, its counts too.
    shown = open();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->tappedAnyThing());
    leave();
    EXPECT_EQ(storedEvents().back(), "Taps Back before tapping anything else on the screen||1");
}

TEST_F(ZOLKParentViewControllerTest, Pictures) {
    parents_screen_test::Backend backend;
    backend.promotions = {{.id = "a1", .title = "Balloons"}, {.id = "q2", .title = "Boats"}};
    writeBundle(backend.host());
    launch();
    ASSERT_TRUE(adsFinal());
    ZOLKParentViewController* shown = open();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(runMainUntil([&] {
        ZOLKAdsItem* page = shown->adsView()->currentItem();
        return page && page->imageview()->image();
    }));
    play(1.1);
    showFirstPromotion(shown);
    EXPECT_TRUE(knot_test::matchesGolden(shell->composeFrame(), "parents_screen_ipad_landscape"));

    tapRow(3);
    play(0.4);
    auto* info = dynamic_cast<ZOLKInfoViewController*>(shown->presentedViewController());
    ASSERT_NE(info, nullptr);
    // The page is laid out off the main thread.
    ASSERT_TRUE(runMainUntil([&] { return !info->theWebView()->isLayingOut(); }));
    play(1.0 / 60);
    EXPECT_TRUE(knot_test::matchesGolden(shell->composeFrame(), "parents_information_ipad_landscape"));
}

// A parent scrolls the shipped privacy page: its text moves under the bar,
// which stays as it was, close button and all, and the button still closes
// the page.
TEST_F(ZOLKParentViewControllerTest, TheInformationPagesBarStaysAboveThePageWhenItScrolls) {
    launch();
    ASSERT_TRUE(adsFinal());
    ZOLKParentViewController* shown = open();
    ASSERT_NE(shown, nullptr);
    tapRow(3);
    play(0.4);
    auto* info = dynamic_cast<ZOLKInfoViewController*>(shown->presentedViewController());
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return !info->theWebView()->isLayingOut(); }));
    play(1.0 / 60);
    const platform::Picture still = shell->composeFrame();

    platform::WebView* page = info->theWebView();
    const double end = page->contentSize().height - page->bounds().height();
    ASSERT_GT(end, 100) << "the page is long enough to scroll";
    page->setContentOffset({0, end});
    play(0.1);
    const platform::Picture scrolled = shell->composeFrame();
    EXPECT_TRUE(knot_test::matchesGolden(scrolled, "parents_information_scrolled_ipad_landscape"));
    // The bar's rows, and only they, are the same as before the scroll.
    const int bar = int(info->topViewHeight());
    ASSERT_EQ(still.width, scrolled.width);
    const auto rows = [](const platform::Picture& p, int from, int to) {
        platform::Picture part{p.width, to - from, {}};
        part.pixels.assign(p.pixels.begin() + std::ptrdiff_t(from) * p.width * 4,
                           p.pixels.begin() + std::ptrdiff_t(to) * p.width * 4);
        return part;
    };
    EXPECT_EQ(knot_test::differingPixels(rows(still, 0, bar), rows(scrolled, 0, bar), 3, 3), 0u);
    EXPECT_GT(knot_test::differingPixels(rows(still, bar, still.height), rows(scrolled, bar, scrolled.height), 3, 3),
              0u)
        << "the text moved";

    tap(info->closeButton());
    play(0.4);
    EXPECT_EQ(shown->presentedViewController(), nullptr);
}

TEST_F(ZOLKParentViewControllerTest, PicturesOfAPhoneInPortrait) {
    ui_test::ProfileScope scope("iphone");
    parents_screen_test::Backend backend;
    backend.promotions = {{.id = "a1", .title = "Balloons"}};
    writeBundle(backend.host());
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    ASSERT_TRUE(adsFinal());
    // A portrait program: a plain root controller in an upright window.
    auto window = ui_test::makeWindow({{0, 0}, {320, 480}});
    auto rootController = platform::make<platform::ViewController>();
    window->setRootViewController(rootController.get());
    window->makeKeyAndVisible();
    ASSERT_EQ(GlobalFunctions::getOrientation(), platform::InterfaceOrientation::Portrait);
    ZOLKParentsSectionLib::sharedInstance()->showParentsSecionWithController(rootController.get());
    play(0.4);
    auto* shown = dynamic_cast<ZOLKParentViewController*>(rootController->presentedViewController());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->menu()->frame(), (platform::Rect{{0, 0}, {320, 287}}));
    EXPECT_EQ(shown->adsView()->frame(), (platform::Rect{{0, 287}, {320, 193}}));
    EXPECT_EQ(shown->shadowView()->frame(), (platform::Rect{{0, 287}, {320, 13}}));
    ASSERT_TRUE(runMainUntil([&] {
        ZOLKAdsItem* page = shown->adsView()->currentItem();
        return page && page->imageview()->image();
    }));
    play(1.1);
    showFirstPromotion(shown);
    platform::Compositor compositor;
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(window.get()), "parents_screen_iphone_portrait"));
    rootController->dismissViewControllerAnimated(false);
    window->setHidden(true);
}

}  // namespace

}  // namespace zolk_parent_view_controller_test_cpp
