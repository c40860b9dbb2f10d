// The rules of TKTaskCore, which both task classes are made over: this
// library's TKTask and the social client's KTTask. One typed suite runs every
// rule on both, each through its own class's interface; what only one class
// has (TKTask's executors and its task for all tasks, KTTask's waitForResult
// and its task dependent on tasks) stays in that class's own suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "TaskKitTestSupport.h"
#include "platform/foundation/DispatchQueue.h"
#include "social/core/KTTask.h"
#include "taskkit/TKTask.h"

namespace tk_task_core_test_cpp {

using platform::Ref;
using taskkit_test::box;
using taskkit_test::unbox;

namespace {

const platform::Error kFailure("TestDomain", 7, "failed");
const platform::Exception kThrown("TestException", "thrown");

// How a rule reaches each class: its producer, its continuations (on the
// class's default place, on a serial queue, after success only), its
// exception and its delayed task. Where a class shows the core's bookkeeping
// (KTTask's continuation count and sleeping waiters), the rules check it.
struct TaskKitTasks {
    using Task = TKTask;
    using Source = TKTaskCompletionSource;
    static constexpr const char* kForeignException = "TKForeignException";

    // The factory's pointer is put in a Ref, so both adapters give the tests an owned source.
    static Ref<Source> newSource() { return Ref<Source>(Source::taskCompletionSource()); }
    static Task* then(Task* task, Task::Block block) { return task->continueWithBlock(std::move(block)); }
    // TKTask takes an executor rather than a queue, so the queue is wrapped in one here.
    static Task* thenOn(Task* task, platform::DispatchQueue* queue, Task::Block block) {
        return task->continueWithExecutor(TKExecutor::executorWithDispatchQueue(queue), std::move(block));
    }
    static Task* onSuccess(Task* task, Task::Block block) { return task->continueWithSuccessBlock(std::move(block)); }
    static Task* onSuccessOn(Task* task, platform::DispatchQueue* queue, Task::Block block) {
        return task->continueWithExecutorWithSuccessBlock(TKExecutor::executorWithDispatchQueue(queue),
                                                          std::move(block));
    }
    // Copies the exception out, or gives nullopt when there is none, so that the rules can treat
    // both classes alike.
    static std::optional<platform::Exception> exception(const Task* task) {
        if (!task->exception()) return std::nullopt;
        return *task->exception();
    }
    static Task* delayed(int milliseconds) { return Task::taskWithDelay(milliseconds); }
    // nullopt tells a rule that this class shows no count; the rules test for that first and then
    // skip the check.
    static std::optional<std::size_t> callbacks(Task*) { return std::nullopt; }
    static std::optional<std::size_t> sleepingWaiters(Task*) { return std::nullopt; }
};

struct SocialTasks {
    using Task = KTTask;
    using Source = KTTaskCompletionSource;
    static constexpr const char* kForeignException = "KTForeignException";

    static Ref<Source> newSource() { return platform::make<Source>(); }
    static Task* then(Task* task, Task::Block block) { return task->dependentTaskWithBlock(std::move(block)); }
    // KTTask takes the queue directly, after the block; the adapter hides the different argument
    // order.
    static Task* thenOn(Task* task, platform::DispatchQueue* queue, Task::Block block) {
        return task->dependentTaskWithBlock(std::move(block), queue);
    }
    static Task* onSuccess(Task* task, Task::Block block) { return task->completionTaskWithBlock(std::move(block)); }
    static Task* onSuccessOn(Task* task, platform::DispatchQueue* queue, Task::Block block) {
        return task->completionTaskWithQueue(queue, std::move(block));
    }
    static std::optional<platform::Exception> exception(const Task* task) { return task->exception(); }
    // KTTask takes a point in time instead of a delay, so the delay is added to the present. A
    // negative one, such as -1000, gives a time one second in the past.
    static Task* delayed(int milliseconds) {
        return Task::taskWithDelay(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
    }
    static std::optional<std::size_t> callbacks(Task* task) { return task->callbackCount(); }
    static std::optional<std::size_t> sleepingWaiters(Task* task) { return task->condition().waiters(); }
};

// Base of the typed suite. Kind is one of the two adapters above, and the rules reach whatever
// differs between the classes through it.
template <class Kind>
class TKTaskCoreRules : public ::testing::Test {
protected:
    using Task = typename Kind::Task;
    using Block = typename Task::Block;

    // Turns the main run loop while it waits, so that work queued for the main thread can still
    // run; a wait that only blocked this thread would hold such work up. Returns false if the time
    // runs out first.
    static bool finishes(Task* task, double seconds = knot_test::kEventWait) {
        return platform::RunLoop::main()->runUntil([&] { return task->isCompleted(); }, seconds);
    }
    // Gives an empty string when there is no exception, so a rule can compare names without
    // checking for one first.
    static std::string exceptionName(const Task* task) {
        const auto exception = Kind::exception(task);
        return exception ? exception->name() : "";
    }
};

using BothTaskClasses = ::testing::Types<TaskKitTasks, SocialTasks>;

// Supplies the readable suffix for each instantiation of the suite, so a failure names the class
// it happened in.
class ClassNames {
public:
    template <class Kind>
    static std::string GetName(int) {
        return std::is_same_v<Kind, TaskKitTasks> ? "TKTask" : "KTTask";
    }
};

TYPED_TEST_SUITE(TKTaskCoreRules, BothTaskClasses, ClassNames);

// Takes a fresh source through each of the four outcomes, then tries to complete it again in every
// way. The try calls must answer false, while the plain setters must raise with the message for
// their kind.
TYPED_TEST(TKTaskCoreRules, ATaskCompletesOnceWithItsOutcome) {
    using Task = typename TypeParam::Task;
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
        auto source = TypeParam::newSource();
        Task* task = source->task();
        EXPECT_FALSE(task->isCompleted());
        switch (c.kind) {
            case Result: source->setResult(box(5)); break;
            case Error: source->setError(kFailure); break;
            case Exception: source->setException(kThrown); break;
            case Cancelled: source->cancel(); break;
        }
        EXPECT_TRUE(task->isCompleted());
        // A task without a result unboxes to -1 here, so this also checks that the other three
        // outcomes leave the result unset.
        EXPECT_EQ(unbox(task->result()), c.kind == Result ? 5 : -1);
        EXPECT_EQ(task->error(), c.kind == Error ? std::optional(kFailure) : std::nullopt);
        EXPECT_EQ(this->exceptionName(task), c.kind == Exception ? "TestException" : "");
        EXPECT_EQ(task->isCancelled(), c.kind == Cancelled);

        // Nothing completes it again.
        EXPECT_FALSE(source->trySetResult(box(6)));
        EXPECT_FALSE(source->trySetError(kFailure));
        EXPECT_FALSE(source->trySetException(kThrown));
        EXPECT_FALSE(source->trySetCancelled());
        // Repeats the call that completed the task, since the message depends on which setter was
        // refused, not on how the task had ended.
        const std::string message = knot_test::assertionReason([&] {
            switch (c.kind) {
                case Result: source->setResult(box(6)); break;
                case Error: source->setError(kFailure); break;
                case Exception: source->setException(kThrown); break;
                case Cancelled: source->cancel(); break;
            }
        });
        EXPECT_EQ(message, c.setAgainMessage);
        // The refused calls offered 6, so a 5 here shows that the first outcome was kept.
        EXPECT_EQ(unbox(task->result()), c.kind == Result ? 5 : -1);
        EXPECT_EQ(task->isCancelled(), c.kind == Cancelled);
    }
    // A cancelled task refuses a result.
    EXPECT_EQ(knot_test::assertionReason([] { Task::cancelledTask()->setResult(box(1)); }),
              "Cannot set the result on a completed task.");
    EXPECT_EQ(unbox(Task::taskWithResult(box(1))->result()), 1);
    EXPECT_EQ(Task::taskWithError(kFailure)->error(), kFailure);
    EXPECT_EQ(this->exceptionName(Task::taskWithException(kThrown)), "TestException");
    EXPECT_TRUE(Task::cancelledTask()->isCancelled());
}

TYPED_TEST(TKTaskCoreRules, ContinuationsRunAfterCompletionInTheOrderTheyWereAdded) {
    using Task = typename TypeParam::Task;
    // A serial queue runs one block at a time in the order received, so `order` shows the order in
    // which the task handed its continuations over.
    Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("continuations"));
    auto source = TypeParam::newSource();
    // Guards `order`, which is written on the queue and read on this thread while continuations
    // may still be running.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Ref<Task>> continuations;
    for (int i = 0; i < 20; ++i)
        continuations.emplace_back(
            TypeParam::thenOn(source->task(), queue.get(), [&, i](Task* t) -> Ref<platform::Object> {
                std::lock_guard lock(mutex);
                order.push_back(i);
                return box(unbox(t->result()) + i);
            }));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty()) << "a continuation ran before its task completed";
    }
    // Where the count can be seen, the pending task must hold all 20 continuations, not just the
    // last one added.
    if (auto held = TypeParam::callbacks(source->task())) {
        EXPECT_EQ(*held, 20u);
    }
    source->setResult(box(100));
    // Completion must take the continuations off the task, so that none is kept or run a second
    // time.
    if (auto held = TypeParam::callbacks(source->task())) {
        EXPECT_EQ(*held, 0u);
    }
    // One attached after completion runs too, after the others on that queue.
    continuations.emplace_back(TypeParam::thenOn(source->task(), queue.get(), [&](Task*) -> Ref<platform::Object> {
        std::lock_guard lock(mutex);
        order.push_back(20);
        return nullptr;
    }));
    for (auto& continuation : continuations) ASSERT_TRUE(this->finishes(continuation.get()));
    std::vector<int> expected(21);
    for (int i = 0; i < 21; ++i) expected[i] = i;
    // Read without the lock, because every continuation has finished and nothing is left to write
    // to it.
    EXPECT_EQ(order, expected);
    // Continuation 3 returned the antecedent's 100 plus its own index.
    EXPECT_EQ(unbox(continuations[3]->result()), 103);
}

// Whatever a block throws becomes its continuation's exception, on the
// class's default place and on a queue alike: none escapes into the queue and
// leaves the continuation pending for ever.
TYPED_TEST(TKTaskCoreRules, WhatABlockThrowsIsItsContinuationsException) {
    using Task = typename TypeParam::Task;
    using Block = typename Task::Block;
    // Already completed, so the same antecedent can serve every case and both places.
    Ref<Task> antecedent(Task::taskWithResult(box(1)));
    const struct {
        const char* name;
        Block block;
        std::string exceptionName;
        const char* reason;
    } cases[] = {
        {"platform exception",
         [](Task*) -> Ref<platform::Object> { throw platform::Exception("BlockException", "from the block"); },
         "BlockException", "from the block"},
        {"standard exception", [](Task*) -> Ref<platform::Object> { throw std::runtime_error("bad state"); },
         TypeParam::kForeignException, "bad state"},
        {"other value", [](Task*) -> Ref<platform::Object> { throw 42; }, TypeParam::kForeignException,
         "A continuation threw a value that is not an exception."},
    };
    Ref<platform::DispatchQueue> serial(platform::DispatchQueue::serial("throwing"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is copied for each place, so one case runs once on the default place and once
        // on the serial queue.
        for (bool onQueue : {false, true}) {
            Ref<Task> threw(onQueue ? TypeParam::thenOn(antecedent.get(), serial.get(), c.block)
                                    : TypeParam::then(antecedent.get(), c.block));
            ASSERT_TRUE(this->finishes(threw.get()));
            const auto exception = TypeParam::exception(threw.get());
            // Asserted rather than expected, because the lines after it dereference the optional.
            ASSERT_TRUE(exception);
            EXPECT_EQ(exception->name(), c.exceptionName);
            EXPECT_EQ(exception->reason(), c.reason);
        }
    }
    // Nothing returned is a result of nothing.
    Ref<Task> empty(TypeParam::then(antecedent.get(), [](Task*) -> Ref<platform::Object> { return nullptr; }));
    ASSERT_TRUE(this->finishes(empty.get()));
    // A null return must count as success, so none of the three failure states may be set.
    EXPECT_FALSE(empty->error() || TypeParam::exception(empty.get()) || empty->isCancelled());
    EXPECT_EQ(empty->result(), nullptr);
}

// A block may return a task in place of a value. The continuation must then stay pending until
// that inner task ends and take over its outcome, instead of storing the task itself as its
// result.
TYPED_TEST(TKTaskCoreRules, AReturnedTaskIsFollowedToItsOutcome) {
    using Task = typename TypeParam::Task;
    Ref<Task> antecedent(Task::taskWithResult(box(1)));
    enum Kind { Result, Error, Exception, Cancelled };
    for (Kind kind : {Result, Error, Exception, Cancelled}) {
        SCOPED_TRACE(kind);
        auto inner = TypeParam::newSource();
        Ref<Task> followed(TypeParam::then(
            antecedent.get(), [&](Task*) -> Ref<platform::Object> { return Ref<platform::Object>(inner->task()); }));
        // The inner task is followed before it completes.
        if (TypeParam::callbacks(inner->task())) {
            // One callback on the inner task means that the continuation has attached itself.
            // Without this wait the inner task might be completed first, and following a pending
            // task would go untested.
            ASSERT_TRUE(knot_test::waitUntil([&] { return TypeParam::callbacks(inner->task()) == 1u; }));
        }
        EXPECT_FALSE(followed->isCompleted());
        switch (kind) {
            case Result: inner->setResult(box(9)); break;
            case Error: inner->setError(kFailure); break;
            case Exception: inner->setException(kThrown); break;
            case Cancelled: inner->cancel(); break;
        }
        ASSERT_TRUE(this->finishes(followed.get()));
        // 9 is the inner task's own result, so it was passed through and not wrapped.
        EXPECT_EQ(unbox(followed->result()), kind == Result ? 9 : -1);
        EXPECT_EQ(followed->error(), kind == Error ? std::optional(kFailure) : std::nullopt);
        EXPECT_EQ(this->exceptionName(followed.get()), kind == Exception ? "TestException" : "");
        EXPECT_EQ(followed->isCancelled(), kind == Cancelled);
    }
}

// Three antecedents fail in different ways and one succeeds with 21. The block must run for the
// last one only, and the others must hand their error, exception or cancellation to the
// continuation.
TYPED_TEST(TKTaskCoreRules, SuccessContinuationsRunOnlyAfterSuccessAndPassFailuresOn) {
    using Task = typename TypeParam::Task;
    std::atomic<int> calls{0};
    // The four continuations get copies of this block, but it captures `calls` by reference, so
    // they share one counter.
    auto doubled = [&](Task* t) -> Ref<platform::Object> {
        ++calls;
        return box(unbox(t->result()) * 2);
    };
    Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("success"));
    Ref<Task> failed(TypeParam::onSuccess(Task::taskWithError(kFailure), doubled));
    Ref<Task> threw(TypeParam::onSuccess(Task::taskWithException(kThrown), doubled));
    Ref<Task> cancelled(TypeParam::onSuccess(Task::cancelledTask(), doubled));
    Ref<Task> succeeded(TypeParam::onSuccessOn(Task::taskWithResult(box(21)), queue.get(), doubled));
    for (Task* t : {failed.get(), threw.get(), cancelled.get(), succeeded.get()}) ASSERT_TRUE(this->finishes(t));
    // One call out of four shows that the block was skipped for the error, the exception and the
    // cancellation.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(unbox(succeeded->result()), 42);
    EXPECT_EQ(failed->error(), kFailure);
    EXPECT_EQ(this->exceptionName(threw.get()), "TestException");
    EXPECT_TRUE(cancelled->isCancelled());
}

// Marking a task completed (a success without result) is a completion like
// any other: its continuations run, its waiters wake, and nothing completes
// it again.
TYPED_TEST(TKTaskCoreRules, MarkingATaskCompletedRunsItsContinuationsAndWakesItsWaiters) {
    using Task = typename TypeParam::Task;
    auto source = TypeParam::newSource();
    Task* task = source->task();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        task->waitUntilFinished();
        woke = true;
    });
    // Where sleeping waiters can be counted, completion is held back until the thread is really
    // asleep. It must then be woken, and cannot simply find the task done on arrival.
    if (TypeParam::sleepingWaiters(task)) {
        ASSERT_TRUE(knot_test::waitUntil([&] { return TypeParam::sleepingWaiters(task) == 1u; }));
    }
    // Holds whether or not the thread has reached its wait yet, since nothing has completed the
    // task.
    EXPECT_FALSE(woke.load());
    Ref<Task> next(
        TypeParam::then(task, [](Task* t) -> Ref<platform::Object> { return box(t->isCompleted() ? 1 : 0); }));
    // Completes the task directly instead of through its source; the source must still find it
    // completed further down.
    task->setCompleted();
    EXPECT_TRUE(knot_test::waitUntil([&] { return woke.load(); }));
    waiter.join();
    ASSERT_TRUE(this->finishes(next.get()));
    EXPECT_EQ(unbox(next->result()), 1);
    EXPECT_FALSE(source->trySetResult(box(2)));
    // The refused 2 must not have been stored: the task stays a success without a result.
    EXPECT_EQ(task->result(), nullptr);
    EXPECT_FALSE(task->error() || TypeParam::exception(task) || task->isCancelled());
}

// A continuation's task can be cancelled from outside before its antecedent completes. The block's
// later outcome must then be dropped without an error, and the cancellation must stand.
TYPED_TEST(TKTaskCoreRules, AContinuationsTaskCompletedByAnotherHandIsLeftAlone) {
    using Task = typename TypeParam::Task;
    auto gate = TypeParam::newSource();
    // Stays pending until `gate` completes, which leaves room to cancel it first.
    Ref<Task> late(TypeParam::then(gate->task(), [](Task*) -> Ref<platform::Object> { return box(3); }));
    ASSERT_TRUE(late->trySetCancelled());
    // The continuation's own completion finds the task done and does not
    // raise into the completing thread.
    EXPECT_NO_THROW(gate->setResult(nullptr));
    // Attached to the cancelled task, it returns 1 only if it sees the cancellation, so
    // continuations of `late` run on that outcome and not on the block's 3.
    Ref<Task> after(
        TypeParam::then(late.get(), [](Task* t) -> Ref<platform::Object> { return box(t->isCancelled() ? 1 : 0); }));
    ASSERT_TRUE(this->finishes(after.get()));
    EXPECT_EQ(unbox(after->result()), 1);
    EXPECT_TRUE(late->isCancelled());
    EXPECT_EQ(late->result(), nullptr);
}

TYPED_TEST(TKTaskCoreRules, ADelayedTaskCompletesLaterWithNoResult) {
    using Task = typename TypeParam::Task;
    // Taken before the task is made, so the time measured later cannot come out shorter than the
    // delay itself.
    const auto asked = std::chrono::steady_clock::now();
    Ref<Task> later(TypeParam::delayed(20));
    // A time already past must still complete the task, neither failing it nor leaving it pending.
    Ref<Task> past(TypeParam::delayed(-1000));
    ASSERT_TRUE(this->finishes(later.get()));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(20));
    ASSERT_TRUE(this->finishes(past.get()));
    for (Task* t : {later.get(), past.get()}) {
        EXPECT_EQ(t->result(), nullptr);
        EXPECT_FALSE(t->error() || TypeParam::exception(t) || t->isCancelled());
    }
}

// Runs the chain both ways round. Built on a pending head, one completion has to travel through
// 10000 links; built on a completed head, links are added to tasks that may already be done.
// Neither may use a stack frame per link without limit.
TYPED_TEST(TKTaskCoreRules, ALongChainNeitherOverflowsTheStackNorLosesAStep) {
    using Task = typename TypeParam::Task;
    constexpr int kLength = 10000;
    for (bool completedFirst : {false, true}) {
        SCOPED_TRACE(completedFirst);
        auto source = TypeParam::newSource();
        if (completedFirst) source->setResult(box(0));
        Ref<Task> last(source->task());
        // Only the newest task is kept in `last`; the earlier ones are left to the chain to keep
        // alive for as long as they are needed.
        for (int i = 0; i < kLength; ++i)
            last = TypeParam::then(last.get(),
                                   [](Task* t) -> Ref<platform::Object> { return box(unbox(t->result()) + 1); });
        if (!completedFirst) source->setResult(box(0));
        // Given 120 seconds in place of the usual limit, because thousands of steps have to
        // finish.
        ASSERT_TRUE(this->finishes(last.get(), 120));
        // Each link adds 1 to a start of 0, so a skipped or repeated step would change the total.
        EXPECT_EQ(unbox(last->result()), kLength);
    }
}

TYPED_TEST(TKTaskCoreRules, AnAbandonedLongChainIsLetGoWithoutDeepRecursion) {
    using Task = typename TypeParam::Task;
    // Continuations of a task that never completes hold the tasks after it:
    // letting the head go lets them all go, one after another, not one
    // inside the other.
    constexpr int kLength = 200000;
    // Watches the far end of the chain without keeping it alive, so it can tell when the last task
    // has gone.
    platform::WeakRef<Task> tail;
    std::thread([&] {
        // Takes whatever is autoreleased outside the inner block and lets it go when the thread's
        // work ends, before the final check.
        platform::AutoreleasePool pool;
        auto head = TypeParam::newSource();
        {
            // The tasks returned while linking may be held by the current pool. Draining this one
            // at the brace removes those references, so that afterwards the chain hangs from
            // `head` alone.
            platform::AutoreleasePool links;
            Task* last = head->task();
            for (int i = 0; i < kLength; ++i)
                last = TypeParam::then(last, [](Task*) -> Ref<platform::Object> { return nullptr; });
            // Taken while the pool is still open, so the last task is certain to be alive when the
            // weak reference is made.
            tail = last;
        }
        EXPECT_TRUE(tail.lock()) << "the chain is held by its head";
        // Drops the source and with it the chain. If each task released the next from inside its
        // own destruction, 200000 nested calls could exhaust the stack.
        head = nullptr;
    }).join();
    // Checked after the join, when both pools have drained; a tail still alive would mean that
    // some link was leaked.
    EXPECT_FALSE(tail.lock()) << "the chain was not let go with its head";
}

}  // namespace

}  // namespace tk_task_core_test_cpp
