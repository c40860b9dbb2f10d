#include "taskkit/TKTask.h"

#include <atomic>
#include <string>
#include <utility>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

namespace {

using platform::Ref;

// The name a continuation's exception gets when it is not one of the
// platform's own (a standard library exception or anything else thrown).
constexpr const char* kForeignExceptionName = "TKForeignException";

// A copy of `exception` that keeps its kind.
TKTask::ExceptionPtr share(const platform::Exception& exception) {
    if (const auto* several = dynamic_cast<const TKMultipleExceptionsException*>(&exception))
        return std::make_shared<TKMultipleExceptionsException>(*several);
    return std::make_shared<platform::Exception>(exception);
}

// Continuations of tasks being destroyed on this thread, released one after
// another by the outermost destructor instead of inside one another: each
// holds the source of the next task of a chain.
thread_local std::vector<std::function<void()>>* tDoomedContinuations = nullptr;

// Passes a finished task's outcome on to `source`, unless that task was
// completed otherwise in the meantime.
void passOutcome(TKTask* finished, TKTaskCompletionSource* source) {
    if (finished->isCancelled())
        source->trySetCancelled();
    else if (auto exception = finished->exception())
        source->trySetException(*exception);
    else if (auto error = finished->error())
        source->trySetError(*error);
    else
        source->trySetResult(finished->result().get());
}

// Runs a continuation's block for `antecedent` and completes `source` with
// what it gives.
void runContinuation(const TKTask::Block& block, TKTask* antecedent, const Ref<TKTaskCompletionSource>& source) {
    Ref<platform::Object> returned;
    try {
        returned = block(antecedent);
    } catch (const platform::Exception& exception) {
        source->trySetException(exception);
        return;
    } catch (const std::exception& exception) {
        source->trySetException(platform::Exception(kForeignExceptionName, exception.what()));
        return;
    } catch (...) {
        source->trySetException(
            platform::Exception(kForeignExceptionName, "A continuation threw a value that is not an exception."));
        return;
    }
    if (auto* inner = dynamic_cast<TKTask*>(returned.get())) {
        inner->continueWithBlock([source](TKTask* finished) -> Ref<platform::Object> {
            passOutcome(finished, source.get());
            return nullptr;
        });
    } else {
        source->trySetResult(returned.get());
    }
}

platform::Value describe(const platform::Error& error) {
    return platform::Value::Dictionary{
        {"domain", error.domain()}, {"code", error.code()}, {"details", error.details()}};
}

}  // namespace

TKMultipleExceptionsException::TKMultipleExceptionsException(
    std::vector<std::shared_ptr<const platform::Exception>> exceptions)
    : platform::Exception("TKMultipleExceptionsException", "There were multiple exceptions.",
                          {{"exceptions", std::to_string(exceptions.size())}}),
      _exceptions(std::move(exceptions)) {}

TKTask::TKTask() = default;

TKTask::~TKTask() {
    if (tDoomedContinuations) {
        for (auto& callback : _callbacks) tDoomedContinuations->push_back(std::move(callback));
        return;
    }
    std::vector<std::function<void()>> doomed = std::move(_callbacks);
    tDoomedContinuations = &doomed;
    while (!doomed.empty()) {
        // Released at the end of this turn; the tasks it frees add theirs.
        std::function<void()> callback = std::move(doomed.back());
        doomed.pop_back();
    }
    tDoomedContinuations = nullptr;
}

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
    Ref<TKTaskCompletionSource> source(TKTaskCompletionSource::taskCompletionSource());
    const double seconds = milliseconds > 0 ? milliseconds / 1000.0 : 0;
    platform::DispatchQueue::global()->after(seconds, [source] { source->setResult(nullptr); });
    return source->task();
}

TKTask* TKTask::taskForCompletionOfAllTasks(const std::vector<Ref<TKTask>>& tasks) {
    if (tasks.empty()) return taskWithResult(nullptr);
    struct Tally {
        std::atomic<std::int32_t> unfinished;
        std::atomic<std::int32_t> cancelled{0};
        std::mutex monitor;
        std::vector<platform::Error> errors;
        std::vector<ExceptionPtr> exceptions;
    };
    auto tally = std::make_shared<Tally>();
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
            if (--tally->unfinished != 0) return nullptr;
            std::lock_guard lock(tally->monitor);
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

Ref<platform::Object> TKTask::result() const {
    std::lock_guard lock(_lock);
    return _result;
}

std::optional<platform::Error> TKTask::error() const {
    std::lock_guard lock(_lock);
    return _error;
}

TKTask::ExceptionPtr TKTask::exception() const {
    std::lock_guard lock(_lock);
    return _exception;
}

bool TKTask::isCancelled() const {
    std::lock_guard lock(_lock);
    return _cancelled;
}

bool TKTask::isCompleted() const {
    std::lock_guard lock(_lock);
    return _completed;
}

bool TKTask::tryComplete(const std::function<void()>& store) {
    Ref<TKTask> keep(this);  // a continuation may drop the last other reference
    std::lock_guard lock(_lock);
    if (_completed) return false;
    {
        // Set under the condition's mutex, so that a waiter between its check
        // and its sleep cannot miss the wake-up.
        std::lock_guard conditionLock(_conditionMutex);
        _completed = true;
        store();
    }
    _condition.notify_all();
    auto callbacks = std::move(_callbacks);
    _callbacks.clear();
    for (auto& callback : callbacks) callback();
    return true;
}

bool TKTask::trySetResult(platform::Object* result) {
    return tryComplete([&] { _result = result; });
}

bool TKTask::trySetError(const platform::Error& error) {
    return tryComplete([&] { _error = error; });
}

bool TKTask::trySetException(const platform::Exception& exception) { return trySetExceptionPointer(share(exception)); }

bool TKTask::trySetExceptionPointer(ExceptionPtr exception) {
    return tryComplete([&] { _exception = std::move(exception); });
}

bool TKTask::trySetCancelled() {
    return tryComplete([&] { _cancelled = true; });
}

void TKTask::setResult(platform::Object* result) {
    if (!trySetResult(result)) platform::assertionFailure("Cannot set the result on a completed task.", "TKTask");
}

void TKTask::setError(const platform::Error& error) {
    if (!trySetError(error)) platform::assertionFailure("Cannot set the error on a completed task.", "TKTask");
}

void TKTask::setException(const platform::Exception& exception) {
    if (!trySetException(exception))
        platform::assertionFailure("Cannot set the exception on a completed task.", "TKTask");
}

void TKTask::cancel() {
    std::lock_guard lock(_lock);
    if (!trySetCancelled()) platform::assertionFailure("Cannot cancel a completed task.", "TKTask");
}

void TKTask::setCompleted() {
    tryComplete([] {});
}

TKTask* TKTask::continueWithExecutor(TKExecutor* executor, Block block) {
    Ref<TKTaskCompletionSource> source(TKTaskCompletionSource::taskCompletionSource());
    Ref<TKExecutor> kept(executor);
    // The antecedent itself runs the wrapper (or it runs below, at once), so
    // the wrapper needs no reference to it until it hands the work on.
    TKTask* antecedent = this;
    auto wrapper = [source, kept, antecedent, block = std::move(block)]() mutable {
        kept->execute([source, task = Ref<TKTask>(antecedent), block = std::move(block)] {
            runContinuation(block, task.get(), source);
        });
    };
    std::unique_lock lock(_lock);
    if (_completed) {
        lock.unlock();
        wrapper();
    } else {
        _callbacks.push_back(std::move(wrapper));
    }
    return source->task();
}

TKTask* TKTask::continueWithBlock(Block block) {
    return continueWithExecutor(TKExecutor::defaultExecutor(), std::move(block));
}

TKTask* TKTask::continueWithExecutorWithSuccessBlock(TKExecutor* executor, Block block) {
    return continueWithExecutor(executor, [block = std::move(block)](TKTask* task) -> Ref<platform::Object> {
        if (task->error() || task->exception() || task->isCancelled()) return Ref<platform::Object>(task);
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
    if (platform::Thread::isMainThread()) warnOperationOnMainThread();
    std::unique_lock conditionLock(_conditionMutex);
    // Completion is set under this mutex; the loop outlasts wake-ups that
    // come without it.
    _condition.wait(conditionLock, [&] { return _completed; });
}

TKTaskCompletionSource::TKTaskCompletionSource() : _task(Ref<TKTask>::adopt(new TKTask())) {}

TKTaskCompletionSource* TKTaskCompletionSource::taskCompletionSource() {
    return platform::makeAutoreleased<TKTaskCompletionSource>();
}
