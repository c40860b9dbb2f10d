/*
 * Runs KTRequestConnection against a graph server inside the test process and checks both ends:
 * what the server received and what the request handlers heard. A test registers replies on the
 * server, opens a session where a token matters, sends through the fixture or a connection of its
 * own, and then turns the main run loop until the outcome has arrived. Sessions, logs and received
 * requests are read after that wait, because replies come in asynchronously. The tests go from
 * building requests, through errors, session repair, cancelling and delegates, to redirects,
 * oversized replies and slow ones. Settings, the shared disk cache and the shared account store
 * are process-wide, so their values matter beyond the connection that uses them.
 */
#include "social/session/KTRequestConnection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "AccountStoreTestSupport.h"
#include "GraphTestSupport.h"
#include "LoopbackServer.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "social/core/KTUtility.h"
#include "social/network/KTDataDiskCache.h"
#include "social/network/KTErrorUtility.h"
#include "social/network/KTRequestBody.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"
#include "support/TestSupport.h"

namespace kt_request_connection_test_cpp {

using knot_test::GraphBatchEntry;
using knot_test::GraphReceived;
using knot_test::GraphReply;
using platform::LogCapture;
using platform::Ref;
using social_test::Outcome;

namespace {

// The buffer is 2 x 2 pixels of 4 bytes, 16 in all, each 0x80. The image is autoreleased, so the
// caller does not own it and must retain it to keep it past the current autorelease pool.
platform::Image* tinyImage() {
    auto* image = new platform::Image();
    EXPECT_TRUE(image->initWithRGBA(2, 2, std::vector<std::uint8_t>(16, 0x80), platform::ImageAlphaInfo::None));
    image->autorelease();
    return image;
}

// Adds three things to GraphTest: no automatic install ping, a cleared account store adapter at
// the end, and two helpers, one for sending a lone request and one for letting queued main-queue
// work finish.
class KTRequestConnectionTest : public social_test::GraphTest {
protected:
    // The first connection would start the automatic install ping 0.1 s
    // later (KTInstallPingTest's subject), and on a busy machine its requests
    // reach the graph server beside the test's own: these tests count what
    // the server saw.
    void SetUp() override {
        // The base set-up goes first, so nothing it does to the settings can undo the switch
        // below.
        GraphTest::SetUp();
        KTSettings::setShouldAutoPublishInstall(false);
    }

    void TearDown() override {
        // gtest runs TearDown even when an ASSERT left the test early, so the adapter is cleared
        // here too and not just at the end of the tests that install a store.
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
        GraphTest::TearDown();
    }

    // Runs the main queue until what is queued on it now has run, a few
    // times over: what a handler's turn queues runs too.
    static void drainMainQueue() {
        // The main queue runs its blocks in order, so once the marker has run, everything queued
        // ahead of it has run as well. Blocks that those queue land behind the marker and are
        // picked up by the next turn, which covers chains up to eight deep. Work that another
        // thread has yet to queue is not waited for.
        for (int turn = 0; turn < 8; ++turn) {
            bool ran = false;
            platform::DispatchQueue::main()->async([&ran] { ran = true; });
            ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return ran; }, knot_test::kEventWait));
        }
    }

    // Sends one request and waits for its handler.
    Outcome send(KTRequest* r) {
        // The wait sits before the return because the handler reports into this outcome. The check
        // after it is an EXPECT: gtest's ASSERT macros return without a value and do not compile
        // in a function that returns one.
        Outcome outcome;
        auto c = connection();
        c->addRequest(r, outcome.handler());
        c->start();
        EXPECT_TRUE(waitFor(outcome));
        return outcome;
    }
};

// ---- Building and sending

TEST_F(KTRequestConnectionTest, SingleGetCarriesItsTokenInTheQueryOfTheVersionedPath) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    auto session = openSession("user-token");
    Outcome outcome = send(request("me", {}, std::nullopt, session));

    EXPECT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.at("id"), platform::Value("4"));
    auto got = graph.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/v2.0/me");
    // The whole map is compared, so an extra query parameter fails the test just as a missing one
    // does.
    EXPECT_EQ(got[0].query,
              (std::map<std::string, std::string>{{"access_token", "user-token"}, {"format", "json"}, {"sdk", "ios"}}));
    EXPECT_EQ(got[0].body, "");
    // The multipart header goes out on a GET as well, although its body was just seen to be empty.
    // The boundary is a fixed text, which lets the test compare the header exactly.
    EXPECT_EQ(got[0].header("Content-Type"), "multipart/form-data; boundary=4u7gkPss6bVFzEghPdsaEyMwPvXBrdDXCwpq2x6l");
    EXPECT_EQ(got[0].header("User-Agent"), "KTiOSSDK.3.14.1");
}

TEST_F(KTRequestConnectionTest, WithoutASessionTheAppTokenComesFromTheSettingsOnly) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    // The first three values and the parameters are input. An empty expected value means that the
    // query has no access_token at all, not that it has an empty one.
    struct Case {
        const char* name;
        std::optional<std::string> appID;
        std::optional<std::string> clientToken;
        bool skipClientToken;
        KTRequestParameters parameters;
        std::optional<std::string> expected;
    };
    // With app id 4242 and client token c1i3nt the token is the two joined by a bar. If either is
    // missing, or the request skips the client token, none is sent. A token among the request's
    // own parameters goes out as it is, even with the skip flag set.
    const Case cases[] = {
        {"app id and client token", "4242", "c1i3nt", false, {}, "4242|c1i3nt"},
        {"no client token", "4242", std::nullopt, false, {}, std::nullopt},
        {"no app id", std::nullopt, "c1i3nt", false, {}, std::nullopt},
        {"client token skipped", "4242", "c1i3nt", true, {}, std::nullopt},
        {"token of the request's own", "4242", "c1i3nt", true, {{"access_token", "own"}}, "own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTSettings::setDefaultAppID(c.appID);
        KTSettings::setClientToken(c.clientToken);
        // The server keeps what it received from one row to the next. Without this the count of
        // one below would fail from the second row on.
        graph.clearReceived();
        auto r = request("me", c.parameters);
        r->setSkipClientToken(c.skipClientToken);
        send(r);
        // Only the request's own: an app id may start the install ping's
        // settings fetch beside it.
        auto got = graph.received();
        std::erase_if(got, [](const auto& g) { return !g.path.ends_with("/me"); });
        ASSERT_EQ(got.size(), 1u);
        auto token = got[0].query.find("access_token");
        EXPECT_EQ(token == got[0].query.end() ? std::nullopt : std::optional<std::string>(token->second), c.expected);
    }
}

// Sends a text and a binary parameter in one POST, to pin down which values go in the URL and
// which in the multipart body.
TEST_F(KTRequestConnectionTest, APostSendsItsTokenInTheBodyAndAClosedMultipartBody) {
    graph.on("POST", "/v2.0/me/feed", GraphReply::json(R"({"id":"4_1"})"));
    auto session = openSession("user-token");
    Outcome outcome =
        send(request("me/feed", {{"message", "Hello there"}, {"clip", platform::Data{0, 1, 2, 255}}}, "POST", session));

    EXPECT_EQ(outcome.at("id"), platform::Value("4_1"));
    auto got = graph.received();
    ASSERT_EQ(got.size(), 1u);
    // The raw target is searched too, so the token may not turn up under some other parameter name
    // either.
    EXPECT_EQ(got[0].target.find("user-token"), std::string::npos) << got[0].target;
    EXPECT_EQ(got[0].query.count("access_token"), 0u);
    // The message travels twice, here in the query and again as a form field below. The token is
    // held to the body.
    EXPECT_EQ(got[0].query.at("message"), "Hello there");
    EXPECT_TRUE(got[0].multipart.wellFormed);
    EXPECT_TRUE(got[0].multipart.complete) << "the body ends with the closing delimiter";
    EXPECT_EQ(got[0].field("access_token"), "user-token");
    EXPECT_EQ(got[0].field("message"), "Hello there");
    EXPECT_EQ(got[0].field("format"), "json");
    // A binary parameter becomes a file part, with its key as both the part's name and its file
    // name.
    const auto* clip = got[0].part("clip");
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->filename, "clip");
    EXPECT_EQ(clip->contentType, "content/unknown");
    // The length is given explicitly because the content starts with a zero byte; built from the
    // bare literal, the string would end there and be empty.
    EXPECT_EQ(clip->content, std::string("\0\1\2\xff", 4));
}

// Two requests on one connection are sent as a single POST to the version root. The server answers
// each entry from the reply registered for its path, and the connection hands each answer to the
// handler of its request.
TEST_F(KTRequestConnectionTest, ABatchIsOnePostWithEntriesInOrderAndNumberedAttachments) {
    graph.on("POST", "/v2.0/me/photos", GraphReply::json(R"({"id":"p1"})"));
    graph.on("POST", "/v2.0/me/files", GraphReply::json(R"({"id":"f1"})"));
    auto session = openSession("user-token");
    const platform::Data blob{9, 8, 7};
    Outcome photo, file;
    auto c = connection();
    // The third argument names the entry inside the batch and comes back below as its "name". The
    // second request passes none, and its entry must then lack the key altogether.
    c->addRequest(request("me/photos", {{"caption", "Ball"}, {"source", tinyImage()}}, "POST", session),
                  photo.handler(), std::optional<std::string>("upload"));
    c->addRequest(request("me/files", {{"blob", blob}}, "POST", session), file.handler());
    c->start();
    ASSERT_TRUE(waitFor({&photo, &file}));

    EXPECT_EQ(photo.at("id"), platform::Value("p1"));
    EXPECT_EQ(file.at("id"), platform::Value("f1"));
    auto got = graph.received();
    // One HTTP request for the two handlers: this is the actual proof of batching, since two
    // separate sends would have produced the same results.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/v2.0");
    EXPECT_TRUE(got[0].multipart.complete);
    EXPECT_EQ(got[0].field("batch_app_id"), "4242");
    const platform::Value batch = got[0].batch();
    ASSERT_EQ(batch.arrayValue().size(), 2u);
    EXPECT_EQ(batch[0]["name"], platform::Value("upload"));
    EXPECT_EQ(batch[0]["method"], platform::Value("POST"));
    // Attachments are numbered through the whole batch and not per entry: the image of the first
    // request is file0, the blob of the second is file1. The entry refers to the multipart part by
    // that name, so the two must agree.
    EXPECT_EQ(batch[0]["attached_files"], platform::Value("file0"));
    EXPECT_EQ(batch[1]["attached_files"], platform::Value("file1"));
    EXPECT_FALSE(batch[1].contains("name"));
    auto entries = graph.receivedBatchEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "/v2.0/me/photos");
    EXPECT_EQ(entries[0].query.at("caption"), "Ball");
    // An entry's token sits in the entry's own URL, which travels inside the multipart body. That
    // is how the outer URL can stay bare, as the last check of this test demands.
    EXPECT_EQ(entries[0].query.at("access_token"), "user-token");
    EXPECT_EQ(entries[1].path, "/v2.0/me/files");

    const auto* file0 = got[0].part("file0");
    const auto* file1 = got[0].part("file1");
    ASSERT_TRUE(file0 && file1);
    EXPECT_EQ(file0->contentType, "image/jpeg");
    ASSERT_GE(file0->content.size(), 2u);
    // The image went in as raw RGBA pixels. A JPEG stream opens with the bytes FF D8, so this
    // shows that it was encoded on the way.
    EXPECT_EQ(file0->content.substr(0, 2), "\xff\xd8") << "a JPEG";
    EXPECT_EQ(file1->contentType, "content/unknown");
    EXPECT_EQ(file1->content, std::string("\x09\x08\x07"));
    EXPECT_EQ(got[0].target, "/v2.0") << "no token in the batch's URL";
}

// Checks the host of the built URL; nothing is sent. Different prefixes for the two subdomains
// make the choice visible in the address.
TEST_F(KTRequestConnectionTest, VideoUploadsGoToTheVideoEndpoint) {
    KTSettings::setNetworkSubdomainPrefix(KTNetworkSubdomain::Graph, "graph.");
    KTSettings::setNetworkSubdomainPrefix(KTNetworkSubdomain::GraphVideo, "graph-video.");
    struct Case {
        const char* path;
        const char* method;
        const char* host;
    };
    // Path and method are matched without regard to case, as the second row shows. A deeper path
    // that merely ends in "videos" stays on the ordinary host, and so does a GET of the very path
    // that a POST would take to the video host.
    for (const Case c : {Case{"me/videos", "POST", "graph-video."}, Case{"me/VIDEOS", "post", "graph-video."},
                         Case{"me/albums/videos", "POST", "graph."}, Case{"me/videos", "GET", "graph."}}) {
        auto conn = connection();
        conn->addRequest(request(c.path, {}, std::string(c.method)), nullptr);
        const std::string url = conn->urlRequest()->url();
        // rfind with position 0 can match at the start alone, so this is a test for a prefix. The
        // query behind the question mark is left open.
        EXPECT_EQ(url.rfind(std::string("https://") + c.host + graph.host() + "/v2.0/" + c.path + "?", 0), 0u)
            << c.path << " " << c.method << ": " << url;
    }
}

// Sends the same kind of action object once alone and once in a batch, and expects the same
// flattened form fields both times.
TEST_F(KTRequestConnectionTest, AStoryActionSendsItsImageByValueAloneAndInABatch) {
    KTSettings::setDefaultAppID("4242");
    graph.on("POST", "/v2.0/me/myapp:cook", GraphReply::json(R"({"id":"a1"})"));
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    // Builds a new object for each send. The same picture is stored under two keys, so a
    // difference in what is sent can come from the key alone.
    auto action = [] {
        KTGraphObject* picture =
            KTGraphObject::graphObjectWrappingDictionary({{"url", "http://pics.example/soup.png"}, {"id", "9"}});
        KTGraphObject* object = KTGraphObject::graphObject();
        object->setObject(KTGraphValue(picture), "image");
        object->setObject(KTGraphValue(picture), "dish");
        object->setObject(platform::Value(3), "servings");
        return object;
    };
    // Under "image" the picture is spelled out property by property, as image[url] and image[id].
    // Under "dish" the same object shrinks to its id, 9. The number 3 is sent as text.
    const std::map<std::string, std::string> expected{
        {"image[url]", "http://pics.example/soup.png"}, {"image[id]", "9"}, {"dish", "9"}, {"servings", "3"}};

    send(KTRequest::requestForPostWithGraphPath("me/myapp:cook", action()));
    auto single = graph.received();
    ASSERT_EQ(single.size(), 1u);
    std::map<std::string, std::string> fields;
    // Looks up the expected fields one at a time, so further fields of the single request, such as
    // its format, do not disturb the test.
    for (const auto& [key, value] : expected) {
        auto field = single[0].field(key);
        EXPECT_EQ(field, value) << key;
    }

    graph.clearReceived();
    Outcome one, two;
    auto c = connection();
    c->addRequest(KTRequest::requestForPostWithGraphPath("me/myapp:cook", action()), one.handler());
    c->addRequest(request("me"), two.handler());
    c->start();
    ASSERT_TRUE(waitFor({&one, &two}));
    auto entries = graph.receivedBatchEntries();
    ASSERT_EQ(entries.size(), 2u);
    // Here the whole map is compared, so the entry's body may hold these four fields and nothing
    // else.
    EXPECT_EQ(entries[0].body, expected);
    EXPECT_EQ(one.at("id"), platform::Value("a1"));
}

// Goes through calls that come too early, too late or with too little set up, and compares the
// exact message of each.
TEST_F(KTRequestConnectionTest, MisuseRaises) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    // None of these requests has a session, so without a default app id the batch below has no
    // application to name.
    KTSettings::setDefaultAppID(std::nullopt);
    auto empty = connection();
    try {
        empty->urlRequest();
        // Reached when nothing was thrown; without it a missing exception would let the test pass
        // silently.
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), KTInvalidOperationException());
        EXPECT_EQ(e.reason(), "KTRequestConnection: Must have at least one request or urlRequest not specified.");
    }
    auto batch = connection();
    batch->addRequest(request("me"), nullptr);
    // The second request is what turns this into a batch. A single request needs no app id, as the
    // connection further down shows by starting without one.
    batch->addRequest(request("me"), nullptr);
    try {
        batch->urlRequest();
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.reason(),
                  "KTRequestConnection: At least one request in a batch must have an open KTSession, or a default app "
                  "ID must be specified.");
    }

    auto c = connection();
    c->addRequest(request("me"), nullptr);
    // The error behaviour has to be chosen while the connection is still empty, so one added
    // request is enough to lock it.
    EXPECT_EQ(knot_test::assertionReason([&] { c->setErrorBehavior(KTRequestConnectionErrorBehaviorRetry); }),
              "Cannot set errorBehavior after requests have been added");
    // A connection can be started once. From here on, adding a request, starting again and
    // replacing the URL request must each raise.
    c->start();
    EXPECT_EQ(knot_test::assertionReason([&] { c->addRequest(request("me"), nullptr); }),
              "Requests must be added before starting or cancelling.");
    EXPECT_EQ(knot_test::assertionReason([&] { c->start(); }),
              "Cannot call start again after calling start or cancel.");
    EXPECT_EQ(knot_test::assertionReason([&] { c->setUrlRequest(platform::URLRequest::requestWithURL("https://x")); }),
              "Cannot set urlRequest after starting or cancelling.");
    // The start above was real, so the test waits until its request has reached the server instead
    // of ending while it is on its way. The count of one also shows that the refused calls sent
    // nothing.
    EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return graph.receivedCount() == 1; }, knot_test::kEventWait));
}

TEST_F(KTRequestConnectionTest, ACachedReplyCompletesInsideStartWithoutTheNetwork) {
    // The cache lives in the test's own directory, so it begins without entries from elsewhere.
    auto cache = platform::make<KTDataDiskCache>([&](KTDataDiskCache& c) { return c.initWithPath(dir.file("cache")); });
    KTDataDiskCache::setSharedCache(cache);
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    {
        // The first round fills the cache over the network. The inner scope lets go of its
        // connection before the second one is made, so the cache is what links the two.
        Outcome first;
        auto c = connection();
        c->addRequest(request("me"), first.handler());
        c->startWithCacheIdentity("me-cache", true);
        ASSERT_TRUE(waitFor(first));
        EXPECT_FALSE(c->isResultFromCache());
    }
    Outcome second;
    auto c = connection();
    c->addRequest(request("me"), second.handler());
    c->startWithCacheIdentity("me-cache", true);
    // Read straight after the start, before the run loop has had a turn: the connection must have
    // found the reply and reached its final state within the call itself.
    EXPECT_TRUE(c->isResultFromCache());
    EXPECT_EQ(c->state(), kStateCompleted);
    // The handler still gets a wait, since the test does not claim that it too ran inside the
    // start.
    ASSERT_TRUE(waitFor(second));
    EXPECT_EQ(second.at("id"), platform::Value("4"));
    // Still the one request of the first round.
    EXPECT_EQ(graph.receivedCount(), 1u);
    KTDataDiskCache::setSharedCache(nullptr);
}

// Both the request and the reply carry a token, so hiding is checked in either direction.
TEST_F(KTRequestConnectionTest, TheLogHidesTokensUnlessToldToShowThem) {
    graph.on("POST", "/v2.0/me/feed", GraphReply::json(R"({"id":"1","access_token":"reply-token"})"));
    auto session = openSession("user-token");
    // The pass with tokens shown gives the other its worth: it proves that both tokens do reach
    // the log when allowed, so their absence in the hidden pass is not just a matter of nothing
    // being logged.
    for (bool show : {false, true}) {
        SCOPED_TRACE(show ? "tokens shown" : "tokens hidden");
        KTLogger::reset();
        std::set<std::string> behaviors{KTLoggingBehaviorKTRequests};
        if (show) behaviors.insert(KTLoggingBehaviorAccessTokens);
        KTSettings::setLoggingBehavior(behaviors);
        // Declared inside the loop, so each pass searches a capture of its own and not the lines
        // of the pass before.
        LogCapture log;
        send(request("me/feed", {{"message", "hi"}}, "POST", session));
        EXPECT_EQ(log.contains("user-token"), show);
        EXPECT_EQ(log.contains("reply-token"), show);
        EXPECT_EQ(log.contains("ACCESS_TOKEN_REMOVED"), !show);
        EXPECT_TRUE(log.contains("Request <#"));
        EXPECT_TRUE(log.contains("Response <#"));
    }
}

TEST_F(KTRequestConnectionTest, AnOldTokenIsExtendedByARequestThatRidesAlong) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    // The expiry is in seconds since 1970; 4102444800 is the start of the year 2100, well ahead of
    // any clock this runs under.
    graph.on("GET", "/v2.0/method/auth.extendSSOAccessToken",
             GraphReply::json(R"({"access_token":"fresh-token","expires_at":4102444800})"));
    // The last argument is two days in seconds, 2 * 86400 = 172800. With this login type it makes
    // the connection add a token extension to the batch, although the test adds one request.
    auto session = openSession("old-token", "4242", KTSessionLoginTypeKithViaSafari, 2 * 86400);
    Outcome me;
    auto c = connection();
    c->addRequest(request("me", {}, std::nullopt, session), me.handler());
    c->start();
    ASSERT_TRUE(waitFor(me));
    // A second wait, because the handler of the test's own request says nothing about whether the
    // extension's answer has been applied to the session yet.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return session->accessToken() == "fresh-token"; },
                                                    knot_test::kEventWait));
    auto entries = graph.receivedBatchEntries();
    ASSERT_EQ(entries.size(), 2u) << "the request and the token extension, in one batch";
    // The added entry comes after the caller's. Its parameters follow the question mark and are
    // not compared.
    EXPECT_EQ(entries[1].relativeURL.rfind("method/auth.extendSSOAccessToken?", 0), 0u) << entries[1].relativeURL;
    EXPECT_EQ(session->expirationDate()->timeIntervalSince1970(), 4102444800.0);
}

// Same set-up as the extension that succeeds, except that the new expiry of 1000000000 falls in
// 2001. Taking it over would replace a working token with a dead one.
TEST_F(KTRequestConnectionTest, AnExtensionThatExpiredAlreadyIsRefused) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    graph.on("GET", "/v2.0/method/auth.extendSSOAccessToken",
             GraphReply::json(R"({"access_token":"stale-token","expires_at":1000000000})"));
    auto session = openSession("old-token", "4242", KTSessionLoginTypeKithViaSafari, 2 * 86400);
    // Taken before the send, so that the comparison at the end shows the date was left alone.
    const auto expiry = session->expirationDate();
    LogCapture log;
    Outcome me;
    auto c = connection();
    c->addRequest(request("me", {}, std::nullopt, session), me.handler());
    c->start();
    ASSERT_TRUE(waitFor(me));
    // The wait ends on either result, the refusal in the log or a changed token. If the extension
    // were accepted by mistake, the checks below would fail at once instead of the wait running
    // into its limit.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [&] {
            return log.contains("a token extension that expired already was refused") ||
                   session->accessToken() != "old-token";
        },
        knot_test::kEventWait));
    EXPECT_EQ(session->accessToken(), "old-token");
    EXPECT_EQ(session->expirationDate(), expiry);
    // A refused extension is no session error: the session stays open with the token it had.
    EXPECT_EQ(session->state(), KTSessionStateOpen);
}

TEST_F(KTRequestConnectionTest, StalePermissionsAreReadAgainByARequestThatRidesAlong) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    graph.on("GET", "/v2.0/me/permissions",
             GraphReply::json(R"({"data":[{"permission":"email","status":"granted"},)"
                              R"({"permission":"user_likes","status":"granted"}]})"));
    // The same two days with a web-view login bring no token extension; the one entry added here
    // is the permissions read.
    auto session = openSession("user-token", "4242", KTSessionLoginTypeWebView, 2 * 86400);
    // Puts the last attempt at 1970, which makes the permissions due to be read again.
    session->setAttemptedPermissionsRefreshDate(platform::Date(0));
    Outcome me;
    auto c = connection();
    c->addRequest(request("me", {}, std::nullopt, session), me.handler());
    c->start();
    ASSERT_TRUE(waitFor(me));
    ASSERT_TRUE(
        platform::RunLoop::main()->runUntil([&] { return session->hasGranted("user_likes"); }, knot_test::kEventWait));
    auto entries = graph.receivedBatchEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].path, "/v2.0/me/permissions");
    // The added request is kept in the connection's own list, behind the caller's, so code that
    // walks the list meets requests that nobody passed in.
    ASSERT_EQ(c->requests().size(), 2u);
    // A failure of this side request must not cost the user the session, since the caller did not
    // ask for it.
    EXPECT_FALSE(c->requests()[1]->request()->canCloseSessionOnError());
}

// The session is set up as in the extension test, where an entry does get added. Here the caller's
// 50 requests leave no room for a 51st, so the extension is dropped and the token stays old.
TEST_F(KTRequestConnectionTest, NoRequestRidesAlongAFullBatch) {
    graph.on("GET", "/v2.0/me", GraphReply::fixture("me.json"));
    auto session = openSession("old-token", "4242", KTSessionLoginTypeKithViaSafari, 2 * 86400);
    // Sized once and not grown afterwards: the handlers belong to the elements, which would move
    // if the vector had to reallocate.
    std::vector<Outcome> outcomes(50);
    auto c = connection();
    for (auto& o : outcomes) c->addRequest(request("me", {}, std::nullopt, session), o.handler());
    c->start();
    std::vector<const Outcome*> all;
    for (const auto& o : outcomes) all.push_back(&o);
    ASSERT_TRUE(waitFor(all));
    EXPECT_EQ(graph.receivedBatchEntries().size(), 50u);
    EXPECT_EQ(session->accessToken(), "old-token");
}

// ---- Replies and errors

TEST_F(KTRequestConnectionTest, SingleRepliesBecomeResultsOrErrors) {
    // Expected values of one reply. A status of -1 goes with no error, while 0 goes with an error
    // that carries no HTTP status, as for the dropped connection.
    struct Case {
        const char* name;
        GraphReply reply;
        std::int64_t code;  // 0: no error
        std::int64_t status;
    };
    // Text that is not JSON counts as a result, not an error, while an image type is refused
    // though the transfer itself went well. A dropped connection shares its code with a real HTTP
    // error, so the status is what tells them apart: 0 against 400.
    const Case cases[] = {
        {"result", GraphReply::json(R"({"id":"4"})"), 0, -1},
        {"HTTP error", GraphReply::error(400, 100, "Unsupported get request"), KTErrorHTTPErrorCode, 400},
        {"image", GraphReply::text("\x89PNG", "image/png"), KTErrorNonTextMimeTypeReturned, 0},
        {"not JSON", GraphReply::text("plain words", "text/plain"), 0, -1},
        {"dropped connection", GraphReply::dropped(), KTErrorHTTPErrorCode, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering the same path again replaces the reply of the row before.
        graph.on("GET", "/v2.0/thing", c.reply);
        Outcome o = send(request("thing"));
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.code(), c.code) << (o.error ? o.error->description() : "");
        EXPECT_EQ(o.status(), c.status);
        if (c.code) {
            EXPECT_TRUE(o.result.isNull());
        }
    }
    graph.on("GET", "/v2.0/thing", GraphReply::text("plain words", "text/plain"));
    // Plain text has no fields of its own, so it is wrapped in a dictionary under this key, and
    // the handler gets an object as usual.
    EXPECT_EQ(send(request("thing")).at("KITH_NON_JSON_RESULT"), platform::Value("plain words"));

    graph.on("GET", "/v2.0/thing", GraphReply::error(400, 100, "Unsupported get request"));
    Outcome failed = send(request("thing"));
    const platform::Value& parsed = failed.error->detail(KTErrorParsedJSONResponseKey);
    ASSERT_TRUE(parsed.isDictionary()) << "the request's own result, not the array";
    // A single request's error detail has the shape of one batch result: the HTTP status as "code"
    // and the parsed reply as "body", with the server's error inside it.
    EXPECT_EQ(parsed["code"], platform::Value(400));
    EXPECT_EQ(parsed["body"]["error"]["message"], platform::Value("Unsupported get request"));

    graph.on("GET", "/v2.0/thing", GraphReply::text("\x89PNG", "image/png"));
    EXPECT_EQ(send(request("thing")).error->localizedDescription(),
              "Response is a non-text MIME type; endpoints that return images and other binary data should be fetched "
              "using NSURLRequest and NSURLConnection");

    graph.on("GET", "/v2.0/thing", GraphReply::dropped());
    Outcome dropped = send(request("thing"));
    // The inner error is stored as a dictionary and not as an error object, so it has to be
    // decoded before its code can be read.
    EXPECT_TRUE(dropped.error->detail(KTErrorInnerErrorKey).isDictionary()) << "the transfer's own error inside";
}

// Feeds whole batch answers to a pair of requests and checks which of the two each defect reaches.
TEST_F(KTRequestConnectionTest, BatchRepliesAreSplitPerRequest) {
    // The two requests have no session, and a batch without one needs a default app id to be built
    // at all.
    KTSettings::setDefaultAppID("4242");
    struct Case {
        const char* name;
        std::string reply;
        std::int64_t first, second;
    };
    // A wrong shape of the whole answer, with too few results or no array, fails both requests:
    // the one result of "one result for two" looks fine but cannot be assigned with certainty. A
    // malformed element fails its own request alone. In a good element the body is itself JSON in
    // a string, so it is parsed a second time: the first body yields id 1.
    const Case cases[] = {
        {"both fine", R"([{"code":200,"body":"{\"id\":\"1\"}"},{"code":200,"body":"{\"id\":\"2\"}"}])", 0, 0},
        {"second failed", R"([{"code":200,"body":"{\"id\":\"1\"}"},{"code":500,"body":"{}"}])", 0,
         KTErrorHTTPErrorCode},
        {"error in place of a result", R"([{"code":200,"body":"{\"id\":\"1\"}"},{"error_msg":"bad"}])", 0,
         KTErrorRequestConnectionApi},
        {"one result for two", R"([{"code":200,"body":"{\"id\":\"1\"}"}])", KTErrorProtocolMismatch,
         KTErrorProtocolMismatch},
        {"not an array", R"({"id":"1"})", KTErrorProtocolMismatch, KTErrorProtocolMismatch},
        {"an element that is a text", R"([{"code":200,"body":"{\"id\":\"1\"}"},"x"])", 0, KTErrorProtocolMismatch},
        {"an element that is null", R"([{"code":200,"body":"{\"id\":\"1\"}"},null])", 0, KTErrorProtocolMismatch},
        {"an element that is an array", R"([{"code":200,"body":"{\"id\":\"1\"}"},[]])", 0, KTErrorProtocolMismatch},
        {"an element with a null code", R"([{"code":200,"body":"{\"id\":\"1\"}"},{"code":null,"body":"{}"}])", 0,
         KTErrorProtocolMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers the batch as a whole and bypasses the per-path replies, which is how an answer
        // that does not fit its requests can be produced.
        graph.onBatch([&](const GraphReceived&) { return GraphReply::json(c.reply); });
        KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
        LogCapture log;
        Outcome one, two;
        auto conn = connection();
        conn->addRequest(request("a"), one.handler());
        conn->addRequest(request("b"), two.handler());
        conn->start();
        ASSERT_TRUE(waitFor({&one, &two}));
        EXPECT_EQ(one.code(), c.first);
        EXPECT_EQ(two.code(), c.second);
        if (!c.first) {
            EXPECT_EQ(one.at("id"), platform::Value("1"));
        }
        if (std::string(c.name) == "one result for two") {
            EXPECT_TRUE(log.contains("Expected 2 results, got 1"));
        }
    }
    // The server stops before the locals its handlers read go.
    graph.stop();
}

// Sends the same invalid-session error twice, with a new session each time, and varies just the
// request's permission to close it.
TEST_F(KTRequestConnectionTest, AnInvalidSessionErrorClosesTheSessionOnlyWhenTheRequestMay) {
    graph.on("GET", "/v2.0/me", GraphReply::error(400, 190, "Error validating access token"));
    for (bool mayClose : {false, true}) {
        SCOPED_TRACE(mayClose ? "may close" : "may not close");
        auto session = openSession("user-token");
        auto r = request("me", {}, std::nullopt, session);
        r->setCanCloseSessionOnError(mayClose);
        // Filled in by the handler, so the test can tell a session closed before the handler ran
        // from one closed some time later.
        bool openWhenCalled = true;
        Outcome o;
        auto c = connection();
        // Notes the state of the session first and then passes the call on to the outcome.
        c->addRequest(
            r, [&](KTRequestConnection* conn, const KTGraphValue& result, const std::optional<platform::Error>& error) {
                openWhenCalled = session->isOpen();
                o.handler()(conn, result, error);
            });
        c->start();
        ASSERT_TRUE(waitFor(o));
        EXPECT_EQ(o.code(), KTErrorHTTPErrorCode);
        EXPECT_EQ(o.error->object(KTErrorSessionKey), session.get()) << "the session of the request";
        // The closing comes before the handler, which therefore sees a session that is already
        // shut. An application can start a new login right from its handler.
        EXPECT_EQ(openWhenCalled, !mayClose);
        EXPECT_EQ(session->isOpen(), !mayClose);
        // Closing also drops the token, and a session left open keeps it.
        EXPECT_EQ(session->accessToken().has_value(), !mayClose);
    }
}

// A session opened through the system account is repaired through the
// account store before its request's handler runs; any other session only
// closes on an invalid-session error. Each row sends one request of a
// session holding "old-token" and reads what the store was asked, what the
// handler heard and what became of the session.
TEST_F(KTRequestConnectionTest, SystemAccountSessionsAreRepairedThroughTheAccountStore) {
    // The login type down to the account token are input; from the renewal count on, the fields
    // say what must have happened. The rows are positional, so a new field has to be added to each
    // of them in the same place.
    struct Case {
        const char* name;
        KTSessionLoginType loginType;
        GraphReply reply;
        KTSystemAccountCredentialRenewResult renewal;
        bool grantAccess;
        std::optional<std::string> accountToken;  // of the store's account
        int renewals;
        std::size_t accessRequests;
        bool forceBlockingRenew;
        int subcode;  // of the error the handler hears
        KTErrorCategory category;
        std::optional<std::string> tokenAfter;  // nothing: the session was closed
    };
    // The subcode expected when a repaired request is reported as worth sending again. Further
    // down it also picks out the rows whose original error is looked at.
    const int kRetrySubcode = 65000;
    // In the row that gets a new token, subcode 463 leads to one renewal and one access request;
    // the session takes over store-token and the handler hears 65000 in the retry category. If the
    // renewal, the access or the token fails, the session closes and 463 is passed on. Subcode 460
    // asks for no renewal but turns on the forced one for later. The web-view rows leave the store
    // untouched.
    const Case cases[] = {
        {"permission error", KTSessionLoginTypeSystemAccount, GraphReply::error(403, 200, "Permissions error"),
         KTSystemAccountCredentialRenewResultRenewed, true, "store-token", 1, 0, false, 0, KTErrorCategoryPermissions,
         "old-token"},
        {"expired, renewed, a new token", KTSessionLoginTypeSystemAccount,
         GraphReply::error(400, 190, "Session has expired", 463), KTSystemAccountCredentialRenewResultRenewed, true,
         "store-token", 1, 1, false, kRetrySubcode, KTErrorCategoryRetry, "store-token"},
        {"expired, renewal refused", KTSessionLoginTypeSystemAccount,
         GraphReply::error(400, 190, "Session has expired", 463), KTSystemAccountCredentialRenewResultRejected, true,
         "store-token", 1, 0, false, 463, KTErrorCategoryAuthenticationReopenSession, std::nullopt},
        {"expired, renewed, access refused", KTSessionLoginTypeSystemAccount,
         GraphReply::error(400, 190, "Session has expired", 463), KTSystemAccountCredentialRenewResultRenewed, false,
         "store-token", 1, 1, false, 463, KTErrorCategoryAuthenticationReopenSession, std::nullopt},
        {"expired, no token without asking the user", KTSessionLoginTypeSystemAccount,
         GraphReply::error(400, 190, "Session has expired", 463), KTSystemAccountCredentialRenewResultRenewed, true,
         std::nullopt, 1, 0, false, 463, KTErrorCategoryAuthenticationReopenSession, std::nullopt},
        {"password changed", KTSessionLoginTypeSystemAccount, GraphReply::error(400, 190, "Password changed", 460),
         KTSystemAccountCredentialRenewResultRenewed, true, "store-token", 0, 0, true, 460,
         KTErrorCategoryAuthenticationReopenSession, std::nullopt},
        {"another invalid session", KTSessionLoginTypeSystemAccount,
         GraphReply::error(400, 190, "Error validating access token"), KTSystemAccountCredentialRenewResultRenewed,
         true, "store-token", 1, 0, false, 0, KTErrorCategoryAuthenticationReopenSession, std::nullopt},
        {"another error", KTSessionLoginTypeSystemAccount, GraphReply::error(500, 2, "Service unavailable"),
         KTSystemAccountCredentialRenewResultRenewed, true, "store-token", 0, 0, false, 0, KTErrorCategoryServer,
         "old-token"},
        {"web-view session, expired", KTSessionLoginTypeWebView,
         GraphReply::error(400, 190, "Session has expired", 463), KTSystemAccountCredentialRenewResultRenewed, true,
         "store-token", 0, 0, false, 463, KTErrorCategoryAuthenticationReopenSession, std::nullopt},
        {"web-view session, permission error", KTSessionLoginTypeWebView,
         GraphReply::error(403, 200, "Permissions error"), KTSystemAccountCredentialRenewResultRenewed, true,
         "store-token", 0, 0, false, 0, KTErrorCategoryPermissions, "old-token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        graph.on("GET", "/v2.0/me", c.reply);
        // A new store for each row starts the counters at zero. It is installed before the session
        // is opened, so the session works with this one.
        auto store = platform::make<social_test::TestAccountStore>();
        store->tokens = {c.accountToken};
        store->renewResult = c.renewal;
        store->grantAccess = c.grantAccess;
        social_test::useAccountStore(store.get());
        auto session = openSession("old-token", "4242", c.loginType);
        Outcome o;
        auto c1 = connection();
        c1->addRequest(request("me", {}, std::nullopt, session), o.handler());
        c1->start();
        ASSERT_TRUE(waitFor(o));
        // Lets late work run before the counting, so a second handler call or a further question
        // to the store would show up below.
        drainMainQueue();
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(store->renewals, c.renewals);
        EXPECT_EQ(store->accessRequests.size(), c.accessRequests);
        EXPECT_EQ(KTSystemAccountStoreAdapter::sharedInstance()->forceBlockingRenew(), c.forceBlockingRenew);
        // The flag is checked in the adapter and in the user defaults, because it has to outlast
        // the process.
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->boolForKey(KTForceBlockingRenewKey()),
                  c.forceBlockingRenew);
        int code = 0, subcode = 0;
        if (o.error) KTErrorUtility::kterrorGetCodeValueForError(*o.error, 0, &code, &subcode);
        EXPECT_EQ(subcode, c.subcode);
        // An absent error is mapped to a category that no row expects, so it fails here instead of
        // being dereferenced.
        EXPECT_EQ(o.error ? kterrorCategory(*o.error) : KTErrorCategoryInvalid, c.category);
        EXPECT_EQ(session->isOpen(), c.tokenAfter.has_value());
        EXPECT_EQ(session->accessToken(), c.tokenAfter);
        // Both sides are tested because an expectation that failed above does not stop the row. A
        // subcode of 65000 that was actually read also means that there is an error to look into.
        if (c.subcode == kRetrySubcode && subcode == kRetrySubcode) {
            // The original error rides inside the retry error.
            std::optional<platform::Error> inner = KTErrorUtility::decodeError(o.error->detail(KTErrorInnerErrorKey));
            // Reuses the two variables, so from here on they describe the inner error.
            if (inner) KTErrorUtility::kterrorGetCodeValueForError(*inner, 0, &code, &subcode);
            EXPECT_EQ(subcode, 463);
            EXPECT_EQ(store->accessRequests.front().appID, "4242");
        }
        KTSystemAccountStoreAdapter::sharedInstance()->setForceBlockingRenew(false);  // kept in the user defaults
    }
    social_test::useAccountStore(nullptr);
}

// The retry error of a repaired token is a transient one: a connection that
// retries sends the request once more, with the new token, and its handler
// hears only the second answer.
TEST_F(KTRequestConnectionTest, ARepairedSystemAccountTokenIsSentAgainByTheRetryBehaviour) {
    std::vector<std::string> tokens;
    graph.on("GET", "/v2.0/me", [&](const knot_test::GraphBatchEntry& entry) {
        tokens.push_back(entry.query.count("access_token") ? entry.query.at("access_token") : "");
        // The token was recorded just before, so the size is 1 during the first request. That one
        // is told its session has expired, and later ones get the result.
        return tokens.size() == 1 ? GraphReply::error(400, 190, "Session has expired", 463)
                                  : GraphReply::json(R"({"id":"4"})");
    });
    auto store = platform::make<social_test::TestAccountStore>();
    // The store begins with one token and has another ready for the renewal. Finding the second in
    // the repeated request shows that the token was fetched after the renewal and not before.
    store->tokens = {"stale-token"};
    store->renewedToken = "renewed-token";
    social_test::useAccountStore(store.get());
    auto session = openSession("old-token", "4242", KTSessionLoginTypeSystemAccount);
    Outcome o;
    auto c = connection();
    // Has to come before the request is added, since the behaviour is locked after that.
    c->setErrorBehavior(KTRequestConnectionErrorBehaviorRetry);
    c->addRequest(request("me", {}, std::nullopt, session), o.handler());
    c->start();
    ASSERT_TRUE(waitFor(o));
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.error) << o.error->description();
    EXPECT_EQ(o.at("id"), platform::Value("4"));
    // The server is stopped before the recorded tokens are read, so its handler can no longer
    // write to them.
    graph.stop();
    EXPECT_EQ(tokens, (std::vector<std::string>{"old-token", "renewed-token"}));
    EXPECT_TRUE(session->isOpen());
    social_test::useAccountStore(nullptr);
}

// The server holds its answer back until the gate opens, which puts the cancel reliably between
// request and reply.
TEST_F(KTRequestConnectionTest, CancellingBeforeTheReplyCallsEachHandlerOnceWithCode1) {
    KTSettings::setDefaultAppID("4242");
    graph.onBatch([&](const GraphReceived&) {
        gate.wait();
        return GraphReply::json("[]");
    });
    Outcome one, two;
    auto c = connection();
    c->addRequest(request("a"), one.handler());
    c->addRequest(request("b"), two.handler());
    c->start();
    // Cancelling is meant to hit a transfer under way, so the test first waits until the server
    // has the request.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return graph.receivedCount() == 1; }, knot_test::kEventWait));
    c->cancel();
    ASSERT_TRUE(waitFor({&one, &two}));
    // Opened before the server is stopped, because its handler would otherwise still be waiting at
    // the gate.
    gate.open();
    EXPECT_EQ(one.calls, 1);
    EXPECT_EQ(two.calls, 1);
    EXPECT_EQ(one.code(), KTErrorOperationCancelled);
    EXPECT_EQ(c->state(), kStateCancelled);
    // The server stops before the locals its handlers read go.
    graph.stop();
}

// Writes the callbacks into one list in the order they arrive, so a single comparison covers which
// ones came, in what order and how often. A missing response is noted as -1 instead of being
// dereferenced.
struct RecordingDelegate : KTRequestDelegate {
    std::vector<std::string> heard;
    std::optional<platform::Error> error;
    KTGraphValue loaded;
    void requestLoading(KTRequest*) override { heard.push_back("loading"); }
    void requestDidReceiveResponse(KTRequest*, platform::URLResponse* r) override {
        heard.push_back("response " + std::to_string(r ? r->statusCode() : -1));
    }
    void requestDidLoadRawResponse(KTRequest*, const platform::Data& d) override {
        heard.push_back("raw " + platform::stringFromData(d));
    }
    void requestDidLoad(KTRequest*, const KTGraphValue& result) override {
        heard.push_back("load");
        loaded = result;
    }
    void requestDidFailWithError(KTRequest*, const platform::Error& e) override {
        heard.push_back("fail");
        error = e;
    }
};

TEST_F(KTRequestConnectionTest, ALegacyDelegateHearsEachStepInsteadOfTheHandler) {
    graph.on("GET", "/v2.0/me", GraphReply::json(R"({"id":"4"})"));
    RecordingDelegate delegate;
    auto r = request("me");
    r->setDelegate(&delegate);
    Outcome handler;
    auto c = connection();
    c->addRequest(r, handler.handler());
    c->start();
    // Read without turning the run loop: the request is marked as loading within the start itself.
    EXPECT_EQ(r->state(), KTRequestStateLoading);
    // The outcome is no use for waiting here, since its handler is expected to stay silent. The
    // state of the request takes its place.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return r->state() == KTRequestStateComplete; },
                                                    knot_test::kEventWait));
    // The raw bytes are handed over before the parsed result, and exactly as the server sent them.
    EXPECT_EQ(delegate.heard, (std::vector<std::string>{"loading", "response 200", R"(raw {"id":"4"})", "load"}));
    EXPECT_EQ(delegate.loaded.graphObject()->objectForKey("id").jsonValue(), platform::Value("4"));
    // The connection was given this handler as well, but the delegate takes its place.
    EXPECT_EQ(handler.calls, 0);

    graph.on("GET", "/v2.0/me", GraphReply::error(400, 190, "Error validating access token"));
    auto session = openSession("user-token");
    RecordingDelegate failing;
    auto expired = request("me", {}, std::nullopt, session);
    expired->setDelegate(&failing);
    auto c2 = connection();
    c2->addRequest(expired, nullptr);
    c2->start();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return expired->state() == KTRequestStateComplete; },
                                                    knot_test::kEventWait));
    // On a failure the response and raw steps are left out, so a delegate must not count on them
    // coming before the error.
    EXPECT_EQ(failing.heard, (std::vector<std::string>{"loading", "fail"}));
    // The invalid-session error marks the request as expired, leaves the error readable on it and
    // closes the session, just as it would without a delegate.
    EXPECT_TRUE(expired->sessionDidExpire());
    ASSERT_TRUE(expired->error());
    EXPECT_EQ(expired->error()->code(), KTErrorHTTPErrorCode);
    EXPECT_FALSE(session->isOpen());
}

}  // namespace

namespace {

// ---- Hostile replies

// A redirect to plain http or to another server would carry the request's
// token there (a 307 re-sends the whole body): refused with the client's
// error, and nothing reaches the other server. A redirect within the graph
// host is followed.
TEST_F(KTRequestConnectionTest, ARedirectAwayFromTheGraphHostIsRefused) {
    knot_test::LoopbackServer elsewhere;  // plain http on another port
    // Atomic because the handlers below run on the server's threads while the test reads the count
    // on its own.
    std::atomic<int> elsewhereHits{0};
    elsewhere.http().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhereHits;
        res.set_content(R"({"id":"stolen"})", "text/javascript");
    });
    // After a 302 many clients repeat a POST as a GET, so both methods are counted; watching POST
    // alone could miss such a hit.
    elsewhere.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhereHits;
        res.set_content(R"({"id":"stolen"})", "text/javascript");
    });
    elsewhere.start();
    knot_test::GraphServer otherGraph;  // https, another port
    // The pattern accepts any path, so a request that came through would be answered with a
    // success and not hidden behind a missing route.
    otherGraph.on("POST", ".*", GraphReply::json(R"({"id":"stolen"})"));
    otherGraph.start();
    graph.on("POST", "/v2.0/me/moved", GraphReply::json(R"({"id":"here"})"));

    // The last row is the counterpart of the others: its relative location resolves to the graph
    // host itself, and the POST registered there has to answer.
    const struct {
        const char* name;
        int status;
        std::string location;
        bool followed;
    } cases[] = {
        {"307 to plain http", 307, elsewhere.url("/v2.0/me/feed"), false},
        {"308 to plain http", 308, elsewhere.url("/v2.0/me/feed"), false},
        {"307 to another https server", 307, "https://" + otherGraph.host() + "/v2.0/me/feed", false},
        {"302 to plain http", 302, elsewhere.url("/v2.0/me/feed"), false},
        {"307 within the graph host", 307, "/v2.0/me/moved", true},
    };
    auto session = openSession("user-token");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph.on("POST", "/v2.0/me/feed", GraphReply::redirect(c.status, c.location));
        Outcome outcome = send(request("me/feed", {{"message", "hi"}}, "POST", session));
        if (c.followed) {
            EXPECT_FALSE(outcome.error) << outcome.error->description();
            EXPECT_EQ(outcome.at("id"), platform::Value("here"));
            continue;
        }
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), kKTSDKPrefix);
        EXPECT_EQ(outcome.code(), KTErrorHTTPErrorCode);
        // The refused redirect is reported as an HTTP error with its own status, for example 307,
        // so the handler can see what the server tried.
        EXPECT_EQ(outcome.status(), c.status);
        EXPECT_FALSE(outcome.result.graphObject());
    }
    // Counted once after all rows. A single hit on either server, from whichever row, fails the
    // test.
    EXPECT_EQ(elsewhereHits.load(), 0);
    EXPECT_EQ(otherGraph.receivedCount(), 0u);
    // The one session serves all rows, and being redirected elsewhere must not close it.
    EXPECT_TRUE(session->isOpen());
    elsewhere.stop();
    otherGraph.stop();
}

// A reply past the size cap stops the transfer with a clear error, whether
// it announces its length or not.
TEST_F(KTRequestConnectionTest, AReplyPastTheSizeCapFailsWithAClearError) {
    // One mebibyte above the cap, and computed from it, so the test keeps its meaning if the cap
    // is changed.
    const std::size_t over = KTURLConnection::kMaximumReplySize + 1024 * 1024;
    // The first reply states its length, so it can be turned down early. The second is sent in
    // pieces of 256 * 1024 = 262144 bytes without a pause and gives no length, so the connection
    // has to count what comes in.
    const struct {
        const char* name;
        GraphReply reply;
    } cases[] = {
        {"with a length", GraphReply::oversized(over)},
        {"in pieces without one", GraphReply::dripping("\"" + std::string(over, 'x') + "\"", 256 * 1024, 0)},
    };
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests, KTLoggingBehaviorKTURLConnections});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph.on("GET", "/v2.0/huge", c.reply);
        Outcome outcome = send(request("huge"));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), kKTSDKPrefix);
        EXPECT_EQ(outcome.code(), KTErrorHTTPErrorCode);
        // The code is the general one for failed transfers, so the text is what tells this case
        // from the others.
        EXPECT_NE(outcome.error->localizedDescription().find("larger than the client takes"), std::string::npos)
            << outcome.error->description();
        EXPECT_FALSE(outcome.result.graphObject());
    }
}

// The request's timeout is a deadline: a reply that keeps dripping in (here
// 4 bytes a second, for 15 s) fails when the timeout has passed, not when
// the server is done.
TEST_F(KTRequestConnectionTest, AReplyThatDripsFailsAtTheRequestsTimeout) {
    // The reply is 7 + 50 + 2 = 59 bytes, sent one at a time every 0.25 s, which takes about 14.75
    // s. A timeout that began anew with each byte would not run out, as no pause comes near one
    // second.
    graph.on("GET", "/v2.0/slow", GraphReply::dripping(R"({"id":")" + std::string(50, '1') + R"("})", 1, 0.25));
    Outcome outcome;
    // Made directly and not through the fixture's helper, because the timeout of one second is set
    // at initialization.
    auto c = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.initWithTimeout(1); });
    c->addRequest(request("slow"), outcome.handler());
    c->start();
    ASSERT_TRUE(waitFor(outcome));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.code(), KTErrorHTTPErrorCode);
    EXPECT_FALSE(outcome.result.graphObject());
    // A timeout shares its code with other failed transfers, so the description has to name the
    // cause.
    EXPECT_NE(outcome.error->description().find("timed out"), std::string::npos) << outcome.error->description();
}

}  // namespace

}  // namespace kt_request_connection_test_cpp
