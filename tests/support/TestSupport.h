// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

namespace knot_test {

// Whether this test program runs under AddressSanitizer or ThreadSanitizer,
// many times slower than the normal build: suites that compose the screen at
// every frame keep to fewer device profiles there (the normal build covers
// every one).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Whether this test program runs under ThreadSanitizer, the slowest of them
// for code that computes pictures on the CPU.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// How many times as much processor time the code under test takes under a
// sanitizer as in the normal build, at most: ThreadSanitizer's is the larger
// on code that allocates and looks up maps (the tag manager's push of 6,000
// one-element list keys took 43-46 ms of processor time in the normal build,
// 1,040 ms under it, 23 times, and 544 ms under AddressSanitizer, 12 times).
// A budget of processor time that the code
// under test keeps to is given this many times its length there by the
// tests that rely on work finishing within it, so that what the normal
// build finishes within the budget is finished there too.
inline constexpr double kSanitizerSlowdown = kUnderThreadSanitizer ? 30 : kUnderSanitizer ? 20 : 1;

// The budget of processor time for a decode in a child process of its own
// (the picture and movie families), from a budget set with room for
// AddressSanitizer's slowdown. A sanitizer's processor time swings several
// times over with the machine's load (a movie refused for its tracks took
// 0.15 s under AddressSanitizer, and 0.56-0.61 s at a load of 20 on 8 cores:
// the child's first writes to the pages it shares with a large parent are
// copied), and ThreadSanitizer slows the work down about four times more.
inline double childCpuBudget(double seconds) {
    return seconds * (kUnderThreadSanitizer ? 16 : kUnderSanitizer ? 4 : 1);
}

// How long a test waits for something that is bound to happen: an answer
// from a loopback server, a timer, another thread's work, a sound's end, a
// launch of the program. A machine busy with other builds, under a sanitizer,
// may take many times as long as a quiet one; a passing test never waits it
// out, so it is long, and three times as long under a sanitizer, where a
// launch of the program on a busy machine took more than a minute (CTest's
// timeout of a test case is longer there too, see KNOT_TEST_TIMEOUT).
inline constexpr double kEventWait = kUnderSanitizer ? 180 : 60;

// A fresh temporary directory, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::string str() const { return _path.string(); }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// The folder of small test files (tests/fixtures).
std::filesystem::path fixturesDir();

// Whether process `pid` runs another program than this test program: not
// one of the helpers it forked but, say, a sanitizer's symbolizer, which
// stays for the rest of the run once it has started. A process that has
// ended (a zombie) runs none, and is taken for one of the helpers.
bool runsAnotherProgram(int pid);

// Runs `f` and returns the reason of the internal-inconsistency exception it
// raised, or "" when it raised none. The assertion's log line is kept quiet.
template <class F>
std::string assertionReason(F&& f) {
    platform::LogCapture quiet;
    try {
        f();
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
        return e.reason();
    }
    return "";
}

// Waits on this thread, without running a run loop, until `done()` holds or
// `seconds` pass; true when it held. For tests that hold other threads at a
// point of their choosing. After a few turns that only yield (what is waited
// for is often a moment away) it sleeps between looks, each sleep twice the
// last up to a millisecond: a waiter that spun took a share of the cores from
// the threads it waited for, and on a loaded machine made them later by the
// clock than their own work did.
template <class Done>
bool waitUntil(Done&& done, double seconds = kEventWait) {
    constexpr int kYieldingTurns = 64;
    constexpr auto kFirstPause = std::chrono::microseconds(16);
    constexpr auto kLongestPause = std::chrono::microseconds(1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto pause = kFirstPause;
    for (int turn = 0; !done(); ++turn) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (turn < kYieldingTurns) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
        }
    }
    return true;
}

}  // namespace knot_test
