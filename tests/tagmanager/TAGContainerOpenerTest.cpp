/*
 * Checks when the container opener hands over a container, and with which content, through a
 * notifier or a future. The bundled default greets with v1, a record saved on disk with v2 and the
 * endpoint's answer with v3, so a recorded greeting tells which source served it. Tests set the
 * order of events by hand: a held endpoint keeps its answer back until release, and runMainUntil
 * turns the main run loop until a condition holds. Where only the timeout should decide, the
 * manager is put in default-container mode before the opening call.
 */
#include "tagmanager/container/TAGContainerOpener.h"

#include <gtest/gtest.h>

#include <thread>

#include "TAGContainerTestSupport.h"
#include "TAGTestLog.h"

namespace tag_container_opener_test_cpp {

using platform::Ref;
using tag_test::containerText;
using tag_test::encodeText;
using tag_test::runMainUntil;
using tag_test::VirtualClock;

namespace {

// An hour in milliseconds, the unit of the virtual clock and of the time stamps in saved records.
// The opener's timeouts are in seconds.
constexpr double kHour = 3'600'000;

// Every container handed over, in order, with the greeting it served then.
class Notifier : public TAGContainerOpenerNotifier {
public:
    // The order list is borrowed and optional. Several notifiers may share one to show who was
    // served first, so it has to outlive them.
    explicit Notifier(std::string name = "n", std::vector<std::string>* order = nullptr)
        : _name(std::move(name)), _order(order) {}
    void containerAvailable(TAGContainer* container) override {
        served.push_back(Ref<TAGContainer>(container));
        greetings.push_back(container ? container->stringForKey("greeting") : "<none>");
        if (_order) _order->push_back(_name);
    }
    std::vector<Ref<TAGContainer>> served;
    std::vector<std::string> greetings;

private:
    std::string _name;
    std::vector<std::string>* _order;
};

class TAGContainerOpenerTest : public tag_test::ContainerEnvironment {
protected:
    void SetUp() override {
        ContainerEnvironment::SetUp();
        // With v1 bundled for each test, a greeting of v1 means that neither the disk nor the
        // network supplied the content.
        bundleFile(kId, encodeText("TAGPResource", containerText("v1")));
        _opened.push_back(kId);
    }
    // The opener receives the address of a parameter, which is valid only until this function
    // returns. The default of 60 seconds is long enough for the disk or the network to decide the
    // outcome first.
    void openWith(std::int32_t type, Ref<Notifier> notifier, double timeout = 60) {
        TAGContainerOpener::openContainerWithId(kId, _manager.get(), type, &timeout, notifier);
    }
    static constexpr const char* kId = "CTR-OPEN";
};

TEST_F(TAGContainerOpenerTest, PreferNonDefaultIsServedByTheSavedCopy) {
    VirtualClock clock;
    // Twenty hours is past the twelve-hour limit that PreferFresh applies, yet PreferNonDefault
    // accepts the copy. That age also makes the network load start without any move of the clock,
    // which the second half of the test relies on.
    saveRecord(kId, tag_test::recordBytes("v2", static_cast<long long>(clock.now() - 20 * kHour), "fp-2"));
    _endpoint.hold();
    auto notifier = platform::make<Notifier>();
    openWith(kTAGOpenTypePreferNonDefault, notifier);
    ASSERT_TRUE(runMainUntil([&] { return !notifier->served.empty(); }));
    EXPECT_EQ(notifier->greetings, std::vector<std::string>{"hello from v2"});
    // The network's answer later serves nobody again.
    _endpoint.reply(tag_test::replyBytes("v3", "fp-3"));
    // The reply is set before the release, so the request that was held back is answered with v3.
    _endpoint.release();
    ASSERT_TRUE(
        runMainUntil([&] { return _manager->getContainerById(kId)->stringForKey("greeting") == "hello from v3"; }));
    // Counted only after the container has changed to v3. Checked any earlier, it could not show
    // that the network's success leaves the notifier alone.
    EXPECT_EQ(notifier->served.size(), 1u);
}

TEST_F(TAGContainerOpenerTest, WithoutASavedCopyTheNetworkServes) {
    struct Case {
        const char* what;
        std::function<void()> answer;
        const char* greeting;
    } cases[] = {
        {"a success", [&] { _endpoint.reply(tag_test::replyBytes("v3", "fp-3")); }, "hello from v3"},
        {"a failure", [&] { _endpoint.status(500); }, "hello from v1"},
    };
    // Two answers times two open types make four rounds. A failed request ends the wait as well,
    // and the notifier then gets the bundled default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.answer();
        for (std::int32_t type : {kTAGOpenTypePreferNonDefault, kTAGOpenTypePreferFresh}) {
            auto notifier = platform::make<Notifier>();
            openWith(type, notifier);
            ASSERT_TRUE(runMainUntil([&] { return !notifier->served.empty(); }));
            EXPECT_EQ(notifier->greetings, std::vector<std::string>{c.greeting});
            // Each round must start with no open container and no saved copy. Without the close,
            // the next opener would be given the held container at once. Without the wait, a save
            // still in the queue could write the v3 record back after the removal, and the next
            // round would be served from disk.
            _manager->getContainerById(kId)->close();
            TAGResourceStorageImpl::waitForDiskQueue();
            std::filesystem::remove(savedPath(kId));
        }
    }
}

TEST_F(TAGContainerOpenerTest, PreferFreshWaitsForTheNetworkUnlessTheSavedCopyIsYoung) {
    VirtualClock clock;
    struct Case {
        double age;
        const char* greeting;  // what serves
    } cases[] = {
        {13 * kHour, "hello from v3"},  // too old: the network's answer
        {1 * kHour, "hello from v2"},   // young enough: the saved copy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        // An age becomes an absolute time stamp: 13 hours old means now minus 46,800,000 ms.
        saveRecord(kId, tag_test::recordBytes("v2", static_cast<long long>(clock.now() - c.age), "fp-2"));
        _endpoint.hold();
        auto notifier = platform::make<Notifier>();
        openWith(kTAGOpenTypePreferFresh, notifier);
        auto container = _manager->getContainerById(kId);
        // Waiting for the saved copy gives the next check its meaning. Before the disk load has
        // finished, an unserved notifier would say nothing about the copy's age.
        ASSERT_TRUE(runMainUntil([&] { return !container->isDefault(); }));  // the saved copy is in
        _endpoint.reply(tag_test::replyBytes("v3", "fp-3"));
        // Only the old copy needs the network. For the one-hour copy the endpoint stays held while
        // the notifier is served, so v2 can have come only from disk.
        if (c.age > 12 * kHour) {
            EXPECT_TRUE(notifier->served.empty());
            _endpoint.release();
        }
        ASSERT_TRUE(runMainUntil([&] { return !notifier->served.empty(); }));
        EXPECT_EQ(notifier->greetings, std::vector<std::string>{c.greeting});
        container->close();
    }
}

TEST_F(TAGContainerOpenerTest, TheTimeoutServesTheDefaultContainer) {
    // No refresh event ever comes in default-container mode.
    _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
    auto notifier = platform::make<Notifier>();
    openWith(kTAGOpenTypePreferFresh, notifier, 0.2);
    ASSERT_TRUE(runMainUntil([&] { return !notifier->served.empty(); }));
    EXPECT_EQ(notifier->greetings, std::vector<std::string>{"hello from v1"});
    EXPECT_TRUE(notifier->served[0]->isDefault());
}

TEST_F(TAGContainerOpenerTest, OpenersOfOneIdShareOneOpenAndEachIsServedOnce) {
    _endpoint.hold();
    std::vector<std::string> order;
    auto first = platform::make<Notifier>("first", &order);
    auto second = platform::make<Notifier>("second", &order);
    openWith(kTAGOpenTypePreferNonDefault, first);
    // Created between the two opening calls, so that the check below concerns the second one.
    tag_test::LogCollector log;
    openWith(kTAGOpenTypePreferFresh, second, 0.1);  // its own timeout plays no part
    EXPECT_FALSE(log->hasPrefix("error Container id:"));
    _endpoint.reply(tag_test::replyBytes("v3", "fp-3"));
    _endpoint.release();
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(first->served[0].get(), second->served[0].get());
    // Two openers, one request: the second joined the open already under way.
    EXPECT_EQ(_endpoint.count(), 1);

    // Later openers get the held container at once, fresh or not.
    auto late = platform::make<Notifier>("late", &order);
    openWith(kTAGOpenTypePreferFresh, late);
    // The run loop is not turned between the call and this check, so the notifier must have been
    // served inside the call itself.
    ASSERT_EQ(late->served.size(), 1u);
    EXPECT_EQ(late->served[0].get(), first->served[0].get());
    EXPECT_EQ(first->served.size(), 1u);
}

TEST_F(TAGContainerOpenerTest, ArgumentsAndTimeouts) {
    tag_test::LogCollector log;
    auto notifier = platform::make<Notifier>();
    TAGContainerOpener::openContainerWithId("", _manager.get(), 0, nullptr, notifier);
    TAGContainerOpener::openContainerWithId(kId, nullptr, 0, nullptr, notifier);
    TAGContainerOpener::openContainerWithId(kId, _manager.get(), 0, nullptr, nullptr);
    // The form without a notifier returns a future, and a refused argument gives an empty one.
    EXPECT_FALSE(TAGContainerOpener::openContainerWithId("", _manager.get(), 0, nullptr));
    EXPECT_FALSE(TAGContainerOpener::openContainerWithId(kId, nullptr, 0, nullptr));
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{"error containerId must be non-nil", "error tagManager must be non-nil",
                                        "error notifier must be non-nil", "error containerId must be non-nil",
                                        "error tagManager must be non-nil"}));
    // None of the refused calls may have opened a container on the way.
    EXPECT_FALSE(_manager->getContainerById(kId));

    EXPECT_EQ(TAGContainerOpener::defaultTimeout(), 2.0);
    _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
    const double excessive = 150;
    TAGContainerOpener::openContainerWithId(kId, _manager.get(), 0, &excessive, notifier);
    EXPECT_TRUE(log->has("warning Excessive timeout detected (150.000000). Timeout should be in seconds."));
    // The pending timer is the opener's, 150 s out.
    bool found = false;
    // Default-container mode starts no refresh that could set a timer of its own. The limit of 140
    // leaves ten seconds for a slow run and still tells 150 from the default timeout of 2.
    for (const auto& timer : platform::RunLoop::main()->timers())
        if (timer->fireDate() - platform::RunLoop::now() > 140) found = true;
    EXPECT_TRUE(found);
}

TEST_F(TAGContainerOpenerTest, AFutureGivesTheContainer) {
    saveRecord(kId, tag_test::recordBytes("v2", 1, "fp-2"));
    _endpoint.hold();
    const double timeout = 60;
    auto future = TAGContainerOpener::openContainerWithId(kId, _manager.get(), kTAGOpenTypePreferNonDefault, &timeout);
    ASSERT_TRUE(future);
    // Nothing has turned the main loop since the call, so the saved copy cannot have been
    // delivered yet.
    EXPECT_FALSE(future->isDone());
    auto container = future->get();
    EXPECT_TRUE(future->isDone());
    ASSERT_TRUE(container);
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v2");
}

// get() on a thread whose run loop sees none of the container's events still
// comes back by the opener's timeout.
TEST_F(TAGContainerOpenerTest, AFuturesGetHonoursTheTimeoutOnAnyThread) {
    _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
    const double timeout = 0.3;
    auto future = TAGContainerOpener::openContainerWithId(kId, _manager.get(), kTAGOpenTypePreferFresh, &timeout);
    ASSERT_TRUE(future);
    std::atomic<bool> returned{false};
    Ref<TAGContainer> got;
    std::thread waiter([&] {
        // The container is stored before the flag is raised, and the main thread reads it only
        // after the join, so the plain Ref needs no lock. The flag is atomic because it is polled
        // while the waiter runs.
        got = future->get();
        returned = true;
    });
    // The main loop is not turned meanwhile, so the opener's timer cannot fire.
    const bool inTime = knot_test::waitUntil([&] { return returned.load(); });
    if (!inTime) runMainUntil([&] { return returned.load(); });  // lets the waiter go
    // The join comes before the assertions. A failing ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole process.
    waiter.join();
    ASSERT_TRUE(inTime) << "get() waited past the timeout";
    ASSERT_TRUE(got);
    EXPECT_EQ(got.get(), _manager->getContainerById(kId).get());
    EXPECT_EQ(got->stringForKey("greeting"), "hello from v1");
}

}  // namespace

namespace {

// An opener still waiting through one manager holds up nobody who opens the
// same id through another.
TEST_F(TAGContainerOpenerTest, AnOpenerOfAnotherManagerHoldsNobodyUp) {
    _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
    auto waiting = platform::make<Notifier>();
    // With 150 seconds to go, this opener is still waiting throughout the test. If openers were
    // shared by id alone, the second would join it and miss its own timeout of 0.2 seconds.
    openWith(kTAGOpenTypePreferNonDefault, waiting, 150);
    auto other = TAGManager::initWithSameInstance(false);
    other->setRefreshMode(kTAGRefreshModeDefaultContainer);
    auto notifier = platform::make<Notifier>();
    const double timeout = 0.2;
    TAGContainerOpener::openContainerWithId(kId, other.get(), kTAGOpenTypePreferNonDefault, &timeout, notifier);
    ASSERT_TRUE(runMainUntil([&] { return !notifier->served.empty(); }));
    // The container must be the one held by the manager passed in, not the container of the same
    // id in the fixture's manager.
    EXPECT_EQ(notifier->served[0].get(), other->getContainerById(kId).get());
    EXPECT_TRUE(waiting->served.empty());
    other->getContainerById(kId)->close();
}

}  // namespace

}  // namespace tag_container_opener_test_cpp
