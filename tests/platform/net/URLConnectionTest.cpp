#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "EndlessReplyServer.h"
#include "LoopbackServer.h"
#include "RawReplyServer.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/net/ReplyMemoryBudget.h"
#include "platform/net/URLConnection.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace url_connection_test_cpp {

using namespace platform;
using knot_test::EndlessReplyServer;
using knot_test::Gate;
using knot_test::LoopbackServer;
using knot_test::RawReplyServer;
using knot_test::TestCertificate;

namespace {

// Records what a connection reports; the hooks let a test answer.
class Recorder : public Object, public URLConnectionDelegate {
public:
    Ref<URLResponse> response;
    Data body;
    std::optional<Error> error;
    bool finished = false;
    int dataCalls = 0;
    std::vector<std::string> redirectsSeen;
    std::vector<std::int64_t> uploadTotals;
    std::int64_t uploadExpected = 0;
    std::function<Ref<URLRequest>(URLRequest*, URLResponse*)> onRedirect;
    std::function<void(URLAuthenticationChallenge*)> onChallenge;
    std::function<void(URLConnection*)> onData;
    std::function<void()> onResponse;
    bool followsRedirectsToHTTP = false;
    std::optional<std::size_t> maximumReplyLength;  // the connection's default unless set

    bool done() const { return finished || error.has_value(); }

    void connectionWillSendRequestForAuthenticationChallenge(URLConnection*, URLAuthenticationChallenge* c) override {
        if (onChallenge)
            onChallenge(c);
        else
            c->performDefaultHandling();
    }
    Ref<URLRequest> connectionWillSendRequest(URLConnection*, URLRequest* request, URLResponse* redirect) override {
        redirectsSeen.push_back(request->url());
        if (onRedirect) return onRedirect(request, redirect);
        return Ref<URLRequest>(request);
    }
    bool connectionShouldFollowRedirectToHTTP(URLConnection*, URLRequest*, URLResponse*) override {
        return followsRedirectsToHTTP;
    }
    void connectionDidSendBodyData(URLConnection*, std::int64_t, std::int64_t total, std::int64_t expected) override {
        uploadTotals.push_back(total);
        uploadExpected = expected;
    }
    void connectionDidReceiveResponse(URLConnection*, URLResponse* r) override {
        response = r;
        if (onResponse) onResponse();
    }
    void connectionDidReceiveData(URLConnection* c, const std::uint8_t* bytes, std::size_t n) override {
        body.insert(body.end(), bytes, bytes + n);
        ++dataCalls;
        if (onData) onData(c);
    }
    void connectionDidFinishLoading(URLConnection*) override { finished = true; }
    void connectionDidFailWithError(URLConnection*, const Error& e) override { error = e; }
};

Ref<Recorder> load(URLRequest* request, const std::function<void(Recorder&)>& setUp = {}) {
    Ref<Recorder> r = make<Recorder>();
    if (setUp) setUp(*r);
    Ref<URLConnection> c = make<URLConnection>([&](URLConnection& o) { return o.initWithRequest(request, r, false); });
    if (r->maximumReplyLength) c->setMaximumReplyLength(*r->maximumReplyLength);
    c->start();
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return r->done(); }, knot_test::kEventWait));
    return r;
}

Ref<URLRequest> requestFor(const std::string& url, const std::string& method = "GET") {
    Ref<URLRequest> r(URLRequest::requestWithURL(url));
    r->setHTTPMethod(method);
    return r;
}

// An input stream that fails after handing out some bytes.
class FailingStream : public InputStream {
public:
    void open() override { _status = StreamStatus::Open; }
    void close() override { _status = StreamStatus::Closed; }
    StreamStatus streamStatus() const override { return _status; }
    std::optional<Error> streamError() const override {
        if (_status == StreamStatus::Error) return Error(kPOSIXErrorDomain, 5, "Input/output error");
        return std::nullopt;
    }
    long read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (_sent >= 1000) {
            _status = StreamStatus::Error;
            return -1;
        }
        std::size_t n = std::min<std::size_t>(maxLength, 1000 - _sent);
        std::fill(buffer, buffer + n, 'x');
        _sent += n;
        return static_cast<long>(n);
    }
    bool hasBytesAvailable() const override { return _status == StreamStatus::Open; }

private:
    StreamStatus _status = StreamStatus::NotOpen;
    std::size_t _sent = 0;
};

// A bare server on 127.0.0.1, for replies no HTTP server library sends: it
// answers each request, once its head is in, with the given bytes and closes
// the connection; without bytes it reads and never answers. It serves until
// it is destroyed (or kEventWait passes).
class RawServer {
public:
    explicit RawServer(std::string reply = {}) : _reply(std::move(reply)) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 8) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~RawServer() {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
    int accepted() const { return _accepted.load(); }
    // Connections the client ended.
    int closedByClient() const { return _closedByClient.load(); }

private:
    void serve() {
        std::vector<pollfd> fds{{_listener, POLLIN, 0}};
        std::vector<std::string> heads{""};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(knot_test::kEventWait);
        while (!_stop && std::chrono::steady_clock::now() < deadline) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (!fds[i].revents) continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) heads[i].append(buffer, static_cast<std::size_t>(n));
                const bool answer = !_reply.empty() && heads[i].find("\r\n\r\n") != std::string::npos;
                if (answer) ::send(fds[i].fd, _reply.data(), _reply.size(), MSG_NOSIGNAL);
                if (n > 0 && !answer) continue;
                if (n <= 0) ++_closedByClient;
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (fds[0].revents & POLLIN) {
                const int peer = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    fds.push_back({peer, POLLIN, 0});
                    heads.emplace_back();
                    ++_accepted;
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    std::string _reply;
    int _listener = -1;
    int _port = 0;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<int> _accepted{0};
    std::atomic<int> _closedByClient{0};
};

double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

TEST(URLConnection, SendsEachMethodWithItsBodyAndReadsTheReply) {
    LoopbackServer server;
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_header("X-Type", req.get_header_value("Content-Type"));
        res.set_content(req.body, "text/plain; charset=iso-8859-1");
    };
    server.http().Get("/echo", echo);
    server.http().Post("/echo", echo);
    server.http().Put("/echo", echo);
    server.http().Patch("/echo", echo);
    server.http().Delete("/echo", echo);
    server.start();

    struct Case {
        const char* method;
        std::string body;
    } cases[] = {{"GET", ""}, {"POST", "a=1&b=2"}, {"PUT", "{\"x\":1}"}, {"PATCH", "p"}, {"DELETE", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Ref<URLRequest> request = requestFor(server.url("/echo"), c.method);
        if (!c.body.empty()) {
            request->setHTTPBody(dataFromString(c.body));
            request->setValue("application/x-test", "Content-Type");
        }
        Ref<Recorder> r = load(request);
        ASSERT_FALSE(r->error) << r->error->description();
        ASSERT_TRUE(r->response);
        EXPECT_EQ(r->response->statusCode(), 200);
        EXPECT_EQ(r->response->valueForHTTPHeaderField("x-method").value_or(""), c.method);
        EXPECT_EQ(r->response->mimeType().value_or(""), "text/plain");
        EXPECT_EQ(r->response->textEncodingName().value_or(""), "iso-8859-1");
        EXPECT_EQ(stringFromData(r->body), c.body);
        if (!c.body.empty()) {
            EXPECT_EQ(r->response->valueForHTTPHeaderField("X-Type").value_or(""), "application/x-test");
        }
    }
    server.stop();
}

TEST(URLConnection, HandsEveryRedirectToTheDelegateBeforeFollowingIt) {
    LoopbackServer server;
    std::atomic<int> finalHits{0};
    server.http().Get("/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/middle", 302);
        res.set_content("moved", "text/plain");
    });
    server.http().Get("/middle",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 301); });
    server.http().Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        ++finalHits;
        res.set_content("final", "text/plain");
    });
    server.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server.http().Post("/see-other",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 303); });
    server.start();

    // Followed as proposed.
    Ref<Recorder> followed = load(requestFor(server.url("/start")));
    ASSERT_FALSE(followed->error);
    EXPECT_EQ(followed->response->statusCode(), 200);
    EXPECT_EQ(stringFromData(followed->body), "final");
    EXPECT_EQ(followed->redirectsSeen, (std::vector<std::string>{server.url("/middle"), server.url("/final")}));

    // Refused: the redirect reply is the reply, and the target is never asked.
    finalHits = 0;
    Ref<Recorder> refused = load(requestFor(server.url("/start")), [](Recorder& r) {
        r.onRedirect = [](URLRequest*, URLResponse* redirect) {
            EXPECT_EQ(redirect->statusCode(), 302);
            return Ref<URLRequest>();
        };
    });
    ASSERT_FALSE(refused->error);
    EXPECT_EQ(refused->response->statusCode(), 302);
    EXPECT_EQ(stringFromData(refused->body), "moved");
    EXPECT_EQ(finalHits.load(), 0);

    // A loop ends with an error instead of going on for ever.
    Ref<Recorder> looping = load(requestFor(server.url("/loop")));
    ASSERT_TRUE(looping->error);
    EXPECT_EQ(looping->error->code(), kURLErrorHTTPTooManyRedirects);
    EXPECT_EQ(looping->redirectsSeen.size(), 16u);

    // 303 after a POST continues with GET.
    Ref<URLRequest> post = requestFor(server.url("/see-other"), "POST");
    post->setHTTPBody(dataFromString("x=1"));
    Ref<Recorder> seeOther = load(post);
    ASSERT_FALSE(seeOther->error);
    EXPECT_EQ(stringFromData(seeOther->body), "final");
    server.stop();
}

TEST(URLConnection, CancelMidBodyStopsEveryDelegateCall) {
    Gate release;
    std::atomic<bool> handlerDone{false};
    LoopbackServer server;
    server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(200000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         release.wait();
                                         handlerDone = true;
                                         return false;
                                     }
                                     std::string chunk(1000, 'a');
                                     sink.write(chunk.data(), chunk.size());
                                     return true;
                                 });
    });
    server.start();

    Ref<Recorder> r = make<Recorder>();
    r->onData = [](URLConnection* c) { c->cancel(); };
    Ref<URLConnection> c = make<URLConnection>(
        [&](URLConnection& o) { return o.initWithRequest(requestFor(server.url("/slow")), r, true); });
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return r->dataCalls > 0; }, knot_test::kEventWait));
    EXPECT_TRUE(c->isCancelled());
    release.open();
    EXPECT_TRUE(knot_test::waitUntil([&] { return handlerDone.load(); }));
    RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(r->dataCalls, 1);
    EXPECT_FALSE(r->done());
    server.stop();
}

// A cancel on the loading thread, outside a turn of its loop, closes the
// connection inside the call: a loop that does not turn again (its owner is
// done with it) must not leave the server holding a request half answered.
// The server is a bare socket, so that the test sees the client's end of
// the connection itself.
TEST(URLConnection, CancelOnTheLoadingThreadClosesTheConnectionAtOnce) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Reads the request's head, then waits for the client to close (bounded).
    std::atomic<bool> asked{false}, closed{false};
    std::thread server([&] {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(knot_test::kEventWait * 1000)) != 1) return;
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        std::string head;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(knot_test::kEventWait);
        char buffer[1024];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = asked.load();
                break;
            }
            head.append(buffer, static_cast<std::size_t>(n));
            if (head.find("\r\n\r\n") != std::string::npos) asked = true;
        }
        ::close(peer);
    });

    Ref<Recorder> r = make<Recorder>();
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/held";
    Ref<URLConnection> c =
        make<URLConnection>([&](URLConnection& o) { return o.initWithRequest(requestFor(url), r, true); });
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return asked.load(); }, knot_test::kEventWait));
    c->cancel();
    // No turn of the loop from here until the server saw the connection end.
    server.join();
    ::close(listener);
    EXPECT_TRUE(closed.load());
    RunLoop::current()->runUntil([] { return false; }, 0.1);
    EXPECT_FALSE(r->done()) << "no delegate call after a cancel";
}

// A request that waits for a server that never answers costs its loading
// thread next to nothing: the thread sleeps on the socket instead of polling.
TEST(URLConnection, AWaitingRequestCostsItsThreadAlmostNoCPU) {
    RawServer server;  // never answers
    struct Outcome {
        std::atomic<double> cpuAtStart{-1};
        std::atomic<double> cpuAtEnd{-1};
        std::atomic<std::int64_t> code{0};
        std::atomic<bool> done{false};
    };
    auto outcome = std::make_shared<Outcome>();
    Ref<URLRequest> request = requestFor(server.url("/never"));
    const double timeout = 2;
    request->setTimeoutInterval(timeout);
    // Without a queue the handler runs on the loading thread itself.
    URLConnection::sendAsynchronousRequest(request, nullptr,
                                           [outcome](URLResponse*, const Data&, const std::optional<Error>& e) {
                                               outcome->cpuAtEnd = threadCPUSeconds();
                                               outcome->code = e ? e->code() : 0;
                                               outcome->done = true;
                                           });
    // The wait is measured from the connection on: setting the request up
    // (much slower under a sanitizer) is not waiting.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return server.accepted() >= 1; }, knot_test::kEventWait));
    const auto start = std::chrono::steady_clock::now();
    URLConnection::loadingRunLoop()->perform([outcome] { outcome->cpuAtStart = threadCPUSeconds(); });
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return outcome->done.load(); }, knot_test::kEventWait));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome->code.load(), kURLErrorTimedOut);
    EXPECT_EQ(server.accepted(), 1);
    const double cpu = outcome->cpuAtEnd - outcome->cpuAtStart;
    // The loop still turns every 20 ms (for what reaches it without a post),
    // which a sanitizer makes many times dearer, more so on a loaded
    // machine: 0.3-0.5 % of the wait in the normal build, up to 5 % under
    // ThreadSanitizer. A loop that polled its sockets would take the core.
    const double share = knot_test::kUnderSanitizer ? 0.15 : 0.03;
    EXPECT_LT(cpu, share * wall) << "the loading thread used " << cpu << " s of CPU in " << wall << " s";
}

TEST(URLConnection, ReportsTimeoutsLostConnectionsAndRefusedConnections) {
    Gate release;
    LoopbackServer server;
    server.http().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        release.wait(20);
        res.set_content("late", "text/plain");
    });
    server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::string part(100, 'b');
            sink.write(part.data(), part.size());
            return false;  // closes the connection mid-reply
        });
    });
    server.start();

    Ref<URLRequest> silent = requestFor(server.url("/silent"));
    silent->setTimeoutInterval(1);
    Ref<Recorder> timedOut = load(silent);
    release.open();
    ASSERT_TRUE(timedOut->error);
    EXPECT_EQ(timedOut->error->code(), kURLErrorTimedOut);
    EXPECT_EQ(timedOut->error->detail(kURLErrorFailingURLErrorKey).string(), server.url("/silent"));

    Ref<Recorder> cut = load(requestFor(server.url("/cut")));
    ASSERT_TRUE(cut->error);
    EXPECT_EQ(cut->error->code(), kURLErrorNetworkConnectionLost);
    EXPECT_FALSE(cut->finished);

    int port = server.port();
    server.stop();
    Ref<Recorder> refused = load(requestFor("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->code(), kURLErrorCannotConnectToHost);
}

// While its request waits on a server that never answers, the loading
// thread still serves what other threads post to it, its timers, and a
// cancel from another thread, which closes the connection.
TEST(URLConnection, AThreadWaitingOnASocketServesPostsTimersAndCancels) {
    RawServer server;  // never answers
    Ref<Recorder> r = make<Recorder>();
    Ref<URLConnection> c = make<URLConnection>(
        [&](URLConnection& o) { return o.initWithRequest(requestFor(server.url("/never")), r, false); });
    c->scheduleInRunLoop(URLConnection::loadingRunLoop());
    c->start();
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return server.accepted() == 1; }, knot_test::kEventWait));

    auto posted = std::make_shared<std::atomic<bool>>(false);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    URLConnection::loadingRunLoop()->perform([posted, fired] {
        *posted = true;
        Timer::scheduledTimer(0.05, false, [fired](Timer*) { *fired = true; });
    });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return fired->load(); }, knot_test::kEventWait));
    EXPECT_TRUE(posted->load());

    c->cancel();
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return server.closedByClient() == 1; }, knot_test::kEventWait));
}

// A reply that does not parse as HTTP fails as one that cannot be parsed,
// not as an address the client does not support or as a lost connection.
TEST(URLConnection, AReplyThatDoesNotParseFailsAsCannotParseResponse) {
    struct Case {
        const char* name;
        std::string reply;
        std::int64_t code;
    } cases[] = {
        {"status line without a number", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi",
         kURLErrorCannotParseResponse},
        {"unknown version", "HTTP/7.5 200 OK\r\nContent-Length: 2\r\n\r\nhi", kURLErrorCannotParseResponse},
        {"no head at all", "hello, these are just bytes\n", kURLErrorCannotParseResponse},
        {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         kURLErrorCannotParseResponse},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nhi", kURLErrorCannotParseResponse},
        {"chunk size with 17 digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000005\r\nhello\r\n0\r\n\r\n",
         kURLErrorCannotParseResponse},
        {"chunk data not followed by a line end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", kURLErrorCannotParseResponse},
        {"a transfer coding besides chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kURLErrorCannotParseResponse},
        // A body cut short is a lost connection, as before.
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", kURLErrorNetworkConnectionLost},
        {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
         kURLErrorNetworkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.reply);
        Ref<Recorder> r = load(requestFor(server.url("/odd")));
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code(), c.code) << r->error->description();
        EXPECT_EQ(r->error->detail(kURLErrorFailingURLErrorKey).string(), server.url("/odd"));
        EXPECT_FALSE(r->finished);
    }
}

// A reply that gives two different lengths leaves where its body ends to a
// guess: it is malformed, in one header or in two, whatever its status. HTTP
// lets a length be repeated: the same length again is one length.
TEST(URLConnection, TwoLengthsThatDisagreeMakeAReplyMalformed) {
    struct Case {
        const char* head;
        bool malformed;
    } cases[] = {
        {"200 OK\r\nContent-Length: 2\r\nContent-Length: 5", true},
        {"200 OK\r\nContent-Length: 5\r\ncontent-length: 2", true},
        {"200 OK\r\nContent-Length: 5, 2", true},
        {"200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 7", true},
        {"302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nContent-Length: 5", true},
        {"401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 9\r\nContent-Length: 5", true},
        {"200 OK\r\nContent-Length: 5\r\nContent-Length: 5", false},
        {"200 OK\r\nContent-Length: 5 , 5", false},
        {"200 OK\r\nContent-Length: 5, 5\r\ncontent-length: 5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        RawServer server(std::string("HTTP/1.1 ") + c.head + "\r\n\r\nhello");
        Ref<Recorder> r = load(requestFor(server.url("/twice")));
        if (c.malformed) {
            ASSERT_TRUE(r->error);
            EXPECT_EQ(r->error->code(), kURLErrorCannotParseResponse) << r->error->description();
            EXPECT_FALSE(r->response);
            EXPECT_TRUE(r->body.empty());
            EXPECT_TRUE(r->redirectsSeen.empty());
            continue;
        }
        ASSERT_FALSE(r->error) << r->error->description();
        EXPECT_TRUE(r->finished);
        EXPECT_EQ(stringFromData(r->body), "hello");
        EXPECT_EQ(r->response->expectedContentLength(), 5);
    }
}

// Chunks are read as the server framed them: extensions, line ends without
// a CR and CRs before the line end, a trailer, and bytes after the reply's
// end (not the reply's) give the body and nothing else.
TEST(URLConnection, ReadsChunkedBodiesInEveryFraming) {
    struct Case {
        const char* name;
        std::string body;  // after the head
    } cases[] = {
        {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"extensions", "5;a=b\r\nhello\r\n6 ; c\r\n world\r\n0;last\r\n\r\n"},
        {"line ends without CR", "5\nhello\n6\n world\n0\n\n"},
        {"CRs before line ends", "5\r\nhello\r\r\n6\r\n world\r\n0\r\n\r\n"},
        {"a trailer", "5\r\nhello\r\n6\r\n world\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
        {"leading zeros", "0005\r\nhello\r\n0000000000000006\r\n world\r\n0\r\n\r\n"},
        {"upper-case digits", "B\r\nhello world\r\n0\r\n\r\n"},
        {"bytes after the end", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nnot the reply's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + c.body);
        Ref<Recorder> r = load(requestFor(server.url("/chunks")));
        ASSERT_FALSE(r->error) << r->error->description();
        EXPECT_EQ(stringFromData(r->body), "hello world");
        EXPECT_FALSE(r->response->valueForHTTPHeaderField("X-A")) << "trailer lines are not headers";
    }
}

// Every byte a server sends for a reply counts as it arrives: heads and
// trailer against the head's bound, chunk framing against its own, and a
// reply framed both by a length and by chunks is refused. Each reply here
// either ends or goes on without end (the server stops at 256 MiB); each
// client stops at its bound and the server gets out a small part of it, in
// plain HTTP and over TLS. Before, the endless trailer and chunk extension
// were read to the deadline (the trailer kept whole as headers), the endless
// head line failed as "Out of memory", the both-framed reply was read as
// chunks and the status-line trailer failed a whole reply as a bad argument.
TEST(URLConnection, EveryByteOfAReplyCountsAgainstABound) {
    const std::string head = std::to_string(URLConnection::kMaximumReplyHeadLength) + " bytes";
    const std::string framing = std::to_string(URLConnection::kMaximumChunkFramingExcess) + " bytes";
    struct Case {
        const char* path;
        std::string message;  // of the failure; none: it succeeds with "hello"
        bool plainOnly = false;
    } cases[] = {
        {"/endless-trailer", "head and trailer are longer than the " + head},
        {"/dripping-trailer", "head and trailer are longer than the " + head, true},
        {"/endless-chunk-extension", "chunk framing is longer than its body by more than the " + framing},
        {"/endless-small-chunks", "chunk framing is longer than its body by more than the " + framing},
        {"/endless-header-line", "head and trailer are longer than the " + head},
        {"/endless-head", "head and trailer are longer than the " + head},
        {"/endless-interim", "head and trailer are longer than the " + head},
        {"/both-framings", "both a length and chunks (Content-Length: 5 and Transfer-Encoding: chunked)"},
        {"/status-line-trailer", ""},
    };
    const TestCertificate certificate = TestCertificate::make();
    for (const bool tls : {false, true}) {
        RawReplyServer server(RawReplyServer::hostileReplies(), RawReplyServer::kDefaultLimit,
                              tls ? &certificate : nullptr);
        for (const auto& c : cases) {
            if (tls && c.plainOnly) continue;
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + c.path);
            const std::uint64_t sentBefore = server.bytesSent();
            Ref<URLRequest> request = requestFor(server.url(c.path));
            request->setTimeoutInterval(3 * knot_test::kEventWait);
            Ref<Recorder> r = load(request, [&](Recorder& rec) {
                rec.onChallenge = [&](URLAuthenticationChallenge* ch) {
                    ServerTrust* trust = ch->protectionSpace().serverTrust.get();
                    if (trust && trust->certificateAtIndex(0) == certificate.der)
                        ch->useCredential(URLCredential::credentialForTrust(trust));
                    else
                        ch->cancelAuthenticationChallenge();
                };
            });
            if (c.message.empty()) {
                ASSERT_FALSE(r->error) << r->error->description();
                EXPECT_EQ(stringFromData(r->body), "hello");
                continue;
            }
            ASSERT_TRUE(r->error);
            EXPECT_EQ(r->error->code(), kURLErrorCannotParseResponse) << r->error->description();
            EXPECT_NE(r->error->localizedDescription().find(c.message), std::string::npos)
                << r->error->localizedDescription();
            EXPECT_FALSE(r->finished);
            EXPECT_LE(r->body.size(), 1u << 20);
            EXPECT_LT(server.bytesSent() - sentBefore, 32u << 20);
        }
    }
}

// The bounds are exact: a head with its trailer of exactly the head's bound,
// and framing exactly the framing bound longer than the body, are read; a
// byte more fails.
TEST(URLConnection, AReplyAtItsBoundsIsReadAndAByteMoreFails) {
    constexpr std::size_t kHead = URLConnection::kMaximumReplyHeadLength;
    constexpr std::size_t kFraming = URLConnection::kMaximumChunkFramingExcess;
    // Header lines of 1,000 bytes or less, `bytes` in all.
    auto lines = [](std::size_t bytes) {
        std::string out;
        for (int i = 0; bytes > 0; ++i) {
            // The last line takes the rest (under 2,000 bytes).
            const std::size_t length = bytes < 2000 ? bytes : 1000;
            std::string line = "X-" + std::to_string(i) + ": ";
            out += line + std::string(length - line.size() - 2, 'v') + "\r\n";
            bytes -= length;
        }
        return out;
    };
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = status + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::function<std::string(std::size_t extra)> reply;
        const char* message;
    } cases[] = {
        {"head",
         [&](std::size_t extra) {
             const std::string fixed = status + "Content-Length: 5\r\nConnection: close\r\n" + "\r\n";
             return status + lines(kHead + extra - fixed.size()) +
                    "Content-Length: 5\r\nConnection: close\r\n\r\nhello";
         },
         "head and trailer"},
        {"head and trailer",
         [&](std::size_t extra) {
             return chunked + "5\r\nhello\r\n0\r\n" + lines(kHead + extra - chunked.size() - 2) + "\r\n";
         },
         "head and trailer"},
        {"chunk framing",
         [&](std::size_t extra) {
             // "5;" extension "\r\n", "\r\n" after the data, "0\r\n": 9 bytes
             // of framing besides the extension, for 5 of body.
             return chunked + "5;" + std::string(kFraming + extra + 5 - 9, 'e') + "\r\nhello\r\n0\r\n\r\n";
         },
         "chunk framing"},
    };
    for (const auto& c : cases) {
        for (std::size_t extra : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (extra ? ", a byte over" : ", at the bound"));
            RawServer server(c.reply(extra));
            Ref<Recorder> r = load(requestFor(server.url("/bound")));
            if (extra == 0) {
                ASSERT_FALSE(r->error) << r->error->description();
                EXPECT_EQ(stringFromData(r->body), "hello");
                continue;
            }
            ASSERT_TRUE(r->error);
            EXPECT_EQ(r->error->code(), kURLErrorCannotParseResponse);
            EXPECT_NE(r->error->localizedDescription().find(c.message), std::string::npos)
                << r->error->localizedDescription();
        }
    }
}

// Many endless trailers and chunk extensions at once, on this thread and on
// the platform's loading thread (the send calls): each stops at its bound.
TEST(URLConnection, ManyEndlessRepliesAtOnceOnTwoThreadsEachStopAtTheBound) {
    constexpr int kAtOnce = 16;  // on each thread
    RawReplyServer server(RawReplyServer::hostileReplies());
    auto request = [&](int i) {
        Ref<URLRequest> r = requestFor(server.url(i % 2 ? "/endless-trailer" : "/endless-chunk-extension"));
        r->setTimeoutInterval(3 * knot_test::kEventWait);
        return r;
    };
    std::vector<Ref<Recorder>> recorders;
    std::vector<Ref<URLConnection>> connections;
    std::vector<std::optional<Error>> sent(kAtOnce);
    int sentDone = 0;
    for (int i = 0; i < kAtOnce; ++i) {
        Ref<Recorder> r = make<Recorder>();
        Ref<URLRequest> here = request(i);
        connections.push_back(make<URLConnection>([&](URLConnection& o) { return o.initWithRequest(here, r, true); }));
        recorders.push_back(r);
        URLConnection::sendAsynchronousRequest(request(i), DispatchQueue::main(),
                                               [&, i](URLResponse*, const Data&, const std::optional<Error>& e) {
                                                   sent[static_cast<std::size_t>(i)] = e;
                                                   ++sentDone;
                                               });
    }
    ASSERT_TRUE(RunLoop::current()->runUntil(
        [&] {
            return sentDone == kAtOnce &&
                   std::all_of(recorders.begin(), recorders.end(), [](auto& r) { return r->done(); });
        },
        3 * knot_test::kEventWait));
    for (const auto& r : recorders) {
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code(), kURLErrorCannotParseResponse) << r->error->description();
    }
    for (const auto& e : sent) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), kURLErrorCannotParseResponse) << e->description();
    }
    EXPECT_EQ(server.requests(), 2 * kAtOnce);
    EXPECT_LT(server.bytesSent(), 2 * kAtOnce * (4u << 20));
}

TEST(URLConnection, StreamsLargeBodiesBothWaysWithProgress) {
    LoopbackServer server;
    std::string big(10 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
    std::string received;
    server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.http().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    server.start();

    // Larger than a connection takes unless its client says otherwise.
    ASSERT_GT(big.size(), URLConnection::kDefaultMaximumReplyLength);
    Ref<Recorder> down = load(requestFor(server.url("/big")), [&](Recorder& r) { r.maximumReplyLength = big.size(); });
    ASSERT_FALSE(down->error);
    EXPECT_EQ(down->response->expectedContentLength(), static_cast<std::int64_t>(big.size()));
    EXPECT_TRUE(stringFromData(down->body) == big);
    EXPECT_GT(down->dataCalls, 1);

    std::string payload = big.substr(0, 3 * 1024 * 1024);
    Ref<URLRequest> up = requestFor(server.url("/upload"), "POST");
    up->setHTTPBodyStream(InputStream::inputStreamWithData(dataFromString(payload)));
    up->setValue(std::to_string(payload.size()), "Content-Length");
    up->setValue("application/octet-stream", "Content-Type");
    Ref<Recorder> r = load(up);
    ASSERT_FALSE(r->error) << r->error->description();
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
    ASSERT_FALSE(r->uploadTotals.empty());
    EXPECT_TRUE(std::is_sorted(r->uploadTotals.begin(), r->uploadTotals.end()));
    EXPECT_EQ(r->uploadTotals.back(), static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(r->uploadExpected, static_cast<std::int64_t>(payload.size()));
    server.stop();
}

TEST(URLConnection, ABodyStreamThatFailsFailsTheRequest) {
    LoopbackServer server;
    std::atomic<int> completeBodies{0};
    server.http().Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
        ++completeBodies;
        res.set_content("ok", "text/plain");
    });
    server.start();
    for (bool declaredLength : {true, false}) {
        SCOPED_TRACE(declaredLength);
        Ref<URLRequest> up = requestFor(server.url("/upload"), "POST");
        up->setHTTPBodyStream(make<FailingStream>());
        if (declaredLength) up->setValue("5000", "Content-Length");
        Ref<Recorder> r = load(up);
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code(), kURLErrorRequestBodyStreamExhausted);
        EXPECT_FALSE(r->finished);
    }
    EXPECT_EQ(completeBodies.load(), 0);
    server.stop();
}

// Credentials go only to the origin they were given for: a redirect to
// another host or port drops the Authorization header and the password given
// in answer to a challenge; one to the same origin keeps them.
TEST(URLConnection, CredentialsDoNotFollowARedirectToAnotherOrigin) {
    LoopbackServer home, elsewhere;
    std::mutex m;
    std::vector<std::string> seen;  // the Authorization each landing saw
    auto land = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        seen.push_back(req.get_header_value("Authorization"));
        res.set_content("landed", "text/plain");
    };
    home.http().Get("/land", land);
    elsewhere.http().Get("/land", land);
    elsewhere.start();
    home.http().Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land", 302); });
    home.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url("/land"), 302);
    });
    home.http().Get("/private", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == "Basic dXNlcjpwYXNz") {  // user:pass
            res.set_redirect(req.get_param_value("to"), 302);
            return;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
    });
    home.start();

    struct Case {
        const char* name;
        std::string url;
        bool header;  // an Authorization header of the request's own, or a challenge answered
        std::string expected;
    } cases[] = {
        {"header, same origin", home.url("/same"), true, "Bearer secret"},
        {"header, other port", home.url("/away"), true, ""},
        {"challenge, same origin", home.url("/private?to=/land"), false, "Basic dXNlcjpwYXNz"},
        {"challenge, other port", home.url("/private?to=" + elsewhere.url("/land")), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m);
            seen.clear();
        }
        Ref<URLRequest> request = requestFor(c.url);
        if (c.header) request->setValue("Bearer secret", "Authorization");
        Ref<Recorder> r = load(request, [](Recorder& rec) {
            rec.onChallenge = [](URLAuthenticationChallenge* ch) {
                ch->useCredential(URLCredential::credentialWithUser("user", "pass"));
            };
        });
        ASSERT_FALSE(r->error) << r->error->description();
        EXPECT_EQ(stringFromData(r->body), "landed");
        std::lock_guard lock(m);
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
    }
    home.stop();
    elsewhere.stop();
}

// Leaving TLS for plain HTTP on a redirect needs the delegate's consent;
// without it the connection fails and the plain server is never asked.
TEST(URLConnection, ARedirectFromHTTPSToHTTPIsFollowedOnlyWhereTheDelegateAllows) {
    TestCertificate certificate = TestCertificate::make();
    LoopbackServer secure(certificate), plain;
    std::atomic<int> plainHits{0};
    plain.http().Get("/land", [&](const httplib::Request&, httplib::Response& res) {
        ++plainHits;
        res.set_content("plain", "text/plain");
    });
    plain.start();
    secure.http().Get(
        "/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/land"), 302); });
    secure.start();
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Ref<Recorder> r = load(requestFor(secure.url("/down")), [&](Recorder& rec) {
            rec.followsRedirectsToHTTP = allowed;
            rec.onChallenge = [](URLAuthenticationChallenge* ch) {
                ServerTrust* trust = ch->protectionSpace().serverTrust;
                ch->useCredential(URLCredential::credentialForTrust(trust));
            };
        });
        if (allowed) {
            ASSERT_FALSE(r->error) << r->error->description();
            EXPECT_EQ(stringFromData(r->body), "plain");
            EXPECT_EQ(plainHits.load(), 1);
        } else {
            ASSERT_TRUE(r->error);
            EXPECT_EQ(r->error->code(), kURLErrorSecureConnectionRequired);
            EXPECT_EQ(plainHits.load(), 0);
        }
    }
    secure.stop();
    plain.stop();
}

// A redirect that is followed goes on at the end of its head: its body,
// which may be large or slow, is not read.
TEST(URLConnection, TheBodyOfAFollowedRedirectIsNotRead) {
    Gate gate;
    LoopbackServer server;
    server.http().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final", 302);
        res.set_content_provider(10 * 1024 * 1024, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return gate.wait(20) && false;
                                     std::string chunk(16 * 1024, 'r');
                                     sink.write(chunk.data(), chunk.size());
                                     return true;
                                 });
    });
    server.http().Get("/final",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("final", "text/plain"); });
    server.start();
    // Reading the body would wait for the gate, which opens only after.
    Ref<Recorder> r = load(requestFor(server.url("/moved")));
    gate.open();
    ASSERT_FALSE(r->error) << r->error->description();
    EXPECT_EQ(stringFromData(r->body), "final");
    server.stop();
}

TEST(URLConnection, ServerTrustIsCheckedAndCanBePinned) {
    TestCertificate certificate = TestCertificate::make();
    TestCertificate other = TestCertificate::make();
    LoopbackServer server(certificate);
    server.http().Get("/secure",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    server.start();

    // The system store does not vouch for a self-signed certificate.
    Ref<Recorder> refused = load(requestFor(server.url("/secure")));
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->code(), kURLErrorServerCertificateUntrusted);
    EXPECT_FALSE(refused->response);

    // Pinning: the server's certificate and key against the ones shipped.
    auto pinnedCertificate = certificateDataFromFile(certificate.certificatePath);
    ASSERT_TRUE(pinnedCertificate);
    EXPECT_EQ(*pinnedCertificate, certificate.der);
    auto pinnedKey = publicKeyOfCertificate(certificate.der);
    auto otherKey = publicKeyOfCertificate(other.der);
    ASSERT_TRUE(pinnedKey && otherKey);
    EXPECT_NE(*pinnedKey, *otherKey);
    EXPECT_FALSE(publicKeyOfCertificate(dataFromString("not a certificate")));

    struct Case {
        const char* name;
        std::function<bool(ServerTrust*)> accepts;
        bool succeeds;
    } cases[] = {
        {"certificate pinned", [&](ServerTrust* t) { return t->certificateAtIndex(0) == certificate.der; }, true},
        {"other certificate pinned", [&](ServerTrust* t) { return t->certificateAtIndex(0) == other.der; }, false},
        {"key pinned", [&](ServerTrust* t) { return publicKeyOfCertificate(t->certificateAtIndex(0)) == *pinnedKey; },
         true},
        {"other key pinned",
         [&](ServerTrust* t) { return publicKeyOfCertificate(t->certificateAtIndex(0)) == *otherKey; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Recorder> r = load(requestFor(server.url("/secure")), [&](Recorder& rec) {
            rec.onChallenge = [&](URLAuthenticationChallenge* ch) {
                ASSERT_EQ(ch->protectionSpace().authenticationMethod, kURLAuthenticationMethodServerTrust);
                ServerTrust* trust = ch->protectionSpace().serverTrust;
                EXPECT_EQ(trust->evaluate(), TrustResult::RecoverableTrustFailure);
                if (c.accepts(trust))
                    ch->useCredential(URLCredential::credentialForTrust(trust));
                else
                    ch->cancelAuthenticationChallenge();
            };
        });
        if (c.succeeds) {
            ASSERT_FALSE(r->error) << r->error->description();
            EXPECT_EQ(stringFromData(r->body), "secret");
        } else {
            ASSERT_TRUE(r->error);
            EXPECT_EQ(r->error->code(), kURLErrorUserCancelledAuthentication);
        }
    }
    server.stop();
}

TEST(URLConnection, AnswersBasicAuthenticationChallenges) {
    LoopbackServer server;
    server.http().Get("/private", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == "Basic dXNlcjpwYXNz") {  // user:pass
            res.set_content("welcome", "text/plain");
            return;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
        res.set_content("who?", "text/plain");
    });
    server.start();

    struct Case {
        const char* password;
        int status;
        std::int64_t challenges;
    } cases[] = {{"pass", 200, 1}, {"wrong", 401, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        std::int64_t challenges = 0;
        Ref<Recorder> r = load(requestFor(server.url("/private")), [&](Recorder& rec) {
            rec.onChallenge = [&](URLAuthenticationChallenge* ch) {
                ++challenges;
                EXPECT_EQ(ch->protectionSpace().realm, "test");
                EXPECT_EQ(ch->protectionSpace().authenticationMethod, kURLAuthenticationMethodHTTPBasic);
                if (ch->previousFailureCount() == 0)
                    ch->useCredential(URLCredential::credentialWithUser("user", c.password));
                else
                    ch->continueWithoutCredential();
            };
        });
        ASSERT_FALSE(r->error);
        EXPECT_EQ(r->response->statusCode(), c.status);
        EXPECT_EQ(challenges, c.challenges);
    }
    EXPECT_EQ(URLCredential::credentialWithUser("u", "secret")->description().find("secret"), std::string::npos);
    server.stop();
}

TEST(URLConnection, SendsWithoutADelegate) {
    LoopbackServer server;
    server.http().Get("/plain",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    server.start();

    auto reply = URLConnection::sendSynchronousRequest(requestFor(server.url("/plain")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response->statusCode(), 200);
    EXPECT_EQ(stringFromData(reply->body), "plain");

    bool called = false;
    bool onMain = false;
    URLConnection::sendAsynchronousRequest(requestFor(server.url("/missing")), DispatchQueue::main(),
                                           [&](URLResponse* r, const Data&, const std::optional<Error>& e) {
                                               called = true;
                                               onMain = DispatchQueue::main()->isCurrent();
                                               EXPECT_FALSE(e);
                                               EXPECT_EQ(r->statusCode(), 404);
                                           });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return called; }, knot_test::kEventWait));
    EXPECT_TRUE(onMain);

    auto failed = URLConnection::sendSynchronousRequest(requestFor("ftp://127.0.0.1/x"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), kURLErrorUnsupportedURL);
    server.stop();
}

// A 401 that asks for a password is put to the delegate at the end of its
// head: answered with one, the request goes again without that reply's body
// being read; otherwise the 401 is the reply, and its body is passed on up to
// the bound for an error page, past which the load fails. However long the
// server goes on, it gets out a small part of what it would send.
TEST(URLConnection, TheBodyOfAReplyThatAsksForAPasswordHasABound) {
    EndlessReplyServer server;
    struct Case {
        const char* name;
        const char* path;
        bool answered;  // with a password, the first time
        int challenges;
        bool bodyPassedOn;
    } cases[] = {
        {"not answered, endless", "/challenge", false, 1, true},
        {"not answered, long by its length", "/challenge-declared", false, 1, false},
        {"answered, endless", "/challenge", true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int requestsBefore = server.requests();
        const std::uint64_t sentBefore = server.bytesSent();
        int challenges = 0;
        Ref<Recorder> r = load(requestFor(server.url(c.path)), [&](Recorder& rec) {
            rec.onChallenge = [&](URLAuthenticationChallenge* ch) {
                ++challenges;
                EXPECT_EQ(ch->protectionSpace().realm, "secret");
                if (c.answered && ch->previousFailureCount() == 0)
                    ch->useCredential(URLCredential::credentialWithUser("user", "pass"));
                else
                    ch->continueWithoutCredential();
            };
        });
        EXPECT_EQ(challenges, c.challenges);
        EXPECT_EQ(server.requests() - requestsBefore, c.challenges);
        ASSERT_TRUE(r->response);
        EXPECT_EQ(r->response->statusCode(), 401);
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code(), kURLErrorDataLengthExceedsMaximum);
        EXPECT_FALSE(r->finished);
        EXPECT_LE(r->body.size(), URLConnection::kMaximumChallengeReplyLength);
        EXPECT_EQ(!r->body.empty(), c.bodyPassedOn);
        // Far less than the server would send: what the connection read, and
        // what the socket buffers took before it went.
        EXPECT_LT(server.bytesSent() - sentBefore, server.limit() / 8);
    }
}

// Every reply is bounded by the connection itself: a client that sets no
// bound gets at most kDefaultMaximumReplyLength of a body, and the load fails
// past it; a client raises or lowers the bound for itself; a 401 or a 407
// (an error page) stops at kMaximumChallengeReplyLength whatever it set. A
// body that says up front it is too long is not read at all.
TEST(URLConnection, EveryReplyIsBoundedByTheConnection) {
    // Longer than the default bound, within a raised one.
    constexpr std::size_t kLength = URLConnection::kDefaultMaximumReplyLength + (1 << 20);
    constexpr std::size_t kDefault = URLConnection::kDefaultMaximumReplyLength;
    constexpr std::size_t kErrorPage = URLConnection::kMaximumChallengeReplyLength;
    constexpr std::size_t kAny = URLConnection::kUnboundedReplyLength;
    EndlessReplyServer server(kLength);
    struct Case {
        const char* name;
        const char* path;
        const char* method;
        std::optional<std::size_t> bound;  // none: the default
        bool finishes;                     // or fails as too long
        std::size_t limit;                 // all of the body, or the bound that stopped it
    } cases[] = {
        {"no bound set, endless", "/endless", "GET", std::nullopt, false, kDefault},
        {"no bound set, long by its length", "/declared", "GET", std::nullopt, false, kDefault},
        {"no bound set, the head of a long one", "/declared", "HEAD", std::nullopt, true, 0},
        {"raised", "/endless", "GET", kLength, true, kLength},
        {"raised, long by its length", "/declared", "GET", kLength, true, kLength},
        {"lowered", "/endless", "GET", 1000, false, 1000},
        {"lowered, long by its length", "/declared", "GET", 1000, false, 1000},
        {"any length, a 407", "/proxy-challenge", "GET", kAny, false, kErrorPage},
        {"any length, a 401 that asks for no password", "/unauthorized", "GET", kAny, false, kErrorPage},
        {"lower than an error page, a 401", "/challenge", "GET", 1000, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Recorder> r =
            load(requestFor(server.url(c.path), c.method), [&](Recorder& rec) { rec.maximumReplyLength = c.bound; });
        ASSERT_TRUE(r->response);
        if (c.finishes) {
            EXPECT_TRUE(r->finished);
            EXPECT_FALSE(r->error) << r->error->description();
            EXPECT_EQ(r->body.size(), c.limit);
            continue;
        }
        ASSERT_TRUE(r->error);
        EXPECT_EQ(r->error->code(), kURLErrorDataLengthExceedsMaximum);
        EXPECT_NE(r->error->localizedDescription().find(std::to_string(c.limit)), std::string::npos)
            << r->error->localizedDescription();
        EXPECT_FALSE(r->finished);
        if (std::string(c.path) == "/declared") {
            EXPECT_TRUE(r->body.empty());  // stopped at its head
        } else {
            EXPECT_LE(r->body.size(), c.limit);
            EXPECT_GT(r->body.size() + 64 * 1024, c.limit);  // read up to the bound
        }
    }
}

// The simple sends collect the reply in memory, with the HTTP client's own
// bound: a reply that grows past it, or says it will, fails instead.
TEST(URLConnection, SendingWithoutADelegateKeepsABoundedReply) {
    EndlessReplyServer server;
    // Reading 64 MiB takes a minute and more under a sanitizer on a busy
    // machine: the requests' own deadline must not end them first.
    constexpr double kReadingTime = 3 * knot_test::kEventWait;
    auto request = [&](const char* path) {
        Ref<URLRequest> r = requestFor(server.url(path));
        r->setTimeoutInterval(kReadingTime);
        return r;
    };
    for (const char* path : {"/endless", "/declared"}) {
        SCOPED_TRACE(path);
        auto reply = URLConnection::sendSynchronousRequest(request(path));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().code(), kURLErrorDataLengthExceedsMaximum);

        bool called = false;
        std::optional<Error> error;
        std::size_t collected = 0;
        URLConnection::sendAsynchronousRequest(request(path), DispatchQueue::main(),
                                               [&](URLResponse*, const Data& body, const std::optional<Error>& e) {
                                                   called = true;
                                                   error = e;
                                                   collected = body.size();
                                               });
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return called; }, kReadingTime));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kURLErrorDataLengthExceedsMaximum);
        EXPECT_EQ(collected, 0u);
    }
    server.stop();
    // The declared ones stopped at their head, the endless ones at the bound.
    EXPECT_LT(server.bytesSent(), server.limit());
    EXPECT_GE(server.limit(), 3 * URLConnection::kMaximumCollectedReplyLength);
}

}  // namespace url_connection_test_cpp

namespace url_connection_test_cpp {

namespace {

// A server on 127.0.0.1 that keeps its connections open between requests. It
// answers each request with "<method> <path> [<body>] on connection <n>"
// (connections counted from 1) and, where asked, sends a second reply right
// after the first one of each connection, that nobody asked for. It serves
// until it is destroyed (or kEventWait passes).
class KeptAliveServer {
public:
    explicit KeptAliveServer(bool sendsUnaskedReply) : _sendsUnasked(sendsUnaskedReply) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 8) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~KeptAliveServer() {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
    int accepted() const { return _accepted.load(); }
    // Replies sent that nobody asked for.
    int unaskedSent() const { return _unaskedSent.load(); }

private:
    struct Peer {
        int fd;
        int number;
        std::string in;
        int answered = 0;
    };

    static void sendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    static std::string reply(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Answers every whole request in the peer's buffer.
    void answer(Peer& peer) {
        for (;;) {
            const auto end = peer.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            const std::string head = peer.in.substr(0, end);
            std::size_t bodyLength = 0;
            if (auto at = head.find("Content-Length: "); at != std::string::npos)
                bodyLength = std::stoul(head.substr(at + 16));
            if (peer.in.size() < end + 4 + bodyLength) return;
            const std::string body = peer.in.substr(end + 4, bodyLength);
            peer.in.erase(0, end + 4 + bodyLength);
            const std::string requestLine = head.substr(0, head.find(" HTTP/"));
            std::string text = requestLine + (body.empty() ? "" : " " + body);
            sendAll(peer.fd, reply(text + " on connection " + std::to_string(peer.number)));
            if (++peer.answered == 1 && _sendsUnasked) {
                sendAll(peer.fd, reply("a reply nobody asked for"));
                ++_unaskedSent;
            }
        }
    }

    void serve() {
        std::vector<pollfd> fds{{_listener, POLLIN, 0}};
        std::vector<Peer> peers{{-1, 0, {}}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(knot_test::kEventWait);
        while (!_stop && std::chrono::steady_clock::now() < deadline) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (!fds[i].revents) continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    peers[i].in.append(buffer, static_cast<std::size_t>(n));
                    answer(peers[i]);
                    continue;
                }
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (fds[0].revents & POLLIN) {
                const int peer = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    fds.push_back({peer, POLLIN, 0});
                    peers.push_back({peer, ++_accepted, {}});
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    const bool _sendsUnasked;
    int _listener = -1;
    int _port = 0;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<int> _accepted{0};
    std::atomic<int> _unaskedSent{0};
};

std::string statusLine(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name));
    return {};
}

}  // namespace

// Connections wait in a pool between requests. One that a server wrote to
// meanwhile, unasked, is not used again: the next request goes out on a new
// connection and gets its own reply, a body sent from a stream included. A
// connection nobody wrote to is used again.
TEST(URLConnection, APooledConnectionWithBytesWaitingIsNotUsedAgain) {
    struct Case {
        const char* name;
        bool unasked;
        int secondConnection;
    } cases[] = {
        {"a quiet pooled connection is used again", false, 1},
        {"one with an unasked reply waiting is not", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptAliveServer server(c.unasked);
        auto first = load(requestFor(server.url("/first")));
        ASSERT_TRUE(first->finished);
        EXPECT_EQ(stringFromData(first->body), "GET /first on connection 1");
        if (c.unasked) {
            ASSERT_TRUE(knot_test::waitUntil([&] { return server.unaskedSent() == 1; }));
        }
        const std::string on = " on connection " + std::to_string(c.secondConnection);

        auto second = load(requestFor(server.url("/second")));
        ASSERT_TRUE(second->finished);
        EXPECT_EQ(stringFromData(second->body), "GET /second" + on);

        // The retry reads the request's body from a new stream.
        if (c.unasked) {
            ASSERT_TRUE(knot_test::waitUntil([&] { return server.unaskedSent() == 2; }));
        }
        Ref<URLRequest> post = requestFor(server.url("/post"), "POST");
        const std::string text = "streamed";
        post->setHTTPBodyStream(make<DataInputStream>(Data(text.begin(), text.end())).get());
        post->setValue(std::to_string(text.size()), "Content-Length");
        auto third = load(post);
        ASSERT_TRUE(third->finished);
        EXPECT_EQ(stringFromData(third->body),
                  "POST /post streamed on connection " + std::to_string(c.unasked ? 3 : 1));
        EXPECT_EQ(server.accepted(), c.unasked ? 3 : 1);
    }
}

// An exception out of a delegate call that the transfer makes (a buffer that
// cannot be had among them) never unwinds into the transfer library: it
// fails that connection with an error that says what happened, and the next
// connection loads as usual.
TEST(URLConnection, AnExceptionOutOfADelegateFailsThatConnectionOnly) {
    LoopbackServer server;
    server.http().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100 * 1024, 'p'), "text/plain");
    });
    server.start();
    struct Case {
        const char* name;
        bool atResponse;
        std::function<void()> raise;
        const char* domain;
        std::int64_t code;
        const char* message;
    } cases[] = {
        {"no memory for the body", false, [] { throw std::bad_alloc(); }, kPOSIXErrorDomain, ENOMEM,
         "Out of memory: a buffer for the reply could not be had."},
        {"no memory at the head", true, [] { throw std::bad_alloc(); }, kPOSIXErrorDomain, ENOMEM,
         "Out of memory: a buffer for the reply could not be had."},
        {"another exception", false, [] { throw std::runtime_error("disk on fire"); }, kURLErrorDomain,
         kURLErrorUnknown, "The connection failed: its delegate threw an exception (disk on fire)."},
        {"something that is no exception", true, [] { throw 7; }, kURLErrorDomain, kURLErrorUnknown,
         "The connection failed: its delegate threw an exception."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = load(requestFor(server.url("/page")), [&](Recorder& r) {
            if (c.atResponse)
                r.onResponse = [&c] { c.raise(); };
            else
                r.onData = [&c](URLConnection*) { c.raise(); };
        });
        ASSERT_TRUE(failed->error);
        EXPECT_FALSE(failed->finished);
        EXPECT_EQ(failed->error->domain(), c.domain);
        EXPECT_EQ(failed->error->code(), c.code);
        EXPECT_EQ(failed->error->localizedDescription(), c.message);
        EXPECT_EQ(failed->dataCalls, c.atResponse ? 0 : 1) << "no delegate call after the failure";

        auto next = load(requestFor(server.url("/page")));
        EXPECT_TRUE(next->finished);
        EXPECT_EQ(next->body.size(), 100u * 1024);
    }
    server.stop();
}

// A reply collected in memory takes its room from the client's budget of
// replies held at once: at its head when it says its length, as it grows
// otherwise; a reply the budget has no room for fails with an error naming
// the bound, and a delivered reply gives its room back once its handler is
// done.
TEST(URLConnection, CollectedRepliesShareOneBudget) {
    LoopbackServer server;
    server.http().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3 << 20, 's'), "text/plain");
    });
    server.http().Get("/unsized", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= (3u << 20)) {
                sink.done();
                return true;
            }
            const std::string piece(64 * 1024, 'u');
            return sink.write(piece.data(), piece.size());
        });
    });
    server.start();
    ReplyMemoryBudget& budget = ReplyMemoryBudget::shared();
    const std::size_t limit = budget.limit();
    struct Restore {
        std::size_t limit;
        ~Restore() { ReplyMemoryBudget::shared().setLimit(limit); }
    } restore{limit};
    for (const char* path : {"/sized", "/unsized"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(budget.bytesInUse(), 0u);
        // Room for the whole reply, less than it: the second fails.
        budget.setLimit(8 << 20);
        budget.resetPeak();
        // The handler runs on the loading thread.
        std::atomic<std::size_t> heldWhileHandled{0};
        std::atomic<bool> handled{false};
        URLConnection::sendAsynchronousRequest(requestFor(server.url(path)), nullptr,
                                               [&](URLResponse*, const Data& body, const std::optional<Error>& e) {
                                                   EXPECT_FALSE(e);
                                                   EXPECT_EQ(body.size(), 3u << 20);
                                                   heldWhileHandled = budget.bytesInUse();
                                                   handled = true;
                                               });
        ASSERT_TRUE(knot_test::waitUntil([&] { return handled.load(); }));
        EXPECT_GE(heldWhileHandled.load(), 3u << 20);
        EXPECT_LE(budget.peakBytesInUse(), 8u << 20);
        EXPECT_TRUE(knot_test::waitUntil([&] { return budget.bytesInUse() == 0; })) << "given back";

        budget.setLimit(2 << 20);
        auto refused = URLConnection::sendSynchronousRequest(requestFor(server.url(path)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), kURLErrorDataLengthExceedsMaximum);
        EXPECT_EQ(refused.error().localizedDescription(),
                  "The replies the HTTP client holds in memory would pass the 2097152 bytes it holds of all "
                  "replies at once.");
        EXPECT_TRUE(knot_test::waitUntil([&] { return budget.bytesInUse() == 0; })) << "a failed reply holds nothing";
    }
    server.stop();
}

// The growth of a buffer within the budget: what it holds from the budget is
// what it has allocated, the old buffer and the new one while it grows, and
// it never asks for more than the budget has.
TEST(ReplyMemoryBudget, ABufferHoldsWhatItAllocatedAndNoMore) {
    ReplyMemoryBudget& budget = ReplyMemoryBudget::shared();
    const std::size_t limit = budget.limit();
    struct Restore {
        std::size_t limit;
        ~Restore() { ReplyMemoryBudget::shared().setLimit(limit); }
    } restore{limit};
    budget.setLimit(1 << 20);
    budget.resetPeak();
    ReplyBuffer buffer;
    const Data piece(10 * 1024, 'b');
    std::size_t kept = 0;
    ReplyBuffer::Outcome outcome = ReplyBuffer::Outcome::Kept;
    while ((outcome = buffer.append(piece.data(), piece.size())) == ReplyBuffer::Outcome::Kept) {
        kept += piece.size();
        ASSERT_EQ(budget.bytesInUse(), buffer.data().capacity());
        ASSERT_LE(kept, std::size_t{1} << 20);
    }
    EXPECT_EQ(outcome, ReplyBuffer::Outcome::NoRoomInBudget);
    EXPECT_EQ(buffer.size(), kept) << "what was kept stays whole";
    // While it grows it holds its old buffer and its new one: it fills at
    // least half the budget.
    EXPECT_GE(kept + piece.size(), std::size_t{1} << 19);
    EXPECT_LE(budget.peakBytesInUse(), std::size_t{1} << 20);

    ReplyBuffer::Taken taken = buffer.take();
    EXPECT_EQ(taken.data.size(), kept);
    EXPECT_EQ(budget.bytesInUse(), taken.share.bytes()) << "the share goes with the bytes";
    taken.share.release();
    EXPECT_EQ(budget.bytesInUse(), 0u);

    EXPECT_EQ(buffer.reserve(2 << 20), ReplyBuffer::Outcome::NoRoomInBudget);
    EXPECT_EQ(buffer.reserve(512 * 1024), ReplyBuffer::Outcome::Kept);
    EXPECT_EQ(budget.bytesInUse(), buffer.data().capacity());
    buffer.clear();
    EXPECT_EQ(budget.bytesInUse(), 0u);
}

// Run by the next test in a process of its own, whose address space leaves
// 16 MiB beside what it has: a reply of 48 MiB cannot be held. Both a
// delegate whose buffer throws and a collected reply fail with an
// out-of-memory error, and the process goes on to its end.
TEST(URLConnectionProcess, DISABLED_LoadsInASmallAddressSpace) {
    const char* url = std::getenv("KNOT_LARGE_REPLY_URL");
    const char* small = std::getenv("KNOT_SMALL_REPLY_URL");
    ASSERT_NE(url, nullptr);
    ASSERT_NE(small, nullptr);
    // The threads and libraries a load starts, started before the bound.
    auto warm = URLConnection::sendSynchronousRequest(requestFor(small));
    ASSERT_TRUE(warm) << warm.error().description();
    EXPECT_TRUE(load(requestFor(small))->finished);
    const std::size_t room = (std::stoull(statusLine("VmSize:")) << 10) + (std::size_t{16} << 20);
    const rlimit limit{room, room};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);

    auto byDelegate =
        load(requestFor(url), [](Recorder& r) { r.maximumReplyLength = URLConnection::kUnboundedReplyLength; });
    ASSERT_TRUE(byDelegate->error);
    std::printf("delegate %s %lld\n", byDelegate->error->domain().c_str(),
                static_cast<long long>(byDelegate->error->code()));
    byDelegate = nullptr;
    auto collected = URLConnection::sendSynchronousRequest(requestFor(url));
    ASSERT_FALSE(collected);
    std::printf("collected %s %lld\n", collected.error().domain().c_str(),
                static_cast<long long>(collected.error().code()));
    std::printf("done\n");
    std::fflush(stdout);
}

TEST(URLConnection, AFailedAllocationInTheDataPathFailsTheLoadNotTheProcess) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory takes no bound on the address space";
    constexpr std::uint64_t kLength = 48ull << 20;
    RawReplyServer server({{"/large",
                            {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n",
                             [](std::uint64_t n) { return n < 48 ? std::string(1 << 20, 'x') : std::string(); }}},
                           {"/small", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall", nullptr}}});
    auto child = knot_test::ChildProcess::start("URLConnectionProcess.DISABLED_LoadsInASmallAddressSpace",
                                                // One arena for every thread: a thread's own arena reserves its
                                                // address space up front, where the bound would not reach.
                                                {"KNOT_LARGE_REPLY_URL=" + server.url("/large"),
                                                 "KNOT_SMALL_REPLY_URL=" + server.url("/small"), "MALLOC_ARENA_MAX=1"});
    ASSERT_TRUE(child.started());
    std::vector<std::string> lines;  // the child's own, among the test framework's
    while (auto line = child.readLine())
        if (line->rfind("delegate ", 0) == 0 || line->rfind("collected ", 0) == 0 || *line == "done")
            lines.push_back(*line);
    EXPECT_EQ(child.wait(), 0) << "the child ends by itself, with success";
    EXPECT_EQ(lines,
              (std::vector<std::string>{"delegate NSPOSIXErrorDomain 12", "collected NSPOSIXErrorDomain 12", "done"}));
}

}  // namespace url_connection_test_cpp
