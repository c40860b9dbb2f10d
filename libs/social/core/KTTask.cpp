/*
 * Implements the client's promises over TKTaskCore: the factories make a completion source,
 * complete it or arrange for that, and hand out its task. Chaining goes through
 * dependentTaskWithBlock with a queue, which makes a source for the new task and lets the core
 * queue the block; the completion variants and the join of several tasks are built on it. The
 * waiting methods warn on the main thread, then block in the core.
 */
#include "social/core/KTTask.h"

#include <atomic>
#include <memory>

#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

void logOperationOnMainThread() {
    platform::log(
        "Warning: A long-running KTTask operation is being executed on the main thread. \n Break on "
        "logOperationOnMainThread() to debug.");
}

KTTask* KTTask::taskWithResult(platform::Object* result) {
    auto* source = KTTaskCompletionSource::taskCompletionSource();
    source->setResult(result);
    return source->task();
}

KTTask* KTTask::taskWithError(const platform::Error& error) {
    auto* source = KTTaskCompletionSource::taskCompletionSource();
    source->setError(error);
    return source->task();
}

KTTask* KTTask::taskWithException(const platform::Exception& exception) {
    auto* source = KTTaskCompletionSource::taskCompletionSource();
    source->setException(exception);
    return source->task();
}

KTTask* KTTask::cancelledTask() {
    auto* source = KTTaskCompletionSource::taskCompletionSource();
    source->cancel();
    return source->task();
}

KTTask* KTTask::taskDependentOnTasks(const std::vector<platform::Ref<KTTask>>& tasks) {
    // With no tasks, no continuation would run to settle the source, and the joined task would
    // stay open for good.
    if (tasks.empty()) return taskWithResult(nullptr);
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    // Shared by the continuations, which may run at the same time on the global queue. fetch_sub
    // gives the value before the subtraction, so with three tasks they see 3, 2 and 1, and the one
    // that sees 1 settles the source.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(tasks.size());
    for (const auto& task : tasks) {
        // The block holds its own copy of the list, so the tasks stay alive for the last block to
        // read their outcomes, whatever the caller does with its vector.
        task->dependentTaskWithBlock([source, remaining, tasks](KTTask*) -> platform::Ref<platform::Object> {
            if (remaining->fetch_sub(1) != 1) return nullptr;
            // Every task has completed: pass a failure on rather than report
            // success over it.
            for (const auto& t : tasks)
                if (auto exception = t->exception()) {
                    source->setException(*exception);
                    return nullptr;
                }
            for (const auto& t : tasks)
                if (auto error = t->error()) {
                    source->setError(*error);
                    return nullptr;
                }
            for (const auto& t : tasks)
                if (t->isCancelled()) {
                    source->cancel();
                    return nullptr;
                }
            source->setResult(nullptr);
            return nullptr;
        });
    }
    return source->task();
}

KTTask* KTTask::taskWithDelay(std::chrono::steady_clock::time_point when) {
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    const double seconds = std::chrono::duration<double>(when - std::chrono::steady_clock::now()).count();
    // A time already past gives a negative wait, which is raised to 0. The block's reference keeps
    // the source alive until then.
    platform::DispatchQueue::global()->after(seconds > 0 ? seconds : 0, [source] { source->setResult(nullptr); });
    return source->task();
}

std::optional<platform::Exception> KTTask::exception() const {
    auto exception = _core.exception();
    return exception ? std::optional(*exception) : std::nullopt;
}

// Tells the core whether an object that a block returned is a task to follow. Null, for another
// kind of object or for no object, makes it a plain result.
TKTaskCore* KTTask::coreOf(platform::Object* object) {
    auto* task = dynamic_cast<KTTask*>(object);
    return task ? &task->_core : nullptr;
}

KTTask* KTTask::dependentTaskWithBlock(Block block) { return dependentTaskWithBlock(std::move(block), nullptr); }

KTTask* KTTask::dependentTaskWithBlock(Block block, platform::DispatchQueue* queue) {
    KTTaskCompletionSource* source = KTTaskCompletionSource::taskCompletionSource();
    platform::Ref<platform::DispatchQueue> target(queue ? queue : platform::DispatchQueue::global());
    // The block runs on the queue, and so does the passing on of the outcome
    // of a task it returns.
    auto onTarget = [target](TKTaskCore::Work work) { target->async(std::move(work)); };
    const TKTaskCore::Continuation how{
        .schedule = onTarget,
        .follow = onTarget,
        .foreignExceptionName = "KTForeignException",
        .coreOf = &KTTask::coreOf,
    };
    _core.continueWith(
        how, [this, block = std::move(block)] { return block(this); }, platform::Ref<platform::Object>(source),
        source->task()->_core);
    return source->task();
}

KTTask* KTTask::completionTaskWithBlock(Block block) { return completionTaskWithQueue(nullptr, std::move(block)); }

// The outer block runs on the global queue and just looks at how the task ended; the caller's
// block goes to the queue asked for. A null queue becomes the global one in
// dependentTaskWithBlock.
KTTask* KTTask::completionTaskWithQueue(platform::DispatchQueue* queue, Block block) {
    platform::Ref<platform::DispatchQueue> target(queue);
    return dependentTaskWithBlock([target, block = std::move(block)](KTTask* task) -> platform::Ref<platform::Object> {
        // Returning the faulted task itself makes the new task follow it and copy its outcome, so
        // the caller's block is skipped.
        if (task->_core.isFaulted()) return platform::Ref<platform::Object>(task);
        return platform::Ref<platform::Object>(task->dependentTaskWithBlock(block, target.get()));
    });
}

void KTTask::warnOperationOnMainThread() { logOperationOnMainThread(); }

void KTTask::waitUntilFinished() {
    if (platform::Thread::isMainThread()) warnOperationOnMainThread();
    _core.waitUntilFinished();
}

// `error` is written for a failed task alone and is otherwise left as it was. Nothing can mean
// cancellation, failure or an empty result, so a caller that must tell them apart has to ask the
// task.
platform::Ref<platform::Object> KTTask::waitForResult(std::optional<platform::Error>* error) {
    waitUntilFinished();
    if (isCancelled()) return nullptr;
    if (auto exception = this->exception()) throw *exception;
    if (auto failure = this->error()) {
        if (error) *error = failure;
        return nullptr;
    }
    return result();
}

KTTaskCompletionSource* KTTaskCompletionSource::taskCompletionSource() {
    return platform::makeAutoreleased<KTTaskCompletionSource>();
}
