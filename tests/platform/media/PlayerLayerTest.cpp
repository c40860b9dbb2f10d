#include "platform/media/PlayerLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/media/FrameConverter.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/GLCompositor.h"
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

// How far two pictures of the same size are apart: the largest difference
// of a colour channel, and the share of pixels that differ at all.
struct Difference {
    int maxLevels = 0;
    double share = 0;
    std::string where;  // the pixel with the largest difference, in both
};
std::ostream& operator<<(std::ostream& out, const Difference& d) {
    return out << "at most " << d.maxLevels << " levels apart, " << d.share * 100 << " % of the pixels differ"
               << d.where;
}
Difference differenceOf(const Picture& a, const Picture& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    Difference d;
    if (a.width != b.width || a.height != b.height) return {255, 1, ""};
    long differing = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const Picture::RGBA p = a.pixel(x, y), q = b.pixel(x, y);
            const int m = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
            if (m > d.maxLevels)
                d.where =
                    format(", most at (%d, %d): (%d, %d, %d) and (%d, %d, %d)", x, y, p.r, p.g, p.b, q.r, q.g, q.b);
            d.maxLevels = std::max(d.maxLevels, m);
            if (m) ++differing;
        }
    d.share = static_cast<double>(differing) / (static_cast<double>(a.width) * a.height);
    return d;
}

Compositor::Options atScaleOne() {
    Compositor::Options options;
    options.scale = 1;
    return options;
}

// A layer whose contents are planes made in the test; it notes whenever a
// compositor asks it for RGBA pixels instead.
class PlanesLayer : public Layer, public FramePlanesSource {
public:
    std::shared_ptr<const FramePlanes> planes;
    int pixelsAsked = 0;

    const Picture* contents() override {
        ++pixelsAsked;
        _picture = _converter.convert(*planes);
        return _picture.get();
    }
    std::shared_ptr<const FramePlanes> framePlanes() override { return planes; }

private:
    FrameConverter _converter;
    std::shared_ptr<Picture> _picture;
};

// Planes of `width` x `height` with rows padded past their samples, as the
// decoders lay them out: luma takes every value from 0 to 255 (so colours
// outside the RGB cube, clamped, are among them), chroma changes smoothly,
// as in a picture (where filtering it is invisible).
// How a plane's rows are padded: as a decoder pads them (13 bytes here, no
// alignment GL reads), to 8 bytes (as a frame ring lays them out), or not.
enum class Rows { Padded, ToEight, Tight };

std::shared_ptr<FramePlanes> rampPlanes(FramePlanes::Range range, int width, int height, Rows rows = Rows::Padded) {
    auto bytes = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    auto planes = std::make_shared<FramePlanes>();
    planes->range = range;
    planes->width = width;
    planes->height = height;
    planes->serial = Picture::nextSerial();
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? width : (width + 1) / 2, h = i == 0 ? height : (height + 1) / 2;
        const int stride = rows == Rows::Padded ? w + 13 : rows == Rows::ToEight ? (w + 7) / 8 * 8 : w;
        std::vector<std::uint8_t>& plane = bytes->emplace_back(static_cast<std::size_t>(stride) * h, 0xEE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                plane[static_cast<std::size_t>(y) * stride + x] =
                    static_cast<std::uint8_t>(i == 0 ? (x * 7 + y * 3) : (16 + i * 50 + x + y));
        planes->planes[i] = {plane.data(), stride, w, h};
    }
    planes->storage = bytes;
    return planes;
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

// A frame that comes as planes is converted on the GPU, without asking the
// layer for RGBA pixels, in the colours of the CPU conversion: every layout
// range, rows padded, drawn pixel for pixel and scaled.
TEST(PlayerLayerPlanes, TheGPUCompositorConvertsPlanesInTheColoursOfTheCPU) {
    struct Case {
        const char* name;
        FramePlanes::Range range;
        int width;
        Rows rows;
    };
    const Case cases[] = {
        {"Y, U, V, video range", FramePlanes::Range::Video, 96, Rows::Padded},
        {"Y, U, V, full range", FramePlanes::Range::Full, 96, Rows::Padded},
        // Read as they are, at the alignment their rows have.
        {"rows padded to 8 bytes", FramePlanes::Range::Video, 100, Rows::ToEight},
        {"tight rows", FramePlanes::Range::Video, 100, Rows::Tight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<View> root = makeView<View>({{0, 0}, {static_cast<double>(c.width), 64}});
        Ref<PlanesLayer> layer = make<PlanesLayer>();
        layer->planes = rampPlanes(c.range, c.width, 64, c.rows);
        layer->setFrame(root->bounds());
        root->addSublayer(layer);
        FrameConverter converter;
        std::shared_ptr<Picture> expected = converter.convert(*layer->planes);
        ASSERT_NE(expected, nullptr);

        GLCompositor gpu(atScaleOne());
        const Picture* got = gpu.compose(root);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(layer->pixelsAsked, 0) << "the planes took a detour through RGBA pixels";
        // The CPU's fixed-point arithmetic puts some dark colours beside a
        // clamped channel up to three levels from the exact ones the shader
        // computes; a wrong matrix, range or plane is tens of levels off.
        const Difference d = differenceOf(*expected, *got);
        EXPECT_LE(d.maxLevels, 3) << d;

        // The same frame again is not converted again; a new one is.
        const std::uint64_t uploads = gpu.uploads();
        ASSERT_NE(gpu.compose(root), nullptr);
        EXPECT_EQ(gpu.uploads(), uploads);
        layer->planes = rampPlanes(c.range, c.width, 64, c.rows);
        ASSERT_NE(gpu.compose(root), nullptr);
        EXPECT_EQ(gpu.uploads(), uploads + 1);

        // Scaled up, it is filtered as the CPU compositor filters the pixels.
        Ref<View> large = makeView<View>({{0, 0}, {250, 150}});
        layer->removeFromSuperview();
        layer->setFrame(large->bounds());
        large->addSublayer(layer);
        const Picture* scaled = gpu.compose(large);
        ASSERT_NE(scaled, nullptr);
        EXPECT_EQ(layer->pixelsAsked, 0);
        Compositor cpu(atScaleOne());
        const Difference s = differenceOf(cpu.compose(large), *scaled);
        EXPECT_LE(s.maxLevels, 4) << s;
    }
}

// A clip's frames reach the GPU compositor as the decoder's planes; the
// picture is the one the CPU path draws from the converted pixels, frame for
// frame, and a held frame is not uploaded again.
TEST_F(PlayerLayerTest, TheGPUCompositorDrawsTheClipsPlanesAsTheCPUDrawsItsPixels) {
    Ref<View> root = makeView<View>({{0, 0}, {160, 96}});
    Ref<Player> player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(clip));
    Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
    layer->setFrame(root->bounds());
    root->addSublayer(layer);
    EXPECT_EQ(layer->framePlanes(), nullptr);  // still loading
    ASSERT_TRUE(drainMainQueue());

    GLCompositor gpu(atScaleOne());
    Compositor cpu(atScaleOne());
    for (int n : {0, 17, 47, 3}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(seekExactly(player, frame(n)));
        ASSERT_NE(layer->framePlanes(), nullptr);
        const Picture* got = gpu.compose(root);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(readFrameNumber(*got), n);
        const std::uint64_t uploads = gpu.uploads();
        ASSERT_NE(gpu.compose(root), nullptr);
        EXPECT_EQ(gpu.uploads(), uploads);
        const Difference d = differenceOf(cpu.compose(root), *gpu.compose(root));
        EXPECT_LE(d.maxLevels, 2) << d;
    }

    // A clip in place of another: its planes once it has a picture, the old
    // clip's last frame until then, in either form.
    const std::string next = dir.file("next.mp4");
    ASSERT_EQ(writeTestClip(next, {.frames = 24, .width = 80, .height = 48}), "");
    player->replaceCurrentItemWithPlayerItem(PlayerItem::playerItemWithPath(next));
    const Picture* handOver = gpu.compose(root);
    ASSERT_NE(handOver, nullptr);
    EXPECT_EQ(readFrameNumber(*handOver), 3);
    ASSERT_TRUE(drainMainQueue());
    ASSERT_NE(layer->framePlanes(), nullptr);
    EXPECT_EQ(layer->framePlanes()->width, 80);
    const Picture* shown = gpu.compose(root);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(readFrameNumber(*shown), 0);  // 80 x 48 fitted into 160 x 96
}

}  // namespace player_layer_test_cpp
