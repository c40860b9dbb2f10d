/*
 * Gives the time in milliseconds from the system clock, or from a replacement function that is
 * shared by all threads behind one mutex.
 */
#include "tagmanager/container/TAGClock.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace {

std::mutex& clockMutex() {
    static std::mutex mutex;
    return mutex;
}
// Never destroyed: containers read the time on any thread until the process ends.
std::shared_ptr<std::function<double()>>& installedClock() {
    static std::shared_ptr<std::function<double()>>& clock = *new std::shared_ptr<std::function<double()>>();
    return clock;
}

}  // namespace

double TAGClock::currentTimeInMilliseconds() {
    std::shared_ptr<std::function<double()>> clock;
    {
        std::lock_guard lock(clockMutex());
        // Only the pointer is copied under the lock. The call runs outside it, so a clock may
        // itself call setClock, and the copy keeps the function alive if another thread replaces
        // it meanwhile.
        clock = installedClock();
    }
    if (clock) return (*clock)();
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void TAGClock::setClock(std::function<double()> clock) {
    std::lock_guard lock(clockMutex());
    // An empty function is stored as null, because calling it would throw.
    installedClock() = clock ? std::make_shared<std::function<double()>>(std::move(clock)) : nullptr;
}
