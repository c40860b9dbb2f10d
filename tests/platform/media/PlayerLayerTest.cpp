#include "platform/media/PlayerLayer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Compositor.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"

namespace player_layer_test_cpp {

using namespace platform;
using namespace media_test;

namespace {

template <class V>
Ref<V> makeView(const Rect& frame) {
    return make<V>([&](V& view) { return view.initWithFrame(frame); });
}

bool seekExactly(Player* player, const MediaTime& time) {
    auto finished = std::make_shared<bool>(false);
    player->seekToTime(time, kZero, kZero, [finished](bool f) { *finished = f; });
    return drainMainQueue() && *finished;
}

class PlayerLayerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(writeTestClip(clip, {.frames = 48, .width = 160, .height = 96}), ""); }

    knot_test::TempDir dir;
    std::string clip = dir.file("clip.mp4");
};

}  // namespace

TEST_F(PlayerLayerTest, ShowsTheFrameAtItsPlayersTime) {
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(nullptr);
    EXPECT_EQ(layer->gravity(), Layer::Gravity::ResizeAspect);
    EXPECT_EQ(layer->contents(), nullptr);

    Ref<Player> player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip));
    layer->setPlayer(player);
    EXPECT_EQ(layer->player(), player.get());
    EXPECT_EQ(layer->contents(), nullptr);  // still loading
    ASSERT_TRUE(drainMainQueue());
    ASSERT_NE(layer->contents(), nullptr);
    EXPECT_EQ(layer->contents()->width, 160);
    EXPECT_EQ(readFrameNumber(*layer->contents()), 0);

    ASSERT_TRUE(seekExactly(player, frame(33)));
    EXPECT_EQ(readFrameNumber(*layer->contents()), 33);
    player->play();
    ASSERT_TRUE(stepDisplay(1.0 / 24));
    EXPECT_EQ(readFrameNumber(*layer->contents()), 34);

    player->replaceCurrentItemWithPlayerItem(nullptr);
    EXPECT_EQ(layer->contents(), nullptr);
    layer->setPlayer(nullptr);
    EXPECT_EQ(layer->contents(), nullptr);
}

// One clip put in place of another: until the new one has a picture, the
// layer keeps showing the last picture of the old one, never nothing (a
// frame of bare backdrop flashed between the blur stages).
TEST_F(PlayerLayerTest, AClipInPlaceOfAnotherShowsTheOldPictureUntilItHasOne) {
    const std::string next = dir.file("next.mp4");
    ASSERT_EQ(writeTestClip(next, {.frames = 24, .width = 80, .height = 48}), "");
    Ref<Player> player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    ASSERT_TRUE(drainMainQueue());
    ASSERT_TRUE(seekExactly(player, frame(47)));
    ASSERT_NE(layer->contents(), nullptr);
    EXPECT_EQ(readFrameNumber(*layer->contents()), 47);

    player->replaceCurrentItemWithPlayerItem(PlayerItem::playerItemWithPath(next));
    ASSERT_NE(layer->contents(), nullptr) << "the new clip is still loading";
    EXPECT_EQ(layer->contents()->width, 160);
    EXPECT_EQ(readFrameNumber(*layer->contents()), 47);
    ASSERT_TRUE(drainMainQueue());
    ASSERT_NE(layer->contents(), nullptr);
    EXPECT_EQ(layer->contents()->width, 80);
    EXPECT_EQ(readFrameNumber(*layer->contents()), 0);

    // A clip that cannot be played shows nothing once that is known.
    player->replaceCurrentItemWithPlayerItem(PlayerItem::playerItemWithPath(dir.file("missing.mp4")));
    ASSERT_TRUE(drainMainQueue());
    EXPECT_EQ(layer->contents(), nullptr);
}

TEST_F(PlayerLayerTest, AfterASeekToFrameNTheComposedScreenShowsFrameN) {
    // A movie view below the rest, as the game places its clips: the layer
    // fills a view inside the window; the clip is drawn at 2x.
    Ref<Window> window = makeView<Window>({{0, 0}, {400, 240}});
    window->setBackgroundColor(Color{1, 1, 1, 1});
    window->setHidden(false);  // a hidden window composes to nothing
    Ref<View> movieView = makeView<View>({{40, 24}, {320, 192}});
    window->addSubview(movieView);
    Ref<Player> player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame(movieView->bounds());
    movieView->addSublayer(layer);
    ASSERT_TRUE(drainMainQueue());

    Compositor::Options options;
    options.scale = 1;
    Compositor compositor(options);
    for (int n : {7, 30, 0, 47}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(seekExactly(player, frame(n)));
        const std::string png = dir.file("screen-" + std::to_string(n) + ".png");
        ASSERT_TRUE(compositor.compose(window).writePNG(png));
        std::optional<Picture> screen = Picture::readPNG(png);
        ASSERT_TRUE(screen);
        ASSERT_EQ(screen->width, 400);
        EXPECT_EQ(readFrameNumber(*screen, 40, 24, 320, 192), n);
        EXPECT_EQ(screen->pixel(10, 10), (Picture::RGBA{255, 255, 255, 255}));  // the window around it
    }
    window->setHidden(true);
}

TEST_F(PlayerLayerTest, KeepsTheClipsShapeInsideAFrameOfAnotherShape) {
    Ref<View> root = makeView<View>({{0, 0}, {400, 400}});
    Ref<Player> player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame(root->bounds());
    root->addSublayer(layer);
    ASSERT_TRUE(drainMainQueue());
    ASSERT_TRUE(seekExactly(player, frame(21)));

    Compositor::Options options;
    options.scale = 1;
    Compositor compositor(options);
    const Picture& screen = compositor.compose(root);
    // 160 x 96 fitted into 400 x 400: 400 x 240, centred.
    EXPECT_EQ(readFrameNumber(screen, 0, 80, 400, 240), 21);
    EXPECT_EQ(screen.pixel(200, 40), (Picture::RGBA{0, 0, 0, 255}));  // the clear colour above it
}

}  // namespace player_layer_test_cpp
