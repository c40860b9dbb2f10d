// A server that answers with a 401 asking for a password and then sends its
// body without end reaches every client of the URL-loading engine the same
// way: the engine passes on a bounded part of such a body and fails the load
// with kURLErrorDataLengthExceedsMaximum (which the HTTP client reports as the
// 401 it does not accept), whatever the client's own bound on a reply, or its
// lack of one. The server gets out a small part of what it would send;
// without the bound, each client took the whole of it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "EndlessReplyServer.h"
#include "analytics/PAIURLConnection.h"
#include "netkit/NKHTTPClient.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/URLConnection.h"
#include "social/network/KTURLConnection.h"
#include "support/TestSupport.h"
#include "taskkit/TKExecutor.h"
#include "taskkit/TKWebViewAppLinkResolver.h"

namespace challenge_reply_bound_test_cpp {

using namespace platform;

namespace {

// What a client ended with: the engine's error, or what it kept of the body.
struct Outcome {
    Ref<Object> client;  // kept while it loads
    bool done = false;
    std::optional<Error> error;
    std::size_t kept = 0;
};

// Starts a load of the server's `path` in one client; it reports to `out`
// on the main thread.
using Client = std::function<void(const knot_test::EndlessReplyServer& server, const std::string& path, Outcome& out)>;

void throughHTTPClient(const knot_test::EndlessReplyServer& server, const std::string& path, Outcome& out) {
    Ref<NKHTTPClient> client(NKHTTPClient::clientWithBaseURL(server.url("/")));
    out.client = client;
    client->getPath(
        path.substr(1), std::nullopt,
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

void throughAnalyticsClient(const knot_test::EndlessReplyServer& server, const std::string& path, Outcome& out) {
    out.client = PAIURLConnection::connection(URLRequest::requestWithURL(server.url(path)), DispatchQueue::main(),
                                              [&out](URLResponse*, const Data& data, const std::optional<Error>& e) {
                                                  out.done = true;
                                                  out.error = e;
                                                  out.kept = data.size();
                                              });
}

void throughSocialConnection(const knot_test::EndlessReplyServer& server, const std::string& path, Outcome& out) {
    Ref<URLRequest> request(URLRequest::requestWithURL(server.url(path)));
    Ref<KTURLConnection> connection = make<KTURLConnection>([&](KTURLConnection& c) {
        return c.initWithRequest(
            request, false,
            [&out](KTURLConnection*, const std::optional<Error>& e, URLResponse*, const std::optional<Data>& data) {
                out.done = true;
                out.error = e;
                out.kept = data ? data->size() : 0;
            });
    });
    ASSERT_TRUE(connection);
    out.client = connection;
}

void throughAppLinkResolver(const knot_test::EndlessReplyServer& server, const std::string& path, Outcome& out) {
    TKTask* task = TKWebViewAppLinkResolver::sharedInstance()->followRedirects(*URL::parse(server.url(path)));
    task->continueWithExecutor(TKExecutor::mainThreadExecutor(), [&out](TKTask* t) -> Ref<Object> {
        out.done = true;
        if (auto e = t->error()) out.error = *e;
        if (auto* page = dynamic_cast<const TKWebViewAppLinkResolver::Page*>(t->result().get()))
            out.kept = page->data().size();
        return {};
    });
}

}  // namespace

struct ClientCase {
    const char* name;
    Client start;
    // The error the client ends with: the engine's, or its own for a 401.
    const char* domain;
    std::int64_t code;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ChallengeReplyBoundTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ChallengeReplyBoundTest, AnEndlessBodyOfA401StopsAtTheEnginesBound) {
    knot_test::EndlessReplyServer server;
    Outcome out;
    GetParam().start(server, "/challenge", out);
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return out.done; }, knot_test::kEventWait));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain(), GetParam().domain);
    EXPECT_EQ(out.error->code(), GetParam().code);
    EXPECT_LE(out.kept, URLConnection::kMaximumChallengeReplyLength);
    server.stop();
    EXPECT_LT(server.bytesSent(), server.limit() / 8);
}

INSTANTIATE_TEST_SUITE_P(
    EveryClient, ChallengeReplyBoundTest,
    // The HTTP client names a status it does not accept before
    // the transfer's failure.
    ::testing::Values(
        ClientCase{"HTTPClient", throughHTTPClient, kNKNetworkingErrorDomain, kURLErrorBadServerResponse},
        ClientCase{"AnalyticsClient", throughAnalyticsClient, kURLErrorDomain, kURLErrorDataLengthExceedsMaximum},
        ClientCase{"SocialConnection", throughSocialConnection, kURLErrorDomain, kURLErrorDataLengthExceedsMaximum},
        ClientCase{"AppLinkResolver", throughAppLinkResolver, kURLErrorDomain, kURLErrorDataLengthExceedsMaximum}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

}  // namespace challenge_reply_bound_test_cpp
