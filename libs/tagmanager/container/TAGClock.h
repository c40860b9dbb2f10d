// The wall clock the containers keep their times on: milliseconds since
// 1970. Tests put a clock of their own in its place, so that a refresh
// schedule of hours runs in no time.
//
//   double now = TAGClock::currentTimeInMilliseconds();
//   TAGClock::setClock([&] { return virtualNow; });   // nullptr: the system clock again
#pragma once

#include <functional>

class TAGClock {
public:
    static double currentTimeInMilliseconds();
    static void setClock(std::function<double()> clock);

    TAGClock() = delete;
};
