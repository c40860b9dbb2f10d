#include "social/core/KTTask.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "SocialTestSupport.h"

namespace kt_task_test_cpp {

using platform::Ref;

namespace {

struct Boxed : platform::Object {
    explicit Boxed(int v) : value(v) {}
    int value;
};

Ref<platform::Object> box(int v) { return platform::make<Boxed>(v); }
int unbox(platform::Object* o) { return o ? static_cast<Boxed*>(o)->value : -1; }

const platform::Error kFailure("TestDomain", 7, "failed");
const platform::Exception kThrown("TestException", "thrown");

// Waits for a task without blocking: tests give every wait a bound.
bool finishes(KTTask* task) {
    return knot_test::waitUntil([&] { return task->isCompleted(); });
}

class KTTaskTest : public ::testing::Test {};

TEST_F(KTTaskTest, ATaskCompletesOnceWithItsOutcome) {
    enum Kind { Result, Error, Exception, Cancelled };
    const struct {
        Kind kind;
        const char* setAgainMessage;
    } cases[] = {
        {Result, "Cannot set the result on a completed task."},
        {Error, "Cannot set the error on a completed task."},
        {Exception, "Cannot set the exception on a completed task."},
        {Cancelled, "Cannot cancel a completed task."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto source = platform::make<KTTaskCompletionSource>();
        KTTask* task = source->task();
        EXPECT_FALSE(task->isCompleted());
        switch (c.kind) {
            case Result: source->setResult(box(5)); break;
            case Error: source->setError(kFailure); break;
            case Exception: source->setException(kThrown); break;
            case Cancelled: source->cancel(); break;
        }
        EXPECT_TRUE(task->isCompleted());
        EXPECT_EQ(unbox(task->result()), c.kind == Result ? 5 : -1);
        EXPECT_EQ(task->error(), c.kind == Error ? std::optional(kFailure) : std::nullopt);
        EXPECT_EQ(task->exception().has_value(), c.kind == Exception);
        EXPECT_EQ(task->isCancelled(), c.kind == Cancelled);

        // Nothing completes it again.
        EXPECT_FALSE(source->trySetResult(box(6)));
        EXPECT_FALSE(source->trySetError(kFailure));
        EXPECT_FALSE(source->trySetException(kThrown));
        EXPECT_FALSE(source->trySetCancelled());
        const std::string message = knot_test::assertionReason([&] {
            switch (c.kind) {
                case Result: source->setResult(box(6)); break;
                case Error: source->setError(kFailure); break;
                case Exception: source->setException(kThrown); break;
                case Cancelled: source->cancel(); break;
            }
        });
        EXPECT_EQ(message, c.setAgainMessage);
        EXPECT_EQ(unbox(task->result()), c.kind == Result ? 5 : -1);
    }
    EXPECT_EQ(unbox(KTTask::taskWithResult(box(1))->result()), 1);
    EXPECT_EQ(KTTask::taskWithError(kFailure)->error(), kFailure);
    EXPECT_EQ(KTTask::taskWithException(kThrown)->exception()->name(), "TestException");
    EXPECT_TRUE(KTTask::cancelledTask()->isCancelled());
}

TEST_F(KTTaskTest, ContinuationsRunInTheOrderTheyWereAdded) {
    Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("continuations"));
    auto source = platform::make<KTTaskCompletionSource>();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Ref<KTTask>> dependents;
    for (int i = 0; i < 20; ++i)
        dependents.emplace_back(source->task()->dependentTaskWithBlock(
            [&, i](KTTask* t) -> Ref<platform::Object> {
                std::lock_guard lock(mutex);
                order.push_back(i);
                return box(unbox(t->result()) + i);
            },
            queue));
    EXPECT_EQ(source->task()->callbackCount(), 20u);
    source->setResult(box(100));
    EXPECT_EQ(source->task()->callbackCount(), 0u);
    // One attached after completion runs too, after the others on that queue.
    dependents.emplace_back(source->task()->dependentTaskWithBlock(
        [&](KTTask*) -> Ref<platform::Object> {
            std::lock_guard lock(mutex);
            order.push_back(20);
            return nullptr;
        },
        queue));
    for (auto& d : dependents) ASSERT_TRUE(finishes(d));
    std::vector<int> expected(21);
    for (int i = 0; i < 21; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(unbox(dependents[3]->result()), 103);
}

TEST_F(KTTaskTest, DependentTasksTakeTheBlocksOutcome) {
    auto antecedent = Ref<KTTask>(KTTask::taskWithResult(box(1)));
    // A thrown exception becomes the dependent task's exception.
    Ref<KTTask> threw(antecedent->dependentTaskWithBlock(
        [](KTTask*) -> Ref<platform::Object> { throw platform::Exception("BlockException", "from the block"); }));
    // A returned task is followed.
    auto inner = platform::make<KTTaskCompletionSource>();
    Ref<KTTask> followed(antecedent->dependentTaskWithBlock(
        [&](KTTask*) -> Ref<platform::Object> { return Ref<platform::Object>(inner->task()); }));
    auto cancelledInner = platform::make<KTTaskCompletionSource>();
    Ref<KTTask> followedCancel(antecedent->dependentTaskWithBlock(
        [&](KTTask*) -> Ref<platform::Object> { return Ref<platform::Object>(cancelledInner->task()); }));

    ASSERT_TRUE(finishes(threw));
    EXPECT_EQ(threw->exception()->name(), "BlockException");
    ASSERT_TRUE(knot_test::waitUntil([&] { return inner->task()->callbackCount() == 1; }));
    EXPECT_FALSE(followed->isCompleted());
    inner->setError(kFailure);
    ASSERT_TRUE(knot_test::waitUntil([&] { return cancelledInner->task()->callbackCount() == 1; }));
    cancelledInner->cancel();
    ASSERT_TRUE(finishes(followed));
    ASSERT_TRUE(finishes(followedCancel));
    EXPECT_EQ(followed->error(), kFailure);
    EXPECT_TRUE(followedCancel->isCancelled());
}

TEST_F(KTTaskTest, CompletionTasksRunOnlyAfterSuccess) {
    std::atomic<int> calls{0};
    auto block = [&](KTTask* t) -> Ref<platform::Object> {
        ++calls;
        return box(unbox(t->result()) * 2);
    };
    Ref<KTTask> failed(KTTask::taskWithError(kFailure)->completionTaskWithBlock(block));
    Ref<KTTask> cancelled(KTTask::cancelledTask()->completionTaskWithBlock(block));
    Ref<KTTask> threw(KTTask::taskWithException(kThrown)->completionTaskWithBlock(block));
    Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("completion"));
    Ref<KTTask> succeeded(KTTask::taskWithResult(box(21))->completionTaskWithQueue(queue, block));
    for (auto* t : {failed.get(), cancelled.get(), threw.get(), succeeded.get()}) ASSERT_TRUE(finishes(t));
    EXPECT_EQ(failed->error(), kFailure);
    EXPECT_TRUE(cancelled->isCancelled());
    EXPECT_EQ(threw->exception()->name(), "TestException");
    EXPECT_EQ(unbox(succeeded->result()), 42);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(KTTaskTest, ATaskDependentOnTasksPassesFailuresOn) {
    enum Outcome { Ok, Fail, Throw, Cancel };
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;
        Outcome expected;
    } cases[] = {
        {"all succeed", {Ok, Ok, Ok}, Ok},
        {"a failed and a succeeded task", {Fail, Ok}, Fail},
        {"an exception wins over an error", {Fail, Throw, Ok}, Throw},
        {"an error wins over a cancellation", {Cancel, Fail}, Fail},
        {"a cancellation", {Ok, Cancel}, Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<KTTaskCompletionSource>> sources;
        std::vector<Ref<KTTask>> tasks;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            sources.push_back(platform::make<KTTaskCompletionSource>());
            tasks.emplace_back(sources.back()->task());
        }
        Ref<KTTask> all(KTTask::taskDependentOnTasks(tasks));
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            EXPECT_FALSE(all->isCompleted());
            switch (c.outcomes[i]) {
                case Ok: sources[i]->setResult(box(1)); break;
                case Fail: sources[i]->setError(kFailure); break;
                case Throw: sources[i]->setException(kThrown); break;
                case Cancel: sources[i]->cancel(); break;
            }
        }
        ASSERT_TRUE(finishes(all));
        EXPECT_EQ(all->result().get(), nullptr);
        EXPECT_EQ(all->error().has_value(), c.expected == Fail);
        EXPECT_EQ(all->exception().has_value(), c.expected == Throw);
        EXPECT_EQ(all->isCancelled(), c.expected == Cancel);
    }
    Ref<KTTask> none(KTTask::taskDependentOnTasks({}));
    EXPECT_TRUE(none->isCompleted());
    EXPECT_FALSE(none->error());
}

TEST_F(KTTaskTest, WaitForResultGivesTheOutcome) {
    platform::LogCapture quiet;  // waits on the main thread are warned of
    std::optional<platform::Error> error;
    EXPECT_EQ(unbox(KTTask::taskWithResult(box(3))->waitForResult(&error)), 3);
    EXPECT_FALSE(error);
    EXPECT_EQ(KTTask::taskWithError(kFailure)->waitForResult(&error).get(), nullptr);
    EXPECT_EQ(error, kFailure);
    EXPECT_EQ(KTTask::cancelledTask()->waitForResult(nullptr).get(), nullptr);
    EXPECT_TRUE(quiet.contains("Warning: A long-running KTTask operation is being executed on the main thread."));

    // An exception is raised on the waiting thread.
    auto source = platform::make<KTTaskCompletionSource>();
    std::string caught;
    std::thread waiter([&] {
        try {
            source->task()->waitForResult(nullptr);
        } catch (const platform::Exception& e) {
            caught = e.name();
        }
    });
    ASSERT_TRUE(knot_test::waitUntil([&] { return source->task()->condition().waiters() == 1; }));
    source->setException(kThrown);
    waiter.join();
    EXPECT_EQ(caught, "TestException");
}

TEST_F(KTTaskTest, AWakeUpWithoutCompletionDoesNotEndTheWait) {
    auto source = platform::make<KTTaskCompletionSource>();
    KTTask* task = source->task();
    std::atomic<bool> finished{false};
    std::optional<platform::Error> error;
    Ref<platform::Object> result;
    std::thread waiter([&] {
        result = task->waitForResult(&error);
        finished = true;
    });
    auto& condition = task->condition();
    for (std::size_t wakeups = 1; wakeups <= 5; ++wakeups) {
        ASSERT_TRUE(knot_test::waitUntil([&] { return condition.waiters() == 1 || finished; }));
        condition.broadcast();  // what a spurious wake-up looks like to the waiter
        ASSERT_TRUE(knot_test::waitUntil([&] { return condition.wakeups() == wakeups || finished; }));
        EXPECT_FALSE(finished) << "the wait ended without the task completing";
    }
    ASSERT_TRUE(knot_test::waitUntil([&] { return condition.waiters() == 1 || finished; }));
    source->setResult(box(9));
    waiter.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(unbox(result), 9);
}

TEST_F(KTTaskTest, ADelayedTaskCompletesWithNothing) {
    Ref<KTTask> later(KTTask::taskWithDelay(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    Ref<KTTask> past(KTTask::taskWithDelay(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    ASSERT_TRUE(finishes(later));
    ASSERT_TRUE(finishes(past));
    EXPECT_EQ(later->result().get(), nullptr);
    EXPECT_FALSE(later->error());
}

TEST_F(KTTaskTest, MarkingATaskCompletedRunsItsContinuationsAndWakesItsWaiters) {
    auto source = platform::make<KTTaskCompletionSource>();
    KTTask* task = source->task();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        task->waitUntilFinished();
        woke = true;
    });
    ASSERT_TRUE(knot_test::waitUntil([&] { return task->condition().waiters() == 1; }));
    Ref<KTTask> next(
        task->dependentTaskWithBlock([](KTTask* t) -> Ref<platform::Object> { return box(t->isCompleted()); }));
    task->setCompleted();
    EXPECT_TRUE(knot_test::waitUntil([&] { return woke.load(); }));
    task->condition().broadcast();  // lets a waiter that slept through it go
    waiter.join();
    ASSERT_TRUE(finishes(next));
    EXPECT_EQ(unbox(next->result()), 1);
    EXPECT_FALSE(source->trySetResult(box(2)));
    EXPECT_EQ(task->result().get(), nullptr);
}

TEST_F(KTTaskTest, WhatABlockThrowsOrMeetsNeverEscapesIntoTheQueue) {
    Ref<KTTask> done(KTTask::taskWithResult(box(1)));
    // Anything thrown is the dependent task's exception.
    const struct {
        const char* name;
        KTTask::Block block;
        const char* exception;
        const char* reason;
    } cases[] = {
        {"standard exception", [](KTTask*) -> Ref<platform::Object> { throw std::runtime_error("bad state"); },
         "KTForeignException", "bad state"},
        {"other value", [](KTTask*) -> Ref<platform::Object> { throw 42; }, "KTForeignException",
         "A continuation threw a value that is not an exception."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<KTTask> threw(done->dependentTaskWithBlock(c.block));
        ASSERT_TRUE(finishes(threw));
        ASSERT_TRUE(threw->exception());
        EXPECT_EQ(threw->exception()->name(), c.exception);
        EXPECT_EQ(threw->exception()->reason(), c.reason);
    }
    // A dependent task that another hand completed first stays as it is.
    auto gate = platform::make<KTTaskCompletionSource>();
    Ref<KTTask> late(gate->task()->dependentTaskWithBlock([](KTTask*) -> Ref<platform::Object> { return box(3); }));
    ASSERT_TRUE(late->trySetCancelled());
    gate->setResult(nullptr);
    Ref<KTTask> after(
        late->dependentTaskWithBlock([](KTTask* t) -> Ref<platform::Object> { return box(t->isCancelled()); }));
    ASSERT_TRUE(finishes(after));
    EXPECT_EQ(unbox(after->result()), 1);
}

TEST_F(KTTaskTest, ALongChainNeitherOverflowsTheStackNorLosesAStep) {
    constexpr int kLength = 10000;
    auto source = platform::make<KTTaskCompletionSource>();
    Ref<KTTask> last(source->task());
    for (int i = 0; i < kLength; ++i)
        last = last->dependentTaskWithBlock(
            [](KTTask* t) -> Ref<platform::Object> { return box(unbox(t->result()) + 1); });
    source->setResult(box(0));
    ASSERT_TRUE(knot_test::waitUntil([&] { return last->isCompleted(); }));
    EXPECT_EQ(unbox(last->result()), kLength);
}

TEST_F(KTTaskTest, AnAbandonedLongChainIsLetGoWithoutDeepRecursion) {
    // Continuations of a task that never completes hold the tasks after it:
    // letting the head go lets them all go, one after another.
    constexpr int kLength = 200000;
    platform::WeakRef<KTTask> tail;
    std::thread([&] {
        platform::AutoreleasePool pool;
        Ref<KTTaskCompletionSource> head = platform::make<KTTaskCompletionSource>();
        {
            platform::AutoreleasePool links;
            KTTask* last = head->task();
            for (int i = 0; i < kLength; ++i)
                last = last->dependentTaskWithBlock([](KTTask*) -> Ref<platform::Object> { return nullptr; });
            tail = last;
        }
        EXPECT_TRUE(tail.lock());
        head = nullptr;
    }).join();
    EXPECT_FALSE(tail.lock());
}

}  // namespace

}  // namespace kt_task_test_cpp
