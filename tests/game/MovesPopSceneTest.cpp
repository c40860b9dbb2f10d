// The moves-and-pop scene played the way the game plays it: the generated
// bundle, the GL view turned a quarter turn in a window as the launch sets it
// up, the clip under it, touches through the window, the virtual display
// stepped frame by frame, and the events caught by a tracker that stands in
// as the analytics client's default tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ScreenTestSupport.h"
#include "analytics/PAI.h"
#include "game/InflationScene.h"
#include "game/MovesPopLayer.h"
#include "game/MovesPopScene.h"
#include "game/utilities/KNParticleSystemQuad_Knotterbeast.h"
#include "golden/Golden.h"
#include "knot2d/KNSprite.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/MovieSoundTrack.h"
#include "platform/media/SystemSound.h"
#include "platform/ui/PhotoAlbum.h"
#include "platform/ui/Window.h"
#include "platform/widgets/ImageContext.h"

namespace moves_pop_scene_test_cpp {

namespace {

class MovesPopTest : public knot_test::ScreenTest {
protected:
    // Runs a moves scene for the animal and waits until it takes touches
    // with the idle loop playing.
    void enter(const std::string& animal) {
        selectAnimal(animal);
        auto* scene = new MovesPopScene;
        ASSERT_TRUE(scene->init());
        director->runWithScene(scene);
        director->startAnimation();
        scene->release();
        ASSERT_TRUE(stepUntil([&] { return ready() && layer()->zolkMoviePlayer()->avPlayer()->rate() == 0.6; }));
    }
    MovesPopScene* scene() const { return dynamic_cast<MovesPopScene*>(director->runningScene()); }
    MovesPopLayer* layer() const { return scene() ? scene()->layer() : nullptr; }
    bool ready() const {
        MovesPopLayer* l = layer();
        return l && l->isTouchEnabled() && l->allowTouch() && !l->movesModeActivated() && !l->pictureModeActivated() &&
               !l->popModeActivated() && l->picCamera()->opacity() == 255 && l->pump()->visible() &&
               l->pump()->opacity() == 255;
    }

    void tapAnimal() {
        const platform::Rect r = AnimalsData::sharedAnimalsdata()->currentAnimal()->animalRect();
        tap({r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2});
    }
    void tapPump() { tap(layer()->pump()->position()); }
    void tapCamera() { tap(layer()->picCamera()->position()); }

    // The clip's frame number, read at the clip's own size (the tablet's
    // clip view shows it twice as large).
    int clipFrame() const {
        const platform::View* clip = layer()->zolkMoviePlayer()->avPlayerView();
        return shownFrame(clip, 568 / clip->bounds().size.width);
    }

    // The clip frame at the player's time: the one its layer shows, since the
    // decoder decodes it when the picture is asked for (the shipped clips
    // carry no frame numbers to read back).
    int clipTimeFrame() const {
        return static_cast<int>(
            layer()->zolkMoviePlayer()->avPlayer()->currentTime().countOf(ClipTimings::frameTime(1)));
    }
    // Frames until the idle loop shows `frame`, for a picture of the moves
    // screen. The loop starts on one engine timer and the buttons finish
    // fading in on another: the frame showing when the screen is ready, or a
    // fixed span after, depends on how the two fell (it was once a frame
    // behind under load).
    void showIdleFrame(int frame) {
        ASSERT_TRUE(stepFor([&] { return clipTimeFrame() == frame; })) << "frame " << frame;
    }

    const platform::Value& pictureEntry(const std::string& animal) const {
        return AnimalsData::sharedAnimalsdata()->pictures()[animal + "PictureData"];
    }
};

class MovesPopPhoneTest : public MovesPopTest {
protected:
    const char* profileName() const override { return "iphone-4inch"; }
};

// An album picture as a picture to compare.
platform::Picture albumPicture(const std::string& path) {
    platform::Image* image = platform::Image::imageWithContentsOfFile(path);
    if (!image) return {};
    auto context = platform::ImageContext::create(image->size(), image->scale());
    context->drawImage(image, {{0, 0}, image->size()});
    return context->picture();
}

TEST_F(MovesPopTest, TouchesPlayTheMovesInOrderAndWrap) {
    enter("crab");
    Animal* crab = AnimalsData::sharedAnimalsdata()->currentAnimal();
    const std::size_t n = crab->moves().size();
    ASSERT_GE(n, 2u);
    ZolkMoviePlayer* player = layer()->zolkMoviePlayer();
    for (std::size_t i = 0; i < n + 1; ++i) {
        SCOPED_TRACE(i);
        const std::string& expected = crab->moves()[i % n]->name();
        tapAnimal();
        ASSERT_TRUE(layer()->currentMove());
        EXPECT_EQ(layer()->currentMove()->name(), expected);
        EXPECT_TRUE(layer()->movesModeActivated());
        EXPECT_FALSE(layer()->pump()->visible()) << "the buttons go while a move plays";
        EXPECT_EQ(layer()->picCamera()->opacity(), 0);
        const auto range = ClipTimings::chunk("crab", expected);
        ASSERT_TRUE(range);
        ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; }));
        EXPECT_EQ(clipFrame(), range->first);
        // A touch while the move plays is ignored.
        tapAnimal();
        EXPECT_EQ(layer()->currentMove()->name(), expected);
        EXPECT_EQ(layer()->lastMoveIndex(), (i + 1) % n);
        ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 0.0; }));
        EXPECT_EQ(clipFrame(), range->second);
        ASSERT_TRUE(stepUntil([&] { return ready(); }));
        ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 0.6; })) << "the idle loop again";
    }
    EXPECT_EQ(layer()->bodyTouches(), n + 1);
    EXPECT_EQ(layer()->totalTouches(), n + 1);

    // Outside the animal and the buttons nothing happens.
    tap({AnimalsData::sharedAnimalsdata()->currentAnimal()->animalRect().origin.x - 5, 600});
    EXPECT_FALSE(layer()->movesModeActivated());
}

TEST_F(MovesPopTest, ARunGoesOnWithRunAgain) {
    enter("sheep");
    ASSERT_EQ(AnimalsData::sharedAnimalsdata()->currentAnimal()->moves()[0]->name(), "run");
    ZolkMoviePlayer* player = layer()->zolkMoviePlayer();
    const auto runAgain = ClipTimings::chunk("sheep", "runAgain");
    ASSERT_TRUE(runAgain);
    tapAnimal();
    ASSERT_TRUE(stepUntil([&] { return clipFrame() == runAgain->first; }));
    EXPECT_TRUE(layer()->movesModeActivated());
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 0.0; }));
    EXPECT_EQ(clipFrame(), runAgain->second);
    ASSERT_TRUE(stepUntil([&] { return ready(); }));
}

// A move is heard: the clip carries the animal's calls, and its sound track
// plays along from the move's first frame while the move plays.
TEST_F(MovesPopTest, AMoveIsHeardFromTheClipsSoundTrack) {
    enter("duck");
    ZolkMoviePlayer* player = layer()->zolkMoviePlayer();
    const platform::MovieSoundTrack* sound = player->avPlayer()->currentItem()->soundTrack();
    ASSERT_NE(sound, nullptr) << "the duck's clip is silent";
    tapAnimal();
    const std::string move = layer()->currentMove()->name();
    const auto range = ClipTimings::chunk("duck", move);
    ASSERT_TRUE(range);
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; }));
    stepSeconds(0.1);
    EXPECT_TRUE(sound->isPlaying()) << move;
    EXPECT_GE(sound->position(), range->first / 24.0 - 0.05) << move;
    EXPECT_LE(sound->position(), (range->second + 1) / 24.0) << move;
}

TEST_F(MovesPopTest, ThePumpBlowsTheAnimalUpInStagesAndTheFourthPumpPopsIt) {
    enter("duck");
    tapAnimal();
    ASSERT_TRUE(stepUntil([&] { return ready(); }));
    ZolkMoviePlayer* player = layer()->zolkMoviePlayer();
    for (int stage = 1; stage <= 3; ++stage) {
        SCOPED_TRACE(stage);
        // In pop mode a touch on the camera pumps too.
        if (stage == 2)
            tapCamera();
        else
            tapPump();
        EXPECT_FALSE(layer()->pictureModeActivated());
        EXPECT_EQ(layer()->popStage(), stage);
        EXPECT_TRUE(layer()->popModeActivated());
        EXPECT_FALSE(layer()->allowTouch());
        EXPECT_TRUE(layer()->sound("balloonExpand")->isPlaying());
        const auto range = ClipTimings::chunk("duck", "pop" + std::to_string(stage));
        ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; }));
        EXPECT_EQ(clipFrame(), range->first);
        tapPump();  // while the stage plays: ignored
        EXPECT_EQ(layer()->popStage(), stage);
        ASSERT_TRUE(stepUntil([&] { return layer()->allowTouch(); }));
        EXPECT_EQ(clipFrame(), range->second);
    }
    // Sent once, at the first pump, with the touches before it.
    ASSERT_EQ(tracker->named("Body touches").size(), 1u);
    EXPECT_EQ(tracker->named("Body touches")[0].value, 1);
    EXPECT_EQ(tracker->named("Camera touches")[0].value, 0);
    EXPECT_EQ(layer()->bodyTouches(), 0u);

    const std::size_t vibrationsBefore = platform::SystemSound::vibrations().size();
    // In pop mode a touch anywhere pumps.
    tap({400, 500});
    EXPECT_EQ(layer()->popStage(), 4);
    for (int frame = 0; frame < 3 && !layer()->sound("balloonPop")->isPlaying(); ++frame)
        platform::Display::main().step();
    EXPECT_TRUE(layer()->sound("balloonPop")->isPlaying()) << "the bang at once";
    EXPECT_FALSE(layer()->isTouchEnabled());
    EXPECT_EQ(layer()->zolkMoviePlayer(), nullptr) << "the burst takes the clip's place";
    EXPECT_EQ(root->subviews().size(), 1u);
    std::size_t bursts = 0;
    for (std::uint64_t i = 0; i < layer()->children()->count(); ++i)
        if (dynamic_cast<KNParticleSystemQuad_Knotterbeast*>(layer()->children()->objectAtIndex(i))) ++bursts;
    EXPECT_GE(bursts, 2u);
    EXPECT_TRUE(tracker->named("Popped").empty());
    // Engine frames alone: the hand-over waits for a platform timer (real
    // time), which fires only when the run loop turns, so a slow build sees
    // the 0.2 s of the engine first as the game does.
    for (int frame = 0; frame < 30 && tracker->named("Popped").empty(); ++frame) platform::Display::main().step();
    ASSERT_FALSE(tracker->named("Popped").empty());
    EXPECT_EQ(tracker->named("Popped")[0].label, "duck");
    EXPECT_EQ(tracker->named("Popped")[0].value, 1);
    EXPECT_GT(platform::SystemSound::vibrations().size(), vibrationsBefore);
    EXPECT_FALSE(layer()->sound("balloonExpand")->isPlaying());

    const std::string next = AnimalsData::sharedAnimalsdata()->nextAnimalName();
    ASSERT_TRUE(stepFor([&] { return dynamic_cast<InflationScene*>(director->runningScene()) != nullptr; }));
    EXPECT_EQ(AnimalsData::sharedAnimalsdata()->currentAnimal()->name(), next);
    const auto popTime = tracker->named("Pop Time");
    ASSERT_EQ(popTime.size(), 1u);
    EXPECT_GT(popTime[0].value, 0) << "seconds since the scene began, counted forwards";
    EXPECT_EQ(popTime[0].label, "<null>");
    ASSERT_EQ(tracker->named("Take picture times").size(), 1u);
    EXPECT_EQ(tracker->named("Take picture times")[0].value, 0);
}

TEST_F(MovesPopTest, TwoSecondsWithoutAPumpDeflateTheAnimal) {
    enter("lion");
    ZolkMoviePlayer* player = layer()->zolkMoviePlayer();
    tapPump();
    ASSERT_TRUE(stepUntil([&] { return layer()->allowTouch(); }));
    tapPump();  // within the 2 s: the next stage
    EXPECT_EQ(layer()->popStage(), 2);
    ASSERT_TRUE(stepUntil([&] { return layer()->allowTouch(); }));
    stepSeconds(1.9);
    EXPECT_EQ(player->avPlayer()->rate(), 0.0) << "still waiting for a pump";
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == -1.0; }));
    EXPECT_FALSE(layer()->allowTouch());
    EXPECT_TRUE(layer()->sound("balloonLeak")->isPlaying());
    ASSERT_TRUE(stepUntil([&] { return ready(); }));
    EXPECT_EQ(layer()->popStage(), 0);
    EXPECT_FALSE(layer()->sound("balloonLeak")->isPlaying());
    EXPECT_EQ(director->runningScene(), scene());
}

TEST_F(MovesPopTest, AnInactiveApplicationHoldsTheClipAndTheMoveStillEnds) {
    enter("puppy");
    ZolkMoviePlayer* player = layer()->zolkMoviePlayer();
    tapAnimal();
    ASSERT_TRUE(stepUntil([&] { return player->avPlayer()->rate() == 1.0; }));
    platform::Display::main().step();
    scene()->updateMoviePlayerWhenAlarmShow(true);
    EXPECT_EQ(player->avPlayer()->rate(), 0.0);
    settle();
    const int held = clipFrame();
    stepSeconds(1);
    EXPECT_EQ(clipFrame(), held);
    EXPECT_TRUE(layer()->movesModeActivated());
    scene()->updateMoviePlayerWhenAlarmShow(false);
    EXPECT_EQ(player->avPlayer()->rate(), 1.0);
    ASSERT_TRUE(stepUntil([&] { return ready(); })) << "the move ends with its report";
}

TEST_F(MovesPopTest, APictureIsRecordedSavedWithItsTitleAndShownOnce) {
    enter("fish");
    const std::string key = "fishPictureData";
    const platform::Value before = pictureEntry("fish");
    ASSERT_GE(before["fish"].count(), 2u);
    ASSERT_EQ(before["previousIndex"].integerValue(), 0);

    tapCamera();
    EXPECT_TRUE(layer()->pictureModeActivated());
    EXPECT_FALSE(layer()->allowTouch());
    EXPECT_FALSE(layer()->pump()->visible());
    ASSERT_TRUE(stepUntil([&] { return layer()->getChildByTag(MovesPopLayer::kPictureTag) != nullptr; }));
    EXPECT_EQ(layer()->pictureName(), before["fish"][0]["PictureName"].stringValue());
    EXPECT_EQ(layer()->takePictureTimes(), 1u);
    ASSERT_EQ(tracker->named("Pictured").size(), 1u);
    EXPECT_EQ(tracker->named("Pictured")[0].label, "fish");
    EXPECT_EQ(pictureEntry("fish")["previousIndex"].integerValue(), 1);
    EXPECT_EQ(layer()->drawPoint(), (platform::Point{716.99841, 696}));

    ASSERT_TRUE(stepFor([] { return platform::PhotoAlbum::savedImages().size() == 1; }));
    ASSERT_TRUE(stepFor([&] { return pictureEntry("fish")["fish"][0]["PictureSaved"].boolValue(); }));
    const platform::Picture saved = albumPicture(platform::PhotoAlbum::savedImages()[0]);
    EXPECT_EQ(saved.width, 1024);
    EXPECT_EQ(saved.height, 768);
    EXPECT_TRUE(knot_test::matchesGolden(saved, "game/moves_picture_saved_ipad"));

    // The picture drops into its frame with the title.
    ASSERT_TRUE(stepUntil([&] {
        KNNode* frame = layer()->getChildByTag(MovesPopLayer::kPictureFrameTag);
        return frame && frame->visible() && frame->numberOfRunningActions() == 0;
    }));
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/moves_picture_shown_ipad"));
    EXPECT_NE(layer()->getChildByTag(MovesPopLayer::kPictureFrameTag)->getChildByTag(MovesPopLayer::kTitleLabelTag),
              nullptr);

    ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); }));
    EXPECT_EQ(layer()->getChildByTag(MovesPopLayer::kPictureTag), nullptr);

    // The same record again (the stored index says so): shown, not saved again.
    platform::Value entry = pictureEntry("fish");
    entry.set("previousIndex", 0);
    ASSERT_TRUE(AnimalsData::sharedAnimalsdata()->storePictureData(key, entry));
    tapCamera();
    ASSERT_TRUE(stepUntil([&] { return layer()->getChildByTag(MovesPopLayer::kPictureTag) != nullptr; }));
    EXPECT_EQ(layer()->pictureName(), before["fish"][0]["PictureName"].stringValue());
    ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); }));
    EXPECT_EQ(layer()->takePictureTimes(), 2u);
    EXPECT_EQ(pictureEntry("fish")["previousIndex"].integerValue(), 1);
    EXPECT_EQ(platform::PhotoAlbum::savedImages().size(), 1u) << "each record goes to the album once";
    EXPECT_FALSE(pictureEntry("fish")["fish"][1]["PictureSaved"].boolValue());
}

TEST_F(MovesPopTest, AFailedAlbumWriteLeavesTheRecordUnsavedAndTheSettingIsObeyed) {
    enter("snake");
    // The album's folder cannot be made: a file stands in its place.
    const std::string album = platform::PhotoAlbum::directory();
    std::filesystem::remove_all(album);
    std::ofstream(album) << "not a folder";
    platform::LogCapture log;
    tapCamera();
    ASSERT_TRUE(stepUntil([&] { return layer()->getChildByTag(MovesPopLayer::kPictureTag) != nullptr; }));
    ASSERT_TRUE(stepFor([&] { return log.contains("MovesPopLayer: the picture was not saved"); }));
    EXPECT_FALSE(pictureEntry("snake")["snake"][0]["PictureSaved"].boolValue());
    ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); }));
    EXPECT_FALSE(pictureEntry("snake")["snake"][0]["PictureSaved"].boolValue());

    // With the setting off nothing goes to the album.
    std::filesystem::remove(album);
    platform::UserDefaults::standardUserDefaults()->setBool(false, "savePicturesToAlbum");
    tapCamera();
    ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); }));
    stepSeconds(0.5);
    EXPECT_TRUE(platform::PhotoAlbum::savedImages().empty());
    EXPECT_FALSE(pictureEntry("snake")["snake"][1]["PictureSaved"].boolValue());
    EXPECT_EQ(layer()->takePictureTimes(), 2u);
}

TEST_F(MovesPopTest, AnAnimalWithoutPicturesReturnsFromItsPose) {
    enter("kanga");
    ASSERT_TRUE(AnimalsData::sharedAnimalsdata()->storePictureData(
        "kangaPictureData", platform::Value::Dictionary{{"kanga", platform::Value::Array{}}, {"previousIndex", 0}}));
    tapCamera();
    EXPECT_TRUE(layer()->pictureModeActivated());
    ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); }));
    EXPECT_EQ(layer()->getChildByTag(MovesPopLayer::kPictureTag), nullptr);
    EXPECT_EQ(layer()->takePictureTimes(), 1u);
    EXPECT_TRUE(platform::PhotoAlbum::savedImages().empty());
}

// A moves clip that is missing, not a movie or cut short is reported, and
// every chunk still ends: a move, the camera's pose and its return, the pump's
// stages and their leak, and the pop, each bringing the buttons back.
TEST_F(MovesPopTest, ADamagedMovesClipIsReportedAndEveryChunkStillEnds) {
    using Damage = knot_test::DamagedBundle::Damage;
    for (Damage how : {Damage::Missing, Damage::NotAMovie, Damage::Truncated}) {
        SCOPED_TRACE(knot_test::DamagedBundle::name(how));
        knot_test::TempDir folder;
        knot_test::DamagedBundle bundle(folder.path());
        bundle.damage("lionPlay~ipad.mp4", how);
        platform::LogCapture log;
        selectAnimal("lion");
        auto* s = new MovesPopScene;
        ASSERT_TRUE(s->init());
        if (director->runningScene())
            director->replaceScene(s);
        else
            director->runWithScene(s);
        director->startAnimation();
        s->release();
        ASSERT_TRUE(stepUntil([&] { return ready(); }));

        // Each move of the animal, the last ones lying past a cut.
        const std::size_t moves = AnimalsData::sharedAnimalsdata()->currentAnimal()->moves().size();
        for (std::size_t i = 0; i < moves; ++i) {
            tapAnimal();
            EXPECT_TRUE(layer()->movesModeActivated()) << i;
            ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); })) << "move " << i;
        }
        tapCamera();
        EXPECT_TRUE(layer()->pictureModeActivated());
        ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); })) << "the camera's pose and its return";

        // A pump stage left alone leaks back.
        tapPump();
        ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); })) << "the first stage and its leak";
        EXPECT_EQ(layer()->popStage(), 0);
        for (int stage = 1; stage <= 3; ++stage) {
            tapPump();
            ASSERT_TRUE(stepUntil([&] { return layer()->allowTouch(); })) << "stage " << stage;
        }
        tapPump();
        ASSERT_TRUE(stepFor([&] { return dynamic_cast<InflationScene*>(director->runningScene()) != nullptr; }))
            << "popped";
        EXPECT_TRUE(log.contains("lionPlay~ipad")) << "the clip is named in the log";
        if (how == Damage::Truncated) {
            EXPECT_TRUE(log.contains("the chunk ends there"));
        }
    }
}

// A sprite faded out all the way shows nothing, yet it is still blended over
// its whole area at every frame (the screen-sized white cover of the entry
// cost the retina tablet about 15 ms a frame): once the screen has settled,
// every sprite that is drawn can be seen.
TEST_F(MovesPopTest, OnceSettledEverySpriteDrawnCanBeSeen) {
    enter("unicorn");
    stepSeconds(1);
    std::vector<std::string> unseen;
    auto walk = [&](auto&& self, KNNode* node) -> void {
        if (!node->visible()) return;
        if (auto* sprite = dynamic_cast<KNSprite*>(node); sprite && sprite->displayedOpacity() == 0) {
            const platform::Size size = sprite->contentSize();
            unseen.push_back(platform::format("tag %lld, %.0f x %.0f", static_cast<long long>(sprite->tag()),
                                              size.width, size.height));
        }
        if (KNArray* children = node->children())
            for (platform::Object* child : *children) self(self, static_cast<KNNode*>(child));
    };
    walk(walk, scene());
    EXPECT_TRUE(unseen.empty()) << "drawn but fully transparent: " << ::testing::PrintToString(unseen);
}

TEST_F(MovesPopTest, TheMovesScreen) {
    enter("unicorn");
    showIdleFrame(7);
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/moves_screen_ipad"));
}

TEST_F(MovesPopPhoneTest, TheMovesScreenAndThePicture) {
    enter("unicorn");
    showIdleFrame(7);
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/moves_screen_iphone4inch"));
    tapCamera();
    ASSERT_TRUE(stepFor([] { return platform::PhotoAlbum::savedImages().size() == 1; }));
    const platform::Picture saved = albumPicture(platform::PhotoAlbum::savedImages()[0]);
    EXPECT_EQ(saved.width, 1136);
    EXPECT_EQ(saved.height, 640);
    EXPECT_TRUE(knot_test::matchesGolden(saved, "game/moves_picture_saved_iphone4inch"));
    ASSERT_TRUE(stepUntil([&] {
        KNNode* frame = layer()->getChildByTag(MovesPopLayer::kPictureFrameTag);
        return frame && frame->visible() && frame->numberOfRunningActions() == 0;
    }));
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/moves_picture_shown_iphone4inch"));
    ASSERT_TRUE(stepCoarselyUntil([&] { return ready(); }));
}

}  // namespace

// The screen a child sees, on every device profile, from the shipped bundle:
// the animal standing in its clip (no frame numbers along the bottom), and
// a moment into the pop, where a large, bright burst goes off and the
// shreds fly in the animal's own balloon colour.
class MovesPopShownTest : public MovesPopTest, public ::testing::WithParamInterface<const char*> {
protected:
    const char* profileName() const override { return GetParam(); }
    knot_test::BundleVariant bundleVariant() const override { return knot_test::BundleVariant::Shipped; }
};

TEST_P(MovesPopShownTest, TheMovesScreenAndThePop) {
    const std::string profile = GetParam();
    enter("lion");
    // Half a second of the idle loop once the screen was ready: the lion as
    // it stands at that frame.
    showIdleFrame(14);
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/moves_shown_" + profile, {8, 0.02}));
    for (int stage = 1; stage <= 3; ++stage) {
        tapPump();
        ASSERT_TRUE(stepUntil([&] { return layer()->allowTouch(); }));
    }
    // The particles' randomness from a fixed start, so that the picture is
    // the same on every run.
    srandom(7);
    // The scene changes on a run loop timer 0.9 s after the pop: with the
    // run loop on frame time, a busy machine cannot let that timer end the
    // burst before its quarter of a second has been drawn.
    const double start = platform::RunLoop::startFrameTime();
    struct EndFrameTime {
        ~EndFrameTime() { platform::RunLoop::endFrameTime(); }
    } endFrameTime;
    tapPump();
    ASSERT_EQ(layer()->popStage(), 4);
    // A quarter of a second of particles in five frames.
    for (int frame = 1; frame <= 5; ++frame) {
        platform::RunLoop::setFrameTime(start + 0.05 * frame);
        platform::Display::main().stepTo(platform::Display::main().now() + 0.05);
        settle();
    }
    // A busy machine may let the burst start a frame later: the particles
    // then stand a little apart.
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/pop_" + profile, {12, 0.05}));
}

// Fewer profiles under the sanitizers (knot_test::profilesForThisBuild): the
// pop's drawing is the same code on every profile, and the normal build
// compares every profile's pictures.
INSTANTIATE_TEST_SUITE_P(EveryProfile, MovesPopShownTest, ::testing::ValuesIn(knot_test::profilesForThisBuild()),
                         knot_test::profileTestName);

}  // namespace moves_pop_scene_test_cpp
