#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "platform/foundation/Cache.h"
#include "platform/foundation/Operation.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"

namespace operation_test_cpp {

using namespace platform;

TEST(KeyValueObserving, ObserversHearBothSidesOfAChangeAndOfTheKeysAffectingTheirs) {
    struct Counter : Object, KeyValueObservable {
        int count = 0;
        void increment() {
            willChangeValueForKey("count");
            ++count;
            didChangeValueForKey("count");
        }
        std::vector<std::string> keysAffecting(const std::string& key) const override {
            if (key == "isPositive") return {"count"};
            return {};
        }
    };
    Ref<Counter> c = make<Counter>();
    std::vector<std::string> heard;
    ObserverToken direct = c->addObserver("count", [&](const std::string& k, KeyValueChange ch) {
        heard.push_back(k + (ch == KeyValueChange::Prior ? ":prior" : ":after") + "=" + std::to_string(c->count));
    });
    ObserverToken derived = c->addObserver("isPositive", [&](const std::string& k, KeyValueChange ch) {
        if (ch == KeyValueChange::After) heard.push_back(k);
    });
    c->increment();
    EXPECT_EQ(heard, (std::vector<std::string>{"count:prior=0", "count:after=1", "isPositive"}));
    EXPECT_TRUE(c->removeObserver(direct));
    EXPECT_FALSE(c->removeObserver(direct));
    heard.clear();
    c->increment();
    EXPECT_EQ(heard, (std::vector<std::string>{"isPositive"}));
    EXPECT_TRUE(c->removeObserver(derived));
}

TEST(OperationQueue, RunsOperationsAfterTheirDependenciesWithinTheLimit) {
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->setMaxConcurrentOperationCount(2);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<Ref<Operation>> ops;
    for (int i = 0; i < 6; ++i) {
        ops.push_back(BlockOperation::blockOperationWithBlock([&, i] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(m);
                order.push_back(i);
            }
            --running;
        }));
    }
    // 5 waits for 0; 0 waits for nothing.
    ops[5]->addDependency(ops[0]);
    std::atomic<int> completions{0};
    for (auto& op : ops) op->setCompletionBlock([&] { ++completions; });
    EXPECT_FALSE(ops[5]->isReady());
    queue->addOperations({ops[5], ops[4], ops[3], ops[2], ops[1], ops[0]}, false);
    ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    ASSERT_TRUE(knot_test::waitUntil([&] { return completions.load() == 6; }));
    EXPECT_LE(most.load(), 2);
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_LT(std::find(order.begin(), order.end(), 0), std::find(order.begin(), order.end(), 5));
    for (auto& op : ops) EXPECT_TRUE(op->isFinished());
}

TEST(OperationQueue, ACancelledOperationFinishesWithoutRunning) {
    Ref<OperationQueue> queue = make<OperationQueue>();
    bool ran = false;
    Ref<BlockOperation> op(BlockOperation::blockOperationWithBlock([&] { ran = true; }));
    op->cancel();
    EXPECT_TRUE(op->isCancelled());
    queue->addOperation(op);
    ASSERT_TRUE(op->waitUntilFinished(knot_test::kEventWait));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(op->isFinished());
    EXPECT_NE(knot_test::assertionReason([&] { queue->addOperation(op); }), "");
}

// Adding an operation takes the same few steps however many wait before it,
// in every state they may wait in: a queue suspended while they are added, a
// serial queue whose first operation holds the rest back, and operations that
// wait for one outside the queue. n operations and then 10n are added and run
// to the end, each in its turn: the serial queues start them in the order
// added, and those waiting for another start once it has finished.
TEST(OperationQueue, AddingCostsTheSameHoweverManyWait) {
    // Holds a queue's operations back while they are added, and lets them go.
    struct Hold {
        Ref<Operation> gate;  // what the operations wait for, outside the queue
        std::promise<void> open;
        std::size_t running = 0;  // of the queue's operations, while held
    };
    struct Shape {
        const char* waiting;
        std::int64_t maxConcurrent;
        std::function<void(OperationQueue&, Hold&)> hold;
        std::function<void(OperationQueue&, Hold&)> release;
    };
    const Shape shapes[] = {
        {"behind a suspension", 1, [](OperationQueue& q, Hold&) { q.setSuspended(true); },
         [](OperationQueue& q, Hold&) { q.setSuspended(false); }},
        {"behind a running operation", 1,
         [](OperationQueue& q, Hold& h) {
             std::shared_future<void> opened = h.open.get_future().share();
             q.addOperationWithBlock([opened] { opened.wait(); });
             h.running = 1;
         },
         [](OperationQueue&, Hold& h) { h.open.set_value(); }},
        {"for an operation outside the queue", OperationQueue::kDefaultMaxConcurrentOperationCount,
         [](OperationQueue&, Hold& h) { h.gate = BlockOperation::blockOperationWithBlock([] {}); },
         [](OperationQueue&, Hold& h) { h.gate->start(); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.waiting);
        // Fewer under a sanitizer, where each operation costs many times as
        // much (and costs are compared in the normal build only).
        const std::size_t n0 = knot_test::kUnderSanitizer ? 1'000 : 2'000;
        knot_test::expectLinear({n0, 10 * n0}, [&](std::size_t n) {
            Ref<OperationQueue> queue = make<OperationQueue>();
            queue->setMaxConcurrentOperationCount(shape.maxConcurrent);
            Hold hold;
            shape.hold(*queue, hold);
            std::mutex m;
            std::vector<std::size_t> order;
            order.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                Ref<BlockOperation> op(BlockOperation::blockOperationWithBlock([&, i] {
                    std::lock_guard lock(m);
                    order.push_back(i);
                }));
                if (hold.gate) op->addDependency(hold.gate);
                queue->addOperation(op);
            }
            EXPECT_EQ(queue->operationCount(), n + hold.running);
            shape.release(*queue, hold);
            ASSERT_TRUE(queue->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
            std::lock_guard lock(m);
            ASSERT_EQ(order.size(), n);
            if (shape.maxConcurrent == 1) {
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
            }
        });
    }
}

TEST(Cache, StoresByKeyAndLetsTheOldestGoAtItsLimit) {
    Ref<Cache> cache = make<Cache>();
    Ref<Object> a = make<Object>(), b = make<Object>(), c = make<Object>();
    cache->setObject(a, "a");
    cache->setObject(b, "b");
    EXPECT_EQ(cache->objectForKey("a").get(), a.get());
    EXPECT_FALSE(cache->objectForKey("z"));
    cache->setCountLimit(2);
    cache->setObject(c, "c");
    EXPECT_FALSE(cache->objectForKey("a"));
    EXPECT_EQ(cache->count(), 2u);
    cache->removeAllObjects();
    EXPECT_EQ(cache->count(), 0u);
}

}  // namespace operation_test_cpp
