// Helpers of the task framework's tests: boxed numbers as task results and
// bounded waits for completion.
#pragma once

#include <gtest/gtest.h>

#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"
#include "taskkit/TKTask.h"

namespace taskkit_test {

struct Boxed : platform::Object {
    explicit Boxed(int v) : value(v) {}
    int value;
};

inline platform::Ref<platform::Object> box(int v) { return platform::make<Boxed>(v); }
inline int unbox(const platform::Object* o) { return o ? static_cast<const Boxed*>(o)->value : -1; }
inline int unbox(const platform::Ref<platform::Object>& o) { return unbox(o.get()); }

// Waits, turning the main run loop, until the task has completed.
inline bool finishes(TKTask* task, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil([&] { return task->isCompleted(); }, seconds);
}

}  // namespace taskkit_test
