/*
 * Runs URL connections against a loopback HTTP server and a disk cache in the test's folder, to
 * pin down when a reply is taken from the cache, when it is stored and how often the handler runs.
 * Each connection reports into an Outcome, which the tests inspect after driving the run loop
 * until the handler has been called. Hit counters on the server tell a real transfer from a cached
 * answer. The shared cache and the list of content hosts are global, so they are set before each
 * test and put back after it.
 */
#include "social/network/KTURLConnection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "LoopbackServer.h"
#include "SocialTestSupport.h"
#include "platform/foundation/RunLoop.h"
#include "social/network/KTDataDiskCache.h"
#include "social/session/KTCacheDescriptor.h"
#include "support/TestSupport.h"

namespace kturl_connection_test_cpp {

namespace {

// What a connection's handler last reported. `calls` at 0 means it hasn't run yet, and a value
// above 1 would expose a second report.
struct Outcome {
    int calls = 0;
    std::optional<platform::Error> error;
    platform::Ref<platform::URLResponse> response;
    std::optional<platform::Data> data;
};

class KTURLConnectionTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        // The shared cache is replaced by one in the test's own folder, and the fixture keeps a
        // reference so that tests can look into it directly.
        cache = platform::make<KTDataDiskCache>([&](KTDataDiskCache& c) { return c.initWithPath(dir.file("cache")); });
        KTDataDiskCache::setSharedCache(cache);
        // Every reply of the loopback server counts as content.
        KTURLConnection::setContentDeliveryHostSuffixes({"127.0.0.1"});
        server.http().Get("/picture", [this](const httplib::Request&, httplib::Response& res) {
            ++pictureHits;
            res.set_content("picture bytes", "image/png");
        });
        server.http().Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.url("/picture"), 302);
        });
        server.http().Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
            ++missingHits;
            res.status = 404;
            res.set_content("not here", "text/html");
        });
        // Held at the gate until a test opens it, which keeps a request in flight for as long as
        // the test needs.
        server.http().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            gate.wait();
            res.set_content("late", "text/plain");
        });
        server.start();
    }
    void TearDown() override {
        // A "/slow" handler may still be waiting at the gate, so it is released before the server
        // is told to stop.
        gate.open();
        server.stop();
        KTDataDiskCache::setSharedCache(nullptr);
        KTURLConnection::setContentDeliveryHostSuffixes({});
        SocialTest::TearDown();
    }

    // The handler can run before this returns, namely when the cache answers. It keeps a reference
    // to `outcome`, which must therefore outlive any call the connection may still make; the tests
    // declare it ahead of the connection.
    platform::Ref<KTURLConnection> start(const std::string& path, bool skipRoundTripIfCached, Outcome& outcome) {
        platform::Ref<platform::URLRequest> request = platform::URLRequest::requestWithURL(server.url(path));
        return platform::make<KTURLConnection>([&](KTURLConnection& c) {
            return c.initWithRequest(
                request, skipRoundTripIfCached,
                [&outcome](KTURLConnection*, const std::optional<platform::Error>& error,
                           platform::URLResponse* response, const std::optional<platform::Data>& data) {
                    ++outcome.calls;
                    outcome.error = error;
                    outcome.response = response;
                    outcome.data = data;
                });
        });
    }
    static bool runUntilCalled(const Outcome& outcome) {
        // Replies reach the handler through this thread's run loop, so a plain sleep would never
        // see them. The time limit turns a missing reply into a failed check instead of a hang.
        return platform::RunLoop::current()->runUntil([&] { return outcome.calls > 0; }, knot_test::kEventWait);
    }

    platform::Ref<KTDataDiskCache> cache;
    knot_test::LoopbackServer server;
    knot_test::Gate gate;
    // Atomic because the server's handlers count on their own threads while the test reads.
    std::atomic<int> pictureHits{0};
    std::atomic<int> missingHits{0};
};

TEST_F(KTURLConnectionTest, AnswersASecondRequestFromTheDiskCacheUnlessToldNotTo) {
    Outcome first;
    auto c1 = start("/picture", true, first);
    ASSERT_TRUE(runUntilCalled(first));
    EXPECT_FALSE(first.error);
    ASSERT_TRUE(first.response);
    EXPECT_EQ(first.response->statusCode(), 200);
    EXPECT_EQ(first.data, platform::dataFromString("picture bytes"));
    EXPECT_EQ(pictureHits, 1);

    // Answered inside the initialiser, with no response and no transfer.
    Outcome second;
    auto c2 = start("/picture", true, second);
    // Checked without running the loop: the handler has already been called when the initialiser
    // returns.
    EXPECT_EQ(second.calls, 1);
    EXPECT_FALSE(second.response);
    EXPECT_EQ(second.data, platform::dataFromString("picture bytes"));

    // Told to bypass the cache, it asks the server again.
    Outcome third;
    auto c3 = start("/picture", false, third);
    // The counterpart of the cached case: nothing has been reported yet, since the answer has to
    // come over the network.
    EXPECT_EQ(third.calls, 0);
    ASSERT_TRUE(runUntilCalled(third));
    EXPECT_EQ(third.data, platform::dataFromString("picture bytes"));
    // Two hits for three requests, the first and the third, so the cached one in the middle never
    // reached the server.
    EXPECT_EQ(pictureHits, 2);
    EXPECT_EQ(third.calls, 1);
}

TEST_F(KTURLConnectionTest, KeepsOnlyRepliesOfContentHosts) {
    // Replaces the host that SetUp allowed, so the loopback server no longer counts as a content
    // host.
    KTURLConnection::setContentDeliveryHostSuffixes({".kithcdn.example"});
    EXPECT_TRUE(KTURLConnection::isCDNURL("https://scontent.kithcdn.example/p.png"));
    // The suffix has to end the host name. Here it merely occurs in the middle, before ".evil".
    EXPECT_FALSE(KTURLConnection::isCDNURL("https://kithcdn.example.evil/p.png"));
    EXPECT_FALSE(KTURLConnection::isCDNURL(server.url("/picture")));

    Outcome first, second;
    auto c1 = start("/picture", true, first);
    ASSERT_TRUE(runUntilCalled(first));
    auto c2 = start("/picture", true, second);
    // Although the request allows a cached answer, there is none to give, so the connection must
    // go to the server again.
    EXPECT_EQ(second.calls, 0);
    ASSERT_TRUE(runUntilCalled(second));
    EXPECT_EQ(pictureHits, 2);
    EXPECT_FALSE(cache->dataForURL(server.url("/picture")));
}

TEST_F(KTURLConnectionTest, AnErrorReplyIsNotKept) {
    // The second pass asks for the same URL with the cache allowed. The hit count rising to 2
    // shows that the 404 of the first pass was not stored.
    for (int i = 1; i <= 2; ++i) {
        Outcome outcome;
        auto connection = start("/missing", true, outcome);
        ASSERT_TRUE(runUntilCalled(outcome));
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode(), 404);
        EXPECT_EQ(missingHits, i);
    }
    EXPECT_FALSE(cache->dataForURL(server.url("/missing")));
}

TEST_F(KTURLConnectionTest, ARedirectToCachedContentIsAnsweredFromTheCache) {
    // Followed, and kept under the URL it ended at.
    Outcome followed;
    auto c1 = start("/redirect", true, followed);
    ASSERT_TRUE(runUntilCalled(followed));
    EXPECT_EQ(followed.data, platform::dataFromString("picture bytes"));
    // The entry belongs to the final URL, not to the one first asked for, so a later direct
    // request for the picture would find it.
    EXPECT_EQ(cache->dataForURL(server.url("/picture")), platform::dataFromString("picture bytes"));
    EXPECT_FALSE(cache->dataForURL(server.url("/redirect")));
    EXPECT_EQ(pictureHits, 1);

    Outcome shortCut;
    // "/redirect" itself is not in the cache, so this request does go out. Its 302 points to
    // "/picture", which is cached, and the connection stops there: the picture's hit count stays
    // at 1.
    auto c2 = start("/redirect", true, shortCut);
    ASSERT_TRUE(runUntilCalled(shortCut));
    EXPECT_FALSE(shortCut.error);
    ASSERT_TRUE(shortCut.response);
    // This response is made up for the cached data: it carries the target's URL, a general type in
    // place of the server's image/png, and the length of "picture bytes", 13.
    EXPECT_EQ(shortCut.response->url(), server.url("/picture"));
    EXPECT_EQ(shortCut.response->mimeType(), "application/octet-stream");
    EXPECT_EQ(shortCut.response->expectedContentLength(), 13);
    EXPECT_EQ(shortCut.data, platform::dataFromString("picture bytes"));
    EXPECT_EQ(pictureHits, 1);
    // Nothing more arrives for the refused redirect.
    platform::RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(shortCut.calls, 1);
}

TEST_F(KTURLConnectionTest, CancelCallsTheHandlerOnceWithCodeOne) {
    Outcome outcome;
    auto connection = start("/slow", true, outcome);
    // The handler runs inside cancel(), so the count is checked without running the loop.
    connection->cancel();
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), kKTSDKPrefix);
    EXPECT_EQ(outcome.error->code(), 1);
    // Lets the held reply go out after the cancellation. The loop then runs for 0.2 seconds to
    // give a late report the chance to appear, and neither that nor the second cancel may add a
    // call.
    gate.open();
    connection->cancel();
    platform::RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(outcome.calls, 1);

    // After the handler ran, a cancel changes nothing.
    Outcome done;
    auto finished = start("/picture", false, done);
    ASSERT_TRUE(runUntilCalled(done));
    finished->cancel();
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(done.error);
}

TEST_F(KTURLConnectionTest, AFailedTransferReportsItsError) {
    // The address is taken while the server is up; once it is stopped, the connection has nobody
    // to talk to.
    const std::string url = server.url("/picture");
    server.stop();
    Outcome outcome;
    auto connection = platform::make<KTURLConnection>([&](KTURLConnection& c) {
        return c.initWithURL(url, [&](KTURLConnection*, const std::optional<platform::Error>& error,
                                      platform::URLResponse* response, const std::optional<platform::Data>& data) {
            ++outcome.calls;
            outcome.error = error;
            outcome.response = response;
            outcome.data = data;
        });
    });
    ASSERT_TRUE(runUntilCalled(outcome));
    ASSERT_TRUE(outcome.error);
    // A failure of the transfer keeps the platform's own error domain, unlike a cancellation,
    // which reports kKTSDKPrefix.
    EXPECT_EQ(outcome.error->domain(), platform::kURLErrorDomain);
    EXPECT_FALSE(outcome.response);
    EXPECT_FALSE(outcome.data);
}

TEST_F(KTURLConnectionTest, TheBaseCacheDescriptorHasNoPrefetch) {
    auto descriptor = platform::make<KTCacheDescriptor>();
    // The base class raises instead of quietly doing nothing, so a descriptor that wants
    // prefetching has to override the method.
    EXPECT_THROW(descriptor->prefetchAndCacheForSession(nullptr), platform::Exception);
}

}  // namespace

}  // namespace kturl_connection_test_cpp
