#include "analytics/PAIThread.h"

#include "platform/foundation/RunLoop.h"

platform::Thread* PAIAnalyticsThread() {
    // Made once and never released: the thread serves the whole process.
    static platform::Thread* thread = [] {
        platform::Thread* t = platform::Thread::thread([] {
            for (;;) {
                platform::AutoreleasePool pool;
                platform::RunLoop::current()->runOnce(60);
            }
        });
        t->retain();
        t->setName("PAIThread");
        t->start();
        return t;
    }();
    return thread;
}

bool PAIIsAnalyticsThread() { return platform::Thread::currentThread() == PAIAnalyticsThread(); }

bool PAIPerformOnAnalyticsThread(std::function<void()> block, bool waitUntilDone) {
    return platform::performOnThread(PAIAnalyticsThread(), std::move(block), waitUntilDone);
}
