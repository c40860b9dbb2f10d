#include "social/core/KTUtility.h"

#include <sys/time.h>

std::uint64_t KTUtility::currentTimeInMilliseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000;
}
