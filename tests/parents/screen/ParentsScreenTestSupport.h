// Shared by the parents screen, menu and carousel suites: the parents suites'
// set-up (ParentsSectionTestSupport.h); a main bundle with the menu, share,
// feedback and rate settings, the row and bar icons, the seam shadows and the
// privacy page; a back end on a loopback server (a promotion board of pictures and movies, served under /media/),
// or a port where nothing listens; the real analytics client storing its
// hits in its SQLite file; and the program's own window with the game's GL
// view (the shell's start-up program), over which the parents screen opens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "analytics/PAI.h"
#include "analytics/PAIBatchingDispatcher.h"
#include "analytics/PAIDataStore.h"
#include "app/shell/Shell.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"
#include "platform/widgets/ImageView.h"
#include "support/TestSupport.h"
#include "support/parents/ParentsSectionTestSupport.h"
#include "support/platform/TestClip.h"
#include "support/platform/UITestSupport.h"

namespace parents_screen_test {

inline constexpr const char* kAppID = "knotterbeast0001";

// A `w` x `h` PNG of one colour.
inline std::string pngBytes(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {r, g, b, a});
    auto image = platform::make<platform::Image>(
        [&](platform::Image& i) { return i.initWithRGBA(w, h, pixels, platform::ImageAlphaInfo::Last); });
    return platform::stringFromData(*image->pngData());
}

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A promotion of the board: a picture ("image") or a movie, with media for
// every device and orientation under /media/<id>-<key>.<png|mp4>.
struct Promotion {
    std::string id;
    std::string title;
    std::string mediaType = "image";
    std::string outlink = "http://127.0.0.1:9/promo";
};

// The back end: the promotion board (the promotions above, in order), an
// empty more-apps board, and the media, each request counted.
struct Backend {
    knot_test::LoopbackServer server;
    std::mutex mutex;
    std::vector<Promotion> promotions;
    std::vector<std::string> mediaRequests;
    std::string movie;  // the bytes served for every .mp4
    std::atomic<bool> failMedia{false};
    // Pictures served larger than the largest carousel page shows.
    std::atomic<bool> largePictures{false};
    // A slow back end: the board's reply waits for `release` (opened at the
    // latest when the back end goes; bounded by the tests' one long wait).
    std::atomic<bool> slowBoard{false};
    knot_test::Gate release;

    Backend() {
        server.http().Get("/api/1/PromotionBoard", [this](const httplib::Request&, httplib::Response& res) {
            if (slowBoard) (void)release.wait();
            res.set_content(promotionBoard(), "application/json");
        });
        server.http().Get("/api/1/MoreFunAppBoard", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results": []})", "application/json");
        });
        server.http().Get(R"(/media/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            {
                std::lock_guard lock(mutex);
                mediaRequests.push_back(name);
            }
            if (failMedia) {
                res.status = 404;
                return;
            }
            if (name.ends_with(".mp4")) {
                res.set_content(movie, "video/mp4");
                return;
            }
            // Each promotion its own colour: from the first letter of its id.
            const auto shade = static_cast<std::uint8_t>(name[0] * 37);
            if (largePictures) {
                res.set_content(pngBytes(2400, 1000, shade, 90, 160), "image/png");
                return;
            }
            res.set_content(pngBytes(64, 48, shade, static_cast<std::uint8_t>(255 - shade), 160), "image/png");
        });
        server.start();
    }

    // The server stops first: a held reply goes before the members it reads.
    ~Backend() {
        release.open();
        server.stop();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return mediaRequests;
    }
    std::string mediaURL(const Promotion& p, const std::string& key) const {
        return server.url("/media/" + p.id + "-" + key + (p.mediaType == "image" ? ".png" : ".mp4"));
    }
    std::string promotionBoard() {
        using platform::Value;
        std::lock_guard lock(mutex);
        Value::Array results;
        for (const Promotion& p : promotions) {
            Value promotion{Value::Dictionary{}};
            for (const auto& [key, text] :
                 std::vector<std::pair<std::string, std::string>>{{"objectId", p.id},
                                                                  {"updatedAt", "2014-03-01T10:00:00.000Z"},
                                                                  {"title", p.title},
                                                                  {"featured", "false"},
                                                                  {"startDate", "2000-01-01"},
                                                                  {"endDate", "2999-12-31"},
                                                                  {"mediaType", p.mediaType},
                                                                  {"outlink", p.outlink}})
                promotion.set(key, Value(text));
            promotion.set("active", Value(true));
            for (const char* key : {"iPadLandscapeH", "iPadPortraitH", "iPhoneLandscapeH", "iPhonePortraitH",
                                    "iPhoneLandscapeWH", "iPhonePortraitWH"}) {
                Value media{Value::Dictionary{}};
                media.set("url", Value(mediaURL(p, key)));
                promotion.set(key, media);
            }
            Value application{Value::Dictionary{}};
            application.set("__type", Value("Pointer"));
            application.set("className", Value("Application"));
            application.set("objectId", Value(kAppID));
            Value entry{Value::Dictionary{}};
            entry.set("objectId", Value("board-" + p.id));
            entry.set("application", application);
            entry.set("promotion", promotion);
            results.push_back(entry);
        }
        return *platform::jsonWrite(Value::Dictionary{{"results", results}});
    }
};

class ParentsScreenTest : public parents_section_test::ParentsSectionTest {
protected:
    void SetUp() override {
        ParentsSectionTest::SetUp();
        writeBundle(parents_section_test::refusedHost());  // the back end is down
    }
    void TearDown() override {
        shell.reset();
        ParentsSectionTest::TearDown();
    }

    // Display frames for `seconds`, each with a turn of the main run loop:
    // view animations, the player's clock and queued work move on.
    static void play(double seconds) {
        const double end = platform::Display::main().now() + seconds;
        while (platform::Display::main().now() < end - 1e-9) {
            platform::AutoreleasePool pool;
            platform::Window::layoutVisibleWindows();
            platform::Display::main().step();
            platform::RunLoop::main()->runOnce(0);
        }
    }
    // Frames until `done` holds (at most `seconds` of display time).
    static bool playUntil(const std::function<bool()>& done, double seconds = 10) {
        const double end = platform::Display::main().now() + seconds;
        while (!done()) {
            if (platform::Display::main().now() >= end) return false;
            play(1.0 / 60);
        }
        return true;
    }

    // Frames until `done` holds, at most `seconds` of the machine's clock:
    // for what waits on other processes (a movie's decoder), whose pace the
    // display's own time does not follow.
    static bool playUntilOrClock(const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            play(1.0 / 60);
        }
        return true;
    }

    // The bundle: Info.plist, strings, "Config" with the back end at
    // `host`, the "Assets" pictures and the privacy page.
    void writeBundle(const std::string& host, bool withMenu = true) {
        namespace fs = std::filesystem;
        std::ofstream(bundle.file("Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleName</key><string>Knotterbeast</string>"
            << "<key>CFBundleShortVersionString</key><string>1.4</string>"
            << "<key>UISupportedInterfaceOrientations</key><array>"
            << "<string>UIInterfaceOrientationLandscapeLeft</string>"
            << "<string>UIInterfaceOrientationLandscapeRight</string></array></dict></plist>\n";
        fs::create_directories(bundle.path() / "en.lproj");
        std::ofstream(bundle.path() / "en.lproj" / "Localizable.strings")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>Share with friends</key><string>Share with friends</string>"
            << "<key>Share email subject</key><string>A game for little ones</string>"
            << "<key>Share email body</key><string>Have a look at this game:</string>"
            << "<key>Information</key><string>Information</string></dict></plist>\n";
        const fs::path assets = bundle.path() / "Assets.bundle";
        fs::create_directories(assets);
        auto picture = [&](const char* name, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                           std::uint8_t a = 255) {
            std::ofstream(assets / name, std::ios::binary) << pngBytes(w, h, r, g, b, a);
        };
        picture("icon-menu-share.png", 36, 36, 255, 255, 255);
        picture("icon-menu-rate.png", 36, 36, 255, 255, 255);
        picture("icon-menu-feedback.png", 36, 36, 255, 255, 255);
        picture("icon-menu-info.png", 36, 36, 255, 255, 255);
        picture("icon-menu-moreapps.png", 36, 36, 255, 255, 255);
        picture("icon-back.png", 32, 32, 123, 121, 121);
        picture("icon-x.png", 32, 32, 123, 121, 121);
        picture("icon-app-information.png", 36, 36, 255, 255, 255);
        picture("icon-app-more.png", 36, 36, 255, 255, 255);
        picture("landscape-shadow-iphone.png", 13, 64, 0, 0, 0, 60);
        picture("portrait-shadow-iphone.png", 64, 13, 0, 0, 0, 60);
        fs::copy_file(knot_test::fixturesDir() / ".." / ".." / "assets" / "shared" / "privacy-policy.html",
                      bundle.path() / "privacy-policy.html", fs::copy_options::overwrite_existing);

        using platform::Value;
        auto row = [](const char* id, const char* title, const char* icon, const char* color) {
            return Value(Value::Dictionary{{"id", id}, {"title", title}, {"icon", icon}, {"icon-color", color}});
        };
        Value share = Value::Dictionary{
            {"Gift", Value::Dictionary{{"link", "http://127.0.0.1:9/gift/id100000001"}}},
            {"Email", Value::Dictionary{{"Subject", "Share email subject"},
                                        {"Body", "Share email body"},
                                        {"link", "http://127.0.0.1:9/app/id100000001"}}},
            {"Twitter", Value::Dictionary{{"Body", "Share post body"}, {"link", "http://127.0.0.1:9/app"}}},
            {"Kith", Value::Dictionary{{"Body", "Share post body"}, {"link", "http://127.0.0.1:9/app"}}}};
        config = Value::Dictionary{
            {"Server",
             Value::Dictionary{{"Scheme", "http"}, {"Host", host}, {"APIPath", "api/1"}, {"AppObjectID", kAppID}}},
            {"PAID", "PA-1-1"},
            {"Share", Value::Dictionary{{"iPad", share}, {"iPhone", share}}},
            {"Feedback", Value::Dictionary{{"To", Value::Array{"feedback@knotterbeast.example"}},
                                           {"Subject", "Knotterbeast feedback"}}},
            {"Rate", "http://127.0.0.1:9/app/id100000001?action=write-review"}};
        if (withMenu)
            config.set("Menu",
                       Value::Array{row("share", "Share with friends", "Assets.bundle/icon-menu-share.png", "F5A623"),
                                    row("rate", "Rate this app", "Assets.bundle/icon-menu-rate.png", "E94B5A"),
                                    row("feedback", "Send feedback", "Assets.bundle/icon-menu-feedback.png", "4A90E2"),
                                    row("info", "Information", "Assets.bundle/icon-menu-info.png", "EDDE41"),
                                    row("moreapps", "More Apps", "Assets.bundle/icon-menu-moreapps.png", "7ED321")});
        writeConfig();
    }
    void writeConfig() {
        ASSERT_TRUE(
            platform::writePropertyList(config, bundle.file("Config.plist"), platform::PropertyListFormat::XML));
        platform::Bundle::setMainBundlePath(bundle.str());
        platform::purgeNamedImages();
    }

    // The program's start-up in a window: the game's GL view under a root
    // controller turned to landscape, and the section registered.
    void launch() {
        shell = std::make_unique<Shell>();
        ASSERT_TRUE(shell->launch());
        PAI::sharedInstance()->setDispatchInterval(0);
    }
    platform::Window* window() const { return shell->window(); }
    platform::ViewController* root() const { return shell->window()->rootViewController(); }
    // Waits until the promotions list is final.
    static bool adsFinal() {
        return runMainUntil([] { return ZOLKParentsSectionLib::sharedInstance()->getAdsFinished(); });
    }

    // A tap on the middle of `view` (a point of its bounds).
    void tap(platform::View* view, std::optional<platform::Point> at = std::nullopt) {
        platform::Window* w = view->window();
        ASSERT_NE(w, nullptr);
        const platform::Point p = view->convertPointToView(at.value_or(view->bounds().center()), nullptr);
        w->beginTouch(7, p);
        w->endTouch(7, p);
    }

    // The events stored by the analytics client, as "category|label|value".
    static std::vector<std::string> storedEvents() {
        PAIBatchingDispatcher::waitForAnalyticsThread();
        auto hits = PAI::sharedInstance()->dispatcher()->dataStore()->fetchHitsWithLimit(0);
        std::vector<std::string> out;
        if (!hits) return out;
        auto text = [](const PAIParameters& p, const char* key) {
            auto it = p.find(key);
            return it == p.end() || !it->second.isString() ? std::string() : it->second.string();
        };
        for (const PAIStoredHit& hit : *hits)
            if (text(hit.parameters, "&t") == "event")
                out.push_back(text(hit.parameters, "&ec") + "|" + text(hit.parameters, "&el") + "|" +
                              text(hit.parameters, "&ev"));
        return out;
    }
    static std::vector<std::string> openedURLs() { return platform::Application::sharedApplication()->openedURLs(); }

    ui_test::FreshApplication app;
    knot_test::TempDir bundle;
    platform::Value config;
    std::unique_ptr<Shell> shell;
};

}  // namespace parents_screen_test
