/*
 * Wraps one process-wide service thread and hands blocks to it, with the caller choosing whether
 * to wait for the block's end.
 */
#include "analytics/PAIThread.h"

namespace {

platform::ServiceThread gAnalyticsThread("PAIThread");

}  // namespace

platform::Thread* PAIAnalyticsThread() { return gAnalyticsThread.thread(); }

bool PAIIsAnalyticsThread() { return gAnalyticsThread.isCurrent(); }

bool PAIPerformOnAnalyticsThread(std::function<void()> block, bool waitUntilDone) {
    return platform::performOnThread(PAIAnalyticsThread(), std::move(block), waitUntilDone);
}
