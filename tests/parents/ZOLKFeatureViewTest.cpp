// The feature banner: its frame and picture per device, the picture kept in
// the media cache so that a second banner makes no request, a failed
// download that leaves it empty (and is not asked for again until the next
// registration), and pictures of the banners per device profile. Pictures
// come from a loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "golden/Golden.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKFeatureView.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/ImageHeader.h"
#include "platform/ui/OutsidePicture.h"
#include "support/parents/ParentsUITestSupport.h"

namespace zolk_feature_view_test_cpp {

using platform::Rect;
using platform::Ref;

namespace {

class ZOLKFeatureViewTest : public parents_ui_test::ParentsUITest {
protected:
    Ref<ZOLKAdEntity> record(const std::string& id) { return ZOLKAdEntity::adWithDictionary(server.entry(id)); }
    Ref<ZOLKFeatureView> banner(ZOLKAdEntity* item) {
        return platform::make<ZOLKFeatureView>([&](ZOLKFeatureView& v) { return v.initWithFeatureItem(item); });
    }
    static double pixelWidth(ZOLKFeatureView* view) {
        platform::Image* image = view->imageview()->image();
        return image->size().width * image->scale();
    }
    bool loaded(ZOLKFeatureView* view) {
        return runMainUntil([&] { return view->imageview()->image() != nullptr; });
    }

    parents_ui_test::BannerServer server;
};

TEST_F(ZOLKFeatureViewTest, EachDeviceShowsItsOwnPictureAndKeepsIt) {
    struct Case {
        const char* profile;
        Rect frame;
        const char* file;
        double pictureWidth;  // pixels
    } cases[] = {
        {"ipad", {{0, 5}, {150, 56}}, "retina-", 300},
        {"iphone-4inch", {{0, 5}, {100, 37.5}}, "pad-", 200},
        {"iphone-retina", {{0, 5}, {90, 34}}, "phone-", 180},
    };
    int requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ui_test::ProfileScope profile(c.profile);
        Ref<ZOLKAdEntity> ad = record(std::string("promo-") + c.profile);
        ASSERT_TRUE(ad);
        Ref<ZOLKFeatureView> first = banner(ad.get());
        EXPECT_EQ(first->frame(), c.frame);
        EXPECT_EQ(first->imageview()->frame(), first->bounds());
        EXPECT_EQ(first->imageview()->contentMode(), platform::ContentMode::ScaleAspectFit);
        EXPECT_EQ(first->imageview()->superview(), first.get());
        ASSERT_TRUE(loaded(first.get()));
        EXPECT_EQ(server.pictureRequests, ++requests);
        EXPECT_EQ(pixelWidth(first.get()), c.pictureWidth);

        const std::string url = *ZOLKFeatureView::imageURLForItem(ad.get());
        EXPECT_NE(url.find(c.file), std::string::npos);
        const std::string kept = *GlobalFunctions::cacheFilePathForURL(url);
        ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(kept); }));

        // The second banner reads the kept picture, off the main thread.
        Ref<ZOLKFeatureView> second = banner(ad.get());
        ASSERT_TRUE(loaded(second.get()));
        EXPECT_EQ(pixelWidth(second.get()), c.pictureWidth);
        EXPECT_EQ(server.pictureRequests, requests);
    }
}

// A picture larger than the banner shows reaches the banner scaled down to
// its use while it is decoded, fresh from the server and read back from the
// cache alike; the cache keeps the picture as it came.
TEST_F(ZOLKFeatureViewTest, ALargerPictureReachesTheBannerAtTheBannersSize) {
    server.largePictures = true;
    Ref<ZOLKAdEntity> ad = record("promo-large");
    ASSERT_TRUE(ad);
    const std::pair<int, int> fitted = ZOLKFeatureView::bannerUse().fit(900, 336);
    ASSERT_LT(fitted.first, 900);
    for (int made : {1, 2}) {
        SCOPED_TRACE(made);
        Ref<ZOLKFeatureView> view = banner(ad.get());
        ASSERT_TRUE(loaded(view.get()));
        const platform::Image* picture = view->imageview()->image();
        EXPECT_EQ(std::make_pair(picture->width(), picture->height()), fitted);
    }
    EXPECT_EQ(server.pictureRequests, 1);
    const std::optional<platform::ImageHeader> kept = platform::readImageHeaderOfFile(
        *GlobalFunctions::cacheFilePathForURL(*ZOLKFeatureView::imageURLForItem(ad.get())));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width, 900u);
}

TEST_F(ZOLKFeatureViewTest, AFailedDownloadLeavesTheBannerEmptyUntilTheNextRegistration) {
    Ref<ZOLKAdEntity> ad = record("promo-failing");
    server.failPictures = true;
    Ref<ZOLKFeatureView> first = banner(ad.get());
    ASSERT_TRUE(runMainUntil([&] { return server.pictureRequests == 1; }));
    const std::string url = *ZOLKFeatureView::imageURLForItem(ad.get());
    ASSERT_TRUE(runMainUntil([&] { return ZOLKBoardRecord::hasFailedDownload(url); }));
    EXPECT_EQ(first->imageview()->image(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(*GlobalFunctions::cacheFilePathForURL(url)));

    // Every later banner of this run stays empty without asking again.
    server.failPictures = false;
    for (int i = 0; i < 3; ++i) {
        Ref<ZOLKFeatureView> again = banner(ad.get());
        std::optional<std::optional<std::string>> told;
        ZOLKBoardRecord::downloadMedia(url, ZOLKFeatureView::bannerUse(),
                                       [&](const std::optional<std::string>& file) { told = file; });
        ASSERT_TRUE(runMainUntil([&] { return told.has_value(); }));
        EXPECT_FALSE(*told);
        EXPECT_EQ(again->imageview()->image(), nullptr);
    }
    EXPECT_EQ(server.pictureRequests, 1);

    // A new registration asks again.
    ZOLKBoardRecord::forgetFailedDownloads();
    Ref<ZOLKFeatureView> second = banner(ad.get());
    ASSERT_TRUE(loaded(second.get()));
    EXPECT_EQ(server.pictureRequests, 2);

    // A record without a banner address, or no record, gives an empty banner
    // and asks for nothing.
    Ref<ZOLKFeatureView> none = banner(nullptr);
    EXPECT_EQ(none->imageview()->image(), nullptr);
    ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
    EXPECT_EQ(server.pictureRequests, 2);
}

// Banners made while their picture is being downloaded join that download:
// one request, every banner shown.
TEST_F(ZOLKFeatureViewTest, BannersMadeDuringADownloadShareIt) {
    Ref<ZOLKAdEntity> ad = record("promo-shared");
    server.holdPictures();
    std::vector<Ref<ZOLKFeatureView>> banners;
    for (int i = 0; i < 5; ++i) banners.push_back(banner(ad.get()));
    ASSERT_TRUE(runMainUntil([&] { return server.pictureRequests == 1; }));
    for (int i = 0; i < 5; ++i) banners.push_back(banner(ad.get()));
    server.releasePictures();
    for (const auto& b : banners) ASSERT_TRUE(loaded(b.get()));
    EXPECT_EQ(server.pictureRequests, 1);
}

// A kept picture that cannot be read is removed and fetched again, rather
// than leaving every later banner empty.
TEST_F(ZOLKFeatureViewTest, AnUnreadableKeptPictureIsFetchedAgain) {
    Ref<ZOLKAdEntity> ad = record("promo-damaged");
    Ref<ZOLKFeatureView> first = banner(ad.get());
    ASSERT_TRUE(loaded(first.get()));
    const std::string kept = *GlobalFunctions::cacheFilePathForURL(*ZOLKFeatureView::imageURLForItem(ad.get()));
    ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(kept); }));
    { std::ofstream(kept, std::ios::trunc) << "not a picture"; }
    const int before = server.pictureRequests;

    platform::LogCapture log;
    Ref<ZOLKFeatureView> second = banner(ad.get());
    ASSERT_TRUE(loaded(second.get()));
    EXPECT_EQ(server.pictureRequests, before + 1);
    EXPECT_TRUE(log.contains("cannot read " + kept));
    EXPECT_TRUE(platform::Image::imageWithContentsOfFile(kept)) << "a readable picture is kept again";
}

// A decoder that cannot run says nothing of the banner's picture: kept or
// fresh from the server, the file stays and nothing is refused, whether the
// banner goes meanwhile or stays and decodes it again after a wait; once
// decoders run, it shows the picture without asking the server again.
TEST_F(ZOLKFeatureViewTest, ADecoderThatCannotRunKeepsTheBannersPicture) {
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {{"kept", true}, {"fresh from the server", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ZOLKAdEntity> ad = record(std::string("promo-") + (c.kept ? "kept" : "fresh"));
        const std::string url = *ZOLKFeatureView::imageURLForItem(ad.get());
        const std::string file = *GlobalFunctions::cacheFilePathForURL(url);
        if (c.kept) {
            Ref<ZOLKFeatureView> first = banner(ad.get());
            ASSERT_TRUE(loaded(first.get()));
            ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(file); }));
        }
        const int before = server.pictureRequests;
        platform::LogCapture log;
        platform::OutsidePicture::setChildHook(parents_section_test::helperStandsStill);
        Ref<ZOLKFeatureView> view = banner(ad.get());
        banner(ad.get());  // gone at once
        // The first decode of each, and one more of the one that stays.
        const bool triedAgain =
            runMainUntil([&] { return parents_section_test::linesWith(log, "decoder could not run") >= 3; });
        platform::OutsidePicture::setChildHook(nullptr);
        ASSERT_TRUE(triedAgain);
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_FALSE(ZOLKBoardRecord::hasFailedDownload(url));
        EXPECT_EQ(server.pictureRequests - before, c.kept ? 0 : 1);
        ASSERT_TRUE(loaded(view.get()));
        EXPECT_EQ(server.pictureRequests - before, c.kept ? 0 : 1);
    }
}

TEST_F(ZOLKFeatureViewTest, Pictures) {
    for (const char* profile : {"ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        ui_test::ProfileScope scope(profile);
        Ref<ZOLKAdEntity> ad = record(std::string("promo-picture-") + profile);
        Ref<ZOLKFeatureView> view = banner(ad.get());
        ASSERT_TRUE(loaded(view.get()));
        auto root = ui_test::makeView({{0, 0}, {170, 70}});
        root->setBackgroundColor(platform::Color{0.55, 0.78, 0.93, 1});
        view->imageview()->setBackgroundColor(platform::Color{1, 1, 1, 1});  // shows the letter-box
        root->addSubview(view.get());
        root->layoutIfNeeded();
        platform::Compositor compositor;
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), std::string("feature_banner_") + profile));
    }
}

}  // namespace

}  // namespace zolk_feature_view_test_cpp
