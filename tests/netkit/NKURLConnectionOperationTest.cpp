#include <atomic>

#include "NKTestSupport.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"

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
    explicit Notifications(const Object* only = nullptr) {
        auto* c = NotificationCenter::defaultCenter();
        auto counts = [only](Notification* n) { return only == nullptr || n->object() == only; };
        start = c->addObserver(kNKNetworkingOperationDidStartNotification, nullptr, nullptr,
                               [this, counts](Notification* n) { starts += counts(n) ? 1 : 0; });
        finish = c->addObserver(kNKNetworkingOperationDidFinishNotification, nullptr, nullptr,
                                [this, counts](Notification* n) { finishes += counts(n) ? 1 : 0; });
    }
    ~Notifications() {
        NotificationCenter::defaultCenter()->removeObserver(start);
        NotificationCenter::defaultCenter()->removeObserver(finish);
    }
};

// A body of 100000 bytes served with an ETag; the first request stops after
// 1000 bytes until the gate opens, a range request gets the rest.
struct ResumableServer {
    LoopbackServer server;
    std::string body;
    Gate gate;
    std::atomic<bool> firstDone{false};
    std::string rangeSeen, ifRangeSeen;
    std::mutex m;
    ResumableServer() {
        for (int i = 0; i < 100000; ++i) body.push_back(static_cast<char>('A' + i % 23));
        server.http().Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("ETag", "\"v1\"");
            if (req.has_header("Range")) {
                std::lock_guard lock(m);
                rangeSeen = req.get_header_value("Range");
                ifRangeSeen = req.get_header_value("If-Range");
                // The server library answers the range itself (206).
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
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
};

}  // namespace

namespace {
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
    for (const auto& s : steps) {
        op->setState(s.to);
        EXPECT_EQ(op->state(), s.expected);
    }
    EXPECT_TRUE(op->isConcurrent());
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
    EXPECT_EQ(op->state(), NKOperationState::Ready);
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->addOperation(op);
    ASSERT_TRUE(runUntil([&] { return op->isFinished() && notes.starts == 1 && notes.finishes == 1; }));
    ASSERT_TRUE(op->error());
    EXPECT_EQ(op->error()->code(), kURLErrorCancelled);
    EXPECT_EQ(op->error()->detail(kURLErrorFailingURLErrorKey).string(), "http://127.0.0.1:9/x");
    ASSERT_TRUE(runUntil([&] { return completions == 1; }));
    op->start();  // finished: nothing happens
    EXPECT_TRUE(op->isFinished());
}

TEST(NKURLConnectionOperation, ReportsProgressAndCollectsTheBody) {
    LoopbackServer server;
    std::string big(10 * 1024 * 1024, 'z');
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
        EXPECT_GE(total, lastTotal);
        lastTotal = total;
        expected = exp;
        progressOnMain = progressOnMain && Thread::isMainThread();
    });
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->addOperation(down);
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
    runUntil([] { return false; }, 0.1);
    EXPECT_EQ(downNotes.starts + downNotes.finishes + upNotes.starts + upNotes.finishes, 4);
}

TEST(NKURLConnectionOperation, PauseKeepsTheBodyAndResumeAsksForTheRest) {
    ResumableServer s;
    Ref<NKHTTPRequestOperation> op = operation(request(s.server.url("/file")));
    Notifications notes(op.get());
    std::atomic<std::int64_t> received{0};
    op->setDownloadProgressBlock([&](std::uint64_t, std::int64_t total, std::int64_t) { received = total; });
    op->start();
    ASSERT_TRUE(runUntil([&] { return received >= 1000; }));
    op->pause();
    EXPECT_TRUE(op->isPaused());
    EXPECT_EQ(op->request()->valueForHTTPHeaderField("Range").value_or(""), "bytes=1000-");
    EXPECT_EQ(op->request()->valueForHTTPHeaderField("If-Range").value_or(""), "\"v1\"");
    // The pause counts as a finish for observers.
    ASSERT_TRUE(runUntil([&] { return notes.finishes == 1; }));
    s.gate.open();
    ASSERT_TRUE(knot_test::waitUntil([&] { return s.firstDone.load(); }, 20));

    op->resume();
    ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
    EXPECT_FALSE(op->error()) << op->error()->description();
    EXPECT_EQ(op->response()->statusCode(), 206);
    EXPECT_TRUE(stringFromData(op->responseData()) == s.body);
    std::lock_guard lock(s.m);
    EXPECT_EQ(s.rangeSeen, "bytes=1000-");
    // The restart is announced as a new start (on the main queue).
    EXPECT_TRUE(runUntil([&] { return notes.starts == 2; }));
}

TEST(NKURLConnectionOperation, AnOutputStreamThatCannotWriteFailsTheOperation) {
    LoopbackServer server;
    server.http().Get(
        "/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("some body", "text/plain"); });
    server.start();
    Ref<NKHTTPRequestOperation> op = operation(request(server.url("/a")));
    op->setOutputStream(OutputStream::outputStreamToFileAtPath("/dev/full", false));
    nk_test::Outcome out;
    nk_test::observe(op, out);
    op->start();
    ASSERT_TRUE(runUntil([&] { return out.done(); }));
    EXPECT_EQ(out.successes, 0);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), kURLErrorCannotWriteToFile);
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
    op->setAllowsInvalidSSLCertificate(true);
    op->start();
    // The count of bytes read goes up on the main queue, after the bytes
    // came: it may still be on its way when the operation finishes.
    ASSERT_TRUE(runUntil([&] { return op->isFinished() && op->totalBytesRead() == 8; }));

    auto bytes = KeyedArchiver::archivedDataWithRootObject(op);
    ASSERT_TRUE(bytes);
    Ref<Object> back = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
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
    RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(hits.load(), 1);

    // A ready (never started) operation comes back ready.
    Ref<NKHTTPRequestOperation> fresh = operation(request(server.url("/a")));
    Ref<Object> freshBack = KeyedUnarchiver::unarchiveObjectWithData(*KeyedArchiver::archivedDataWithRootObject(fresh));
    EXPECT_EQ(dynamic_cast<NKHTTPRequestOperation*>(freshBack.get())->state(), NKOperationState::Ready);

    int redirects = 0;
    op->setRedirectResponseBlock([&](URLConnection*, URLRequest* r, URLResponse*) {
        ++redirects;
        return Ref<URLRequest>(r);
    });
    Ref<NKHTTPRequestOperation> copy =
        Ref<NKHTTPRequestOperation>::adopt(static_cast<NKHTTPRequestOperation*>(op->copy()));
    EXPECT_EQ(copy->state(), NKOperationState::Ready);
    EXPECT_TRUE(copy->allowsInvalidSSLCertificate());
    EXPECT_TRUE(copy->responseData().empty());
    copy->connectionWillSendRequest(nullptr, request("http://127.0.0.1:9/"), nullptr);
    EXPECT_EQ(redirects, 1);
}

TEST(NKURLConnectionOperation, ChecksServerTrustAndPinsFromTheBundle) {
    TestCertificate pinned = TestCertificate::make();
    TestCertificate other = TestCertificate::make();
    knot_test::TempDir bundle;
    ASSERT_TRUE(writeFile(bundle.file("server.cer"), pinned.der));
    ASSERT_TRUE(writeFile(bundle.file("broken.cer"), dataFromString("not a certificate")));
    Bundle::setMainBundlePath(bundle.str());
    ASSERT_EQ(NKURLConnectionOperation::pinnedCertificates().size(), 1u);
    ASSERT_EQ(NKURLConnectionOperation::pinnedPublicKeys().size(), 1u);

    LoopbackServer pinnedServer(pinned), otherServer(other);
    for (auto* s : {&pinnedServer, &otherServer}) {
        s->http().Get("/s",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        s->start();
    }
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
            ASSERT_TRUE(op->error());
            EXPECT_EQ(op->error()->code(), kURLErrorUserCancelledAuthentication);
        }
    }
    Bundle::setMainBundlePath("");
}
