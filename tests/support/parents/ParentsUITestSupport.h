// Shared by the lock bar and feature banner suites: the parents suites' set-up
// (ParentsSectionTestSupport.h), a main bundle with the string table and a "Config" whose back end is a loopback
// server, that server (a promotion board with one featured promotion, and
// banner pictures whose requests it counts), a tracker that records the
// events the bar sends, and display frames to play view animations.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "analytics/PAI.h"
#include "analytics/PAITracker.h"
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
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Image.h"
#include "support/TestSupport.h"
#include "support/parents/ParentsSectionTestSupport.h"
#include "support/platform/UITestSupport.h"

namespace parents_ui_test {

inline constexpr const char* kAppID = "knotterbeast0001";

// Keeps the events it is sent, in order, by category.
class RecordingTracker : public PAITracker {
public:
    void set(const std::string&, const std::optional<std::string>&) override {}
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    void send(const PAIParameters& hit) override {
        std::lock_guard lock(_mutex);
        const auto found = hit.find("&ec");
        _categories.push_back(found != hit.end() && found->second.isString() ? found->second.string() : "?");
    }
    std::string name() const override { return "recorder"; }
    std::vector<std::string> categories() const {
        std::lock_guard lock(_mutex);
        return _categories;
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _categories.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _categories;
};

// A solid `w` x `h` PNG of one colour.
inline std::string pngBytes(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
    auto image = platform::make<platform::Image>(
        [&](platform::Image& i) { return i.initWithRGBA(w, h, pixels, platform::ImageAlphaInfo::Last); });
    return platform::stringFromData(*image->pngData());
}

// A 2 x 2 PNG whose header declares `w` x `h` pixels (its checksum
// mended), as a hostile back end sends one: a few dozen bytes.
inline std::string pngDeclaring(std::uint32_t w, std::uint32_t h) {
    std::string png = pngBytes(2, 2, 90, 90, 90);
    auto putBig = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    putBig(16, w);
    putBig(20, h);
    putBig(29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data()) + 12, 17)));
    return png;
}

// The back end: one featured promotion whose banners are served under
// /media/, each request counted.
struct BannerServer {
    // Picture replies wait here while held (holdPictures).
    knot_test::Gate pictureGate;
    std::atomic<bool> holding{false};
    knot_test::LoopbackServer server;
    std::atomic<int> pictureRequests{0};
    std::atomic<bool> failPictures{false};
    // Every banner served at three times the largest banner's size.
    std::atomic<bool> largePictures{false};

    // The server stops before the members its handlers read go.
    ~BannerServer() {
        pictureGate.open();
        server.stop();
    }
    void holdPictures() { holding = true; }
    void releasePictures() { pictureGate.open(); }

    BannerServer() {
        server.http().Get("/api/1/PromotionBoard", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(promotionBoard(), "application/json");
        });
        server.http().Get("/api/1/MoreFunAppBoard", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results": []})", "application/json");
        });
        // Wide banners in a colour of each device's own.
        server.http().Get(R"(/media/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++pictureRequests;
            if (holding) pictureGate.wait();
            if (failPictures) {
                res.status = 404;
                return;
            }
            const std::string name = req.matches[1];
            if (largePictures)
                res.set_content(pngBytes(900, 336, 240, 120, 30), "image/png");
            else if (name.starts_with("retina"))
                res.set_content(pngBytes(300, 112, 240, 120, 30), "image/png");
            else if (name.starts_with("pad"))
                res.set_content(pngBytes(200, 75, 60, 190, 90), "image/png");
            else
                res.set_content(pngBytes(180, 68, 200, 60, 160), "image/png");
        });
        server.start();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string url(const std::string& path) const { return server.url(path); }
    // One board entry: a featured promotion of this application.
    platform::Value entry(const std::string& id) const {
        using platform::Value;
        return Value::Dictionary{
            {"objectId", "board-" + id},
            {"application",
             Value::Dictionary{{"__type", "Pointer"}, {"className", "Application"}, {"objectId", kAppID}}},
            {"promotion",
             Value::Dictionary{
                 {"objectId", id},
                 {"updatedAt", "2014-03-01T10:00:00.000Z"},
                 {"active", true},
                 {"featured", "true"},
                 {"startDate", "2000-01-01"},
                 {"endDate", "2999-12-31"},
                 {"featureStartDate", "2000-01-01"},
                 {"featureEndDate", "2999-12-31"},
                 {"mediaType", "image"},
                 {"iPadRetinaFeatureImage", Value::Dictionary{{"url", url("/media/retina-" + id + ".png")}}},
                 {"iPadFeatureImage", Value::Dictionary{{"url", url("/media/pad-" + id + ".png")}}},
                 {"iPhoneFeatureImage", Value::Dictionary{{"url", url("/media/phone-" + id + ".png")}}}}}};
    }
    std::string promotionBoard() const {
        platform::Value reply = platform::Value::Dictionary{{"results", platform::Value::Array{entry("promo1")}}};
        return *platform::jsonWrite(reply);
    }
};

class ParentsUITest : public parents_section_test::ParentsSectionTest {
protected:
    void SetUp() override {
        ParentsSectionTest::SetUp();
        writeBundle();
        tracker = platform::make<RecordingTracker>();
        PAI::sharedInstance()->setDefaultTracker(tracker.get());
    }

    // Display frames for `seconds`: they run the view animations.
    static void play(double seconds) {
        const double end = platform::Display::main().now() + seconds;
        while (platform::Display::main().now() < end - 1e-9) platform::Display::main().step();
    }
    void writeBundle() {
        std::ofstream(bundle.file("Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleName</key><string>Knotterbeast</string></dict></plist>\n";
        std::filesystem::create_directories(bundle.path() / "en.lproj");
        std::ofstream(bundle.path() / "en.lproj" / "Localizable.strings")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>For Parents</key><string>For Parents</string>"
            << "<key>Hold for Parents Section</key><string>Hold for Parents Section</string></dict></plist>\n";
        platform::Bundle::setMainBundlePath(bundle.str());
    }
    // Points the "Config" at `server` and registers the application.
    void registerWith(const BannerServer& server) {
        using platform::Value;
        Value config = Value::Dictionary{
            {"Server",
             Value::Dictionary{
                 {"Scheme", "http"}, {"Host", server.host()}, {"APIPath", "api/1"}, {"AppObjectID", kAppID}}},
            {"PAID", "PA-1-1"}};
        ASSERT_TRUE(
            platform::writePropertyList(config, bundle.file("Config.plist"), platform::PropertyListFormat::XML));
        platform::Bundle::setMainBundlePath(bundle.str());
        ZOLKParentsSectionLib::sharedInstance()->registerApplication();
        // Registration makes a tracker of its own; the recorder stays the default.
        PAI::sharedInstance()->setDefaultTracker(tracker.get());
    }

    ui_test::FreshApplication app;
    knot_test::TempDir bundle;
    platform::Ref<RecordingTracker> tracker;
};

}  // namespace parents_ui_test
