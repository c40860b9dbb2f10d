// Where and when a task's continuation runs. An executor holds one scheduling
// block that receives the work and runs it, now or later.
//
//   TKExecutor::defaultExecutor()->execute([] { work(); });   // inline, or on the global queue when deep
//   TKExecutor::executorWithDispatchQueue(queue)->execute(...); // always queued
//
// The default executor runs work inline while fewer than 21 of its blocks are
// already running inline on the calling thread, and hands deeper work to the
// global queue, where nesting starts again from nothing: long chains of
// continuations therefore never grow one thread's stack without bound.
#pragma once

#include <functional>
#include <optional>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Operation.h"

class TKExecutor : public platform::Object {
public:
    using Work = std::function<void()>;
    using Scheduler = std::function<void(Work work)>;

    // Nested inline runs the default executor allows on one thread.
    static constexpr int kMaximumInlineDepth = 21;

    // Shared executors, each made once for the process.
    static TKExecutor* defaultExecutor();
    static TKExecutor* immediateExecutor();
    // Inline on the main thread, else queued on the main queue.
    static TKExecutor* mainThreadExecutor();

    // New executors (autoreleased); each keeps its queue while it lives.
    static TKExecutor* executorWithDispatchQueue(platform::DispatchQueue* queue);
    static TKExecutor* executorWithOperationQueue(platform::OperationQueue* queue);
    static TKExecutor* executorWithBlock(Scheduler block);

    TKExecutor() = default;
    explicit TKExecutor(Scheduler block);
    bool initWithBlock(Scheduler block);

    void execute(Work work);

    // The default executor's inline nesting on the calling thread: absent
    // until its first inline run there, then the depth (0 between runs).
    static std::optional<int> currentDepth();

private:
    Scheduler _block;
};
