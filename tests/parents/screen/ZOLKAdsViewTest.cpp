// The promotions carousel: the page row with its copies at both ends, the
// advance of its timer wrapping from the last promotion to the first, drags
// that end on a copy, movie pages that stop the advance while they play,
// media read from the cache or downloaded once (a bad cached picture
// fetched again, a bad movie dropped, server names kept inside the folder),
// taps that reach the analytics store and open the promotion's link; and
// pictures of a picture page and a movie page.
#include "parents/ZOLKAdsView.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "ParentsScreenTestSupport.h"
#include "golden/Golden.h"
#include "parents/ZOLKParentViewController.h"
#include "platform/media/OutsideMovie.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/ImageHeader.h"
#include "platform/ui/OutsidePicture.h"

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
        makeCarousel();
    }
    // A carousel of the list the program has, in the root view.
    void makeCarousel() {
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
    // A finger's drag across the page in view, `dx` window points along the
    // row (positive to the right, towards the pages before), in ten moves of
    // a display frame each; `beforeLift` runs while the finger is still down.
    void drag(double dx, const std::function<void()>& beforeLift = {}) {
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
            window()->moveTouch(5, {start.x + unit.x * dx * i / 10, start.y + unit.y * dx * i / 10}, now());
        }
        if (beforeLift) beforeLift();
        play(1.0 / 60);
        window()->endTouch(5, {start.x + unit.x * dx, start.y + unit.y * dx}, now());
    }
    bool allPicturesShown() const {
        for (ZOLKAdsItem* page : ads->pages())
            if (!dynamic_cast<ZOLKVideoItem*>(page) && !page->imageview()->image()) return false;
        return true;
    }
    // Whether `page` shows its media: its picture, or its movie's item
    // ready with its first frame.
    static bool showsMedia(ZOLKAdsItem* page) {
        if (auto* video = dynamic_cast<ZOLKVideoItem*>(page)) {
            const platform::PlayerItem* item = video->player()->currentItem();
            return item && item->status() == platform::PlayerItem::Status::ReadyToPlay;
        }
        return page->imageview()->image() != nullptr;
    }
    // The pages (by index in the row) that hold pixels: a picture, or a
    // movie's item.
    std::set<std::int64_t> pagesHoldingPixels() const {
        std::set<std::int64_t> out;
        const std::vector<ZOLKAdsItem*> pages = ads->pages();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            auto* video = dynamic_cast<ZOLKVideoItem*>(pages[i]);
            if (video ? video->player()->currentItem() != nullptr : pages[i]->imageview()->image() != nullptr)
                out.insert(static_cast<std::int64_t>(i));
        }
        return out;
    }
    // What the carousel is to hold, worked out from the promotions: every
    // page that shows the promotion of the page in view or of a page next
    // to it (the copies at the ends included).
    std::set<std::int64_t> pagesNearTheView() const {
        const std::vector<std::string> ids = pageIDs();
        const auto count = static_cast<std::int64_t>(ids.size());
        std::set<std::string> near;
        for (std::int64_t i = ads->currentPage() - 1; i <= ads->currentPage() + 1; ++i)
            if (i >= 0 && i < count) near.insert(ids[static_cast<std::size_t>(i)]);
        std::set<std::int64_t> out;
        for (std::int64_t i = 0; i < count; ++i)
            if (near.contains(ids[static_cast<std::size_t>(i)])) out.insert(i);
        return out;
    }
    // The pages the row shows now, whole or in part.
    std::vector<ZOLKAdsItem*> visiblePages() const {
        const double x = ads->scroll()->contentOffset().x;
        std::vector<ZOLKAdsItem*> out;
        for (ZOLKAdsItem* page : ads->pages())
            if (page->frame().minX() < x + pageWidth() && page->frame().maxX() > x) out.push_back(page);
        return out;
    }
    // Plays display frames for `seconds`, counting those in which a page in
    // view showed nothing.
    int blankFramesIn(double seconds) {
        int blank = 0;
        const double end = platform::Display::main().now() + seconds;
        do {
            for (ZOLKAdsItem* page : visiblePages())
                if (!showsMedia(page)) {
                    ++blank;
                    break;
                }
            play(1.0 / 60);
        } while (platform::Display::main().now() < end);
        return blank;
    }
    // The names of the files in the media folder.
    static std::set<std::string> mediaFolder() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(GlobalFunctions::cachePath()))
            if (entry.is_regular_file()) names.insert(entry.path().filename().string());
        return names;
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
        drag(c.dx, [&] { EXPECT_FALSE(ads->isPlaying()) << "a drag pauses the advance"; });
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

// Many promotions of one kind: pictures or movies.
class ZOLKAdsViewOfManyTest : public ZOLKAdsViewTest, public ::testing::WithParamInterface<std::string> {
protected:
    // `count` promotions of the test's kind, the carousel made of them and
    // its advance stopped (the tests move it themselves).
    void carouselOfMany(int count) {
        if (GetParam() == "video") serveMovie(12);
        std::vector<Promotion> list;
        for (int i = 0; i < count; ++i)
            list.push_back({.id = "q" + std::to_string(100 + i), .title = "Promotion", .mediaType = GetParam()});
        carouselOf(list);
        ads->pausePlay();
    }
    bool nearPagesShowMedia() const {
        const std::vector<ZOLKAdsItem*> pages = ads->pages();
        for (std::int64_t i : pagesNearTheView())
            if (!showsMedia(pages[static_cast<std::size_t>(i)])) return false;
        return true;
    }
    // The pages that hold pixels are the pages near the view, once those
    // have theirs: at most five, of at most three promotions, the copies of
    // a picture sharing its image.
    void expectPixelsOnlyNearTheView() {
        ASSERT_TRUE(runMainUntil([&] { return nearPagesShowMedia(); }));
        const std::set<std::int64_t> held = pagesHoldingPixels();
        EXPECT_EQ(held, pagesNearTheView());
        EXPECT_LE(held.size(), 5u);
        const std::vector<ZOLKAdsItem*> pages = ads->pages();
        const std::vector<std::string> ids = pageIDs();
        std::set<std::string> promotions;
        std::set<const platform::Image*> images;
        for (std::int64_t i : held) {
            promotions.insert(ids[static_cast<std::size_t>(i)]);
            if (GetParam() == "image") images.insert(pages[static_cast<std::size_t>(i)]->imageview()->image());
        }
        EXPECT_LE(promotions.size(), 3u);
        if (GetParam() == "image") {
            EXPECT_EQ(images.size(), promotions.size()) << "a copy shares its page's picture";
        }
    }
};

// Once round a row of 32 promotions and past the jump from the last to the
// first, step by step as the advance goes: only the pages near the view hold
// pixels, and no page in view is ever blank, the copy the view jumps to
// included.
TEST_P(ZOLKAdsViewOfManyTest, OnlyThePagesNearTheViewHoldPixels) {
    // Under a sanitizer a row of 12, still more than twice the pages near the
    // view: each step there costs seconds.
    const int count = knot_test::kUnderSanitizer ? 12 : 32;
    carouselOfMany(count);
    ASSERT_EQ(ads->pages().size(), static_cast<std::size_t>(count + 2));
    for (int step = 0; step < count + 1; ++step) {
        SCOPED_TRACE("at page " + std::to_string(ads->currentPage()));
        expectPixelsOnlyNearTheView();
        ads->autoPlay();
        EXPECT_EQ(blankFramesIn(platform::ScrollView::kScrollAnimationDuration + 0.1), 0);
    }
    EXPECT_EQ(ads->currentPage(), 2) << "once round";
    expectPixelsOnlyNearTheView();
}

// A drag onto a copy at either end: the page the view jumps to shows its
// media at once.
TEST_P(ZOLKAdsViewOfManyTest, ADragOntoACopyLandsOnAPageThatShowsItsMedia) {
    carouselOfMany(32);
    ASSERT_TRUE(runMainUntil([&] { return nearPagesShowMedia(); }));
    struct Case {
        double dx;
        std::int64_t lands;
    } cases[] = {{+400, 32}, {-400, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lands);
        drag(c.dx);
        EXPECT_EQ(blankFramesIn(platform::ScrollView::kPageSettleDuration + 0.3), 0);
        EXPECT_EQ(ads->currentPage(), c.lands);
        expectPixelsOnlyNearTheView();
        ads->pausePlay();
        if (auto* video = dynamic_cast<ZOLKVideoItem*>(ads->currentItem())) video->leaveView();
    }
}

// Turned to portrait away from the ends, the pages near the view show the
// portrait media; the others hold the portrait file's name and no pixels.
TEST_P(ZOLKAdsViewOfManyTest, ATurnOfTheDeviceReloadsOnlyThePagesNearTheView) {
    carouselOfMany(32);
    ads->scroll()->setContentOffset({10 * pageWidth(), 0});
    expectPixelsOnlyNearTheView();
    ads->layoutWithOrientation(InterfaceOrientation::Portrait);
    EXPECT_EQ(ads->currentPage(), 10);
    play(0.4);
    EXPECT_EQ(ads->currentPage(), 10) << "the same promotion in view";
    expectPixelsOnlyNearTheView();
    for (ZOLKAdsItem* page : ads->pages())
        EXPECT_EQ(page->mediaPath(), ZOLKAdsView::mediaPathForEntity(page->adEntity(), InterfaceOrientation::Portrait));
    const std::vector<ZOLKAdsItem*> pages = ads->pages();
    for (std::int64_t i : pagesNearTheView()) {
        auto* video = dynamic_cast<ZOLKVideoItem*>(pages[static_cast<std::size_t>(i)]);
        if (video && video->player()->currentItem()) {
            EXPECT_EQ(video->player()->currentItem()->path(), video->mediaPath());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZOLKAdsViewOfManyTest, ::testing::Values("image", "video"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "image" ? "Pictures" : "Movies";
                         });

// A movie playing stops when its page leaves the view, however it leaves:
// the page dots, or a finger. The advance it held goes on.
TEST_F(ZOLKAdsViewTest, AMovieStopsWhenItsPageLeavesTheView) {
    serveMovie(48);  // two seconds
    carouselOf({{.id = "m1", .title = "Movie", .mediaType = "video"},
                {.id = "p2", .title = "Two"},
                {.id = "p3", .title = "Three"}});
    auto* movie = dynamic_cast<ZOLKVideoItem*>(ads->pages()[1]);
    ASSERT_NE(movie, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return showsMedia(movie); }));
    struct Way {
        const char* name;
        std::function<void()> leave;
    } ways[] = {
        {"the page dots",
         [&] {
             ads->pageControl()->setCurrentPage(1);
             ads->changePage(ads->pageControl());
             play(platform::ScrollView::kScrollAnimationDuration + 0.1);
         }},
        {"a finger",
         [&] {
             drag(-400, [&] {
                 EXPECT_FALSE(movie->isPlayingMovie()) << "the next page is in view";
                 EXPECT_FALSE(ads->isPlaying()) << "the advance waits for the finger";
             });
             play(platform::ScrollView::kPageSettleDuration + 0.3);
         }},
    };
    ads->startPlay();
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Round to the movie, which plays.
        for (int i = 0; i < 6 && (ads->currentPage() != 1 || ads->isPlaying()); ++i) tick();
        ASSERT_TRUE(movie->isPlayingMovie());
        ASSERT_TRUE(movie->isObserving());
        way.leave();
        EXPECT_EQ(ads->currentPage(), 2);
        EXPECT_FALSE(movie->isPlayingMovie());
        EXPECT_FALSE(movie->isObserving()) << "its end no longer counts";
        EXPECT_TRUE(ads->isPlaying()) << "the advance goes on";
        holdTimer();
    }
}

// The parents screen stops its carousel's movie, and the sound with it,
// whenever it leaves the screen: the application to the background, a page
// over it, its back row; closed, nothing of the carousel stays.
TEST_F(ZOLKAdsViewTest, TheScreenStopsItsMovieWhenItLeavesAndLetsGoOnceClosed) {
    serveMovie(48);
    backend.promotions = {{.id = "m1", .title = "Movie", .mediaType = "video"}, {.id = "p2", .title = "Two"}};
    writeBundle(backend.host());
    launch();
    ASSERT_TRUE(adsFinal());
    ZOLKParentsSectionLib::sharedInstance()->showParentsSecionWithController(root());
    play(1.5);
    platform::WeakRef<ZOLKParentViewController> screen(
        dynamic_cast<ZOLKParentViewController*>(root()->presentedViewController()));
    ASSERT_NE(screen.lock(), nullptr);
    platform::WeakRef<ZOLKAdsView> carousel(screen.lock()->adsView());
    auto* movie = dynamic_cast<ZOLKVideoItem*>(carousel.lock()->pages().at(1));
    ASSERT_NE(movie, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return showsMedia(movie); }));
    if (carousel.lock()->currentPage() != 1) {
        // A busy machine readied the movie after the advance had left its
        // page: back to it by its dot.
        Ref<ZOLKAdsView> shown = carousel.lock();
        shown->pageControl()->setCurrentPage(0);
        shown->changePage(shown->pageControl());
        play(platform::ScrollView::kScrollAnimationDuration + 0.1);
        ASSERT_EQ(shown->currentPage(), 1);
    }
    // The movie in view plays, as when a finger leaves it there.
    auto playMovie = [&] {
        Ref<ZOLKAdsView> shown = carousel.lock();
        shown->scrollViewDidEndDecelerating(shown->scroll());
        ASSERT_TRUE(movie->isPlayingMovie());
    };
    platform::Application* app = platform::Application::sharedApplication();

    playMovie();
    app->sendResignActive();
    EXPECT_FALSE(movie->isPlayingMovie()) << "in the background";
    EXPECT_FALSE(carousel.lock()->isPlaying());
    app->sendBecomeActive();
    EXPECT_TRUE(carousel.lock()->isPlaying()) << "in front again, the carousel goes on";
    EXPECT_FALSE(movie->isPlayingMovie());

    playMovie();
    screen.lock()->menuDidClickMoreFunApps();
    ASSERT_TRUE(playUntil([&] { return screen.lock()->presentedViewController() != nullptr; }));
    EXPECT_FALSE(movie->isPlayingMovie()) << "under the More Apps page";
    dynamic_cast<ZOLKRootViewController*>(screen.lock()->presentedViewController())
        ->unloadCurrentViewControllerAnimated(false);
    play(0.4);

    playMovie();
    screen.lock()->menuDidClickBack();
    EXPECT_FALSE(movie->isPlayingMovie()) << "stopped as the screen starts to leave";
    ASSERT_TRUE(playUntil([&] { return root()->presentedViewController() == nullptr; }));
    play(0.4);
    EXPECT_EQ(screen.lock(), nullptr) << "the screen is gone";
    EXPECT_EQ(carousel.lock(), nullptr) << "and its carousel with its players";
}

// With no decoding helper able to run, the carousel keeps every file of the
// media folder (the one it downloads meanwhile too) and refuses nothing,
// trying again after a wait; once helpers run again, the pages show their
// media from the cache without a new download.
TEST_F(ZOLKAdsViewTest, ADecoderThatCannotRunCostsNoFile) {
    serveMovie(12);
    backend.promotions = {{.id = "p1", .title = "One"},
                          {.id = "m2", .title = "Two", .mediaType = "video"},
                          {.id = "p3", .title = "Three"},
                          {.id = "m4", .title = "Four", .mediaType = "video"}};
    writeBundle(backend.host());
    launch();
    ASSERT_TRUE(adsFinal());
    // The records keep their media (both orientations; a movie's download
    // may wait for room in the folder until another has ended); the picture
    // of the first promotion is to come again from the server.
    std::set<std::string> kept;
    for (const Promotion& p : backend.promotions)
        for (const char* key : {"iPadLandscapeH", "iPadPortraitH"})
            kept.insert(*GlobalFunctions::cacheFileNameForURL(backend.mediaURL(p, key)));
    ASSERT_TRUE(runMainUntil([&] { return mediaFolder() == kept; }));
    const std::string first = backend.mediaURL(backend.promotions[0], "iPadLandscapeH");
    ASSERT_TRUE(std::filesystem::remove(*GlobalFunctions::cacheFilePathForURL(first)));

    platform::LogCapture log;
    platform::OutsidePicture::setChildHook(parents_section_test::helperStandsStill);
    platform::OutsideMovie::setChildHook(parents_section_test::helperStandsStill);
    makeCarousel();
    // Near the first promotion: its two pages' pictures (the one downloaded
    // again) and three movie pages; each is asked again after a wait.
    ASSERT_TRUE(runMainUntil([&] {
        return parents_section_test::linesWith(log, "the picture's decoder could not run") >= 4 &&
               parents_section_test::linesWith(log, "could not run; tried again") >= 6;
    }));
    EXPECT_EQ(mediaFolder(), kept) << "every file kept, the downloaded one too";
    for (const Promotion& p : backend.promotions)
        for (const char* key : {"iPadLandscapeH", "iPadPortraitH"}) {
            EXPECT_FALSE(ZOLKBoardRecord::hasFailedDownload(backend.mediaURL(p, key))) << p.id << " " << key;
        }
    for (ZOLKAdsItem* page : ads->pages()) EXPECT_FALSE(showsMedia(page));
    const std::vector<std::string> asked = backend.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "p1-iPadLandscapeH.png"), 2);

    // The helpers run again.
    platform::OutsidePicture::setChildHook(nullptr);
    platform::OutsideMovie::setChildHook(nullptr);
    ASSERT_TRUE(runMainUntil([&] {
        for (ZOLKAdsItem* page : ads->pages())
            if (ads->isNearView(page) && !showsMedia(page)) return false;
        return true;
    }));
    EXPECT_EQ(mediaFolder(), kept);
    EXPECT_EQ(backend.requests(), asked) << "no new download";
}

// The processes of this program below this one (its children and theirs):
// the decoding helpers, forked from this program, which starts no fork
// server. Other programs (a sanitizer's symbolizer) are left out.
int processesBelow(pid_t pid = getpid()) {
    static const std::filesystem::path& program =
        *new std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe"));
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            std::error_code gone;
            const bool ours = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone) == program;
            count += (ours ? 1 : 0) + processesBelow(child);
        }
    }
    return count;
}

// The resident memory of this process, in bytes.
std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
    return 0;
}

// The parents screen with N movie promotions of an ordinary movie, its
// carousel advanced through several pages, each movie playing to its end:
// at no time more decoding helpers than the movies' budget, whatever N; the
// program's memory grows by about the same whatever N; none of the helpers
// left once the screen has closed.
TEST_F(ZOLKAdsViewTest, WhatTheCarouselHoldsDoesNotGrowWithItsMovies) {
    // A second of H.264 with a key frame every half second.
    {
        knot_test::TempDir dir;
        media_test::ClipOptions options;
        options.frames = 24;
        options.width = 640;
        options.height = 480;
        options.gop = 12;
        ASSERT_EQ(media_test::writeTestClip(dir.file("clip.mp4"), options), "");
        backend.movie = parents_screen_test::readAll(dir.file("clip.mp4"));
    }
    // Growth of the memory from before the screen opens: at most this much
    // more for 2 or 32 movies than for one. (Measured: 4 to 19 MB whatever
    // the count; a decoder or frames held for every page would cost
    // hundreds.)
    constexpr std::uint64_t kMargin = 48ull << 20;
    constexpr int kAdvances = 4;
    struct Row {
        int movies;
        int mostProcesses = 0;
        std::uint64_t growth = 0;
    } rows[] = {{1}, {2}, {32}};
    for (Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.movies) + " movies");
        std::vector<Promotion> list;
        for (int i = 0; i < row.movies; ++i)
            list.push_back({.id = "n" + std::to_string(row.movies) + "-" + std::to_string(i),
                            .title = "Movie",
                            .mediaType = "video"});
        backend.promotions = list;
        // A new run of the program.
        shell.reset();
        platform::Application::purgeSharedApplication();
        newRun();
        writeBundle(backend.host());
        launch();
        ASSERT_TRUE(adsFinal());
        ASSERT_TRUE(runMainUntil([&] {
            for (const Promotion& p : list)
                if (!std::filesystem::exists(
                        *GlobalFunctions::cacheFilePathForURL(backend.mediaURL(p, "iPadLandscapeH"))))
                    return false;
            return ZOLKBoardRecord::operationQueue()->operationCount() == 0;
        }));
        ASSERT_TRUE(runMainUntil([] { return processesBelow() == 0; }));
        platform::OutsideMovieBudget::resetMost();
        // What the registration freed goes back to the system first, so
        // that the screen's memory shows as growth rather than filling it.
        malloc_trim(0);
        const std::uint64_t before = residentBytes();
        std::uint64_t peak = before;
        auto sample = [&] {
            row.mostProcesses = std::max(row.mostProcesses, processesBelow());
            peak = std::max(peak, residentBytes());
        };

        ZOLKParentsSectionLib::sharedInstance()->showParentsSecionWithController(root());
        auto* screen = dynamic_cast<ZOLKParentViewController*>(root()->presentedViewController());
        ASSERT_NE(screen, nullptr);
        Ref<ZOLKAdsView> carousel(screen->adsView());
        // The advance, a step at a time: its timer fired by hand (its own
        // schedule runs on the machine's clock), the movie the step lands on
        // played to its end, which restarts the timer. A movie's clock stands
        // until its decoder's first frame, which a child makes at the pace
        // the machine gives it: the display's own time bounds none of that
        // (its frames came as fast as the machine turned them, and 120 s of
        // them passed before a child on two loaded cores had its first
        // frame). The wait is for those events, bounded by the clock.
        int advances = 0;
        std::int64_t page = carousel->currentPage();
        const auto advancing = std::chrono::steady_clock::now();
        const double advancingDisplay = platform::Display::main().now();
        ASSERT_TRUE(playUntilOrClock(
            [&] {
                sample();
                if (carousel->currentPage() != page && carousel->playTimer()) {
                    page = carousel->currentPage();
                    ++advances;
                }
                if (advances == kAdvances) return true;
                if (carousel->playTimer() && !carousel->scroll()->isDecelerating()) {
                    carousel->playTimer()->setFireDate(platform::RunLoop::now() + 3600);
                    if (std::fmod(carousel->scroll()->contentOffset().x, carousel->scroll()->bounds().width()) == 0)
                        carousel->playTimer()->fire();
                }
                return false;
            },
            knot_test::kEventWait))
            << advances << " of " << kAdvances << " advances in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - advancing).count() << " s, "
            << platform::Display::main().now() - advancingDisplay << " s of display time";
        const std::vector<ZOLKAdsItem*> pages = carousel->pages();
        ASSERT_TRUE(std::all_of(pages.begin(), pages.end(),
                                [](ZOLKAdsItem* p) { return dynamic_cast<ZOLKVideoItem*>(p) != nullptr; }));
        row.growth = peak > before ? peak - before : 0;

        screen->menuDidClickBack();
        ASSERT_TRUE(playUntil([&] { return root()->presentedViewController() == nullptr; }));
        carousel = nullptr;
        EXPECT_TRUE(runMainUntil([] { return processesBelow() == 0; })) << "no helper once the screen has closed";
        EXPECT_LE(row.mostProcesses, platform::OutsideMovieBudget::kChildren);
        EXPECT_LE(platform::OutsideMovieBudget::most().children, platform::OutsideMovieBudget::kChildren);
        RecordProperty("processes_" + std::to_string(row.movies), row.mostProcesses);
        RecordProperty("growth_mb_" + std::to_string(row.movies), static_cast<int>(row.growth >> 20));
    }
    // The sanitizers' allocators keep what is freed for a while and shadow
    // what is not: their growth says little of what the program holds.
    if (knot_test::kUnderSanitizer) return;
    for (const Row& row : rows)
        EXPECT_LE(row.growth, rows[0].growth + kMargin)
            << row.movies << " movies: the memory grew by " << (row.growth >> 20) << " MB, against "
            << (rows[0].growth >> 20) << " MB for one";
}

TEST_F(ZOLKAdsViewTest, Pictures) {
    serveMovie(12);
    carouselOf({{.id = "a1", .title = "Picture"}, {.id = "m2", .title = "Movie", .mediaType = "video"}});
    ASSERT_TRUE(runMainUntil([&] { return allPicturesShown(); }));
    auto* movie = dynamic_cast<ZOLKVideoItem*>(ads->pages()[2]);
    ASSERT_NE(movie, nullptr);
    ASSERT_TRUE(runMainUntil([&] { return movie->fps() > 0; }));
    // The carousel where it stands, in its window (out of it, it would let
    // go of its pictures).
    auto compose = [&] {
        platform::Window::layoutVisibleWindows();
        platform::Compositor compositor({.scale = 1});
        return platform::Picture(compositor.compose(ads.get()));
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
