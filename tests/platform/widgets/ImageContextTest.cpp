/*
 * Draws into offscreen image contexts and checks the pixel sizes, the pixels and the scale that
 * come out. The tests start from a context made by create, draw into it, and then take the result
 * either as an image or as a picture of raw pixels. Canvases that cannot be made must give null.
 * The album test sends the taken image through the photo album and reads it back from disk; it
 * points the sandbox's home at a temporary folder for that, and sets it to an empty string before
 * it ends.
 */
#include "platform/widgets/ImageContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "golden/Golden.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Image.h"
#include "platform/ui/PhotoAlbum.h"
#include "support/TestSupport.h"

namespace image_context_test_cpp {

using namespace platform;

namespace {

// A 40 x 30 image: a horizontal red-to-blue ramp with a white cross.
Ref<Image> rampImage() {
    const int w = 40, h = 30;
    // The cast on w makes the whole product a size_t: 40 * 30 * 4 = 4800 bytes.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            const bool cross = x == w / 2 || y == h / 2;
            // Dividing by w - 1 rather than w lets the ramp reach both ends: x = 0 gives red 255
            // and blue 0, x = 39 gives red 0 and blue 255.
            p[0] = cross ? 255 : static_cast<std::uint8_t>(255 - x * 255 / (w - 1));
            p[1] = cross ? 255 : 40;
            p[2] = cross ? 255 : static_cast<std::uint8_t>(x * 255 / (w - 1));
            p[3] = 255;
        }
    return make<Image>([&](Image& i) { return i.initWithRGBA(w, h, std::move(rgba), ImageAlphaInfo::None); });
}

}  // namespace

TEST(ImageContextTest, DrawsAnImageToFillAndTextOnItAtTheContextsScale) {
    // The photo's recipe: the picture fills the canvas, the title goes on it
    // in purple; at scale 2 every point is two pixels.
    std::unique_ptr<ImageContext> context = ImageContext::create({200, 150}, 2);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->pixelWidth(), 400);
    EXPECT_EQ(context->pixelHeight(), 300);
    Ref<Image> ramp = rampImage();
    context->drawImage(ramp.get(), {{0, 0}, {200, 150}});
    Font* font = Font::fontWithName("DejaVu Sans", 20);
    ASSERT_NE(font, nullptr);
    // The text's box runs to (310, 260), past the 200 x 150 canvas, so the canvas's edge bounds
    // what can show.
    context->drawText("Knot", {{110, 110}, {200, 150}}, font, {3 / 255.0, 0, 161 / 255.0, 1});

    Image* image = context->image();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 400);
    EXPECT_EQ(image->height(), 300);
    EXPECT_DOUBLE_EQ(image->scale(), 2);
    EXPECT_DOUBLE_EQ(image->size().width, 200);
    const Picture picture = image->picture();
    // The ramp's ends fill the corners: red on the left, blue on the right.
    EXPECT_GT(picture.pixel(2, 2).r, 240);
    // 400 pixels over 40 source columns make ten for each, so pixel 397 falls in the last column
    // and pixel 2 in the first.
    EXPECT_GT(picture.pixel(397, 2).b, 240);
    EXPECT_EQ(picture.pixel(0, 0).a, 255);
    EXPECT_TRUE(knot_test::matchesGolden(picture, "image_context_title"));
}

TEST(ImageContextTest, StartsClearAndRefusesEmptyOrHugeCanvases) {
    std::unique_ptr<ImageContext> clear = ImageContext::create({3.2, 2}, 1);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->pixelWidth(), 4);  // rounded up to whole pixels
    const Picture p = clear->picture();
    EXPECT_EQ(p.pixel(0, 0), (Picture::RGBA{0, 0, 0, 0}));
    // Drawing nothing (a null image, a null font) leaves it clear.
    clear->drawImage(nullptr, {{0, 0}, {3, 2}});
    clear->drawText("x", {{0, 0}, {3, 2}}, nullptr, {1, 0, 0, 1});
    EXPECT_EQ(clear->picture().pixels, p.pixels);

    LogCapture quiet;
    struct Bad {
        Size size;
        double scale;
    };
    // Each row breaks one rule: no width, a negative height, no scale, 10000 points that become
    // 20000 pixels at scale 2, a negative scale, and a width no integer type can hold.
    for (const Bad& bad : {Bad{{0, 10}, 1}, Bad{{10, -1}, 1}, Bad{{10, 10}, 0}, Bad{{10000, 10}, 2}, Bad{{10, 10}, -2},
                           Bad{{1e300, 10}, 1}})
        EXPECT_FALSE(ImageContext::create(bad.size, bad.scale)) << bad.size.width << " x " << bad.size.height;
}

TEST(ImageContextTest, TheTakenImageGoesToThePhotoAlbumAndAFailedWriteIsReported) {
    knot_test::TempDir home;
    Sandbox::setHome(home.str());
    LogCapture quiet;
    std::unique_ptr<ImageContext> context = ImageContext::create({8, 6}, 1);
    ASSERT_TRUE(context);
    Ref<Image> ramp = rampImage();
    context->drawImage(ramp.get(), {{0, 0}, {8, 6}});
    const Picture expected = context->picture();

    struct Outcome {
        bool done = false;
        std::optional<Error> error;
        std::string path;
    };
    // The callback writes to a local by reference, so the main loop has to run until done is set
    // before the lambda returns.
    auto save = [](const Image* image) {
        Outcome out;
        PhotoAlbum::saveImage(image, [&out](const std::optional<Error>& error, const std::string& path) {
            out = {true, error, path};
        });
        EXPECT_TRUE(RunLoop::main()->runUntil([&] { return out.done; }, knot_test::kEventWait));
        return out;
    };
    Outcome saved = save(context->image());
    ASSERT_FALSE(saved.error);
    // PNG is lossless, so the pixels read back must equal the drawn ones byte for byte.
    auto back = Picture::readPNG(saved.path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, expected.pixels);

    Outcome none = save(nullptr);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->code(), kPhotoAlbumErrorEmptyImage);

    // An album folder that cannot be written to.
    std::filesystem::remove_all(PhotoAlbum::directory());
    // The first save left a folder at this path, and a file cannot be opened over it, hence the
    // removal before this line. The temporary stream closes at the end of the statement, so the
    // file is there when the save runs.
    std::ofstream(home.file("PhotoAlbum")) << "a file where the folder should be";
    Outcome failed = save(context->image());
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), kPhotoAlbumErrorWriteFailed);
    EXPECT_TRUE(failed.path.empty());
    Sandbox::setHome("");
}

}  // namespace image_context_test_cpp
