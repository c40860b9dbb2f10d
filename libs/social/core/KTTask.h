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
// default). Its outcome: an exception the block throws (a platform::Exception)
// becomes the dependent task's exception; a task it returns is followed and
// its outcome copied; any other object is the result. completionTaskWithBlock
// runs the block only after success and passes failures through unchanged.
//
// Each task's recursive lock guards its state; continuations run inside it on
// the completing thread, and only queue work. Waiting (waitUntilFinished,
// waitForResult) blocks until the task has completed: a wake-up of the
// condition without completion (spurious, or a broadcast from outside) does
// not end the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Object.h"

// The condition that a task's waiters sleep on. It counts waiters and
// wake-ups, so that whoever holds the task can see that a waiter sleeps.
class KTTaskCondition {
public:
    void broadcast();
    std::size_t waiters() const;
    std::size_t wakeups() const;

private:
    friend class KTTask;
    mutable std::mutex _mutex;
    std::condition_variable _condition;
    std::size_t _waiters = 0;
    std::size_t _wakeups = 0;
};

class KTTask : public platform::Object {
public:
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

    platform::Ref<platform::Object> result() const;
    std::optional<platform::Error> error() const;
    std::optional<platform::Exception> exception() const;
    bool isCancelled() const;
    bool isCompleted() const;

    // False, and nothing changes, once the task has completed.
    bool trySetResult(platform::Object* result);
    bool trySetError(const platform::Error& error);
    bool trySetException(const platform::Exception& exception);
    bool trySetCancelled();
    // The same; completing a completed task asserts.
    void setResult(platform::Object* result);
    void setError(const platform::Error& error);
    void setException(const platform::Exception& exception);
    void cancel();
    // Marks the task completed without running its continuations.
    void setCompleted();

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

    std::recursive_mutex& lock() { return _lock; }
    KTTaskCondition& condition() { return _condition; }
    bool completed() const { return isCompleted(); }
    std::size_t callbackCount() const;

private:
    friend class KTTaskCompletionSource;
    // Completes under the lock with `store`, unless completed already.
    bool tryComplete(const std::function<void()>& store);
    void runContinuations();  // with _lock held

    platform::Ref<platform::Object> _result;
    std::optional<platform::Error> _error;
    std::optional<platform::Exception> _exception;
    bool _cancelled = false;
    bool _completed = false;
    mutable std::recursive_mutex _lock;
    KTTaskCondition _condition;
    std::vector<std::function<void()>> _callbacks;
};

// The producer's handle of a task.
class KTTaskCompletionSource : public platform::Object {
public:
    KTTaskCompletionSource();
    static KTTaskCompletionSource* taskCompletionSource();  // autoreleased

    KTTask* task() const { return _task.get(); }

    void setResult(platform::Object* result) { _task->setResult(result); }
    void setError(const platform::Error& error) { _task->setError(error); }
    void setException(const platform::Exception& exception) { _task->setException(exception); }
    void cancel() { _task->cancel(); }
    bool trySetResult(platform::Object* result) { return _task->trySetResult(result); }
    bool trySetError(const platform::Error& error) { return _task->trySetError(error); }
    bool trySetException(const platform::Exception& exception) { return _task->trySetException(exception); }
    bool trySetCancelled() { return _task->trySetCancelled(); }

private:
    platform::Ref<KTTask> _task;
};

// Where a debugger can stop when a task is waited for on the main thread.
void logOperationOnMainThread();
