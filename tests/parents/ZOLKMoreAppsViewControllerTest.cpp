// The more-apps page and its tiles: the title bar and the grid per device,
// store tiles (artwork and name, the spinner until the artwork comes) and
// promotion tiles (the picture, kept in the media cache under a name the
// cache makes), taps that open the store or the outside link with their
// event, rotation that turns the grid, the page with the back end down and
// an empty cache, the base page's orientations and navigation, and pictures
// of the grid on the tablet and the phone. Kept pictures are decoded off the
// main thread into the tile that still shows their application. The back end
// is a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GateTestSupport.h"
#include "golden/Golden.h"
#include "netkit/NKImageRequestOperation.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKMoreAppsCell.h"
#include "parents/ZOLKMoreAppsViewController.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/OutsidePicture.h"

namespace zolk_more_apps_view_controller_test_cpp {

using platform::InterfaceOrientation;
using platform::Rect;
using platform::Ref;
using platform::Size;
using platform::Value;

namespace {

// A PNG of `side` points square: a frame of `edge` around `fill`, or a
// cross of `edge` on clear when `cross`.
std::string iconPNG(int side, std::array<std::uint8_t, 3> fill, std::array<std::uint8_t, 3> edge, bool cross = false) {
    std::vector<std::uint8_t> px;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bool onEdge = x < 3 || y < 3 || x >= side - 3 || y >= side - 3;
            const bool onCross = std::abs(x - y) < 3 || std::abs(x + y - (side - 1)) < 3;
            if (cross) {
                px.insert(px.end(), {edge[0], edge[1], edge[2], static_cast<std::uint8_t>(onCross ? 255 : 0)});
            } else {
                const auto& c = onEdge ? edge : fill;
                px.insert(px.end(), {c[0], c[1], c[2], 255});
            }
        }
    auto image = platform::make<platform::Image>(
        [&](platform::Image& i) { return i.initWithRGBA(side, side, px, platform::ImageAlphaInfo::Last); });
    return platform::stringFromData(*image->pngData());
}

// The back end: no promotions, the more-apps board of `apps`, the store
// lookup, and pictures under /media/ (counted; artwork can be made to fail).
struct AppsServer {
    knot_test::LoopbackServer server;
    std::atomic<int> mediaRequests{0};
    std::atomic<bool> failArtwork{false};
    // Promotion pictures (all but the artwork) answered with 404.
    std::atomic<bool> failPromotions{false};
    std::atomic<int> promotionRequests{0};
    // Pictures padded past the page's cap (still pictures: the padding
    // follows the PNG's end).
    std::atomic<bool> hugePictures{false};
    // Promotion pictures of this name declare 8192 x 8192 pixels.
    std::string vastPicture;
    // Promotion pictures served as these bytes, by name.
    std::map<std::string, std::string> served;
    std::vector<Value> apps;
    std::mutex namesMutex;
    std::map<std::string, int> byName;  // requests of each picture

    int requestsFor(const std::string& name) {
        std::lock_guard lock(namesMutex);
        return byName.contains(name) ? byName.at(name) : 0;
    }

    AppsServer() {
        server.http().Get("/api/1/PromotionBoard", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results": []})", "application/json");
        });
        server.http().Get("/api/1/MoreFunAppBoard", [this](const httplib::Request&, httplib::Response& res) {
            std::string entries;
            for (std::size_t i = 0; i < apps.size(); ++i) {
                if (i) entries += ",";
                entries += R"({"objectId": "mboard)" + std::to_string(i) +
                           R"(", "application": {"__type": "Pointer", "className": "Application", "objectId": ")" +
                           parents_ui_test::kAppID + R"("}, "morefunapp": )" + *platform::jsonWrite(apps[i]) + "}";
            }
            res.set_content(R"({"results": [)" + entries + "]}", "application/json");
        });
        server.http().Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.get_param_value("id");
            res.set_content(R"({"resultCount": 1, "results": [{"trackName": "App )" + id + R"(", "artworkUrl100": ")" +
                                url("/media/art-" + id + ".png") + R"("}]})",
                            "application/json");
        });
        server.http().Get(R"(/media/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++mediaRequests;
            const std::string name = req.matches[1];
            {
                std::lock_guard lock(namesMutex);
                ++byName[name];
            }
            if (!name.starts_with("art-")) ++promotionRequests;
            if (hugePictures) {
                std::string picture = name.starts_with("art-") ? iconPNG(100, {90, 120, 200}, {40, 40, 40})
                                                               : parents_ui_test::pngBytes(320, 160, 240, 170, 60);
                picture.resize(ZOLKMoreAppsViewController::kMaxPictureBytes + 1024 * 1024, '\0');
                res.set_content(picture, "image/png");
                return;
            }
            if (name.starts_with("art-")) {
                if (failArtwork) {
                    res.status = 404;
                    return;
                }
                // A colour per store id: "art-1002.png" by its last digit.
                const int digit = name.size() > 4 ? name[name.size() - 5] - '0' : 0;
                const auto shade = static_cast<std::uint8_t>(40 + 35 * (digit % 6));
                res.set_content(iconPNG(100, {shade, 120, static_cast<std::uint8_t>(230 - shade)}, {40, 40, 40}),
                                "image/png");
            } else if (failPromotions) {
                res.status = 404;
            } else if (served.contains(name)) {
                res.set_content(served.at(name), "image/png");
            } else if (name == vastPicture) {
                res.set_content(parents_ui_test::pngDeclaring(8192, 8192), "image/png");
            } else {
                res.set_content(parents_ui_test::pngBytes(320, 160, 240, 170, 60), "image/png");
            }
        });
        server.start();
    }
    // The server stops before the members its handlers read go.
    ~AppsServer() { server.stop(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string url(const std::string& path) const { return server.url(path); }

    Value storeApp(const std::string& id, const std::string& name, const std::string& storeID) const {
        return Value::Dictionary{{"objectId", id},
                                 {"updatedAt", "2014-02-01T00:00:00.000Z"},
                                 {"active", true},
                                 {"name", name},
                                 {"ioas", "true"},
                                 {"platForm", "universal"},
                                 {"appStoreLink", "http://127.0.0.1/app/" + name + "/id" + storeID + "?mt=8"}};
    }
    Value promotion(const std::string& id, const std::string& name, const std::string& picture) const {
        return Value::Dictionary{{"objectId", id},
                                 {"updatedAt", "2014-02-01T00:00:00.000Z"},
                                 {"active", true},
                                 {"name", name},
                                 {"ioas", "false"},
                                 {"platForm", "universal"},
                                 {"outlink", "http://127.0.0.1/outside/" + name},
                                 {"shortcut", Value::Dictionary{{"url", url("/media/" + picture)}}}};
    }
};

class ZOLKMoreAppsViewControllerTest : public parents_ui_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        writeAssets();
    }
    void TearDown() override {
        if (root && root->presentedViewController()) root->dismissViewControllerAnimated(false);
        page = nullptr;
        ScreenTest::TearDown();
    }
    void writeAssets() {
        std::filesystem::create_directories(bundle.path() / "Assets.bundle");
        std::ofstream(bundle.path() / "Assets.bundle" / "icon-app-more.png", std::ios::binary)
            << iconPNG(36, {255, 255, 255}, {255, 255, 255});
        std::ofstream(bundle.path() / "Assets.bundle" / "icon-x.png", std::ios::binary)
            << iconPNG(32, {0, 0, 0}, {146, 146, 146}, true);
    }
    // Registers against `host` (a server, or a port where nothing listens)
    // and waits for the more-apps list to be final.
    void registerAt(const std::string& host) {
        Value config = Value::Dictionary{
            {"Server",
             Value::Dictionary{
                 {"Scheme", "http"}, {"Host", host}, {"APIPath", "api/1"}, {"AppObjectID", parents_ui_test::kAppID}}},
            {"PAID", "PA-1-1"},
            {"StoreLookup", "http://" + host + "/lookup"}};
        ASSERT_TRUE(
            platform::writePropertyList(config, bundle.file("Config.plist"), platform::PropertyListFormat::XML));
        platform::Bundle::setMainBundlePath(bundle.str());
        ZOLKParentsSectionLib::sharedInstance()->registerApplication();
        PAI::sharedInstance()->setDefaultTracker(tracker.get());
        ASSERT_TRUE(runMainUntil([] { return ZOLKParentsSectionLib::sharedInstance()->getMoreAppsFinished(); }));
        // The records' own downloads (pictures, store lookups) settle first.
        ASSERT_TRUE(runMainUntil([] {
            for (const auto& app : *ZOLKParentsSectionLib::sharedInstance()->moreAppList())
                if (app->isOnAppStore() && !app->artwork100URL()) return false;
            return true;
        }));
        ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
        runMainUntil([] { return false; }, 0.05);
    }
    // The page presented over the root controller, its slide finished.
    void openPage() {
        page = platform::make<ZOLKMoreAppsViewController>();
        root->presentViewController(page.get(), true);
        play(platform::ViewController::kModalTransitionDuration + 0.02);
        window->layoutIfNeeded();
    }
    std::vector<ZOLKMoreAppsCell*> tiles() const {
        std::vector<ZOLKMoreAppsCell*> out;
        for (int i = 0; i < static_cast<int>(page->moreAppList().size()); ++i)
            if (auto* cell = dynamic_cast<ZOLKMoreAppsCell*>(page->collectView()->cellForItem({0, i})))
                out.push_back(cell);
        return out;
    }
    // Every tile shown has its picture or artwork.
    bool tilesLoaded() const {
        for (ZOLKMoreAppsCell* cell : tiles())
            if (!cell->icon()->image() && !cell->bgView()->image()) return false;
        return true;
    }
    int count(const std::string& category) const {
        const auto all = tracker->categories();
        return static_cast<int>(std::count(all.begin(), all.end(), category));
    }
    void fillServer() {
        server.apps = {server.storeApp("s1", "Zebra", "1001"),     server.promotion("p1", "Apple", "apple.jpg"),
                       server.storeApp("s2", "Hippo", "1002"),     server.storeApp("s3", "Llama", "1003"),
                       server.promotion("p2", "Pear", "pear.jpg"), server.storeApp("s4", "Otter", "1004"),
                       server.storeApp("s5", "Yak", "1005"),       server.storeApp("s6", "Newt", "1006")};
    }

    AppsServer server;
    Ref<ZOLKMoreAppsViewController> page;
};

TEST_F(ZOLKMoreAppsViewControllerTest, ItemSizes) {
    // Two across the fixed direction with a 1-point gap, three and a half
    // along the scrolling one.
    EXPECT_EQ(ZOLKMoreAppsViewController::itemSize({320, 435}, InterfaceOrientation::Portrait),
              (Size{159.5, 435 / 3.5}));
    EXPECT_EQ(ZOLKMoreAppsViewController::itemSize({480, 320}, InterfaceOrientation::LandscapeLeft),
              (Size{480 / 3.5, 159.5}));
    EXPECT_EQ(ZOLKMoreAppsViewController::itemSize({1024, 688}, InterfaceOrientation::LandscapeRight),
              (Size{1024 / 3.5, 343.5}));
}

TEST_F(ZOLKMoreAppsViewControllerTest, AFreshTileShowsATurningSpinnerInItsMiddle) {
    for (const char* profile : {"ipad", "iphone"}) {
        ui_test::ProfileScope scope(profile);
        auto tile = platform::make<ZOLKMoreAppsCell>([](ZOLKMoreAppsCell& c) {
            return c.initWithFrame({{0, 0}, {160, 120}});
        });
        EXPECT_TRUE(tile->indicator()->isAnimating());
        EXPECT_EQ(tile->indicator()->center(), (platform::Point{80, 60}));
        EXPECT_EQ(tile->backgroundColor(), (platform::Color{1, 1, 1, 1}));
        EXPECT_EQ(tile->icon()->style().cornerRadius, 15);
        EXPECT_EQ(tile->nameLab()->numberOfLines(), 2);
        EXPECT_EQ(tile->nameLab()->font()->pointSize(), std::string(profile) == "ipad" ? 26 : 12);
        EXPECT_EQ(tile->icon()->image(), nullptr);
        EXPECT_EQ(tile->bgView()->image(), nullptr);
        EXPECT_EQ(tile->subviews().back().get(), tile->indicator());
        tile->setFrame({{0, 0}, {200, 100}});
        tile->layoutIfNeeded();
        EXPECT_EQ(tile->bgView()->frame(), (Rect{{0, 0}, {200, 100}}));
        EXPECT_EQ(tile->indicator()->center(), (platform::Point{100, 50}));
    }
}

TEST_F(ZOLKMoreAppsViewControllerTest, TheGridPerDeviceWithStoreAndPromotionTiles) {
    fillServer();
    struct Case {
        const char* profile;
        InterfaceOrientation orientation;
        double bar;
        Rect close;
        platform::ScrollDirection direction;
        Size item;
    } cases[] = {
        {"ipad",
         InterfaceOrientation::LandscapeRight,
         80,
         {{894, 0}, {130, 80}},
         platform::ScrollDirection::Horizontal,
         {1024 / 3.5, (688 - 1) / 2.0}},
        {"iphone-retina",
         InterfaceOrientation::Portrait,
         45,
         {{275, 0}, {45, 45}},
         platform::ScrollDirection::Vertical,
         {159.5, 435 / 3.5}},
    };
    registerAt(server.host());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ui_test::ProfileScope profile(c.profile);
        tracker->clear();
        showScreen(c.orientation);
        openPage();
        EXPECT_EQ(tracker->categories(), (std::vector<std::string>{"Taps See More Apps"}));
        EXPECT_EQ(page->topViewHeight(), c.bar);
        EXPECT_EQ(page->topView()->frame(), (Rect{{0, 0}, {window->bounds().width(), c.bar}}));
        EXPECT_EQ(page->closeButton()->frame(), c.close);
        EXPECT_EQ(page->titleLabel()->text(), "More Apps");
        EXPECT_EQ(static_cast<platform::View*>(page->collectView())->frame(),
                  (Rect{{0, c.bar}, {window->bounds().width(), window->bounds().height() - c.bar}}));
        EXPECT_EQ(page->collectView()->layout().scrollDirection, c.direction);
        EXPECT_EQ(page->collectView()->layout().itemSize, c.item);
        // The library's order: store apps first, then by name.
        std::vector<std::string> ids;
        for (const auto& app : page->moreAppList()) ids.push_back(app->objectId().value_or("?"));
        // Hippo, Llama, Newt, Otter, Yak, Zebra; Apple, Pear.
        EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s3", "s6", "s4", "s5", "s1", "p1", "p2"}));
        ASSERT_TRUE(runMainUntil([&] { return tilesLoaded(); }));
        for (ZOLKMoreAppsCell* tile : tiles()) {
            const bool store = tile->icon()->image() != nullptr;
            EXPECT_FALSE(tile->indicator()->isAnimating());
            EXPECT_EQ(tile->nameLab()->text().empty(), !store);
            EXPECT_EQ(tile->bgView()->image() != nullptr, !store);
        }
        root->dismissViewControllerAnimated(false);
        window->setHidden(true);
    }
}

TEST_F(ZOLKMoreAppsViewControllerTest, AFailedArtworkLeavesTheSpinnerTurningAndTheName) {
    server.apps = {server.storeApp("s1", "Zebra", "1001")};
    server.failArtwork = true;
    registerAt(server.host());
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    ZOLKMoreAppsCell* tile = tiles().at(0);
    ASSERT_TRUE(runMainUntil([&] { return !NKImageViewLoader::imageRequestOperation(tile->icon()); }));
    EXPECT_TRUE(tile->indicator()->isAnimating());
    EXPECT_EQ(tile->icon()->image(), nullptr);
    EXPECT_EQ(tile->nameLab()->text(), "App 1001");
}

// A tile's picture larger than the page's cap is not taken: the download
// fails with a log line naming it, the store tile keeps its spinner and the
// promotion tile stays empty, and nothing is kept for the next opening.
TEST_F(ZOLKMoreAppsViewControllerTest, APictureLargerThanTheCapIsNotTaken) {
    server.apps = {server.storeApp("s1", "Zebra", "1001"), server.promotion("p1", "Apple", "apple.jpg")};
    registerAt(server.host());
    const std::filesystem::path folder = GlobalFunctions::cachePath();
    std::filesystem::remove_all(folder);  // what the records kept: the page fetches its own
    std::filesystem::create_directories(folder);
    server.hugePictures = true;
    platform::LogCapture log;
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    const std::vector<ZOLKMoreAppsCell*> shown = tiles();
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_TRUE(runMainUntil([&] {
        return !NKImageViewLoader::imageRequestOperation(shown[0]->icon()) &&
               !NKImageViewLoader::imageRequestOperation(shown[1]->bgView());
    }));
    EXPECT_EQ(shown[0]->icon()->image(), nullptr);
    EXPECT_TRUE(shown[0]->indicator()->isAnimating());
    EXPECT_EQ(shown[1]->bgView()->image(), nullptr);
    for (const char* picture : {"/media/art-1001.png", "/media/apple.jpg"})
        EXPECT_TRUE(log.contains("ZOLK: the reply from " + server.url(picture) + " is larger than"))
            << picture << ": " << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A tile's picture that the records' own download refused (its header
// declares 8192 x 8192 pixels, far more than a tile shows) is asked for
// once, by that download: no opening of the page asks for it again, and its
// tile stays empty, its spinner stopped. The other tile's picture is read
// from the cache.
TEST_F(ZOLKMoreAppsViewControllerTest, ARefusedPictureIsNotAskedForAgain) {
    server.vastPicture = "vast.png";
    server.apps = {server.promotion("p1", "Apple", "vast.png"), server.promotion("p2", "Pear", "pear.png")};
    registerAt(server.host());
    EXPECT_EQ(server.promotionRequests, 2);
    EXPECT_TRUE(ZOLKBoardRecord::isRefusedMedia(server.url("/media/vast.png")));
    showScreen(InterfaceOrientation::LandscapeRight);
    for (int opening : {1, 2}) {
        SCOPED_TRACE(opening);
        openPage();
        const std::vector<ZOLKMoreAppsCell*> shown = tiles();
        ASSERT_EQ(shown.size(), 2u);
        ASSERT_TRUE(runMainUntil([&] { return shown[1]->bgView()->image() != nullptr; }));
        EXPECT_EQ(NKImageViewLoader::imageRequestOperation(shown[0]->bgView()), nullptr);
        EXPECT_EQ(shown[0]->bgView()->image(), nullptr);
        EXPECT_FALSE(shown[0]->indicator()->isAnimating());
        root->dismissViewControllerAnimated(false);
    }
    EXPECT_EQ(server.promotionRequests, 2);
}

TEST_F(ZOLKMoreAppsViewControllerTest, ATapOpensTheStoreOrTheOutsideLink) {
    server.apps = {server.storeApp("s1", "Zebra", "1001"), server.promotion("p1", "Apple", "apple.jpg")};
    registerAt(server.host());
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    tracker->clear();
    for (int i : {0, 1}) {
        const Rect f = page->collectView()->frameForItem({0, i});
        const platform::Point p = page->collectView()->convertPointToView(f.center(), nullptr);
        window->beginTouch(1, p);
        window->endTouch(1, p);
    }
    EXPECT_EQ(platform::Application::sharedApplication()->openedURLs(),
              (std::vector<std::string>{"http://127.0.0.1/app/Zebra/id1001?mt=8", "http://127.0.0.1/outside/Apple"}));
    EXPECT_EQ(count("App icon tapped"), 2);
    EXPECT_EQ(page->presentingViewController(), root.get()) << "the page stays open";
}

TEST_F(ZOLKMoreAppsViewControllerTest, PromotionPicturesAreKeptInsideTheCacheFolder) {
    // Picture names from the server: a plain one shared by two promotions,
    // and one that would climb out of the cache folder if taken as it is.
    server.apps = {server.promotion("p1", "Apple", "shared.jpg"), server.promotion("p2", "Pear", "shared.jpg"),
                   server.promotion("p3", "Plum", "..%2F..%2Fplum.jpg")};
    registerAt(server.host());
    const std::filesystem::path folder = GlobalFunctions::cachePath();
    std::filesystem::remove_all(folder);  // what the records kept: the page keeps its own
    std::filesystem::create_directories(folder);
    const int before = server.mediaRequests;
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    ASSERT_TRUE(runMainUntil([&] { return tilesLoaded(); }));
    EXPECT_GE(server.mediaRequests - before, 3);
    ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(folder / "shared.jpg"); }));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) kept.push_back(entry.path().filename());
    ASSERT_TRUE(runMainUntil([&] {
        kept.clear();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) kept.push_back(entry.path().filename());
        return kept.size() == 2;
    }));
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "plum.jpg"));
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path().parent_path() / "plum.jpg"));

    // The next opening reads the kept pictures and asks for nothing.
    root->dismissViewControllerAnimated(false);
    const int after = server.mediaRequests;
    openPage();
    ASSERT_TRUE(runMainUntil([&] { return tilesLoaded(); }));
    for (ZOLKMoreAppsCell* tile : tiles()) {
        EXPECT_NE(tile->bgView()->image(), nullptr);
        EXPECT_FALSE(tile->indicator()->isAnimating());
    }
    EXPECT_EQ(server.mediaRequests, after);
}

// Kept pictures are decoded off the main thread and land only in the tile
// that still waits for them. The grid reloaded twice before the decodes
// land hands the store tile a promotion and back: the promotion's picture
// decoded meanwhile is not shown on the store tile, and each promotion's
// tile gets its own picture (told apart by width).
TEST_F(ZOLKMoreAppsViewControllerTest, KeptPicturesLandInTheTileThatStillShowsTheirApplication) {
    server.apps = {server.storeApp("s1", "Zebra", "1001"), server.promotion("p1", "Apple", "apple.png"),
                   server.promotion("p2", "Pear", "pear.png")};
    registerAt(server.host());
    const std::filesystem::path folder = GlobalFunctions::cachePath();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(*GlobalFunctions::cacheFilePathForURL(server.url("/media/apple.png")), std::ios::binary)
        << parents_ui_test::pngBytes(320, 160, 240, 170, 60);
    std::ofstream(*GlobalFunctions::cacheFilePathForURL(server.url("/media/pear.png")), std::ios::binary)
        << parents_ui_test::pngBytes(200, 100, 60, 190, 90);
    const int before = server.promotionRequests;
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    const std::vector<ZOLKMoreAppsCell*> first = tiles();
    ASSERT_EQ(first.size(), 3u);

    // Nothing runs on the main queue between the reloads.
    page->collectView()->reloadData();
    ASSERT_EQ(tiles(), (std::vector<ZOLKMoreAppsCell*>{first[2], first[1], first[0]}))
        << "the store tile shows a promotion now";
    EXPECT_EQ(first[0]->bgView()->image(), nullptr);
    page->collectView()->reloadData();
    ASSERT_EQ(tiles(), first);
    for (ZOLKMoreAppsCell* tile : first) EXPECT_EQ(tile->bgView()->image(), nullptr);

    // The decodes land in the order they were asked for: when the last one
    // is shown, the earlier ones have come too.
    ASSERT_TRUE(runMainUntil([&] { return first[1]->bgView()->image() && first[2]->bgView()->image(); }));
    ASSERT_TRUE(runMainUntil([&] { return first[0]->icon()->image() != nullptr; }));
    EXPECT_EQ(first[0]->bgView()->image(), nullptr);
    EXPECT_EQ(first[1]->bgView()->image()->width(), 320);
    EXPECT_EQ(first[2]->bgView()->image()->width(), 200);
    for (ZOLKMoreAppsCell* tile : first) EXPECT_FALSE(tile->indicator()->isAnimating());
    // The promotions' pictures came from the cache.
    EXPECT_EQ(server.promotionRequests, before);
}

// A kept picture that cannot be decoded (a PNG header over bytes that are
// no picture) is read off the main thread, leaves the cache and is asked for
// again; with that failing too, the tile keeps its placeholder: no picture,
// the spinner turning.
TEST_F(ZOLKMoreAppsViewControllerTest, AKeptPictureThatCannotBeDecodedLeavesThePlaceholder) {
    server.apps = {server.promotion("p1", "Apple", "apple.png")};
    registerAt(server.host());
    const std::filesystem::path folder = GlobalFunctions::cachePath();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string kept = *GlobalFunctions::cacheFilePathForURL(server.url("/media/apple.png"));
    // The signature and the header chunk, then no image data.
    std::ofstream(kept, std::ios::binary)
        << parents_ui_test::pngBytes(320, 160, 240, 170, 60).substr(0, 33) << std::string(64, 'x');
    server.failPromotions = true;
    const int before = server.mediaRequests;
    std::mutex mutex;
    std::vector<bool> decodedOnMain;  // per refusal of a tile's picture
    bool refetchLogged = false;
    platform::LogSink previous = platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.starts_with("Image: a picture for " + ZOLKMoreAppsViewController::tileUse().name))
            decodedOnMain.push_back(platform::Thread::isMainThread());
        if (line.find("cannot read " + kept + "; fetched again") != std::string::npos) refetchLogged = true;
    });
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    ZOLKMoreAppsCell* tile = tiles().at(0);
    const bool settled = runMainUntil(
        [&] { return server.mediaRequests > before && !NKImageViewLoader::imageRequestOperation(tile->bgView()); });
    platform::setLogSink(previous);
    ASSERT_TRUE(settled);
    std::lock_guard lock(mutex);
    // A tile filled more than once while opening reads the file each time.
    EXPECT_FALSE(decodedOnMain.empty());
    EXPECT_EQ(std::count(decodedOnMain.begin(), decodedOnMain.end(), true), 0);
    EXPECT_TRUE(refetchLogged);
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(tile->bgView()->image(), nullptr);
    EXPECT_TRUE(tile->indicator()->isAnimating());
    EXPECT_EQ(server.mediaRequests - before, 1);
}

// A decoder that cannot run says nothing of a tile's picture: the kept one
// stays in the cache as it was and is not fetched again, the one the page
// fetches is not refused, and each (a store tile's artwork too) is asked
// for again after a wait. Once decoders run, every tile shows its picture,
// the kept one without a request.
TEST_F(ZOLKMoreAppsViewControllerTest, ADecoderThatCannotRunRefusesNoTilesPicture) {
    server.apps = {server.promotion("p1", "Apple", "apple.png"), server.promotion("p2", "Pear", "pear.png"),
                   server.storeApp("s1", "Zebra", "1001")};
    registerAt(server.host());
    const std::string appleURL = server.url("/media/apple.png"), pearURL = server.url("/media/pear.png");
    const std::string apple = *GlobalFunctions::cacheFilePathForURL(appleURL);
    const std::string pearFile = *GlobalFunctions::cacheFilePathForURL(pearURL);
    // Both kept once their downloads have ended; the pear's is taken away.
    ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(apple) && std::filesystem::exists(pearFile); }));
    ASSERT_TRUE(std::filesystem::remove(pearFile));
    const std::optional<platform::Data> appleBytes = platform::readFile(apple);
    const int pear = server.requestsFor("pear.png"), artwork = server.requestsFor("art-1001.png");
    const int applePictures = server.requestsFor("apple.png");

    platform::LogCapture log;
    platform::OutsidePicture::setChildHook(parents_section_test::helperStandsStill);
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    ASSERT_EQ(tiles().size(), 3u);
    // Each asked once, and again after a wait.
    const bool triedAgain = runMainUntil([&] {
        return parents_section_test::linesWith(log, "decoder could not run") >= 2 &&
               server.requestsFor("pear.png") - pear >= 2 && server.requestsFor("art-1001.png") - artwork >= 2;
    });
    platform::OutsidePicture::setChildHook(nullptr);
    ASSERT_TRUE(triedAgain);
    EXPECT_EQ(platform::readFile(apple), appleBytes) << "the kept picture stays as it was";
    EXPECT_FALSE(ZOLKBoardRecord::isRefusedMedia(appleURL));
    EXPECT_FALSE(ZOLKBoardRecord::isRefusedMedia(pearURL));

    ASSERT_TRUE(runMainUntil([&] { return tilesLoaded(); })) << "without opening the page again";
    for (ZOLKMoreAppsCell* tile : tiles()) EXPECT_FALSE(tile->indicator()->isAnimating());
    EXPECT_EQ(server.requestsFor("apple.png"), applePictures) << "the kept picture is not fetched";
    EXPECT_EQ(platform::readFile(apple), appleBytes);
    ASSERT_TRUE(runMainUntil([&] { return std::filesystem::exists(*GlobalFunctions::cacheFilePathForURL(pearURL)); }))
        << "the fetched picture kept once shown";
}

// A tile's picture is shown at most as large as a tile shows it (a larger
// one scaled down while it is decoded), and kept byte for byte as the
// server sent it, whatever its name says: nothing is encoded again to keep
// it.
TEST_F(ZOLKMoreAppsViewControllerTest, ATilesPictureIsShownAtMostAtATilesSizeAndKeptAsItCame) {
    const std::string small = parents_ui_test::pngBytes(320, 160, 240, 170, 60);
    const std::string wide = parents_ui_test::pngBytes(1600, 400, 30, 140, 220);
    server.served = {{"apple.png", small}, {"wide.JPG", wide}};
    server.apps = {server.promotion("p1", "Apple", "apple.png"), server.promotion("p2", "Pear", "wide.JPG")};
    registerAt(server.host());
    const std::filesystem::path folder = GlobalFunctions::cachePath();
    std::filesystem::remove_all(folder);  // what the records kept: the page keeps its own
    std::filesystem::create_directories(folder);
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    const std::vector<ZOLKMoreAppsCell*> shown = tiles();
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_TRUE(runMainUntil([&] { return tilesLoaded(); }));
    const platform::Image* apple = shown[0]->bgView()->image();
    const platform::Image* pear = shown[1]->bgView()->image();
    EXPECT_EQ(std::make_pair(apple->width(), apple->height()), std::make_pair(320, 160));
    const std::pair<int, int> fitted = ZOLKMoreAppsViewController::tileUse().fit(1600, 400);
    ASSERT_LT(fitted.first, 1600);
    EXPECT_EQ(std::make_pair(pear->width(), pear->height()), fitted);
    auto kept = [&](const char* name) {
        const std::optional<platform::Data> bytes = platform::readFile((folder / name).string());
        return bytes ? platform::stringFromData(*bytes) : std::string();
    };
    ASSERT_TRUE(runMainUntil([&] { return kept("apple.png") == small && kept("wide.JPG") == wide; }));
}

TEST_F(ZOLKMoreAppsViewControllerTest, RotatingTurnsTheGrid) {
    fillServer();
    registerAt(server.host());
    showScreen(InterfaceOrientation::Portrait);
    openPage();
    EXPECT_EQ(page->collectView()->layout().scrollDirection, platform::ScrollDirection::Vertical);
    root->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft);
    EXPECT_EQ(page->collectView()->layout().scrollDirection, platform::ScrollDirection::Horizontal);
    // The window takes the landscape shape; the next layout sizes the tiles.
    window->setFrame({{0, 0}, {1024, 768}});
    page->view()->setFrame(window->bounds());
    window->layoutIfNeeded();
    EXPECT_EQ(page->collectView()->layout().itemSize, (Size{1024 / 3.5, (688 - 1) / 2.0}));
    EXPECT_EQ(page->collectView()->frameForItem({0, 1}).origin, (platform::Point{0, 344.5}));
    EXPECT_EQ(page->collectView()->frameForItem({0, 2}).origin.x, 1024 / 3.5 + 1);
}

TEST_F(ZOLKMoreAppsViewControllerTest, WithTheBackEndDownAndAnEmptyCacheThePageOpensAndCloses) {
    // A loopback port where nothing listens.
    std::string dead;
    {
        knot_test::LoopbackServer probe;
        probe.start();
        dead = "127.0.0.1:" + std::to_string(probe.port());
        probe.stop();
    }
    registerAt(dead);
    EXPECT_TRUE(ZOLKParentsSectionLib::sharedInstance()->moreAppList()->empty());
    showScreen(InterfaceOrientation::LandscapeRight);
    openPage();
    EXPECT_EQ(page->view()->window(), window.get());
    EXPECT_EQ(page->collectView()->visibleCellCount(), 0u);
    EXPECT_TRUE(page->moreAppList().empty());
    const platform::Point close =
        page->closeButton()->convertPointToView(page->closeButton()->bounds().center(), nullptr);
    window->beginTouch(1, close);
    window->endTouch(1, close);
    play(platform::ViewController::kModalTransitionDuration + 0.02);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(page->view()->window(), nullptr);
}

TEST_F(ZOLKMoreAppsViewControllerTest, TheBasePageOrientationsAndNavigation) {
    // Orientations from the information list.
    std::ofstream(bundle.file("Info.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>UISupportedInterfaceOrientations</key><array>"
        << "<string>UIInterfaceOrientationLandscapeLeft</string><string>UIInterfaceOrientationLandscapeRight</string>"
        << "<string>Sideways</string></array></dict></plist>\n";
    platform::Bundle::setMainBundlePath(bundle.str());
    page = platform::make<ZOLKMoreAppsViewController>();
    EXPECT_EQ(page->supportedInterfaceOrientations(), 24u);
    EXPECT_TRUE(page->shouldAutorotate());
    std::ofstream(bundle.file("Info.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict></dict></plist>\n";
    platform::Bundle::setMainBundlePath(bundle.str());
    EXPECT_EQ(page->supportedInterfaceOrientations(), 0u);

    // On a navigation stack the page is pushed and popped.
    showScreen(InterfaceOrientation::Portrait);
    auto nav = platform::make<platform::NavigationController>();
    auto first = platform::make<ZOLKMoreAppsViewController>();
    nav->pushViewController(first.get(), {});
    root->presentViewController(nav.get(), false);
    window->layoutIfNeeded();
    EXPECT_TRUE(first->isPresentByNavigationController());
    EXPECT_TRUE(nav->navigationBar()->isHidden());
    EXPECT_EQ(first->view()->backgroundColor(), (platform::Color{1, 1, 1, 1}));
    first->loadNextViewController(page.get(), false);
    EXPECT_EQ(nav->topViewController(), page.get());
    EXPECT_EQ(page->activeViewController(), page.get());
    page->backAction(nullptr);
    play(platform::NavigationController::kTransitionDuration + 0.02);
    EXPECT_EQ(nav->topViewController(), first.get());
    root->dismissViewControllerAnimated(false);

    // Outside a stack it is presented and dismissed.
    auto other = platform::make<ZOLKMoreAppsViewController>();
    root->presentViewController(other.get(), false);
    EXPECT_FALSE(other->isPresentByNavigationController());
    EXPECT_EQ(other->activeViewController(), root.get());
    other->loadNextViewController(page.get(), false);
    EXPECT_EQ(other->presentedViewController(), page.get());
    page->unloadCurrentViewControllerAnimated(false);
    EXPECT_EQ(other->presentedViewController(), nullptr);
}

TEST_F(ZOLKMoreAppsViewControllerTest, Pictures) {
    fillServer();
    registerAt(server.host());
    for (auto [profile, orientation] : {std::pair{"ipad", InterfaceOrientation::LandscapeRight},
                                        std::pair{"iphone-retina", InterfaceOrientation::Portrait}}) {
        SCOPED_TRACE(profile);
        ui_test::ProfileScope scope(profile);
        showScreen(orientation);
        openPage();
        ASSERT_TRUE(runMainUntil([&] { return tilesLoaded(); }));
        play(0.1);
        platform::Compositor compositor;
        EXPECT_TRUE(
            knot_test::matchesGolden(compositor.compose(window.get()), std::string("more_apps_grid_") + profile));
        root->dismissViewControllerAnimated(false);
        window->setHidden(true);
    }
}

}  // namespace

}  // namespace zolk_more_apps_view_controller_test_cpp
