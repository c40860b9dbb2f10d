// Cost tests: whether work grows in proportion to its input, measured in
// processor time, so that a machine busy with other work does not change the
// answer (processor time does not count the waits for a core). And the bytes
// the heap holds, for tests of what a bound keeps.
//
//   knot_test::expectLinear({100'000, 1'000'000}, [&](std::size_t n) { measure(texts.at(n)); });
//   const std::size_t before = knot_test::heapBytesInUse();
//
// Each size is compared with the one before it, over the same amount of
// input: ten runs of the smaller size against one of a size ten times
// larger. Linear work costs about the same both ways, work that grows with
// the square ten times as much.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace knot_test {

// The processor time this process has used, in seconds.
double cpuSeconds();
// The processor time the calling thread has used, in seconds.
double threadCpuSeconds();

// The processor time of `times` runs of `run` (each in an autorelease pool
// of its own), the least of three tries: the least is the one a busy machine
// disturbed least.
double costOf(const std::function<void()>& run, int times);

// Expects each size of `sizes` (ascending, each a whole multiple of the one
// before) to cost at most `allowance` times as much as runs of the size
// before over the same amount of input. The runs of the smaller size are as
// many as it takes to cost a measurable amount of processor time (20 ms at
// least): far above the noise a sanitizer or a busy machine's caches add.
// The same amount of input also makes the same amount of memory come and go,
// so that an allocator's periodic work (a sanitizer's quarantine, say)
// weighs alike on both; from the first call on, the C library's allocator
// keeps the large blocks that are freed, for the rest of the process (see
// CostComparison.cpp). The allowance is generous by default: a larger size
// also misses the caches more, and a step of log n is no fault.
// Costs are compared in the normal build only. A sanitizer's build, many
// times slower and with ratios that swing with its shadow memory and the
// machine's load, runs each size once, for what it checks of memory and
// threads: the larger inputs take the same paths as the repeated runs.
void expectLinear(const std::vector<std::size_t>& sizes, const std::function<void(std::size_t)>& run,
                  double allowance = 3);

// The bytes the program's heap holds now, every thread's: the allocator's
// own count of what is allocated and not yet freed (blocks of any size).
std::size_t heapBytesInUse();

}  // namespace knot_test
