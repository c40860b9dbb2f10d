#include "social/ui/KTFrictionlessRequestSettings.h"

#include <gtest/gtest.h>

#include "GraphTestSupport.h"
#include "platform/foundation/Exception.h"

namespace kt_frictionless_request_settings_test_cpp {

namespace {

using platform::Ref;
using platform::Value;
using Recipients = std::vector<std::string>;

// The legacy session object's one operation the settings use: a request of
// the graph path that reports to the delegate, sent at once.
struct LegacySession : KTLegacyGraphRequesting {
    // Keeps one entry for each request asked for, so a test can tell how many fetches were
    // started.
    std::vector<std::string> paths;

    Ref<KTRequest> requestWithGraphPath(const std::string& graphPath, KTRequestDelegate* delegate) override {
        paths.push_back(graphPath);
        Ref<KTRequest> request(KTRequest::requestWithGraphPath(graphPath, std::nullopt, "GET"));
        // The delegate is set before the connection starts, so it is in place for whatever answer
        // comes. The null handler below leaves the delegate as the only receiver.
        request->setDelegate(delegate);
        auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
        connection->addRequest(request.get(), nullptr);
        connection->start();
        return request;
    }
};

class KTFrictionlessRequestSettingsTest : public social_test::GraphTest {
protected:
    Ref<KTFrictionlessRequestSettings> settings = platform::make<KTFrictionlessRequestSettings>();

    // Waits for the active request to go away, whether it succeeded or failed. With no request
    // active the condition already holds, so call it after starting a fetch.
    bool waitForAnswer() {
        return platform::RunLoop::main()->runUntil([&] { return settings->activeRequest() == nullptr; },
                                                   knot_test::kEventWait);
    }
};

TEST_F(KTFrictionlessRequestSettingsTest, EnablingOnceFetchesTheFormerRecipients) {
    graph.on("GET", "/v2.0/me/apprequestformerrecipients",
             knot_test::GraphReply::json(R"({"data":[{"recipient_id":"12"},{"recipient_id":34},{"name":"x"}]})"));
    EXPECT_FALSE(settings->enabled());
    EXPECT_TRUE(settings->allowedRecipients().empty());

    LegacySession kith;
    settings->enableWithKith(&kith);
    EXPECT_TRUE(settings->enabled());
    // The run loop has not been run since the call, so the request must still be pending.
    ASSERT_NE(settings->activeRequest(), nullptr);
    EXPECT_EQ(settings->activeRequest()->delegate(), settings.get());
    settings->enableWithKith(&kith);  // already enabled: nothing
    EXPECT_EQ(kith.paths, (std::vector<std::string>{"me/apprequestformerrecipients"}));

    ASSERT_TRUE(waitForAnswer());
    // One entry results per row of `data`: the text "12" stays, the number 34 becomes "34", and
    // the row without an id becomes an empty string.
    EXPECT_EQ(settings->allowedRecipients(), (Recipients{"12", "34", ""}));
    EXPECT_EQ(settings->recipientIDs(), settings->allowedRecipients());
    EXPECT_EQ(graph.received().size(), 1u);
}

TEST_F(KTFrictionlessRequestSettingsTest, AFailedFetchKeepsTheListAndAnAnswerWithoutDataEmptiesIt) {
    // Gives the failed fetch something to lose; after the 500 reply "7" must still be there.
    settings->updateRecipientCacheWithRecipients(Recipients{"7"});
    graph.on("GET", "/v2.0/me/apprequestformerrecipients", knot_test::GraphReply::error(500, 2, "down"));
    LegacySession kith;
    settings->enableWithKith(&kith);
    ASSERT_TRUE(waitForAnswer());
    EXPECT_EQ(settings->allowedRecipients(), (Recipients{"7"}));

    graph.on("GET", "/v2.0/me/apprequestformerrecipients", knot_test::GraphReply::json(R"({"paging":{}})"));
    // Enabling again would do nothing, as the settings are already enabled, so the second fetch
    // needs an explicit reload.
    settings->reloadRecipientCacheWithKith(&kith);
    ASSERT_TRUE(waitForAnswer());
    EXPECT_TRUE(settings->allowedRecipients().empty());
}

TEST_F(KTFrictionlessRequestSettingsTest, ANewListDropsTheRequestInFlight) {
    graph.on("GET", "/v2.0/me/apprequestformerrecipients",
             knot_test::GraphReply::dripping(R"({"data":[{"recipient_id":"99"}]})", 4, 0.05));
    LegacySession kith;
    settings->enableWithKith(&kith);
    // Holds the request itself, because the settings let go of it on the update and its delegate
    // and state are still read afterwards.
    Ref<KTRequest> inFlight(settings->activeRequest());
    ASSERT_NE(inFlight, nullptr);
    settings->updateRecipientCacheWithRecipients(Recipients{"1", "2"});
    EXPECT_EQ(settings->activeRequest(), nullptr);
    EXPECT_EQ(inFlight->delegate(), nullptr);  // its answer no longer comes here
    // Lets the old request finish, so that its id "99" would have had the chance to replace the
    // new list.
    platform::RunLoop::main()->runUntil([&] { return inFlight->state() == KTRequestStateComplete; },
                                        knot_test::kEventWait);
    EXPECT_EQ(settings->allowedRecipients(), (Recipients{"1", "2"}));
    // No list at all counts as an empty one and clears the earlier ids.
    settings->updateRecipientCacheWithRecipients(std::nullopt);
    EXPECT_TRUE(settings->allowedRecipients().empty());
}

TEST_F(KTFrictionlessRequestSettingsTest, RecipientsAreAllowedByTheirTrimmedIds) {
    settings->updateRecipientCacheWithRecipients(Recipients{"12", "34"});
    // Each recipient must be on the list, so "35" spoils a call whose other two ids are allowed,
    // and an empty array passes. Numbers match their text form, and "1" does not match as a prefix
    // of "12".
    struct Case {
        Value::Array recipients;
        bool allowed;
    } cases[] = {
        {{}, true}, {{"12"}, true}, {{" 12 "}, true}, {{"\t34\n", 12}, true}, {{34, "12", "35"}, false}, {{"1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Value(c.recipients).description());
        EXPECT_EQ(settings->isFrictionlessEnabledForRecipients(c.recipients), c.allowed);
    }
    EXPECT_TRUE(settings->isFrictionlessEnabledForRecipient(" 12 "));
    // Only the ends are trimmed: the inner space stays, so "1 2" does not turn into "12".
    EXPECT_FALSE(settings->isFrictionlessEnabledForRecipient("1 2"));
}

TEST_F(KTFrictionlessRequestSettingsTest, ARecipientThatIsNeitherTextNorNumberIsRefused) {
    // The allowed "12" comes first in the call below, so the exception must come from the
    // dictionary after it.
    settings->updateRecipientCacheWithRecipients(Recipients{"12"});
    try {
        (void)settings->isFrictionlessEnabledForRecipients({"12", Value::Dictionary{{"id", "12"}}});
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_EQ(e.reason(), "items in ktids must be NSString or NSNumber");
        // The details are keyed by the class name of the refused item, not by its position or
        // content.
        EXPECT_EQ(e.details(), (std::map<std::string, std::string>{{"NSDictionary", "invalid class"}}));
    }
}

}  // namespace

}  // namespace kt_frictionless_request_settings_test_cpp
