#include "social/core/KTTask.h"

#include <atomic>
#include <memory>

#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"

void KTTaskCondition::broadcast() {
    std::lock_guard lock(_mutex);
    _condition.notify_all();
}

std::size_t KTTaskCondition::waiters() const {
    std::lock_guard lock(_mutex);
    return _waiters;
}

std::size_t KTTaskCondition::wakeups() const {
    std::lock_guard lock(_mutex);
    return _wakeups;
}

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
    if (tasks.empty()) return taskWithResult(nullptr);
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    auto remaining = std::make_shared<std::atomic<std::size_t>>(tasks.size());
    for (const auto& task : tasks) {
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
    platform::DispatchQueue::global()->after(seconds > 0 ? seconds : 0, [source] { source->setResult(nullptr); });
    return source->task();
}

platform::Ref<platform::Object> KTTask::result() const {
    std::lock_guard lock(_lock);
    return _result;
}

std::optional<platform::Error> KTTask::error() const {
    std::lock_guard lock(_lock);
    return _error;
}

std::optional<platform::Exception> KTTask::exception() const {
    std::lock_guard lock(_lock);
    return _exception;
}

bool KTTask::isCancelled() const {
    std::lock_guard lock(_lock);
    return _cancelled;
}

bool KTTask::isCompleted() const {
    std::lock_guard lock(_lock);
    return _completed;
}

std::size_t KTTask::callbackCount() const {
    std::lock_guard lock(_lock);
    return _callbacks.size();
}

bool KTTask::tryComplete(const std::function<void()>& store) {
    std::lock_guard lock(_lock);
    if (_completed) return false;
    // The condition's mutex is taken with the state change, so that a waiter
    // between its check and its sleep cannot miss the broadcast.
    {
        std::lock_guard conditionLock(_condition._mutex);
        _completed = true;
        store();
    }
    runContinuations();
    return true;
}

bool KTTask::trySetResult(platform::Object* result) {
    return tryComplete([&] { _result = result; });
}

bool KTTask::trySetError(const platform::Error& error) {
    return tryComplete([&] { _error = error; });
}

bool KTTask::trySetException(const platform::Exception& exception) {
    return tryComplete([&] { _exception = exception; });
}

bool KTTask::trySetCancelled() {
    return tryComplete([&] { _cancelled = true; });
}

void KTTask::setResult(platform::Object* result) {
    if (!trySetResult(result)) platform::assertionFailure("Cannot set the result on a completed task.", "KTTask");
}

void KTTask::setError(const platform::Error& error) {
    if (!trySetError(error)) platform::assertionFailure("Cannot set the error on a completed task.", "KTTask");
}

void KTTask::setException(const platform::Exception& exception) {
    if (!trySetException(exception))
        platform::assertionFailure("Cannot set the exception on a completed task.", "KTTask");
}

void KTTask::cancel() {
    std::lock_guard lock(_lock);
    if (!trySetCancelled()) platform::assertionFailure("Cannot cancel a completed task.", "KTTask");
}

void KTTask::setCompleted() {
    std::lock_guard lock(_lock);
    std::lock_guard conditionLock(_condition._mutex);
    _completed = true;
}

void KTTask::runContinuations() {
    _condition.broadcast();
    auto callbacks = std::move(_callbacks);
    _callbacks.clear();
    for (auto& callback : callbacks) callback();
}

KTTask* KTTask::dependentTaskWithBlock(Block block) { return dependentTaskWithBlock(std::move(block), nullptr); }

KTTask* KTTask::dependentTaskWithBlock(Block block, platform::DispatchQueue* queue) {
    platform::Ref<KTTaskCompletionSource> source(KTTaskCompletionSource::taskCompletionSource());
    platform::Ref<platform::DispatchQueue> target(queue ? queue : platform::DispatchQueue::global());
    platform::Ref<KTTask> self(this);
    auto continuation = [source, target, self, block = std::move(block)] {
        target->async([source, target, self, block] {
            platform::Ref<platform::Object> returned;
            try {
                returned = block(self.get());
            } catch (const platform::Exception& exception) {
                source->setException(exception);
                return;
            }
            if (auto* inner = dynamic_cast<KTTask*>(returned.get())) {
                inner->dependentTaskWithBlock(
                    [source](KTTask* finished) -> platform::Ref<platform::Object> {
                        if (finished->isCancelled())
                            source->cancel();
                        else if (auto exception = finished->exception())
                            source->setException(*exception);
                        else if (auto error = finished->error())
                            source->setError(*error);
                        else
                            source->setResult(finished->result());
                        return nullptr;
                    },
                    target.get());
            } else {
                source->setResult(returned.get());
            }
        });
    };
    std::unique_lock lock(_lock);
    if (_completed) {
        lock.unlock();
        continuation();
    } else {
        _callbacks.push_back(std::move(continuation));
    }
    return source->task();
}

KTTask* KTTask::completionTaskWithBlock(Block block) { return completionTaskWithQueue(nullptr, std::move(block)); }

KTTask* KTTask::completionTaskWithQueue(platform::DispatchQueue* queue, Block block) {
    platform::Ref<platform::DispatchQueue> target(queue);
    return dependentTaskWithBlock([target, block = std::move(block)](KTTask* task) -> platform::Ref<platform::Object> {
        if (task->error() || task->exception() || task->isCancelled()) return platform::Ref<platform::Object>(task);
        return platform::Ref<platform::Object>(task->dependentTaskWithBlock(block, target.get()));
    });
}

void KTTask::warnOperationOnMainThread() { logOperationOnMainThread(); }

void KTTask::waitUntilFinished() {
    if (platform::Thread::isMainThread()) warnOperationOnMainThread();
    std::unique_lock conditionLock(_condition._mutex);
    // Completion is set with the condition's mutex held, so reading it here
    // under that mutex is exact; the loop outlasts wake-ups that come without
    // completion.
    while (!_completed) {
        ++_condition._waiters;
        _condition._condition.wait(conditionLock);
        --_condition._waiters;
        ++_condition._wakeups;
    }
}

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

KTTaskCompletionSource::KTTaskCompletionSource() : _task(platform::Ref<KTTask>::adopt(new KTTask())) {}

KTTaskCompletionSource* KTTaskCompletionSource::taskCompletionSource() {
    return platform::makeAutoreleased<KTTaskCompletionSource>();
}
