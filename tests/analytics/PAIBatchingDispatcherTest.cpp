#include "analytics/PAIBatchingDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "AnalyticsTestSupport.h"
#include "EndlessReplyServer.h"
#include "LoopbackServer.h"
#include "analytics/PAICompressionUtil.h"
#include "analytics/PAIDictionaryBuilder.h"
#include "analytics/PAIFields.h"
#include "analytics/PAIHitUtil.h"
#include "analytics/PAILogger.h"
#include "analytics/PAIThread.h"
#include "analytics/PAITrackedViewController.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/TestSupport.h"
#include "support/analytics/Collector.h"
#include "support/analytics/HeldAnalyticsThread.h"

namespace pai_batching_dispatcher_test_cpp {

using analytics_test::Collector;
using analytics_test::runMainUntil;

namespace {

// A dispatcher over a store in a temporary folder, sending to `url`, with no
// timer: tests dispatch explicitly unless they set an interval.
struct Client {
    // The store in a temporary folder, or at `path`.
    explicit Client(const std::string& url, std::string path = "") {
        if (path.empty()) path = dir.file("hits.sql");
        store = platform::make<PAIDataStore>([&](PAIDataStore& s) { return s.initWithPath(path); });
        dispatcher = platform::make<PAIBatchingDispatcher>(
            [&](PAIBatchingDispatcher& d) { return d.initWithDataStore(store, url, url); });
        dispatcher->setDispatchInterval(0);
        tracker = PAITrackerImpl::trackerWithDispatcher(dispatcher, "test");
        tracker->set(kPAITrackingId, "UA-1-1");
        PAIBatchingDispatcher::waitForAnalyticsThread();
        PAIUsageTracker::getUsageSequence();  // hits start from an empty usage record
    }
    ~Client() {
        dispatcher->invalidate();
        // Replies still queued for the main thread find the dispatcher invalidated.
        runMainUntil([] { return false; }, 0.05);
    }
    std::int64_t stored() { return *store->hitCount(); }
    // Dispatches and waits until the store is empty.
    bool drain(double seconds = knot_test::kEventWait) {
        dispatcher->dispatch();
        return runMainUntil([&] { return stored() == 0 && !dispatcher->hasConnection(); }, seconds);
    }

    knot_test::TempDir dir;
    platform::Ref<PAIDataStore> store;
    platform::Ref<PAIBatchingDispatcher> dispatcher;
    platform::Ref<PAITrackerImpl> tracker;
};

PAIParameters event(const std::string& label) {
    return PAIDictionaryBuilder::createEventWithCategory("Balloon", "pop", label, 3)->build();
}

// A collector that refuses with a 401 asking for no password, its body
// going on (up to 256 MiB) for as long as the client reads; the client's
// own bound, below the transfer engine's bound for a 401, stops it. It
// counts the bytes of body it got out.
class EndlessRefusal {
public:
    static constexpr std::uint64_t kLimit = 256ull << 20;

    EndlessRefusal() : _chunk(64 * 1024, 'x') {
        _server.http().Get("/collect", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_chunked_content_provider("text/html", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= kLimit) {
                    sink.done();
                    return true;
                }
                if (!sink.write(_chunk.data(), _chunk.size())) return false;
                _sent += _chunk.size();
                return true;
            });
        });
        _server.start();
    }
    ~EndlessRefusal() { _server.stop(); }
    std::string url() const { return _server.url("/collect"); }
    std::uint64_t bytesSent() const { return _sent.load(); }
    void stop() { _server.stop(); }

private:
    const std::string _chunk;
    std::atomic<std::uint64_t> _sent{0};
    // Last: stopped (and its handlers ended) before what they use goes.
    knot_test::LoopbackServer _server;
};

long long fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(size);
}

}  // namespace

TEST(PAIBatchingDispatcherTest, EventScreenViewAndExceptionHitsArriveWithTheirParameters) {
    Collector collector;
    Client client(collector.url());
    client.tracker->send(event("sheep"));

    platform::Ref<PAITrackedViewController> screen = platform::make<PAITrackedViewController>();
    screen->setTracker(client.tracker);
    screen->setScreenName("Parents");
    screen->viewDidAppear(false);

    client.tracker->send(PAIDictionaryBuilder::createExceptionWithDescription("boom", true)->build());
    ASSERT_TRUE(client.drain());

    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::string clientId = client.store->clientId();
    const std::set<std::string> common = {"v", "_v", "tid", "cid", "t", "ul", "sr", "an", "av", "aid", "_u", "ht", "z"};
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target.rfind("/collect?", 0), 0u) << r.target;
        EXPECT_EQ(r.header("User-Agent"), PAIHitUtil::userAgentString());
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
        ASSERT_EQ(r.hits().size(), 1u);
        auto hit = r.hits()[0];
        for (const auto& key : common) EXPECT_TRUE(hit.count(key)) << key << " missing in " << r.target;
        EXPECT_EQ(hit["v"], "1");
        EXPECT_EQ(hit["_v"], "mi3.0.6");
        EXPECT_EQ(hit["tid"], "UA-1-1");
        EXPECT_EQ(hit["cid"], clientId);
        EXPECT_EQ(hit["an"], analytics_test::kAppName);
        EXPECT_EQ(hit["av"], analytics_test::kAppVersion);
        EXPECT_EQ(hit["aid"], analytics_test::kAppId);
        EXPECT_EQ(hit["sr"], PAIHitUtil::systemScreenResolution());
        EXPECT_EQ(hit["ul"], PAIHitUtil::systemLanguage());
        EXPECT_FALSE(hit.count("paiVersion"));
        EXPECT_FALSE(hit.count("useSecure"));
        // "ht", then "qt" when the hit waited, then "z" close the query.
        EXPECT_LT(r.target.find("&ht="), r.target.find("&z="));
    }
    auto eventHit = requests[0].hits()[0];
    EXPECT_EQ(eventHit["t"], "event");
    EXPECT_EQ(eventHit["ec"], "Balloon");
    EXPECT_EQ(eventHit["ea"], "pop");
    EXPECT_EQ(eventHit["el"], "sheep");
    EXPECT_EQ(eventHit["ev"], "3");
    EXPECT_EQ(eventHit["_u"], ".yL");

    auto screenHit = requests[1].hits()[0];
    EXPECT_EQ(screenHit["t"], "appview");
    EXPECT_EQ(screenHit["cd"], "Parents");
    EXPECT_EQ(screenHit["_u"], "");  // the controller records no usage and sends through the bare path
    EXPECT_TRUE(screenHit.count("_u"));

    auto exceptionHit = requests[2].hits()[0];
    EXPECT_EQ(exceptionHit["t"], "exception");
    EXPECT_EQ(exceptionHit["exd"], "boom");
    EXPECT_EQ(exceptionHit["exf"], "1");
    EXPECT_EQ(exceptionHit["cd"], "Parents");  // the screen name stays on the tracker
    EXPECT_EQ(exceptionHit["_u"], ".hL");
}

TEST(PAIBatchingDispatcherTest, QueueTimeAndHitTimeComeFromTheStoredTime) {
    Collector collector;
    Client client(collector.url());
    platform::Date queued = platform::Date::now().addingTimeInterval(-1.5);
    PAIParameters hit = event("late");
    hit[kPAICacheBuster] = "77";
    ASSERT_TRUE(client.store->addHit({0, queued, hit}));
    ASSERT_FALSE(client.store->save());
    ASSERT_TRUE(client.drain());

    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto sent = requests[0].hits()[0];
    EXPECT_EQ(sent["ht"], std::to_string(static_cast<std::uint64_t>(queued.timeIntervalSince1970() * 1000)));
    long long qt = std::stoll(sent["qt"]);
    EXPECT_GE(qt, 1500);
    EXPECT_LT(qt, 60000);
    // The wire order: the hit's own pairs, then ht, qt and z.
    const std::string& target = requests[0].target;
    EXPECT_LT(target.find("t=event"), target.find("&ht="));
    EXPECT_LT(target.find("&ht="), target.find("&qt="));
    EXPECT_EQ(target.substr(target.size() - 5), "&z=77");
}

TEST(PAIBatchingDispatcherTest, LargeBatchesGoAsGzippedPostsWithinTheBodyLimit) {
    Collector collector;
    Client client(collector.url());
    client.dispatcher->setBatchingStrategy(1);
    client.dispatcher->setCompressionStrategy(kPAICompressionGzip);
    const std::string filler(900, 'x');
    for (int i = 0; i < 12; ++i) client.tracker->send(event(std::to_string(i) + filler));
    ASSERT_TRUE(client.drain());

    auto requests = collector.requests();
    ASSERT_GE(requests.size(), 2u);
    std::vector<std::string> labels;
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/collect");
        EXPECT_EQ(r.header("Content-Encoding"), "gzip");
        EXPECT_LE(r.body.size(), 8192u);  // the payload limit, before compression
        EXPECT_LT(std::stoul(r.header("Content-Length")), r.body.size());
        EXPECT_GT(r.hits().size(), 1u);
        for (auto& h : r.hits()) labels.push_back(h["el"].substr(0, h["el"].size() - filler.size()));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(labels, expected);  // oldest first, each once
}

TEST(PAIBatchingDispatcherTest, OnlyConfirmedHitsLeaveTheStore) {
    Collector collector;
    Client client(collector.url());
    client.tracker->send(event("kept"));
    PAIBatchingDispatcher::waitForAnalyticsThread();

    // A server error keeps the hit, and nothing is sent again until the next dispatch.
    collector.setStatus(500);
    client.dispatcher->dispatch();
    ASSERT_TRUE(runMainUntil([&] { return collector.count() == 1 && !client.dispatcher->hasConnection(); }));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_EQ(client.stored(), 1);
    EXPECT_TRUE(client.dispatcher->hasHits());
    EXPECT_TRUE(client.dispatcher->hostReachable());
    runMainUntil([] { return false; }, 0.2);
    EXPECT_EQ(collector.count(), 1u);

    // "Too many requests" is transient too; a 4xx refusal drops the hit.
    collector.setStatus(429);
    client.dispatcher->dispatch();
    ASSERT_TRUE(runMainUntil([&] { return collector.count() == 2 && !client.dispatcher->hasConnection(); }));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_EQ(client.stored(), 1);

    collector.setStatus(200);
    ASSERT_TRUE(client.drain());
    EXPECT_EQ(collector.count(), 3u);
    for (const auto& hit : collector.hits()) EXPECT_EQ(hit.at("el"), "kept");
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_FALSE(client.dispatcher->hasHits());

    client.tracker->send(event("refused"));
    collector.setStatus(400);
    platform::LogCapture log;
    ASSERT_TRUE(client.drain());
    EXPECT_TRUE(log.contains("The collector refused 1 hit(s) with HTTP status 400; they are dropped"));
}

// Answers that say the address or the account is wrong (a mistyped
// collector) keep the hits for a corrected setting; only answers that refuse
// the hit itself drop it.
TEST(PAIBatchingDispatcherTest, AWrongAddressOrAccountKeepsTheHits) {
    Collector collector;
    Client client(collector.url());
    client.tracker->send(event("kept"));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    std::size_t sent = 0;
    for (int status : {401, 403, 404, 405}) {
        SCOPED_TRACE(status);
        collector.setStatus(status);
        client.dispatcher->dispatch();
        ASSERT_TRUE(runMainUntil([&] { return collector.count() == sent + 1 && !client.dispatcher->hasConnection(); }));
        ++sent;
        PAIBatchingDispatcher::waitForAnalyticsThread();
        EXPECT_EQ(client.stored(), 1);
    }
    collector.setStatus(200);
    ASSERT_TRUE(client.drain());
    EXPECT_EQ(collector.hits().back().at("el"), "kept");
}

TEST(PAIBatchingDispatcherTest, AFailedConnectionKeepsTheHitsAndTheHostCountsAsUnreachable) {
    Client client(analytics_test::refusedURL());
    client.dispatcher->setDispatchInterval(30);
    client.tracker->send(event("waiting"));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    ASSERT_TRUE(client.dispatcher->hasTimer());

    platform::LogCapture log;
    PAICurrentLogger()->setLogLevel(kPAILogLevelInfo);
    client.dispatcher->dispatch();
    ASSERT_TRUE(runMainUntil([&] { return !client.dispatcher->hostReachable(); }));
    PAICurrentLogger()->setLogLevel(kPAILogLevelWarning);
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_EQ(client.stored(), 1);
    EXPECT_TRUE(client.dispatcher->hasHits());
    EXPECT_FALSE(client.dispatcher->hasTimer());  // no timer while unreachable
    EXPECT_TRUE(log.contains("Dispatch error: "));

    // Reachable again (the re-check, here reported at once): the timer is back.
    client.dispatcher->reachability()->reachabilityFlagsChanged(kPAIReachabilityFlagReachable);
    ASSERT_TRUE(runMainUntil([&] { return client.dispatcher->hostReachable(); }));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_TRUE(client.dispatcher->hasTimer());
    EXPECT_EQ(client.stored(), 1);
}

// The client's placeholder collector, a host under the reserved ".example"
// domain, is never asked for: a dispatch with hits waiting makes no request
// (so the name is never looked up) and runs no timer, and the hits stay
// stored until a dispatcher with a real collector takes them. Before, every
// dispatch started a connection to the placeholder, which looked its name up.
TEST(PAIBatchingDispatcherTest, ThePlaceholderCollectorIsNeverAskedFor) {
    Collector collector;
    knot_test::TempDir dir;
    const std::string path = dir.file("hits.sql");
    const std::string placeholders[] = {PAIBatchingDispatcher::kDefaultHTTPSURL, PAIBatchingDispatcher::kDefaultHTTPURL,
                                        "https://Hits.EXAMPLE./collect", "http://example/collect"};
    for (const std::string& placeholder : placeholders) {
        SCOPED_TRACE(placeholder);
        Client client(placeholder, path);
        auto connections = std::make_shared<std::atomic<int>>(0);
        client.dispatcher->setURLConnectionFactory([connections](platform::URLRequest* request,
                                                                 platform::DispatchQueue* queue,
                                                                 PAIURLConnection::CompletionHandler handler) {
            ++*connections;
            return PAIURLConnection::connection(request, queue, std::move(handler));
        });
        client.tracker->send(event("waiting"));
        client.dispatcher->setDispatchInterval(1);
        client.dispatcher->dispatch();
        PAIBatchingDispatcher::waitForAnalyticsThread();
        EXPECT_EQ(connections->load(), 0);
        EXPECT_FALSE(client.dispatcher->hasConnection());
        EXPECT_FALSE(client.dispatcher->hasTimer());
    }
    Client real(collector.url(), path);
    ASSERT_TRUE(real.drain());
    EXPECT_EQ(collector.count(), std::size(placeholders));
}

// A collector whose reply goes on without end (or says it will be huge)
// fills no memory: the connection stops reading it soon and fails the send,
// so the hit stays stored for a later dispatch. Each reply went on to the
// server's limit, and the 200s deleted the hit.
TEST(PAIBatchingDispatcherTest, AnOverlongReplyFailsTheSendAndKeepsTheHit) {
    struct Case {
        const char* name;
        const char* path;  // on the endless server; none: the endless 401
    };
    for (const Case& c : {Case{"endless 200", "/endless"}, Case{"200 that declares 256 MiB", "/declared"},
                          Case{"endless 401 without a challenge", nullptr}}) {
        SCOPED_TRACE(c.name);
        knot_test::EndlessReplyServer endless;
        EndlessRefusal refusal;
        Client client(c.path ? endless.url(c.path) : refusal.url());
        // What the connection reported, seen on the main queue on its way to
        // the dispatcher.
        struct Outcome {
            bool done = false;
            bool response = false;
            std::optional<platform::Error> error;
        };
        auto outcome = std::make_shared<Outcome>();
        client.dispatcher->setURLConnectionFactory([outcome](platform::URLRequest* request,
                                                             platform::DispatchQueue* queue,
                                                             PAIURLConnection::CompletionHandler handler) {
            return PAIURLConnection::connection(
                request, queue,
                [outcome, handler](platform::URLResponse* response, const platform::Data& data,
                                   const std::optional<platform::Error>& error) {
                    outcome->done = true;
                    outcome->response = response != nullptr;
                    outcome->error = error;
                    handler(response, data, error);
                });
        });
        client.tracker->send(event("kept"));
        PAIBatchingDispatcher::waitForAnalyticsThread();

        client.dispatcher->dispatch();
        ASSERT_TRUE(runMainUntil([&] { return outcome->done && !client.dispatcher->hasConnection(); }));
        PAIBatchingDispatcher::waitForAnalyticsThread();
        EXPECT_EQ(outcome->error ? outcome->error->code() : 0, platform::kURLErrorDataLengthExceedsMaximum);
        EXPECT_FALSE(outcome->response);
        EXPECT_EQ(client.stored(), 1);
        EXPECT_TRUE(client.dispatcher->hasHits());

        endless.stop();
        refusal.stop();
        EXPECT_LT(c.path ? endless.bytesSent() : refusal.bytesSent(), EndlessRefusal::kLimit / 8);
    }
}

// A 1 MiB disk shared by the store and its log, 300 KB of it free, and 2,000
// hits queued at once: the batch is stored as far as there is room (it was
// all or nothing: none stored), and each time room comes back more of what
// waits goes in, until every hit is stored: the first time by itself, with
// no hit queued, nothing sent and no dispatch asked for (what waited was
// tried again only when one of those came), then at a dispatch. A try that
// fails leaves the log no larger than it was: the log that took the room
// that came back was never moved into the file again, and every later try
// failed.
TEST(PAIBatchingDispatcherTest, ABatchTheDiskRefusesIsStoredAsFarAsThereIsRoom) {
    analytics_test::SmallDisk disk("1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.reason();
    Client client(analytics_test::refusedURL(), disk.file("hits.sql"));
    const std::string log = client.store->path() + "-wal";
    constexpr long long kFree = 300 * 1024, kComesBack = 120 * 1024;
    disk.fill("filler", disk.freeBytes() - kFree - kComesBack);
    disk.fill("comes-back", kComesBack);
    ASSERT_LE(disk.freeBytes(), kFree);

    constexpr int kHits = 2000;
    {
        analytics_test::HeldAnalyticsThread held(knot_test::kEventWait);
        ASSERT_TRUE(held.held());
        for (int i = 0; i < kHits; ++i) {
            // About the size of a game's hit with the tracker's parameters.
            PAIParameters hit = event("hit-" + std::to_string(i));
            hit["&cd1"] = std::string(250, 'p');
            client.dispatcher->queueDispatch(hit);
        }
    }
    PAIBatchingDispatcher::waitForAnalyticsThread();
    const std::int64_t first = client.stored();
    EXPECT_GT(first, kHits / 10) << "the room there was took too few";
    ASSERT_LT(first, kHits) << "the disk did not fill";
    const long long logAfterFirst = fileSize(log);

    // No room yet: what waits is tried again, and the log does not grow.
    client.dispatcher->dispatch();
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_EQ(client.stored(), first);
    EXPECT_LE(fileSize(log), logAfterFirst);

    std::filesystem::remove(disk.file("comes-back"));
    EXPECT_TRUE(runMainUntil([&] { return client.stored() > first; }, knot_test::kEventWait))
        << "the room that came back took nothing";
    PAIBatchingDispatcher::waitForAnalyticsThread();

    std::filesystem::remove(disk.file("filler"));
    client.dispatcher->dispatch();
    PAIBatchingDispatcher::waitForAnalyticsThread();
    std::set<std::string> labels;
    platform::Result<std::vector<PAIStoredHit>> stored = client.store->fetchHitsWithLimit(0);
    ASSERT_TRUE(stored);
    for (const auto& hit : *stored) labels.insert(hit.parameters.at(kPAIEventLabel).string());
    EXPECT_EQ(labels.size(), static_cast<std::size_t>(kHits));
    EXPECT_TRUE(labels.count("hit-0") && labels.count("hit-1999"));
}

TEST(PAIBatchingDispatcherTest, DeliberateDrops) {
    Collector collector;
    Client client(collector.url());
    platform::Date now = platform::Date::now();
    // Stale (31 days), oversized, and sampled-out hits never reach the collector.
    ASSERT_TRUE(client.store->addHit({0, now.addingTimeInterval(-31 * 86400.0), event("stale")}));
    ASSERT_TRUE(client.store->addHit({0, now, event(std::string(9000, 'y'))}));
    ASSERT_FALSE(client.store->save());

    PAIParameters notANumber = event("all");
    notANumber[kPAISampleRate] = "50%";
    client.tracker->send(notANumber);
    // With "&sf" 50 a hit passes when its client-id hash modulo 10000 is below 5000.
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        PAIParameters hit = event(std::string("sampled-") + id);
        hit[kPAISampleRate] = "50";
        hit[kPAIClientId] = id;
        client.dispatcher->queueDispatch(hit);
    }
    platform::LogCapture log;
    ASSERT_TRUE(client.drain());

    std::set<std::string> labels;
    for (const auto& hit : collector.hits()) labels.insert(hit.at("el"));
    std::set<std::string> expected = {"all"};
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h"})
        if (PAIHitUtil::paHash(id) % 10000 < 5000) expected.insert(std::string("sampled-") + id);
    EXPECT_EQ(labels, expected);
    EXPECT_GT(expected.size(), 1u);
    EXPECT_LT(expected.size(), 9u);
    EXPECT_TRUE(log.contains("Failed to generate request for hit(s)."));
}

TEST(PAIBatchingDispatcherTest, OptOutDeletesAndRefusesHits) {
    Collector collector;
    Client client(collector.url());
    client.tracker->send(event("before"));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    ASSERT_EQ(client.stored(), 1);
    client.dispatcher->optOutChanged(true);
    client.tracker->send(event("during"));
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_EQ(client.stored(), 0);
    EXPECT_FALSE(client.dispatcher->hasHits());
    client.dispatcher->optOutChanged(false);
    client.tracker->send(event("after"));
    ASSERT_TRUE(client.drain());
    ASSERT_EQ(collector.hits().size(), 1u);
    EXPECT_EQ(collector.hits()[0].at("el"), "after");
}

TEST(PAIBatchingDispatcherTest, TheTimerSendsAndDryRunSendsNothing) {
    Collector collector;
    Client client(collector.url());
    int notices = 0;
    platform::ObserverToken token = platform::NotificationCenter::defaultCenter()->addObserver(
        kPAIWillDispatchNotification, client.dispatcher, nullptr, [&](platform::Notification*) { ++notices; });
    for (int i = 0; i < 3; ++i) client.tracker->send(event("timed"));
    client.dispatcher->setDispatchInterval(0.05);
    // One tick drains the backlog, one request after another.
    ASSERT_TRUE(runMainUntil([&] { return collector.count() == 3 && client.stored() == 0; }));

    PAIURLConnection::setDryRun(true);
    client.tracker->send(event("dry"));
    ASSERT_TRUE(runMainUntil([&] { return client.stored() == 0; }));
    PAIURLConnection::setDryRun(false);
    EXPECT_EQ(collector.count(), 3u);
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    PAIBatchingDispatcher::waitForAnalyticsThread();
    EXPECT_GE(notices, 4);
}

TEST(PAIBatchingDispatcherTest, BatchSplits) {
    auto at = [](double seconds, const char* session = nullptr) {
        PAIStoredHit hit{0, platform::Date(seconds), {}};
        if (session) hit.parameters[kPAISessionControl] = session;
        return hit;
    };
    EXPECT_EQ(PAIBatchingDispatcher::batchByTimeGap({at(0), at(1), at(5), at(6)}, 4), 2u);
    EXPECT_EQ(PAIBatchingDispatcher::batchByTimeGap({at(0), at(2), at(4)}, 3), 2u);  // a later tie wins
    EXPECT_EQ(PAIBatchingDispatcher::batchByTimeGap({at(0)}, 5), 1u);
    EXPECT_EQ(PAIBatchingDispatcher::batchByTimeGap({}, 5), 0u);
    EXPECT_EQ(PAIBatchingDispatcher::batchByTimeGap({at(5), at(1)}, 2), 2u);  // no qualifying pair
    EXPECT_EQ(PAIBatchingDispatcher::batchBySessionSplit({at(0), at(1), at(2, "start"), at(3)}, 4), 2u);
    EXPECT_EQ(PAIBatchingDispatcher::batchBySessionSplit({at(0), at(1), at(2, "end"), at(3)}, 4), 3u);
    EXPECT_EQ(PAIBatchingDispatcher::batchBySessionSplit({at(0), at(1), at(2)}, 3), 3u);
}

}  // namespace pai_batching_dispatcher_test_cpp
