// For cases whose failure is a deadlock. Threads stuck on each other's locks
// report nothing and would hang the run, the main thread with them when it
// is one of the two: a Deadline ends the test program with a failure when
// its scope is not left in time.
//
//   tag_test::Deadline deadline("a getter against an event's push");
//   std::thread other(...);
//   ... work on this thread ...
//   other.join();
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace tag_test {

class Deadline {
public:
    explicit Deadline(std::string what, double seconds = knot_test::kEventWait)
        : _what(std::move(what)), _seconds(seconds) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        _test = test ? std::string(test->test_suite_name()) + "." + test->name() : "a test";
        _watch = std::thread([this] {
            std::unique_lock lock(_mutex);
            if (_cv.wait_for(lock, std::chrono::duration<double>(_seconds), [this] { return _left; })) return;
            // No assertion can end the stuck threads: the program ends here.
            std::fprintf(stderr, "Failure in %s: %s did not end within %.0f s (a deadlock)\n", _test.c_str(),
                         _what.c_str(), _seconds);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(_mutex);
            _left = true;
        }
        _cv.notify_all();
        _watch.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    const std::string _what;
    const double _seconds;
    std::string _test;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _left = false;
    std::thread _watch;
};

}  // namespace tag_test
