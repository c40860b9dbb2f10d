// The client's promises. A task completes once, with a result (an object or
// nothing), an error, an exception or a cancellation, and then runs the
// continuations attached to it; a continuation attached later runs at once.
// The producer completes a task through its KTTaskCompletionSource.
//
//   auto source = platform::make<KTTaskCompletionSource>();
//   KTTask* next = source->task()->dependentTaskWithBlock([](KTTask* t) -> platform::Ref<platform::Object> {
//       return t->result();      // runs on the global queue once the task completed
//   });
//   source->setResult(value);    // from any thread
//
// A dependent task's block runs on the queue given (the global queue by
// default). Its outcome: an exception the block throws becomes the dependent
// task's exception (anything thrown that is not a platform::Exception as a
// "KTForeignException"); a task it returns is followed and its outcome copied;
// any other object is the result. completionTaskWithBlock runs the block only
// after success and passes failures through unchanged.
//
// Each task's recursive lock guards its state; continuations run inside it on
// the completing thread, and only queue work. Waiting (waitUntilFinished,
// waitForResult) blocks until the task has completed: a wake-up of the
// condition without completion (spurious, or a broadcast from outside) does
// not end the wait. The task library's TKTask works the same way: both are
// made over TKTaskCore (libs/taskkit), which also lets a long chain that never
// ran go without deep recursion.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Object.h"
#include "taskkit/TKTaskCore.h"

// The condition that a task's waiters sleep on. It counts waiters and
// wake-ups, so that whoever holds the task can see that a waiter sleeps.
using KTTaskCondition = TKTaskCondition;

class KTTask : public TKTaskBase<KTTask> {
public:
    static constexpr const char* kClassName = "KTTask";
    using Block = std::function<platform::Ref<platform::Object>(KTTask* task)>;

    // Already completed tasks (autoreleased).
    static KTTask* taskWithResult(platform::Object* result);
    static KTTask* taskWithError(const platform::Error& error);
    static KTTask* taskWithException(const platform::Exception& exception);
    static KTTask* cancelledTask();
    // Completes once every task has. An exception of any of them is its
    // exception, else the first error (in the array's order), else a
    // cancellation of any cancels it; otherwise its result is nothing. An
    // empty array gives a task with no result, completed.
    static KTTask* taskDependentOnTasks(const std::vector<platform::Ref<KTTask>>& tasks);
    // A task whose result (nothing) is set on the global queue at `when`.
    static KTTask* taskWithDelay(std::chrono::steady_clock::time_point when);

    // Reading and completing: TKTaskBase.
    std::optional<platform::Exception> exception() const;

    KTTask* dependentTaskWithBlock(Block block);
    KTTask* dependentTaskWithBlock(Block block, platform::DispatchQueue* queue);
    KTTask* completionTaskWithBlock(Block block);
    KTTask* completionTaskWithQueue(platform::DispatchQueue* queue, Block block);

    void waitUntilFinished();
    // Waits, then: nothing for a cancelled task; throws the exception of a
    // task that has one; stores the error in `error` (when given) and gives
    // nothing for a failed task; else the result.
    platform::Ref<platform::Object> waitForResult(std::optional<platform::Error>* error);

    void warnOperationOnMainThread();
    void warnOperationOnMainThreadNoOp() {}

    std::recursive_mutex& lock() { return _core.lock(); }
    KTTaskCondition& condition() { return _core.condition(); }
    bool completed() const { return isCompleted(); }
    std::size_t callbackCount() const { return _core.callbackCount(); }

private:
    static TKTaskCore* coreOf(platform::Object* object);
};

// The producer's handle of a task (TKTaskProducer).
class KTTaskCompletionSource : public TKTaskProducer<KTTask> {
public:
    static KTTaskCompletionSource* taskCompletionSource();  // autoreleased
};

// Where a debugger can stop when a task is waited for on the main thread.
void logOperationOnMainThread();
