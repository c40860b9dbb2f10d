// The parents section's test set-up: a fresh sandbox home, a main bundle
// whose "Config" points at a back end on 127.0.0.1, the back end itself
// (answering the board, company and application queries and the store lookup
// from the fixtures in tests/fixtures/parents, and serving media), and the
// shared objects of the section started afresh for each "run".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "LoopbackServer.h"
#include "analytics/PAI.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Device.h"
#include "platform/ui/Image.h"
#include "support/TestSupport.h"
#include "support/parents/ParentsSectionTestSupport.h"

namespace parents_test {

inline constexpr const char* kAppID = "knotterbeast0001";

// How the back end answers the board queries.
// The hostile ones: Hang answers only when released (or when the back end goes);
// Trickle sends the start of the list two bytes at a time, a quarter of a
// second apart, for at most a few seconds; Oversized sends a body larger
// than the client reads; UnreadableEntries is a "results" array of entries
// that make no record.
enum class Reply {
    Lists,
    NotJSON,
    ServerError,
    Hang,
    NoResults,
    ResultsNotArray,
    EmptyResults,
    Trickle,
    Oversized,
    UnreadableEntries
};

inline std::string fixture(const std::string& name) {
    std::ifstream in(knot_test::fixturesDir() / "parents" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

inline std::string pngBytes(int side, std::uint8_t shade) {
    auto image = platform::make<platform::Image>([&](platform::Image& i) {
        return i.initWithRGBA(side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side * side * 4), shade),
                              platform::ImageAlphaInfo::Last);
    });
    return platform::stringFromData(*image->pngData());
}

struct Backend {
    knot_test::LoopbackServer server;
    std::atomic<Reply> reply{Reply::Lists};
    std::atomic<int> boardRequests{0};
    std::atomic<int> mediaRequests{0};
    knot_test::Gate release;  // lets a hanging reply go
    std::mutex mutex;
    std::vector<std::string> wheres;   // the "where" of every query, in order
    std::vector<std::string> queries;  // the raw query strings
    std::string promotions = fixture("promotion-board.json");
    std::string moreApps = fixture("more-fun-app-board.json");

    // Changes both lists while the server may be answering (another
    // process's requests included).
    void replaceInLists(const std::string& from, const std::string& to) {
        std::lock_guard lock(mutex);
        replaceAll(promotions, from, to);
        replaceAll(moreApps, from, to);
    }

    Backend() {
        auto board = [this](const std::string* body) {
            return [this, body](const httplib::Request& req, httplib::Response& res) {
                ++boardRequests;
                std::string list;
                {
                    std::lock_guard lock(mutex);
                    wheres.push_back(req.get_param_value("where"));
                    queries.push_back(req.target);
                    list = *body;
                }
                switch (reply.load()) {
                    case Reply::Lists: res.set_content(withBase(list), "application/json"); break;
                    case Reply::NotJSON: res.set_content("<html>maintenance</html>", "application/json"); break;
                    case Reply::ServerError:
                        res.status = 500;
                        res.set_content("{\"error\": \"down\"}", "application/json");
                        break;
                    case Reply::Hang:
                        release.wait();
                        res.set_content(withBase(list), "application/json");
                        break;
                    case Reply::NoResults: res.set_content("{}", "application/json"); break;
                    case Reply::ResultsNotArray:
                        res.set_content("{\"results\": {\"a\": 1}}", "application/json");
                        break;
                    case Reply::EmptyResults: res.set_content("{\"results\": []}", "application/json"); break;
                    case Reply::Trickle: trickle(withBase(list), res); break;
                    case Reply::Oversized: oversized(res); break;
                    case Reply::UnreadableEntries:
                        res.set_content(R"({"results": [1, "promo1", null, {"promotion": 5}, {"morefunapp": []}]})",
                                        "application/json");
                        break;
                }
            };
        };
        server.http().Get("/api/1/PromotionBoard", board(&promotions));
        server.http().Get("/api/1/MoreFunAppBoard", board(&moreApps));
        server.http().Get("/api/1/Company", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results": [{"objectId": "c1", "active": true, "companyName": "Knots"},
                                            {"objectId": "c2", "active": false}]})",
                            "application/json");
        });
        server.http().Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("id") != "123456") {
                res.status = 404;
                return;
            }
            res.set_content(withBase(fixture("store-lookup.json")), "application/json");
        });
        server.http().Get(R"(/media/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++mediaRequests;
            std::string name = req.matches[1];
            if (name.ends_with(".mp4"))
                res.set_content(movieBytes(name), "video/mp4");
            else
                res.set_content(pngBytes(2, static_cast<std::uint8_t>(name.size())), "image/png");
        });
        server.start();
    }
    // The server stops first: its handlers read the members below, which
    // would otherwise go before it does.
    ~Backend() {
        release.open();
        server.stop();
    }

    // Two bytes every quarter second, 24 times at most (or until the test
    // ends or the client leaves): the reply never completes.
    void trickle(std::string text, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [this, text](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 48 || offset + 2 > text.size() || release.isOpen()) {
                sink.done();
                return true;
            }
            if (!sink.write(text.data() + offset, 2)) return false;
            (void)release.wait(0.25);
            return true;
        });
    }
    // A body of 1 MB chunks, past the client's limit, with its length given.
    static void oversized(httplib::Response& res) {
        const std::size_t total = ZOLKAPI::kMaxReplyBytes + 2 * 1024 * 1024;
        res.set_content_provider(total, "application/json",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     static const std::string chunk = [] {
                                         std::string c(1024 * 1024, ' ');
                                         c[0] = '[';
                                         return c;
                                     }();
                                     const std::size_t n = std::min(length, chunk.size());
                                     (void)offset;
                                     return sink.write(chunk.data(), n);
                                 });
    }

    std::string base() const { return server.url(""); }
    std::string withBase(std::string text) const {
        replaceAll(text, "@BASE@", base());
        replaceAll(text, "@APP@", kAppID);
        return text;
    }
    static std::string movieBytes(const std::string& name) { return "movie bytes of " + name; }
    std::vector<std::string> whereClauses() {
        std::lock_guard lock(mutex);
        return wheres;
    }
};

// A bundle with Info.plist and a Config whose back end is at `host`.
class TestBundle {
public:
    explicit TestBundle(const std::string& host, bool debugMode = false, bool withHost = true) {
        std::ofstream(_dir.file("Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleName</key><string>Knotterbeast</string>"
            << "<key>CFBundleShortVersionString</key><string>1.4</string></dict></plist>\n";
        platform::Value server =
            platform::Value::Dictionary{{"Scheme", "http"}, {"APIPath", "api/1"}, {"AppObjectID", kAppID}};
        if (withHost) server.set("Host", host);
        platform::Value config = platform::Value::Dictionary{
            {"Server", server},
            {"DebugMode", debugMode},
            {"PAID", "PA-1-1"},
            {"StoreLookup", "http://" + host + "/lookup"},
            {"Share", platform::Value::Dictionary{
                          {"iPad", platform::Value::Dictionary{
                                       {"Email", platform::Value::Dictionary{{"Subject", "s"}, {"link", "l"}}}}}}}};
        _config = config;
        write();
        platform::Bundle::setMainBundlePath(_dir.str());
    }
    ~TestBundle() { platform::Bundle::setMainBundlePath(""); }
    platform::Value& config() { return _config; }
    void write() {
        ASSERT_TRUE(platform::writePropertyList(_config, _dir.file("Config.plist"), platform::PropertyListFormat::XML));
    }

private:
    knot_test::TempDir _dir;
    platform::Value _config;
};

using parents_section_test::runMainUntil;

inline bool listsFinal() {
    auto* lib = ZOLKParentsSectionLib::sharedInstance();
    return lib->getAdsFinished() && lib->getMoreAppsFinished();
}

template <class T>
std::vector<std::string> ids(const std::vector<platform::Ref<T>>* list) {
    std::vector<std::string> out;
    if (list)
        for (const auto& r : *list) out.push_back(r->objectId().value_or("?"));
    return out;
}

// The parents suites' set-up, on the tablet.
class ParentsTest : public parents_section_test::ParentsSectionTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
        ParentsSectionTest::SetUp();
    }
};

}  // namespace parents_test
