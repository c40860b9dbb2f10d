// Comparisons of the processor time of n against 10n: a cost test shows that
// work grows in proportion to its input, on a machine busy with other builds
// and under the sanitizers. And the bytes the heap holds, for tests of what a
// bound keeps.
//
//   knot_test::expectLinear({1'000, 10'000}, [&](std::size_t n) { addOperations(n); });
//   const std::size_t before = knot_test::heapBytesInUse();
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/foundation/Object.h"
#include "support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KNOT_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KNOT_TEST_SANITIZER_HEAP 1
#endif
#endif
#ifdef KNOT_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace knot_test {

// The processor time of every thread of this process so far, in seconds.
inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processor time of `times` runs of `run`, the least of three tries: the
// least is the one a busy machine disturbed least.
inline double costOf(const std::function<void()>& run, int times) {
    double least = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double start = cpuSeconds();
        for (int i = 0; i < times; ++i) {
            platform::AutoreleasePool pool;
            run();
        }
        least = std::min(least, cpuSeconds() - start);
    }
    return least;
}

// Each size is ten times the one before, and is compared with ten runs of
// the one before: the same amount of input, so that linear work costs about
// the same, and work that grows with the square ten times as much. The
// same amount also makes the same amount of memory come and go, so that an
// allocator's periodic work (a sanitizer's quarantine, say) weighs alike on
// both. The allowance is generous (a larger size also misses the caches
// more). The runs of the smaller size are as many as it takes to cost
// kMeasurable seconds of processor time at least: a measure that long is far
// above the noise a sanitizer or a busy machine's caches add, and processor
// time does not count the waits for a core.
inline constexpr double kMeasurable = 0.02;

inline void expectLinear(const std::vector<std::size_t>& sizes, const std::function<void(std::size_t)>& run,
                         double allowance = 3) {
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        const int factor = static_cast<int>(sizes[i] / sizes[i - 1]);
        int times = 1;
        double smaller = costOf([&] { run(sizes[i - 1]); }, factor);
        while (smaller < kMeasurable && times < (1 << 20)) {
            times *= 2;
            smaller = costOf([&] { run(sizes[i - 1]); }, factor * times);
        }
        const double larger = costOf([&] { run(sizes[i]); }, times);
        EXPECT_LE(larger, allowance * smaller)
            << times << " runs of size " << sizes[i] << " took " << larger << " s, " << factor * times << " of size "
            << sizes[i - 1] << " " << smaller << " s";
    }
}

// The bytes the program's heap holds now, every thread's: the allocator's
// own count of what is allocated and not yet freed (blocks of any size).
inline std::size_t heapBytesInUse() {
#ifdef KNOT_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace knot_test
