// Named profiling timers kept by one shared profiler. A timer records when
// its measurement began and the statistics of the measurements taken so far;
// displayTimers logs one line per timer.
//
//   KNProfilingTimer* t = KNProfiler::sharedProfiler()->createAndAddTimerWithName("draw");
//   ...
//   KNProfiler::sharedProfiler()->displayTimers();
//
// The profiler is not guarded: use it from one thread.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/foundation/Object.h"

class KNProfilingTimer : public platform::Object {
public:
    bool initWithName(const std::string& name);
    // Statistics back to their starting values and the start time to now.
    void reset();
    // "name ::\tavg: ...ms,\tmin: ...ms,\tmax: ...ms,\ttotal: ...s,\tnr calls: n"
    std::string description() const override;

    const std::string& name() const { return _name; }
    const struct timeval& startTime() const { return _startTime; }

    std::string _name;
    struct timeval _startTime {};
    double _averageTime = 0;  // milliseconds
    double _minTime = 10000.0;
    double _maxTime = 0;
    double _totalTime = 0;
    std::uint64_t _numberOfCalls = 0;
};

class KNProfiler : public platform::Object {
public:
    static KNProfiler* sharedProfiler();

    bool init();
    // A new timer under `name`, replacing one of the same name; the profiler
    // owns it.
    KNProfilingTimer* createAndAddTimerWithName(const std::string& name);
    void releaseTimer(const std::string& name);
    void releaseAllTimers();
    // One log line per timer, in name order.
    void displayTimers() const;

    const std::map<std::string, platform::Ref<KNProfilingTimer>>& activeTimers() const { return _activeTimers; }

private:
    std::map<std::string, platform::Ref<KNProfilingTimer>> _activeTimers;
};
