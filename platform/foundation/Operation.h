// Units of work with a state that others watch, and queues that run them.
//
//   auto* queue = platform::OperationQueue::queue();
//   auto* op = platform::BlockOperation::blockOperationWithBlock([] { work(); });
//   op->setCompletionBlock([] { done(); });      // once, on a background thread
//   queue->addOperation(op);
//
// An operation is ready once every operation it depends on has finished; a
// queue starts its ready operations in the order they were added, at most
// maxConcurrentOperationCount at a time, each start on a background thread.
// Adding, starting and finishing an operation take the same few steps however
// many wait in the queue: the queue follows each operation's "isReady"
// announcements rather than asking every waiting operation again, so an
// operation that overrides isReady announces every change of it.
// A concurrent operation (isConcurrent) returns from start() at once and
// reports executing and finished itself, announcing "isExecuting",
// "isFinished" and "isReady" through key-value observing; the queue and the
// completion block follow those announcements.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/Object.h"

namespace platform {

class Operation : public Object, public KeyValueObservable {
public:
    Operation();

    // Runs main() unless cancelled, announcing executing and finished. A
    // concurrent subclass replaces it.
    virtual void start();
    virtual void main() {}
    // Marks the operation cancelled ("isCancelled"); what that stops is up
    // to the subclass.
    virtual void cancel();

    virtual bool isCancelled() const { return _cancelled.load(); }
    virtual bool isExecuting() const { return _executing.load(); }
    virtual bool isFinished() const { return _finished.load(); }
    virtual bool isConcurrent() const { return false; }
    // Whether every dependency has finished.
    virtual bool isReady() const;

    void addDependency(Operation* operation);
    void removeDependency(Operation* operation);
    std::vector<Ref<Operation>> dependencies() const;

    // Runs once, on a background thread, after the operation has finished.
    virtual void setCompletionBlock(std::function<void()> block);
    std::function<void()> completionBlock() const;

    // Blocks until the operation has finished or the timeout passes.
    bool waitUntilFinished(double timeoutSeconds) const;

protected:
    ~Operation() override;

private:
    struct Dependency {
        Ref<Operation> operation;
        ObserverToken token;
    };
    void finishedChanged();

    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _executing{false};
    std::atomic<bool> _finished{false};
    mutable std::mutex _mutex;  // dependencies and the completion block
    mutable std::condition_variable _finishedCondition;
    std::vector<Dependency> _dependencies;
    std::function<void()> _completionBlock;
    bool _completionRan = false;
    ObserverToken _selfToken;
};

// An operation whose work is a block.
class BlockOperation : public Operation {
public:
    // Autoreleased.
    static BlockOperation* blockOperationWithBlock(std::function<void()> block);
    void addExecutionBlock(std::function<void()> block);
    void main() override;

private:
    std::mutex _blocksMutex;
    std::vector<std::function<void()>> _blocks;
};

class OperationQueue : public Object {
public:
    // The platform's default: as many as the queue sees fit.
    static constexpr std::int64_t kDefaultMaxConcurrentOperationCount = -1;

    // Autoreleased.
    static OperationQueue* queue();
    OperationQueue() = default;

    // Retains the operation until it has finished. An operation that is
    // already finished, or already in a queue, asserts.
    void addOperation(Operation* operation);
    void addOperations(const std::vector<Ref<Operation>>& operations, bool waitUntilFinished);
    void addOperationWithBlock(std::function<void()> block);

    // Operations not yet finished, in the order they were added.
    std::vector<Ref<Operation>> operations() const;
    std::size_t operationCount() const;
    void cancelAllOperations();
    // True when the queue emptied within the timeout.
    bool waitUntilAllOperationsAreFinished(double timeoutSeconds) const;

    std::int64_t maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(std::int64_t count);
    bool isSuspended() const;
    void setSuspended(bool suspended);
    const std::string& name() const { return _name; }
    void setName(const std::string& name) { _name = name; }

    std::string description() const override;

protected:
    ~OperationQueue() override;

private:
    struct Entry {
        Ref<Operation> operation;
        ObserverToken readyToken;
        ObserverToken finishedToken;
        // Its place in the order the operations were added.
        std::uint64_t order = 0;
        bool started = false;
        // In _ready: not started, and ready when last asked.
        bool waiting = false;
    };
    using Entries = std::list<Entry>;
    // Starts what may start now.
    void schedule();
    // Files the operation as ready to start or not, as it says now.
    void readinessChanged(Operation* operation);
    void fileReadiness(Entries::iterator entry);
    void operationFinished(Operation* operation);

    mutable std::mutex _mutex;
    mutable std::condition_variable _emptied;
    // Operations not yet finished, in the order added; each by its address;
    // those not started that were ready when last asked, by their order.
    Entries _entries;
    std::unordered_map<const Operation*, Entries::iterator> _byOperation;
    std::map<std::uint64_t, Entries::iterator> _ready;
    std::uint64_t _nextOrder = 0;
    std::int64_t _running = 0;
    std::int64_t _maxConcurrent = kDefaultMaxConcurrentOperationCount;
    bool _suspended = false;
    std::string _name;
};

}  // namespace platform
