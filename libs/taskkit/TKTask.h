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

class TKTask : public TKTaskBase<TKTask> {
public:
    static constexpr const char* kClassName = "TKTask";
    using Block = std::function<platform::Ref<platform::Object>(TKTask* task)>;
    using ExceptionPtr = TKTaskCore::ExceptionPtr;

    // The domain and code of the error of a task waiting for several failed
    // tasks; its "errors" detail lists them (domain, code and details each).
    static constexpr const char* kErrorDomain = "taskkit";
    static constexpr std::int64_t kMultipleErrorsCode = 80175001;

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

    // Reading and completing: TKTaskBase.
    ExceptionPtr exception() const { return _core.exception(); }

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
};

// The producer's handle of a task: the only sanctioned way to complete it
// (TKTaskProducer).
class TKTaskCompletionSource : public TKTaskProducer<TKTask> {
public:
    static TKTaskCompletionSource* taskCompletionSource();  // autoreleased
};
