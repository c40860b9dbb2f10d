// The merge sort shared by the object arrays (internal). Runs of width 1, 2,
// 4, ... are formed from the end of the array, so the first element is the
// odd one out when the count is not a power of two:
//
//   width 1:  [0] [1 2] [3 4]        left run buffered, merged with the right
//   width 2:  [0] [1 2 | 3 4]
//   width 4:  [0 | 1 2 3 4]
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace knot2d_detail {

// `rightFirst(left, right)` says whether the right run's element is placed
// before the buffered left one.
template <class T, class RightFirst>
void mergeSortFromEnd(T* slots, std::uint64_t count, RightFirst rightFirst) {
    const auto n = static_cast<std::int64_t>(count);
    if (n < 2) return;
    std::vector<T> left(static_cast<std::size_t>(n / 2 + 1));
    for (std::int64_t h = 1; h < n; h *= 2) {
        for (std::int64_t m = n - 1 - h; m >= 0; m -= 2 * h) {
            const std::int64_t lo = std::max<std::int64_t>(m - h + 1, 0);
            const std::int64_t hi = std::min<std::int64_t>(m + h, n - 1);
            const std::int64_t leftCount = m - lo + 1;
            std::copy(slots + lo, slots + m + 1, left.begin());
            std::int64_t i = 0, j = m + 1, k = lo;
            while (i < leftCount && j <= hi) {
                if (rightFirst(left[static_cast<std::size_t>(i)], slots[j]))
                    slots[k++] = slots[j++];
                else
                    slots[k++] = left[static_cast<std::size_t>(i++)];
            }
            while (i < leftCount) slots[k++] = left[static_cast<std::size_t>(i++)];
        }
    }
}

}  // namespace knot2d_detail
