// Stateless helpers shared by the whole social client.
#pragma once

#include <cstdint>

class KTUtility {
public:
    KTUtility() = delete;

    // Wall-clock milliseconds since 1970.
    static std::uint64_t currentTimeInMilliseconds();
};
