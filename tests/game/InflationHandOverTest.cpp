// The seams of the inflation screen on every device profile, from the
// shipped bundle and set up as the launch sets the engine up: the balloon
// picture that slides in hands over to the inflation clip without the
// balloon growing or the background changing, the clip fills the screen
// beside it, and no blank frame shows between the blur stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "InflationTestSupport.h"
#include "game/InflationLayer.h"
#include "game/KnotterbeastAppDelegate.h"
#include "golden/Golden.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Compositor.h"

namespace inflation_hand_over_test_cpp {

namespace {

using inflation_test::InflationSceneTest;

class InflationHandOverTest : public InflationSceneTest, public ::testing::WithParamInterface<const char*> {
protected:
    const char* profileName() const override { return GetParam(); }
    knot_test::BundleVariant bundleVariant() const override { return knot_test::BundleVariant::Shipped; }

    void SetUp() override {
        InflationSceneTest::SetUp();
        if (IsSkipped()) return;
        KNFileUtils* files = KNFileUtils::sharedFileUtils();
        files->init();
        KnotterbeastAppDelegate::useDeviceSuffixes(files);
        files->purgeCachedEntries();
        (void)director->enableRetinaDisplay(true);
        view->layoutIfNeeded();
        // As the splash screen leaves the root view for the game after it.
        root->setBackgroundColor(platform::Color{1, 1, 1, 1});
    }
    void TearDown() override {
        KNFileUtils::sharedFileUtils()->init();
        InflationSceneTest::TearDown();
    }

    platform::Picture screen(double scale = 1) {
        platform::Compositor compositor({.scale = scale});
        return compositor.compose(window.get());
    }

    // The blur stages' frames are judged by shares of the screen (white, or
    // unlike the backdrop), which a picture at a quarter of the size measures
    // as well: composed at full size, the hundreds of frames cost most of the
    // suite's time.
    static constexpr double kShareScale = 0.25;

    // Share of pixels that differ by more than `channel` in any channel.
    static double differing(const platform::Picture& a, const platform::Picture& b, int channel = 40) {
        if (a.width != b.width || a.height != b.height) return 1;
        return double(knot_test::differingPixels(a, b, channel, 3)) / double(a.width * a.height);
    }
    // Share of pixels unlike the frame's top left corner, which shows the
    // backdrop: how much of the screen the balloon or animal takes. The
    // balloon is a pale cream on the pale lavender backdrop: a few levels
    // apart in blue.
    static double unlikeTheBackdrop(const platform::Picture& p) {
        if (p.pixels.size() < 4) return 0;
        return double(countUnlikeTheCorner(p.pixels.data(), p.pixels.size())) / double(p.width * p.height);
    }
    KNOT_TEST_PIXEL_LOOP static std::size_t countUnlikeTheCorner(const std::uint8_t* pixels, std::size_t bytes) {
        const std::uint8_t* corner = pixels;
        std::size_t n = 0;
        for (std::size_t i = 0; i + 3 < bytes; i += 4) {
            for (int c = 0; c < 3; ++c) {
                if (std::abs(int(pixels[i + c]) - int(corner[c])) > 8) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }
    // Share of pure white pixels: the window's blank shows through.
    static double white(const platform::Picture& p) {
        return double(countWhite(p.pixels.data(), p.pixels.size())) / double(p.width * p.height);
    }
    KNOT_TEST_PIXEL_LOOP static std::size_t countWhite(const std::uint8_t* pixels, std::size_t bytes) {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 3 < bytes; i += 4)
            n += pixels[i] >= 250 && pixels[i + 1] >= 250 && pixels[i + 2] >= 250;
        return n;
    }
};

TEST_P(InflationHandOverTest, ThePictureHandsOverToTheClipWithoutASeam) {
    const std::string profile = GetParam();
    startScene();
    // The picture slides in and comes to rest; the last frame with it (the
    // clip is loaded once the slide is over) and the first with the clip.
    platform::Picture picture, clip;
    ASSERT_TRUE(stepUntilLive([&] {
        if (layer->nextAnimal()) picture = screen();
        return !layer->nextAnimal() && layer->inflationMoviePlayer();
    }));
    clip = screen();
    ASSERT_GT(picture.width, 0) << "the picture never came to rest";
    EXPECT_TRUE(knot_test::matchesGolden(picture, "game/handover_picture_" + profile, {8, 0.002}));
    EXPECT_TRUE(knot_test::matchesGolden(clip, "game/handover_clip_" + profile, {8, 0.004}));
    // Same balloon, same size, same background: only a few pixels along the
    // balloon's edge may differ (the clip is compressed; the picture is not).
    EXPECT_LT(differing(picture, clip, 12), 0.0045);
    // The clip covers the screen: no blank band beside it.
    EXPECT_LT(white(clip), 0.01);
}

TEST_P(InflationHandOverTest, NoBlankFrameBetweenTheBlurStages) {
    startScene();
    waitUntilReady();
    layer->inflationMoviePlayerPlayFinished(layer->inflationMoviePlayer());
    waitForBlurInput();
    double whitest = 0;
    // The balloon as the blur stages begin, and the least of it in any frame
    // after: a frame with the backdrop alone (the next clip still loading
    // over a backdrop of the clips' own colour) shows no balloon at all.
    const double balloon = unlikeTheBackdrop(screen(kShareScale));
    double leastBalloon = 1;
    int frames = 0;
    // Each stage is played as soon as the last one is done, as by a shake
    // (whatever the device: the layer is its accelerometer's delegate), and
    // every frame is looked at until the last stage has played.
    const platform::Acceleration shake{3, 0, 0};
    ASSERT_TRUE(stepUntilLive([&] {
        if (layer->blurStage() == 4) return true;
        if (!layer->isAnimating() && layer->isTouchEnabled())
            layer->accelerometerDidAccelerate(platform::Accelerometer::sharedAccelerometer(), shake);
        const platform::Picture frame = screen(kShareScale);
        whitest = std::max(whitest, white(frame));
        leastBalloon = std::min(leastBalloon, unlikeTheBackdrop(frame));
        ++frames;
        return false;
    }));
    EXPECT_GT(frames, 4 * 24);
    EXPECT_LT(whitest, 0.05);
    EXPECT_GT(balloon, 0.1);
    EXPECT_GT(leastBalloon, balloon / 4) << "a frame between the stages shows no balloon";
}

// Each hint shows whole: its picture lies inside the screen with a little
// room to each edge (a disc that touches the edge reads as cut), with the
// swipe or blow hint drawn over the flat balloon as a child sees it once the
// hint has faded in.
TEST_P(InflationHandOverTest, TheHintsLieInsideTheScreen) {
    const std::string profile = GetParam();
    const platform::Size size = director->winSize();
    const auto inside = [&](KNSprite* hint) -> ::testing::AssertionResult {
        const platform::Rect box = hint->boundingBox();
        const double room = 4;
        if (box.origin.x >= room && box.origin.y >= room && box.origin.x + box.size.width <= size.width - room &&
            box.origin.y + box.size.height <= size.height - room)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "from (" << box.origin.x << ", " << box.origin.y << ") to (" << box.origin.x + box.size.width << ", "
               << box.origin.y + box.size.height << ") on a screen of " << size.width << " x " << size.height;
    };
    startScene();
    waitUntilReady();
    layer->unschedule(KN_SEL(InflationLayer::showInflationHint));
    layer->showInflationHint(0);
    stepFor(0.65);
    ASSERT_NE(layer->inflationHint(), nullptr);
    EXPECT_GT(layer->inflationHint()->contentSize().width, 0);
    EXPECT_TRUE(inside(layer->inflationHint())) << "the inflation hint";
    EXPECT_TRUE(knot_test::matchesGolden(screen(), "game/inflation_hint_" + profile, {8, 0.002}));

    layer->inflationMoviePlayerPlayFinished(layer->inflationMoviePlayer());
    waitForBlurInput();
    ASSERT_TRUE(stepUntilLive([&] { return layer->blurHint() != nullptr; }));
    EXPECT_GT(layer->blurHint()->contentSize().width, 0);
    EXPECT_TRUE(inside(layer->blurHint())) << "the blur hint";
}

// Every frame of the hand-over is composed on the CPU: under a sanitizer the
// retina profiles alone took many minutes.
INSTANTIATE_TEST_SUITE_P(EveryProfile, InflationHandOverTest, ::testing::ValuesIn(knot_test::profilesForThisBuild()),
                         knot_test::profileTestName);

}  // namespace

}  // namespace inflation_hand_over_test_cpp
