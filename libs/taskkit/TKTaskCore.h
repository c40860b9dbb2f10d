// The one algorithm behind two promise classes: this library's TKTask and the
// social client's KTTask. They differ in their interfaces and in where their
// continuations run, not in how a task completes, runs its continuations,
// wakes its waiters and is let go; each task holds a core and works through
// it, so that a fix to any of that lands in both.
//
//   class MyTask : public platform::Object {
//       TKTaskCore _core{this};
//   };
//   _core.trySetResult(value);                    // from any thread
//   _core.continueWith(how, [this] { return block(this); }, producer, next->_core);
//
// A task completes once, under its recursive lock, with a result (an object
// or nothing), an error, an exception or a cancellation. Completing wakes its
// waiters and runs the continuations attached before, on the completing
// thread inside the lock; they only hand work on. One attached afterwards runs
// at once on the attaching thread. A continuation's work runs the block and
// completes the next task with what it gives: an exception it throws becomes
// that task's exception (whatever its type, so none is lost), a task it
// returns is followed and its outcome copied, any other object is its result.
// A task completed in the meantime by another hand is left as it is.
//
// A task holds its continuations and a continuation holds the producer of the
// next task, so tasks own each other one way only; a long chain of them that
// never ran is let go one task after another, not one inside the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Object.h"

// Several continuations' exceptions at once: the exception of a task waiting
// for all of them, named "TKMultipleExceptionsException".
class TKMultipleExceptionsException : public platform::Exception {
public:
    explicit TKMultipleExceptionsException(std::vector<std::shared_ptr<const platform::Exception>> exceptions);
    const std::vector<std::shared_ptr<const platform::Exception>>& exceptions() const { return _exceptions; }

private:
    std::vector<std::shared_ptr<const platform::Exception>> _exceptions;
};

// The condition a task's waiters sleep on. It counts waiters and wake-ups,
// so that whoever holds the task can see that a waiter sleeps.
class TKTaskCondition {
public:
    void broadcast();
    std::size_t waiters() const;
    std::size_t wakeups() const;

private:
    friend class TKTaskCore;
    mutable std::mutex _mutex;
    std::condition_variable _condition;
    std::size_t _waiters = 0;
    std::size_t _wakeups = 0;
};

class TKTaskCore {
public:
    using ExceptionPtr = std::shared_ptr<const platform::Exception>;
    using Work = std::function<void()>;
    // Hands work to where it runs: an executor, a dispatch queue.
    using Scheduler = std::function<void(Work work)>;
    // A continuation's block, its antecedent bound by the task's class.
    using Body = std::function<platform::Ref<platform::Object>()>;

    // How a class's continuations run.
    struct Continuation {
        Scheduler schedule;  // runs the block
        Scheduler follow;    // passes on the outcome of a task the block returned
        // The name of an exception made of anything else thrown (a standard
        // library exception, any other value).
        const char* foreignExceptionName;
        // The core of `object` when it is a task of the class, else null.
        TKTaskCore* (*coreOf)(platform::Object* object);
    };

    // `owner` is the task that holds this core.
    explicit TKTaskCore(platform::Object* owner) : _owner(owner) {}
    ~TKTaskCore();
    TKTaskCore(const TKTaskCore&) = delete;
    TKTaskCore& operator=(const TKTaskCore&) = delete;

    // Each read takes the task's lock.
    platform::Ref<platform::Object> result() const;
    std::optional<platform::Error> error() const;
    ExceptionPtr exception() const;
    bool isCancelled() const;
    bool isCompleted() const;
    // Ended with an error, an exception or a cancellation.
    bool isFaulted() const;

    // False, and nothing changes, once the task has completed.
    bool trySetResult(platform::Object* result);
    bool trySetError(const platform::Error& error);
    bool trySetException(const platform::Exception& exception);  // a copy of the same kind
    bool trySetException(ExceptionPtr exception);
    bool trySetCancelled();
    // Completes with no outcome stored, a success without result.
    bool trySetCompleted();
    // The same; completing a completed task raises an internal inconsistency
    // ("Cannot set the result on a completed task." and the like) naming
    // `where`, the task's class.
    void setResult(platform::Object* result, const char* where);
    void setError(const platform::Error& error, const char* where);
    void setException(const platform::Exception& exception, const char* where);
    void cancel(const char* where);

    // Takes the outcome of `finished`, by the try forms: its cancellation,
    // else its exception, else its error, else its result.
    void takeOutcomeOf(const TKTaskCore& finished);

    // Runs `work` once the task has completed: at once when it has, else at
    // completion on the completing thread, inside the lock.
    void whenCompleted(Work work);
    // The continuation: once the task has completed, `how.schedule` gets the
    // work of running `body` and completing `next` with what it gives.
    // `nextOwner`, the next task's producer, keeps `next` until then.
    void continueWith(const Continuation& how, Body body, platform::Ref<platform::Object> nextOwner, TKTaskCore& next);

    // Blocks the calling thread until the task has completed. A wake-up
    // without completion (spurious, or a broadcast from outside) does not end
    // the wait.
    void waitUntilFinished();

    std::recursive_mutex& lock() const { return _lock; }
    TKTaskCondition& condition() { return _condition; }
    std::size_t callbackCount() const;

private:
    bool tryComplete(const std::function<void()>& store);
    static void run(const Continuation& how, const Body& body, const platform::Ref<platform::Object>& nextOwner,
                    TKTaskCore& next);

    platform::Object* const _owner;
    platform::Ref<platform::Object> _result;
    std::optional<platform::Error> _error;
    ExceptionPtr _exception;
    bool _cancelled = false;
    bool _completed = false;
    mutable std::recursive_mutex _lock;
    TKTaskCondition _condition;
    std::vector<Work> _callbacks;
};

// What the two task classes read and complete alike, through their core.
// `Task` names itself in the failures it raises (Task::kClassName).
template <class Task>
class TKTaskBase : public platform::Object {
public:
    platform::Ref<platform::Object> result() const { return _core.result(); }
    std::optional<platform::Error> error() const { return _core.error(); }
    bool isCancelled() const { return _core.isCancelled(); }
    bool isCompleted() const { return _core.isCompleted(); }

    // False, and nothing changes, once the task has completed.
    bool trySetResult(platform::Object* result) { return _core.trySetResult(result); }
    bool trySetError(const platform::Error& error) { return _core.trySetError(error); }
    bool trySetException(const platform::Exception& exception) { return _core.trySetException(exception); }
    bool trySetCancelled() { return _core.trySetCancelled(); }
    // The same; completing a completed task raises an internal inconsistency.
    void setResult(platform::Object* result) { _core.setResult(result, Task::kClassName); }
    void setError(const platform::Error& error) { _core.setError(error, Task::kClassName); }
    void setException(const platform::Exception& exception) { _core.setException(exception, Task::kClassName); }
    void cancel() { _core.cancel(Task::kClassName); }
    // Completes the task with no outcome stored (a success without result),
    // running its continuations and waking its waiters like any completion;
    // nothing when it has completed already.
    void setCompleted() { _core.trySetCompleted(); }

protected:
    TKTaskCore _core{this};
};

// The producer's handle of a task: the only sanctioned way to complete it.
template <class Task>
class TKTaskProducer : public platform::Object {
public:
    Task* task() const { return _task.get(); }

    void setResult(platform::Object* result) { _task->setResult(result); }
    void setError(const platform::Error& error) { _task->setError(error); }
    void setException(const platform::Exception& exception) { _task->setException(exception); }
    void cancel() { _task->cancel(); }
    bool trySetResult(platform::Object* result) { return _task->trySetResult(result); }
    bool trySetError(const platform::Error& error) { return _task->trySetError(error); }
    bool trySetException(const platform::Exception& exception) { return _task->trySetException(exception); }
    bool trySetCancelled() { return _task->trySetCancelled(); }

private:
    platform::Ref<Task> _task = platform::make<Task>();
};
