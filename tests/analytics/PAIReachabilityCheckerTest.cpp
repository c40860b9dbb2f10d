/*
 * Checks how network flags become a reachability status and how changes of it reach the delegate.
 * A checker is made for a host, gets its operations before start, and from then on reports a
 * status only when it differs from the last one. Besides the flags, the outcome of real
 * connections, passed in through connectionSucceeded and connectionFailed, moves the status as
 * well. Some reports arrive through the main loop, so the tests run it until they are in.
 */
#include "analytics/PAIReachabilityChecker.h"

#include <gtest/gtest.h>

#include <vector>

#include "AnalyticsTestSupport.h"
#include "platform/foundation/Log.h"

namespace pai_reachability_checker_test_cpp {

namespace {

// Records each reported status in order, so a test can check both the values and that no extra
// call was made.
struct Listener : platform::Object, PAIReachabilityDelegate {
    void reachabilityStatusChanged(PAIReachabilityChecker*, std::int32_t status) override { seen.push_back(status); }
    std::vector<std::int32_t> seen;
};

}  // namespace

TEST(PAIReachabilityCheckerTest, StatusForFlags) {
    struct Case {
        std::uint32_t flags;
        std::int32_t status;
    };
    // Connection required turns a reachable host into an unreachable one. Connection on traffic
    // lifts that again, but connection on demand does not when intervention is required too.
    const Case cases[] = {
        {0, kPAINotReachable},
        {kPAIReachabilityFlagReachable, kPAIReachableViaLocalNetwork},
        {kPAIReachabilityFlagReachable | kPAIReachabilityFlagIsWWAN, kPAIReachableViaCellular},
        {kPAIReachabilityFlagReachable | kPAIReachabilityFlagConnectionRequired, kPAINotReachable},
        {kPAIReachabilityFlagReachable | kPAIReachabilityFlagConnectionRequired |
             kPAIReachabilityFlagConnectionOnTraffic,
         kPAIReachableViaLocalNetwork},
        {kPAIReachabilityFlagReachable | kPAIReachabilityFlagConnectionRequired |
             kPAIReachabilityFlagConnectionOnDemand | kPAIReachabilityFlagInterventionRequired,
         kPAINotReachable},
    };
    for (const Case& c : cases) EXPECT_EQ(PAIReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;
}

TEST(PAIReachabilityCheckerTest, ReportsChangesThroughTheOperationsAndFailures) {
    platform::Ref<Listener> listener = platform::make<Listener>();
    {
        platform::LogCapture log;
        EXPECT_FALSE(PAIReachabilityChecker::checker(listener.get(), ""));
        EXPECT_TRUE(log.contains("Invalid host specified."));
    }
    platform::Ref<PAIReachabilityChecker> checker = PAIReachabilityChecker::checker(listener.get(), "127.0.0.1");
    ASSERT_TRUE(checker);

    // Operations of the test's own: the callback is kept to report flags by hand.
    PAIReachabilityApi::Callback callback;
    int released = 0;
    PAIReachabilityApi api;
    // The handle is only a token that is not null: none of the test's operations looks inside it.
    api.create = [](const std::string&) { return std::make_shared<int>(1); };
    api.setCallback = [&](const PAIReachabilityApi::Handle&, PAIReachabilityApi::Callback c) {
        callback = std::move(c);
        return true;
    };
    api.schedule = [](const PAIReachabilityApi::Handle&) { return true; };
    // Dropping the callback means that no flags can be reported by hand after the checker
    // unschedules.
    api.unschedule = [&](const PAIReachabilityApi::Handle&) { callback = nullptr; };
    api.release = [&](const PAIReachabilityApi::Handle&) { ++released; };
    checker->setReachabilityApi(api);
    ASSERT_TRUE(checker->start());
    // Starting a checker that already runs counts as success.
    EXPECT_TRUE(checker->start());
    {
        platform::LogCapture log;
        // The change is refused and logged, and the test's own operations stay in place: the
        // release counted after stop is theirs.
        checker->setReachabilityApi(PAIReachabilityApi::defaultApi());
        EXPECT_TRUE(log.contains("Cannot change reachability API while reachability running; call stop first."));
    }
    callback(kPAIReachabilityFlagReachable);
    callback(kPAIReachabilityFlagReachable);  // no change, no call
    callback(0);
    // Checked without running the main loop, so the delegate has been called by the time callback
    // returns. Three reports give two entries because the second repeats the first.
    EXPECT_EQ(listener->seen, (std::vector<std::int32_t>{kPAIReachableViaLocalNetwork, kPAINotReachable}));

    // A connection that got a reply makes the host reachable at once.
    checker->connectionSucceeded();
    // The last flags made the host unreachable, so this is a change and adds the third entry. It
    // comes through the main loop, which has to run for it.
    ASSERT_TRUE(analytics_test::runMainUntil([&] { return listener->seen.size() == 3; }));
    EXPECT_EQ(listener->seen.back(), kPAIReachableViaLocalNetwork);

    // The operations refer to locals declared after the checker, which are destroyed before it, so
    // the checker is stopped while they still exist.
    checker->stop();
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(checker->isActive());
    // The last status is forgotten on stop, not kept as if it were still known.
    EXPECT_EQ(checker->reachabilityStatus(), kPAIReachabilityUnknown);
}

TEST(PAIReachabilityCheckerTest, TheDefaultOperationsCountTheHostReachable) {
    platform::Ref<Listener> listener = platform::make<Listener>();
    platform::Ref<PAIReachabilityChecker> checker = PAIReachabilityChecker::checker(listener.get(), "127.0.0.1");
    ASSERT_TRUE(checker->start());
    ASSERT_TRUE(analytics_test::runMainUntil([&] { return !listener->seen.empty(); }));
    // Exactly one entry: starting alone reports the host as reachable, before any connection has
    // been tried.
    EXPECT_EQ(listener->seen, (std::vector<std::int32_t>{kPAIReachableViaLocalNetwork}));
    // A failed connection overrides that first assumption, and the change is again delivered
    // through the main loop.
    checker->connectionFailed();
    ASSERT_TRUE(analytics_test::runMainUntil([&] { return listener->seen.size() == 2; }));
    EXPECT_EQ(listener->seen.back(), kPAINotReachable);
    checker->stop();
}

}  // namespace pai_reachability_checker_test_cpp
