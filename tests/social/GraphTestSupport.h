// A social test with the graph server running on 127.0.0.1 and the client
// pointed at it, and a way to wait (bounded) for request handlers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "GraphServer.h"
#include "SocialTestSupport.h"
#include "platform/foundation/RunLoop.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"  // completes KTSession for make<KTSession>
#include "support/TestSupport.h"

namespace social_test {

// What one handler call brought.
struct Outcome {
    int calls = 0;
    KTGraphValue result;
    std::optional<platform::Error> error;
    platform::Ref<KTRequestConnection> connection;

    KTRequestHandler handler() {
        return [this](KTRequestConnection* c, const KTGraphValue& r, const std::optional<platform::Error>& e) {
            ++calls;
            connection = c;
            result = r;
            error = e;
        };
    }
    std::int64_t code() const { return error ? error->code() : 0; }
    std::int64_t status() const { return error ? error->detail(KTErrorHTTPStatusCodeKey).integerValue(-1) : -1; }
    // The result's value at `key` as plain JSON.
    platform::Value at(const std::string& key) const {
        return result.graphObject() ? result.graphObject()->objectForKey(key).jsonValue() : platform::Value();
    }
};

class GraphTest : public SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        graph.start();
        KTSettings::setNetworkScheme("https");
        KTSettings::setNetworkHost(graph.host());
        for (auto sub : {KTNetworkSubdomain::Graph, KTNetworkSubdomain::GraphVideo, KTNetworkSubdomain::MobileSite})
            KTSettings::setNetworkSubdomainPrefix(sub, "");
    }
    void TearDown() override {
        KTSession::resetActiveSession();
        KTAppEvents::resetSingleton();
        gate.open();
        graph.stop();
        SocialTest::TearDown();
    }

    // Runs the main loop until every outcome was called (bounded).
    static bool waitFor(const std::vector<const Outcome*>& outcomes, double seconds = knot_test::kEventWait) {
        return platform::RunLoop::main()->runUntil(
            [&] {
                for (const Outcome* o : outcomes)
                    if (o->calls == 0) return false;
                return true;
            },
            seconds);
    }
    static bool waitFor(const Outcome& outcome, double seconds = knot_test::kEventWait) {
        return waitFor({&outcome}, seconds);
    }

    static platform::Ref<KTRequestConnection> connection() {
        return platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    }
    static platform::Ref<KTRequest> request(const std::optional<std::string>& path, KTRequestParameters parameters = {},
                                            const std::optional<std::string>& method = std::nullopt,
                                            KTSession* session = nullptr) {
        return platform::make<KTRequest>(
            [&](KTRequest& r) { return r.initWithSession(session, path, parameters, method); });
    }

    // An open session holding `token`, made through allowed moves. A web
    // view token refreshed now wants neither an extension nor a permissions
    // refresh, so no silent request joins the connection.
    static platform::Ref<KTSession> openSession(const std::string& token, const std::string& appID = "4242",
                                                KTSessionLoginType type = KTSessionLoginTypeWebView,
                                                double refreshedAgo = 0) {
        const platform::Date now = KTUtility::now();
        const platform::Date refreshed(now.timeIntervalSince1970() - refreshedAgo);
        platform::Ref<KTAccessTokenData> data(KTAccessTokenData::createTokenFromString(
            token, std::vector<std::string>{"email"}, platform::Date(now.timeIntervalSince1970() + 3600), type,
            refreshed, refreshed));
        auto session = platform::make<KTSession>([&](KTSession& s) {
            return s.initWithAppID(appID, std::nullopt, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
        EXPECT_TRUE(session->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
        EXPECT_TRUE(session->transitionToState(KTSessionStateOpen, data, false));
        session->setAttemptedPermissionsRefreshDate(now);
        return session;
    }

    knot_test::GraphServer graph;
    // Holds a reply back until the test opens it (opened at the end anyway).
    knot_test::Gate gate;
};

}  // namespace social_test
