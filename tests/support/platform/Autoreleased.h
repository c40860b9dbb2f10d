// A check for class operations that make objects: they hand the object out
// autoreleased, so it lives while the pool open at the call lasts and is gone
// when that pool drains, unless the caller retained it.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/Object.h"

namespace knot_test {

// Calls `make` twice inside a pool of its own: the first object is only
// looked at and must be gone after the pool; the second is retained at once
// and must outlive the pool with the caller's count as its only one.
inline void expectAutoreleased(const std::function<platform::Object*()>& make) {
    platform::WeakRef<platform::Object> dropped;
    platform::Ref<platform::Object> kept;
    {
        platform::AutoreleasePool pool;
        platform::Object* object = make();
        ASSERT_NE(object, nullptr);
        dropped = object;
        EXPECT_TRUE(dropped.lock()) << "gone before its pool drained";
        kept = make();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->retainCount(), 2u) << "the pool's count and the caller's";
    }
    EXPECT_FALSE(dropped.lock()) << "the pool held the only reference";
    ASSERT_TRUE(kept) << "a retained object outlives the pool";
    EXPECT_EQ(kept->retainCount(), 1u);
}

}  // namespace knot_test
