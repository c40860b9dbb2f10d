/*
 * Saves pictures to the album under a temporary home and checks the files, their numbering, the
 * errors and the thread that reports. The fixture's save() turns the asynchronous call into a
 * blocking one by running the main loop until the completion has filled a Saved. One test passes
 * no completion and watches the captured log instead.
 */
#include "platform/ui/PhotoAlbum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"

namespace photo_album_test_cpp {

using namespace platform;

namespace {

struct Saved {
    bool done = false;
    std::optional<Error> error;
    std::string path;
    bool onMainThread = false;
};

class PhotoAlbumTest : public ::testing::Test {
protected:
    PhotoAlbumTest() { Sandbox::setHome(home.str()); }
    ~PhotoAlbumTest() override { Sandbox::setHome(""); }

    static Picture picture(int w, int h, std::uint8_t seed) {
        Picture f;
        f.width = w;
        f.height = h;
        f.pixels.resize(static_cast<std::size_t>(w) * h * 4);
        // The cast wraps the values at 256, and the seed shifts them so that two pictures differ:
        // seed 1 gives 1, 8, 15 and so on.
        for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return f;
    }
    Saved save(const Picture& f) {
        Saved r;
        PhotoAlbum::saveImage(f, [&r](const std::optional<Error>& error, const std::string& path) {
            // One assignment fills the whole result, done included, so the wait below cannot end
            // on a half-filled one.
            r = {true, error, path, RunLoop::main()->isCurrent()};
        });
        // The loop has to run here for the completion to arrive. On a timeout the expectation
        // fails.
        EXPECT_TRUE(RunLoop::main()->runUntil([&] { return r.done; }, knot_test::kEventWait));
        return r;
    }

    knot_test::TempDir home;
    LogCapture quiet;
};

}  // namespace

TEST_F(PhotoAlbumTest, SavesPicturesAsNumberedPNGsInTheHomeAndReportsOnTheMainThread) {
    EXPECT_EQ(PhotoAlbum::directory(), home.str() + "/PhotoAlbum");
    const Picture first = picture(6, 4, 1), second = picture(3, 5, 9);
    Saved a = save(first);
    Saved b = save(second);
    ASSERT_FALSE(a.error);
    ASSERT_FALSE(b.error);
    EXPECT_TRUE(a.onMainThread);
    EXPECT_EQ(a.path, PhotoAlbum::directory() + "/Picture-0001.png");
    EXPECT_EQ(b.path, PhotoAlbum::directory() + "/Picture-0002.png");
    EXPECT_EQ(PhotoAlbum::savedImages(), (std::vector<std::string>{a.path, b.path}));
    // Reading the file back proves that the pixels survive: 6 x 4 x 4 = 96 bytes must match.
    auto back = Picture::readPNG(a.path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 6);
    EXPECT_EQ(back->height, 4);
    EXPECT_EQ(back->pixels, first.pixels);
    EXPECT_TRUE(quiet.contains("PhotoAlbum: saved"));
}

TEST_F(PhotoAlbumTest, NumberingContinuesAfterTheHighestPictureAndIgnoresOtherFiles) {
    // An ofstream makes no folders, so the album folder must exist once directory() has returned.
    // The content is no real PNG, so numbering can go by the name alone.
    std::ofstream(PhotoAlbum::directory() + "/Picture-0041.png") << "x";
    std::ofstream(PhotoAlbum::directory() + "/Picture-9x.png") << "x";
    std::ofstream(PhotoAlbum::directory() + "/notes.txt") << "x";
    Saved r = save(picture(2, 2, 0));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(std::filesystem::path(r.path).filename(), "Picture-0042.png");
    // Picture-0041 and the new Picture-0042 count; the name with a letter after its digit and the
    // text file do not.
    EXPECT_EQ(PhotoAlbum::savedImages().size(), 2u);
}

TEST_F(PhotoAlbumTest, APictureWithoutPixelsIsAnErrorAndWritesNothing) {
    Picture broken = picture(4, 4, 0);
    // A 4 x 4 picture needs 64 bytes.
    broken.pixels.resize(10);  // fewer bytes than its size says
    for (const Picture& f : {Picture{}, broken}) {
        Saved r = save(f);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->domain(), kPhotoAlbumErrorDomain);
        EXPECT_EQ(r.error->code(), kPhotoAlbumErrorEmptyImage);
        EXPECT_TRUE(r.path.empty());
    }
    EXPECT_TRUE(PhotoAlbum::savedImages().empty());
}

TEST_F(PhotoAlbumTest, AnAlbumThatCannotBeWrittenReportsAnError) {
    std::filesystem::create_directories(home.path());
    // A plain file takes the folder's name, so the album's folder cannot be made there.
    std::ofstream(home.file("PhotoAlbum")) << "a file where the folder should be";
    Saved r = save(picture(2, 2, 0));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), kPhotoAlbumErrorWriteFailed);
}

TEST_F(PhotoAlbumTest, SavingWithoutACompletionStillWrites) {
    const Picture image = picture(2, 2, 0);
    PhotoAlbum::saveImage(image);
    // The save logs after the file is in place, as its last step: wait for
    // that line, so the work is over before the home and the capture go.
    ASSERT_TRUE(
        RunLoop::main()->runUntil([this] { return quiet.contains("PhotoAlbum: saved"); }, knot_test::kEventWait));
    ASSERT_EQ(PhotoAlbum::savedImages().size(), 1u);
    auto back = Picture::readPNG(PhotoAlbum::savedImages()[0]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, image.pixels);
}

}  // namespace photo_album_test_cpp
