// App events against the graph server: when buffered events go out (timer,
// count, on demand, session change), what a post carries, what each kind of
// reply does to the events, the bound on failing posts, and that nothing is
// lost across a restart.
#include "social/session/KTAppEvents.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "SocialGraphTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSessionAppEventsState.h"
#include "support/TestSupport.h"

namespace kt_app_events_test_cpp {

using platform::LogCapture;
using platform::Ref;
using platform::Value;

namespace {

class KTAppEventsTest : public social_test::SocialGraphTest {
protected:
    // Runs the timer's action at once instead of waiting out its interval. The timer has to exist
    // already, as it does once an event was logged.
    static void fireTimer() { KTAppEvents::singleton()->flushTimer()->fire(); }
    static void logEvents(const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) KTAppEvents::logEvent(prefix + std::to_string(i));
    }
    // Builds the names logEvents uses, in the same order: "e" and 3 give e0, e1 and e2. Comparing
    // against it checks the order as well as the content.
    static std::vector<std::string> names(const std::string& prefix, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }
    // Runs the main loop until the last session's post was answered.
    static bool postAnswered() {
        // A post seen by the server is not finished for the client, which drops or keeps the
        // events when the answer arrives. Tests wait here before they rely on that outcome. An
        // event must have been logged first, since the last session is dereferenced; on a timeout
        // the result is false.
        return platform::RunLoop::main()->runUntil(
            [] { return !KTAppEvents::singleton()->lastSessionLoggedTo()->appEventsState()->requestInFlight(); },
            knot_test::kEventWait);
    }
    static void post(const char* notification) {
        platform::NotificationCenter::defaultCenter()->postNotification(notification, nullptr);
    }
};

TEST_F(KTAppEventsTest, EventsGoOutOnTheMinuteTimer) {
    KTAppEvents::logEvent("level_done", 2.5, {{"level", "3"}, {"stars", 2}});
    KTAppEvents* events = KTAppEvents::singleton();
    ASSERT_NE(events->flushTimer(), nullptr);
    EXPECT_EQ(events->flushTimer()->timeInterval(), 60.0);
    EXPECT_TRUE(events->flushTimer()->repeats());
    // An absence proves something only after pending work has had its chance to run, hence
    // settle() before the checks that nothing was sent.
    settle();
    EXPECT_TRUE(activityPosts().empty()) << "nothing goes out before the timer";

    fireTimer();
    ASSERT_TRUE(waitForActivityPosts(1));
    // The settings were fetched first.
    EXPECT_EQ(received("GET", "/v2.0/4242").size(), 1u);
    const knot_test::GraphReceived post = activityPosts()[0];
    EXPECT_EQ(post.field("event"), "CUSTOM_APP_EVENTS");
    EXPECT_TRUE(post.multipart.complete);
    const Value::Array sent = eventsOf(post);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["_eventName"].stringValue(), "level_done");
    EXPECT_EQ(sent[0]["_valueToSum"].realValue(), 2.5);
    // The log time is in whole seconds and comes from the test's clock, so it can be compared
    // exactly.
    EXPECT_EQ(sent[0]["_logTime"].integerValue(), static_cast<std::int64_t>(kNow));
    EXPECT_EQ(sent[0]["level"].stringValue(), "3");
    EXPECT_EQ(sent[0]["stars"].integerValue(), 2);
    // The mark is left out for explicit events, and a missing key reads as null.
    EXPECT_TRUE(sent[0]["_implicitlyLogged"].isNull());

    // An empty buffer sends nothing at the next tick.
    graph.clearReceived();
    fireTimer();
    settle();
    EXPECT_TRUE(activityPosts().empty());
}

TEST_F(KTAppEventsTest, MoreThanAHundredEventsGoOutAtOnceAndFlushSendsOnDemand) {
    // The limit is passed by more than 100 events, not reached by 100: e0 to e99 wait, and e100,
    // the 101st, sends them all in one post.
    logEvents("e", 100);
    settle();
    EXPECT_TRUE(activityPosts().empty()) << "100 events wait";
    KTAppEvents::logEvent("e100");
    ASSERT_TRUE(waitForActivityPosts(1));
    EXPECT_EQ(namesOf(activityPosts()[0]), names("e", 101));
    ASSERT_TRUE(postAnswered());  // one post per session at a time

    KTAppEvents::logEvent("asked");
    KTAppEvents::flush();
    // The number waited for is the total since the last clearing, so the second post is found at
    // index 1 and the third at index 2.
    ASSERT_TRUE(waitForActivityPosts(2));
    EXPECT_EQ(namesOf(activityPosts()[1]), std::vector<std::string>{"asked"});
    ASSERT_TRUE(postAnswered());

    // Explicit only: neither the count nor the timer send.
    KTAppEvents::setFlushBehavior(KTAppEventsFlushBehaviorExplicitOnly);
    // 120 events are over the count limit and the timer fires as well, yet the total stays at 2
    // until the explicit flush sends them together.
    logEvents("x", 120);
    fireTimer();
    settle();
    EXPECT_EQ(activityPosts().size(), 2u);
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(3));
    EXPECT_EQ(namesOf(activityPosts()[2]), names("x", 120));
}

TEST_F(KTAppEventsTest, ARefusedPostDropsItsEventsAndAFailedOneKeepsThem) {
    struct Case {
        const char* name;
        social_test::Activities reply;
        bool kept;
    };
    // The line is drawn between a request the server refused with 400, whose events are given up,
    // and a failure on the way or inside the server, after which the same events are worth sending
    // again.
    const Case cases[] = {
        {"accepted", social_test::Activities::Accept, false},
        {"refused with 400", social_test::Activities::Refuse400, false},
        {"failed with 500", social_test::Activities::Fail500, true},
        {"connection dropped", social_test::Activities::Drop, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graph.clearReceived();
        // Starts the client over, so that events kept by one case and its failed post do not run
        // into the next.
        resetClient();
        std::vector<Value> notified;
        // The observer writes into a local vector through a reference, so it is removed at the end
        // of each round, before the vector goes.
        auto token = platform::NotificationCenter::defaultCenter()->addObserver(
            KTAppEventsLoggingResultNotification(), nullptr, nullptr,
            [&](platform::Notification* n) { notified.push_back(n->userInfo()); });

        activities = c.reply;
        KTAppEvents::logEvent("first");
        KTAppEvents::flush();
        ASSERT_TRUE(waitForActivityPosts(1));
        ASSERT_TRUE(postAnswered());

        activities = social_test::Activities::Accept;
        KTAppEvents::logEvent("second");
        KTAppEvents::flush();
        ASSERT_TRUE(waitForActivityPosts(2));
        ASSERT_TRUE(postAnswered());  // before the next case changes the server's answer
        // In the kept cases both events travel in one post, the older one in front.
        const std::vector<std::string> expected =
            c.kept ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{"second"};
        EXPECT_EQ(namesOf(activityPosts()[1]), expected);
        // Only a refusal is reported, as an app-events error.
        const bool refused = c.reply == social_test::Activities::Refuse400;
        ASSERT_EQ(notified.size(), refused ? 1u : 0u) << platform::Value(notified).description();
        if (refused) {
            auto error = KTErrorUtility::decodeError(notified[0]);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), KTErrorAppEventsFlushFailed);
        }
        platform::NotificationCenter::defaultCenter()->removeObserver(token);
    }
}

TEST_F(KTAppEventsTest, AServerThatKeepsFailingIsNotPostedToForEverAndKeepsTheEvents) {
    activities = social_test::Activities::Fail500;
    KTAppEvents::logEvent("patient");
    // One failed post per tick. Waiting for the answer each time matters, because a tick during a
    // running post would not start another and the failures would not add up.
    for (int i = 1; i <= KTAppEvents::kMaxFailedPosts; ++i) {
        fireTimer();
        ASSERT_TRUE(waitForActivityPosts(static_cast<std::size_t>(i)));
        ASSERT_TRUE(postAnswered());
    }
    KTSettings::setLoggingBehavior({KTLoggingBehaviorAppEvents});
    LogCapture log;
    fireTimer();
    // A new event and a further tick do not lift the bound; the event is still accepted into the
    // buffer.
    KTAppEvents::logEvent("more");
    fireTimer();
    settle();
    EXPECT_EQ(activityPosts().size(), static_cast<std::size_t>(KTAppEvents::kMaxFailedPosts));
    EXPECT_TRUE(log.contains("KTAppEvents: Flushing skipped - the last 5 posts failed"));

    // Leaving the foreground keeps them on disk.
    post(platform::kApplicationWillResignActiveNotification);
    auto persisted = KTAppEvents::retrievePersistedAppEventData();
    ASSERT_TRUE(persisted);
    // These are "patient", left over from the failed posts, and "more", logged after posting had
    // stopped.
    EXPECT_EQ((*persisted)["events"].arrayValue().size(), 2u);

    // The next activation tries again, with all of them.
    activities = social_test::Activities::Accept;
    post(platform::kApplicationDidBecomeActiveNotification);
    // Becoming active clears the bound, so exactly one post follows the failed ones. It carries
    // the events written to disk, and the file is gone afterwards.
    ASSERT_TRUE(waitForActivityPosts(KTAppEvents::kMaxFailedPosts + 1));
    EXPECT_EQ(namesOf(activityPosts().back()), (std::vector<std::string>{"patient", "more"}));
    EXPECT_FALSE(KTAppEvents::retrievePersistedAppEventData());
}

TEST_F(KTAppEventsTest, NoEventIsLostAcrossARestart) {
    // The dropped connection leaves "before" with the client as unsent, so at termination there
    // are two kinds of events to write: one from a failed post and one not yet posted.
    activities = social_test::Activities::Drop;
    KTAppEvents::logEvent("before");
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(1));
    ASSERT_TRUE(postAnswered());
    KTAppEvents::logEvent("unsent");
    post(platform::kApplicationWillTerminateNotification);
    ASSERT_TRUE(std::filesystem::exists(KTAppEvents::persistenceFilePath()));

    // A new process: the first event brings the persisted ones back and
    // sends them all.
    resetClient();
    KTSettings::reset();
    KTSettings::setShouldAutoPublishInstall(false);
    // Has to be given again after the reset, since an event without an app ID is dropped.
    KTSettings::setDefaultAppID(kAppID);
    activities = social_test::Activities::Accept;
    graph.clearReceived();
    KTAppEvents::logEvent("after");
    // There is no flush here: finding persisted events is itself a reason to send. They go ahead
    // of the event that brought them back.
    ASSERT_TRUE(waitForActivityPosts(1));
    EXPECT_EQ(namesOf(activityPosts()[0]), (std::vector<std::string>{"before", "unsent", "after"}));
    EXPECT_FALSE(std::filesystem::exists(KTAppEvents::persistenceFilePath()));
}

TEST_F(KTAppEventsTest, NamesKeysAndValuesAreChecked) {
    // An identifier has 1 to 40 characters. It begins with a letter, digit or underscore, and
    // spaces and hyphens are allowed from the second character on: "9 lives" passes, while " a"
    // and "-a" do not.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {std::string(40, 'a'), true},
        {std::string(41, 'a'), false},
        {"", false},
        {"_a b-c", true},
        {"-a", false},
        {" a", false},
        {"a!", false},
        {"9 lives", true},
    };
    for (const auto& c : cases) {
        KTAppEvents* events = KTAppEvents::singleton();
        EXPECT_EQ(events->validateIdentifier(c.name), c.valid) << "'" << c.name << "'";
    }

    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    LogCapture log;
    std::vector<Value> notified;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        KTAppEventsLoggingResultNotification(), nullptr, nullptr,
        [&](platform::Notification* n) { notified.push_back(n->userInfo()); });
    // A date is neither a string nor a number, so the whole event is refused, not just the one
    // parameter. The next two fail on a key and on the event name.
    KTAppEvents::logEvent("dated", {{"when", Value(platform::Date(kNow))}});
    KTAppEvents::logEvent("bad key", {{"-key", "v"}});
    KTAppEvents::logEvent("bad name!");
    KTAppEvents::logEvent("good", {{"key", "v"}});
    platform::NotificationCenter::defaultCenter()->removeObserver(token);

    // One notice for each of the three refused events and none for the good one. The observer is
    // already gone, so nothing from the later flush can add to the number.
    EXPECT_EQ(notified.size(), 3u);
    for (const Value& n : notified) EXPECT_EQ(KTErrorUtility::decodeError(n)->code(), KTErrorAppEventsFlushFailed);
    EXPECT_TRUE(log.contains("The values in the parameters dictionary must be NSStrings or NSNumbers"));
    EXPECT_TRUE(log.contains("KTSDKLog: Invalid identifier: 'bad name!'.  Must be between 1 and 40 characters"));
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(1));
    // Refused events do not enter the buffer, so the good event travels alone.
    EXPECT_EQ(namesOf(activityPosts()[0]), std::vector<std::string>{"good"});
}

TEST_F(KTAppEventsTest, EventsTravelWithTheRightTokenInTheBodyOnly) {
    // An empty token stands for a post that must have no access_token field at all.
    struct Case {
        const char* name;
        std::optional<std::string> clientToken;
        bool userSession;
        std::optional<std::string> token;
    };
    // Without a user the token is put together from the app ID and the client token, "4242" and
    // "ct" joined by a bar. A user's token takes precedence even when a client token is set.
    const Case cases[] = {
        {"anonymous", std::nullopt, false, std::nullopt},
        {"app token", "ct", false, "4242|ct"},
        {"user token", "ct", true, "user-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetClient();
        graph.clearReceived();
        KTSettings::setClientToken(c.clientToken);
        // Declared outside the condition so that the session lives until its post has been
        // checked.
        Ref<KTSession> user;
        if (c.userSession) {
            user = session("user-token");
            KTSession::setActiveSession(user);
        }
        KTAppEvents::logEvent("who");
        KTAppEvents* events = KTAppEvents::singleton();
        EXPECT_EQ(events->doesSessionHaveUserToken(events->lastSessionLoggedTo()), c.userSession);
        KTAppEvents::flush();
        ASSERT_TRUE(waitForActivityPosts(1));
        const knot_test::GraphReceived post = activityPosts()[0];
        // Checked apart from the body field, because a token sent in both places would pass the
        // next check.
        EXPECT_EQ(post.query.count("access_token"), 0u) << post.target;
        EXPECT_EQ(post.field("access_token"), c.token);
    }
}

TEST_F(KTAppEventsTest, LoggingToAnotherSessionSendsTheEventsOfTheLastOneFirst) {
    // The two sessions get a null token cache, so neither picks up nor leaves behind a cached
    // token.
    auto make = [](const std::string& appID) {
        return platform::make<KTSession>([&](KTSession& s) {
            return s.initWithAppID(appID, std::nullopt, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
    };
    // The second application needs its own settings answer besides the one for its posts, since
    // settings are fetched before events go out.
    graph.on("GET", R"(/v2\.0/777)", knot_test::GraphReply::json(settingsReply));
    graph.on("POST", R"(/v2\.0/777/activities)", knot_test::GraphReply::json("true"));
    Ref<KTSession> first = make(kAppID), second = make("777");
    KTAppEvents::logEvent("one", std::nullopt, std::nullopt, first);
    KTAppEvents::logEvent("two", std::nullopt, std::nullopt, second);
    ASSERT_TRUE(waitForActivityPosts(1));
    // Logging "two" to the other session is what sends "one", with no flush or timer involved. The
    // new session's own event keeps waiting until the flush below.
    EXPECT_EQ(namesOf(activityPosts()[0]), std::vector<std::string>{"one"});
    EXPECT_TRUE(received("POST", "/v2.0/777/activities").empty());
    KTAppEvents::flush();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return !received("POST", "/v2.0/777/activities").empty(); },
                                                    knot_test::kEventWait));
    EXPECT_EQ(namesOf(received("POST", "/v2.0/777/activities")[0]), std::vector<std::string>{"two"});
}

TEST_F(KTAppEventsTest, ImplicitEventsGoOutOnlyWhenTheApplicationAllowsThem) {
    graph.on("GET", R"(/v2\.0/4242)",
             knot_test::GraphReply::json(R"({"supports_attribution":true,"supports_implicit_sdk_logging":false})"));
    // The settings are not known yet, so this implicit event is still buffered; it is taken out
    // when the flush has fetched them.
    KTAppEvents::logImplicitEvent("kt_quiet", std::nullopt, std::nullopt, nullptr);
    KTSettings::setLoggingBehavior({KTLoggingBehaviorAppEvents});
    LogCapture log;
    KTAppEvents::flush();
    // No post will come in this case, so the wait is for the settings to arrive instead.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([] { return KTAppEvents::singleton()->haveFetchedAppSettings(); },
                                                    knot_test::kEventWait));
    settle();
    EXPECT_TRUE(activityPosts().empty());
    EXPECT_TRUE(log.contains("KTAppEvents: Flushing skipped - no events after removing implicitly logged ones."));
    // Once the settings are known, implicit events are not even kept.
    KTAppEvents::logImplicitEvent("kt_dropped", std::nullopt, std::nullopt, nullptr);
    KTAppEvents::logEvent("explicit");
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(1));
    // Neither implicit event is in the post: the first was removed before sending and the second
    // was not taken in.
    EXPECT_EQ(namesOf(activityPosts()[0]), std::vector<std::string>{"explicit"});
}

TEST_F(KTAppEventsTest, WithoutAnyAppIDAnEventIsDroppedWithANoticeInsteadOfAnException) {
    KTSettings::setDefaultAppID(std::nullopt);
    std::vector<Value> notified;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        KTAppEventsLoggingResultNotification(), nullptr, nullptr,
        [&](platform::Notification* n) { notified.push_back(n->userInfo()); });
    // The missing app ID surfaces as a notification whose error carries the reason, so a caller
    // that merely logs an event needs no exception handling.
    EXPECT_NO_THROW(KTAppEvents::logEvent("orphan"));
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    ASSERT_EQ(notified.size(), 1u);
    // rfind with position 0 tries a match at the very start only, which makes this a prefix test:
    // 0 when the text begins so, npos otherwise.
    EXPECT_EQ(KTErrorUtility::decodeError(notified[0])
                  ->detail(KTAppEventsReasonKey())
                  .stringValue()
                  .rfind("KTSession: No AppID provided", 0),
              0u);
    // No session could be made, so none is recorded; code that follows this pointer has to expect
    // null.
    EXPECT_EQ(KTAppEvents::singleton()->lastSessionLoggedTo(), nullptr);
}

// Events logged while a post is under way are written when the application
// ends, and come back (once) in the next run, whatever the post's fate.
TEST_F(KTAppEventsTest, EventsLoggedWhileAPostIsUnderWaySurviveTheEnd) {
    // Holds the server's answer back inside its handler, which keeps the post under way until the
    // gate is opened.
    knot_test::Gate postHeld;
    graph.onRequest("POST", R"(/v2\.0/4242/activities)", [&](const knot_test::GraphReceived&) {
        postHeld.wait();
        return knot_test::GraphReply::json("true");
    });
    KTAppEvents::logEvent("sent");
    KTAppEvents::flush();
    ASSERT_TRUE(waitForActivityPosts(1));
    // Makes sure the post really is unanswered; otherwise the events below would not be logged
    // during a post and the test would show nothing.
    ASSERT_TRUE(KTAppEvents::singleton()->lastSessionLoggedTo()->appEventsState()->requestInFlight());
    KTAppEvents::logEvent("during1");
    post(platform::kApplicationWillResignActiveNotification);
    KTAppEvents::logEvent("during2");
    // The second write follows the first with the post still running, so it must add "during2"
    // without losing "during1".
    post(platform::kApplicationWillTerminateNotification);
    // Opened after both writes, so the file was made without knowing how the post would end.
    postHeld.open();
    ASSERT_TRUE(postAnswered());

    // A new process sends what was logged during the post, once.
    resetClient();
    KTSettings::reset();
    KTSettings::setShouldAutoPublishInstall(false);
    KTSettings::setDefaultAppID(kAppID);
    graph.clearReceived();
    graph.on("POST", R"(/v2\.0/4242/activities)", knot_test::GraphReply::json("true"));
    KTAppEvents::logEvent("after");
    ASSERT_TRUE(waitForActivityPosts(1));
    // "sent" is missing because the server accepted it, and "during1" appears once although the
    // application wrote its events twice.
    EXPECT_EQ(namesOf(activityPosts()[0]), (std::vector<std::string>{"during1", "during2", "after"}));
    // The server stops before the locals its handlers read go.
    graph.stop();
}

// Settings that are valid JSON but no object still let the events go out,
// on an explicit flush as on the timer.
TEST_F(KTAppEventsTest, SettingsThatAreNoObjectDoNotStopTheEvents) {
    for (const char* body : {"[]", "null", "true", "\"x\""}) {
        SCOPED_TRACE(body);
        // The settings are fetched once per client, so each body needs a fresh client to be seen
        // at all.
        resetClient();
        graph.clearReceived();
        graph.on("GET", R"(/v2\.0/4242)", knot_test::GraphReply::json(body));
        KTAppEvents::logEvent("kept");
        KTAppEvents::flush();
        ASSERT_TRUE(waitForActivityPosts(1));
        EXPECT_EQ(namesOf(activityPosts()[0]), std::vector<std::string>{"kept"});
        // Lets the answer arrive before the next round resets the client.
        ASSERT_TRUE(postAnswered());
    }
}

// Any thread may log before a session exists: every event of every thread
// is kept and sent, and the main thread may then set a session of its own.
TEST_F(KTAppEventsTest, ThreadsLoggingBeforeAnySessionLoseNothing) {
    // Keeps the count limit from sending while the threads still log. Their 8 times 100 events
    // make 800, below the buffer's cap of 1000, so a missing event cannot be explained by a full
    // buffer.
    KTAppEvents::setFlushBehavior(KTAppEventsFlushBehaviorExplicitOnly);
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    // Holds the threads back until all have been created, so that they log their first events as
    // close together as possible, when no session exists yet.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) KTAppEvents::logEvent("t" + std::to_string(t) + "_" + std::to_string(i));
        });
    go = true;
    for (auto& thread : threads) thread.join();

    std::size_t sent = 0;
    KTAppEvents::flush();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [&] {
            // The condition runs again and again over the posts received so far, so the sum starts
            // from zero each time; the events may be spread over several posts.
            sent = 0;
            for (const auto& p : activityPosts()) sent += namesOf(p).size();
            return sent >= kThreads * kEach;
        },
        20));
    // The wait ends at 800 or more, so this equality is what catches an event sent twice.
    EXPECT_EQ(sent, static_cast<std::size_t>(kThreads * kEach));

    // The session made for the threads' events must not stand in the way of one the application
    // sets itself.
    Ref<KTSession> mine = session("main-token");
    KTSession::setActiveSession(mine);
    EXPECT_EQ(KTSession::activeSessionIfExists(), mine.get());
}

}  // namespace

}  // namespace kt_app_events_test_cpp
