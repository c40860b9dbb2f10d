// What only TKTask has: its executors, its task for all tasks and its warning
// on the main thread. The rules it shares with the social client's KTTask run
// on both classes in TKTaskCoreTest.cpp.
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

// The two failures share a domain and differ only in their codes, 7 and 8, so a test can tell from
// the code alone which failure came through and in what order.
const platform::Error kFailure("TestDomain", 7, "failed");
const platform::Error kOtherFailure("TestDomain", 8, "failed too");
const platform::Exception kThrown("TestException", "thrown");

Ref<TKTaskCompletionSource> newSource() {
    return Ref<TKTaskCompletionSource>(TKTaskCompletionSource::taskCompletionSource());
}

// Registers five continuations on a pending task for each executor, completes the task on a thread
// of its own, then checks where the blocks ran and in what order.
TEST(TKTaskTest, ContinuationsRunOnTheirExecutorAfterCompletionInOrder) {
    // Both queues are held here for the whole test because the executors in the table are given
    // only the plain pointers from get().
    Ref<platform::DispatchQueue> serial(platform::DispatchQueue::serial("continuations"));
    Ref<platform::OperationQueue> operations(platform::OperationQueue::queue());
    const struct {
        const char* name;
        TKExecutor* executor;
        // True when the block runs inside setResult, on the thread that calls it.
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
        // Guards order and threads, since the operation queue may run several of these blocks at
        // the same moment and two push_backs at once would be a data race.
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::vector<Ref<TKTask>> continuations;
        // The index is captured by value, since the blocks run only after this loop has ended and
        // its variable is gone.
        for (int i = 0; i < 5; ++i)
            continuations.emplace_back(
                source->task()->continueWithExecutor(c.executor, [&, i](TKTask* t) -> Ref<platform::Object> {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                    // Continuation i ends with 100 + i, which is why the one at index 3 is
                    // expected to hold 103 below.
                    return box(unbox(t->result()) + i);
                }));
        // Written by the completing thread and read by this one after join(), which orders the two
        // accesses without a lock.
        std::thread::id completer;
        std::thread([&] {
            completer = std::this_thread::get_id();
            source->setResult(box(100));
        }).join();
        // The join above does not mean the blocks have run, as a queue may start them later. Each
        // continuation is waited for first, so order and threads can then be read without the
        // mutex.
        for (auto& continuation : continuations) ASSERT_TRUE(finishes(continuation));
        if (c.inOrder) {
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        }
        // Compares two booleans, so a false entry in the table demands a different thread and does
        // not merely allow one.
        for (auto thread : threads) EXPECT_EQ(thread == completer, c.onCompletingThread);
        if (c.executor == TKExecutor::mainThreadExecutor()) {
            // The test body is itself on the main thread, so its own id is the one expected.
            for (auto thread : threads) EXPECT_EQ(thread, std::this_thread::get_id());
        }
        EXPECT_EQ(unbox(continuations[3]->result()), 103);
    }
}

// With the antecedent already done, both inline executors run the block inside
// continueWithExecutor. The checks therefore follow with no wait: a deferred block would leave ran
// false and next pending. The value is 4 * 2 = 8.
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

// Each case combines pending tasks, finishes them one by one and compares the outcome. A
// cancellation outranks exceptions, and an exception outranks errors. Two failures of the same
// kind are merged into one that stands for several.
TEST(TKTaskTest, ATaskForAllTasksCompletesWithTheirCombinedOutcome) {
    // An empty list has nothing to wait for, so the combined task is complete as soon as it is
    // returned, with a null result.
    EXPECT_TRUE(TKTask::taskForCompletionOfAllTasks({})->isCompleted());
    EXPECT_EQ(TKTask::taskForCompletionOfAllTasks({})->result(), nullptr);

    enum Outcome { Ok, Fail, OtherFail, Throw, Cancel };
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;  // in the order the tasks finish
        bool cancelled;
        // Null when no exception is expected. The check below turns it into an empty string so
        // that it can be compared with a name.
        const char* exception;
        // Empty also where an error did happen but was outranked: {Fail, Throw, OtherFail} expects
        // the exception and no error.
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
            // Checked before every single finish, so an early failure or cancellation must not
            // complete the combined task while others are pending.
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
        // Null even when every task succeeded: the values of the single tasks are not collected
        // here.
        EXPECT_EQ(all->result(), nullptr);
    }
}

// The order of finishing differs from the order of the list. The third task fails first and the
// second last, so the codes are listed as 8, 7. The first succeeds and adds no entry, which leaves
// two.
TEST(TKTaskTest, SeveralFailuresAreListedInTheOrderTheyHappened) {
    auto first = newSource(), second = newSource(), third = newSource();
    Ref<TKTask> errors(TKTask::taskForCompletionOfAllTasks({first->task(), second->task(), third->task()}));
    third->setError(kOtherFailure);
    first->setResult(nullptr);
    second->setError(kFailure);
    ASSERT_TRUE(finishes(errors));
    ASSERT_TRUE(errors->error());
    // The combined error has a domain of its own; the domains and codes of the single errors are
    // kept as dictionaries in its "errors" detail.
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
    // The exception is reached through its base type, so the cast checks that the concrete class,
    // which carries the list, was kept.
    const auto* several = dynamic_cast<const TKMultipleExceptionsException*>(exceptions->exception().get());
    ASSERT_NE(several, nullptr);
    EXPECT_EQ(several->reason(), "There were multiple exceptions.");
    ASSERT_EQ(several->exceptions().size(), 2u);
    EXPECT_EQ(several->exceptions()[0]->name(), "Second");
    EXPECT_EQ(several->exceptions()[1]->name(), "First");
    // Passed on through a continuation, it stays what it is.
    Ref<TKTask> passed(exceptions->continueWithSuccessBlock([](TKTask*) -> Ref<platform::Object> { return nullptr; }));
    ASSERT_TRUE(finishes(passed));
    // Had the success block run, the task would have ended with a null result. An exception here
    // shows that the failure skipped the block, and the cast shows that it was not reduced to its
    // base class.
    EXPECT_NE(dynamic_cast<const TKMultipleExceptionsException*>(passed->exception().get()), nullptr);
}

// The immediate executor runs the block within setResult, where the block calls back into the same
// task. A lock that one thread cannot take twice would hang here. The sum is 1 for the result plus
// 1 for being completed.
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
        // The warning depends on the calling thread and not on any real waiting: this task is
        // already complete, and the call is still logged.
        TKTask::taskWithResult(nullptr)->waitUntilFinished();
        EXPECT_TRUE(
            log.contains("Warning: A long-running operation is being executed on the main thread. \n Break on "
                         "warnBlockingOperationOnMainThread() to debug."));
    }
    auto source = newSource();
    // Atomic because the waiter writes it while this thread reads it.
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        source->task()->waitUntilFinished();
        waited = true;
    });
    // Gives the waiter a chance to run. The check after it holds however the threads are
    // scheduled, since nothing has completed the task yet.
    std::this_thread::yield();
    EXPECT_FALSE(waited.load());
    std::thread([&] { source->setResult(box(3)); }).join();
    // Returns only once the wait has ended, so the flag must be set by the next line.
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_EQ(unbox(source->task()->result()), 3);
}

}  // namespace

}  // namespace tk_task_test_cpp
