/*
 * Chains two queues: the work runs on the global one, and its result travels to the main one in a
 * second block.
 */
#include "tagmanager/util/TAGAsyncUtil.h"

#include <exception>
#include <string>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// A platform exception gives "name: reason", any other its what() text.
std::string describe(const std::exception& e) {
    if (const auto* named = dynamic_cast<const platform::Exception*>(&e)) return named->name() + ": " + named->reason();
    return e.what();
}

}  // namespace

void TAGAsyncUtil::invokeAsync(Work work, ResultBlock resultBlock) {
    platform::DispatchQueue::global()->async([work = std::move(work), resultBlock = std::move(resultBlock)] {
        platform::Ref<platform::Object> result;
        try {
            // The try covers the work alone; the result block runs later, outside it.
            result = work();
        } catch (const std::exception& e) {
            TAGLog::error("Caught exception: " + describe(e));
            return;
        } catch (...) {
            TAGLog::error("Caught exception: unknown exception");
            return;
        }
        if (!resultBlock) return;
        // Capturing the result by value keeps the object alive until the main queue gets to it.
        platform::DispatchQueue::main()->async([resultBlock, result] {
            platform::AutoreleasePool pool;
            resultBlock(result);
        });
    });
}
