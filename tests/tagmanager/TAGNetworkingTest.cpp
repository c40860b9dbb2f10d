/*
 * These tests run TAGNetworking against HTTP servers on the loopback interface, and its
 * reachability object against flags given by hand or read from the system. Each sending test hands
 * sendURL the completion of an Outcome, while a Heard, where one is used, records what reached the
 * server's handlers. Completions run on the tag thread and handlers on the server's side, so what
 * they share with the test is atomic, locked, or read only after the awaited completion has
 * arrived. waitMain keeps the main run loop turning during a wait; knot_test::waitUntil serves
 * where only the server has to hear something.
 */
#include "tagmanager/hits/TAGNetworking.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Device.h"
#include "support/TestSupport.h"
#include "tagmanager/hits/TAGDispatchUtil.h"

namespace tag_networking_test_cpp {

using platform::Ref;

namespace {

// What a loopback server heard: paths and User-Agents, in order.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> agents;
    std::vector<std::string> methods;
    // One lock covers all three vectors, so the same index in each belongs to the same request.
    void add(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex);
        paths.push_back(req.path);
        agents.push_back(req.get_header_value("User-Agent"));
        methods.push_back(req.method);
    }
    // Takes the lock because tests poll it while a handler may still be adding.
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return paths.size();
    }
};

// Keeps what a completion saw. The completion captures this object by address, so an Outcome has
// to outlive the operation it was handed to; the tests see to that by waiting for calls before
// leaving the scope.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> onTagThread{false};
    std::atomic<int> status{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> failed{false};
    std::string finalURL;

    TAGNetOperation::Completion completion() {
        return [this](TAGNetOperation* op) {
            onTagThread = TAGDispatchUtil::isTagThread();
            // 0 stands for no response at all, which is what the cancelled request is expected to
            // show.
            status = op->response() ? op->response()->statusCode() : 0;
            cancelled = op->isCancelled();
            failed = op->error().has_value();
            if (op->response()) finalURL = op->response()->url();
            // Counted last: tests wait on calls, and finalURL is a plain string, so a thread that
            // reads the new count also sees everything stored before it.
            ++calls;
        };
    }
};

// With a null api the network watches the system's own state, which the last test relies on; a
// test that passes an api must keep it alive as long as the network.
Ref<TAGNetworking> newNetwork(const PAIReachabilityApi* api = nullptr) {
    return platform::make<TAGNetworking>([&](TAGNetworking& n) { return n.initWithReachabilityApi(api); });
}

// Turns the main run loop instead of sleeping, so that blocks posted to the main thread, such as
// reachability reports, can run during the wait. False means that kEventWait ran out first.
bool waitMain(const std::function<bool()>& done) {
    return platform::RunLoop::main()->runUntil(done, knot_test::kEventWait);
}

}  // namespace

TEST(TAGNetworkingTest, TheUserAgentNamesTheTagManagerAndTheDevice) {
    platform::Device* device = platform::Device::current();
    std::string prefix = "PulseTagManager/3.06 (" + device->model() + "; U; CPU " + device->systemName() + " " +
                         device->systemVersion() + " like Mac OS X; ";
    struct Case {
        std::vector<std::string> languages;
        std::string language;
    };
    // The first preferred language is used, in lower case, and an empty list falls back to "en":
    // {"de-CH", "fr"} must give "...; de-ch-". What follows that hyphen is left open, except that
    // the string ends with a parenthesis.
    for (const Case& c : {Case{{"de-CH", "fr"}, "de-ch"}, Case{{"EN"}, "en"}, Case{{}, "en"}}) {
        platform::Locale::setPreferredLanguages(c.languages);
        std::string agent = TAGDispatchUtil::userAgentString();
        EXPECT_EQ(agent.rfind(prefix + c.language + "-", 0), 0u) << agent;
        EXPECT_EQ(agent.back(), ')');
    }
    // The preferred languages are shared by the whole process and feed every later User-Agent, so
    // they are put back.
    platform::Locale::resetPreferredLanguages();
}

TEST(TAGNetworkingTest, RequestsAreUncachedGetsWithTheUserAgent) {
    auto network = newNetwork();
    // The request is only built, never sent, so nothing has to listen on port 1.
    auto request = network->requestWithURL("http://127.0.0.1:1/p?a=1");
    EXPECT_EQ(request->httpMethod(), "GET");
    EXPECT_EQ(request->cachePolicy(), platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
    EXPECT_EQ(request->valueForHTTPHeaderField("User-Agent"), TAGDispatchUtil::userAgentString());
    EXPECT_EQ(network->maxConcurrentOperationCount(), 1);
    // Expected at once, before the main loop has had a turn to deliver any report.
    EXPECT_TRUE(network->isReachable());
}

TEST(TAGNetworkingTest, ARedirectIsFollowedToTheFinalReply) {
    knot_test::LoopbackServer server;
    Heard heard;
    server.http().Get("/moved", [&](const httplib::Request& req, httplib::Response& res) {
        heard.add(req);
        res.status = 301;
        // The location is relative, so it has to be resolved against the server's address;
        // finalURL is compared with the absolute form below.
        res.set_header("Location", "/here");
    });
    server.http().Get("/here", [&](const httplib::Request& req, httplib::Response& res) {
        heard.add(req);
        res.set_content("GIF89a", "image/gif");
    });
    server.start();
    auto network = newNetwork();
    Outcome outcome;
    network->sendURL(server.url("/moved"), outcome.completion());
    ASSERT_TRUE(waitMain([&] { return outcome.calls.load() == 1; }));
    EXPECT_TRUE(outcome.onTagThread);
    // The 301 never reaches the completion: it is called once, with the last reply.
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.finalURL, server.url("/here"));
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(heard.paths, (std::vector<std::string>{"/moved", "/here"}));
    for (const auto& agent : heard.agents) EXPECT_EQ(agent, TAGDispatchUtil::userAgentString());
    for (const auto& method : heard.methods) EXPECT_EQ(method, "GET");
    server.stop();
}

TEST(TAGNetworkingTest, RequestsGoOneAtATime) {
    // Declared before the server, the record and the gate are destroyed after it, so its handlers
    // can refer to them to the end.
    Heard heard;
    knot_test::Gate gate;
    knot_test::LoopbackServer server;
    server.http().Get(R"(/p(\d))", [&](const httplib::Request& req, httplib::Response& res) {
        heard.add(req);
        // Only /p1 is held. Had /p2 been sent early, it would be recorded while the gate is still
        // closed.
        if (req.path == "/p1") gate.wait();
        res.status = 204;
    });
    server.start();
    auto network = newNetwork();
    Outcome first, second;
    network->sendURL(server.url("/p1"), first.completion());
    network->sendURL(server.url("/p2"), second.completion());
    ASSERT_TRUE(knot_test::waitUntil([&] { return heard.count() == 1; }));
    // The second waits for the first: still nothing after the first arrived
    // and its reply is held.
    EXPECT_EQ(network->operationCount(), 2u);
    EXPECT_EQ(heard.count(), 1u);
    gate.open();
    // Waiting for the second is enough: with one operation at a time, it cannot start until the
    // first is done.
    ASSERT_TRUE(waitMain([&] { return second.calls.load() == 1; }));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(second.status, 204);
    EXPECT_EQ(heard.paths, (std::vector<std::string>{"/p1", "/p2"}));
    server.stop();
}

TEST(TAGNetworkingTest, CancellingARunningRequestCompletesItOnceWithoutAResponse) {
    Heard heard;
    knot_test::Gate gate;
    knot_test::LoopbackServer server;
    server.http().Get("/slow", [&](const httplib::Request& req, httplib::Response& res) {
        heard.add(req);
        gate.wait();
        res.status = 200;
    });
    server.start();
    auto network = newNetwork();
    Outcome outcome;
    auto operation = network->sendURL(server.url("/slow"), outcome.completion());
    // The cancel must hit a request already on its way, not one still queued, so the test first
    // waits until the server has it.
    ASSERT_TRUE(knot_test::waitUntil([&] { return heard.count() == 1; }));
    operation->cancel();
    // The gate is still closed here, so it is the cancel that completes the operation and not a
    // reply.
    ASSERT_TRUE(waitMain([&] { return outcome.calls.load() == 1; }));
    gate.open();
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    ASSERT_TRUE(network->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    // Nothing more arrives for it.
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
    // The empty block was waited for on the tag thread, where completions run, so a second call
    // queued ahead of it would have been counted.
    EXPECT_EQ(outcome.calls, 1);
    server.stop();
}

TEST(TAGNetworkingTest, ReachabilityFlagsToStatus) {
    struct Case {
        std::uint32_t flags;
        std::int32_t status;
    };
    const std::uint32_t R = kPAIReachabilityFlagReachable, C = kPAIReachabilityFlagConnectionRequired,
                        T = kPAIReachabilityFlagConnectionOnTraffic, D = kPAIReachabilityFlagConnectionOnDemand,
                        I = kPAIReachabilityFlagInterventionRequired, W = kPAIReachabilityFlagIsWWAN;
    for (Case c : {Case{0, 1}, Case{W, 1}, Case{R, 2}, Case{R | W, 3}, Case{R | C, 1}, Case{R | C | T, 2},
                   Case{R | C | D | W, 3}, Case{R | C | T | I, 1}, Case{R | I, 2}})
        EXPECT_EQ(TAGNetReachability::statusForFlags(c.flags), c.status) << std::hex << c.flags;
}

TEST(TAGNetworkingTest, AStatusChangeIsReportedOnceAndSetsIsReachable) {
    // Flags the test delivers itself, on the main thread.
    auto callback = std::make_shared<PAIReachabilityApi::Callback>();
    PAIReachabilityApi api;
    // The other functions ignore the handle, so any non-null pointer will do.
    api.create = [](const std::string&) { return std::make_shared<int>(0); };
    api.setCallback = [callback](const PAIReachabilityApi::Handle&, PAIReachabilityApi::Callback c) {
        *callback = std::move(c);
        return true;
    };
    api.schedule = [](const PAIReachabilityApi::Handle&) { return true; };
    // Clearing the stored callback keeps it from being called once the watch has ended.
    api.unschedule = [callback](const PAIReachabilityApi::Handle&) { *callback = nullptr; };
    api.release = [](const PAIReachabilityApi::Handle&) {};
    auto network = newNetwork(&api);
    std::vector<bool> seen;
    network->setReachableObserver([&](bool reachable) { seen.push_back(reachable); });
    std::vector<std::int32_t> statuses;
    // Building the network has already started the watch, so the callback is in place, and start()
    // at the end returns false.
    ASSERT_TRUE(*callback);
    (*callback)(kPAIReachabilityFlagReachable | kPAIReachabilityFlagIsWWAN);
    EXPECT_EQ(network->reachability()->reachabilityStatus(), 3);
    (*callback)(kPAIReachabilityFlagReachable | kPAIReachabilityFlagIsWWAN);  // the same: no report
    (*callback)(kPAIReachabilityFlagReachable | kPAIReachabilityFlagConnectionRequired);
    EXPECT_FALSE(network->isReachable());
    (*callback)(kPAIReachabilityFlagReachable);
    EXPECT_TRUE(network->isReachable());
    // The four deliveries give the statuses 3, 3, 1 and 2; the repeated 3 is silent, which leaves
    // three reports.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(network->reachability()->start());  // already started
}

// A request that gets no reply says nothing about the network (the
// collector alone may be down): reachability stays as the system has it.
TEST(TAGNetworkingTest, ARequestWithoutAReplyLeavesReachabilityToTheSystem) {
    // A port where nothing listens.
    int port = 0;
    {
        // Starting a server and stopping it again yields a port number that nobody answers on.
        knot_test::LoopbackServer probe;
        probe.start();
        port = probe.port();
        probe.stop();
    }
    auto network = newNetwork();
    const std::int32_t systemStatus = TAGNetReachability::statusForFlags(TAGNetReachability::systemFlags());
    // The first system report has to land before the observer is set, or it would turn up in seen
    // and look like an effect of the failed requests.
    ASSERT_TRUE(waitMain([&] { return network->reachability()->reachabilityStatus() == systemStatus; }));
    std::vector<bool> seen;
    network->setReachableObserver([&](bool reachable) { seen.push_back(reachable); });
    for (int i = 0; i < 3; ++i) {
        Outcome refused;
        network->sendURL("http://127.0.0.1:" + std::to_string(port) + "/p", refused.completion());
        ASSERT_TRUE(waitMain([&] { return refused.calls > 0; }));
        EXPECT_TRUE(refused.failed);
    }
    // Anything the failures posted, on the tag thread and then the main one.
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
    // Comes after the tag thread has been drained, since work there may post to the main thread;
    // the other way round such a post would be missed.
    platform::RunLoop::main()->runOnce(0);
    EXPECT_EQ(network->reachability()->reachabilityStatus(), systemStatus);
    EXPECT_TRUE(seen.empty());
}

// The system's state: an interface leads beyond this machine when it is up
// and running, not the loopback, with an IPv4 or IPv6 address.
TEST(TAGNetworkingTest, ExternalInterfacesMakeTheNetworkReachable) {
    struct Case {
        unsigned int flags;
        int family;
        bool external;
    };
    const unsigned int up = IFF_UP, running = IFF_RUNNING, loopback = IFF_LOOPBACK;
    // Each false case breaks one condition: the loopback flag, IFF_RUNNING missing, IFF_UP
    // missing, and a link-layer address (AF_PACKET) instead of an IP one.
    for (Case c : {Case{up | running, AF_INET, true}, Case{up | running, AF_INET6, true},
                   Case{up | running | loopback, AF_INET, false}, Case{up, AF_INET, false},
                   Case{running, AF_INET6, false}, Case{up | running, AF_PACKET, false}})
        EXPECT_EQ(TAGNetReachability::isExternalInterface(c.flags, c.family), c.external)
            << std::hex << c.flags << " " << c.family;
    // The default watcher reports the system's state as it reads now.
    auto network = newNetwork();
    const std::int32_t systemStatus = TAGNetReachability::statusForFlags(TAGNetReachability::systemFlags());
    EXPECT_TRUE(waitMain([&] { return network->reachability()->reachabilityStatus() == systemStatus; }));
    EXPECT_EQ(network->isReachable(), systemStatus != kPAINotReachable);
}

}  // namespace tag_networking_test_cpp
