// The system account store on a platform without one: every request answers
// "not available", the renewal answers code 9 on the main queue, and the
// forced renewal is kept in the user defaults. Over a store (a test's, as
// another platform would give one): the token of the first account, the
// renewal, and the forced renewal before an access request.
#include <gtest/gtest.h>

#include "AccountStoreTestSupport.h"
#include "SocialTestSupport.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UserDefaults.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSession.h"
#include "social/session/KTSystemAccountStoreAdapter.h"

namespace kt_system_account_store_adapter_test_cpp {

namespace {

// The adapter is one instance for the whole process. It is dropped before and after each test, so
// that neither a store put in place nor a forced renewal held in memory reaches the next one.
class KTSystemAccountStoreAdapterTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
    }
    void TearDown() override {
        // The adapter goes first and the base fixture after it, the reverse of SetUp.
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
        SocialTest::TearDown();
    }
    // The null cache keeps these sessions from loading or leaving a token file, so what a test
    // hears comes from the adapter.
    static platform::Ref<KTSession> session() {
        return platform::make<KTSession>([](KTSession& s) {
            return s.initWithAppID("4242", std::nullopt, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
    }
};

TEST_F(KTSystemAccountStoreAdapterTest, AnAccessRequestAnswersAtOnceThatNoAccountIsAvailable) {
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    EXPECT_EQ(adapter, KTSystemAccountStoreAdapter::sharedInstance());
    EXPECT_FALSE(adapter->hasAccountType());
    EXPECT_FALSE(adapter->canRequestAccessWithoutUI());
    auto s = session();
    // The handler writes to these locals by reference. They must outlive the request, which holds
    // here because the answer comes before the request returns.
    int calls = 0;
    std::optional<platform::Error> heard;
    adapter->requestAccessToKithAccountStore(
        {"email"}, KTSessionDefaultAudienceNone, false, "4242", s.get(),
        [&](const std::optional<std::string>& token, const std::optional<platform::Error>& error) {
            ++calls;
            EXPECT_FALSE(token);
            heard = error;
        });
    // No run loop has been turned since the request, so a count of 1 proves a direct call and not
    // a queued one.
    ASSERT_EQ(calls, 1) << "on the caller's thread, before the request returns";
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->code(), KTErrorLoginFailedOrCancelled);
    EXPECT_EQ(heard->detail(KTErrorLoginFailedReason).stringValue(), KTErrorLoginFailedReasonSystemError);
}

TEST_F(KTSystemAccountStoreAdapterTest, MisuseRaisesBeforeAnythingIsAsked) {
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    int calls = 0;
    // Counts the calls and ignores their content: a request that raises must leave the count at 0,
    // so a caller never gets both an exception and an answer.
    auto handler = [&](const std::optional<std::string>&, const std::optional<platform::Error>&) { ++calls; };
    // A missing app ID raises, even with no permissions asked for.
    EXPECT_THROW(adapter->requestAccessToKithAccountStore({}, KTSessionDefaultAudienceNone, false, std::nullopt,
                                                          nullptr, handler),
                 platform::Exception);
    try {
        // Three things together make this raise: a publish permission, no audience and the
        // reauthorization flag. The two accepted requests further down change one of them each.
        adapter->requestAccessToKithAccountStore({"publish_actions"}, KTSessionDefaultAudienceNone, true, "4242",
                                                 nullptr, handler);
        // Reached if nothing was raised; without it the try block would pass silently.
        ADD_FAILURE() << "a publish reauthorization without audience raises";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), KTInvalidOperationException());
        EXPECT_NE(e.reason().find("publish permission was requested without specifying an audience"),
                  std::string::npos);
    }
    EXPECT_EQ(calls, 0);
    // Not a reauthorization, or with an audience: no raise.
    adapter->requestAccessToKithAccountStore({"publish_actions"}, KTSessionDefaultAudienceNone, false, "4242", nullptr,
                                             handler);
    adapter->requestAccessToKithAccountStore({"publish_actions"}, KTSessionDefaultAudienceFriends, true, "4242",
                                             nullptr, handler);
    // Without a store both accepted requests are answered at once, which takes the count from 0 to
    // 2 without a run loop.
    EXPECT_EQ(calls, 2);
}

TEST_F(KTSystemAccountStoreAdapterTest, ReadPermissionsGetTheBasicInfoPermissionAndNeverPublicProfile) {
    // "public_profile" is taken out in each case. "email" is put at the end unless it is there
    // already or a publish permission is asked for, so {user_likes, public_profile} becomes
    // {user_likes, email}, while {publish_actions, public_profile} becomes {publish_actions}
    // alone.
    struct Case {
        std::vector<std::string> asked, sent;
    } cases[] = {
        {{}, {"email"}},
        {{"public_profile"}, {"email"}},
        {{"user_likes", "public_profile"}, {"user_likes", "email"}},
        {{"email"}, {"email"}},
        {{"publish_actions", "public_profile"}, {"publish_actions"}},
    };
    for (const auto& c : cases) EXPECT_EQ(KTSystemAccountStoreAdapter::permissionsToSend(c.asked), c.sent);
}

TEST_F(KTSystemAccountStoreAdapterTest, RenewalAnswersOnTheMainQueueThatNoAccountIsConfigured) {
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    int calls = 0;
    // Starts as the opposite of the expected answer, so a handler that never stored its result
    // would be noticed.
    KTSystemAccountCredentialRenewResult got = KTSystemAccountCredentialRenewResultRenewed;
    std::optional<platform::Error> heard;
    // The session hands the result over as a plain int, hence the cast back to the enum.
    KTSession::renewSystemCredentials([&](int result, const std::optional<platform::Error>& error) {
        ++calls;
        got = static_cast<KTSystemAccountCredentialRenewResult>(result);
        heard = error;
    });
    EXPECT_EQ(calls, 0) << "later, on the main queue";
    // The queued answer is delivered only while the main run loop is turning. The wait also keeps
    // the captured locals alive until the handler has run.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return calls == 1; }, knot_test::kEventWait));
    EXPECT_EQ(got, KTSystemAccountCredentialRenewResultRejected);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->domain(), kKTSDKPrefix);
    EXPECT_EQ(heard->code(), KTErrorSystemAccountUnavailable);
    EXPECT_EQ(heard->localizedDescription(), "The Kith account has not been configured on the device.");

    KTTask* renewTask = adapter->renewSystemAuthorizationAsTask();
    // Holds a reference to the task while the run loop turns, since it is still read afterwards
    // through the raw pointer.
    platform::Ref<KTTask> keep(renewTask);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return renewTask->isCompleted(); }, knot_test::kEventWait));
    ASSERT_TRUE(renewTask->error());
    EXPECT_EQ(renewTask->error()->code(), KTErrorSystemAccountUnavailable);

    auto s = session();
    KTTask* accessTask = adapter->requestAccessToKithAccountStoreAsTask(s.get());
    // Unlike the renewal task, this one is complete as soon as it is returned: without a store the
    // access request answers on the spot.
    ASSERT_TRUE(accessTask->isCompleted());
    ASSERT_TRUE(accessTask->error());
    EXPECT_EQ(accessTask->error()->detail(KTErrorLoginFailedReason).stringValue(), KTErrorLoginFailedReasonSystemError);
}

TEST_F(KTSystemAccountStoreAdapterTest, TheForcedRenewalIsKeptInTheUserDefaults) {
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    EXPECT_FALSE(adapter->forceBlockingRenew());
    adapter->setForceBlockingRenew(true);
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey()));
    // Both the adapter and the defaults object are dropped; with either one left, the flag could
    // come from memory and prove nothing about the stored value.
    KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
    platform::UserDefaults::resetStandardUserDefaults();
    auto* again = KTSystemAccountStoreAdapter::sharedInstance();
    EXPECT_TRUE(again->forceBlockingRenew()) << "read back from the stored defaults";
    // With no account to renew, the request is not held back by it.
    int calls = 0;
    again->requestAccessToKithAccountStore(
        {}, KTSessionDefaultAudienceNone, false, "4242", nullptr,
        [&](const std::optional<std::string>&, const std::optional<platform::Error>&) { ++calls; });
    // The flag is still set, yet the answer arrives without a run loop, so no renewal was waited
    // for.
    EXPECT_EQ(calls, 1);
    again->setForceBlockingRenew(false);
    // Turning the flag off is written through to the defaults as well, so it does not come back at
    // the next launch.
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey()));
}

// What an access request over a store answers, by what the store holds
// and says.
TEST_F(KTSystemAccountStoreAdapterTest, OverAStoreAccessGivesTheFirstAccountsToken) {
    struct Case {
        const char* name;
        bool typeExists, grantAccess;
        // One entry per account of the store; nullopt stands for an account that has no token.
        std::vector<std::optional<std::string>> tokens;
        std::optional<platform::Error> storeError;
        bool withoutUI;  // canRequestAccessWithoutUI, once access was granted
        std::optional<std::string> token;
        // Left empty where no login error is expected: when a token is given, and when the store's
        // own error is passed on.
        std::optional<std::string> reason;  // of the login error heard
    };
    // The description is checked again in the log further down, so the two texts must stay the
    // same.
    const platform::Error refused(
        "platform.accounts", 7,
        platform::Value::Dictionary{{platform::kLocalizedDescriptionKey, "remote_app_id does not match stored id"}});
    const Case cases[] = {
        {"an account with a token", true, true, {"system-token", "second"}, std::nullopt, true, "system-token", {}},
        {"no account type",
         false,
         true,
         {"system-token"},
         std::nullopt,
         false,
         std::nullopt,
         KTErrorLoginFailedReasonSystemError},
        {"granted, no account",
         true,
         true,
         {},
         std::nullopt,
         false,
         std::nullopt,
         KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue},
        {"granted, an account without a token",
         true,
         true,
         {std::nullopt},
         std::nullopt,
         false,
         std::nullopt,
         KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue},
        {"not granted, no error",
         true,
         false,
         {"system-token"},
         std::nullopt,
         false,
         std::nullopt,
         KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue},
        {"refused with the store's error", true, false, {"system-token"}, refused, false, std::nullopt, {}},
    };
    // Turns on the developer errors, the behaviour under which the log line of the refused case is
    // looked for.
    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = platform::make<social_test::TestAccountStore>();
        store->typeExists = c.typeExists;
        // Access starts as not granted, so each case goes through a request; grantAccess says how
        // the store will answer it.
        store->granted = false;
        store->grantAccess = c.grantAccess;
        store->tokens = c.tokens;
        store->accessError = c.storeError;
        // The store is put in place before the shared adapter is fetched, and the adapter is
        // fetched anew in every round, so no round works on the store of the one before.
        social_test::useAccountStore(store.get());
        auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
        EXPECT_FALSE(adapter->canRequestAccessWithoutUI()) << "not granted yet";
        // Made inside the loop, so a message found below belongs to this case.
        platform::LogCapture log;
        auto s = session();
        int calls = 0;
        std::optional<std::string> token;
        std::optional<platform::Error> heard;
        adapter->requestAccessToKithAccountStore(
            {"user_likes", "public_profile"}, KTSessionDefaultAudienceFriends, false, "4242", s.get(),
            [&](const std::optional<std::string>& t, const std::optional<platform::Error>& e) {
                ++calls;
                token = t;
                heard = e;
            });
        // Over a store the answer may come later, so the run loop is turned until the handler has
        // been called.
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return calls == 1; }, knot_test::kEventWait));
        EXPECT_EQ(token, c.token);
        // A token and an error exclude each other: the handler hears exactly one of the two.
        EXPECT_EQ(heard.has_value(), !c.token);
        if (c.reason) {
            ASSERT_TRUE(heard);
            EXPECT_EQ(heard->code(), KTErrorLoginFailedOrCancelled);
            EXPECT_EQ(heard->detail(KTErrorLoginFailedReason).stringValue(), *c.reason);
        }
        if (c.storeError) {
            ASSERT_TRUE(heard);
            // The store's own error reaches the handler with its domain intact, not wrapped into a
            // login error as in the cases with a reason.
            EXPECT_EQ(heard->domain(), c.storeError->domain());
            EXPECT_TRUE(log.contains("System authorization failed:'remote_app_id does not match stored id'"));
        }
        // Without an account type the store is never asked, and the failure is the adapter's own
        // answer.
        EXPECT_EQ(store->accessRequests.size(), c.typeExists ? 1u : 0u);
        // Calling front() on an empty vector is undefined, so the case that asked nothing is left
        // out.
        if (!store->accessRequests.empty()) {
            const auto& asked = store->accessRequests.front();
            EXPECT_EQ(asked.appID, "4242");
            // The store sees the permissions after the rewriting: "public_profile" is gone and
            // "email" has been added.
            EXPECT_EQ(asked.permissions, (std::vector<std::string>{"user_likes", "email"}));
            EXPECT_EQ(asked.audience, KTSessionDefaultAudienceFriends);
        }
        // The grant alone is not enough: with access granted but no account, or an account without
        // a token, the answer is still false.
        EXPECT_EQ(adapter->canRequestAccessWithoutUI(), c.withoutUI);
    }
}

TEST_F(KTSystemAccountStoreAdapterTest, OverAStoreTheRenewalIsTheStoresAndSaysWhyItCannotBe) {
    struct Case {
        const char* name;
        bool typeExists, granted;
        std::vector<std::optional<std::string>> tokens;
        // What the store would answer if it were asked. In the rejected cases this is "renewed",
        // so a rejection heard there cannot have come from the store.
        KTSystemAccountCredentialRenewResult storeResult;
        // How often the store was asked to renew; 0 means that the adapter refused beforehand.
        int renewals;
        KTSystemAccountCredentialRenewResult result;
        // Empty when no error at all is expected. That includes the store's own failure, which is
        // told by the result alone.
        std::optional<std::string> message;  // of the code 9 error
    };
    // The order of the adapter's checks shows in the last case: access is not granted there
    // either, but the missing account type decides the message. "Not granted" is reported only
    // where the type exists.
    const Case cases[] = {
        {"renewed",
         true,
         true,
         {"t"},
         KTSystemAccountCredentialRenewResultRenewed,
         1,
         KTSystemAccountCredentialRenewResultRenewed,
         std::nullopt},
        {"the store fails",
         true,
         true,
         {"t"},
         KTSystemAccountCredentialRenewResultFailed,
         1,
         KTSystemAccountCredentialRenewResultFailed,
         std::nullopt},
        {"not granted",
         true,
         false,
         {"t"},
         KTSystemAccountCredentialRenewResultRenewed,
         0,
         KTSystemAccountCredentialRenewResultRejected,
         "Access has not been granted to the Kith account. Verify device settings."},
        {"no account",
         true,
         true,
         {},
         KTSystemAccountCredentialRenewResultRenewed,
         0,
         KTSystemAccountCredentialRenewResultRejected,
         "The Kith account has not been configured on the device."},
        {"no account type",
         false,
         false,
         {"t"},
         KTSystemAccountCredentialRenewResultRenewed,
         0,
         KTSystemAccountCredentialRenewResultRejected,
         "The Kith account has not been configured on the device."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = platform::make<social_test::TestAccountStore>();
        store->typeExists = c.typeExists;
        store->granted = c.granted;
        store->tokens = c.tokens;
        store->renewResult = c.storeResult;
        social_test::useAccountStore(store.get());
        int calls = 0;
        KTSystemAccountCredentialRenewResult got = KTSystemAccountCredentialRenewResultRenewed;
        std::optional<platform::Error> heard;
        KTSession::renewSystemCredentials([&](int result, const std::optional<platform::Error>& error) {
            ++calls;
            // The renewal must answer on the main thread in every case, whether the store was
            // asked or not.
            EXPECT_TRUE(platform::Thread::isMainThread());
            got = static_cast<KTSystemAccountCredentialRenewResult>(result);
            heard = error;
        });
        // The count has to be waited for, as the initial value of the result equals the one
        // expected in the first case and would prove nothing by itself.
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return calls == 1; }, knot_test::kEventWait));
        EXPECT_EQ(store->renewals, c.renewals);
        EXPECT_EQ(got, c.result);
        // Turns a missing error into nullopt, so one comparison covers both the text and the
        // absence of an error.
        EXPECT_EQ(heard ? std::optional<std::string>(heard->localizedDescription()) : std::nullopt, c.message);
    }
}

// With the forced renewal set, an access request renews first: a renewal
// that fails answers the device's password-change error and asks nothing;
// one that succeeds clears the flag, in the user defaults too, and asks.
TEST_F(KTSystemAccountStoreAdapterTest, TheForcedRenewalComesBeforeTheAccessRequest) {
    // Only the renewal result is set here. The account, its "system-token" and the grant are what
    // the test store starts with, and the second request relies on them.
    auto store = platform::make<social_test::TestAccountStore>();
    store->renewResult = KTSystemAccountCredentialRenewResultRejected;
    social_test::useAccountStore(store.get());
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    // Set after the store is in place, because the flag belongs to the adapter that works over
    // this store.
    adapter->setForceBlockingRenew(true);
    auto s = session();
    // Sends one access request and turns the run loop until its task is complete. The task is
    // returned in a Ref, so its error and result can still be read afterwards.
    auto ask = [&] {
        KTTask* task = adapter->requestAccessToKithAccountStoreAsTask(s.get());
        platform::Ref<KTTask> keep(task);
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return task->isCompleted(); }, knot_test::kEventWait));
        return keep;
    };
    platform::Ref<KTTask> refused = ask();
    EXPECT_EQ(store->renewals, 1);
    // A failed renewal ends the request there: the store is never asked for access.
    EXPECT_TRUE(store->accessRequests.empty());
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(kterrorCategory(*refused->error()), KTErrorCategoryAuthenticationReopenSession);
    EXPECT_TRUE(kterrorShouldNotifyUser(*refused->error())) << "the device's password message";
    // The flag stays set after a failure, so the next request has to try the renewal again.
    EXPECT_TRUE(adapter->forceBlockingRenew());

    store->renewResult = KTSystemAccountCredentialRenewResultRenewed;
    platform::Ref<KTTask> granted = ask();
    // The counters run on through the test: one failed renewal and one successful one make 2,
    // while the access request is the first to reach the store.
    EXPECT_EQ(store->renewals, 2);
    EXPECT_EQ(store->accessRequests.size(), 1u);
    ASSERT_FALSE(granted->error());
    // A task result is an object, so the token arrives boxed and is unwrapped before the
    // comparison.
    EXPECT_EQ(dynamic_cast<KTBoxedValue*>(granted->result().get())->value, platform::Value("system-token"));
    EXPECT_FALSE(adapter->forceBlockingRenew());
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey()));

    // The task itself is of no interest here; the counters show that access was asked for a second
    // time without a third renewal.
    ask();
    EXPECT_EQ(store->renewals, 2) << "no renewal once the flag is cleared";
    EXPECT_EQ(store->accessRequests.size(), 2u);
}

}  // namespace

}  // namespace kt_system_account_store_adapter_test_cpp
