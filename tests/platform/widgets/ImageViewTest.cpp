/*
 * Checks where an image view places its image and which file a named image is read from. Placement
 * is tested twice with pictures made in memory, once drawn as a panel and once as exact
 * rectangles. The lookup test writes files of differing widths to a temporary folder, opens it as
 * a bundle, and switches device profiles to see which one is picked.
 */
#include "platform/widgets/ImageView.h"

#include <gtest/gtest.h>

#include "WidgetTestSupport.h"
#include "support/TestSupport.h"

namespace image_view_test_cpp {

using namespace platform;
using widget_test::makeView;
using widget_test::panelMatches;
using widget_test::ProfileScope;

namespace {

// A picture of `w` x `h` pixels: a coloured frame around a lighter middle
// with a dark square in its top left quarter, so that stretching, cutting
// and placing show.
Picture sample(int w, int h, Picture::RGBA edge) {
    Picture p;
    p.width = w;
    p.height = h;
    p.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Picture::RGBA c{250, 245, 220, 255};
            // At 48 x 32 the frame is 6 pixels wide at the sides and 4 at the top and bottom, and
            // the dark square covers x 13 to 23 and y 9 to 15. A side shorter than 8 pixels
            // divides to 0 and gets no frame.
            if (x < w / 8 || y < h / 8 || x >= w - w / 8 || y >= h - h / 8)
                c = edge;
            else if (x < w / 2 && y < h / 2 && x > w / 4 && y > h / 4)
                c = {40, 40, 40, 255};
            std::uint8_t* d = &p.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            d[0] = c.r, d[1] = c.g, d[2] = c.b, d[3] = c.a;
        }
    return p;
}

// The scale is in pixels for each point, so 40 x 20 pixels at scale 2 measure 20 x 10 points.
Ref<Image> imageOf(const Picture& p, double scale = 1) {
    return make<Image>(
        [&](Image& i) { return i.initWithRGBA(p.width, p.height, p.pixels, ImageAlphaInfo::Last, scale); });
}

TEST(ImageViewTest, ContentModesPlaceTheImage) {
    EXPECT_TRUE(panelMatches("widgets_image_modes", {320, 100}, [](View* root) {
        const Ref<Image> image = imageOf(sample(48, 32, {200, 60, 40, 255}));
        const ContentMode modes[] = {ContentMode::ScaleToFill, ContentMode::ScaleAspectFit,
                                     ContentMode::ScaleAspectFill, ContentMode::Center, ContentMode::TopLeft};
        for (int i = 0; i < 5; ++i) {
            // Views 58 wide at steps of 63 leave gaps of 5, and the last ends at 5 + 4 * 63 + 58 =
            // 315 of the panel's 320.
            auto v = makeView<ImageView>({{5.0 + i * 63, 20}, {58, 70}});
            v->setImage(image);
            v->setContentMode(modes[i]);
            // The fill shows the parts of the view that the image leaves uncovered.
            v->setStyle({.fill = Color{0.6, 0.75, 0.9, 1}});
            root->addSubview(v);
        }
    }));
}

TEST(ImageViewTest, ImageRectsFollowTheMode) {
    auto v = makeView<ImageView>({{0, 0}, {100, 100}});
    EXPECT_EQ(v->imageRect(), Rect{});
    v->setImage(imageOf(sample(50, 25, {0, 0, 0, 255})));
    struct Case {
        ContentMode mode;
        Rect expected;
    };
    // The image is 50 x 25 in a 100 x 100 view. Fitting takes the smaller ratio, 2, for 100 x 50
    // with 25 left above; filling takes the larger, 4, for 200 x 100 with 50 cut off at each side.
    // Centring gives (100 - 25) / 2 = 37.5, which is not rounded to a whole point.
    const Case cases[] = {
        {ContentMode::ScaleToFill, {{0, 0}, {100, 100}}},
        {ContentMode::ScaleAspectFit, {{0, 25}, {100, 50}}},
        {ContentMode::ScaleAspectFill, {{-50, 0}, {200, 100}}},
        {ContentMode::Center, {{25, 37.5}, {50, 25}}},
        {ContentMode::TopLeft, {{0, 0}, {50, 25}}},
    };
    for (const Case& c : cases) {
        v->setContentMode(c.mode);
        EXPECT_EQ(v->imageRect(), c.expected) << int(c.mode);
    }
    auto sized = make<ImageView>([&](ImageView& i) { return i.initWithImage(imageOf(sample(40, 20, {}), 2)); });
    EXPECT_EQ(sized->bounds().size, (Size{20, 10}));
}

TEST(ImageViewTest, NamedImagesPickScaleAndIdiom) {
    knot_test::TempDir dir;
    // Each file is as wide in pixels as its number, so the test sees which
    // one was read.
    const std::pair<const char*, int> files[] = {
        {"logo.png", 10}, {"logo@2x.png", 20}, {"logo~ipad.png", 30}, {"logo@2x~ipad.png", 40}, {"badge.png", 5},
    };
    for (const auto& [name, width] : files) ASSERT_TRUE(sample(width, 4, {}).writePNG(dir.file(name)));
    // The file has to exist, so that the null expected for it below comes from its contents and
    // not from a failed search.
    ASSERT_TRUE(platform::writeFile(dir.file("broken.png"), dataFromString("not a picture")));
    Ref<Bundle> bundle(Bundle::bundleWithPath(dir.str()));
    ASSERT_TRUE(bundle);

    struct Case {
        const char* profile;
        const char* name;
        int width;
        double scale;
    };
    const Case cases[] = {
        {"ipad", "logo", 30, 1},
        {"ipad-retina", "logo", 40, 2},
        {"iphone", "logo", 10, 1},
        {"iphone-retina", "logo", 20, 2},
        {"iphone-retina", "logo.png", 20, 2},
        {"iphone-retina", "badge", 5, 1},  // no @2x file: the plain one at scale 1
    };
    // "logo" is asked for under four profiles with no purge in between, so an image kept for one
    // profile must not be handed out under another.
    for (const Case& c : cases) {
        ProfileScope scope(c.profile);
        Image* image = imageNamed(c.name, bundle);
        ASSERT_NE(image, nullptr) << c.profile << " " << c.name;
        EXPECT_EQ(image->width(), c.width) << c.profile << " " << c.name;
        EXPECT_EQ(image->scale(), c.scale) << c.profile << " " << c.name;
    }
    {
        ProfileScope scope("ipad");
        EXPECT_EQ(imageNamed("logo", bundle), imageNamed("logo", bundle));  // kept
        EXPECT_EQ(imageNamed("missing", bundle), nullptr);
        EXPECT_EQ(imageNamed("", bundle), nullptr);
        EXPECT_EQ(imageNamed("../logo", bundle), nullptr);  // outside the bundle
        EXPECT_EQ(imageNamed("broken", bundle), nullptr);
    }
    // Named images are kept after they are loaded, so they are dropped here rather than left for
    // later tests.
    purgeNamedImages();
}

}  // namespace

}  // namespace image_view_test_cpp
