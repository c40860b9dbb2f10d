/*
 * Runs blocks on the main thread's run loop, on a serial queue with one worker thread, or on a
 * concurrent queue with several, and counts blocks in groups. A queue that isn't the main one
 * hands its items to a shared core, which its detached workers also hold, so queued work goes on
 * after the queue object is gone. A synchronous call runs the block on the calling thread; on a
 * serial queue it first waits for its place in line, and the worker stands still meanwhile. A
 * per-thread stack of running cores tells a block which queues it is on and catches a queue
 * waiting for itself.
 */
#include "platform/foundation/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

#include "platform/foundation/Exception.h"
#include "platform/foundation/ExitTime.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Timer.h"

namespace platform {

namespace {

// The queues whose blocks the calling thread is running, innermost last.
std::vector<const void*>& runningQueues() {
    // Only its own thread reads it.
    PLATFORM_DESTROYED_AT_EXIT_BEGIN
    thread_local std::vector<const void*> stack;
    PLATFORM_DESTROYED_AT_EXIT_END
    return stack;
}

// Popping in the destructor keeps the stack right when a block throws. A copy would pop twice,
// hence the deleted ones.
struct RunningScope {
    explicit RunningScope(const void* core) { runningQueues().push_back(core); }
    ~RunningScope() { runningQueues().pop_back(); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
};

// Looks through the whole stack, not just its top: in a sync on A that syncs on B, both A and B
// count as running.
bool isRunning(const void* core) {
    auto& s = runningQueues();
    return std::find(s.begin(), s.end(), core) != s.end();
}

// A sync caller's turn on a serial queue: the worker grants it and then waits
// until the caller has run its block.
struct SyncTurn {
    // Guards both flags. Worker and caller share one condition variable, so each waits on its own
    // flag.
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
    bool done = false;

    void grantAndWait() {
        std::unique_lock lock(mutex);
        granted = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    }
    void waitForGrant() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return granted; });
    }
    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
};

// Runs the timers of after() for the queues that have no run loop of their own.
ServiceThread gTimerThread("DispatchTimers");

RunLoop* timerLoop() { return gTimerThread.runLoop(); }

}  // namespace

// The state that a queue and its workers share. The mutex guards the items and both flags.
struct DispatchQueue::Core {
    struct Item {
        std::function<void()> block;
        // Set for a sync caller's place in line, and then the block is empty; null for an ordinary
        // block.
        std::shared_ptr<SyncTurn> turn;
    };

    Core(std::string label, std::size_t workers) : label(std::move(label)), workerCount(workers) {}

    // Threads start with the first item, so an unused queue costs none. The flag is tested under
    // the lock, so two first pushes at once still start one set of workers.
    void push(Item item) {
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
            if (!started) {
                started = true;
                for (std::size_t i = 0; i < workerCount; ++i) startWorker(shared);
            }
        }
        cv.notify_one();
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        cv.notify_all();
    }

    // The workers hold the core, so that queued blocks outlive the queue object.
    void startWorker(const std::weak_ptr<Core>& weak) {
        std::shared_ptr<Core> self = weak.lock();
        std::thread([self] { self->work(); }).detach();
    }

    void work() {
        // Linux takes thread names of at most 15 characters and refuses longer ones, so a label of
        // 20 is cut to its first 15.
        if (!label.empty()) pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        for (;;) {
            Item item;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return !items.empty() || closing; });
                // Closing alone doesn't end a worker: with three items left it still runs all
                // three, and leaves on finding the queue empty.
                if (items.empty()) return;
                item = std::move(items.front());
                items.pop_front();
            }
            if (item.turn) {
                item.turn->grantAndWait();
                continue;
            }
            RunningScope running(this);
            AutoreleasePool pool;
            try {
                item.block();
            } catch (const std::exception& e) {
                log("DispatchQueue %s: uncaught exception: %s", label.c_str(), e.what());
                // Leaving the thread's function with an exception ends the program through
                // std::terminate; the log line above is written first.
                throw;
            }
            item.block = nullptr;  // released inside the block's pool
        }
    }

    const std::string label;
    const std::size_t workerCount;
    // Weak, since a core that owned itself would never be freed.
    std::weak_ptr<Core> shared;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Item> items;
    bool started = false;
    bool closing = false;
};

DispatchQueue::DispatchQueue(Kind kind, std::string label) : _kind(kind), _label(std::move(label)) {
    // The main queue has no core, so each use of _core has to come after a check of the kind or of
    // the pointer.
    if (kind == Kind::Main) return;
    std::size_t workers = kind == Kind::Serial ? 1 : globalWorkerCount();
    _core = std::make_shared<Core>(_label, workers);
    _core->shared = _core;
}

DispatchQueue::~DispatchQueue() {
    // The worker ends once it has run what is queued.
    if (_core) _core->close();
}

DispatchQueue* DispatchQueue::main() {
    static SharedInstance<DispatchQueue> shared;
    return shared.getMade([] { return make<DispatchQueue>(Kind::Main, "main"); });
}

DispatchQueue* DispatchQueue::global() {
    static SharedInstance<DispatchQueue> shared;
    return shared.getMade([] { return make<DispatchQueue>(Kind::Concurrent, "global"); });
}

DispatchQueue* DispatchQueue::serial(const std::string& label) {
    return platform::makeAutoreleased<DispatchQueue>(Kind::Serial, label);
}

std::size_t DispatchQueue::globalWorkerCount() {
    // hardware_concurrency may return 0 when the number is unknown; that gives 2 workers, and 16
    // gives 16.
    static const std::size_t n = std::max(2u, std::thread::hardware_concurrency());
    return n;
}

void DispatchQueue::async(std::function<void()> block) {
    assertion(static_cast<bool>(block), "DispatchQueue::async: block is empty");
    if (_kind == Kind::Main) {
        RunLoop::main()->perform(std::move(block));
        return;
    }
    _core->push({std::move(block), nullptr});
}

void DispatchQueue::sync(const std::function<void()>& block) {
    assertion(static_cast<bool>(block), "DispatchQueue::sync: block is empty");
    switch (_kind) {
        case Kind::Main:
            assertion(!Thread::isMainThread(),
                      "DispatchQueue::sync: the main queue cannot wait for itself on the main thread");
            {
                // Carries an exception from the main thread back to the caller. The block captures
                // this local by reference, so the call must not return before the block has run.
                std::exception_ptr failure;
                performOnMainThread(
                    [&] {
                        try {
                            block();
                        } catch (...) {
                            failure = std::current_exception();
                        }
                    },
                    true);
                if (failure) std::rethrow_exception(failure);
            }
            return;
        case Kind::Concurrent: {
            RunningScope running(_core.get());
            block();
            return;
        }
        case Kind::Serial: {
            // The worker would be waiting for the very block that waits for it. An outer sync
            // further up this thread's stack counts too.
            assertion(!isRunning(_core.get()), "DispatchQueue::sync: queue '" + _label + "' would wait for itself");
            auto turn = std::make_shared<SyncTurn>();
            _core->push({nullptr, turn});
            turn->waitForGrant();
            try {
                RunningScope running(_core.get());
                block();
            } catch (...) {
                // Without this a throwing block would leave the worker waiting for good, and
                // nothing queued later would run.
                turn->finish();
                throw;
            }
            turn->finish();
            return;
        }
    }
}

void DispatchQueue::after(double seconds, std::function<void()> block) {
    assertion(static_cast<bool>(block), "DispatchQueue::after: block is empty");
    if (_kind == Kind::Main) {
        Ref<Timer> timer = make<Timer>([&](Timer& t) {
            return t.initWithInterval(seconds, false, [block = std::move(block)](Timer*) { block(); });
        });
        if (timer) RunLoop::main()->addTimer(timer.get());
        return;
    }
    Ref<DispatchQueue> self(this);  // a pending block keeps its queue
    Ref<Timer> timer = make<Timer>([&](Timer& t) {
        // The timer thread just passes the block on, so a slow block doesn't delay other timers.
        return t.initWithInterval(seconds, false, [self, block = std::move(block)](Timer*) { self->async(block); });
    });
    if (timer) timerLoop()->addTimer(timer.get());
}

bool DispatchQueue::isCurrent() const {
    // Otherwise true on a worker running a block and also on a thread inside sync, which runs the
    // block itself.
    if (_kind == Kind::Main) return Thread::isMainThread();
    return isRunning(_core.get());
}

std::string DispatchQueue::description() const {
    // Indexed by the value of Kind, so the names must stay in the enum's order.
    static const char* const kinds[] = {"main", "serial", "concurrent"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "<DispatchQueue = %p>{", static_cast<const void*>(this));
    return buf + std::string(kinds[static_cast<int>(_kind)]) + " '" + _label + "'}";
}

// Groups ---------------------------------------------------------------------

DispatchGroup* DispatchGroup::group() { return makeAutoreleased<DispatchGroup>(); }

void DispatchGroup::enter() {
    std::lock_guard lock(_mutex);
    ++_count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<Ref<DispatchQueue>, std::function<void()>>> ready;
    {
        std::lock_guard lock(_mutex);
        assertion(_count > 0, "DispatchGroup::leave: more leaves than enters");
        // Swapping under the lock hands each notification out once, and leaves the group ready for
        // another round.
        if (--_count == 0) ready.swap(_notifications);
    }
    _empty.notify_all();
    // Queued with the lock released, so a block that starts at once can enter or leave this group
    // without waiting for the loop.
    for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void DispatchGroup::async(DispatchQueue* queue, std::function<void()> block) {
    assertion(queue != nullptr, "DispatchGroup::async: queue is null");
    assertion(static_cast<bool>(block), "DispatchGroup::async: block is empty");
    // Enters when made and leaves when the last copy of the queued closure is destroyed. Shared
    // ownership makes that one enter and one leave however often the std::function is copied.
    // Entering comes before queueing, so a wait right after async already counts the block.
    struct Member {
        explicit Member(DispatchGroup* g) : group(g) { group->enter(); }
        ~Member() { group->leave(); }
        Ref<DispatchGroup> group;
    };
    auto member = std::make_shared<Member>(this);
    queue->async([member, block = std::move(block)] { block(); });
}

void DispatchGroup::notify(DispatchQueue* queue, std::function<void()> block) {
    assertion(queue != nullptr, "DispatchGroup::notify: queue is null");
    assertion(static_cast<bool>(block), "DispatchGroup::notify: block is empty");
    {
        std::lock_guard lock(_mutex);
        // Tested under the lock that leave takes, so the last leave can't slip in between the test
        // and the append. With a count of zero the block is queued right away.
        if (_count > 0) {
            _notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

// Returns false if the time runs out with members still inside. An empty group gives true at once,
// even with a timeout of 0.
bool DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock lock(_mutex);
    return _empty.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return _count == 0; });
}

}  // namespace platform
