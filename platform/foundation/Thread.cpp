#include "platform/foundation/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/foundation/Exception.h"
#include "platform/foundation/ExitTime.h"
#include "platform/foundation/Timer.h"

namespace platform {

namespace {

// The initial thread of a process is the one whose thread id is the process
// id; this holds however early or late anyone asks.
bool onInitialThread() {
    thread_local const bool initial = ::syscall(SYS_gettid) == ::getpid();
    return initial;
}

// Wakes a waiting caller once its block has run, or once the block is
// dropped unrun because the receiving thread ended.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;

    void finish(bool didRun) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            ran = didRun;
        }
        cv.notify_all();
    }
};

struct CompletionToken {
    explicit CompletionToken(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
    ~CompletionToken() { completion->finish(false); }
    std::shared_ptr<Completion> completion;
};

// A method without parameters is called without the argument.
void invokeWithArgument(const Selector& selector, Object* target, Object* argument) {
    selector.invoke(target, argument);
}

// A delayed perform is a one-shot timer that remembers whom it is for, so that
// it can be found and cancelled.
class DelayedPerform final : public Timer {
public:
    Object* target = nullptr;  // retained by the timer's block while valid
    Selector selector;         // empty for a block
    Object* argument = nullptr;
};

void scheduleDelayedPerform(Object* target, const Selector& selector, Object* argument, std::function<void()> block,
                            double delay) {
    Ref<Object> keepTarget(target), keepArgument(argument);
    Ref<DelayedPerform> perform = make<DelayedPerform>([&](DelayedPerform& p) {
        p.target = target;
        p.selector = selector;
        p.argument = argument;
        return p.initWithInterval(delay, false,
                                  [keepTarget, keepArgument, block = std::move(block)](Timer*) { block(); });
    });
    if (perform) RunLoop::current()->addTimer(perform.get());
}

template <class Match>
void cancelDelayedPerforms(Match match) {
    for (auto& timer : RunLoop::current()->timers()) {
        auto* perform = dynamic_cast<DelayedPerform*>(timer.get());
        if (perform && perform->isValid() && match(*perform)) perform->invalidate();
    }
}

}  // namespace

struct Thread::CurrentSlot {
    CurrentSlot() { (void)AutoreleasePool::depth(); }  // see RunLoop's slot
    ~CurrentSlot() {
        // An adopted thread is ending: its object must not name a thread
        // that is gone.
        if (!thread) return;  // a started thread clears its slot itself
        {
            std::lock_guard lock(thread->_mutex);
            if (thread->_finished) return;
            thread->_executing = false;
            thread->_finished = true;
        }
        thread->_stateChanged.notify_all();
    }
    Ref<Thread> thread;

    static CurrentSlot& get() {
        // Only its own thread reads it; its end lets the thread's object go.
        PLATFORM_DESTROYED_AT_EXIT_BEGIN
        thread_local CurrentSlot slot;
        PLATFORM_DESTROYED_AT_EXIT_END
        return slot;
    }
};

// Thread objects ------------------------------------------------------------

Thread* Thread::mainThread() {
    // Kept for the life of the process, like the main run loop.
    static Thread* const main = [] {
        Thread* t = make<Thread>().leak();
        t->_isMain = true;
        t->_runLoop = RunLoop::main();
        t->_started = true;
        t->_executing = true;
        t->_name = "main";
        return t;
    }();
    return main;
}

Thread* Thread::currentThread() {
    if (onInitialThread()) return mainThread();
    CurrentSlot& slot = CurrentSlot::get();
    if (!slot.thread) {
        // A thread started some other way: adopt it as it is.
        Ref<Thread> t = make<Thread>();
        t->_runLoop = RunLoop::current();
        t->_started = true;
        t->_executing = true;
        t->_handle = pthread_self();
        slot.thread = t;
    }
    return slot.thread.get();
}

bool Thread::isMainThread() { return onInitialThread(); }

Thread* Thread::thread(std::function<void()> body) {
    return makeAutoreleased<Thread>([&](Thread& t) { return t.initWithBlock(std::move(body)); });
}

Thread* Thread::detachNewThread(std::function<void()> body) {
    Thread* t = thread(std::move(body));
    if (t) t->start();
    return t;
}

bool Thread::initWithBlock(std::function<void()> body) {
    assertion(static_cast<bool>(body), "Thread: body must not be empty");
    _body = std::move(body);
    _runLoop = make<RunLoop>();
    return true;
}

Thread::~Thread() = default;

void Thread::start() {
    {
        std::lock_guard lock(_mutex);
        assertion(!_started, "Thread: already started");
        assertion(static_cast<bool>(_body), "Thread: nothing to run");
        _started = true;
        _executing = true;
    }
    Ref<Thread> self(this);  // the running thread keeps its object alive
    std::thread([self] { self->main(); }).detach();
}

void Thread::main() {
    CurrentSlot::get().thread = this;
    RunLoop::adoptForCurrentThread(_runLoop.get());
    {
        std::lock_guard lock(_mutex);
        _handle = pthread_self();
    }
    applyName();
    {
        AutoreleasePool pool;
        _body();
        _body = nullptr;  // what the body captured goes with the thread
    }
    {
        AutoreleasePool pool;
        _runLoop->finish();
    }
    {
        std::lock_guard lock(_mutex);
        _executing = false;
        _finished = true;
    }
    _stateChanged.notify_all();
    CurrentSlot::get().thread = nullptr;
}

bool Thread::isExecuting() const {
    std::lock_guard lock(_mutex);
    return _executing;
}

bool Thread::isFinished() const {
    std::lock_guard lock(_mutex);
    return _finished;
}

bool Thread::waitUntilFinished(double timeoutSeconds) const {
    std::unique_lock lock(_mutex);
    return _stateChanged.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return _finished; });
}

std::string Thread::name() const {
    std::lock_guard lock(_mutex);
    return _name;
}

void Thread::setName(const std::string& name) {
    {
        std::lock_guard lock(_mutex);
        _name = name;
    }
    applyName();
}

void Thread::applyName() {
    std::lock_guard lock(_mutex);
    if (!_executing || _name.empty() || _isMain) return;
    // The system keeps at most 15 bytes of a thread's name.
    pthread_setname_np(_handle, _name.substr(0, 15).c_str());
}

std::string Thread::description() const {
    std::lock_guard lock(_mutex);
    char buf[96];
    std::snprintf(buf, sizeof buf, "<Thread = %p>{name = %s", static_cast<const void*>(this), _name.c_str());
    std::string out = buf;
    if (_isMain) out += ", main";
    out += _finished ? ", finished}" : _executing ? ", executing}" : "}";
    return out;
}

// Performs -------------------------------------------------------------------

bool performOnThread(Thread* thread, std::function<void()> block, bool waitUntilDone) {
    assertion(thread != nullptr, "performOnThread: thread is null");
    if (!block) return true;
    RunLoop* loop = thread->runLoop();
    if (!waitUntilDone) return loop->perform(std::move(block));
    if (thread == Thread::currentThread()) {
        // Waiting for oneself would never end: the block runs now.
        block();
        return true;
    }
    auto completion = std::make_shared<Completion>();
    auto token = std::make_shared<CompletionToken>(completion);
    bool queued = loop->perform([token, block = std::move(block)] {
        block();
        token->completion->finish(true);
    });
    token.reset();  // from here only the queued block holds it
    if (!queued) return false;
    std::unique_lock lock(completion->mutex);
    completion->cv.wait(lock, [&] { return completion->done; });
    return completion->ran;
}

bool performOnThread(Thread* thread, Object* target, const Selector& selector, Object* argument, bool waitUntilDone) {
    assertion(static_cast<bool>(selector), "performOnThread: selector is empty");
    if (!target) return true;
    Ref<Object> keepTarget(target), keepArgument(argument);
    return performOnThread(
        thread,
        [keepTarget, keepArgument, selector] { invokeWithArgument(selector, keepTarget.get(), keepArgument.get()); },
        waitUntilDone);
}

Thread* ServiceThread::thread() {
    return _thread.get([this](Thread& t) {
        // run() returns when someone stops the loop; it is turned again, so
        // that the thread never ends while it is shared.
        if (!t.initWithBlock([] {
                for (;;) RunLoop::current()->run();
            }))
            return false;
        t.setName(_name);
        t.start();
        return true;
    });
}

bool performOnMainThread(std::function<void()> block, bool waitUntilDone) {
    return performOnThread(Thread::mainThread(), std::move(block), waitUntilDone);
}

void performAfterDelay(Object* target, const Selector& selector, Object* argument, double delay) {
    assertion(static_cast<bool>(selector), "performAfterDelay: selector is empty");
    if (!target) return;
    Object* t = target;
    Object* a = argument;
    Selector s = selector;
    // The timer's block holds the target and argument (see scheduleDelayedPerform).
    scheduleDelayedPerform(
        target, selector, argument, [t, s, a] { invokeWithArgument(s, t, a); }, delay);
}

void performAfterDelay(Object* target, std::function<void()> block, double delay) {
    assertion(static_cast<bool>(block), "performAfterDelay: block is empty");
    scheduleDelayedPerform(target, Selector(), nullptr, std::move(block), delay);
}

void cancelPreviousPerformRequests(Object* target) {
    if (!target) return;
    cancelDelayedPerforms([&](const DelayedPerform& p) { return p.target == target; });
}

void cancelPreviousPerformRequests(Object* target, const Selector& selector) {
    if (!target) return;
    cancelDelayedPerforms(
        [&](const DelayedPerform& p) { return p.target == target && p.selector && p.selector == selector; });
}

void cancelPreviousPerformRequests(Object* target, const Selector& selector, Object* argument) {
    if (!target) return;
    cancelDelayedPerforms([&](const DelayedPerform& p) {
        if (p.target != target || !p.selector || p.selector != selector) return false;
        if (!p.argument || !argument) return p.argument == argument;
        return p.argument->isEqual(argument);
    });
}

}  // namespace platform
