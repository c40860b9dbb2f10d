// The cross-promotion carousel on a bundle of its own: the generated
// bundle's sample clip, title and picture, and a clip file no player can
// read. The panels stand under the director's GL view in a root view; the
// virtual display moves the clips and the slides, the run loop's clock the
// pictures' waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ClipTestSupport.h"
#include "game/extras/XpromoMoviePlayer.h"
#include "golden/Golden.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"

namespace xpromo_movie_player_test_cpp {

namespace {

namespace fs = std::filesystem;

// Keeps every delegate call in order, so a test can compare the whole run of reports and notice a
// missing or doubled one. Colours are kept as their strings.
class RecordingOwner : public XpromoMoviePlayerDelegate {
public:
    void showAppstore(bool show) override { shown.push_back(show); }
    void resetCheckoutLabelColor(const platform::Value& color) override { colors.push_back(color.stringValue()); }
    std::vector<bool> shown;
    std::vector<std::string> colors;
};

// Builds one clip entry. The tablet and phone variants of the title position and the store link
// differ on purpose, so a test can tell which one was used: the tablet tests expect {20, 40} and
// the bunny-hd link.
platform::Value clipEntry(int plays, bool store, const std::string& name = "xpromoBunny.mp4") {
    return platform::Value::Dictionary{{"name", name},
                                       {"titleName", "xpromoBunnyTitle.png"},
                                       {"iPadTitlePostion", "{20, 40}"},
                                       {"titlePostion", "{10, 10}"},
                                       {"showAppstore", store},
                                       {"playTime", plays},
                                       {"checkoutLabelColor", "pink"},
                                       {"iTunesLink", "http://127.0.0.1:8372/app/bunny/id1"},
                                       {"iPadiTunesLink", "http://127.0.0.1:8372/app/bunny-hd/id2"}};
}

// A picture entry has neither title nor store links. Its playTime is a number of seconds, while a
// clip's is a number of plays.
platform::Value pictureEntry(int seconds) {
    return platform::Value::Dictionary{
        {"name", "xpromoSnail.png"}, {"showAppstore", false}, {"playTime", seconds}, {"checkoutLabelColor", "green"}};
}

class XpromoTest : public knot_test::ClipTest {
protected:
    void SetUp() override {
        ClipTest::SetUp();
        // A skip raised in the base SetUp only leaves that function, so this one has to return by
        // itself before it touches the bundle.
        if (IsSkipped()) return;
        // TheCarouselGoesBothWaysAndWrapsRound expects exactly one opened URL, so the application
        // object is dropped before and after each test.
        platform::Application::purgeSharedApplication();
        // The generated bundle's path has to be read before setMainBundlePath below points the
        // main bundle at the temporary copy.
        const fs::path generated = platform::Bundle::mainBundle()->bundlePath();
        for (const char* file : {"Info.plist", "xpromoBunny~ipad.mp4", "xpromoBunny~iphone.mp4", "xpromoBunnyTitle.png",
                                 "xpromoSnail.png", "xpromoSnail_iPhone5.png"})
            fs::copy_file(generated / file, fs::path(bundle.str()) / file);
        // The entry names "broken.mp4"; on the tablet profile the file with the ~ipad suffix is
        // the one found. "missing.mp4" is never written, so the tests cover both an unreadable
        // clip and an absent one.
        std::ofstream(fs::path(bundle.str()) / "broken~ipad.mp4") << "not a movie at all";
        platform::Bundle::setMainBundlePath(bundle.str());
        player = platform::make<XpromoMoviePlayer>([](XpromoMoviePlayer& p) { return p.initWithPromoBunny(); });
        player->setDelegate(&owner);
    }
    void TearDown() override {
        // The player goes first, while the fixture's views and director are still there, and
        // settle runs before the base takes them down.
        player = nullptr;
        settle();
        platform::Application::purgeSharedApplication();
        ClipTest::TearDown();
    }
    const char* profileName() const override { return "ipad"; }

    // Frames until the running slide (if any) has ended.
    bool slideEnds() {
        // The wait is bounded: it returns false when the slide still runs after 120 steps, which
        // is why callers put it in ASSERT_TRUE.
        return stepUntil([&] { return !player->isAnimating(); }, 120);
    }
    // Finds the visible panel by asking whether the first one is hidden. During a slide both
    // panels are visible and this gives the first, so it tells something only once the slide has
    // ended.
    XpromoMoviePlayerItem* shownItem() const {
        return player->playerItem1()->isHidden() ? player->playerItem2() : player->playerItem1();
    }

    // Declared before the player, so the bundle directory and the delegate are destroyed after it.
    knot_test::TempDir bundle;
    RecordingOwner owner;
    platform::Ref<XpromoMoviePlayer> player;
};

TEST_F(XpromoTest, TheCarouselGoesBothWaysAndWrapsRound) {
    player->loadMovies({});
    EXPECT_EQ(player->currentMovieIndex(), -1) << "an empty list changes nothing";

    // Five plays and sixty seconds are long enough that the entries do not move on by themselves
    // here; the index changes only by the requests below.
    player->loadMovies({clipEntry(5, true), pictureEntry(60), clipEntry(5, false)});
    EXPECT_EQ(player->currentMovieIndex(), 0);
    EXPECT_FALSE(player->isAnimating());
    EXPECT_TRUE(player->playerItem1()->isHidden()) << "the first entry waits for startPlayAds";
    // Once the clip is ready, startPlayAds can set it going at once, so the rate is checked
    // without a further wait.
    ASSERT_TRUE(stepUntil(
        [&] { return player->playerItem1()->avPlayer()->status() == platform::Player::Status::ReadyToPlay; }));
    player->startPlayAds();
    EXPECT_FALSE(player->playerItem1()->isHidden());
    EXPECT_EQ(player->playerItem1()->avPlayer()->rate(), 1.0);
    EXPECT_EQ(owner.shown, (std::vector<bool>{true, true}));
    EXPECT_EQ(owner.colors, (std::vector<std::string>{"pink"}));

    // Next: the store button hides during the slide and then follows the
    // entry; a second request during the slide is ignored. On the tablet
    // the incoming panel comes from x 1024 to 526, the outgoing goes to 28.
    owner.shown.clear();
    player->loadNextMovie();
    EXPECT_EQ(player->currentMovieIndex(), 1);
    EXPECT_TRUE(player->isAnimating());
    // The two panels take turns: the first shows entry 0, so the second brings in entry 1.
    XpromoMoviePlayerItem* in = player->playerItem2();
    XpromoMoviePlayerItem* out = player->playerItem1();
    EXPECT_FALSE(in->isHidden());
    EXPECT_EQ(in->frame().origin.x, 1024);
    player->loadNextMovie();
    player->loadPrevMovie();
    EXPECT_EQ(player->currentMovieIndex(), 1);
    ASSERT_TRUE(slideEnds());
    // Both panels travel one panel width, 498 points: 1024 to 526 coming in and 526 to 28 going
    // out. So they stay edge to edge through the slide.
    EXPECT_EQ(in->frame().origin.x, 526);
    EXPECT_EQ(out->frame().origin.x, 28);
    EXPECT_TRUE(out->isHidden());
    // One report hides the button for the slide, the other follows the picture, whose showAppstore
    // is false. The two ignored requests add none.
    EXPECT_EQ(owner.shown, (std::vector<bool>{false, false}));

    // With three entries, going on from index 1 gives 2, wraps to 0 and comes back to 1.
    for (const std::int64_t expected : {2, 0, 1}) {
        player->loadNextMovie();
        EXPECT_EQ(player->currentMovieIndex(), expected);
        ASSERT_TRUE(stepUntil([&] { return !player->isAnimating(); }, 200));
    }
    EXPECT_EQ(owner.shown.back(), false) << "entry 1 hides the button";
    player->loadPrevMovie();
    EXPECT_EQ(player->currentMovieIndex(), 0);
    player->loadPrevMovie();  // ignored: the slide runs
    ASSERT_TRUE(stepUntil([&] { return !player->isAnimating(); }, 200));
    EXPECT_EQ(shownItem()->frame().origin.x, 526);
    EXPECT_EQ(owner.shown.back(), true) << "entry 0 shows the button";
    // Had the request made during the slide been obeyed or queued, the index would have gone 0 to
    // 2 already and this step would end at 1.
    player->loadPrevMovie();
    EXPECT_EQ(player->currentMovieIndex(), 2) << "wraps to the last entry";
    ASSERT_TRUE(slideEnds());

    // Entry 2 is a clip with both links, and the tablet opens the iPad one.
    player->openAppStore();
    ASSERT_EQ(platform::Application::sharedApplication()->openedURLs().size(), 1u);
    EXPECT_EQ(platform::Application::sharedApplication()->openedURLs()[0], "http://127.0.0.1:8372/app/bunny-hd/id2");
}

// A clip plays "playTime" times (at least once) and then the carousel moves
// on by itself; a picture stays "playTime" seconds, and a pause cancels its
// wait until resume starts a full one.
TEST_F(XpromoTest, EntriesMoveOnWhenTheirTimeIsOver) {
    player->loadMovies({clipEntry(3, true), pictureEntry(1), clipEntry(0, true)});
    ASSERT_TRUE(stepUntil(
        [&] { return player->playerItem1()->avPlayer()->status() == platform::Player::Status::ReadyToPlay; }));
    player->startPlayAds();
    XpromoMoviePlayerItem* clip = player->playerItem1();
    // playTime() of a panel counts plays from 1, so 3 means that the third and last play has begun
    // and the index must not have moved yet.
    ASSERT_TRUE(stepUntil([&] { return clip->playTime() == 3; }, 400));
    EXPECT_EQ(player->currentMovieIndex(), 0) << "still the clip, in its third play";
    ASSERT_TRUE(stepUntil([&] { return player->currentMovieIndex() == 1; }, 200));
    ASSERT_TRUE(slideEnds());

    XpromoMoviePlayerItem* picture = shownItem();
    EXPECT_TRUE(picture->isWaitingForNextMovie());
    player->pause();
    EXPECT_FALSE(picture->isWaitingForNextMovie());
    // The picture's wait is one second, so a wait that the pause had not cancelled would run out
    // within these 1.5 seconds.
    EXPECT_FALSE(stepFor([&] { return player->currentMovieIndex() != 1; }, 1.5)) << "paused, it stays";
    player->resume();
    EXPECT_TRUE(picture->isWaitingForNextMovie());
    ASSERT_TRUE(stepFor([&] { return player->currentMovieIndex() == 2; }, 10));
    ASSERT_TRUE(slideEnds());
    // playTime 0 plays once and wraps round.
    ASSERT_TRUE(stepUntil([&] { return player->currentMovieIndex() == 0; }, 200));
}

// A hidden panel ignores other clips' ends.
TEST_F(XpromoTest, AHiddenPanelIgnoresEndsOfPlayback) {
    // startPlayAds is not called, so the first panel stays hidden. With a play count of 1, a
    // single end that was counted would already move the carousel to index 1.
    player->loadMovies({clipEntry(1, true), clipEntry(1, true)});
    ASSERT_TRUE(stepUntil(
        [&] { return player->playerItem1()->avPlayer()->status() == platform::Player::Status::ReadyToPlay; }));
    for (int i = 0; i < 3; ++i) player->playerItem1()->promoBunnyDidFinishPlaying();
    EXPECT_EQ(player->currentMovieIndex(), 0);
    EXPECT_EQ(player->playerItem1()->playTime(), 1);
}

// A clip that cannot be played is skipped instead of freezing the carousel.
TEST_F(XpromoTest, AClipThatFailsIsSkipped) {
    player->loadMovies(
        {clipEntry(1, true), clipEntry(1, true, "broken.mp4"), clipEntry(1, true, "missing.mp4"), pictureEntry(60)});
    ASSERT_TRUE(stepUntil(
        [&] { return player->playerItem1()->avPlayer()->status() == platform::Player::Status::ReadyToPlay; }));
    player->startPlayAds();
    // One request is enough to get from entry 0 to entry 3, because entries 1 and 2 fail and are
    // passed over in the same direction.
    player->loadNextMovie();
    // The index changes when a slide begins, so the wait also asks for the slide to be over before
    // the panel's place is checked.
    ASSERT_TRUE(stepUntil([&] { return player->currentMovieIndex() == 3 && !player->isAnimating(); }, 300));
    EXPECT_EQ(shownItem()->currentMovieDict()["name"].stringValue(), "xpromoSnail.png");
    EXPECT_EQ(shownItem()->frame().origin.x, 526);
    // Backwards too: from the picture, the two bad clips are passed over.
    player->loadPrevMovie();
    ASSERT_TRUE(stepUntil([&] { return player->currentMovieIndex() == 0 && !player->isAnimating(); }, 300));

    // A list of nothing but bad clips stops after one round.
    player->loadMovies({clipEntry(1, true, "broken.mp4"), clipEntry(1, true, "missing.mp4")});
    // The condition is never true, so this runs all 60 steps; a carousel that kept going round the
    // two bad clips could still be sliding afterwards.
    stepUntil([] { return false; }, 60);
    EXPECT_FALSE(player->isAnimating());
}

TEST_F(XpromoTest, ThePanels) {
    player->loadMovies({clipEntry(5, true), pictureEntry(60)});
    ASSERT_TRUE(stepUntil(
        [&] { return player->playerItem1()->avPlayer()->status() == platform::Player::Status::ReadyToPlay; }));
    player->startPlayAds();
    // Twelve steps bring the clip to a fixed frame. The reference pictures below show that frame,
    // so another count would change them.
    stepUntil([] { return false; }, 12);
    EXPECT_TRUE(player->playerItem1()->avPlayer()->currentItem()->path().ends_with("/xpromoBunny~ipad.mp4"));
    EXPECT_EQ(player->playerItem1()->imageView()->frame(), (platform::Rect{{20, 40}, {240, 60}}))
        << "the title at iPadTitlePostion, at its own size";
    platform::Compositor compositor({.scale = 1});
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(player->playerItem1()), "game/xpromo_clip_panel_ipad"));
    // Halfway through the slide, under a transparent GL view: the picture
    // comes in from the right while the clip goes out to the left.
    view->setOpaque(false);
    // With alpha 0 the GL view, which lies above the panels, lets them show through in the
    // composed picture.
    glClearColor(0, 0, 0, 0);
    director->runWithScene(KNScene::node());
    director->startAnimation();
    player->loadNextMovie();
    // The virtual display is moved to exactly half the slide's duration, so the panels stand at
    // the same place on every run.
    platform::Display::main().stepTo(platform::Display::main().now() + XpromoMoviePlayer::kSlideDuration / 2);
    settle();
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), "game/xpromo_sliding_ipad"));
    ASSERT_TRUE(slideEnds());
    ASSERT_TRUE(player->playerItem2()->imageView()->image());
    // The picture is as wide as the panel: 526 + 498 = 1024 reaches the right edge of the screen.
    EXPECT_EQ(player->playerItem2()->imageView()->image()->size(), (platform::Size{498, 768}));
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(player->playerItem2()), "game/xpromo_picture_panel_ipad"));
}

// Runs on the same bundle and player as the tablet tests; only the device profile differs, and
// with it the files and frames chosen.
class XpromoPhoneTest : public XpromoTest {
protected:
    const char* profileName() const override { return "iphone-4inch"; }
};

TEST_F(XpromoPhoneTest, FourInchPhonesShowTheirOwnPictureAndFrames) {
    player->loadMovies({clipEntry(5, true), pictureEntry(60)});
    ASSERT_TRUE(stepUntil(
        [&] { return player->playerItem1()->avPlayer()->status() == platform::Player::Status::ReadyToPlay; }));
    EXPECT_TRUE(player->playerItem1()->avPlayer()->currentItem()->path().ends_with("/xpromoBunny~iphone.mp4"));
    // The clip's layer reaches past the 321 by 320 panel on every side: from -1 to 323 across and
    // from -1 to 321 down.
    EXPECT_EQ(player->playerItem1()->playerLayer()->frame(), (platform::Rect{{-1, -1}, {324, 322}}));
    player->startPlayAds();
    player->loadNextMovie();
    EXPECT_EQ(player->playerItem2()->frame().origin.x, 568);
    ASSERT_TRUE(slideEnds());
    // 247 + 321 = 568, so the panel ends flush with the right edge. The outgoing one moves by the
    // same 321 points, from 247 to -74.
    EXPECT_EQ(player->playerItem2()->frame(), (platform::Rect{{247, 0}, {321, 320}}));
    EXPECT_EQ(player->playerItem1()->frame().origin.x, -74);
    ASSERT_TRUE(player->playerItem2()->imageView()->image());
    EXPECT_EQ(player->playerItem2()->imageView()->image()->size(), (platform::Size{322, 320}))
        << "the _iPhone5 picture";
    platform::Compositor compositor({.scale = 1});
    EXPECT_TRUE(
        knot_test::matchesGolden(compositor.compose(player->playerItem2()), "game/xpromo_picture_panel_iphone4inch"));
}

}  // namespace

}  // namespace xpromo_movie_player_test_cpp
