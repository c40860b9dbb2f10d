// The framework's promises. A task completes exactly once, with a result (an
// object or nothing), an error, an exception or a cancellation; continuations
// attached to it run on an executor once it has completed. The producer
// completes it through its TKTaskCompletionSource.
//
//   auto source = platform::Ref<TKTaskCompletionSource>(TKTaskCompletionSource::taskCompletionSource());
//   source->task()->continueWithBlock([](TKTask* t) -> platform::Ref<platform::Object> {
//       return t->result();          // inline on the completing thread, or on the global queue when deep
//   });
//   source->setResult(value);        // from any thread
//
// A continuation's own task takes its block's outcome: an exception the block
// throws becomes its exception (whatever its type, so none is lost); a task
// the block returns is followed and its outcome copied; any other object is
// its result. Success blocks run only after success and pass failures on.
//
// Each task's recursive lock guards its state. Continuations attached before
// completion run on the completing thread inside that lock and only hand work
// to their executor; one attached afterwards runs on the attaching thread.
// Tasks and the sources of their continuations own each other one way only,
// and a long chain of them is torn down without deep recursion. The social
// client's KTTask works the same way: both are made over TKTaskCore.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Object.h"
#include "taskkit/TKExecutor.h"
#include "taskkit/TKTaskCore.h"

class TKTask : public platform::Object {
public:
    using Block = std::function<platform::Ref<platform::Object>(TKTask* task)>;
    using ExceptionPtr = TKTaskCore::ExceptionPtr;

    // The domain and code of the error of a task waiting for several failed
    // tasks; its "errors" detail lists them (domain, code and details each).
    static constexpr const char* kErrorDomain = "taskkit";
    static constexpr std::int64_t kMultipleErrorsCode = 80175001;

    TKTask() = default;

    // Already completed tasks (autoreleased).
    static TKTask* taskWithResult(platform::Object* result);
    static TKTask* taskWithError(const platform::Error& error);
    static TKTask* taskWithException(const platform::Exception& exception);
    static TKTask* cancelledTask();
    // A task whose result (nothing) is set on the global queue after
    // `milliseconds`.
    static TKTask* taskWithDelay(std::int32_t milliseconds);
    // Completes once every task has: cancelled if any was; else with the one
    // exception, or a TKMultipleExceptionsException of several; else with the
    // one error, or the "taskkit" error 80175001 of several; else with no
    // result. Failures are listed in the order the tasks finished. An empty
    // list gives a task completed with no result.
    static TKTask* taskForCompletionOfAllTasks(const std::vector<platform::Ref<TKTask>>& tasks);

    platform::Ref<platform::Object> result() const { return _core.result(); }
    std::optional<platform::Error> error() const { return _core.error(); }
    ExceptionPtr exception() const { return _core.exception(); }
    bool isCancelled() const { return _core.isCancelled(); }
    bool isCompleted() const { return _core.isCompleted(); }

    // False, and nothing changes, once the task has completed.
    bool trySetResult(platform::Object* result) { return _core.trySetResult(result); }
    bool trySetError(const platform::Error& error) { return _core.trySetError(error); }
    bool trySetException(const platform::Exception& exception) { return _core.trySetException(exception); }
    bool trySetCancelled() { return _core.trySetCancelled(); }
    // The same; completing a completed task raises an internal inconsistency.
    void setResult(platform::Object* result) { _core.setResult(result, "TKTask"); }
    void setError(const platform::Error& error) { _core.setError(error, "TKTask"); }
    void setException(const platform::Exception& exception) { _core.setException(exception, "TKTask"); }
    void cancel() { _core.cancel("TKTask"); }
    // Completes the task with no outcome stored (a success without result),
    // running its continuations and waking its waiters like any completion;
    // nothing when it has completed already.
    void setCompleted() { _core.trySetCompleted(); }

    // The continuation's task (autoreleased).
    TKTask* continueWithExecutor(TKExecutor* executor, Block block);
    TKTask* continueWithBlock(Block block);  // on the default executor
    TKTask* continueWithExecutorWithSuccessBlock(TKExecutor* executor, Block block);
    TKTask* continueWithSuccessBlock(Block block);

    // Blocks the calling thread until the task has completed; on the main
    // thread it first logs a warning.
    void waitUntilFinished();
    static void warnOperationOnMainThread();

private:
    static TKTaskCore* coreOf(platform::Object* object);

    TKTaskCore _core{this};
};

// The producer's handle of a task: the only sanctioned way to complete it.
class TKTaskCompletionSource : public platform::Object {
public:
    TKTaskCompletionSource();
    static TKTaskCompletionSource* taskCompletionSource();  // autoreleased

    TKTask* task() const { return _task.get(); }

    void setResult(platform::Object* result) { _task->setResult(result); }
    void setError(const platform::Error& error) { _task->setError(error); }
    void setException(const platform::Exception& exception) { _task->setException(exception); }
    void cancel() { _task->cancel(); }
    bool trySetResult(platform::Object* result) { return _task->trySetResult(result); }
    bool trySetError(const platform::Error& error) { return _task->trySetError(error); }
    bool trySetException(const platform::Exception& exception) { return _task->trySetException(exception); }
    bool trySetCancelled() { return _task->trySetCancelled(); }

private:
    platform::Ref<TKTask> _task;
};
