/*
 * Exercises the connection operation and its HTTP subclass from start to finish: state changes,
 * cancelling, progress, pause and resume, output streams, credentials, memory bounds, archiving,
 * certificate pinning and the budget shared by all replies. Nearly all tests run against loopback
 * servers whose handlers work on other threads, so shared values are atomic, locked or read after
 * the reply is complete. Callbacks and notifications arrive through the main run loop, possibly
 * after the operation has finished; the tests therefore wait for the value they check and not just
 * for isFinished().
 */
#include <atomic>
#include <filesystem>
#include <fstream>

#include "NKTestSupport.h"
#include "RawReplyServer.h"
#include "netkit/NKHTTPClient.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/ReplyMemoryBudget.h"
#include "support/CostComparison.h"

namespace nkurl_connection_operation_test_cpp {

using namespace platform;
using knot_test::Gate;
using knot_test::LoopbackServer;
using knot_test::TestCertificate;
using nk_test::operation;
using nk_test::request;
using nk_test::runUntil;

namespace {

// Counts the operations' start and finish notifications; given an operation,
// only that one's, so that a late notification of an earlier test's operation
// in the same process does not count.
struct Notifications {
    int starts = 0;
    int finishes = 0;
    ObserverToken start, finish;
    // Without an operation the filter lets the notifications of all operations through.
    explicit Notifications(const Object* only = nullptr) {
        auto* c = NotificationCenter::defaultCenter();
        auto counts = [only](Notification* n) { return only == nullptr || n->object() == only; };
        start = c->addObserver(kNKNetworkingOperationDidStartNotification, nullptr, nullptr,
                               [this, counts](Notification* n) { starts += counts(n) ? 1 : 0; });
        finish = c->addObserver(kNKNetworkingOperationDidFinishNotification, nullptr, nullptr,
                                [this, counts](Notification* n) { finishes += counts(n) ? 1 : 0; });
    }
    // The observer blocks hold this, so they have to be removed before the counters go.
    ~Notifications() {
        NotificationCenter::defaultCenter()->removeObserver(start);
        NotificationCenter::defaultCenter()->removeObserver(finish);
    }
};

// A body of 100000 bytes served with an ETag; the first request stops after
// 1000 bytes until the gate opens, a range request gets the rest (or, as
// `rangeReply` says, the whole body again, or a range that starts elsewhere).
struct ResumableServer {
    enum RangeReply { Honoured, WholeBody, WrongStart };
    std::string body;
    Gate gate;
    // Set by the server thread when the first, cut-off reply has ended, so that a test can hold
    // back its resume until then.
    std::atomic<bool> firstDone{false};
    std::atomic<RangeReply> rangeReply{Honoured};
    std::string rangeSeen, ifRangeSeen;
    // Guards the two header values the handler stores for the test.
    std::mutex m;
    LoopbackServer server;
    ResumableServer() {
        // The body repeats the letters A to W, 23 in all, so bytes joined at a wrong offset show:
        // position 1000 holds L (1000 = 43 * 23 + 11), while position 500, where the wrong range
        // starts, holds R (500 = 21 * 23 + 17).
        for (int i = 0; i < 100000; ++i) body.push_back(static_cast<char>('A' + i % 23));
        server.http().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("ETag", "\"v1\"");
            if (req.has_header("Range")) {
                std::lock_guard lock(m);
                rangeSeen = req.get_header_value("Range");
                ifRangeSeen = req.get_header_value("If-Range");
                if (rangeReply == Honoured) {
                    // The server library answers the range itself (206).
                    res.set_content(body, "application/octet-stream");
                    return;
                }
                // Past the library's own handling of ranges.
                const_cast<httplib::Request&>(req).ranges.clear();
                // With the parsed ranges cleared, the library sends the content as it is set here:
                // the full body with status 200 in this branch, a hand-made partial reply in the
                // other.
                if (rangeReply == WholeBody) {
                    res.set_content(body, "application/octet-stream");
                } else {
                    res.status = 206;
                    // The range and the 99500 bytes agree with each other; what is wrong is the
                    // start, 500 where the client asked for 1000.
                    res.set_header("Content-Range", "bytes 500-99999/100000");
                    res.set_content(body.substr(500), "application/octet-stream");
                }
                return;
            }
            // The reply declares 100000 bytes, so a client that has 1000 of them knows that the
            // body is incomplete.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // The library calls the provider again with the offset
                                         // reached so far. The first call sends 1000 bytes; the
                                         // second, at offset 1000, waits at the gate and then
                                         // returns false, which ends the reply unfinished.
                                         if (offset == 0) {
                                             sink.write(body.data(), 1000);
                                             return true;
                                         }
                                         gate.wait();
                                         firstDone = true;
                                         return false;
                                     });
        });
        server.start();
    }
    // The server stops before the members its handlers read go.
    ~ResumableServer() {
        // A handler still waiting at the gate would keep the server from stopping, so the gate
        // opens first.
        gate.open();
        server.stop();
    }
};

}  // namespace

namespace {
// Makes setState callable from the test, which can then try transitions directly without running a
// request.
struct Exposed : NKURLConnectionOperation {
    using NKURLConnectionOperation::setState;
};
}  // namespace

TEST(NKURLConnectionOperation, RefusesStateChangesTheRulesForbid) {
    Ref<Exposed> op = operation<Exposed>(request("http://127.0.0.1:9/"));
    EXPECT_EQ(op->state(), NKOperationState::Ready);
    struct Step {
        NKOperationState to;
        NKOperationState expected;
    } steps[] = {
        {NKOperationState::Finished, NKOperationState::Ready},  // not cancelled
        {NKOperationState::Paused, NKOperationState::Paused},
        {NKOperationState::Executing, NKOperationState::Paused},  // paused takes only ready
        {NKOperationState::Ready, NKOperationState::Ready},
    };
    // The steps build on each other: a refused one leaves the state as it was, so the expected
    // value is also the starting point of the next step.
    for (const auto& s : steps) {
        op->setState(s.to);
        EXPECT_EQ(op->state(), s.expected);
    }
    EXPECT_TRUE(op->isConcurrent());
    // A value outside the defined modes is refused, and the setter says so by returning false.
    EXPECT_FALSE(op->setSSLPinningMode(static_cast<NKSSLPinningMode>(7)));
    EXPECT_NE(op->description().find("state: isReady, cancelled: NO request: "), std::string::npos);
}

TEST(NKURLConnectionOperation, CancelledBeforeStartFinishesWithTheCancellationError) {
    Ref<NKURLConnectionOperation> op = operation<NKURLConnectionOperation>(request("http://127.0.0.1:9/x"));
    Notifications notes(op.get());
    std::atomic<int> completions{0};
    op->setCompletionBlock([&] { ++completions; });
    op->cancel();
    op->cancel();
    EXPECT_TRUE(op->isCancelled());
    // Cancelling does not finish an operation that has not started. It stays ready until the queue
    // starts it, so the queue can let go of it in the usual way.
    EXPECT_EQ(op->state(), NKOperationState::Ready);
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->addOperation(op);
    // Even without a transfer, one start and one finish are announced, so observers that count
    // operations stay balanced.
    ASSERT_TRUE(runUntil([&] { return op->isFinished() && notes.starts == 1 && notes.finishes == 1; }));
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->error()->code(), kURLErrorCancelled);
    EXPECT_EQ(op->error()->detail(kURLErrorFailingURLErrorKey).string(), "http://127.0.0.1:9/x");
    // The completion block is waited for separately, as it need not have run when isFinished()
    // turns true.
    ASSERT_TRUE(runUntil([&] { return completions == 1; }));
    op->start();  // finished: nothing happens
    EXPECT_TRUE(op->isFinished());
}

TEST(NKURLConnectionOperation, ReportsProgressAndCollectsTheBody) {
    LoopbackServer server;
    std::string big(10 * 1024 * 1024, 'z');
    // Written by the handler and read by the test after the upload has finished, when the handler
    // is done with it.
    std::string uploaded;
    server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.http().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
        uploaded = req.body;
        res.set_content("ok", "text/plain");
    });
    server.start();

    Ref<NKURLConnectionOperation> down = operation<NKURLConnectionOperation>(request(server.url("/big")));
    Notifications downNotes(down.get());
    std::int64_t lastTotal = 0, expected = 0;
    bool progressOnMain = true;
    down->setDownloadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t exp) {
        // The total may repeat between two calls but never goes back.
        EXPECT_GE(total, lastTotal);
        lastTotal = total;
        expected = exp;
        progressOnMain = progressOnMain && Thread::isMainThread();
    });
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->addOperation(down);
    // The last progress call can come after the finish, so the wait asks for the full total too.
    // Otherwise the checks below could see an earlier value.
    ASSERT_TRUE(runUntil([&] { return down->isFinished() && lastTotal == static_cast<std::int64_t>(big.size()); }));
    EXPECT_FALSE(down->error());
    EXPECT_TRUE(stringFromData(down->responseData()) == big);
    EXPECT_EQ(expected, static_cast<std::int64_t>(big.size()));
    EXPECT_TRUE(progressOnMain);
    EXPECT_EQ(down->responseString()->size(), big.size());

    Ref<URLRequest> post = request(server.url("/up"), "POST");
    post->setHTTPBody(Data(200000, 'u'));
    post->setValue("application/octet-stream", "Content-Type");
    Ref<NKURLConnectionOperation> up = operation<NKURLConnectionOperation>(post);
    Notifications upNotes(up.get());
    std::int64_t sent = 0;
    up->setUploadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t) { sent = total; });
    queue->addOperation(up);
    ASSERT_TRUE(runUntil([&] { return up->isFinished() && sent == 200000; }));
    EXPECT_EQ(uploaded.size(), 200000u);
    // Each announced its start and its finish (on the main queue), once.
    EXPECT_TRUE(runUntil([&] { return downNotes.finishes == 1 && upNotes.finishes == 1; }));
    EXPECT_TRUE(runUntil([&] { return downNotes.starts == 1 && upNotes.starts == 1; }));
    // Turns the run loop a little longer, so that a notification posted twice would arrive and be
    // counted.
    runUntil([] { return false; }, 0.1);
    // Two operations with one start and one finish each make 4.
    EXPECT_EQ(downNotes.starts + downNotes.finishes + upNotes.starts + upNotes.finishes, 4);
    server.stop();
}

TEST(NKURLConnectionOperation, PauseKeepsTheBodyAndResumeAsksForTheRest) {
    ResumableServer s;
    Ref<NKHTTPRequestOperation> op = operation(request(s.server.url("/file")));
    Notifications notes(op.get());
    std::atomic<std::int64_t> received{0};
    op->setDownloadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t) { received = total; });
    op->start();
    // The server holds the reply after 1000 bytes, so the pause falls at a known place in the
    // body.
    ASSERT_TRUE(runUntil([&] { return received >= 1000; }));
    op->pause();
    EXPECT_TRUE(op->isPaused());
    // The pause itself prepares the request for the resume: Range begins at the first byte not yet
    // received, and If-Range carries the ETag, so that a changed resource is sent whole and not
    // joined to old bytes.
    EXPECT_EQ(op->request()->valueForHTTPHeaderField("Range").value_or(""), "bytes=1000-");
    EXPECT_EQ(op->request()->valueForHTTPHeaderField("If-Range").value_or(""), "\"v1\"");
    // The pause counts as a finish for observers.
    ASSERT_TRUE(runUntil([&] { return notes.finishes == 1; }));
    s.gate.open();
    // Waits until the first handler has returned, so that the interrupted reply is out of the way
    // before the resume sends its request.
    ASSERT_TRUE(knot_test::waitUntil([&] { return s.firstDone.load(); }, knot_test::kEventWait));

    op->resume();
    ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
    EXPECT_FALSE(op->error()) << op->error()->description();
    EXPECT_EQ(op->response()->statusCode(), 206);
    // The 1000 bytes from before the pause and the 99000 of the partial reply have to join without
    // a gap or an overlap.
    EXPECT_TRUE(stringFromData(op->responseData()) == s.body);
    std::lock_guard lock(s.m);
    EXPECT_EQ(s.rangeSeen, "bytes=1000-");
    // The restart is announced as a new start (on the main queue).
    EXPECT_TRUE(runUntil([&] { return notes.starts == 2; }));
}

// A resume answered with the whole body (the range ignored, or the
// resource changed) starts the output again, in memory and in a file; a
// partial reply that starts elsewhere than asked is an error.
TEST(NKURLConnectionOperation, AResumeAnsweredWithTheWholeBodyOrAnotherRangeKeepsNoWrongBytes) {
    // The rows differ in how the server answers the resume and in where the body is kept. Memory
    // and file are both tried for the whole body, since each has to drop the first 1000 bytes in
    // its own way.
    struct Case {
        const char* name;
        ResumableServer::RangeReply reply;
        bool toFile;
        bool succeeds;
    } cases[] = {
        {"whole body, memory", ResumableServer::WholeBody, false, true},
        {"whole body, file", ResumableServer::WholeBody, true, true},
        {"wrong start, memory", ResumableServer::WrongStart, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResumableServer s;
        s.rangeReply = c.reply;
        knot_test::TempDir dir;
        Ref<NKHTTPRequestOperation> op = operation(request(s.server.url("/file")));
        if (c.toFile) op->setOutputStream(OutputStream::outputStreamToFileAtPath(dir.file("download"), false));
        std::atomic<std::int64_t> received{0};
        op->setDownloadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t) { received = total; });
        op->start();
        ASSERT_TRUE(runUntil([&] { return received >= 1000; }));
        op->pause();
        s.gate.open();
        ASSERT_TRUE(knot_test::waitUntil([&] { return s.firstDone.load(); }, knot_test::kEventWait));
        op->resume();
        ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
        // No body is compared here: a partial reply from byte 500 cannot continue a body of 1000
        // bytes, and the error is the whole result.
        if (!c.succeeds) {
            ASSERT_TRUE(op->error());
            EXPECT_EQ(op->error()->code(), kURLErrorBadServerResponse);
            continue;
        }
        EXPECT_FALSE(op->error()) << op->error()->description();
        EXPECT_EQ(op->response()->statusCode(), 200);
        std::string got = c.toFile ? stringFromData(readFile(dir.file("download")).value_or(Data()))
                                   : stringFromData(op->responseData());
        EXPECT_EQ(got.size(), s.body.size());
        EXPECT_TRUE(got == s.body);
        // The count starts again with the body. If the bytes from before the pause still counted,
        // it would come to 101000.
        EXPECT_TRUE(runUntil([&] { return op->totalBytesRead() == 100000; }));
    }
}

// A body kept in memory is kept once: the operation hands out the bytes it
// collected, and the success block gets those very bytes.
TEST(NKURLConnectionOperation, KeepsOneCopyOfTheBody) {
    LoopbackServer server;
    const std::string big(4 * 1024 * 1024, 'b');
    server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.start();
    Ref<NKHTTPRequestOperation> op = operation(request(server.url("/big")));
    // Only the address is kept, and it is compared while the operation still holds the data.
    const std::uint8_t* given = nullptr;
    bool done = false;
    op->setCompletionBlockWithSuccess(
        [&](NKHTTPRequestOperation*, const Data& body) {
            given = body.data();
            done = true;
        },
        [&](NKHTTPRequestOperation*, const Error&) { done = true; });
    op->start();
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(op->responseData().size(), big.size());
    // Two calls give the same address, so responseData() does not make a new copy each time.
    EXPECT_EQ(op->responseData().data(), op->responseData().data());
    EXPECT_EQ(given, op->responseData().data());
    server.stop();
}

// Cancelling a paused operation finishes it: its completion runs and it
// leaves its queue.
TEST(NKURLConnectionOperation, APausedOperationThatIsCancelledFinishes) {
    ResumableServer s;
    Ref<NKHTTPRequestOperation> op = operation(request(s.server.url("/file")));
    nk_test::Outcome out;
    nk_test::observe(op, out);
    std::atomic<std::int64_t> received{0};
    op->setDownloadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t) { received = total; });
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->addOperation(op);
    ASSERT_TRUE(runUntil([&] { return received >= 1000; }));
    op->pause();
    // Lets the waiting handler end; the operation is not resumed, so finishing depends on cancel()
    // alone.
    s.gate.open();
    op->cancel();
    // A finished operation that stayed in its queue would block whatever waits for the queue, so
    // both conditions are needed.
    ASSERT_TRUE(runUntil([&] { return out.done() && queue->operationCount() == 0; }));
    EXPECT_TRUE(op->isFinished());
    EXPECT_EQ(out.successes, 0);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), kURLErrorCancelled);
}

TEST(NKURLConnectionOperation, AnOutputStreamThatCannotWriteFailsTheOperation) {
    LoopbackServer server;
    server.http().Get(
        "/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("some body", "text/plain"); });
    server.start();
    Ref<NKHTTPRequestOperation> op = operation(request(server.url("/a")));
    // This device can be opened but refuses every write for lack of space, so the failure comes
    // while the body is being stored and not when the stream is set up.
    op->setOutputStream(OutputStream::outputStreamToFileAtPath("/dev/full", false));
    nk_test::Outcome out;
    nk_test::observe(op, out);
    op->start();
    ASSERT_TRUE(runUntil([&] { return out.done(); }));
    EXPECT_EQ(out.successes, 0);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), kURLErrorCannotWriteToFile);
    server.stop();
}

// An attack from a second server: the first redirects to it and it asks for
// a password. The credential given for the first server stays with that
// server, whether the operation holds it or the client gave it its default.
TEST(NKURLConnectionOperation, ACredentialGoesOnlyToTheServerItWasGivenFor) {
    const std::string kGood = "Basic dXNlcjpwYXNz";  // user:pass
    LoopbackServer home, trap;
    // Guards trapSaw, which the trap's handler fills on a server thread.
    std::mutex m;
    std::vector<std::string> trapSaw;  // the Authorization of each request the trap got
    trap.http().Get("/private", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        trapSaw.push_back(req.get_header_value("Authorization"));
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"trap\"");
    });
    trap.start();
    home.http().Get("/private", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == kGood) return res.set_content("welcome", "text/plain");
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"home\"");
    });
    home.http().Get(
        "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(trap.url("/private"), 302); });
    home.start();

    struct Case {
        const char* name;
        const char* path;
        bool throughClient;
        bool succeeds;
    } cases[] = {
        {"operation, own server", "private", false, true},
        {"operation, redirected to another", "away", false, false},
        {"client, own server", "private", true, true},
        {"client, redirected to another", "away", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Each case starts with an empty list, so the check for exactly one request does not
            // count those of an earlier case.
            std::lock_guard lock(m);
            trapSaw.clear();
        }
        Ref<URLCredential> credential(URLCredential::credentialWithUser("user", "pass"));
        Ref<NKHTTPRequestOperation> op;
        if (c.throughClient) {
            Ref<NKHTTPClient> client(NKHTTPClient::clientWithBaseURL(home.url("/")));
            // The client hands its default credential to the operations it makes, so it is set
            // before the operation is created.
            client->setDefaultCredential(credential);
            op = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", c.path, std::nullopt),
                                                         nullptr, nullptr);
        } else {
            op = operation(request(home.url(std::string("/") + c.path)));
            op->setCredential(credential);
        }
        nk_test::Outcome out;
        // Sets the completion blocks for both kinds of operation; the client was given none above.
        nk_test::observe(op, out);
        op->start();
        ASSERT_TRUE(runUntil([&] { return out.done(); }));
        if (c.succeeds) {
            ASSERT_EQ(out.successes, 1) << (out.error ? out.error->description() : "");
            EXPECT_EQ(stringFromData(out.body), "welcome");
        } else {
            ASSERT_TRUE(out.error);
            // The redirect itself is followed. The request fails at the trap's password challenge,
            // because there is no credential for that server.
            EXPECT_EQ(out.error->code(), kURLErrorUserCancelledAuthentication);
            std::lock_guard lock(m);
            // An absent header reads as an empty string, so the expected list holds one empty
            // entry: one request without the password and no second try. An empty list would mean
            // that the redirect never got there.
            EXPECT_EQ(trapSaw, std::vector<std::string>{""}) << "the trap was asked once, without the password";
        }
    }
    home.stop();
    trap.stop();
}

// A reply collected in memory has a bound: a server that sends without end,
// or says it will send more, fails the request instead of filling the
// process. A reply written to a file takes any length.
TEST(NKURLConnectionOperation, AReplyKeptInMemoryHasABound) {
    constexpr std::uint64_t kBound = 1024 * 1024;
    const std::string chunk(64 * 1024, 'e');
    const std::string declared(3 * kBound, 'd');
    LoopbackServer server;
    server.http().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        // A chunked reply declares no length, so the client can notice the excess only by counting
        // the bytes that arrive.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            // Ends when the client has gone (or after 1 GB).
            return offset < 1024 * kBound && sink.write(chunk.data(), chunk.size());
        });
    });
    server.http().Get("/declared", [&](const httplib::Request&, httplib::Response& res) {
        // Content-Length announces 3145728 bytes against a bound of 1048576, so the excess is
        // known from the head of the reply.
        res.set_content(declared, "application/octet-stream");
    });
    server.http().Get("/fits", [&](const httplib::Request&, httplib::Response& res) {
        // Exactly as long as the bound, which is still allowed: a reply fails only when it is
        // longer.
        res.set_content(declared.substr(0, kBound), "application/octet-stream");
    });
    server.start();
    knot_test::TempDir dir;

    // The default bound, read from an operation that nobody has configured, is 64 MiB.
    EXPECT_EQ(operation(request(server.url("/fits")))->maximumInMemoryResponseLength(), 64u * 1024 * 1024);
    struct Case {
        const char* path;
        bool toFile;
        bool throughClient;
        std::size_t length;  // of the body, or 0 for a failure
    } cases[] = {
        {"/endless", false, false, 0}, {"/declared", false, false, 0},         {"/fits", false, false, kBound},
        {"/endless", false, true, 0},  {"/declared", true, false, 3 * kBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.toFile ? " to a file" : "") + (c.throughClient ? " by the client" : ""));
        Ref<NKHTTPRequestOperation> op;
        if (c.throughClient) {
            Ref<NKHTTPClient> client(NKHTTPClient::clientWithBaseURL(server.url("/")));
            // Set on the client before it makes the operation, which takes the bound over from it.
            client->setMaximumInMemoryResponseLength(kBound);
            // Skips the leading slash, so that /endless becomes the path endless relative to the
            // client's base URL.
            op = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", c.path + 1, std::nullopt),
                                                         nullptr, nullptr);
        } else {
            op = operation(request(server.url(c.path)));
            op->setMaximumInMemoryResponseLength(kBound);
        }
        const std::string file = dir.file("body");
        if (c.toFile) op->setOutputStream(OutputStream::outputStreamToFileAtPath(file, false));
        nk_test::Outcome out;
        nk_test::observe(op, out);
        op->start();
        ASSERT_TRUE(runUntil([&] { return out.done(); }));
        if (c.length == 0) {
            ASSERT_TRUE(out.error);
            EXPECT_EQ(out.error->code(), kURLErrorDataLengthExceedsMaximum) << out.error->description();
            // The bytes collected before the bound was passed are dropped, so a truncated body
            // cannot be taken for a reply.
            EXPECT_TRUE(op->responseData().empty());
        } else if (c.toFile) {
            ASSERT_FALSE(out.error) << out.error->description();
            // The same 3 MiB that fail in memory arrive complete in the file, although the bound
            // was set on this operation as well.
            EXPECT_EQ(std::filesystem::file_size(file), c.length);
        } else {
            ASSERT_FALSE(out.error) << out.error->description();
            EXPECT_EQ(out.body.size(), c.length);
        }
    }
    server.stop();
}

TEST(NKURLConnectionOperation, ArchivesAndCopies) {
    LoopbackServer server;
    std::atomic<int> hits{0};
    server.http().Get("/a", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("archived", "text/plain");
    });
    server.start();
    Ref<NKHTTPRequestOperation> op = operation(request(server.url("/a")));
    // Changed from its default, so that the checks on the archive and on the copy can tell whether
    // the setting was carried over.
    op->setAllowsInvalidSSLCertificate(true);
    op->start();
    // The count of bytes read goes up on the main queue, after the bytes
    // came: it may still be on its way when the operation finishes.
    ASSERT_TRUE(runUntil([&] { return op->isFinished() && op->totalBytesRead() == 8; }));

    auto bytes = KeyedArchiver::archivedDataWithRootObject(op);
    ASSERT_TRUE(bytes);
    Ref<Object> back = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    // The unarchiver returns a general object. The cast checks that the archive restored the HTTP
    // subclass, and the pointer stays valid as long as back holds the object.
    auto* restored = dynamic_cast<NKHTTPRequestOperation*>(back.get());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->request()->url(), server.url("/a"));
    EXPECT_EQ(stringFromData(restored->responseData()), "archived");
    EXPECT_EQ(restored->response()->statusCode(), 200);
    EXPECT_TRUE(restored->allowsInvalidSSLCertificate());
    EXPECT_EQ(restored->totalBytesRead(), 8);
    // A finished operation stays finished: its request is not sent again.
    EXPECT_TRUE(restored->isFinished());
    restored->start();
    // Gives a request sent by mistake time to reach the server before the hits are counted.
    RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(hits.load(), 1);

    // A ready (never started) operation comes back ready.
    Ref<NKHTTPRequestOperation> fresh = operation(request(server.url("/a")));
    Ref<Object> freshBack = KeyedUnarchiver::unarchiveObjectWithData(*KeyedArchiver::archivedDataWithRootObject(fresh));
    EXPECT_EQ(dynamic_cast<NKHTTPRequestOperation*>(freshBack.get())->state(), NKOperationState::Ready);

    // A block cannot be compared, so the test counts its calls to find out whether the copy has
    // it.
    int redirects = 0;
    op->setRedirectResponseBlock([&](URLConnection*, URLRequest* r, URLResponse*) {
        ++redirects;
        return Ref<URLRequest>(r);
    });
    // copy() returns an object whose reference the caller already owns. adopt takes that one over
    // without adding another, so the copy is released when this Ref goes.
    Ref<NKHTTPRequestOperation> copy =
        Ref<NKHTTPRequestOperation>::adopt(static_cast<NKHTTPRequestOperation*>(op->copy()));
    EXPECT_EQ(copy->state(), NKOperationState::Ready);
    EXPECT_TRUE(copy->allowsInvalidSSLCertificate());
    // A copy carries the request and the settings but not the result: it is ready, has no body and
    // can be started anew.
    EXPECT_TRUE(copy->responseData().empty());
    // Calls the delegate method directly, without a connection, which is enough to run the
    // redirect block.
    copy->connectionWillSendRequest(nullptr, request("http://127.0.0.1:9/"), nullptr);
    EXPECT_EQ(redirects, 1);
    server.stop();
}

TEST(NKURLConnectionOperation, ChecksServerTrustAndPinsFromTheBundle) {
    TestCertificate pinned = TestCertificate::make();
    TestCertificate other = TestCertificate::make();
    // Pinned too, but for another host than the 127.0.0.1 it is served from.
    TestCertificate elsewhere = TestCertificate::make("elsewhere.example");
    // A server's own certificate and key, with the (public) pinned
    // certificate sent after it as if it were an intermediate.
    TestCertificate impostor = TestCertificate::make();
    {
        // Appends the pinned certificate to the impostor's PEM file. The inner scope closes the
        // file, so that the text is written out before a server loads it.
        std::ofstream chain(impostor.certificatePath, std::ios::app);
        std::ifstream pinnedPEM(pinned.certificatePath);
        chain << pinnedPEM.rdbuf();
    }
    knot_test::TempDir bundle;
    ASSERT_TRUE(writeFile(bundle.file("server.cer"), pinned.der));
    ASSERT_TRUE(writeFile(bundle.file("elsewhere.cer"), elsewhere.der));
    ASSERT_TRUE(writeFile(bundle.file("broken.cer"), dataFromString("not a certificate")));
    // The pinned certificates are read from the main bundle, so the path has to be set before they
    // are asked for.
    Bundle::setMainBundlePath(bundle.str());
    // Three files but two pins: the one that cannot be parsed is left out and does not spoil the
    // others.
    ASSERT_EQ(NKURLConnectionOperation::pinnedCertificates().size(), 2u);
    // The keys are taken from the same certificates, so there are two of them as well.
    ASSERT_EQ(NKURLConnectionOperation::pinnedPublicKeys().size(), 2u);

    LoopbackServer pinnedServer(pinned), otherServer(other), elsewhereServer(elsewhere), impostorServer(impostor);
    for (auto* s : {&pinnedServer, &otherServer, &elsewhereServer, &impostorServer}) {
        s->http().Get("/s",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        s->start();
    }
    // Pinning accepts a self-signed certificate without the flag, but it has to be the server's
    // own certificate or key that is pinned, and it has to be issued for the host in the URL. The
    // last four rows break one of these conditions each.
    struct Case {
        const char* name;
        LoopbackServer* server;
        NKSSLPinningMode mode;
        bool allowInvalid;
        bool succeeds;
    } cases[] = {
        {"self-signed refused", &pinnedServer, NKSSLPinningMode::None, false, false},
        {"self-signed allowed by the flag", &pinnedServer, NKSSLPinningMode::None, true, true},
        {"certificate pinned", &pinnedServer, NKSSLPinningMode::Certificate, false, true},
        {"certificate not pinned", &otherServer, NKSSLPinningMode::Certificate, false, false},
        {"key pinned", &pinnedServer, NKSSLPinningMode::PublicKey, false, true},
        {"key not pinned", &otherServer, NKSSLPinningMode::PublicKey, false, false},
        {"flag without effect under pinning", &otherServer, NKSSLPinningMode::Certificate, true, false},
        {"pinned certificate sent after another", &impostorServer, NKSSLPinningMode::Certificate, false, false},
        {"pinned key sent after another", &impostorServer, NKSSLPinningMode::PublicKey, false, false},
        {"certificate pinned for another host", &elsewhereServer, NKSSLPinningMode::Certificate, false, false},
        {"key pinned for another host", &elsewhereServer, NKSSLPinningMode::PublicKey, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<NKHTTPRequestOperation> op = operation(request(c.server->url("/s")));
        op->setSSLPinningMode(c.mode);
        op->setAllowsInvalidSSLCertificate(c.allowInvalid);
        op->start();
        ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
        if (c.succeeds) {
            EXPECT_FALSE(op->error());
            EXPECT_EQ(op->responseString().value_or(""), "secure");
        } else {
            EXPECT_TRUE(op->error());
            // The check above does not stop the test, so a missing error is replaced by one with
            // code 0, which fails the comparison instead of reading an empty optional.
            EXPECT_EQ(op->error().value_or(Error("none", 0)).code(), kURLErrorUserCancelledAuthentication);
        }
    }
    Bundle::setMainBundlePath("");
    pinnedServer.stop();
    otherServer.stop();
    elsewhereServer.stop();
    impostorServer.stop();
}

}  // namespace nkurl_connection_operation_test_cpp

namespace nkurl_connection_operation_test_cpp {

// Replies held in memory by all operations at once share one budget, beside
// each operation's own bound: n downloads at once that fit in it all finish;
// ten times as many take it to its bound, past which each further reply
// fails at its head with an error naming the bound, and the heap grows by no
// more than the budget. A reply's room is given back when its operation goes.
TEST(NKURLConnectionOperation, DownloadsAtOnceStayWithinOneBudgetOfRepliesHeld) {
    // The sizes fix the outcome: 64 MiB hold 16 replies of 4 MiB, and each reply is sent as 16
    // pieces of 256 KiB.
    constexpr std::size_t kReply = 4 << 20;
    constexpr std::size_t kLimit = 64 << 20;
    constexpr std::size_t kPiece = 256 * 1024;
    knot_test::RawReplyServer server(
        {{"/download",
          {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kReply) + "\r\n\r\n",
           [](std::uint64_t n) { return n < kReply / kPiece ? std::string(kPiece, 'd') : std::string(); }}}},
        std::uint64_t{64} * kReply);
    ReplyMemoryBudget& budget = ReplyMemoryBudget::shared();
    const std::size_t limit = budget.limit();
    // The budget is shared by the whole process. The destructor puts the old limit back even when
    // an ASSERT leaves the test early.
    struct Restore {
        std::size_t limit;
        ~Restore() { ReplyMemoryBudget::shared().setLimit(limit); }
    } restore{limit};
    budget.setLimit(kLimit);
    // 4 replies need 16 MiB and fit; 40 would need 160 MiB and do not.
    for (const std::size_t n : {std::size_t{4}, std::size_t{40}}) {
        SCOPED_TRACE(std::to_string(n) + " downloads at once");
        // Room still held from the round before would leave less for this one and upset the
        // numbers expected below.
        ASSERT_EQ(budget.bytesInUse(), 0u);
        budget.resetPeak();
        const std::size_t heapBefore = knot_test::heapBytesInUse();
        std::vector<Ref<NKHTTPRequestOperation>> ops;
        std::size_t successes = 0, failures = 0, wrongBodies = 0;
        std::vector<Error> errors;
        for (std::size_t i = 0; i < n; ++i) {
            Ref<NKHTTPRequestOperation> op = operation(request(server.url("/download")));
            op->setCompletionBlockWithSuccess(
                [&](NKHTTPRequestOperation*, const Data& body) {
                    ++successes;
                    // Counts wrong bodies and leaves the check for later, so a bad round gives one
                    // message and not one for each reply.
                    if (body.size() != kReply || body.front() != 'd' || body.back() != 'd') ++wrongBodies;
                },
                [&](NKHTTPRequestOperation*, const Error& e) {
                    ++failures;
                    errors.push_back(e);
                });
            ops.push_back(op);
        }
        // Started only after all of them exist, so that the downloads really overlap and compete
        // for the budget.
        for (auto& op : ops) op->start();
        ASSERT_TRUE(runUntil([&] { return successes + failures == n; }));
        // Every reply still held by its operation: the most at once.
        const std::size_t grown = knot_test::heapBytesInUse() - std::min(heapBefore, knot_test::heapBytesInUse());
        // With 4 downloads the smaller value is 4, so none fails; with 40 it is 64 / 4 = 16, which
        // leaves 24 failures.
        const std::size_t fit = std::min(n, kLimit / kReply);
        EXPECT_EQ(successes, fit);
        EXPECT_EQ(wrongBodies, 0u);
        EXPECT_LE(budget.peakBytesInUse(), kLimit);
        // The operations in ops still hold their bodies: 4 replies use 16777216 bytes, and 16 use
        // the full 67108864. Failed operations hold nothing.
        EXPECT_EQ(budget.bytesInUse(), fit * kReply);
        // What a reply costs beside its body (operations, connections, the
        // server's pieces in flight) is far below a reply's size.
        EXPECT_LE(grown, std::min(n * kReply, kLimit) + kReply) << "the heap grew by " << grown << " bytes";
        for (const Error& e : errors) {
            EXPECT_EQ(e.code(), kURLErrorDataLengthExceedsMaximum);
            EXPECT_EQ(e.localizedDescription(),
                      "The replies the HTTP client holds in memory would pass the 67108864 "
                      "bytes it holds of all replies at once.");
        }
        // Releases the operations and with them their room in the budget. The wait allows for some
        // that are still referenced elsewhere for a moment.
        ops.clear();
        EXPECT_TRUE(runUntil([&] { return budget.bytesInUse() == 0; })) << "given back with the operations";
    }
}

}  // namespace nkurl_connection_operation_test_cpp
