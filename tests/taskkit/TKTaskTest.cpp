#include "taskkit/TKTask.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "TaskKitTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

namespace tk_task_test_cpp {

using platform::Ref;
using taskkit_test::box;
using taskkit_test::finishes;
using taskkit_test::unbox;

namespace {

const platform::Error kFailure("TestDomain", 7, "failed");
const platform::Error kOtherFailure("TestDomain", 8, "failed too");
const platform::Exception kThrown("TestException", "thrown");

Ref<TKTaskCompletionSource> newSource() {
    return Ref<TKTaskCompletionSource>(TKTaskCompletionSource::taskCompletionSource());
}

TEST(TKTaskTest, ATaskCompletesOnceWithItsOutcome) {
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
        auto source = newSource();
        TKTask* task = source->task();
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
        EXPECT_EQ(task->exception() != nullptr, c.kind == Exception);
        EXPECT_EQ(task->isCancelled(), c.kind == Cancelled);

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
        EXPECT_EQ(task->isCancelled(), c.kind == Cancelled);
    }
    // A cancelled task refuses a result.
    EXPECT_EQ(knot_test::assertionReason([] { TKTask::cancelledTask()->setResult(box(1)); }),
              "Cannot set the result on a completed task.");
    EXPECT_EQ(unbox(TKTask::taskWithResult(box(1))->result()), 1);
    EXPECT_EQ(TKTask::taskWithError(kFailure)->error(), kFailure);
    EXPECT_EQ(TKTask::taskWithException(kThrown)->exception()->name(), "TestException");
    EXPECT_TRUE(TKTask::cancelledTask()->isCancelled());
}

TEST(TKTaskTest, ContinuationsRunOnTheirExecutorAfterCompletionInOrder) {
    Ref<platform::DispatchQueue> serial(platform::DispatchQueue::serial("continuations"));
    Ref<platform::OperationQueue> operations(platform::OperationQueue::queue());
    const struct {
        const char* name;
        TKExecutor* executor;
        bool onCompletingThread;
        bool inOrder;  // an operation queue runs its operations side by side
    } cases[] = {
        {"default", TKExecutor::defaultExecutor(), true, true},
        {"immediate", TKExecutor::immediateExecutor(), true, true},
        {"main thread", TKExecutor::mainThreadExecutor(), false, true},  // completed on another thread
        {"dispatch queue", TKExecutor::executorWithDispatchQueue(serial.get()), false, true},
        {"operation queue", TKExecutor::executorWithOperationQueue(operations.get()), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = newSource();
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::vector<Ref<TKTask>> continuations;
        for (int i = 0; i < 5; ++i)
            continuations.emplace_back(
                source->task()->continueWithExecutor(c.executor, [&, i](TKTask* t) -> Ref<platform::Object> {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                    return box(unbox(t->result()) + i);
                }));
        std::thread::id completer;
        std::thread([&] {
            completer = std::this_thread::get_id();
            source->setResult(box(100));
        }).join();
        for (auto& continuation : continuations) ASSERT_TRUE(finishes(continuation));
        if (c.inOrder) {
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        }
        for (auto thread : threads) EXPECT_EQ(thread == completer, c.onCompletingThread);
        if (c.executor == TKExecutor::mainThreadExecutor()) {
            for (auto thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());
        }
        EXPECT_EQ(unbox(continuations[3]->result()), 103);
    }
}

TEST(TKTaskTest, AContinuationOfACompletedTaskRunsBeforeItIsReturnedOnAnInlineExecutor) {
    Ref<TKTask> done(TKTask::taskWithResult(box(4)));
    for (TKExecutor* executor : {TKExecutor::defaultExecutor(), TKExecutor::immediateExecutor()}) {
        bool ran = false;
        Ref<TKTask> next(done->continueWithExecutor(executor, [&](TKTask* t) -> Ref<platform::Object> {
            ran = true;
            return box(unbox(t->result()) * 2);
        }));
        EXPECT_TRUE(ran);
        EXPECT_TRUE(next->isCompleted());
        EXPECT_EQ(unbox(next->result()), 8);
    }
}

TEST(TKTaskTest, AContinuationTakesItsBlocksOutcome) {
    Ref<TKTask> antecedent(TKTask::taskWithResult(box(1)));
    struct Case {
        const char* name;
        TKTask::Block block;
        const char* exceptionName;
        const char* exceptionReason;
    };
    const Case cases[] = {
        {"platform exception",
         [](TKTask*) -> Ref<platform::Object> { throw platform::Exception("BlockException", "from the block"); },
         "BlockException", "from the block"},
        // Any other exception must not escape into the executor and leave the
        // continuation's task pending for ever.
        {"standard exception", [](TKTask*) -> Ref<platform::Object> { throw std::runtime_error("bad state"); },
         "TKForeignException", "bad state"},
        {"other value", [](TKTask*) -> Ref<platform::Object> { throw 42; }, "TKForeignException",
         "A continuation threw a value that is not an exception."},
    };
    Ref<platform::DispatchQueue> serial(platform::DispatchQueue::serial("throwing"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (TKExecutor* executor :
             {TKExecutor::defaultExecutor(), TKExecutor::executorWithDispatchQueue(serial.get())}) {
            Ref<TKTask> threw(antecedent->continueWithExecutor(executor, c.block));
            ASSERT_TRUE(finishes(threw));
            ASSERT_NE(threw->exception(), nullptr);
            EXPECT_EQ(threw->exception()->name(), c.exceptionName);
            EXPECT_EQ(threw->exception()->reason(), c.exceptionReason);
        }
    }
    // Nothing returned is a result of nothing.
    Ref<TKTask> empty(antecedent->continueWithBlock([](TKTask*) -> Ref<platform::Object> { return nullptr; }));
    ASSERT_TRUE(finishes(empty));
    EXPECT_FALSE(empty->error() || empty->exception() || empty->isCancelled());
    EXPECT_EQ(empty->result(), nullptr);
}

TEST(TKTaskTest, AReturnedTaskIsFollowedToItsOutcome) {
    Ref<TKTask> antecedent(TKTask::taskWithResult(box(1)));
    enum Kind { Result, Error, Exception, Cancelled };
    for (Kind kind : {Result, Error, Exception, Cancelled}) {
        SCOPED_TRACE(kind);
        auto inner = newSource();
        Ref<TKTask> followed(antecedent->continueWithBlock(
            [&](TKTask*) -> Ref<platform::Object> { return Ref<platform::Object>(inner->task()); }));
        EXPECT_FALSE(followed->isCompleted());
        switch (kind) {
            case Result: inner->setResult(box(9)); break;
            case Error: inner->setError(kFailure); break;
            case Exception: inner->setException(kThrown); break;
            case Cancelled: inner->cancel(); break;
        }
        ASSERT_TRUE(finishes(followed));
        EXPECT_EQ(unbox(followed->result()), kind == Result ? 9 : -1);
        EXPECT_EQ(followed->error(), kind == Error ? std::optional(kFailure) : std::nullopt);
        EXPECT_EQ(followed->exception() != nullptr, kind == Exception);
        EXPECT_EQ(followed->isCancelled(), kind == Cancelled);
    }
}

TEST(TKTaskTest, SuccessBlocksRunOnlyAfterSuccessAndPassFailuresOn) {
    std::atomic<int> calls{0};
    auto count = [&](TKTask* t) -> Ref<platform::Object> {
        ++calls;
        return box(unbox(t->result()) + 1);
    };
    Ref<TKTask> ok(TKTask::taskWithResult(box(1))->continueWithSuccessBlock(count));
    Ref<TKTask> failed(TKTask::taskWithError(kFailure)->continueWithSuccessBlock(count));
    Ref<TKTask> threw(TKTask::taskWithException(kThrown)->continueWithSuccessBlock(count));
    Ref<TKTask> cancelled(
        TKTask::cancelledTask()->continueWithExecutorWithSuccessBlock(TKExecutor::immediateExecutor(), count));
    for (TKTask* t : {ok.get(), failed.get(), threw.get(), cancelled.get()}) ASSERT_TRUE(finishes(t));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(unbox(ok->result()), 2);
    EXPECT_EQ(failed->error(), kFailure);
    EXPECT_EQ(threw->exception()->name(), "TestException");
    EXPECT_TRUE(cancelled->isCancelled());
}

TEST(TKTaskTest, ATaskForAllTasksCompletesWithTheirCombinedOutcome) {
    EXPECT_TRUE(TKTask::taskForCompletionOfAllTasks({})->isCompleted());
    EXPECT_EQ(TKTask::taskForCompletionOfAllTasks({})->result(), nullptr);

    enum Outcome { Ok, Fail, OtherFail, Throw, Cancel };
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;  // in the order the tasks finish
        bool cancelled;
        const char* exception;
        std::optional<std::int64_t> errorCode;
    } cases[] = {
        {"all succeed", {Ok, Ok, Ok}, false, nullptr, std::nullopt},
        {"one error", {Ok, Fail, Ok}, false, nullptr, 7},
        {"two errors", {OtherFail, Ok, Fail}, false, nullptr, TKTask::kMultipleErrorsCode},
        {"an exception beats errors", {Fail, Throw, OtherFail}, false, "TestException", std::nullopt},
        {"two exceptions", {Throw, Ok, Throw}, false, "TKMultipleExceptionsException", std::nullopt},
        {"a cancellation beats everything", {Throw, Fail, Cancel, Ok}, true, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<TKTaskCompletionSource>> sources;
        std::vector<Ref<TKTask>> tasks;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            sources.push_back(newSource());
            tasks.emplace_back(sources.back()->task());
        }
        Ref<TKTask> all(TKTask::taskForCompletionOfAllTasks(tasks));
        // Finish them last to first, so that the order they finished in is
        // not the order of the list.
        for (std::size_t i = c.outcomes.size(); i-- > 0;) {
            EXPECT_FALSE(all->isCompleted());
            auto& source = sources[c.outcomes.size() - 1 - i];
            switch (c.outcomes[c.outcomes.size() - 1 - i]) {
                case Ok: source->setResult(box(1)); break;
                case Fail: source->setError(kFailure); break;
                case OtherFail: source->setError(kOtherFailure); break;
                case Throw: source->setException(kThrown); break;
                case Cancel: source->cancel(); break;
            }
        }
        ASSERT_TRUE(finishes(all));
        EXPECT_EQ(all->isCancelled(), c.cancelled);
        EXPECT_EQ(all->exception() ? all->exception()->name() : "", c.exception ? c.exception : "");
        EXPECT_EQ(all->error() ? std::optional(all->error()->code()) : std::nullopt, c.errorCode);
        EXPECT_EQ(all->result(), nullptr);
    }
}

TEST(TKTaskTest, SeveralFailuresAreListedInTheOrderTheyHappened) {
    auto first = newSource(), second = newSource(), third = newSource();
    Ref<TKTask> errors(TKTask::taskForCompletionOfAllTasks({first->task(), second->task(), third->task()}));
    third->setError(kOtherFailure);
    first->setResult(nullptr);
    second->setError(kFailure);
    ASSERT_TRUE(finishes(errors));
    ASSERT_TRUE(errors->error());
    EXPECT_EQ(errors->error()->domain(), "taskkit");
    const platform::Error combined = *errors->error();
    const auto& listed = combined.detail("errors").arrayValue();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].dictionaryValue().at("code").integerValue(), 8);
    EXPECT_EQ(listed[1].dictionaryValue().at("code").integerValue(), 7);
    EXPECT_EQ(listed[1].dictionaryValue().at("domain").stringValue(), "TestDomain");

    auto a = newSource(), b = newSource();
    Ref<TKTask> exceptions(TKTask::taskForCompletionOfAllTasks({a->task(), b->task()}));
    b->setException(platform::Exception("Second", "b"));
    a->setException(platform::Exception("First", "a"));
    ASSERT_TRUE(finishes(exceptions));
    const auto* several = dynamic_cast<const TKMultipleExceptionsException*>(exceptions->exception().get());
    ASSERT_NE(several, nullptr);
    EXPECT_EQ(several->reason(), "There were multiple exceptions.");
    ASSERT_EQ(several->exceptions().size(), 2u);
    EXPECT_EQ(several->exceptions()[0]->name(), "Second");
    EXPECT_EQ(several->exceptions()[1]->name(), "First");
    // Passed on through a continuation, it stays what it is.
    Ref<TKTask> passed(exceptions->continueWithSuccessBlock([](TKTask*) -> Ref<platform::Object> { return nullptr; }));
    ASSERT_TRUE(finishes(passed));
    EXPECT_NE(dynamic_cast<const TKMultipleExceptionsException*>(passed->exception().get()), nullptr);
}

TEST(TKTaskTest, AContinuationMayReadItsAntecedentOnTheCompletingThread) {
    auto source = newSource();
    Ref<TKTask> next(
        source->task()->continueWithExecutor(TKExecutor::immediateExecutor(), [](TKTask* t) -> Ref<platform::Object> {
            // The task's lock is held by this thread: it is entered again.
            return box(unbox(t->result()) + (t->isCompleted() ? 1 : 0));
        }));
    std::thread([&] { source->setResult(box(1)); }).join();
    ASSERT_TRUE(finishes(next));
    EXPECT_EQ(unbox(next->result()), 2);
}

TEST(TKTaskTest, WaitingEndsOnlyWithCompletion) {
    {
        platform::LogCapture log;
        TKTask::taskWithResult(nullptr)->waitUntilFinished();
        EXPECT_TRUE(
            log.contains("Warning: A long-running operation is being "
                         "executed on the main thread. \n Break on "
                         "warnBlockingOperationOnMainThread() to debug."));
    }
    auto source = newSource();
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        source->task()->waitUntilFinished();
        waited = true;
    });
    std::this_thread::yield();
    EXPECT_FALSE(waited.load());
    std::thread([&] { source->setResult(box(3)); }).join();
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(unbox(source->task()->result()), 3);
}

TEST(TKTaskTest, MarkingATaskCompletedRunsItsContinuations) {
    auto source = newSource();
    std::atomic<bool> ran{false};
    Ref<TKTask> next(source->task()->continueWithBlock([&](TKTask*) -> Ref<platform::Object> {
        ran = true;
        return nullptr;
    }));
    source->task()->setCompleted();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(next->isCompleted());
    EXPECT_FALSE(source->trySetResult(box(1)));
    EXPECT_EQ(source->task()->result(), nullptr);
}

TEST(TKTaskTest, AContinuationsTaskCompletedByAnotherHandIsLeftAlone) {
    auto source = newSource();
    Ref<TKTask> next(source->task()->continueWithBlock([](TKTask*) -> Ref<platform::Object> { return box(1); }));
    ASSERT_TRUE(next->trySetCancelled());
    // The continuation's own completion finds the task done and does not
    // raise into the completing thread.
    EXPECT_NO_THROW(source->setResult(box(2)));
    EXPECT_TRUE(next->isCancelled());
    EXPECT_EQ(next->result(), nullptr);
}

TEST(TKTaskTest, ADelayedTaskCompletesLaterWithNoResult) {
    Ref<TKTask> delayed(TKTask::taskWithDelay(20));
    std::atomic<bool> seenPending{!delayed->isCompleted()};
    ASSERT_TRUE(finishes(delayed));
    EXPECT_TRUE(seenPending.load());
    EXPECT_EQ(delayed->result(), nullptr);
    EXPECT_FALSE(delayed->error() || delayed->exception() || delayed->isCancelled());
}

TEST(TKTaskTest, ALongChainOfContinuationsNeitherOverflowsTheStackNorLosesAStep) {
    constexpr int kLength = 10000;
    for (bool completedFirst : {false, true}) {
        SCOPED_TRACE(completedFirst);
        auto source = newSource();
        if (completedFirst) source->setResult(box(0));
        Ref<TKTask> last(source->task());
        for (int i = 0; i < kLength; ++i)
            last =
                last->continueWithBlock([](TKTask* t) -> Ref<platform::Object> { return box(unbox(t->result()) + 1); });
        if (!completedFirst) source->setResult(box(0));
        ASSERT_TRUE(finishes(last.get(), 120));
        EXPECT_EQ(unbox(last->result()), kLength);
    }
}

TEST(TKTaskTest, AnAbandonedLongChainIsReleasedWithoutDeepRecursion) {
    // Continuations of a task that never completes hold the tasks after it:
    // releasing the head releases them all, one after another, not one
    // inside the other.
    constexpr int kLength = 200000;
    platform::WeakRef<TKTask> tail;
    std::thread([&] {
        platform::AutoreleasePool pool;
        Ref<TKTaskCompletionSource> head(newSource());
        {
            platform::AutoreleasePool links;
            TKTask* last = head->task();
            for (int i = 0; i < kLength; ++i)
                last = last->continueWithBlock([](TKTask*) -> Ref<platform::Object> { return nullptr; });
            tail = last;
        }
        EXPECT_TRUE(tail.lock()) << "the chain is held by its head";
        head = nullptr;
    }).join();
    EXPECT_FALSE(tail.lock()) << "the chain was not released with its head";
}

}  // namespace

}  // namespace tk_task_test_cpp
