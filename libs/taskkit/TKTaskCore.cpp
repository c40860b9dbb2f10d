#include "taskkit/TKTaskCore.h"

#include <string>
#include <utility>

namespace {

using platform::Ref;

// A copy of `exception` that keeps its kind.
TKTaskCore::ExceptionPtr share(const platform::Exception& exception) {
    if (const auto* several = dynamic_cast<const TKMultipleExceptionsException*>(&exception))
        return std::make_shared<TKMultipleExceptionsException>(*several);
    return std::make_shared<platform::Exception>(exception);
}

// Continuations of tasks being let go on this thread, released one after
// another by the outermost core's destructor instead of inside one another:
// each holds the producer of the next task of a chain.
thread_local std::vector<TKTaskCore::Work>* tDoomedContinuations = nullptr;

}  // namespace

TKMultipleExceptionsException::TKMultipleExceptionsException(
    std::vector<std::shared_ptr<const platform::Exception>> exceptions)
    : platform::Exception("TKMultipleExceptionsException", "There were multiple exceptions.",
                          {{"exceptions", std::to_string(exceptions.size())}}),
      _exceptions(std::move(exceptions)) {}

void TKTaskCondition::broadcast() {
    std::lock_guard lock(_mutex);
    _condition.notify_all();
}

std::size_t TKTaskCondition::waiters() const {
    std::lock_guard lock(_mutex);
    return _waiters;
}

std::size_t TKTaskCondition::wakeups() const {
    std::lock_guard lock(_mutex);
    return _wakeups;
}

TKTaskCore::~TKTaskCore() {
    if (tDoomedContinuations) {
        for (auto& callback : _callbacks) tDoomedContinuations->push_back(std::move(callback));
        return;
    }
    std::vector<Work> doomed = std::move(_callbacks);
    tDoomedContinuations = &doomed;
    while (!doomed.empty()) {
        // Released at the end of this turn; the tasks it frees add theirs.
        Work callback = std::move(doomed.back());
        doomed.pop_back();
    }
    tDoomedContinuations = nullptr;
}

Ref<platform::Object> TKTaskCore::result() const {
    std::lock_guard lock(_lock);
    return _result;
}

std::optional<platform::Error> TKTaskCore::error() const {
    std::lock_guard lock(_lock);
    return _error;
}

TKTaskCore::ExceptionPtr TKTaskCore::exception() const {
    std::lock_guard lock(_lock);
    return _exception;
}

bool TKTaskCore::isCancelled() const {
    std::lock_guard lock(_lock);
    return _cancelled;
}

bool TKTaskCore::isCompleted() const {
    std::lock_guard lock(_lock);
    return _completed;
}

bool TKTaskCore::isFaulted() const {
    std::lock_guard lock(_lock);
    return _error || _exception || _cancelled;
}

std::size_t TKTaskCore::callbackCount() const {
    std::lock_guard lock(_lock);
    return _callbacks.size();
}

bool TKTaskCore::tryComplete(const std::function<void()>& store) {
    Ref<platform::Object> keep(_owner);  // a continuation may drop the last other reference
    std::lock_guard lock(_lock);
    if (_completed) return false;
    {
        // Set under the condition's mutex, so that a waiter between its check
        // and its sleep cannot miss the wake-up.
        std::lock_guard conditionLock(_condition._mutex);
        _completed = true;
        store();
    }
    _condition._condition.notify_all();
    auto callbacks = std::move(_callbacks);
    _callbacks.clear();
    for (auto& callback : callbacks) callback();
    return true;
}

bool TKTaskCore::trySetResult(platform::Object* result) {
    return tryComplete([&] { _result = result; });
}

bool TKTaskCore::trySetError(const platform::Error& error) {
    return tryComplete([&] { _error = error; });
}

bool TKTaskCore::trySetException(const platform::Exception& exception) { return trySetException(share(exception)); }

bool TKTaskCore::trySetException(ExceptionPtr exception) {
    return tryComplete([&] { _exception = std::move(exception); });
}

bool TKTaskCore::trySetCancelled() {
    return tryComplete([&] { _cancelled = true; });
}

bool TKTaskCore::trySetCompleted() {
    return tryComplete([] {});
}

void TKTaskCore::setResult(platform::Object* result, const char* where) {
    if (!trySetResult(result)) platform::assertionFailure("Cannot set the result on a completed task.", where);
}

void TKTaskCore::setError(const platform::Error& error, const char* where) {
    if (!trySetError(error)) platform::assertionFailure("Cannot set the error on a completed task.", where);
}

void TKTaskCore::setException(const platform::Exception& exception, const char* where) {
    if (!trySetException(exception)) platform::assertionFailure("Cannot set the exception on a completed task.", where);
}

void TKTaskCore::cancel(const char* where) {
    std::lock_guard lock(_lock);
    if (!trySetCancelled()) platform::assertionFailure("Cannot cancel a completed task.", where);
}

void TKTaskCore::takeOutcomeOf(const TKTaskCore& finished) {
    if (finished.isCancelled())
        trySetCancelled();
    else if (auto exception = finished.exception())
        trySetException(std::move(exception));
    else if (auto error = finished.error())
        trySetError(*error);
    else
        trySetResult(finished.result().get());
}

void TKTaskCore::whenCompleted(Work work) {
    std::unique_lock lock(_lock);
    if (_completed) {
        lock.unlock();
        work();
    } else {
        _callbacks.push_back(std::move(work));
    }
}

void TKTaskCore::continueWith(const Continuation& how, Body body, Ref<platform::Object> nextOwner, TKTaskCore& next) {
    // The antecedent itself runs the wrapper (or it runs at once, while the
    // caller holds it), so the wrapper needs no reference to it until it
    // hands the work on.
    platform::Object* antecedent = _owner;
    TKTaskCore* target = &next;
    whenCompleted([how, antecedent, body = std::move(body), nextOwner = std::move(nextOwner), target]() mutable {
        how.schedule([how, kept = Ref<platform::Object>(antecedent), body = std::move(body),
                      nextOwner = std::move(nextOwner), target] { run(how, body, nextOwner, *target); });
    });
}

void TKTaskCore::run(const Continuation& how, const Body& body, const Ref<platform::Object>& nextOwner,
                     TKTaskCore& next) {
    Ref<platform::Object> returned;
    try {
        returned = body();
    } catch (const platform::Exception& exception) {
        next.trySetException(exception);
        return;
    } catch (const std::exception& exception) {
        next.trySetException(platform::Exception(how.foreignExceptionName, exception.what()));
        return;
    } catch (...) {
        next.trySetException(
            platform::Exception(how.foreignExceptionName, "A continuation threw a value that is not an exception."));
        return;
    }
    TKTaskCore* inner = how.coreOf(returned.get());
    if (!inner) {
        next.trySetResult(returned.get());
        return;
    }
    // The returned task holds the next task's producer until it completes.
    platform::Object* innerOwner = returned.get();
    TKTaskCore* target = &next;
    inner->whenCompleted([follow = how.follow, inner, innerOwner, nextOwner, target] {
        follow([kept = Ref<platform::Object>(innerOwner), inner, nextOwner, target] { target->takeOutcomeOf(*inner); });
    });
}

void TKTaskCore::waitUntilFinished() {
    std::unique_lock conditionLock(_condition._mutex);
    // Completion is set under this mutex, so reading it here is exact; the
    // loop outlasts wake-ups that come without it.
    while (!_completed) {
        ++_condition._waiters;
        _condition._condition.wait(conditionLock);
        --_condition._waiters;
        ++_condition._wakeups;
    }
}
