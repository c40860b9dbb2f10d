/*
 * Runs requests against a scripted graph server and checks what happens to a failure before the
 * caller hears of it. A connection's error behaviour wraps each added request's handler, and the
 * wrappers may send the request again, alert the user, or repair the session by a new login. The
 * retry manager holds the requests set aside for this and sends them in a new connection once the
 * alert or the repair is done. The error behaviour and the request's own flags must therefore be
 * set before the request is added.
 */
#include "social/session/KTRequestConnectionRetryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "GraphTestSupport.h"
#include "platform/ui/Window.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTRequestMetadata.h"
#include "support/TestSupport.h"

namespace kt_request_connection_retry_manager_test_cpp {

using knot_test::GraphBatchEntry;
using knot_test::GraphReply;
using platform::Ref;
using social_test::Outcome;

namespace {

// The server's answer for a transient failure, which may be sent again.
GraphReply transient() { return GraphReply::error(400, 190, "Try again later", 65000); }

class KTRequestConnectionRetryManagerTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        KTSettings::setDefaultAppID("4242");
    }
    // Answers the first `failures` requests for the path with `failure`,
    // then with a result.
    void failFirst(const std::string& path, int failures, GraphReply failure = transient()) {
        // The count goes up before it is compared: with failures at 1, the first request has 1 <=
        // 1 and fails, the second has 2 <= 1 and succeeds. With 0 every request succeeds, and 100
        // is more than a test here ever sends.
        graph.on("GET", path, [this, failures, failure](const GraphBatchEntry&) {
            return ++served <= failures ? failure : GraphReply::json(R"({"id":"ok"})");
        });
    }
    Ref<KTRequestConnection> connectionWith(int behavior) {
        auto c = connection();
        c->setErrorBehavior(behavior);
        return c;
    }
    bool runUntilServed(int count) {
        return platform::RunLoop::main()->runUntil([&] { return served.load() >= count; }, knot_test::kEventWait);
    }

    // The implicit events the error-behaviour wrappers logged into the
    // session's buffer, as "<name> handled=<h> reason=<r>".
    static std::vector<std::string> behaviourEvents(KTSession* session) {
        // Events may sit in either list, so both are read under the state's lock, in-flight ones
        // first. The order of the result follows from that.
        std::vector<std::string> out;
        KTSessionAppEventsState* state = session->appEventsState();
        std::lock_guard lock(state->lock());
        for (const auto* list : {&state->inFlightEvents(), &state->accumulatedEvents()})
            for (const auto& element : *list) {
                const platform::Value& event = element["event"];
                const std::string name = event["_eventName"].stringValue();
                // A match at position 0 means the name starts with the prefix; other implicit
                // events in the buffer are passed over.
                if (name.rfind("kt_request_errorbehavior_", 0) != 0) continue;
                std::string text = name + " handled=" + event["handled"].stringValue();
                if (event.contains("reason")) text += " reason=" + event["reason"].stringValue();
                out.push_back(text);
            }
        return out;
    }

    // Counts only the requests answered through failFirst. A path given a fixed reply with
    // graph.on does not add to it.
    std::atomic<int> served{0};
};

TEST_F(KTRequestConnectionRetryManagerTest, ATransientErrorIsSentOnceMoreAndThenReachesTheCaller) {
    failFirst("/v2.0/me", 100);
    Outcome o;
    auto c = connectionWith(KTRequestConnectionErrorBehaviorRetry);
    auto r = request("me");
    c->addRequest(r, o.handler());
    c->start();
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(served.load(), 2) << "sent once, then once more";
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code(), KTErrorHTTPErrorCode);
    // The connection the caller started still has the metadata after the retry. It keeps the
    // number of retries and the first failure, so neither is lost when the second answer arrives.
    KTRequestMetadata* metadata = c->getRequestMetadata(r);
    EXPECT_EQ(metadata->retryCount(), 1);
    ASSERT_TRUE(metadata->originalError());
    EXPECT_EQ(KTErrorUtility::errorCategoryForError(*metadata->originalError()), KTErrorCategoryRetry);
}

TEST_F(KTRequestConnectionRetryManagerTest, ARetryThatSucceedsBringsTheCallerTheResult) {
    failFirst("/v2.0/me", 1);
    Outcome o;
    auto c = connectionWith(KTRequestConnectionErrorBehaviorRetry);
    c->addRequest(request("me"), o.handler());
    c->start();
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(served.load(), 2);
    // The first failure leaves no trace for the caller: the handler gets only the outcome of the
    // second request.
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.at("id"), platform::Value("ok"));
}

TEST_F(KTRequestConnectionRetryManagerTest, OnlyTransientErrorsOfRequestsWithWrappersAreRetried) {
    struct Case {
        const char* name;
        int behavior;
        bool mayCloseSession;
        GraphReply failure;
    };
    // Each case takes away one condition for a retry and leaves the others in place. The first two
    // fail with an error that would be retried otherwise; 7 turns on every behaviour, so in the
    // second case only the request's flag stands in the way.
    const Case cases[] = {
        {"no error behaviour", KTRequestConnectionErrorBehaviorNone, true, transient()},
        {"no wrappers for a request that may not close its session", 7, false, transient()},
        {"an error that is not transient", KTRequestConnectionErrorBehaviorRetry, true,
         GraphReply::error(400, 100, "Bad parameter")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the counter. Without the reset the second case would start at 1 and end
        // at 2.
        served = 0;
        failFirst("/v2.0/me", 100, c.failure);
        Outcome o;
        auto conn = connectionWith(c.behavior);
        auto r = request("me");
        // Has to come before addRequest, because the wrappers are put on, or left off, when the
        // request is added.
        r->setCanCloseSessionOnError(c.mayCloseSession);
        conn->addRequest(r, o.handler());
        conn->start();
        ASSERT_TRUE(waitFor(o));
        EXPECT_EQ(served.load(), 1);
        EXPECT_EQ(o.code(), KTErrorHTTPErrorCode);
    }
}

TEST_F(KTRequestConnectionRetryManagerTest, AnAlertIsShownOnceAndTheRetryWaitsForItsDismissal) {
    auto window = platform::make<platform::Window>();
    window->setFrame({{0, 0}, {320, 480}});
    window->makeKeyAndVisible();
    failFirst("/v2.0/a", 1);
    // This error is for the user and not for a retry, so b supplies the alert while a supplies the
    // request that waits for it.
    graph.on("GET", "/v2.0/b", GraphReply::error(400, 190, "Reconnect", 458));
    Outcome a, b;
    auto c = connectionWith(KTRequestConnectionErrorBehaviorRetry | KTRequestConnectionErrorBehaviorAlertUser);
    c->addRequest(request("a"), a.handler());
    c->addRequest(request("b"), b.handler());
    c->start();
    // b gets its error without waiting for the alert to be dismissed; only a is held back.
    ASSERT_TRUE(waitFor(b));
    EXPECT_EQ(b.code(), KTErrorHTTPErrorCode);

    KTRequestConnectionRetryManagerAlertViewHelper* helper = c->retryManager()->alertViewHelper();
    ASSERT_TRUE(
        platform::RunLoop::main()->runUntil([&] { return helper->alertView() != nullptr; }, knot_test::kEventWait));
    // The user sees the client's own wording, not the "Reconnect" message the server sent.
    EXPECT_EQ(helper->alertView()->message(), "Please log into this app again to reconnect your Kith account.");
    EXPECT_EQ(helper->alertView()->buttonTitleAtIndex(0), "OK");
    EXPECT_EQ(served.load(), 1) << "nothing is sent again before the alert is dismissed";
    EXPECT_EQ(a.calls, 0);

    // Holding a reference keeps the first alert alive, so its address cannot be reused by a second
    // one. The pointer comparison below would otherwise prove nothing.
    platform::Ref<platform::AlertView> shown(helper->alertView());
    // Dismissal is what releases the held request: the count goes from 1 to 2 and a gets its
    // result.
    shown->dismissWithClickedButtonIndex(0);
    ASSERT_TRUE(waitFor(a));
    EXPECT_EQ(served.load(), 2);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(helper->alertView(), shown.get()) << "shown once";
    // The message is cleared once shown, so the same manager has nothing left to show again.
    EXPECT_FALSE(c->retryManager()->alertMessage());
    window->setHidden(true);
}

TEST_F(KTRequestConnectionRetryManagerTest, AFailedRepairClosesTheSessionAndHandsOverTheFirstOutcome) {
    graph.on("GET", "/v2.0/me", GraphReply::error(400, 190, "Error validating access token"));
    auto session = openSession("user-token");
    Outcome o;
    auto c = connectionWith(KTRequestConnectionErrorBehaviorReconnectSession);
    auto r = request("me", {}, std::nullopt, session);
    c->addRequest(r, o.handler());
    // Adding the request clears the flag, so that the error does not close the session before a
    // repair has been tried.
    EXPECT_FALSE(r->canCloseSessionOnError()) << "the reconnect wrapper decides";
    c->start();
    // The repair logs in again the way the token was had (the web view);
    // the user cancels it, so the repair fails and the caller gets the
    // first error.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return session->loginDialogURL().has_value(); },
                                                    knot_test::kEventWait));
    session->ktDialogNotLogin(true);
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(c->retryManager()->state(), KTRequestConnectionRetryManagerStateRepairSession);
    EXPECT_EQ(c->retryManager()->sessionToReconnect(), session.get());
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code(), KTErrorHTTPErrorCode);
    EXPECT_EQ(o.status(), 400);
    // With the repair failed, the session is closed after all, and the single request received
    // shows that nothing was sent again.
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(graph.receivedCount(), 1u);
}

TEST_F(KTRequestConnectionRetryManagerTest, ASuccessfulRepairSendsEveryRequestAgainWithoutAlertOrReconnect) {
    failFirst("/v2.0/me", 0);
    auto session = openSession("user-token");
    Outcome o;
    auto old = connectionWith(7);
    auto r = request("me", {}, std::nullopt, session);
    old->addRequest(r, o.handler());
    // The old connection is never started and the manager is built by hand, so the one request
    // served below can only be the one sent after the repair.
    auto manager = platform::make<KTRequestConnectionRetryManager>(
        [&](KTRequestConnectionRetryManager& m) { return m.initWithKTRequestConnection(old); });
    // The metadata made when the request was added ties it to the caller's handler, which is how
    // the new connection can still answer the same caller.
    manager->addRequestMetadata(old->getRequestMetadata(r));
    EXPECT_FALSE(r->canCloseSessionOnError());
    manager->repairSuccess();
    // A successful repair gives back the flag that adding the request had cleared.
    EXPECT_TRUE(r->canCloseSessionOnError());
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(served.load(), 1);
    EXPECT_FALSE(o.error);
    EXPECT_NE(o.connection.get(), old.get()) << "sent in a new connection";
    // Of the three behaviours in 7 only the retry is carried over. A further failure can then
    // neither raise an alert nor start another repair, which keeps repairs from repeating without
    // end.
    EXPECT_EQ(o.connection->errorBehavior(), KTRequestConnectionErrorBehaviorRetry);
}

TEST_F(KTRequestConnectionRetryManagerTest, EveryWrapperPassesASecondFailureOnAndSaysWhatItDid) {
    // A transient failure twice, with every behaviour: the retry wrapper takes
    // the first, and the second goes through all three wrappers to the caller
    // with the first error kept.
    failFirst("/v2.0/me", 100);
    auto session = openSession("user-token");
    Outcome o;
    auto c = connectionWith(7);
    auto r = request("me", {}, std::nullopt, session);
    c->addRequest(r, o.handler());
    c->start();
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(o.code(), KTErrorHTTPErrorCode);
    EXPECT_TRUE(session->isOpen()) << "a transient failure does not close the session";
    ASSERT_TRUE(c->getRequestMetadata(r)->originalError());
    EXPECT_EQ(c->getRequestMetadata(r)->originalError()->detail(KTErrorHTTPStatusCodeKey), platform::Value(400));
    // The first line belongs to the first failure, where the retry wrapper handled it and the
    // others were not reached. The other three belong to the second failure: each wrapper in turn
    // declines, the reconnect one because of the error's category.
    EXPECT_EQ(behaviourEvents(session), (std::vector<std::string>{
                                            "kt_request_errorbehavior_retry handled=1",
                                            "kt_request_errorbehavior_retry handled=0",
                                            "kt_request_errorbehavior_alert handled=0",
                                            "kt_request_errorbehavior_reconnect handled=0 reason=category",
                                        }));
}

TEST_F(KTRequestConnectionRetryManagerTest, AnUnconfirmedAccountIsNotReconnectedButClosed) {
    // The same code 190 without a subcode leads to a repair in the test above; here subcode 464
    // rules it out.
    graph.on("GET", "/v2.0/me", GraphReply::error(400, 190, "Unconfirmed user", 464));
    auto session = openSession("user-token");
    Outcome o;
    auto c = connectionWith(KTRequestConnectionErrorBehaviorReconnectSession);
    c->addRequest(request("me", {}, std::nullopt, session), o.handler());
    c->start();
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(o.code(), KTErrorHTTPErrorCode);
    // Nothing was queued with the manager, so no login is started and the caller gets the error
    // directly.
    EXPECT_TRUE(c->retryManager()->requestMetadatas().empty());
    EXPECT_FALSE(session->isOpen());
    EXPECT_FALSE(session->accessToken());
    EXPECT_EQ(behaviourEvents(session),
              (std::vector<std::string>{"kt_request_errorbehavior_reconnect handled=0 reason=subcode"}));
}

TEST_F(KTRequestConnectionRetryManagerTest, ImagesInsideTheProgramComeFromTheResourceBundleWhenItHasThem) {
    // Makes a square PNG at 4 bytes a pixel, 36 bytes for size 3. The sizes differ between the two
    // sources, so the width of a loaded image tells which one it came from.
    auto pixels = [](std::uint8_t grey, int size) {
        auto image = platform::make<platform::Image>([&](platform::Image& i) {
            return i.initWithRGBA(size, size, std::vector<std::uint8_t>(size * size * 4, grey),
                                  platform::ImageAlphaInfo::None);
        });
        return *image->pngData();
    };
    const platform::Data bytes = pixels(10, 3);
    // The null pointer and zero length stand for a second image that is not supplied; the first is
    // then used at scale 1.
    platform::Image* fromBytes = KTImageResourceLoader::imageNamed("Icon", bytes.data(), bytes.size(), nullptr, 0);
    ASSERT_NE(fromBytes, nullptr);
    EXPECT_EQ(fromBytes->width(), 3);
    EXPECT_EQ(fromBytes->scale(), 1.0);

    KTSettings::setResourceBundleName("KithSkin");
    std::filesystem::create_directories(bundleFolder() + "/KithSkin.bundle");
    EXPECT_EQ(KTImageResourceLoader::imageNamed("Icon", bytes.data(), bytes.size(), nullptr, 0)->width(), 3)
        << "a bundle without the image";
    const platform::Data file = pixels(200, 5);
    // The same call now has to find the file, so the earlier fallback to the built-in bytes must
    // not have been remembered for this name.
    ASSERT_TRUE(platform::writeFile(bundleFolder() + "/KithSkin.bundle/Icon.png", file));
    EXPECT_EQ(KTImageResourceLoader::imageNamed("Icon", bytes.data(), bytes.size(), nullptr, 0)->width(), 5);
}

}  // namespace

}  // namespace kt_request_connection_retry_manager_test_cpp
