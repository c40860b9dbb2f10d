/*
 * Checks the pictures compiled into the program as PNG bytes, and the functions that turn them
 * into images. One table lists each picture with its bytes, sizes and colour type; the tests walk
 * it to compare the raw headers first and the decoded images afterwards. Which copy is decoded
 * depends on the current device profile, and an image in the declared resource bundle takes
 * precedence over both copies. The profile is shared by the process, so the fixture resets it
 * after each test.
 */
#include "social/ui/KTEmbeddedImages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "SocialTestSupport.h"
#include "platform/gles/PNG.h"
#include "platform/ui/Device.h"
#include "social/ui/KTEmbeddedAssets.h"

namespace kt_embedded_images_test_cpp {

namespace {

using social_test::SocialTest;

// One row of the table. The function and the byte arrays belong to the same picture, so the header
// test can read the bytes directly while the other tests go through decoding.
struct EmbeddedImage {
    const char* name;
    platform::Image* (*image)();
    const unsigned char* bytes;
    std::size_t length;
    const unsigned char* retinaBytes;  // null where the class has none
    std::size_t retinaLength;
    int width, height;              // standard pixels
    int retinaWidth, retinaHeight;  // 0 where there is no retina copy
    int colorType;                  // PNG: 2 RGB, 3 palette, 6 RGBA
};

// Fills the first six fields of a row from one name; the row itself adds the sizes and the colour
// type. DialogClose, for example, becomes the text "DialogClose", KTDialogClosePNG::image,
// kKTDialogClosePNG and its length, then kKTDialogCloseRetinaPNG and its length.
#define WITH_RETINA(asset)                                                                        \
#asset, KT##asset##PNG::image, kKT##asset##PNG, kKT##asset##PNGLength, kKT##asset##RetinaPNG, \
        kKT##asset##RetinaPNGLength
// Leaves the retina pointer null and its length 0. Such a row must also give 0 for the retina
// width, because that is the field the tests look at to decide whether a second copy exists.
#define STANDARD_ONLY(asset) #asset, KT##asset##PNG::image, kKT##asset##PNG, kKT##asset##PNGLength, nullptr, 0

const EmbeddedImage kImages[] = {
    {WITH_RETINA(LikeButtonBackground), 7, 7, 14, 14, 6},
    {WITH_RETINA(LikeButtonBackgroundSelected), 7, 7, 14, 14, 6},
    {WITH_RETINA(LikeButtonIcon), 50, 50, 100, 100, 6},
    {WITH_RETINA(LikeButtonIconSelected), 50, 50, 100, 100, 6},
    {WITH_RETINA(LoginViewButton), 46, 46, 92, 92, 6},
    {WITH_RETINA(LoginViewButtonPressed), 46, 46, 92, 92, 6},
    {STANDARD_ONLY(PlacePickerViewGenericPlace), 50, 50, 0, 0, 3},
    {STANDARD_ONLY(ProfilePictureViewBlankProfilePortrait), 200, 240, 0, 0, 2},
    {STANDARD_ONLY(ProfilePictureViewBlankProfileSquare), 200, 200, 0, 0, 2},
    {WITH_RETINA(DialogClose), 29, 29, 58, 59, 6},
    {STANDARD_ONLY(FriendPickerViewDefault), 50, 50, 0, 0, 6},
};

// PNG stores its numbers with the highest byte first, so the bytes 0, 0, 0, 50 give 50. The bytes
// are widened to unsigned before shifting, as a high byte moved up by 24 would not fit a signed
// int.
std::uint32_t bigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The header of PNG bytes: width, height, bit depth, colour type, interlace.
struct PNGHeader {
    std::uint32_t width, height;
    int depth, colorType, interlace;
};

// The offsets follow the PNG layout: 8 bytes of signature, 4 of chunk length, the name IHDR at 12,
// then width at 16, height at 20, depth at 24, colour type at 25 and interlace at 28. With its
// checksum the header chunk ends at byte 33, so a real picture has to be longer.
PNGHeader header(const unsigned char* png, std::size_t length) {
    static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_GT(length, 33u);
    EXPECT_EQ(std::memcmp(png, kSignature, 8), 0);
    EXPECT_EQ(std::memcmp(png + 12, "IHDR", 4), 0);
    return {bigEndian32(png + 16), bigEndian32(png + 20), png[24], png[25], png[28]};
}

// The straight RGBA of one pixel.
std::array<int, 4> pixel(platform::Image* image, int x, int y) {
    // Pixels are stored row by row with four bytes each, so (3, 3) in an image 7 wide starts at
    // byte (3 * 7 + 3) * 4 = 96. The caller must keep x and y inside the image.
    const std::uint8_t* p = &image->pixels()[(static_cast<std::size_t>(y) * image->width() + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

class KTEmbeddedImagesTest : public SocialTest {
protected:
    // Returns to the first profile, so a test that called retina() does not change the screen for
    // those after it.
    void TearDown() override {
        platform::Device::setCurrentProfile(platform::Device::profiles().front());
        SocialTest::TearDown();
    }
    static void retina() { ASSERT_TRUE(platform::Device::setCurrentProfile("ipad-retina")); }

    // Puts an image of one colour into the main bundle at `relativePath`.
    void shipImage(const std::string& relativePath, int width, int height, std::array<std::uint8_t, 4> color) {
        const std::string path = bundleFolder() + "/" + relativePath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::vector<std::uint8_t> rgba;
        for (int i = 0; i < width * height; ++i) rgba.insert(rgba.end(), color.begin(), color.end());
        ASSERT_TRUE(platform::png::writeRGBA(path, width, height, rgba.data()));
    }
};

TEST_F(KTEmbeddedImagesTest, CompiledInBytesAreEightBitPNGsOfTheirSizesAndColourTypes) {
    for (const auto& image : kImages) {
        SCOPED_TRACE(image.name);
        const PNGHeader standard = header(image.bytes, image.length);
        EXPECT_EQ(standard.width, static_cast<std::uint32_t>(image.width));
        EXPECT_EQ(standard.height, static_cast<std::uint32_t>(image.height));
        EXPECT_EQ(standard.depth, 8);
        EXPECT_EQ(standard.colorType, image.colorType);
        EXPECT_EQ(standard.interlace, 0);
        if (image.retinaWidth == 0) {
            EXPECT_EQ(image.retinaBytes, nullptr);
            // Skips the retina part, which would otherwise read a header through the null pointer.
            continue;
        }
        const PNGHeader retina = header(image.retinaBytes, image.retinaLength);
        EXPECT_EQ(retina.width, static_cast<std::uint32_t>(image.retinaWidth));
        EXPECT_EQ(retina.height, static_cast<std::uint32_t>(image.retinaHeight));
        EXPECT_EQ(retina.depth, 8);
        EXPECT_EQ(retina.colorType, image.colorType);
        EXPECT_EQ(retina.interlace, 0);
    }
}

TEST_F(KTEmbeddedImagesTest, EachCallDecodesTheStandardImageOnAStandardScreen) {
    for (const auto& image : kImages) {
        SCOPED_TRACE(image.name);
        platform::Image* first = image.image();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->width(), image.width);
        EXPECT_EQ(first->height(), image.height);
        EXPECT_EQ(first->scale(), 1.0);
        EXPECT_NE(image.image(), first);  // a fresh image every call
    }
}

TEST_F(KTEmbeddedImagesTest, ARetinaScreenTakesTheDoubleImageWhereThereIsOne) {
    retina();
    for (const auto& image : kImages) {
        SCOPED_TRACE(image.name);
        platform::Image* decoded = image.image();
        ASSERT_NE(decoded, nullptr);
        const bool hasRetina = image.retinaWidth != 0;
        // A picture without a double copy keeps scale 1 on a retina screen, so it still measures
        // the same in points and is simply drawn less sharply.
        EXPECT_EQ(decoded->scale(), hasRetina ? 2.0 : 1.0);
        EXPECT_EQ(decoded->width(), hasRetina ? image.retinaWidth : image.width);
        EXPECT_EQ(decoded->height(), hasRetina ? image.retinaHeight : image.height);
    }
    // The close button's retina copy is one pixel taller: 29 x 29.5 points.
    EXPECT_EQ(KTDialogClosePNG::image()->size().width, 29.0);
    // Points are pixels divided by scale: 58 / 2 = 29 across and 59 / 2 = 29.5 down. Layout code
    // cannot assume that this image is square on a retina screen.
    EXPECT_EQ(KTDialogClosePNG::image()->size().height, 29.5);
    EXPECT_EQ(KTPlacePickerViewGenericPlacePNG::image()->size().width, 50.0);
}

TEST_F(KTEmbeddedImagesTest, ImagesShowWhatTheirNamesSay) {
    using Color = std::array<int, 4>;
    // The colours are exact and the positions are standard pixels, so this relies on the standard
    // profile. The point (3, 3) is the centre of the 7 by 7 background.
    EXPECT_EQ(pixel(KTLikeButtonBackgroundPNG::image(), 3, 3), (Color{66, 93, 175, 255}));
    EXPECT_EQ(pixel(KTLikeButtonBackgroundSelectedPNG::image(), 3, 3), (Color{124, 143, 200, 255}));
    EXPECT_EQ(pixel(KTLoginViewButtonPNG::image(), 4, 23), (Color{59, 89, 152, 255}));
    EXPECT_EQ(pixel(KTLoginViewButtonPressedPNG::image(), 4, 23), (Color{47, 71, 122, 255}));
    EXPECT_EQ(pixel(KTDialogClosePNG::image(), 14, 14), (Color{255, 255, 255, 255}));  // the cross
    EXPECT_EQ(pixel(KTDialogClosePNG::image(), 14, 6), (Color{0, 0, 0, 255}));         // the button
    EXPECT_EQ(pixel(KTDialogClosePNG::image(), 0, 0)[3], 0);                           // round
    EXPECT_EQ(pixel(KTLikeButtonIconSelectedPNG::image(), 0, 0)[3], 0);
    EXPECT_EQ(pixel(KTLikeButtonIconPNG::image(), 12, 12), (Color{255, 255, 255, 255}));
    const Color place = pixel(KTPlacePickerViewGenericPlacePNG::image(), 0, 0);
    // The first and the last pixel of the 50 by 50 image are opposite corners, and both must show
    // the same background colour.
    EXPECT_EQ(pixel(KTPlacePickerViewGenericPlacePNG::image(), 49, 49), place);
    // The silhouettes: a light grey corner, a grey-blue head in the middle.
    for (auto* image : {KTProfilePictureViewBlankProfilePortraitPNG::image(),
                        KTProfilePictureViewBlankProfileSquarePNG::image(), KTFriendPickerViewDefaultPNG::image()}) {
        const Color corner = pixel(image, 1, 1);
        // Samples the middle column two fifths of the way down, so that one rule fits all three
        // shapes: (100, 96) in the portrait, (100, 80) in the square and (25, 20) in the friend
        // picture.
        const Color head = pixel(image, image->width() / 2, image->height() * 2 / 5);
        EXPECT_GT(corner[0], 200);
        EXPECT_EQ(corner[3], 255);
        EXPECT_LT(head[0], head[2]);  // bluer than it is red
        EXPECT_LT(head[0], corner[0]);
    }
}

TEST_F(KTEmbeddedImagesTest, AnImageInTheDeclaredResourceBundleWins) {
    KTSettings::setResourceBundleName("KithSkin");
    // The bundle is declared by name without its extension, and the image lies in the
    // KithSDKImages folder within it. The 10 by 12 size and the plain red cannot be mistaken for
    // the compiled-in 29 by 29 button.
    shipImage("KithSkin.bundle/KithSDKImages/KTDialogClose.png", 10, 12, {255, 0, 0, 255});
    platform::Image* shipped = KTDialogClosePNG::image();
    ASSERT_NE(shipped, nullptr);
    EXPECT_EQ(shipped->width(), 10);
    EXPECT_EQ(shipped->height(), 12);
    EXPECT_EQ(pixel(shipped, 5, 5), (std::array<int, 4>{255, 0, 0, 255}));

    // The shipped image counts on a retina screen too; an image the bundle
    // lacks is the compiled-in one.
    retina();
    // The width stays 10 and does not become 58, so a shipped image is preferred even to the
    // compiled-in retina copy.
    EXPECT_EQ(KTDialogClosePNG::image()->width(), 10);
    EXPECT_EQ(KTLoginViewButtonPNG::image()->width(), 92);
}

// Tries two ways for the bundle to be of no use: a declared bundle with no folder, and a file of
// the right name whose content is not a PNG. Both must end with the compiled-in 29 pixel button
// and not with a null image.
TEST_F(KTEmbeddedImagesTest, AMissingBundleOrAnUnreadableImageFallsBackToTheCompiledInBytes) {
    KTSettings::setResourceBundleName("NotShipped");
    EXPECT_EQ(KTDialogClosePNG::image()->width(), 29);

    KTSettings::setResourceBundleName("KithSkin");
    std::filesystem::create_directories(bundleFolder() + "/KithSkin.bundle/KithSDKImages");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the image is asked for.
    std::ofstream(bundleFolder() + "/KithSkin.bundle/KithSDKImages/KTDialogClose.png") << "not a picture";
    platform::LogCapture quiet;
    EXPECT_EQ(KTDialogClosePNG::image()->width(), 29);
}

}  // namespace

}  // namespace kt_embedded_images_test_cpp
