/*
 * Drives the shared analytics instance from tracker creation to stored hit and checks what lands
 * in the store, the log and the process state. A tracker merges its own fields into a built
 * dictionary and queues the hit; the analytics thread stores it, and the fixture waits for that
 * thread before reading. The instance, its logger, its factories and the usage record outlive a
 * single test, so the fixture resets the instance and a test that replaces a logger, factory or
 * flag puts it back. Builder and logger tests that need no store run without the fixture.
 */
#include "analytics/PAI.h"

#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "analytics/PAIDictionaryBuilder.h"
#include "analytics/PAIFields.h"
#include "analytics/PAIHitUtil.h"
#include "analytics/PAIRequestBuilder.h"
#include "analytics/PAIStringUtil.h"
#include "analytics/PAITrackedViewController.h"
#include "analytics/PAIUncaughtExceptionHandler.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "support/analytics/Collector.h"

namespace pai_test_cpp {

using analytics_test::runMainUntil;

namespace {

// The shared instance over a fresh home, sending nowhere (a refused port).
class PAITest : public testing::Test {
protected:
    // The home is set first so that the reset and all that follows work on the temporary
    // directory. An interval of 0 leaves only explicit dispatches, so hits stay in the store to be
    // counted. The last call empties the usage record, which is shared by the process and would
    // otherwise leak codes into the first hit.
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        PAI::setCollectEndpoints(analytics_test::refusedURL(), analytics_test::refusedURL());
        PAI::sharedInstance()->reset();
        PAI::sharedInstance()->setDispatchInterval(0);
        PAIUsageTracker::getUsageSequence();
    }
    // The reset comes while the temporary home is still set, so it acts on this test's store and
    // not on that of the default home.
    void TearDown() override {
        PAI::sharedInstance()->reset();
        platform::Sandbox::setHome("");
    }
    // The hits stored so far, oldest first.
    std::vector<PAIStoredHit> storedHits() {
        // Sending only queues a hit, so without this wait the fetch could miss hits still on their
        // way. A limit of 0 fetches them all.
        PAIBatchingDispatcher::waitForAnalyticsThread();
        return *PAI::sharedInstance()->dispatcher()->dataStore()->fetchHitsWithLimit(0);
    }
    knot_test::TempDir _home;
};

// Tells a key that is absent from one that is present with a null value, since the tests below
// rely on the difference.
std::string text(const PAIParameters& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() ? "<missing>" : it->second.isNull() ? "<null>" : it->second.string();
}

}  // namespace

TEST_F(PAITest, TrackersByNameAndTheDefaultTracker) {
    PAI* pai = PAI::sharedInstance();
    {
        platform::LogCapture log;
        EXPECT_FALSE(pai->trackerWithName("  ", "UA-1"));
        EXPECT_TRUE(log.contains("Nil or empty name supplied. Cannot create tracker."));
    }
    // The name is trimmed before it is used as the key, so the later request for a finds this
    // tracker and leaves its tracking id at UA-1.
    platform::Ref<PAITracker> a = pai->trackerWithName(" a ", "UA-1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name(), "a");
    EXPECT_EQ(pai->trackerWithName("a", "UA-2"), a);
    EXPECT_EQ(a->get(kPAITrackingId), "UA-1");
    EXPECT_EQ(pai->defaultTracker(), a);

    platform::Ref<PAITracker> b = pai->trackerWithTrackingId("UA-3");
    EXPECT_EQ(pai->defaultTracker(), a);
    // Removing the default leaves no default: the remaining tracker b is not promoted. The next
    // tracker created fills the empty place.
    pai->removeTrackerByName("a");
    EXPECT_FALSE(pai->defaultTracker());
    platform::Ref<PAITracker> c = pai->trackerWithTrackingId("UA-4");
    EXPECT_EQ(pai->defaultTracker(), c);
    pai->setDefaultTracker(b);
    EXPECT_EQ(pai->defaultTracker(), b);

    // Computed parameters answer without being stored; unknown ones do not.
    EXPECT_EQ(b->get(kPAIClientId), pai->clientId());
    EXPECT_EQ(b->get(kPAILanguage), PAIHitUtil::systemLanguage());
    EXPECT_EQ(b->get(kPAIScreenResolution), PAIHitUtil::systemScreenResolution());
    EXPECT_EQ(b->get("&el"), std::nullopt);
    b->set("&el", std::nullopt);
    EXPECT_EQ(b->get("&el"), std::nullopt);
}

TEST_F(PAITest, RemovingATrackerByANameNotRegisteredChangesNothing) {
    PAI* pai = PAI::sharedInstance();
    platform::Ref<PAITracker> a = pai->trackerWithTrackingId("UA-1");
    pai->removeTrackerByName("UA-2");
    pai->removeTrackerByName("");
    EXPECT_EQ(pai->defaultTracker(), a);
    EXPECT_EQ(pai->trackerWithTrackingId("UA-1"), a);
    // Removed, the name makes a new tracker, which becomes the default again.
    pai->removeTrackerByName("UA-1");
    platform::Ref<PAITracker> again = pai->trackerWithTrackingId("UA-1");
    // The old tracker is still held by a, so its address cannot be reused and the comparison is
    // sound.
    EXPECT_NE(again, a);
    EXPECT_EQ(pai->defaultTracker(), again);
}

// Keeps every line it is given.
class KeepingLogger : public PAILogger {
public:
    void verbose(const std::string& m) override { lines.push_back("verbose " + m); }
    void info(const std::string& m) override { lines.push_back("info " + m); }
    void warning(const std::string& m) override { lines.push_back("warning " + m); }
    void error(const std::string& m) override { lines.push_back("error " + m); }
    // Reports the most detailed level and ignores changes to it, so that a caller which checks the
    // level first has no reason to hold a line back.
    unsigned logLevel() const override { return kPAILogLevelVerbose; }
    void setLogLevel(unsigned) override {}
    std::vector<std::string> lines;
};

TEST_F(PAITest, AReplacedLoggerGetsEveryLaterLine) {
    PAI* pai = PAI::sharedInstance();
    // Kept to be put back at the end, because the logger belongs to the shared instance and
    // PAILoggerTest expects to find a PAIDefaultLogger there.
    platform::Ref<PAILogger> previous = pai->logger();
    auto first = platform::make<KeepingLogger>();
    auto second = platform::make<KeepingLogger>();
    pai->setLogger(first);
    EXPECT_EQ(pai->logger(), platform::Ref<PAILogger>(first.get()));
    EXPECT_FALSE(pai->trackerWithName(" ", "UA-1"));
    ASSERT_EQ(first->lines.size(), 1u);
    EXPECT_NE(first->lines[0].find("Nil or empty name supplied. Cannot create tracker."), std::string::npos);
    pai->setLogger(first);  // the same again: nothing changes
    EXPECT_EQ(pai->logger(), platform::Ref<PAILogger>(first.get()));
    pai->setLogger(second);
    EXPECT_FALSE(pai->trackerWithName("", "UA-1"));
    // The count of the first logger stays at 1, which shows that a replaced logger is cut off and
    // not merely joined by the new one.
    EXPECT_EQ(first->lines.size(), 1u);
    EXPECT_EQ(second->lines.size(), 1u);
    pai->setLogger(previous);
}

// A tracker of another kind, as an application would make with its own class.
class NamedTracker : public PAITrackerImpl {};

TEST_F(PAITest, TrackersAreMadeByTheTrackerClassSet) {
    PAI* pai = PAI::sharedInstance();
    platform::Ref<PAITracker> plain = pai->trackerWithTrackingId("UA-1");
    ASSERT_TRUE(dynamic_cast<PAITrackerImpl*>(plain.get()));
    EXPECT_FALSE(dynamic_cast<NamedTracker*>(plain.get()));

    std::vector<std::string> made;
    // The factory holds made by reference, so it must be replaced before this test returns; the
    // calls below do that. It runs only for a name not yet registered, and receives the name
    // already trimmed.
    pai->setTrackerImplClass([&made](PAIDispatchSender* dispatcher, const std::string& name) {
        made.push_back(name);
        auto tracker =
            platform::make<NamedTracker>([&](NamedTracker& t) { return t.initWithDispatcher(dispatcher, name); });
        return platform::Ref<PAITracker>(tracker.get());
    });
    platform::Ref<PAITracker> named = pai->trackerWithName(" n ", "UA-2");
    EXPECT_EQ(made, std::vector<std::string>{"n"});
    ASSERT_TRUE(dynamic_cast<NamedTracker*>(named.get()));
    EXPECT_EQ(named->get(kPAITrackingId), "UA-2");
    // The name is found, so the factory is not called and the new tracking id is ignored; made
    // still has one entry at the end.
    EXPECT_EQ(pai->trackerWithName("n", "UA-3"), named);
    EXPECT_EQ(pai->defaultTracker(), plain);
    // The one made earlier stays what it was; so does the first default.
    EXPECT_EQ(pai->trackerWithTrackingId("UA-1"), plain);
    EXPECT_FALSE(dynamic_cast<NamedTracker*>(plain.get()));
    EXPECT_EQ(made.size(), 1u);

    // A tracker of the other kind sends like any other.
    named->send(PAIDictionaryBuilder::createAppView()->build());
    auto hits = storedHits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(text(hits[0].parameters, "&tid"), "UA-2");

    // A factory that makes nothing yields no tracker; an empty one restores the default.
    pai->setTrackerImplClass([](PAIDispatchSender*, const std::string&) { return platform::Ref<PAITracker>(); });
    EXPECT_FALSE(pai->trackerWithTrackingId("UA-4"));
    pai->setTrackerImplClass(nullptr);
    platform::Ref<PAITracker> again = pai->trackerWithTrackingId("UA-5");
    ASSERT_TRUE(dynamic_cast<PAITrackerImpl*>(again.get()));
    EXPECT_FALSE(dynamic_cast<NamedTracker*>(again.get()));
}

TEST_F(PAITest, SentHitsCarryTheModelTheUsageAndNoNulls) {
    PAI* pai = PAI::sharedInstance();
    platform::Ref<PAITracker> tracker = pai->trackerWithTrackingId("UA-9");
    // Drops the codes recorded while the tracker was being made, so that the first hit carries
    // only those of the calls below.
    PAIUsageTracker::getUsageSequence();
    tracker->set(kPAIScreenName, "Splash");
    pai->defaultTracker()->send(
        PAIDictionaryBuilder::createEventWithCategory("Balloon", std::nullopt, "sheep", nullptr)->build());
    tracker->send(PAIDictionaryBuilder::createAppView()->build());
    auto hits = storedHits();
    ASSERT_EQ(hits.size(), 2u);
    const PAIParameters& first = hits[0].parameters;
    EXPECT_EQ(text(first, "&t"), "event");
    EXPECT_EQ(text(first, "&ea"), "<null>");
    EXPECT_EQ(text(first, "&ev"), "<null>");
    EXPECT_EQ(text(first, "&cd"), "Splash");
    EXPECT_EQ(text(first, "&tid"), "UA-9");
    // The codes follow the order of the calls: K for set, o for defaultTracker, y for the event
    // constructor and L for send; build has no code. Sending takes the sequence and clears it, so
    // the second hit starts afresh with - for createAppView and L for send.
    EXPECT_EQ(text(first, "&_u"), ".KoyL");
    EXPECT_EQ(text(hits[1].parameters, "&_u"), ".-L");
    // The &z value differs from hit to hit.
    EXPECT_NE(text(first, "&z"), text(hits[1].parameters, "&z"));
    // Null parameters never reach the wire.
    std::string wire = PAIRequestBuilder::parametersForHit(hits[0], platform::Date::now());
    auto pairs = PAIStringUtil::decodeParametersFromQuery(wire);
    EXPECT_FALSE(pairs.count("ea"));
    EXPECT_FALSE(pairs.count("ev"));
    // The label was given, so it survives where the null action and value are left out.
    EXPECT_EQ(pairs["el"], "sheep");
}

TEST_F(PAITest, RateLimitingOnAVirtualClock) {
    platform::Ref<PAITracker> tracker = PAI::sharedInstance()->trackerWithTrackingId("UA-5");
    auto* impl = dynamic_cast<PAITrackerImpl*>(tracker.get());
    ASSERT_TRUE(impl);
    double now = 1000;
    // The clock reads now by reference, so raising the variable moves time for the tracker without
    // any waiting.
    impl->setClock([&now] { return now; });
    auto event = [] { return PAIDictionaryBuilder::createEventWithCategory("c", "a", "l", 1)->build(); };

    platform::LogCapture log;
    PAI::sharedInstance()->logger()->setLogLevel(kPAILogLevelInfo);
    // The tracker starts with 60 credits and the clock stands still, so nothing is refilled and
    // the 61st event is dropped.
    for (int i = 0; i < 61; ++i) tracker->send(event());
    EXPECT_EQ(storedHits().size(), 60u);
    EXPECT_TRUE(log.contains("Excessive tracking detected and throttled."));
    // Transactions and items are never limited.
    tracker->send(PAIDictionaryBuilder::createTransactionWithId("t1", "shop", 1.5, 0, 0, "EUR")->build());
    tracker->send(PAIDictionaryBuilder::createItemWithTransactionId("t1", "n", "s", "c", 1.5, 2, "EUR")->build());
    EXPECT_EQ(storedHits().size(), 62u);
    // Half a credit per second: one hit after two seconds, not after one.
    now += 1;
    // From 0 credits one second gives 0.5, which is less than the 1 a hit costs, so the event is
    // dropped and the 0.5 stays.
    tracker->send(event());
    EXPECT_EQ(storedHits().size(), 62u);
    // Two more seconds bring the balance to 1.5. The first event takes it to 0.5, and the second
    // is dropped.
    now += 2;
    tracker->send(event());
    EXPECT_EQ(storedHits().size(), 63u);
    tracker->send(event());
    EXPECT_EQ(storedHits().size(), 63u);
    // A hit without a type still goes on, after a warning, and costs a credit.
    now += 10;
    tracker->send({{"&el", "untyped"}});
    EXPECT_EQ(storedHits().size(), 64u);
    EXPECT_TRUE(log.contains("Bad or missing hit type."));
    // 0.5 was left, ten seconds add 5 and the untyped hit takes 1, which makes 4.5.
    EXPECT_NEAR(impl->trackingCredits(), 0.5 + 5 - 1, 1e-9);
    // The level is a setting of the shared logger, so it goes back to warning for the tests that
    // follow.
    PAI::sharedInstance()->logger()->setLogLevel(kPAILogLevelWarning);
}

TEST_F(PAITest, OptOutAndResetStartAfresh) {
    PAI* pai = PAI::sharedInstance();
    platform::Ref<PAITracker> tracker = pai->trackerWithTrackingId("UA-6");
    tracker->send(PAIDictionaryBuilder::createAppView()->build());
    EXPECT_EQ(storedHits().size(), 1u);
    std::string id = pai->clientId();
    pai->setOptOut(true);
    EXPECT_TRUE(pai->optOut());
    tracker->send(PAIDictionaryBuilder::createAppView()->build());
    // The count falls from 1 to 0: opting out deletes the hit already stored as well as refusing
    // the new one.
    EXPECT_EQ(storedHits().size(), 0u);
    pai->setOptOut(false);

    pai->reset();
    EXPECT_FALSE(pai->defaultTracker());
    // This check must come before the call to clientId() below, which makes a new store.
    EXPECT_FALSE(std::filesystem::exists(PAIDataStore::databaseFullPath(kPAIStoreFileName)));
    EXPECT_NE(pai->clientId(), id);  // a new store, a new id
}

TEST_F(PAITest, TrackedViewControllerWithoutNameOrTracker) {
    platform::Ref<PAITrackedViewController> page = platform::make<PAITrackedViewController>();
    {
        platform::LogCapture log;
        PAI::sharedInstance()->logger()->setLogLevel(kPAILogLevelInfo);
        page->viewDidAppear(false);
        PAI::sharedInstance()->logger()->setLogLevel(kPAILogLevelWarning);
        EXPECT_TRUE(log.contains("Tracked view controller missing view name."));
    }
    page->setScreenName("Info");
    page->viewDidAppear(false);  // no default tracker: nothing
    EXPECT_EQ(storedHits().size(), 0u);
    platform::Ref<PAITracker> tracker = PAI::sharedInstance()->trackerWithTrackingId("UA-7");
    // With a default tracker present, appearing sends an app view and also leaves the screen name
    // set on the tracker. That is why the later event, built without a name, carries Info as its
    // &cd.
    page->viewDidAppear(false);
    tracker->send(PAIDictionaryBuilder::createEventWithCategory("c", "a", std::nullopt, nullptr)->build());
    auto hits = storedHits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(text(hits[0].parameters, "&t"), "appview");
    EXPECT_EQ(text(hits[1].parameters, "&cd"), "Info");
}

TEST(PAIDictionaryBuilderTest, ValuesCampaignsAndMisuse) {
    platform::LogCapture log;
    // Text that is not a number becomes a null value and does not fail the build; numbers such as
    // 2.5 are kept as text.
    auto b = PAIDictionaryBuilder::createEventWithCategory("c", std::nullopt, "l", "not a number");
    EXPECT_TRUE(b->build().at("&ev").isNull());
    EXPECT_EQ(PAIDictionaryBuilder::createEventWithCategory("c", "a", "l", 2.5)->get("&ev"), "2.5");
    EXPECT_EQ(PAIDictionaryBuilder::createTimingWithCategory("load", 1200, "n", "l")->get("&utt"), "1200");
    // The value comes first and the key second, so this is a call without a key. It is logged and
    // changes nothing else checked here.
    b->set("x", std::nullopt);
    EXPECT_TRUE(log.contains("nil key not allowed in setString"));
    // Only strings and nulls are taken. The integer is logged and skipped, and get() answers
    // nothing for it, just as it does for the null.
    b->setAll({{"&a", "1"}, {"&b", nullptr}, {"&c", 5}});
    EXPECT_EQ(b->get("&a"), "1");
    EXPECT_EQ(b->get("&b"), std::nullopt);
    EXPECT_EQ(b->get("&c"), std::nullopt);
    EXPECT_TRUE(log.contains("Unexpected value type: integer"));

    auto campaign = PAIDictionaryBuilder::createAppView();
    campaign->setCampaignParametersFromUrl("http://h/p?utm_source=news+letter&gclid=abc%21");
    const PAIParameters& p = campaign->build();
    EXPECT_EQ(text(p, "&cs"), "news letter");
    EXPECT_EQ(text(p, "&gclid"), "abc!");
    // Campaign fields the URL does not name are set to null instead of being left absent, so
    // text() gives <null> and not <missing>.
    for (const char* absent : {"&dclid", "&gmob_t", "&cm", "&cn", "&ck", "&cc", "&ci"})
        EXPECT_EQ(text(p, absent), "<null>") << absent;
    EXPECT_EQ(PAIFields::customDimensionForIndex(3), "&cd3");
    EXPECT_EQ(PAIFields::contentGroupForIndex(1), "&cg1");
    EXPECT_EQ(PAIFields::customMetricForIndex(12), "&cm12");
}

// Static constructors hand out autoreleased objects, as everywhere else: the
// caller's pool holds the only reference, and draining it ends the object.
TEST(PAIDictionaryBuilderTest, StaticConstructorsReturnAutoreleasedObjects) {
    const std::function<platform::Object*()> constructors[] = {
        [] { return PAIDictionaryBuilder::createAppView(); },
        [] { return PAIDictionaryBuilder::createEventWithCategory("c", "a", "l", 1); },
        [] { return PAIDictionaryBuilder::createExceptionWithDescription("d", true); },
        [] { return PAIDictionaryBuilder::createItemWithTransactionId("t", "n", "s", "c", 1.5, 2, "EUR"); },
        [] { return PAIDictionaryBuilder::createSocialWithNetwork("n", "a", "t"); },
        [] { return PAIDictionaryBuilder::createTimingWithCategory("c", 10, "n", "l"); },
        [] { return PAIDictionaryBuilder::createTransactionWithId("t", "a", 1, 0, 0, "EUR"); },
        [] { return PAIRequestBuilder::requestBuilder(); },
    };
    for (std::size_t i = 0; i < std::size(constructors); ++i) {
        SCOPED_TRACE(i);
        // A weak reference does not keep the object alive, so it can show after the pool has
        // drained whether anything else still held it.
        platform::WeakRef<platform::Object> made;
        {
            // The inner block ends the pool before the check below. A count of 1 inside it means
            // that the constructor left no extra reference behind.
            platform::AutoreleasePool pool;
            platform::Object* object = constructors[i]();
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(object->retainCount(), 1u);
            made = object;
        }
        EXPECT_FALSE(made.lock()) << "the pool held the only reference";
    }
}

TEST(PAILoggerTest, LevelsOfTheDefaultLogger) {
    platform::Ref<PAIDefaultLogger> logger = platform::make<PAIDefaultLogger>();
    platform::LogCapture log;
    logger->warning("w1");
    // The logger starts at warning level, so this line is dropped and i2, logged after the level
    // is raised, is the first info line kept. At level none even an error is dropped.
    logger->info("i1");
    logger->setLogLevel(kPAILogLevelVerbose);
    logger->info("i2");
    logger->verbose("v2");
    logger->setLogLevel(kPAILogLevelNone);
    logger->error("e3");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: w1", "INFO: i2", "VERBOSE: v2"}));

    // Client lines carry the tag, the version, the operation and the place.
    PAIDefaultLogger* current = dynamic_cast<PAIDefaultLogger*>(PAICurrentLogger().get());
    ASSERT_TRUE(current);
    log.clear();
    PAI_LOG_WARNING("hello %d", 5);
    ASSERT_EQ(log.lines().size(), 1u);
    // A reverse search limited to position 0 that returns 0 means the line starts with this text.
    // The line number is left out of the checks, so edits above do not break them.
    EXPECT_EQ(log.lines()[0].rfind("WARNING: PulseAnalytics 3.06 ", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("(PAITest.cpp:"), std::string::npos);
    // The expected ending is 10 characters long, which is where the 10 comes from; change both
    // together.
    EXPECT_EQ(log.lines()[0].substr(log.lines()[0].size() - 10), "): hello 5");
}

TEST_F(PAITest, ExceptionReportingInstallsOnceAndRestoresThePredecessor) {
    std::terminate_handler before = std::get_terminate();
    PAI* pai = PAI::sharedInstance();
    pai->setTrackUncaughtExceptions(true);
    std::terminate_handler installed = std::get_terminate();
    EXPECT_NE(installed, before);
    EXPECT_TRUE(PAIUncaughtExceptionHandler::isInstalled());
    // Turning it on twice must not take the installed handler for its own predecessor. The single
    // switch-off below would then fail to bring back the handler saved in before.
    pai->setTrackUncaughtExceptions(true);
    EXPECT_EQ(std::get_terminate(), installed);
    EXPECT_TRUE(pai->trackUncaughtExceptions());
    pai->setTrackUncaughtExceptions(false);
    EXPECT_EQ(std::get_terminate(), before);
    EXPECT_FALSE(pai->trackUncaughtExceptions());
}

TEST_F(PAITest, ConnectionsComeFromTheGivenClassAndDryRunSendsNothing) {
    PAI* pai = PAI::sharedInstance();
    // Atomic so that the factory may run on another thread than the predicate that polls the
    // count.
    std::atomic<int> made{0};
    // Counts the request and passes it on to the ordinary connection, so the behaviour under test
    // is unchanged.
    pai->setUrlConnectionClass([&made](platform::URLRequest* request, platform::DispatchQueue* queue,
                                       PAIURLConnection::CompletionHandler handler) {
        ++made;
        return PAIURLConnection::connection(request, queue, std::move(handler));
    });
    pai->setDryRun(true);
    EXPECT_TRUE(pai->dryRun());
    pai->trackerWithTrackingId("UA-8")->send(PAIDictionaryBuilder::createAppView()->build());
    pai->dispatch();
    // Dry run: the hit is "sent" with status 200 and deleted, with no traffic
    // (the collector address refuses every connection).
    EXPECT_TRUE(runMainUntil([&] { return made == 1 && storedHits().empty(); }));
    pai->setDryRun(false);
    // Replaces the factory that refers to made, a local variable that ends with this test while
    // the shared instance lives on.
    pai->setUrlConnectionClass(
        [](platform::URLRequest* request, platform::DispatchQueue* queue, PAIURLConnection::CompletionHandler handler) {
            return PAIURLConnection::connection(request, queue, std::move(handler));
        });
}

}  // namespace pai_test_cpp
