/*
 * Checks which picture a profile view asks for, when it asks again, and what it shows while it has
 * nothing usable. The fixture answers picture requests by profile id: some ids give bad bytes, a
 * server error or an oversized picture, and the others give a plain square. Laying out a view
 * starts its download, and done() waits until both download and decoding are over. After that a
 * test compares the image with the silhouette or with the picture shown before, and the recorded
 * requests with what was expected.
 */
#include "social/ui/KTProfilePictureView.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/ui/OutsidePicture.h"
#include "platform/ui/Screen.h"
#include "social/GraphTestSupport.h"
#include "social/network/KTURLConnection.h"
#include "social/ui/KTEmbeddedImages.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace kt_profile_picture_view_test_cpp {

using knot_test::GraphReply;
using platform::Ref;

namespace {

class KTProfilePictureViewTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // The handler and the helpers below share `pictures`, so each takes the mutex.
        graph.onRequest("GET", R"(/v2\.0/[^/]+/picture)", [this](const knot_test::GraphReceived& r) {
            std::lock_guard<std::mutex> lock(mutex);
            pictures.push_back(r);
            // The type and the first bytes say GIF but no image follows: the download succeeds and
            // the decoding fails.
            if (r.path == "/v2.0/broken/picture") return GraphReply::text("GIF89a? no, just text", "image/gif");
            if (r.path == "/v2.0/down/picture") return GraphReply::error(500, 2, "down");
            // Four times the size asked for, and a header that says 8192 x 8192.
            if (r.path == "/v2.0/large/picture")
                return GraphReply::text(screens_test::pngOfColour(40, 120, 200, 4 * std::stoi(r.query.at("width"))),
                                        "image/png");
            if (r.path == "/v2.0/huge/picture") {
                // The size is what the header declares, so the picture has to be judged before its
                // pixels are decoded.
                const picture_families::Bytes huge = picture_families::pngDeclaring(8192, 8192);
                return GraphReply::text(std::string(huge.begin(), huge.end()), "image/png");
            }
            // A request for a named type carries no width and gets 60 x 60, whichever type it
            // names.
            const int size = r.query.count("width") ? std::stoi(r.query.at("width")) : 60;
            return GraphReply::text(screens_test::pngOfColour(40, 120, 200, size), "image/png");
        });
    }
    // A negative height means a square view. The request depends on the size, so the frame is set
    // and the layout forced here; with an id given, the download is already under way or answered
    // on return.
    Ref<KTProfilePictureView> view(const std::optional<std::string>& id, int cropping, double width,
                                   double height = -1) {
        auto v = platform::make<KTProfilePictureView>(
            [&](KTProfilePictureView& p) { return p.initWithProfileIDPictureCropping(id, cropping); });
        v->setFrame({{0, 0}, {width, height < 0 ? width : height}});
        v->layoutIfNeeded();
        return v;
    }
    std::size_t requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.size();
    }
    // Needs at least one recorded request, so call it after a download has finished.
    knot_test::GraphReceived last() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.back();
    }
    // Its download over and its picture decoded.
    static bool done(KTProfilePictureView* v) {
        // isLoading() covers the decoding too, so the image can be read as soon as this returns
        // true.
        return screens_test::runUntil([v] { return !v->isLoading(); });
    }

    std::mutex mutex;
    std::vector<knot_test::GraphReceived> pictures;
};

TEST_F(KTProfilePictureViewTest, AsksForTheSizeTheScreenNeeds) {
    struct Case {
        const char* profile;
        double width;
        int cropping;
        platform::Value::Dictionary params;
    };
    // With cropping 0 the view asks for exact pixels: 50 points on the retina profile are 100.
    // With cropping 1 it picks a named type by pixel width: 25 points make 50, "small"; 50 make
    // 100, "normal"; 51 make 102, "large". On the iPad profile 50.9 is cut to 50 and is still
    // "small".
    const Case cases[] = {
        {"iphone-retina", 50, 0, {{"width", 100}, {"height", 100}}},
        {"iphone-retina", 50, 1, {{"type", "normal"}}},
        {"iphone-retina", 51, 1, {{"type", "large"}}},
        {"iphone-retina", 25, 1, {{"type", "small"}}},
        {"ipad", 50, 0, {{"width", 50}, {"height", 50}}},
        {"ipad", 50.9, 1, {{"type", "small"}}},
    };
    for (const Case& c : cases) {
        ui_test::ProfileScope scope(c.profile);
        // The height of 10 appears in none of the expected parameters: the width alone decides,
        // and the height asked for equals it.
        auto v = view("4", c.cropping, c.width, 10);
        EXPECT_EQ(v->currentImageQueryParams(), c.params) << c.profile << " " << c.width;
        ASSERT_TRUE(done(v.get()));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // One request per case, in order, so an index here is an index into the table. In the URL the
    // parameters are in alphabetical order.
    ASSERT_EQ(pictures.size(), std::size(cases));
    EXPECT_EQ(pictures[0].target, "/v2.0/4/picture?height=100&width=100") << "no token: only the size";
    EXPECT_EQ(pictures[1].target, "/v2.0/4/picture?type=normal");
}

TEST_F(KTProfilePictureViewTest, DownloadsAgainOnlyWhenTheRequestChanges) {
    ui_test::ProfileScope scope("iphone-retina");
    auto v = view("4", 1, 50);
    ASSERT_TRUE(done(v.get()));
    EXPECT_EQ(requests(), 1u);
    v->setNeedsLayout();
    v->layoutIfNeeded();
    // 45 points are 90 pixels, which still falls under "normal", so the resize needs no new
    // picture.
    v->setFrame({{0, 0}, {45, 45}});  // still "normal"
    v->layoutIfNeeded();
    v->setProfileID(std::string("4"));
    // Checked without running the run loop: a second download would have left its connection here.
    EXPECT_EQ(v->connection(), nullptr) << "the same size and id";
    v->setProfileID(std::string("5"));
    ASSERT_TRUE(done(v.get()));
    v->setPictureCropping(0);
    ASSERT_TRUE(done(v.get()));
    // The first picture, the new id and the new cropping. With cropping 0 the 45 points are asked
    // for as 90 pixels.
    EXPECT_EQ(requests(), 3u);
    EXPECT_EQ(last().target, "/v2.0/5/picture?height=90&width=90");
}

TEST_F(KTProfilePictureViewTest, TheActiveSessionsTokenGoesInAHeaderAndTheLogShowsNoQuery) {
    auto session = openSession("a-token");
    KTSession::setActiveSession(session.get());
    // Logging is switched on before the view is made, since the download starts while view() lays
    // it out.
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTURLConnections});
    platform::LogCapture log;
    auto v = view("4", 0, 40);
    ASSERT_TRUE(done(v.get()));
    EXPECT_EQ(last().header("Authorization"), "OAuth a-token");
    EXPECT_EQ(last().query.count("access_token"), 0u);
    EXPECT_EQ(last().query.at("width"), "40");
    // The quote directly after "picture" shows that the logged address ends there, without its
    // query.
    EXPECT_TRUE(log.contains("/v2.0/4/picture'"));
    EXPECT_FALSE(log.contains("a-token"));
    EXPECT_FALSE(log.contains("width=40"));
}

TEST_F(KTProfilePictureViewTest, BlankWithoutAnIdOrAPictureAndAFailedDownloadKeepsWhatWasShown) {
    ui_test::ProfileScope scope("ipad");
    // Without an id nothing is requested and the silhouette is there at once. Its shape follows
    // the cropping: square for 0, portrait for 1.
    auto blank = view(std::nullopt, 0, 60);
    ASSERT_NE(blank->imageView()->image(), nullptr);
    EXPECT_EQ(blank->imageView()->image()->size(), (platform::Size{200, 200})) << "the square silhouette";
    EXPECT_EQ(requests(), 0u);
    blank->setPictureCropping(1);
    EXPECT_EQ(blank->imageView()->image()->size(), (platform::Size{200, 240})) << "the portrait silhouette";

    auto broken = view("broken", 0, 60);
    ASSERT_TRUE(done(broken.get()));
    // The bytes could not be decoded, so the silhouette stays.
    EXPECT_EQ(broken->imageView()->image()->size(), (platform::Size{200, 200}));

    auto shown = view("7", 0, 60);
    ASSERT_TRUE(done(shown.get()));
    platform::Image* picture = shown->imageView()->image();
    EXPECT_EQ(picture->size(), (platform::Size{60, 60}));
    shown->setProfileID(std::string("down"));
    ASSERT_TRUE(done(shown.get()));
    // Compares pointers: it must be the very image shown before, not another of the same size.
    EXPECT_EQ(shown->imageView()->image(), picture);
}

TEST_F(KTProfilePictureViewTest, ASmallPictureIsCentredAndALargeOneFitted) {
    ui_test::ProfileScope scope("ipad");
    // 60 is less than 100 both ways, so the picture is centred at its own size and not blown up.
    auto v = view("4", 1, 100);  // "normal": the server's picture is 60 x 60
    ASSERT_TRUE(done(v.get()));
    EXPECT_EQ(v->imageView()->contentMode(), platform::ContentMode::Center);
    // A 60 x 60 picture in a 60 x 60 view: equal does not count as smaller, so it is fitted.
    auto tight = view("4", 1, 60);
    ASSERT_TRUE(done(tight.get()));
    EXPECT_EQ(tight->imageView()->contentMode(), platform::ContentMode::ScaleAspectFit) << "not larger both ways";
    EXPECT_EQ(view(std::nullopt, 1, 100)->imageView()->contentMode(), platform::ContentMode::ScaleAspectFit)
        << "the silhouette is larger than the view";
}

TEST_F(KTProfilePictureViewTest, LooksLikeAPictureASilhouetteAndASilhouetteForBadBytes) {
    for (const auto& profile : screens_test::kProfiles) {
        SCOPED_TRACE(profile.name);
        ui_test::ProfileScope scope(profile.name);
        auto panel = ui_test::makeView({{0, 0}, {300, 100}});
        panel->setBackgroundColor(platform::Color{0.93, 0.93, 0.95, 1});
        // The third view is 80 x 96, the same proportions as the 200 x 240 portrait silhouette it
        // falls back to.
        std::vector<Ref<KTProfilePictureView>> views = {view("8", 0, 80), view(std::nullopt, 0, 80),
                                                        view("broken", 1, 80, 96)};
        for (std::size_t i = 0; i < views.size(); ++i) {
            // Columns start at 10, 110 and 210, which leaves 20 points between them. The tallest
            // view ends at 98 of the panel's 100.
            views[i]->setFrame({{10 + 100.0 * static_cast<double>(i), 2}, {80, i == 2 ? 96.0 : 80.0}});
            panel->addSubview(views[i].get());
            ASSERT_TRUE(done(views[i].get()));
        }
        EXPECT_TRUE(screens_test::viewMatches(panel.get(), "social_profile_pictures", profile.name));
    }
}

// A picture that the cache holds ends its connection at once, and is shown
// once decoded: nothing is left in flight and nothing inconsistent is logged.
TEST_F(KTProfilePictureViewTest, APictureFromTheCacheEndsItsConnectionCleanly) {
    ui_test::ProfileScope scope("ipad");
    // The loopback server stands for a content host, whose replies are cached.
    KTURLConnection::setContentDeliveryHostSuffixes({"127.0.0.1"});
    // A destructor puts the setting back even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { KTURLConnection::setContentDeliveryHostSuffixes({}); }
    } restore;
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTURLConnections});
    platform::LogCapture log;
    auto first = view("4", 0, 60);
    ASSERT_TRUE(done(first.get()));
    ASSERT_EQ(requests(), 1u);

    auto cached = view("4", 0, 60);
    // No run loop turn lies between making the view and this check, so the cache answered during
    // layout. The decoding can still be pending, hence the wait that follows.
    EXPECT_EQ(cached->connection(), nullptr) << "answered while it was set up";
    ASSERT_TRUE(done(cached.get())) << "its picture decoded";
    ASSERT_NE(cached->imageView()->image(), nullptr);
    EXPECT_EQ(cached->imageView()->image()->size(), (platform::Size{60, 60}));
    EXPECT_EQ(requests(), 1u) << "from the cache";
    EXPECT_TRUE(log.contains("Cached response")) << "the cache answered";
    EXPECT_FALSE(log.contains("Inconsistent connection state"));

    // A later download of the same view is its own again.
    cached->setProfileID(std::string("5"));
    // The cached answer must not leave the view believing that it has finished for good: a new id
    // opens a real connection.
    ASSERT_NE(cached->connection(), nullptr);
    ASSERT_TRUE(done(cached.get()));
    EXPECT_FALSE(log.contains("Inconsistent connection state"));
}

// A decoding child that stands still: it could not run.
void standStill() {
    // pause() returns once a signal has been handled, so a single call would not be enough to
    // stand still.
    for (;;) pause();
}

// The reply is decoded through the one place for pictures from outside, for
// the box the view shows it in: a picture four times larger comes down to
// the view's pixels, one whose header says 8192 x 8192 is refused (logged,
// naming the use) and leaves the silhouette, and one whose decoder could
// not run leaves what was shown.
TEST_F(KTProfilePictureViewTest, TheReplyIsDecodedForTheBoxTheViewShowsItIn) {
    // The hook is a global setting and would stall later tests' decoding, so it is removed even if
    // an ASSERT ends this one early.
    struct Restore {
        ~Restore() { platform::OutsidePicture::setChildHook(nullptr); }
    } restore;
    struct Case {
        const char* profile;
        const char* id;
        double width;
        platform::Size shown;  // the picture's size, or the silhouette's
        const char* logged;    // nullptr: nothing about the picture
    };
    // On the iPad profile 60 is asked for, 240 sent and 60 kept; on retina 120 is asked for, 480
    // sent and 120 kept. The 200 x 200 of the last case is the silhouette, since the picture was
    // refused.
    const Case cases[] = {
        {"ipad", "large", 60, {60, 60}, nullptr},
        {"iphone-retina", "large", 60, {120, 120}, nullptr},
        {"ipad", "huge", 60, {200, 200}, "a profile picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.id);
        ui_test::ProfileScope scope(c.profile);
        // A fresh capture for each case, so a message from an earlier one cannot satisfy the
        // check.
        platform::LogCapture log;
        auto v = view(c.id, 0, c.width);
        // The limit handed to the decoder is in pixels, not points: 60 at a scale of 2 is 120.
        EXPECT_EQ(v->pictureUse().maxWidth, static_cast<int>(c.width * platform::Screen::mainScreen()->scale()));
        ASSERT_TRUE(done(v.get()));
        ASSERT_NE(v->imageView()->image(), nullptr);
        EXPECT_EQ(v->imageView()->image()->size(), c.shown);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
            EXPECT_TRUE(log.contains("8192 x 8192"));
        }
    }

    ui_test::ProfileScope scope("ipad");
    auto shown = view("7", 0, 60);
    ASSERT_TRUE(done(shown.get()));
    platform::Image* picture = shown->imageView()->image();
    platform::LogCapture quiet;
    // Set only after the first picture has been decoded, so that there is something on show to
    // keep.
    platform::OutsidePicture::setChildHook(standStill);
    shown->setProfileID(std::string("8"));
    ASSERT_TRUE(done(shown.get()));
    EXPECT_EQ(shown->imageView()->image(), picture) << "a decoder that could not run changes nothing";
    // With the hook gone the next id is decoded as usual, so one failed decoder does not stop the
    // view from showing later pictures.
    platform::OutsidePicture::setChildHook(nullptr);
    shown->setProfileID(std::string("9"));
    ASSERT_TRUE(done(shown.get()));
    EXPECT_NE(shown->imageView()->image(), picture);
}

}  // namespace

}  // namespace kt_profile_picture_view_test_cpp
