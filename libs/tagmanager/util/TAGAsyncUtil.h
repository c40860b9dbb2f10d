// Runs a piece of work in the background and hands its result to the main
// thread.
//
//   TAGAsyncUtil::invokeAsync([] { return loadResource(); },
//                             [](platform::Ref<platform::Object> r) { use(r); });
#pragma once

#include <functional>

#include "platform/foundation/Object.h"

class TAGAsyncUtil {
public:
    using Work = std::function<platform::Ref<platform::Object>()>;
    using ResultBlock = std::function<void(platform::Ref<platform::Object>)>;

    // `work` runs on the global queue. When it returns, `resultBlock` (when
    // given) gets its result on the main queue inside an autorelease pool;
    // when it throws, "Caught exception: <description>" is logged as an error
    // and `resultBlock` is not called.
    static void invokeAsync(Work work, ResultBlock resultBlock);
};
