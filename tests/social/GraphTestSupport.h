// A social test with the graph server running on 127.0.0.1 and the client
// pointed at it, and a way to wait (bounded) for request handlers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "GraphServer.h"
#include "SocialTestSupport.h"
#include "platform/foundation/RunLoop.h"
#include "social/network/KTRequestConnection.h"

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
        graph.stop();
        SocialTest::TearDown();
    }

    // Runs the main loop until every outcome was called (bounded).
    static bool waitFor(const std::vector<const Outcome*>& outcomes, double seconds = 10) {
        return platform::RunLoop::main()->runUntil(
            [&] {
                for (const Outcome* o : outcomes)
                    if (o->calls == 0) return false;
                return true;
            },
            seconds);
    }
    static bool waitFor(const Outcome& outcome, double seconds = 10) { return waitFor({&outcome}, seconds); }

    static platform::Ref<KTRequestConnection> connection() {
        return platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    }
    static platform::Ref<KTRequest> request(const std::optional<std::string>& path, KTRequestParameters parameters = {},
                                            const std::optional<std::string>& method = std::nullopt,
                                            KTSession* session = nullptr) {
        return platform::make<KTRequest>(
            [&](KTRequest& r) { return r.initWithSession(session, path, parameters, method); });
    }

    knot_test::GraphServer graph;
};

}  // namespace social_test
