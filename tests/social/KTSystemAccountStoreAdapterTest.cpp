// The system account store on a platform without one: every request answers
// "not available", the renewal answers code 9 on the main queue, and the
// forced renewal is kept in the user defaults.
#include <gtest/gtest.h>

#include "SocialTestSupport.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSession.h"
#include "social/session/KTSystemAccountStoreAdapter.h"

namespace kt_system_account_store_adapter_test_cpp {

namespace {

class KTSystemAccountStoreAdapterTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
    }
    void TearDown() override {
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
        SocialTest::TearDown();
    }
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
    int calls = 0;
    std::optional<platform::Error> heard;
    adapter->requestAccessToKithAccountStore(
        {"email"}, KTSessionDefaultAudienceNone, false, "4242", s.get(),
        [&](const std::optional<std::string>& token, const std::optional<platform::Error>& error) {
            ++calls;
            EXPECT_FALSE(token);
            heard = error;
        });
    ASSERT_EQ(calls, 1) << "on the caller's thread, before the request returns";
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->code(), KTErrorLoginFailedOrCancelled);
    EXPECT_EQ(heard->detail(KTErrorLoginFailedReason).stringValue(), KTErrorLoginFailedReasonSystemError);
}

TEST_F(KTSystemAccountStoreAdapterTest, MisuseRaisesBeforeAnythingIsAsked) {
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    int calls = 0;
    auto handler = [&](const std::optional<std::string>&, const std::optional<platform::Error>&) { ++calls; };
    EXPECT_THROW(adapter->requestAccessToKithAccountStore({}, KTSessionDefaultAudienceNone, false, std::nullopt,
                                                          nullptr, handler),
                 platform::Exception);
    try {
        adapter->requestAccessToKithAccountStore({"publish_actions"}, KTSessionDefaultAudienceNone, true, "4242",
                                                 nullptr, handler);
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
    EXPECT_EQ(calls, 2);
}

TEST_F(KTSystemAccountStoreAdapterTest, ReadPermissionsGetTheBasicInfoPermissionAndNeverPublicProfile) {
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
    KTSystemAccountCredentialRenewResult got = KTSystemAccountCredentialRenewResultRenewed;
    std::optional<platform::Error> heard;
    KTSession::renewSystemCredentials([&](int result, const std::optional<platform::Error>& error) {
        ++calls;
        got = static_cast<KTSystemAccountCredentialRenewResult>(result);
        heard = error;
    });
    EXPECT_EQ(calls, 0) << "later, on the main queue";
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return calls == 1; }, knot_test::kEventWait));
    EXPECT_EQ(got, KTSystemAccountCredentialRenewResultRejected);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->domain(), kKTSDKPrefix);
    EXPECT_EQ(heard->code(), KTErrorSystemAccountUnavailable);
    EXPECT_EQ(heard->localizedDescription(), "The Kith account has not been configured on the device.");

    KTTask* renewTask = adapter->renewSystemAuthorizationAsTask();
    platform::Ref<KTTask> keep(renewTask);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return renewTask->isCompleted(); }, knot_test::kEventWait));
    ASSERT_TRUE(renewTask->error());
    EXPECT_EQ(renewTask->error()->code(), KTErrorSystemAccountUnavailable);

    auto s = session();
    KTTask* accessTask = adapter->requestAccessToKithAccountStoreAsTask(s.get());
    ASSERT_TRUE(accessTask->isCompleted());
    ASSERT_TRUE(accessTask->error());
    EXPECT_EQ(accessTask->error()->detail(KTErrorLoginFailedReason).stringValue(), KTErrorLoginFailedReasonSystemError);
}

TEST_F(KTSystemAccountStoreAdapterTest, TheForcedRenewalIsKeptInTheUserDefaults) {
    auto* adapter = KTSystemAccountStoreAdapter::sharedInstance();
    EXPECT_FALSE(adapter->forceBlockingRenew());
    adapter->setForceBlockingRenew(true);
    EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey()));
    KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
    platform::UserDefaults::resetStandardUserDefaults();
    auto* again = KTSystemAccountStoreAdapter::sharedInstance();
    EXPECT_TRUE(again->forceBlockingRenew()) << "read back from the stored defaults";
    // With no account to renew, the request is not held back by it.
    int calls = 0;
    again->requestAccessToKithAccountStore(
        {}, KTSessionDefaultAudienceNone, false, "4242", nullptr,
        [&](const std::optional<std::string>&, const std::optional<platform::Error>&) { ++calls; });
    EXPECT_EQ(calls, 1);
    again->setForceBlockingRenew(false);
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey()));
}

}  // namespace

}  // namespace kt_system_account_store_adapter_test_cpp
