// Every client of the URL-loading engine against a server whose reply goes on
// for as long as it is read: an endless 200, an endless 401 that asks for a
// password, one that asks for none, and an endless 407 that asks for a
// proxy's. Each ends, and keeps
// and reads no more than its own bound (the engine's default for a client
// that sets none, at most the engine's error-page bound for a 401 or 407):
// the server gets out a small part of what it would send. Without the
// bounds, a client that set none (the tag manager's hits among them) took
// the whole of it, and every client the whole of a 407.
//
// And every client against replies whose bytes are not body: a trailer, chunk
// framing, a head or a line of it without end, a reply framed both by a
// length and by chunks, a trailer line that reads as a status line. Each
// ends at the engine's bounds on them, with the process grown by little.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "EndlessReplyServer.h"
#include "RawReplyServer.h"
#include "analytics/PAIURLConnection.h"
#include "netkit/NKHTTPClient.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/URLConnection.h"
#include "platform/widgets/WebView.h"
#include "social/network/KTURLConnection.h"
#include "support/TestSupport.h"
#include "tagmanager/container/TAGResourceLoader.h"
#include "tagmanager/hits/TAGNetworking.h"
#include "taskkit/TKExecutor.h"
#include "taskkit/TKWebViewAppLinkResolver.h"

namespace reply_bound_test_cpp {

using namespace platform;

namespace {

// Reading 64 MiB (the HTTP client's and the send calls' bound) takes a minute
// and more under a sanitizer on a busy machine.
constexpr double kReadingTime = 3 * knot_test::kEventWait;
// What the sockets between the server and a client hold beyond what the
// client read: the kernel's buffers on both sides.
constexpr std::uint64_t kInTheSockets = 32ull << 20;

// What a client ended with, reported on the main thread.
struct Outcome {
    Ref<Object> client;            // kept while it loads
    std::shared_ptr<void> helper;  // a delegate that is no object, kept as long
    bool done = false;
    std::optional<Error> error;
    std::size_t kept = 0;  // what the client holds of the body at the end
    int status = 0;        // the reply's, where the client keeps it
};

Ref<URLRequest> requestFor(const std::string& url) {
    Ref<URLRequest> request(URLRequest::requestWithURL(url));
    request->setTimeoutInterval(kReadingTime);
    return request;
}

// Starts a load of the server's `path` in one client.
using Client = std::function<void(const std::string& url, Outcome& out)>;

void throughHTTPClient(const std::string& url, Outcome& out) {
    Ref<NKHTTPClient> client(NKHTTPClient::clientWithBaseURL(url.substr(0, url.rfind('/') + 1)));
    out.client = client;
    client->getPath(
        url.substr(url.rfind('/') + 1), std::nullopt,
        [&out](NKHTTPRequestOperation* op, const NKResponseObject&) {
            out.done = true;
            out.kept = op->responseData().size();
        },
        [&out](NKHTTPRequestOperation* op, const Error& e) {
            out.done = true;
            out.error = e;
            out.kept = op ? op->responseData().size() : 0;
        });
}

void throughAnalyticsClient(const std::string& url, Outcome& out) {
    out.client = PAIURLConnection::connection(requestFor(url), DispatchQueue::main(),
                                              [&out](URLResponse*, const Data& data, const std::optional<Error>& e) {
                                                  out.done = true;
                                                  out.error = e;
                                                  out.kept = data.size();
                                              });
}

void throughSocialConnection(const std::string& url, Outcome& out) {
    Ref<KTURLConnection> connection = make<KTURLConnection>([&](KTURLConnection& c) {
        return c.initWithRequest(
            requestFor(url), false,
            [&out](KTURLConnection*, const std::optional<Error>& e, URLResponse*, const std::optional<Data>& data) {
                out.done = true;
                out.error = e;
                out.kept = data ? data->size() : 0;
            });
    });
    ASSERT_TRUE(connection);
    out.client = connection;
}

void throughAppLinkResolver(const std::string& url, Outcome& out) {
    TKTask* task = TKWebViewAppLinkResolver::sharedInstance()->followRedirects(*URL::parse(url));
    task->continueWithExecutor(TKExecutor::mainThreadExecutor(), [&out](TKTask* t) -> Ref<Object> {
        out.done = true;
        if (auto e = t->error()) out.error = *e;
        if (auto* page = dynamic_cast<const TKWebViewAppLinkResolver::Page*>(t->result().get()))
            out.kept = page->data().size();
        return {};
    });
}

struct PageWatcher final : WebViewDelegate {
    Outcome* out = nullptr;
    void webViewDidFinishLoad(WebView* view) override {
        out->done = true;
        out->kept = view->document() ? 1 : 0;  // a page shown; the view keeps no bytes of it
    }
    void webViewDidFailLoadWithError(WebView* view, const Error& e) override {
        out->done = true;
        out->error = e;
        out->kept = view->document() ? 1 : 0;
    }
};

void throughWebView(const std::string& url, Outcome& out) {
    Ref<WebView> web = make<WebView>([](WebView& v) { return v.initWithFrame({{0, 0}, {320, 400}}); });
    auto watcher = std::make_shared<PageWatcher>();
    watcher->out = &out;
    web->setWebDelegate(watcher.get());
    out.client = web;
    out.helper = watcher;
    web->loadRequest(requestFor(url));
}

void throughTagManagerHits(const std::string& url, Outcome& out) {
    Ref<TAGNetworking> network =
        make<TAGNetworking>([](TAGNetworking& n) { return n.initWithReachabilityApi(nullptr); });
    out.client = network;
    // The completion runs on the tag thread.
    network->sendURL(url, [&out](TAGNetOperation* op) {
        std::optional<Error> error = op->error();
        const int status = op->response() ? op->response()->statusCode() : 0;  // what the dispatcher goes by
        DispatchQueue::main()->async([&out, error, status] {
            out.done = true;
            out.error = error;
            out.status = status;
        });
    });
}

class ContainerWatcher : public TAGNetworkLoadCallbackBase {
public:
    Outcome* out = nullptr;
    void startLoad() override {}
    void onSuccess(const tagmanager::TAGPSupplementedResource& reply) override {
        out->done = true;
        out->kept = reply.ByteSizeLong();
    }
    void onFailure(std::int64_t code) override {
        out->done = true;
        out->error = Error("TAGLoadFailure", code, "");
    }
};

void throughTagManagerContainers(const std::string& url, Outcome& out) {
    Ref<TAGResourceLoader> loader(TAGResourceLoader::loaderWithContainerId("CTR-B"));
    auto watcher = make<ContainerWatcher>();
    watcher->out = &out;
    const std::size_t slash = url.rfind('/');
    loader->setCtfeServerAddress(url.substr(0, slash));
    loader->setCtfeUrlPathAndQuery(url.substr(slash) + "?id=CTR-B");
    loader->setCallback(watcher);
    out.client = loader;
    loader->loadResourceAsync();
}

void throughSendCalls(const std::string& url, Outcome& out) {
    URLConnection::sendAsynchronousRequest(requestFor(url), DispatchQueue::main(),
                                           [&out](URLResponse*, const Data& body, const std::optional<Error>& e) {
                                               out.done = true;
                                               out.error = e;
                                               out.kept = body.size();
                                           });
}

// A client that sets no bound of its own and keeps every byte it is given,
// as a client written later might.
class KeepingEverything : public Object, public URLConnectionDelegate {
public:
    Outcome* out = nullptr;
    Data body;
    void connectionDidReceiveResponse(URLConnection*, URLResponse* response) override {
        out->status = response->statusCode();
    }
    void connectionDidReceiveData(URLConnection*, const std::uint8_t* bytes, std::size_t length) override {
        body.insert(body.end(), bytes, bytes + length);
    }
    void connectionDidFinishLoading(URLConnection*) override { end(std::nullopt); }
    void connectionDidFailWithError(URLConnection*, const Error& e) override { end(e); }

private:
    void end(std::optional<Error> e) {
        out->done = true;
        out->error = std::move(e);
        out->kept = body.size();
    }
};

void throughAPlainDelegate(const std::string& url, Outcome& out) {
    Ref<KeepingEverything> delegate = make<KeepingEverything>();
    delegate->out = &out;
    out.client = URLConnection::connectionWithRequest(requestFor(url), delegate);
    ASSERT_TRUE(out.client);
}

}  // namespace

struct ClientCase {
    const char* name;
    Client start;
    // The most of a reply the client keeps and reads: its own bound, or the
    // engine's default for one that sets none.
    std::size_t bound;
    // Whether any body is a success to it ("hello" is no container).
    bool takesAnyBody = true;
};

struct ReplyCase {
    const char* name;
    const char* path;
    int status;
    bool asksForPassword() const { return status == 401 || status == 407; }  // the engine's bound for error pages
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const ReplyCase& r, std::ostream* os) { *os << r.name; }

class ReplyBoundTest : public ::testing::TestWithParam<std::tuple<ClientCase, ReplyCase>> {};

TEST_P(ReplyBoundTest, AnEndlessReplyEndsWithinTheClientsBound) {
    const auto& [client, reply] = GetParam();
    const std::size_t bound =
        reply.asksForPassword() ? std::min(client.bound, URLConnection::kMaximumChallengeReplyLength) : client.bound;
    knot_test::EndlessReplyServer server;
    ASSERT_LT(bound + kInTheSockets, server.limit() / 2);
    Outcome out;
    client.start(server.url(reply.path), out);
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return out.done; }, kReadingTime));
    EXPECT_LE(out.kept, bound);
    if (out.status != 0) {
        EXPECT_EQ(out.status, reply.status);
    }
    server.stop();
    EXPECT_LT(server.bytesSent(), bound + kInTheSockets);
}

const auto kEveryClient = ::testing::Values(
    ClientCase{"HTTPClient", throughHTTPClient, NKURLConnectionOperation::kDefaultMaximumInMemoryResponseLength},
    ClientCase{"AnalyticsClient", throughAnalyticsClient, PAIURLConnection::kMaximumReplyLength},
    ClientCase{"SocialConnection", throughSocialConnection, KTURLConnection::kMaximumReplySize},
    ClientCase{"AppLinkResolver", throughAppLinkResolver, TKWebViewAppLinkResolver::kMaximumPageBytes},
    ClientCase{"WebView", throughWebView, WebView::kMaximumPageLength},
    ClientCase{"TagManagerHits", throughTagManagerHits, TAGNetOperation::kMaximumReplyLength},
    ClientCase{"TagManagerContainers", throughTagManagerContainers, TAGResourceLoader::kMaxReplyBytes, false},
    ClientCase{"SendCalls", throughSendCalls, URLConnection::kMaximumCollectedReplyLength},
    ClientCase{"PlainDelegate", throughAPlainDelegate, URLConnection::kDefaultMaximumReplyLength});

INSTANTIATE_TEST_SUITE_P(
    EveryClientAndReply, ReplyBoundTest,
    ::testing::Combine(kEveryClient, ::testing::Values(ReplyCase{"Endless200", "/endless", 200},
                                                       ReplyCase{"Endless401", "/challenge", 401},
                                                       ReplyCase{"Endless401WithoutAChallenge", "/unauthorized", 401},
                                                       ReplyCase{"Endless407", "/proxy-challenge", 407})),
    [](const ::testing::TestParamInfo<std::tuple<ClientCase, ReplyCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

namespace {

// The process's resident memory in bytes: now, or at its peak since the last
// resetPeakMemory().
std::uint64_t memoryStatus(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
    return 0;
}
std::uint64_t residentMemory() { return memoryStatus("VmRSS:"); }
std::uint64_t peakMemory() { return memoryStatus("VmHWM:"); }
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How much the process may grow while a client reads a hostile reply: far
// above what the engine's bounds let through (64 KiB of head, the client's
// body bound, what a web view lays out), far below what a server fills
// when a count misses its bytes (the endless trailer grew a client by 1.3 to
// 2.7 GB in 30 s).
constexpr std::uint64_t kGrowth = 100ull << 20;

}  // namespace

struct HostileCase {
    const char* name;
    const char* path;  // on RawReplyServer::hostileReplies()
    bool succeeds;     // with the body "hello"; otherwise it fails
};

void PrintTo(const HostileCase& r, std::ostream* os) { *os << r.name; }

class HostileReplyTest : public ::testing::TestWithParam<std::tuple<ClientCase, HostileCase>> {};

TEST_P(HostileReplyTest, EveryByteOfTheReplyCountsAndTheProcessStaysSmall) {
    const auto& [client, reply] = GetParam();
    knot_test::RawReplyServer server(knot_test::RawReplyServer::hostileReplies());
    const std::uint64_t before = residentMemory();
    resetPeakMemory();
    Outcome out;
    client.start(server.url(reply.path), out);
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return out.done; }, kReadingTime));
    const std::uint64_t peak = peakMemory();
    EXPECT_LT(peak, before + kGrowth) << "grew from " << (before >> 20) << " MB to " << (peak >> 20) << " MB";
    if (!reply.succeeds) {
        EXPECT_TRUE(out.error) << "a reply past a bound, or framed two ways, fails";
    } else if (client.takesAnyBody) {
        EXPECT_FALSE(out.error) << out.error->description();
    }
    EXPECT_LE(out.kept, client.bound);
    server.stop();
    EXPECT_LT(server.bytesSent(), kInTheSockets);
}

INSTANTIATE_TEST_SUITE_P(
    EveryClientAndHostileReply, HostileReplyTest,
    ::testing::Combine(kEveryClient,
                       ::testing::Values(HostileCase{"EndlessTrailer", "/endless-trailer", false},
                                         HostileCase{"EndlessChunkExtension", "/endless-chunk-extension", false},
                                         HostileCase{"EndlessSmallChunks", "/endless-small-chunks", false},
                                         HostileCase{"EndlessHeaderLine", "/endless-header-line", false},
                                         HostileCase{"EndlessHead", "/endless-head", false},
                                         HostileCase{"EndlessInterimHeads", "/endless-interim", false},
                                         HostileCase{"BothFramings", "/both-framings", false},
                                         HostileCase{"StatusLineTrailer", "/status-line-trailer", true})),
    [](const ::testing::TestParamInfo<std::tuple<ClientCase, HostileCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace reply_bound_test_cpp
