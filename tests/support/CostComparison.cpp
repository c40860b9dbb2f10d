#include "support/CostComparison.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KNOT_TEST_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KNOT_TEST_SANITIZER_HEAP 1
#endif
#endif
#ifdef KNOT_TEST_SANITIZER_HEAP
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>

#include "platform/foundation/Object.h"
#include "support/TestSupport.h"

namespace knot_test {

namespace {

constexpr double kMeasurable = 0.02;

// The C library's allocator hands a large freed block back to the system and
// takes fresh pages for the next one (each a fault, zeroed, cold in the
// caches): a size ten times larger may cross its limits where the smaller
// one's blocks are reused warm, and cost several times its share for that
// alone. Kept, the blocks of both are reused alike. (The sanitizers'
// allocators take no such settings, and treat a large block alike at both
// sizes.)
void keepFreedMemory() {
    static const bool kept = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the allocator takes
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    (void)kept;
}

}  // namespace

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double costOf(const std::function<void()>& run, int times) {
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

void expectLinear(const std::vector<std::size_t>& sizes, const std::function<void(std::size_t)>& run,
                  double allowance) {
    if (kUnderSanitizer) {
        for (std::size_t n : sizes) {
            platform::AutoreleasePool pool;
            run(n);
        }
        return;
    }
    keepFreedMemory();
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
            << sizes[i - 1] << " " << smaller << " s: " << larger / smaller << " times as much for the same input, "
            << allowance << " allowed";
    }
}

std::size_t heapBytesInUse() {
#ifdef KNOT_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace knot_test
