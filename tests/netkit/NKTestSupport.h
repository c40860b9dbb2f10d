// Helpers of the HTTP client's suites: making operations and waiting for
// them on the main run loop, with every wait bounded.
#pragma once

#include <gtest/gtest.h>

#include "LoopbackServer.h"
#include "netkit/NKHTTPRequestOperation.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "support/TestSupport.h"

namespace nk_test {

inline platform::Ref<platform::URLRequest> request(const std::string& url, const std::string& method = "GET") {
    platform::Ref<platform::URLRequest> r(platform::URLRequest::requestWithURL(url));
    r->setHTTPMethod(method);
    return r;
}

template <class T = NKHTTPRequestOperation>
platform::Ref<T> operation(platform::URLRequest* r) {
    return platform::make<T>([&](T& o) { return o.initWithRequest(r); });
}

// Turns the main run loop until `done` holds (bounded by the tests' one generous wait).
template <class Done>
bool runUntil(Done&& done, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::current()->runUntil(std::forward<Done>(done), seconds);
}

// What an operation's success or failure block received.
struct Outcome {
    int successes = 0;
    int failures = 0;
    bool onMainThread = true;
    platform::Data body;
    std::optional<platform::Error> error;
    bool done() const { return successes + failures > 0; }
};

inline void observe(NKHTTPRequestOperation* op, Outcome& out) {
    op->setCompletionBlockWithSuccess(
        [&out](NKHTTPRequestOperation*, const platform::Data& body) {
            ++out.successes;
            out.onMainThread = out.onMainThread && platform::Thread::isMainThread();
            out.body = body;
        },
        [&out](NKHTTPRequestOperation*, const platform::Error& e) {
            ++out.failures;
            out.onMainThread = out.onMainThread && platform::Thread::isMainThread();
            out.error = e;
        });
}

}  // namespace nk_test
