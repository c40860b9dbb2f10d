// Threads with run loops, and handing work to them.
//
// A Thread runs a block on a thread of its own; that thread has its own run
// loop (runLoop()), which the block turns when the thread is to receive work:
//
//   auto* worker = platform::Thread::thread([] { platform::RunLoop::current()->run(); });
//   worker->setName("Worker");
//   worker->start();
//   platform::performOnThread(worker, [] { ... }, false);     // runs on the worker
//   platform::performOnThread(worker, [] { ... }, true);      // and waits for it
//   worker->runLoop()->stop();
//
// Every thread, including ones not started here, has a Thread object
// (Thread::currentThread()); the main thread's is Thread::mainThread(), the
// process's initial thread, whose run loop is RunLoop::main().
//
// Delayed performs run on the calling thread's run loop after a delay and can
// be cancelled by their target, as a control cancels its own pending hide:
//
//   platform::performAfterDelay(bar, PF_SEL(ProgressBar::hide), nullptr, 3.0);
//   platform::cancelPreviousPerformRequests(bar);
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Selector.h"

namespace platform {

class Thread : public Object {
public:
    static Thread* mainThread();
    // The calling thread's object, made on first use for threads that were
    // not started through this class.
    static Thread* currentThread();
    // Whether the caller runs on the main thread.
    static bool isMainThread();

    // A thread that is not started yet; autoreleased.
    static Thread* thread(std::function<void()> body);
    // A thread that is started at once; autoreleased (it keeps itself alive
    // while it runs).
    static Thread* detachNewThread(std::function<void()> body);

    Thread() = default;
    bool initWithBlock(std::function<void()> body);

    // Starts the thread. The thread retains its object until the body has
    // returned; its run loop then stops taking work (posts return false)
    // and its timers are invalidated. Starting twice asserts.
    void start();

    // Whether this object is the main thread's.
    bool isMain() const { return _isMain; }
    bool isExecuting() const;
    bool isFinished() const;
    // Blocks until the body has returned and the thread has let go of its
    // run loop, or the timeout passes; returns whether it finished.
    bool waitUntilFinished(double timeoutSeconds) const;

    // Shown in descriptions and, cut to 15 bytes, in the system's thread list.
    std::string name() const;
    void setName(const std::string& name);

    // The thread's run loop; for a thread not yet started it already takes
    // performs and timers, which run once the body turns the loop.
    RunLoop* runLoop() const { return _runLoop.get(); }

    std::string description() const override;

protected:
    ~Thread() override;

private:
    struct CurrentSlot;
    void main();
    void applyName();

    std::function<void()> _body;
    Ref<RunLoop> _runLoop;
    bool _isMain = false;

    mutable std::mutex _mutex;
    mutable std::condition_variable _stateChanged;
    std::string _name;
    bool _started = false;
    bool _executing = false;
    bool _finished = false;
    pthread_t _handle{};  // while it runs
};

// Runs `block` on `thread`'s run loop. With `waitUntilDone` the caller blocks
// until the block has run (the receiving thread must be turning its run loop);
// called for the current thread it then runs the block at once. Returns false
// when the block cannot run because the thread has ended.
bool performOnThread(Thread* thread, std::function<void()> block, bool waitUntilDone);
// The target-and-selector form: `target` and `argument` are retained until the
// call is done. The method receives `argument` when it takes an argument.
bool performOnThread(Thread* thread, Object* target, const Selector& selector, Object* argument, bool waitUntilDone);
bool performOnMainThread(std::function<void()> block, bool waitUntilDone);

// A named thread that turns its run loop for the life of the process, where
// one part of the program keeps its work (the network requests, the
// analytics store). Started on first use, once, whichever threads ask; never
// stopped. Each turn of its loop drains its own release pool.
//
//   namespace { platform::ServiceThread gNetworkThread("NKNetworking"); }
//   platform::performOnThread(gNetworkThread.thread(), [] { ... }, false);
class ServiceThread {
public:
    explicit ServiceThread(const char* name) : _name(name) {}
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    Thread* thread();
    RunLoop* runLoop() { return thread()->runLoop(); }
    // Whether the caller runs on this thread (starts it when it is not yet).
    bool isCurrent() { return Thread::currentThread() == thread(); }

private:
    const char* _name;
    SharedInstance<Thread> _thread;
};

// Performs `selector` on `target` (with `argument`, if the method takes one)
// on the current thread's run loop after `delay` seconds. Target and argument
// are retained until then or until cancelled.
void performAfterDelay(Object* target, const Selector& selector, Object* argument, double delay);
// A block after `delay` seconds; `target` (may be null) is retained with it
// and serves to cancel it.
void performAfterDelay(Object* target, std::function<void()> block, double delay);
// Cancels the delayed performs of the current run loop for `target`: all of
// them, those of one selector, or those of one selector and an argument equal
// to `argument` (isEqual; null matches null).
void cancelPreviousPerformRequests(Object* target);
void cancelPreviousPerformRequests(Object* target, const Selector& selector);
void cancelPreviousPerformRequests(Object* target, const Selector& selector, Object* argument);

}  // namespace platform
