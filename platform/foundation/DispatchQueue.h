// Queues of blocks, run in the background or on the main thread.
//
//   auto q = platform::Ref<platform::DispatchQueue>(platform::DispatchQueue::serial("textures"));
//   q->async([] { decode(); });                         // one at a time, in order
//   q->sync([] { lookUp(); });                          // waits for its turn
//   platform::DispatchQueue::main()->async([] { show(); });  // on the main run loop
//   platform::DispatchQueue::global()->after(0.5, [] { ... });
//
// Three kinds:
// - the main queue hands its blocks to the main run loop as performs, so they
//   run on the main thread, in order, when that loop turns;
// - a serial queue runs its blocks one at a time, first in first out, on a
//   worker thread of its own (started with the first block). A block queued
//   before the queue object is released still runs;
// - the global queue runs blocks concurrently on a fixed pool of workers, one
//   per core (at least two).
// Every block on a worker runs inside its own autorelease pool.
//
// sync() runs the block on the calling thread once the queue has reached it
// (a serial queue holds its worker meanwhile; the global queue runs it at
// once; the main queue runs it on the main thread). A sync onto a queue whose
// block the caller is running, directly or through other syncs, could never
// finish and asserts instead, as does a sync onto the main queue from the main
// thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

class DispatchQueue : public Object {
    friend Construction;

public:
    enum class Kind { Main, Serial, Concurrent };

    static DispatchQueue* main();
    static DispatchQueue* global();
    // A new serial queue; autoreleased. The label names its worker thread.
    static DispatchQueue* serial(const std::string& label);

    // Queues `block` and returns at once. Safe from any thread.
    void async(std::function<void()> block);
    // Runs `block` in its turn and returns when it has run. An exception it
    // throws reaches the caller.
    void sync(const std::function<void()>& block);
    // Queues `block` after `seconds` (measured from now).
    void after(double seconds, std::function<void()> block);

    // Whether the calling thread is running a block of this queue (for the
    // main queue: whether it is the main thread).
    bool isCurrent() const;
    Kind kind() const { return _kind; }
    const std::string& label() const { return _label; }
    // Workers of the global queue.
    static std::size_t globalWorkerCount();

    std::string description() const override;

protected:
    ~DispatchQueue() override;

private:
    struct Core;
    DispatchQueue(Kind kind, std::string label);

    Kind _kind;
    std::string _label;
    std::shared_ptr<Core> _core;  // null for the main queue
};

// Tracks blocks that are in flight, to run something once all are done.
//
//   auto* group = platform::DispatchGroup::group();
//   group->async(platform::DispatchQueue::global(), [] { ... });
//   group->notify(platform::DispatchQueue::main(), [] { allDone(); });
class DispatchGroup : public Object {
public:
    // Autoreleased.
    static DispatchGroup* group();

    void enter();
    // A leave without a matching enter asserts.
    void leave();
    // Queues `block` on `queue` as a member of the group.
    void async(DispatchQueue* queue, std::function<void()> block);
    // Queues `block` on `queue` once the group is empty (at once if it is).
    void notify(DispatchQueue* queue, std::function<void()> block);
    // Blocks until the group is empty or the timeout passes; returns whether
    // it became empty.
    bool wait(double timeoutSeconds);

private:
    std::mutex _mutex;
    std::condition_variable _empty;
    long _count = 0;
    std::vector<std::pair<Ref<DispatchQueue>, std::function<void()>>> _notifications;
};

}  // namespace platform
