// The promotions carousel: the page row with its copies at both ends, the
// advance of its timer wrapping from the last promotion to the first, drags
// that end on a copy, movie pages that stop the advance while they play,
// media read from the cache or downloaded once (a bad cached picture
// fetched again, a bad movie dropped, server names kept inside the folder),
// taps that reach the analytics store and open the promotion's link; and
// pictures of a picture page and a movie page.
#include "parents/ZOLKAdsView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ParentsScreenTestSupport.h"
#include "golden/Golden.h"
#include "parents/ZOLKParentViewController.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/ImageHeader.h"

namespace zolk_ads_view_test_cpp {

using parents_screen_test::Promotion;
using platform::InterfaceOrientation;
using platform::Ref;

namespace {

struct TapRecorder : ZOLKAdsViewDelegate {
    std::vector<ZOLKAdsItem*> taps;
    void adsViewDidTapped(ZOLKAdsItem* item) override { taps.push_back(item); }
};

class ZOLKAdsViewTest : public parents_screen_test::ParentsScreenTest {
protected:
    void TearDown() override {
        if (ads) {
            ads->pausePlay();
            ads->removeFromSuperview();
        }
        ads = nullptr;
        ParentsScreenTest::TearDown();
    }
    // The program started against the back end with these promotions, and
    // a carousel of them in the root view, laid out for landscape.
    void carouselOf(std::vector<Promotion> promotions) {
        backend.promotions = std::move(promotions);
        writeBundle(backend.host());
        launch();
        ASSERT_TRUE(adsFinal());
        ads = platform::make<ZOLKAdsView>([](ZOLKAdsView& a) { return a.initWithFrame({{407, 0}, {617, 768}}); });
        ads->setDelegate(&recorder);
        ads->layoutWithOrientation(GlobalFunctions::getOrientation());
        root()->view()->addSubview(ads.get());
        ads->loadAds(*ZOLKParentsSectionLib::sharedInstance()->adList());
        ads->layoutWithOrientation(GlobalFunctions::getOrientation());
        play(0.4);
    }
    std::vector<std::string> pageIDs() const {
        std::vector<std::string> out;
        for (ZOLKAdsItem* page : ads->pages()) out.push_back(page->adEntity()->objectId().value_or("?"));
        return out;
    }
    std::vector<int> tags() const {
        std::vector<int> out;
        for (ZOLKAdsItem* page : ads->pages()) out.push_back(page->tag());
        return out;
    }
    double pageWidth() const { return ads->scroll()->bounds().width(); }
    // One tick of the advance through the carousel's own timer, and its
    // slide. The timer's own schedule (4 s of the machine's time) is moved
    // out of the way, so that a slow machine sees no tick of its own.
    void tick() {
        ASSERT_NE(ads->playTimer(), nullptr);
        holdTimer();
        ads->playTimer()->fire();
        play(0.4);
    }
    void holdTimer() {
        if (ads->playTimer()) ads->playTimer()->setFireDate(platform::RunLoop::now() + 3600);
    }
    bool allPicturesShown() const {
        for (ZOLKAdsItem* page : ads->pages())
            if (!dynamic_cast<ZOLKVideoItem*>(page) && !page->imageview()->image()) return false;
        return true;
    }
    int requestsFor(const std::string& name) {
        const auto all = backend.requests();
        return static_cast<int>(std::count(all.begin(), all.end(), name));
    }
    // A movie of `frames` frames at 24 per second, as the back end serves it.
    void serveMovie(int frames) {
        knot_test::TempDir dir;
        media_test::ClipOptions options;
        options.frames = frames;
        ASSERT_EQ(media_test::writeTestClip(dir.file("clip.mp4"), options), "");
        backend.movie = parents_screen_test::readAll(dir.file("clip.mp4"));
    }

    parents_screen_test::Backend backend;
    TapRecorder recorder;
    Ref<ZOLKAdsView> ads;
};

TEST_F(ZOLKAdsViewTest, PagesStandBetweenCopiesOfTheLastAndTheFirst) {
    carouselOf({{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}, {.id = "p3", .title = "Three"}});
    EXPECT_EQ(pageIDs(), (std::vector<std::string>{"p3", "p1", "p2", "p3", "p1"}));
    EXPECT_EQ(tags(), (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(ads->scroll()->contentOffset().x, pageWidth()) << "at the first promotion";
    EXPECT_EQ(ads->scroll()->contentSize().width, 5 * pageWidth());
    EXPECT_EQ(ads->currentPage(), 1);
    EXPECT_EQ(ads->pageControl()->numberOfPages(), 3);
    EXPECT_EQ(ads->pageControl()->currentPage(), 0);
    EXPECT_FALSE(ads->pageControl()->isHidden());
    EXPECT_TRUE(ads->scroll()->isScrollEnabled());
    for (ZOLKAdsItem* page : ads->pages())
        EXPECT_EQ(page->frame(), (platform::Rect{{(page->tag() - 100) * 617.0, 0}, {617, 768}}));
    EXPECT_EQ(ads->currentItem()->tag(), 101);
}

// An empty final list shows a line in place of the pages; a list with
// promotions puts the pages back and the line away.
TEST_F(ZOLKAdsViewTest, AnEmptyListShowsALineThatPromotionsReplace) {
    carouselOf({{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}});
    EXPECT_EQ(ads->unavailableNote(), nullptr) << "nothing to say while there are promotions";
    ads->loadAds({});
    EXPECT_TRUE(ads->pages().empty());
    ASSERT_NE(ads->unavailableNote(), nullptr);
    EXPECT_FALSE(ads->unavailableNote()->isHidden());
    EXPECT_FALSE(ads->unavailableNote()->text().empty());
    EXPECT_TRUE(ads->bounds().contains(ads->unavailableNote()->frame())) << "inside the carousel";
    ads->loadAds(*ZOLKParentsSectionLib::sharedInstance()->adList());
    EXPECT_EQ(pageIDs(), (std::vector<std::string>{"p2", "p1", "p2", "p1"}));
    EXPECT_TRUE(ads->unavailableNote()->isHidden());
}

TEST_F(ZOLKAdsViewTest, OnePromotionRotatesWithoutDotsOrDragging) {
    carouselOf({{.id = "p1", .title = "One"}});
    EXPECT_EQ(pageIDs(), (std::vector<std::string>{"p1", "p1", "p1"}));
    EXPECT_FALSE(ads->scroll()->isScrollEnabled());
    EXPECT_TRUE(ads->pageControl()->isHidden());
    ads->startPlay();
    tick();
    EXPECT_EQ(ads->currentPage(), 1) << "jumped to the leading copy and slid on to the same promotion";
    EXPECT_EQ(ads->scroll()->contentOffset().x, pageWidth());
    EXPECT_TRUE(ads->isPlaying());
}

TEST_F(ZOLKAdsViewTest, TheAdvanceWrapsFromTheLastPromotionToTheFirst) {
    carouselOf({{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}, {.id = "p3", .title = "Three"}});
    ads->startPlay();
    ASSERT_TRUE(ads->isPlaying());
    EXPECT_DOUBLE_EQ(ads->playTimer()->timeInterval(), 4.0);
    struct Step {
        std::int64_t page;
        int dot;
    } steps[] = {{2, 1}, {3, 2}, {1, 0}, {2, 1}};
    for (const Step& s : steps) {
        tick();
        EXPECT_EQ(ads->currentPage(), s.page);
        EXPECT_EQ(ads->pageControl()->currentPage(), s.dot);
        EXPECT_EQ(ads->scroll()->contentOffset().x, s.page * pageWidth());
        EXPECT_TRUE(ads->isPlaying()) << "picture pages keep the timer";
    }
}

TEST_F(ZOLKAdsViewTest, ADragThatEndsOnACopyLandsOnThePageItCopies) {
    carouselOf({{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}, {.id = "p3", .title = "Three"}});
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    ads->startPlay();
    holdTimer();
    struct Case {
        double dx;  // the finger's way, in window points along the scroll
        std::int64_t lands;
    } cases[] = {{+400, 3}, {-400, 1}};
    // From P1 to the right lands on the leading P3 copy, then on the real P3;
    // from P3 to the left on the trailing P1 copy, then on the real P1.
    for (const Case& c : cases) {
        platform::View* page = ads->currentItem();
        const platform::Point start = page->convertPointToView(page->bounds().center(), nullptr);
        // The scroll's x axis in window space: the root view is turned.
        const platform::Point along =
            page->convertPointToView(page->bounds().center() + platform::Point{1, 0}, nullptr);
        const platform::Point unit{along.x - start.x, along.y - start.y};
        // Touches on the display clock, so that the finger's speed is the same
        // on every machine.
        auto now = [] { return platform::Display::main().now(); };
        window()->beginTouch(5, start, now());
        for (int i = 1; i <= 10; ++i) {
            play(1.0 / 60);
            window()->moveTouch(5, {start.x + unit.x * c.dx * i / 10, start.y + unit.y * c.dx * i / 10}, now());
        }
        EXPECT_FALSE(ads->isPlaying()) << "a drag pauses the advance";
        play(1.0 / 60);
        window()->endTouch(5, {start.x + unit.x * c.dx, start.y + unit.y * c.dx}, now());
        // The page settles, and a copy gives way to the page it copies.
        EXPECT_TRUE(playUntil(
            [&] {
                return !ads->scroll()->isDecelerating() && ads->scroll()->contentOffset().x == c.lands * pageWidth();
            },
            5));
        EXPECT_EQ(ads->currentPage(), c.lands);
        EXPECT_EQ(ads->scroll()->contentOffset().x, c.lands * pageWidth());
        EXPECT_TRUE(ads->isPlaying()) << "a picture page restarts the advance";
        holdTimer();
    }
}

TEST_F(ZOLKAdsViewTest, AMoviePageStopsTheAdvanceUntilItsMovieEnds) {
    serveMovie(12);  // half a second
    carouselOf({{.id = "m1", .title = "Movie", .mediaType = "video"}, {.id = "p2", .title = "Two"}});
    auto* movie = dynamic_cast<ZOLKVideoItem*>(ads->pages()[1]);
    ASSERT_NE(movie, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return movie->fps() > 0; })) << "the frame rate once the clip is ready";
    EXPECT_DOUBLE_EQ(movie->fps(), 24);
    EXPECT_FALSE(movie->indicator()) << "a movie page has no spinner";

    ads->startPlay();
    tick();  // to the picture
    EXPECT_EQ(ads->currentPage(), 2);
    EXPECT_TRUE(ads->isPlaying());
    tick();  // wraps to the movie, which plays
    EXPECT_EQ(ads->currentPage(), 1);
    EXPECT_FALSE(ads->isPlaying());
    EXPECT_TRUE(movie->isObserving());
    EXPECT_EQ(movie->player()->rate(), 1);
    // Its clock moves once its decoder's first frame is in, which the
    // display's frames do not hurry.
    ASSERT_TRUE(runMainUntil([&] {
        play(1.0 / 60);
        return ads->isPlaying();
    })) << "the end of the movie restarts the advance";
    EXPECT_FALSE(movie->isObserving());
    EXPECT_EQ(movie->player()->rate(), 0);
    play(0.1);
    EXPECT_EQ(movie->player()->currentTime(), platform::MediaTime::make(1, 24)) << "back at its first frames";
    // A second download of the same movie, ending late, changes nothing.
    platform::PlayerItem* item = movie->player()->currentItem();
    movie->setVideoPath(movie->videoPath());
    play(0.1);
    EXPECT_EQ(movie->player()->currentItem(), item);
    EXPECT_EQ(movie->player()->currentTime(), platform::MediaTime::make(1, 24));
}

TEST_F(ZOLKAdsViewTest, AMovieWithoutAKnownRateOrThatCannotPlayStillEnds) {
    launch();
    auto page = platform::make<ZOLKVideoItem>([](ZOLKVideoItem& v) { return v.initWithFrame({{0, 0}, {320, 200}}); });
    struct Ends : ZOLKVideoItemDelegate {
        int ended = 0;
        void videoItemDidPlayEnd(ZOLKVideoItem*) override { ++ended; }
    } ends;
    page->setVideoDelegate(&ends);

    // No movie at all (its download failed): playing ends at once.
    page->play();
    EXPECT_EQ(page->fps(), 0);
    EXPECT_TRUE(page->isObserving()) << "observed at a valid step while the rate is unknown";
    ASSERT_TRUE(runMainUntil([&] { return ends.ended == 1; }));

    // A cached file that is no movie: dropped from the cache, and the page ends.
    const std::string path = GlobalFunctions::cachePath() + "/broken.mp4";
    { std::ofstream(path) << "not a movie"; }
    page->setVideoPath(path);
    page->play();
    ASSERT_TRUE(runMainUntil([&] { return ends.ended == 2; }));
    EXPECT_FALSE(std::filesystem::exists(path));
    page->setVideoDelegate(nullptr);
}

// A movie that cannot be played leaves the cache and is refused for the
// run: the next visit of the carousel does not download it again, however
// often it comes.
TEST_F(ZOLKAdsViewTest, AMovieThatCannotBePlayedIsNotDownloadedAgain) {
    backend.movie = "not a movie";
    carouselOf({{.id = "m1", .title = "Movie", .mediaType = "video"}, {.id = "p2", .title = "Two"}});
    const std::string url = backend.mediaURL(backend.promotions[0], "iPadLandscapeH");
    ASSERT_TRUE(runMainUntil([&] { return ZOLKBoardRecord::isRefusedMedia(url); }));
    EXPECT_FALSE(std::filesystem::exists(*GlobalFunctions::cacheFilePathForURL(url)));
    ASSERT_TRUE(ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    EXPECT_EQ(requestsFor("m1-iPadLandscapeH.mp4"), 1);
    for (int visit : {2, 3}) {
        SCOPED_TRACE(visit);
        auto again = platform::make<ZOLKAdsView>([](ZOLKAdsView& a) {
            return a.initWithFrame({{407, 0}, {617, 768}});
        });
        again->loadAds(*ZOLKParentsSectionLib::sharedInstance()->adList());
        again->layoutWithOrientation(GlobalFunctions::getOrientation());
        // A download would have been queued by now.
        ASSERT_TRUE(ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
        EXPECT_EQ(requestsFor("m1-iPadLandscapeH.mp4"), 1);
        again->pausePlay();
    }
}

// A picture larger than a page shows reaches its pages scaled down to the
// page's use while it is decoded; the cache keeps it as it came.
TEST_F(ZOLKAdsViewTest, ALargerPictureReachesItsPagesAtThePagesSize) {
    backend.largePictures = true;
    carouselOf({{.id = "p1", .title = "One"}});
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    const std::pair<int, int> fitted = ZOLKAdsView::pageUse().fit(2400, 1000);
    ASSERT_LT(fitted.first, 2400);
    for (ZOLKAdsItem* page : ads->pages()) {
        const platform::Image* picture = page->imageview()->image();
        EXPECT_EQ(std::make_pair(picture->width(), picture->height()), fitted);
    }
    const std::optional<platform::ImageHeader> kept = platform::readImageHeaderOfFile(
        *GlobalFunctions::cacheFilePathForURL(backend.mediaURL(backend.promotions[0], "iPadLandscapeH")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width, 2400u);
}

TEST_F(ZOLKAdsViewTest, MediaAreDownloadedOnceAndABadCachedPictureIsFetchedAgain) {
    backend.promotions = {{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}};
    // A picture left in the cache that cannot be read.
    const std::string bad =
        *GlobalFunctions::cacheFilePathForURL(backend.mediaURL(backend.promotions[0], "iPadLandscapeH"));
    { std::ofstream(bad) << "garbage"; }
    carouselOf(backend.promotions);
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    EXPECT_TRUE(platform::Image::imageWithContentsOfFile(bad)) << "replaced by the download";
    // The records' own media downloads may still be under way: counted once
    // they have ended.
    ASSERT_TRUE(ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    const int before = requestsFor("p1-iPadLandscapeH.png");
    EXPECT_GE(before, 1);

    // A second carousel reads everything from the cache (decoded off the
    // main thread).
    auto again = platform::make<ZOLKAdsView>([](ZOLKAdsView& a) { return a.initWithFrame({{407, 0}, {617, 768}}); });
    again->loadAds(*ZOLKParentsSectionLib::sharedInstance()->adList());
    ASSERT_TRUE(runMainUntil([&] {
        for (ZOLKAdsItem* page : again->pages())
            if (!page->imageview()->image()) return false;
        return true;
    }));
    for (ZOLKAdsItem* page : again->pages()) {
        EXPECT_TRUE(page->imageview()->image());
        EXPECT_FALSE(page->indicator()->isAnimating());
    }
    EXPECT_EQ(requestsFor("p1-iPadLandscapeH.png"), before);

    // The other orientation's media for every page, the same promotion in view.
    ads->layoutWithOrientation(InterfaceOrientation::Portrait);
    EXPECT_EQ(ads->frame(), (platform::Rect{{0, 544}, {768, 480}}));
    ASSERT_TRUE(runMainUntil([&] { return requestsFor("p2-iPadPortraitH.png") >= 1 && allPicturesShown(); }));
    EXPECT_EQ(ads->currentPage(), 1);
    play(0.4);
    EXPECT_EQ(ads->scroll()->contentOffset().x, 768);
}

// A picture the carousel fetches itself is kept byte for byte as it came,
// not decoded and encoded again in another format under the same name.
TEST_F(ZOLKAdsViewTest, APictureTheCarouselFetchesIsKeptAsItCame) {
    carouselOf({{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}});
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
    const std::string kept =
        *GlobalFunctions::cacheFilePathForURL(backend.mediaURL(backend.promotions[0], "iPadLandscapeH"));
    std::filesystem::remove(kept);
    auto again = platform::make<ZOLKAdsView>([](ZOLKAdsView& a) { return a.initWithFrame({{407, 0}, {617, 768}}); });
    again->loadAds(*ZOLKParentsSectionLib::sharedInstance()->adList());
    ZOLKAdsItem* first = again->pages()[1];
    ASSERT_TRUE(runMainUntil([&] { return first->imageview()->image() != nullptr; }));
    const auto shade = static_cast<std::uint8_t>('p' * 37);
    EXPECT_EQ(parents_screen_test::readAll(kept),
              parents_screen_test::pngBytes(64, 48, shade, static_cast<std::uint8_t>(255 - shade), 160));
    again->pausePlay();
}

// A finger on the carousel in the middle of its slide stops it; lifted, the
// carousel settles on a whole page and goes on advancing.
TEST_F(ZOLKAdsViewTest, ATouchDuringTheSlideLeavesTheCarouselOnAPage) {
    carouselOf({{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}, {.id = "p3", .title = "Three"}});
    ads->startPlay();
    holdTimer();
    ads->playTimer()->fire();
    play(platform::ScrollView::kScrollAnimationDuration * 0.6);
    const double caught = ads->scroll()->contentOffset().x;
    ASSERT_GT(caught, pageWidth());
    ASSERT_LT(caught, 2 * pageWidth());
    tap(ads->currentItem());
    play(platform::ScrollView::kPageSettleDuration + 0.2);
    const double x = ads->scroll()->contentOffset().x;
    EXPECT_EQ(std::fmod(x, pageWidth()), 0) << x;
    EXPECT_EQ(ads->currentPage(), static_cast<std::int64_t>(x / pageWidth()));
    EXPECT_TRUE(ads->isPlaying());
}

// With the back end slow to answer, a screen opened meanwhile shows the
// cache's promotions at once; the reply, when it comes with the same list,
// changes nothing.
TEST_F(ZOLKAdsViewTest, WhileTheBackEndIsSlowTheScreenShowsTheCache) {
    backend.promotions = {{.id = "p1", .title = "One"}, {.id = "p2", .title = "Two"}};
    writeBundle(backend.host());
    // An earlier run filled the cache.
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
    ASSERT_TRUE(adsFinal());
    ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
    newRun();
    backend.slowBoard = true;
    launch();
    ZOLKParentsSectionLib::sharedInstance()->showParentsSecionWithController(root());
    play(1.5);
    auto* screen = dynamic_cast<ZOLKParentViewController*>(root()->presentedViewController());
    ASSERT_NE(screen, nullptr);
    EXPECT_FALSE(ZOLKParentsSectionLib::sharedInstance()->getAdsFinished()) << "the reply is still pending";
    std::vector<std::string> shown;
    for (ZOLKAdsItem* page : screen->adsView()->pages()) shown.push_back(page->adEntity()->objectId().value_or("?"));
    EXPECT_EQ(shown, (std::vector<std::string>{"p2", "p1", "p2", "p1"}));
    EXPECT_EQ(screen->adsView()->alpha(), 1);
    EXPECT_TRUE(runMainUntil([&] { return screen->adsView()->currentItem()->imageview()->image() != nullptr; }))
        << "the kept picture";
    ZOLKAdsItem* before = screen->adsView()->currentItem();
    backend.release.open();
    ASSERT_TRUE(adsFinal());
    play(0.1);
    EXPECT_EQ(screen->adsView()->currentItem(), before) << "the same list is not loaded again";
    screen->dismissViewControllerAnimated(false);
}

TEST_F(ZOLKAdsViewTest, NamesFromTheServerStayInsideTheCacheFolder) {
    backend.promotions = {{.id = "..%2F..%2Fescaped", .title = "Sly"}};
    carouselOf(backend.promotions);
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    const std::string url = backend.mediaURL(backend.promotions[0], "iPadLandscapeH");
    const std::optional<std::string> path =
        ZOLKAdsView::mediaPathForEntity(ads->pages()[1]->adEntity(), InterfaceOrientation::LandscapeLeft);
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), std::filesystem::path(GlobalFunctions::cachePath()));
    EXPECT_TRUE(std::filesystem::exists(*path));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
        EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
}

TEST_F(ZOLKAdsViewTest, ATapIsReportedAndTheScreenOpensThePromotionsLink) {
    backend.promotions = {{.id = "p1", .title = "Balloons", .outlink = "http://127.0.0.1:9/balloons"}};
    writeBundle(backend.host());
    launch();
    ASSERT_TRUE(adsFinal());
    ZOLKParentsSectionLib::sharedInstance()->showParentsSecionWithController(root());
    play(1.5);
    auto* screen = dynamic_cast<ZOLKParentViewController*>(root()->presentedViewController());
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(screen->adsView()->isPlaying());
    tap(screen->adsView()->currentItem());
    EXPECT_EQ(storedEvents(), (std::vector<std::string>{"Taps on rotating ad|Balloons|"}));
    EXPECT_EQ(openedURLs().back(), "http://127.0.0.1:9/balloons");
    EXPECT_EQ(screen->buttonsTapped().at("promoAd"), 1);
    EXPECT_FALSE(screen->adsView()->isPlaying()) << "paused by the tap";
    screen->dismissViewControllerAnimated(false);
}

TEST_F(ZOLKAdsViewTest, Pictures) {
    serveMovie(12);
    carouselOf({{.id = "a1", .title = "Picture"}, {.id = "m2", .title = "Movie", .mediaType = "video"}});
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    auto* movie = dynamic_cast<ZOLKVideoItem*>(ads->pages()[2]);
    ASSERT_NE(movie, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return movie->fps() > 0; }));
    auto compose = [&] {
        auto root = ui_test::makeView({{0, 0}, {617, 768}});
        root->setBackgroundColor(platform::Color{0, 0, 0, 1});
        Ref<platform::View> holder = ads->superview();
        root->addSubview(ads.get());
        ads->setFrame({{0, 0}, {617, 768}});
        ads->scroll()->setFrame(ads->bounds());
        root->layoutIfNeeded();
        platform::Compositor compositor({.scale = 1});
        platform::Picture picture = compositor.compose(root.get());
        holder->addSubview(ads.get());
        ads->setFrame({{407, 0}, {617, 768}});
        return picture;
    };
    EXPECT_TRUE(knot_test::matchesGolden(compose(), "parents_carousel_picture_page"));
    // On to the movie, seen at its frame 6. The carousel's advance runs on the
    // wall clock, and on a slow machine it can move on and stop the movie,
    // which seeks it back to its start and drops a seek still pending: stop
    // the advance, and seek again until a seek has landed.
    ads->pausePlay();
    movie->player()->pause();
    ads->scroll()->setContentOffset({2 * pageWidth(), 0});
    const platform::MediaTime frame6 = platform::MediaTime::make(6, 24);
    auto seeking = std::make_shared<bool>(false);
    ASSERT_TRUE(playUntil(
        [&] {
            if (*seeking) return false;
            if (movie->player()->currentTime() == frame6) return true;
            *seeking = true;
            movie->player()->seekToTime(frame6, [seeking](bool) { *seeking = false; });
            return false;
        },
        2))
        << movie->player()->currentTime().description();
    // The promotion's frames are decoded away from the main thread: the
    // page shows frame 6 once it has come.
    ASSERT_TRUE(runMainUntil([&] {
        std::shared_ptr<const platform::Picture> shown = movie->player()->currentItem()->currentPicture();
        return shown && media_test::readFrameNumber(*shown) == 6;
    }));
    EXPECT_EQ(ads->currentPage(), 2);
    const platform::Picture moviePage = compose();
    EXPECT_TRUE(knot_test::matchesGolden(moviePage, "parents_carousel_movie_page"));
    // The white dots stand on a dark pill, seen on the movie's white page:
    // between the two dots the page is darkened.
    const platform::Rect dots = ads->pageControl()->frame();
    const auto between = moviePage.pixel(static_cast<int>(dots.midX()), static_cast<int>(dots.midY()));
    EXPECT_LT(between.r, 200);
    EXPECT_LT(between.g, 200);
    EXPECT_LT(between.b, 200);
}

}  // namespace

}  // namespace zolk_ads_view_test_cpp
