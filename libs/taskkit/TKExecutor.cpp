/*
 * Decides where a piece of work runs: inline on the calling thread, on a dispatch queue, or as an
 * operation. The factories wrap that choice in one scheduling block, and execute only moves the
 * work into it. The default executor keeps a per-thread count of its own nested inline runs and
 * turns to the global queue once the count reaches the limit; the other executors leave that count
 * alone.
 */
#include "taskkit/TKExecutor.h"

#include <mutex>

#include "platform/foundation/Thread.h"

namespace {

thread_local std::optional<int> tDepth;

// Puts the depth read before an inline run back, also when the work throws.
class DepthRestore {
public:
    explicit DepthRestore(std::optional<int> saved) : _saved(saved) {}
    // An absent saved value is written back as 0, so after a thread's first inline run the depth
    // is never absent there again.
    ~DepthRestore() { tDepth = _saved.value_or(0); }
    DepthRestore(const DepthRestore&) = delete;
    DepthRestore& operator=(const DepthRestore&) = delete;

private:
    std::optional<int> _saved;
};

// The shared executors, each made once and kept for the life of the process.
platform::SharedInstance<TKExecutor> gDefault;
platform::SharedInstance<TKExecutor> gImmediate;
platform::SharedInstance<TKExecutor> gMainThread;

TKExecutor* shared(platform::SharedInstance<TKExecutor>& slot, TKExecutor::Scheduler block) {
    return slot.get([&](TKExecutor& executor) { return executor.initWithBlock(std::move(block)); });
}

}  // namespace

TKExecutor::TKExecutor(Scheduler block) : _block(std::move(block)) {}

bool TKExecutor::initWithBlock(Scheduler block) {
    _block = std::move(block);
    return true;
}

TKExecutor* TKExecutor::defaultExecutor() {
    return shared(gDefault, [](Work work) {
        const std::optional<int> saved = tDepth;
        const int depth = saved.value_or(0);
        // The depth is read before this run is added: at 20 the work still runs inline as the 21st
        // level, at 21 it is queued and this thread's count stays as it was.
        if (depth >= kMaximumInlineDepth) {
            platform::DispatchQueue::global()->async(std::move(work));
            return;
        }
        DepthRestore restore(saved);
        tDepth = depth + 1;
        work();
    });
}

TKExecutor* TKExecutor::immediateExecutor() {
    return shared(gImmediate, [](Work work) { work(); });
}

TKExecutor* TKExecutor::mainThreadExecutor() {
    return shared(gMainThread, [](Work work) {
        if (platform::Thread::isMainThread())
            work();
        else
            platform::DispatchQueue::main()->async(std::move(work));
    });
}

TKExecutor* TKExecutor::executorWithDispatchQueue(platform::DispatchQueue* queue) {
    platform::Ref<platform::DispatchQueue> kept(queue);
    return executorWithBlock([kept](Work work) { kept->async(std::move(work)); });
}

TKExecutor* TKExecutor::executorWithOperationQueue(platform::OperationQueue* queue) {
    platform::Ref<platform::OperationQueue> kept(queue);
    return executorWithBlock(
        [kept](Work work) { kept->addOperation(platform::BlockOperation::blockOperationWithBlock(std::move(work))); });
}

TKExecutor* TKExecutor::executorWithBlock(Scheduler block) {
    return platform::makeAutoreleased<TKExecutor>(std::move(block));
}

void TKExecutor::execute(Work work) { _block(std::move(work)); }

std::optional<int> TKExecutor::currentDepth() { return tDepth; }
