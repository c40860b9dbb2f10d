/*
 * Runs units of work on the global dispatch queue once the operations they depend on have
 * finished, with a limit on how many a queue has under way. Control travels by key announcements:
 * isFinished on an operation makes its dependents announce isReady, which makes their queue refile
 * them in _ready, and schedule() starts entries from there. The queue also observes isFinished, to
 * free the slot and schedule again. fileReadiness() and schedule() take an operation's _mutex
 * while holding the queue's, so operations announce with their own _mutex released; the reverse
 * order could deadlock.
 */
#include "platform/foundation/Operation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"

namespace platform {

namespace {

// Operations started at once by a queue left at the default count.
constexpr std::int64_t kDefaultConcurrency = 64;

// With nanosecond ticks a 64-bit count ends near 9.2e9 seconds, so a "forever" must stay below
// that: the 1e9 used by addOperations becomes 1e18 ticks and fits.
std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- Operation

Operation::Operation() {
    // Subclasses that run concurrently announce their own end; the
    // completion block and the waiters follow the announcement.
    _selfToken = addObserver("isFinished", [this](const std::string&, KeyValueChange c) {
        // The observer sits on the operation itself and captures a plain `this`; a Ref would make
        // the operation keep itself alive.
        if (c == KeyValueChange::After) finishedChanged();
    });
}

Operation::~Operation() = default;

void Operation::start() {
    if (isFinished() || isExecuting()) return;
    // A cancelled operation skips main() but still finishes below, because its dependents, its
    // waiters and its queue's slot all depend on the isFinished announcement.
    if (!isCancelled()) {
        willChangeValueForKey("isExecuting");
        _executing = true;
        didChangeValueForKey("isExecuting");
        main();
    }
    // Both keys are opened before either flag changes and closed after both have, so an observer
    // of isFinished already finds _executing false.
    willChangeValueForKey("isExecuting");
    willChangeValueForKey("isFinished");
    _executing = false;
    _finished = true;
    didChangeValueForKey("isFinished");
    didChangeValueForKey("isExecuting");
}

// Only raises the flag: a main() under way has to look at it itself, and a queued operation stays
// queued until it is started and finishes.
void Operation::cancel() {
    if (_cancelled.load() || isFinished()) return;
    willChangeValueForKey("isCancelled");
    _cancelled = true;
    didChangeValueForKey("isCancelled");
}

bool Operation::isReady() const {
    std::lock_guard lock(_mutex);
    for (const auto& d : _dependencies)
        if (!d.operation->isFinished()) return false;
    return true;
}

void Operation::addDependency(Operation* operation) {
    assertion(operation && operation != this, "Operation::addDependency: no operation, or the operation itself",
              "Operation.cpp");
    {
        std::lock_guard lock(_mutex);
        for (const auto& d : _dependencies)
            if (d.operation.get() == operation) return;
    }
    // The lock is released by now because a queue observing isReady calls isReady(), which takes
    // it again.
    willChangeValueForKey("isReady");
    // The dependency holds a weak way back: this operation ends the
    // observation when it goes.
    WeakRef<Operation> weakSelf(this);
    ObserverToken token = operation->addObserver("isFinished", [weakSelf](const std::string&, KeyValueChange c) {
        if (c != KeyValueChange::After) return;
        // This is announced for each dependency that finishes, even if others remain. With A and B
        // pending, A's end leaves isReady() false and the queue changes nothing; B's end makes it
        // true.
        if (Ref<Operation> self = weakSelf.lock()) {
            self->willChangeValueForKey("isReady");
            self->didChangeValueForKey("isReady");
        }
    });
    {
        std::lock_guard lock(_mutex);
        _dependencies.push_back({Ref<Operation>(operation), token});
    }
    didChangeValueForKey("isReady");
}

void Operation::removeDependency(Operation* operation) {
    Dependency removed;
    {
        std::lock_guard lock(_mutex);
        auto it = std::find_if(_dependencies.begin(), _dependencies.end(),
                               [&](const Dependency& d) { return d.operation.get() == operation; });
        if (it == _dependencies.end()) return;
        // The copy keeps the dependency alive after the erase, for removeObserver below.
        removed = *it;
        _dependencies.erase(it);
    }
    removed.operation->removeObserver(removed.token);
    willChangeValueForKey("isReady");
    didChangeValueForKey("isReady");
}

std::vector<Ref<Operation>> Operation::dependencies() const {
    std::lock_guard lock(_mutex);
    std::vector<Ref<Operation>> out;
    for (const auto& d : _dependencies) out.push_back(d.operation);
    return out;
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(_mutex);
    _completionBlock = std::move(block);
}

std::function<void()> Operation::completionBlock() const {
    std::lock_guard lock(_mutex);
    return _completionBlock;
}

void Operation::finishedChanged() {
    if (!isFinished()) return;
    std::function<void()> block;
    {
        std::lock_guard lock(_mutex);
        // Later isFinished announcements stop here, so the completion block is queued at most
        // once. A block set after this point is not run.
        if (_completionRan) return;
        _completionRan = true;
        block = _completionBlock;
        // The dependencies are done with: let them go.
        for (auto& d : _dependencies) d.operation->removeObserver(d.token);
        _dependencies.clear();
    }
    _finishedCondition.notify_all();
    if (block) {
        Ref<Operation> keep(this);
        DispatchQueue::global()->async([keep, block] { block(); });
    }
}

// Waits for _completionRan, which is set before the completion block is even queued, so true does
// not mean that block has run. The deadline is fixed once, so early wakeups do not extend it.
bool Operation::waitUntilFinished(double timeoutSeconds) const {
    std::unique_lock lock(_mutex);
    return _finishedCondition.wait_until(lock, deadlineAfter(timeoutSeconds), [&] { return _completionRan; });
}

// ---- BlockOperation

BlockOperation* BlockOperation::blockOperationWithBlock(std::function<void()> block) {
    auto* op = makeAutoreleased<BlockOperation>();
    op->addExecutionBlock(std::move(block));
    return op;
}

void BlockOperation::addExecutionBlock(std::function<void()> block) {
    std::lock_guard lock(_blocksMutex);
    _blocks.push_back(std::move(block));
}

void BlockOperation::main() {
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(_blocksMutex);
        // Runs from a copy with the lock released, so a block may call addExecutionBlock; what it
        // adds is not part of this run.
        blocks = _blocks;
    }
    for (auto& b : blocks)
        if (b) b();
}

// ---- OperationQueue

OperationQueue* OperationQueue::queue() { return makeAutoreleased<OperationQueue>(); }

OperationQueue::~OperationQueue() {
    for (auto& e : _entries) {
        e.operation->removeObserver(e.readyToken);
        e.operation->removeObserver(e.finishedToken);
    }
}

void OperationQueue::addOperation(Operation* operation) {
    assertion(operation != nullptr, "OperationQueue::addOperation: no operation", "Operation.cpp");
    assertion(!operation->isFinished() && !operation->isExecuting(),
              "OperationQueue::addOperation: operation is finished or executing", "Operation.cpp");
    Ref<OperationQueue> keep(this);
    Entry e;
    e.operation = operation;
    WeakRef<OperationQueue> weakQueue(this);
    e.readyToken = operation->addObserver("isReady", [weakQueue, operation](const std::string&, KeyValueChange c) {
        if (c != KeyValueChange::After) return;
        if (Ref<OperationQueue> q = weakQueue.lock()) q->readinessChanged(operation);
    });
    e.finishedToken =
        operation->addObserver("isFinished", [weakQueue, operation](const std::string&, KeyValueChange c) {
            if (c != KeyValueChange::After || !operation->isFinished()) return;
            if (Ref<OperationQueue> q = weakQueue.lock()) q->operationFinished(operation);
        });
    {
        std::lock_guard lock(_mutex);
        assertion(!_byOperation.count(operation), "OperationQueue::addOperation: operation already queued",
                  "Operation.cpp");
        // Orders only grow and are the keys of _ready, so among ready operations the earliest
        // added starts first. _byOperation and _ready hold iterators into _entries, which must
        // stay valid while other entries come and go.
        e.order = _nextOrder++;
        auto placed = _entries.insert(_entries.end(), std::move(e));
        _byOperation.emplace(operation, placed);
        // Announcements made before it was filed found no entry: it is
        // asked here, after them.
        fileReadiness(placed);
    }
    schedule();
}

void OperationQueue::addOperations(const std::vector<Ref<Operation>>& operations, bool waitUntilFinished) {
    for (const auto& op : operations) addOperation(op.get());
    if (waitUntilFinished)
        for (const auto& op : operations) op->waitUntilFinished(1e9);
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
    addOperation(BlockOperation::blockOperationWithBlock(std::move(block)));
}

// Call with _mutex held. `waiting` mirrors whether the entry is in _ready, so repeated
// announcements neither file it twice nor erase it twice.
void OperationQueue::fileReadiness(Entries::iterator entry) {
    Entry& e = *entry;
    if (e.started) return;
    const bool ready = e.operation->isReady();
    if (ready == e.waiting) return;
    e.waiting = ready;
    if (ready) {
        // The newest goes last in a step; one that waited for another finds
        // its place among the rest in log n.
        _ready.emplace_hint(_ready.end(), e.order, entry);
    } else {
        _ready.erase(e.order);
    }
}

void OperationQueue::readinessChanged(Operation* operation) {
    {
        std::lock_guard lock(_mutex);
        auto found = _byOperation.find(operation);
        if (found == _byOperation.end()) return;
        fileReadiness(found->second);
    }
    schedule();
}

void OperationQueue::schedule() {
    std::vector<Ref<Operation>> toStart;
    {
        std::lock_guard lock(_mutex);
        if (_suspended) return;
        // Any negative count means the default; zero starts nothing.
        const std::int64_t limit = _maxConcurrent < 0 ? kDefaultConcurrency : _maxConcurrent;
        while (_running < limit && !_ready.empty()) {
            Entry& e = *_ready.begin()->second;
            _ready.erase(_ready.begin());
            e.waiting = false;
            // One that is no longer ready comes back with its announcement.
            if (!e.operation->isReady()) continue;
            e.started = true;
            // The slot is taken here, before the operation really runs. With a limit of 2 and
            // orders 0, 1 and 2 ready, 0 and 1 are taken; when one finishes, _running drops to 1
            // and 2 follows.
            ++_running;
            toStart.push_back(e.operation);
        }
    }
    for (auto& op : toStart) DispatchQueue::global()->async([op] { op->start(); });
}

void OperationQueue::operationFinished(Operation* operation) {
    Entry removed;
    bool empty = false;
    {
        std::lock_guard lock(_mutex);
        auto found = _byOperation.find(operation);
        if (found == _byOperation.end()) return;
        const Entries::iterator entry = found->second;
        _byOperation.erase(found);
        // An operation started by someone other than this queue never took a slot, and may still
        // be filed in _ready.
        if (entry->started) --_running;
        if (entry->waiting) _ready.erase(entry->order);
        removed = std::move(*entry);
        _entries.erase(entry);
        empty = _entries.empty();
    }
    operation->removeObserver(removed.readyToken);
    operation->removeObserver(removed.finishedToken);
    if (empty) _emptied.notify_all();
    schedule();
    // This runs inside the operation's own announcement: its last count must
    // not go while it is still in its member function.
    DispatchQueue::global()->async([removed = std::move(removed.operation)] {});
}

std::vector<Ref<Operation>> OperationQueue::operations() const {
    std::lock_guard lock(_mutex);
    std::vector<Ref<Operation>> out;
    out.reserve(_entries.size());
    for (const auto& e : _entries) out.push_back(e.operation);
    return out;
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

void OperationQueue::cancelAllOperations() {
    // Walks a copy, so the announcements from cancel() go out without the queue's lock.
    for (auto& op : operations()) op->cancel();
}

// Entries leave only when they finish, so a suspended queue with unstarted work runs into the
// timeout; an empty queue gives true at once.
bool OperationQueue::waitUntilAllOperationsAreFinished(double timeoutSeconds) const {
    std::unique_lock lock(_mutex);
    return _emptied.wait_until(lock, deadlineAfter(timeoutSeconds), [&] { return _entries.empty(); });
}

std::int64_t OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(_mutex);
    return _maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(std::int64_t count) {
    {
        std::lock_guard lock(_mutex);
        _maxConcurrent = count;
    }
    // Raising the limit may start work now. Lowering it stops nothing: from 4 running to a limit
    // of 2, three must finish before another starts.
    schedule();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(_mutex);
    return _suspended;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(_mutex);
        _suspended = suspended;
    }
    // While suspended, entries are still filed in _ready, so this one call picks up all that
    // became ready meanwhile, up to the limit. Suspending does not hold back operations already
    // handed to the dispatch queue.
    if (!suspended) schedule();
}

std::string OperationQueue::description() const {
    char buf[96];
    // A long name is cut so that the text fits 95 characters, losing the closing quote and brace.
    std::snprintf(buf, sizeof buf, "<OperationQueue: %p>{name = '%s'}", static_cast<const void*>(this), _name.c_str());
    return buf;
}

}  // namespace platform
