/*
 * Registers timers by name in the shared profiler's map, whose references keep them alive;
 * displayTimers walks that map and logs the text each timer builds from its own statistics.
 */
#include "knot2d/support/KNProfiling.h"

#include "platform/foundation/Log.h"

namespace {

platform::SharedInstance<KNProfiler> gSharedProfiler;

}  // namespace

bool KNProfilingTimer::initWithName(const std::string& name) {
    _name = name;
    reset();
    return true;
}

void KNProfilingTimer::reset() {
    _numberOfCalls = 0;
    _averageTime = 0;
    _totalTime = 0;
    // Starts high so that a smaller measurement can replace it; until then description prints
    // 10000.000000ms.
    _minTime = 10000.0;
    _maxTime = 0;
    gettimeofday(&_startTime, nullptr);
}

std::string KNProfilingTimer::description() const {
    // The total is held in milliseconds but shown in seconds: 2500 prints as 2.50s.
    return platform::format("%s ::\tavg: %fms,\tmin: %fms,\tmax: %fms,\ttotal: %.2fs,\tnr calls: %ld", _name.c_str(),
                            _averageTime, _minTime, _maxTime, _totalTime / 1000.0, long(_numberOfCalls));
}

KNProfiler* KNProfiler::sharedProfiler() { return gSharedProfiler.get(&KNProfiler::init); }

bool KNProfiler::init() {
    _activeTimers.clear();
    return true;
}

KNProfilingTimer* KNProfiler::createAndAddTimerWithName(const std::string& name) {
    auto timer = platform::make<KNProfilingTimer>([&](KNProfilingTimer& t) { return t.initWithName(name); });
    // Reusing a name drops the map's reference to the earlier timer, so don't keep pointers to it.
    _activeTimers[name] = timer;
    return timer;
}

void KNProfiler::releaseTimer(const std::string& name) { _activeTimers.erase(name); }

void KNProfiler::releaseAllTimers() { _activeTimers.clear(); }

void KNProfiler::displayTimers() const {
    for (const auto& [name, timer] : _activeTimers) platform::logLine(timer->description());
}
