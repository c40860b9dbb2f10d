/*
 * Checks how HTTP operations judge replies, decode text and choose requests, and that their errors
 * can be read from several threads. One loopback server answers the tests that send something, and
 * the path picks the status, body or content type. Operations are started directly or through a
 * queue, and the tests look at the outcome once they have finished. Acceptable status codes belong
 * to the operation classes and not to single operations, so widening them in one test can be seen
 * by those that run later.
 */
#include <atomic>
#include <thread>

#include "NKTestSupport.h"
#include "netkit/NKImageRequestOperation.h"
#include "netkit/NKJSONRequestOperation.h"

namespace nkhttp_request_operation_test_cpp {

using namespace platform;
using knot_test::LoopbackServer;
using nk_test::operation;
using nk_test::Outcome;
using nk_test::request;
using nk_test::runUntil;

namespace {

// Builds the server on the first call and gives out the same one afterwards. It is never deleted,
// so no test may stop it.
LoopbackServer& replies() {
    static LoopbackServer* server = [] {
        auto* s = new LoopbackServer();
        s->http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // 204 and 304 replies carry no body.
            if (res.status != 204 && res.status != 304)
                res.set_content("body of " + std::string(req.matches[1]), "text/plain");
        });
        s->http().Get("/html", [](const httplib::Request&, httplib::Response& res) {
            // The byte E9 is é in ISO Latin-1 and is not valid UTF-8 here. The reply names no
            // charset, so the encoding has to be picked from the content type.
            res.set_content("<p>caf\xe9</p>", "text/html");
        });
        s->http().Get("/empty-html",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/html"); });
        s->http().Get("/json-nocharset", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"a\":\"\xc3\xa9\"}", "application/json");
        });
        s->http().Get("/redirect",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status/200"); });
        s->start();
        return s;
    }();
    return *server;
}

}  // namespace

TEST(NKHTTPRequestOperation, JudgesStatusCodesAndContentTypes) {
    // The empty HTML reply succeeds for the image class although its type is not an image type,
    // while HTML with a body fails for the JSON class.
    struct Case {
        const char* path;
        const NKOperationClass* cls;
        std::int64_t code;  // 0: success
        const char* description;
    } cases[] = {
        {"/status/200", NKHTTPRequestOperation::operationClass(), 0, ""},
        {"/status/204", NKHTTPRequestOperation::operationClass(), 0, ""},
        {"/status/404", NKHTTPRequestOperation::operationClass(), kURLErrorBadServerResponse,
         "Expected status code in (200-299), got 404"},
        {"/status/500", NKHTTPRequestOperation::operationClass(), kURLErrorBadServerResponse,
         "Expected status code in (200-299), got 500"},
        {"/html", NKJSONRequestOperation::operationClass(), kURLErrorCannotDecodeContentData, "Expected content type"},
        {"/empty-html", NKImageRequestOperation::operationClass(), 0, ""},
        {"/redirect", NKHTTPRequestOperation::operationClass(), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Ref<NKHTTPRequestOperation> op = c.cls->makeOperation();
        ASSERT_TRUE(op->initWithRequest(request(replies().url(c.path))));
        Outcome out;
        nk_test::observe(op, out);
        Ref<OperationQueue> queue = make<OperationQueue>();
        queue->addOperation(op);
        ASSERT_TRUE(runUntil([&] { return out.done(); }));
        // Keeps the loop running a little longer, so that a second callback would be counted and
        // break the sum of one.
        RunLoop::current()->runUntil([] { return false; }, 0.05);
        EXPECT_EQ(out.successes + out.failures, 1);
        EXPECT_TRUE(out.onMainThread);
        if (c.code == 0) {
            EXPECT_EQ(out.successes, 1) << (out.error ? out.error->description() : "");
            continue;
        }
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->domain(), kNKNetworkingErrorDomain);
        EXPECT_EQ(out.error->code(), c.code);
        EXPECT_EQ(out.error->localizedDescription().rfind(c.description, 0), 0u) << out.error->localizedDescription();
        EXPECT_EQ(out.error->detail(kURLErrorFailingURLErrorKey).string(), replies().url(c.path));
        if (c.code == kURLErrorBadServerResponse) {
            // Skips the 8 characters of /status/, so /status/404 leaves 404 and the expected text
            // is the reply's own body.
            EXPECT_EQ(out.error->detail(kLocalizedRecoverySuggestionErrorKey).string(),
                      std::string("body of ") + (c.path + 8));
        }
    }
}

TEST(NKHTTPRequestOperation, WidenedStatusCodesHoldForTheClassAndItsHeirs) {
    // The JSON class is set up first, to show that a class already in use still gets a code added
    // to its parent afterwards.
    NKJSONRequestOperation::operationClass();
    // 304 is not taken out again here. The test above expects the text (200-299) alone, so it has
    // to run before this one.
    NKHTTPRequestOperation::addAcceptableStatusCodes({304});
    EXPECT_EQ(NKRangesText(*NKJSONRequestOperation::operationClass()->acceptableStatusCodes()), "200-299,304");
    Ref<NKHTTPRequestOperation> ok = operation(request(replies().url("/status/304")));
    Ref<NKHTTPRequestOperation> notFound = operation(request(replies().url("/status/404")));
    ok->start();
    notFound->start();
    ASSERT_TRUE(runUntil([&] { return ok->isFinished() && notFound->isFinished(); }));
    EXPECT_FALSE(ok->error());
    ASSERT_TRUE(notFound->error());
    EXPECT_EQ(notFound->error()->localizedDescription(), "Expected status code in (200-299,304), got 404");
}

TEST(NKHTTPRequestOperation, WritesRangesAndPicksTextEncodings) {
    struct Ranges {
        std::set<int> set;
        const char* text;
    } ranges[] = {{{200, 201, 204}, "200-201,204"}, {{5}, "5"}, {{}, ""}, {{1, 2, 3, 7, 8, 10}, "1-3,7-8,10"}};
    // Neighbouring numbers are joined into one range: 1, 2, 3, 7, 8, 10 becomes 1-3,7-8,10, and an
    // empty set gives an empty string.
    for (const auto& r : ranges) EXPECT_EQ(NKRangesText(r.set), r.text);

    Ref<NKHTTPRequestOperation> html = operation(request(replies().url("/html")));
    Ref<NKHTTPRequestOperation> json = operation(request(replies().url("/json-nocharset")));
    html->start();
    json->start();
    ASSERT_TRUE(runUntil([&] { return html->isFinished() && json->isFinished(); }));
    EXPECT_EQ(html->responseStringEncoding(), kISOLatin1StringEncoding);
    // The string is handed out as UTF-8, so the single byte E9 comes back as C3 A9.
    EXPECT_EQ(html->responseString().value_or(""), "<p>caf\xc3\xa9</p>");
    EXPECT_EQ(json->responseStringEncoding(), kUTF8StringEncoding);
    EXPECT_EQ(json->responseString().value_or(""), "{\"a\":\"\xc3\xa9\"}");
}

TEST(NKHTTPRequestOperation, ChoosesRequestsByExtensionAndAcceptHeader) {
    auto withAccept = [](const std::string& url, const char* accept) {
        Ref<URLRequest> r = request(url);
        if (accept) r->setValue(accept, "Accept");
        return r;
    };
    // The extension is compared with its case and without the query, so .JSON is refused and
    // a.png?x=1 is taken. An Accept header counts when one of its entries matches, parameters such
    // as q=0.8 aside.
    struct Case {
        const NKOperationClass* cls;
        const char* url;
        const char* accept;
        bool expected;
    } cases[] = {
        {NKHTTPRequestOperation::operationClass(), "http://h/x", nullptr, true},
        {NKJSONRequestOperation::operationClass(), "http://h/x.json", nullptr, true},
        {NKJSONRequestOperation::operationClass(), "http://h/x.JSON", nullptr, false},
        {NKJSONRequestOperation::operationClass(), "http://h/x", "text/html, text/json; q=0.8", true},
        {NKJSONRequestOperation::operationClass(), "http://h/x", "text/html", false},
        {NKJSONRequestOperation::operationClass(), "http://h/x", nullptr, false},
        {NKImageRequestOperation::operationClass(), "http://h/a.png?x=1", nullptr, true},
        {NKImageRequestOperation::operationClass(), "http://h/a", "image/png", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls->name()) + " " + c.url + " " + (c.accept ? c.accept : "-"));
        EXPECT_EQ(c.cls->canProcessRequest(withAccept(c.url, c.accept)), c.expected);
    }
}

TEST(NKHTTPRequestOperation, ItsErrorIsComputedOnceWhateverThreadAsks) {
    Ref<NKHTTPRequestOperation> op = operation(request(replies().url("/status/404")));
    op->start();
    ASSERT_TRUE(runUntil([&] { return op->isFinished(); }));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own slot without a lock; the slots
    // are read after the joins.
    std::vector<std::optional<Error>> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = op->error(); });
    for (auto& t : threads) t.join();
    for (const auto& e : seen) {
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, *op->HTTPError());
    }
}

}  // namespace nkhttp_request_operation_test_cpp
