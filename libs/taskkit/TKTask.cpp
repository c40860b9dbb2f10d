/*
 * Builds tasks that are already completed, timed or joined from others, and attaches continuations
 * to them. The factories make a completion source, complete it or hand it to a later callback, and
 * return its task. The continuation methods all end in continueWithExecutor, which gives the core
 * a scheduler, a way to follow returned tasks and the producer of the next task. A join is made of
 * such continuations sharing one tally, and the last of them settles the outcome.
 */
#include "taskkit/TKTask.h"

#include <atomic>
#include <string>
#include <utility>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

namespace {

using platform::Ref;

platform::Value describe(const platform::Error& error) {
    return platform::Value::Dictionary{
        {"domain", error.domain()}, {"code", error.code()}, {"details", error.details()}};
}

}  // namespace

TKTask* TKTask::taskWithResult(platform::Object* result) {
    auto* source = TKTaskCompletionSource::taskCompletionSource();
    source->setResult(result);
    return source->task();
}

TKTask* TKTask::taskWithError(const platform::Error& error) {
    auto* source = TKTaskCompletionSource::taskCompletionSource();
    source->setError(error);
    return source->task();
}

TKTask* TKTask::taskWithException(const platform::Exception& exception) {
    auto* source = TKTaskCompletionSource::taskCompletionSource();
    source->setException(exception);
    return source->task();
}

TKTask* TKTask::cancelledTask() {
    auto* source = TKTaskCompletionSource::taskCompletionSource();
    source->cancel();
    return source->task();
}

TKTask* TKTask::taskWithDelay(std::int32_t milliseconds) {
    // The source comes autoreleased; the copy of this Ref in the timer's block keeps it, and
    // through it the task, until the delay is over.
    Ref<TKTaskCompletionSource> source(TKTaskCompletionSource::taskCompletionSource());
    // Dividing by 1000.0 keeps fractions, so 1500 gives 1.5 seconds; zero and negative delays
    // become 0.
    const double seconds = milliseconds > 0 ? milliseconds / 1000.0 : 0;
    platform::DispatchQueue::global()->after(seconds, [source] { source->setResult(nullptr); });
    return source->task();
}

TKTask* TKTask::taskForCompletionOfAllTasks(const std::vector<Ref<TKTask>>& tasks) {
    // With no tasks no continuation would ever run, and nothing would complete the source.
    if (tasks.empty()) return taskWithResult(nullptr);
    struct Tally {
        std::atomic<std::int32_t> unfinished;
        std::atomic<std::int32_t> cancelled{0};
        std::mutex monitor;
        std::vector<platform::Error> errors;
        std::vector<ExceptionPtr> exceptions;
    };
    auto tally = std::make_shared<Tally>();
    // The full count must stand before the first attach: a task that has already completed can run
    // its continuation inside this loop, and a count raised step by step could reach zero too
    // early.
    tally->unfinished = static_cast<std::int32_t>(tasks.size());
    Ref<TKTaskCompletionSource> source(TKTaskCompletionSource::taskCompletionSource());
    for (const auto& task : tasks) {
        task->continueWithBlock([tally, source](TKTask* finished) -> Ref<platform::Object> {
            if (finished->isCancelled()) {
                ++tally->cancelled;
            } else if (auto exception = finished->exception()) {
                std::lock_guard lock(tally->monitor);
                tally->exceptions.push_back(exception);
            } else if (auto error = finished->error()) {
                std::lock_guard lock(tally->monitor);
                tally->errors.push_back(*error);
            }
            // Each continuation records its outcome before counting down, so the one that reaches
            // zero sees them all. With three tasks the count goes from 3 to 2, 1 and 0, and only
            // the last goes on to complete the source.
            if (--tally->unfinished != 0) return nullptr;
            std::lock_guard lock(tally->monitor);
            // One cancellation outweighs failures: with one task cancelled and two failed, the
            // collected errors are dropped.
            if (tally->cancelled > 0) {
                source->cancel();
            } else if (tally->exceptions.size() == 1) {
                source->setException(*tally->exceptions.front());
            } else if (tally->exceptions.size() > 1) {
                source->setException(TKMultipleExceptionsException(tally->exceptions));
            } else if (tally->errors.empty()) {
                source->setResult(nullptr);
            } else if (tally->errors.size() == 1) {
                source->setError(tally->errors.front());
            } else {
                platform::Value::Array errors;
                for (const auto& error : tally->errors) errors.push_back(describe(error));
                source->setError(platform::Error(kErrorDomain, kMultipleErrorsCode,
                                                 platform::Value::Dictionary{{"errors", std::move(errors)}}));
            }
            return nullptr;
        });
    }
    return source->task();
}

TKTaskCore* TKTask::coreOf(platform::Object* object) {
    auto* task = dynamic_cast<TKTask*>(object);
    return task ? &task->_core : nullptr;
}

TKTask* TKTask::continueWithExecutor(TKExecutor* executor, Block block) {
    TKTaskCompletionSource* source = TKTaskCompletionSource::taskCompletionSource();
    Ref<TKExecutor> kept(executor);
    const TKTaskCore::Continuation how{
        .schedule = [kept](TKTaskCore::Work work) { kept->execute(std::move(work)); },
        // A returned task's outcome passes on through a continuation of its own.
        .follow = [](TKTaskCore::Work work) { TKExecutor::defaultExecutor()->execute(std::move(work)); },
        .foreignExceptionName = "TKForeignException",
        .coreOf = &TKTask::coreOf,
    };
    // The block captures a bare this, which is enough because the core takes a reference to this
    // task when it hands the work to the scheduler. The Ref to the source keeps the next task
    // alive from here until the work has run.
    _core.continueWith(
        how, [this, block = std::move(block)] { return block(this); }, Ref<platform::Object>(source),
        source->task()->_core);
    return source->task();
}

TKTask* TKTask::continueWithBlock(Block block) {
    return continueWithExecutor(TKExecutor::defaultExecutor(), std::move(block));
}

TKTask* TKTask::continueWithExecutorWithSuccessBlock(TKExecutor* executor, Block block) {
    return continueWithExecutor(executor, [block = std::move(block)](TKTask* task) -> Ref<platform::Object> {
        // Handing back the failed task itself makes the core follow it and copy its cancellation,
        // exception or error to the next task, without calling the block.
        if (task->_core.isFaulted()) return Ref<platform::Object>(task);
        return block(task);
    });
}

TKTask* TKTask::continueWithSuccessBlock(Block block) {
    return continueWithExecutorWithSuccessBlock(TKExecutor::defaultExecutor(), std::move(block));
}

void TKTask::warnOperationOnMainThread() {
    platform::logLine(
        "Warning: A long-running operation is being executed on the main thread. \n Break on "
        "warnBlockingOperationOnMainThread() to debug.");
}

void TKTask::waitUntilFinished() {
    // The warning does not end the call: the main thread still waits, and the line is logged even
    // when the task has already completed.
    if (platform::Thread::isMainThread()) warnOperationOnMainThread();
    _core.waitUntilFinished();
}

TKTaskCompletionSource* TKTaskCompletionSource::taskCompletionSource() {
    return platform::makeAutoreleased<TKTaskCompletionSource>();
}
