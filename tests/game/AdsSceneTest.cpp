// The advertisement scene played on the generated bundle the way the game
// shows its screens: the crab clip under the turned GL view, the photo and
// the store button drawn by the engine, the gate's alerts over the window,
// touches through the window and the virtual display stepped frame by frame.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ScreenTestSupport.h"
#include "game/InflationScene.h"
#include "game/MovesPopLayer.h"
#include "game/MovesPopScene.h"
#include "game/extras/AdsScene.h"
#include "golden/Golden.h"
#include "platform/ui/Application.h"
#include "platform/ui/PhotoAlbum.h"

namespace ads_scene_test_cpp {

namespace {

class AdsSceneTest : public knot_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (IsSkipped()) return;
        platform::Application::purgeSharedApplication();
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        ScreenTest::TearDown();
        platform::Application::purgeSharedApplication();
    }

    // Runs a new advertisement scene (in place of the one before, if any).
    void enter() {
        selectAnimal("crab");
        auto* scene = new AdsScene;
        ASSERT_TRUE(scene->init());
        if (director->runningScene()) {
            director->replaceScene(scene);
        } else {
            director->runWithScene(scene);
            director->startAnimation();
        }
        scene->release();
        ASSERT_TRUE(stepUntil([&] { return layer() != nullptr; }, 10));
    }
    // A new launch: the defaults are read again from the sandbox.
    static void relaunch() {
        (void)platform::UserDefaults::standardUserDefaults()->synchronize();
        platform::UserDefaults::resetStandardUserDefaults();
    }
    AdLayer* layer() const {
        auto* scene = dynamic_cast<AdsScene*>(director->runningScene());
        return scene ? scene->layer() : nullptr;
    }
    platform::Player* clip() const { return layer()->adPlayer()->avPlayer(); }
    // The clip's frame (clip time times 24, rounded).
    int clipFrame() const { return static_cast<int>(std::lround(clip()->currentTime().seconds() * 24)); }
    bool buttonShown() const { return layer() && layer()->appstoreMenu() && layer()->appstoreMenu()->parent(); }
    bool inflationSceneRuns() const { return dynamic_cast<InflationScene*>(director->runningScene()) != nullptr; }
    // The store button was shown and has been taken away again.
    bool slidOut() const { return layer() && layer()->appstoreMenu() && !layer()->appstoreMenu()->parent(); }

    void tapStoreButton() {
        ASSERT_TRUE(buttonShown());
        tap(layer()->appstoreMenu()->position());
    }
    // A tap on the alert's button through the window.
    void tapAlertButton(platform::AlertView* alert, int index) {
        platform::Button* button = alert->buttonAtIndex(index);
        ASSERT_TRUE(button);
        const platform::Rect b = button->bounds();
        const platform::Point p =
            button->convertPointToView({b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2}, window.get());
        window->beginTouch(++touchId, p);
        window->endTouch(touchId, p);
        settle();
    }
    void answerGate(const std::string& text) {
        platform::AlertView* gate = layer()->alert();
        ASSERT_TRUE(gate && gate->isVisible());
        ASSERT_EQ(gate->tag(), AdLayer::kGateTag);
        gate->textField()->insertText(text);
        tapAlertButton(gate, 1);
    }
    const std::vector<std::string>& openedURLs() const {
        return platform::Application::sharedApplication()->openedURLs();
    }
};

class AdsScenePhoneTest : public AdsSceneTest {
protected:
    const char* profileName() const override { return "iphone-4inch"; }
};

TEST_F(AdsSceneTest, TheClipPhotoAndButtonLeadToTheNextAnimalsInflationScene) {
    enter();
    const int crab = AnimalsData::sharedAnimalsdata()->currentAnimalIndex();
    ASSERT_EQ(tracker->named("Ad Enters").size(), 1u);
    EXPECT_EQ(tracker->named("Ad Enters")[0].value, 1);
    ASSERT_TRUE(clip());

    // The first part stops at frame 77 and the photo drops.
    ASSERT_TRUE(stepUntil([&] { return layer()->pictureSprite() != nullptr; }, 400));
    EXPECT_EQ(clipFrame(), ZolkMoviePlayer::kAdEndFrame);
    EXPECT_EQ(clip()->rate(), 0);
    KNSprite* photo = layer()->pictureSprite();
    EXPECT_EQ(layer()->photoIndex(), 1u);
    EXPECT_EQ(photo->position(), (platform::Point{384, 512}));
    EXPECT_FLOAT_EQ(photo->rotation(), -100);
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey(AdLayer::kLastSavedPhotoKey), 1);

    ASSERT_TRUE(stepCoarselyUntil([&] { return buttonShown(); }));
    EXPECT_FLOAT_EQ(photo->scale(), 0.9f);
    EXPECT_EQ(layer()->appstoreMenu()->position(), (platform::Point{698, 894}));
    EXPECT_EQ(layer()->appstoreMenu()->zOrder(), AdLayer::kAppstoreMenuZ);

    // Photo 1 never goes to the album; the photo slides off and the clip
    // plays its closing part from frame 89.
    ASSERT_TRUE(stepCoarselyUntil([&] { return slidOut(); }));
    EXPECT_EQ(photo->position(), (platform::Point{384 + 750, 512}));
    EXPECT_TRUE(platform::PhotoAlbum::savedImages().empty());
    EXPECT_TRUE(layer()->hasPlayed());
    ASSERT_TRUE(stepCoarselyUntil([&] { return clip()->rate() == 1.0; }));
    EXPECT_GE(clipFrame(), ZolkMoviePlayer::kAdOutStartFrame);

    ASSERT_TRUE(stepCoarselyUntil([&] { return inflationSceneRuns(); }));
    EXPECT_EQ(AnimalsData::sharedAnimalsdata()->currentAnimalIndex(),
              (crab + 1) % static_cast<int>(AnimalsData::sharedAnimalsdata()->animals().size()));
    EXPECT_TRUE(openedURLs().empty());
}

// The three photos take turns across ads and launches; photos 2 and 3 go to
// the album.
TEST_F(AdsSceneTest, ThePhotosTakeTurnsAndOnlyTwoAndThreeAreSaved) {
    struct Case {
        std::optional<int> stored;
        std::uint64_t shown;
        std::size_t saved;  // album pictures after the ad
    };
    const Case cases[] = {{std::nullopt, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 1, 2}, {7, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or(-1));
        if (c.stored)
            platform::UserDefaults::standardUserDefaults()->setInteger(*c.stored, AdLayer::kLastSavedPhotoKey);
        relaunch();
        enter();
        ASSERT_TRUE(stepCoarselyUntil([&] { return buttonShown(); }));
        EXPECT_EQ(layer()->photoIndex(), c.shown);
        ASSERT_TRUE(stepCoarselyUntil([&] { return slidOut(); }));
        ASSERT_TRUE(stepFor([&] { return platform::PhotoAlbum::savedImages().size() == c.saved; }, 10));
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey(AdLayer::kLastSavedPhotoKey),
                  static_cast<std::int64_t>(c.shown));
    }
    // The album holds the photos themselves.
    const auto saved = platform::PhotoAlbum::savedImages();
    ASSERT_EQ(saved.size(), 2u);
    platform::Image* photo2 = platform::Image::imageWithContentsOfFile(saved[0]);
    ASSERT_TRUE(photo2);
    EXPECT_EQ(photo2->size(), (platform::Size{1024, 768}));
}

// Wrong answers bring the gate back; the right one opens the store page with
// the configured token, and the clip that the open gate held at the
// slide-out plays out once the gate has gone.
TEST_F(AdsSceneTest, TheGateOpensTheStoreOnlyForSeventyThreeAndTheAdStillEnds) {
    enter();
    ASSERT_TRUE(stepCoarselyUntil([&] { return buttonShown(); }));
    tapStoreButton();
    platform::AlertView* gate = layer()->alert();
    ASSERT_TRUE(gate && gate->isVisible());
    EXPECT_EQ(gate->tag(), AdLayer::kGateTag);
    EXPECT_EQ(gate->message(), "Type in the number \"seventy three\":");
    EXPECT_EQ(gate->buttonTitleAtIndex(0), "Cancel");
    EXPECT_EQ(gate->buttonTitleAtIndex(1), "OK");
    EXPECT_EQ(gate->textField()->keyboardType(), platform::TextField::KeyboardType::NumberPad);
    EXPECT_TRUE(gate->textField()->isEditing()) << "the field has the keyboard";

    answerGate("37");
    platform::AlertView* wrong = layer()->alert();
    ASSERT_TRUE(wrong && wrong->isVisible());
    EXPECT_EQ(wrong->tag(), AdLayer::kWrongAnswerTag);
    EXPECT_EQ(wrong->message(), "Identifying code is wrong");
    EXPECT_FALSE(gate->isVisible());
    tapAlertButton(wrong, 0);
    ASSERT_TRUE(layer()->alert() && layer()->alert()->isVisible());
    EXPECT_EQ(layer()->alert()->tag(), AdLayer::kGateTag) << "the gate again";
    EXPECT_TRUE(openedURLs().empty());

    // The photo slides out while the gate is open: the clip waits.
    ASSERT_TRUE(stepCoarselyUntil([&] { return slidOut(); }));
    const double later = platform::Display::main().now() + 1;
    stepCoarselyUntil([&] { return platform::Display::main().now() >= later; });
    EXPECT_FALSE(layer()->hasPlayed());
    EXPECT_EQ(clip()->rate(), 0);
    EXPECT_LT(clipFrame(), ZolkMoviePlayer::kAdOutStartFrame);

    answerGate("73");
    ASSERT_EQ(openedURLs().size(), 1u);
    EXPECT_EQ(openedURLs()[0], "http://127.0.0.1:8372/app/crab-camera-hd/id100000002?mt=8&at=7qX2mK");
    EXPECT_TRUE(layer()->hasPlayed());
    ASSERT_TRUE(stepCoarselyUntil([&] { return inflationSceneRuns(); }));
}

// A right answer before the slide-out leaves the clip to the slide-out.
TEST_F(AdsSceneTest, ARightAnswerBeforeTheSlideOutLeavesTheClipToIt) {
    enter();
    ASSERT_TRUE(stepCoarselyUntil([&] { return buttonShown(); }));
    tapStoreButton();
    answerGate("73");
    EXPECT_EQ(openedURLs().size(), 1u);
    EXPECT_FALSE(layer()->hasPlayed());
    EXPECT_EQ(clip()->rate(), 0);
    ASSERT_TRUE(stepCoarselyUntil([&] { return slidOut(); }));
    EXPECT_TRUE(layer()->hasPlayed());
    ASSERT_TRUE(stepCoarselyUntil([&] { return inflationSceneRuns(); }));
}

// Cancel on the gate plays the clip out, whether the photo is still there or
// already gone.
TEST_F(AdsSceneTest, CancelOnTheGatePlaysTheClipOut) {
    for (const bool afterSlideOut : {false, true}) {
        SCOPED_TRACE(afterSlideOut);
        relaunch();
        enter();
        ASSERT_TRUE(stepCoarselyUntil([&] { return buttonShown(); }));
        tapStoreButton();
        if (afterSlideOut) {
            ASSERT_TRUE(stepCoarselyUntil([&] { return slidOut(); }));
            EXPECT_FALSE(layer()->hasPlayed());
        }
        tapAlertButton(layer()->alert(), 0);
        EXPECT_TRUE(layer()->hasPlayed());
        ASSERT_TRUE(stepCoarselyUntil([&] { return clip()->rate() == 1.0; }));
        EXPECT_GE(clipFrame(), ZolkMoviePlayer::kAdOutStartFrame);
        ASSERT_TRUE(stepCoarselyUntil([&] { return inflationSceneRuns(); }));
        EXPECT_TRUE(openedURLs().empty());
    }
}

TEST_F(AdsSceneTest, TheAdScene) {
    enter();
    ASSERT_TRUE(stepUntil([&] { return buttonShown(); }, 500));
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/ad_scene_ipad"));
    tapStoreButton();
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/ad_scene_gate_ipad"));
}

TEST_F(AdsScenePhoneTest, PhotoAndButtonStandWhereThe4InchPhoneWantsThem) {
    enter();
    ASSERT_TRUE(stepUntil([&] { return buttonShown(); }, 500));
    EXPECT_EQ(layer()->pictureSprite()->position(), (platform::Point{160, 284}));
    EXPECT_EQ(layer()->appstoreMenu()->position(), (platform::Point{290, 505}));
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/ad_scene_iphone4inch"));
    tapStoreButton();
    answerGate("73");
    ASSERT_EQ(openedURLs().size(), 1u);
    EXPECT_EQ(openedURLs()[0], "http://127.0.0.1:8372/app/crab-camera/id100000003?mt=8&at=7qX2mK");
}

class AdsSceneOlderPhoneTest : public AdsSceneTest {
protected:
    const char* profileName() const override { return "iphone"; }
};

// On the older phone the photo and the button stand higher; photo 2 turns
// about its own anchor there.
TEST_F(AdsSceneOlderPhoneTest, PhotoAndButtonStandWhereTheOlderPhoneWantsThem) {
    platform::UserDefaults::standardUserDefaults()->setInteger(1, AdLayer::kLastSavedPhotoKey);
    enter();
    ASSERT_TRUE(stepUntil([&] { return buttonShown(); }, 500));
    KNSprite* photo = layer()->pictureSprite();
    EXPECT_EQ(layer()->photoIndex(), 2u);
    EXPECT_EQ(photo->position(), (platform::Point{160, 240}));
    EXPECT_EQ(photo->anchorPoint(), (platform::Point{0.55, 0.4}));
    EXPECT_FLOAT_EQ(photo->scale(), 0.5f) << "half the content scale factor";
    EXPECT_EQ(layer()->appstoreMenu()->position(), (platform::Point{290, 417}));
}

// The moves layer's showAds puts an advertisement scene in place of the
// running one.
TEST_F(AdsSceneTest, ShowAdsReplacesTheRunningScene) {
    selectAnimal("crab");
    auto* moves = new MovesPopScene;
    ASSERT_TRUE(moves->init());
    director->runWithScene(moves);
    director->startAnimation();
    moves->release();
    ASSERT_TRUE(stepUntil([&] { return director->runningScene() != nullptr; }, 10));
    moves->layer()->showAds();
    ASSERT_TRUE(stepUntil([&] { return layer() != nullptr; }, 10));
    ASSERT_TRUE(stepUntil([&] { return tracker->named("Ad Enters").size() == 1; }, 10));
    ASSERT_TRUE(stepCoarselyUntil([&] { return layer()->pictureSprite() != nullptr; }));
}

}  // namespace

}  // namespace ads_scene_test_cpp
