#include "tagmanager/hits/TAGDispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "TAGHitCollector.h"
#include "TAGTestLog.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/hits/TAGDispatchUtil.h"

namespace tag_dispatcher_test_cpp {

using platform::Ref;
using tag_test::HitCollector;

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildHome = "TAG_DISPATCH_CHILD_HOME";
constexpr const char* kChildCollector = "TAG_DISPATCH_CHILD_COLLECTOR";

void drainTagThread() {
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

bool runMainUntil(const std::function<bool()>& done) {
    return platform::RunLoop::main()->runUntil(done, knot_test::kEventWait);
}

std::vector<TAGHit> storedHits(TAGDataProvider* store) {
    std::vector<TAGHit> out;
    store->fetchHitsWithLimit(0, [&](std::vector<TAGHit> hits) { out = std::move(hits); });
    drainTagThread();
    return out;
}

// Reachability flags that the test delivers itself (on the main thread).
struct FakeReachability {
    std::shared_ptr<PAIReachabilityApi::Callback> callback = std::make_shared<PAIReachabilityApi::Callback>();
    PAIReachabilityApi api() {
        PAIReachabilityApi api;
        auto cb = callback;
        api.create = [](const std::string&) { return std::make_shared<int>(0); };
        api.setCallback = [cb](const PAIReachabilityApi::Handle&, PAIReachabilityApi::Callback c) {
            *cb = std::move(c);
            return true;
        };
        api.schedule = [](const PAIReachabilityApi::Handle&) { return true; };
        api.unschedule = [](const PAIReachabilityApi::Handle&) {};
        api.release = [](const PAIReachabilityApi::Handle&) {};
        return api;
    }
    void set(std::uint32_t flags) { (*callback)(flags); }
};

class TAGDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        fs::create_directories(platform::Sandbox::libraryDirectory());
    }
    void TearDown() override {
        if (dispatcher) dispatcher->invalidate();
        drainTagThread();
        platform::Sandbox::setHome("");
    }

    // A dispatcher on the virtual clock over a store whose hits are `urls`,
    // stored one second apart (oldest first).
    void start(const std::vector<std::string>& urls = {}) {
        store = platform::make<TAGDataProvider>([&](TAGDataProvider& p) {
            return p.initWithPath(platform::Sandbox::libraryDirectory() + "/PTM.sql", clock);
        });
        for (const auto& url : urls) {
            store->addHitWithURLString(url);
            clock->advance(1);
        }
        drainTagThread();
        auto api = reachability.api();
        auto network = platform::make<TAGNetworking>([&](TAGNetworking& n) { return n.initWithReachabilityApi(&api); });
        dispatcher =
            platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(store, network, clock); });
        dispatcher->setLogger(log.get());
        drainTagThread();
    }
    // Moves the clock on and waits until what came due has run, with every
    // request of the batch answered and handled.
    void advance(double seconds) {
        clock->advance(seconds);
        drainTagThread();  // the timers' blocks
        drainTagThread();  // the fetch they asked for
        ASSERT_TRUE(runMainUntil([&] { return dispatcher->operationsInFlight() == 0; }));
        drainTagThread();
    }
    std::vector<std::string> range(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
        return out;
    }
    std::vector<std::string> urls(int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(collector.url(std::to_string(i)));
        return out;
    }

    knot_test::TempDir _home;
    HitCollector collector;
    Ref<TAGVirtualDispatchClock> clock = platform::make<TAGVirtualDispatchClock>();
    FakeReachability reachability;
    Ref<tag_test::CollectingLogger> log = platform::make<tag_test::CollectingLogger>();
    Ref<TAGDataProvider> store;
    Ref<TAGDispatcher> dispatcher;
};

}  // namespace

TEST(TAGRateLimiterTest, TheBucketFillsAtFirstUseThenGivesATokenEveryInterval) {
    auto clock = platform::make<TAGVirtualDispatchClock>();
    auto limiter = TAGRateLimiter::rateLimiterWithMaxTokens(60, 2, clock);
    int granted = 0;
    for (int i = 0; i < 61; ++i) granted += limiter->tokenAvailable();
    EXPECT_EQ(granted, 60);
    struct Step {
        double advance;
        bool token;
    };
    for (Step s :
         {Step{1, false}, Step{1, true}, Step{0, false}, Step{1.9, false}, Step{0.1, true}, Step{1000, true}}) {
        clock->advance(s.advance);
        EXPECT_EQ(limiter->tokenAvailable(), s.token) << s.advance;
    }
    // After a long pause the bucket holds at most its size.
    granted = 0;
    for (int i = 0; i < 100; ++i) granted += limiter->tokenAvailable();
    EXPECT_EQ(granted, 59);
    EXPECT_FALSE(TAGRateLimiter::rateLimiterWithMaxTokens(60, 0, clock)->tokenAvailable());
}

TEST_F(TAGDispatcherTest, HitsOverTheRateAreDroppedWithAWarning) {
    start();
    for (int i = 0; i < 61; ++i) dispatcher->sendHitToUrl(collector.url(std::to_string(i)));
    EXPECT_EQ(storedHits(store).size(), 60u);
    EXPECT_TRUE(log->has("warning Excessive tracking detected and throttled."));
    EXPECT_TRUE(log->has("verbose Dispatch url: " + collector.url("0")));
    // Two seconds on, the bucket has a token again. The first run (a second
    // after creation) has sent its batch of forty meanwhile; the clock is
    // moved the fixture's way, so that the batch has ended before the store
    // is read.
    advance(2);
    ASSERT_EQ(collector.count(), 40u);
    dispatcher->sendHitToUrl(collector.url("61"));
    auto hits = storedHits(store);
    ASSERT_EQ(hits.size(), 21u);
    EXPECT_EQ(hits.back().dispatchURL, collector.url("61"));
    for (const auto& hit : hits) EXPECT_NE(hit.dispatchURL, collector.url("60")) << "the throttled hit was stored";
}

TEST_F(TAGDispatcherTest, BatchesOfFortyOldestFirstEveryCycle) {
    start(urls(100));
    EXPECT_EQ(dispatcher->timerInterval(), 120);
    // The first run, a second after creation.
    advance(1);
    EXPECT_EQ(collector.ns(), range(0, 40));
    EXPECT_EQ(storedHits(store).size(), 60u);
    advance(118.9);
    EXPECT_EQ(collector.count(), 40u);
    advance(0.1);  // 120 s after creation: the timer's first tick
    EXPECT_EQ(collector.ns(), range(0, 80));
    advance(120);
    EXPECT_EQ(collector.ns(), range(0, 100));
    EXPECT_TRUE(storedHits(store).empty());
    // The store is empty: no timer until a hit comes.
    EXPECT_EQ(dispatcher->timerInterval(), 0);
    for (const auto& request : collector.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("User-Agent"), TAGDispatchUtil::userAgentString());
    }
    EXPECT_TRUE(log->has("verbose Successfully sent hit: " + collector.url("99")));
}

TEST_F(TAGDispatcherTest, AHitStoredWhileIdleGoesOneCycleLater) {
    start();
    advance(1);
    EXPECT_EQ(dispatcher->timerInterval(), 0);
    dispatcher->sendHitToUrl(collector.url("a"));
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 120);
    advance(119.5);
    EXPECT_EQ(collector.count(), 0u);
    advance(0.5);
    EXPECT_EQ(collector.ns(), std::vector<std::string>{"a"});
    // More hits keep the timer as it runs.
    dispatcher->sendHitToUrl(collector.url("b"));
    drainTagThread();
    advance(60);
    EXPECT_EQ(collector.count(), 1u);
    advance(60);
    EXPECT_EQ(collector.ns(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TAGDispatcherTest, FailingHitsAreRetriedAndGivenUpFourHoursAfterTheFirstFailure) {
    collector.setStatus(500);
    start(urls(1));
    advance(1);  // the first run: fails
    auto hits = storedHits(store);
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_TRUE(hits[0].dispatchTime);
    const platform::Date firstFailure = *hits[0].dispatchTime;
    EXPECT_TRUE(log->has("verbose Failed to send hit: " + collector.url("0")));
    // Retried every cycle, never twice in one run.
    advance(119);
    EXPECT_EQ(collector.count(), 2u);
    // Exactly four hours after the first failure: still kept.
    advance(14400 - 119);
    EXPECT_EQ(collector.count(), 3u);
    hits = storedHits(store);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(*hits[0].dispatchTime, firstFailure);
    // The first attempt after that: given up.
    advance(120);
    EXPECT_EQ(collector.count(), 4u);
    EXPECT_TRUE(storedHits(store).empty());
}

// A collector that drops every connection is not proof that the network is
// down: every hit of the batch is marked failed, and the timer goes on.
TEST_F(TAGDispatcherTest, EveryHitToACollectorThatAnswersNothingIsMarkedFailed) {
    int port = 0;  // where nothing listens
    {
        knot_test::LoopbackServer probe;
        probe.start();
        port = probe.port();
        probe.stop();
    }
    std::vector<std::string> dead;
    for (int i = 0; i < 5; ++i)
        dead.push_back("http://127.0.0.1:" + std::to_string(port) + "/collect?n=" + std::to_string(i));
    start(dead);
    advance(1);
    platform::RunLoop::main()->runOnce(0);  // anything the failures posted
    drainTagThread();
    auto hits = storedHits(store);
    ASSERT_EQ(hits.size(), 5u);
    for (const auto& hit : hits) EXPECT_TRUE(hit.dispatchTime) << hit.dispatchURL;
    EXPECT_TRUE(dispatcher->network()->isReachable());
    EXPECT_EQ(dispatcher->timerInterval(), 120);
}

TEST_F(TAGDispatcherTest, A2xxReplyDeletesTheHitAnd4xxKeepsIt) {
    struct Case {
        int status;
        bool kept;
    };
    for (Case c : {Case{204, false}, Case{299, false}, Case{404, true}, Case{301, true}}) {
        SCOPED_TRACE(c.status);
        collector.setStatus(c.status);
        start(urls(1));
        advance(1);
        auto hits = storedHits(store);
        EXPECT_EQ(hits.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_TRUE(hits[0].dispatchTime);
            store->deleteHits(hits);
        }
        dispatcher->invalidate();
        drainTagThread();
    }
}

TEST_F(TAGDispatcherTest, AFailureWhileTheNetworkIsDownOrACancelledSendIsNotCounted) {
    collector.setStatus(500);
    collector.hold();
    start(urls(1));
    clock->advance(1);
    ASSERT_TRUE(runMainUntil([&] { return collector.count() == 1; }));
    reachability.set(kPAIReachabilityFlagConnectionRequired);  // down
    ASSERT_FALSE(dispatcher->network()->isReachable());
    collector.release();
    ASSERT_TRUE(runMainUntil([&] { return dispatcher->operationsInFlight() == 0; }));
    drainTagThread();
    auto hits = storedHits(store);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FALSE(hits[0].dispatchTime);

    // A reply says nothing of the network: while the platform says it is
    // down, the timer stays stopped and nothing goes.
    platform::RunLoop::main()->runOnce(0);
    EXPECT_FALSE(dispatcher->network()->isReachable());
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 0);
    advance(240);
    EXPECT_EQ(collector.count(), 1u);

    // Back up: the timer starts again, one cycle to the next batch.
    reachability.set(kPAIReachabilityFlagReachable);
    drainTagThread();
    EXPECT_EQ(dispatcher->timerInterval(), 120);
    collector.hold();
    clock->advance(120);
    ASSERT_TRUE(runMainUntil([&] { return collector.count() == 2; }));
    dispatcher->invalidate();  // cancels the send in flight
    collector.release();
    hits = storedHits(store);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FALSE(hits[0].dispatchTime);
}

TEST_F(TAGDispatcherTest, ATickWhileABatchIsInFlightSendsNothing) {
    collector.hold();
    start(urls(1));
    clock->advance(1);
    ASSERT_TRUE(runMainUntil([&] { return collector.count() == 1; }));
    clock->advance(120);
    drainTagThread();
    drainTagThread();
    dispatcher->dispatch();
    drainTagThread();
    drainTagThread();
    EXPECT_EQ(dispatcher->operationsInFlight(), 1u);
    collector.release();
    ASSERT_TRUE(runMainUntil([&] { return dispatcher->operationsInFlight() == 0; }));
    drainTagThread();
    EXPECT_EQ(collector.count(), 1u);
    EXPECT_TRUE(storedHits(store).empty());
}

TEST_F(TAGDispatcherTest, AWrapperCarriesTheHitURLEncoded) {
    start();
    dispatcher->setWrapper(collector.url(), "u");
    dispatcher->sendHitToUrl("http://127.0.0.1:1/x?a=1&b=2");
    advance(120);
    ASSERT_EQ(collector.count(), 1u);
    EXPECT_EQ(collector.requests()[0].target,
              "/collect?u=" + TAGValueEscapeUtil::urlEncode("http://127.0.0.1:1/x?a=1&b=2"));
    EXPECT_EQ(collector.hits()[0].at("u"), "http://127.0.0.1:1/x?a=1&b=2");
}

TEST_F(TAGDispatcherTest, TheSharedDispatcherIsMadeOnceOverTheLibraryStore) {
    TAGDispatcher* shared = TAGDispatcher::instance();
    EXPECT_EQ(TAGDispatcher::instance(), shared);
    EXPECT_EQ(shared->store()->path(), platform::Sandbox::libraryDirectory() + "/PTM.sql");
    EXPECT_EQ(shared->dispatchInterval(), 120);
    EXPECT_EQ(shared->maxRequestsPerDispatch(), 40u);
    EXPECT_EQ(shared->rateLimiter()->maxTokens(), 60);
    EXPECT_EQ(shared->rateLimiter()->secondsPerToken(), 2);
    EXPECT_FALSE(shared->logger());
    shared->invalidate();
    TAGDispatcher::setInstance(nullptr);
}

// --- Killed while storing and sending ---------------------------------------------------

// Run only by the case below, in processes of their own. "store": stores hits
// one by one through the shared dispatcher's store, says "stored N" once hit N
// was committed and asks for a run after every tenth, until killed. "drain":
// sends what is left and ends with status 0 once the store is empty.
TEST(TAGDispatcherProcess, DISABLED_Child) {
    const char* home = std::getenv(kChildHome);
    const char* url = std::getenv(kChildCollector);
    const char* mode = std::getenv("TAG_DISPATCH_CHILD_MODE");
    ASSERT_TRUE(home && url && mode);
    platform::Sandbox::setHome(home);
    fs::create_directories(platform::Sandbox::libraryDirectory());
    TAGDispatcher* dispatcher = TAGDispatcher::instance();
    if (std::string(mode) == "store") {
        for (int i = 0; i < 100000; ++i) {
            dispatcher->store()->addHitWithURLString(std::string(url) + "?n=" + std::to_string(i));
            dispatcher->store()->onExit();
            std::printf("stored %d\n", i);
            std::fflush(stdout);
            if (i % 10 == 9) dispatcher->dispatch();
        }
        return;
    }
    bool empty = runMainUntil([&] {
        dispatcher->dispatch();
        drainTagThread();
        drainTagThread();
        return dispatcher->operationsInFlight() == 0 && storedHits(dispatcher->store()).empty();
    });
    ASSERT_TRUE(empty);
}

TEST_F(TAGDispatcherTest, AKillWhileStoringAndSendingLosesNothing) {
    std::vector<std::string> env = {std::string(kChildHome) + "=" + _home.str(),
                                    std::string(kChildCollector) + "=" + collector.url()};
    int lastStored = -1;
    {
        auto storeEnv = env;
        storeEnv.push_back("TAG_DISPATCH_CHILD_MODE=store");
        auto child = knot_test::ChildProcess::start("TAGDispatcherProcess.DISABLED_Child", storeEnv);
        ASSERT_TRUE(child.started());
        // Killed once it stored 150 hits and the collector has some.
        while (lastStored < 150 || collector.count() < 20) {
            auto line = child.readLine();
            ASSERT_TRUE(line) << "the child stopped after " << lastStored;
            if (line->rfind("stored ", 0) == 0) lastStored = std::stoi(line->substr(7));
        }
        child.kill();
    }
    const std::size_t beforeRestart = collector.count();
    {
        auto drainEnv = env;
        drainEnv.push_back("TAG_DISPATCH_CHILD_MODE=drain");
        auto child = knot_test::ChildProcess::start("TAGDispatcherProcess.DISABLED_Child", drainEnv);
        ASSERT_EQ(child.wait(), std::optional<int>(0));
    }
    auto counts = collector.counts();
    int twice = 0;
    for (int i = 0; i <= lastStored; ++i) {
        auto it = counts.find(std::to_string(i));
        ASSERT_NE(it, counts.end()) << "hit " << i << " never arrived";
        EXPECT_LE(it->second, 2) << "hit " << i;
        twice += it->second - 1;
    }
    // Only hits of the batch in flight at the kill may arrive again.
    EXPECT_LE(twice, 40);
    EXPECT_GT(collector.count(), beforeRestart);
}

}  // namespace tag_dispatcher_test_cpp
