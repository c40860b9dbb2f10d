// Small value types shared across the engine.
#pragma once

#include <cstdint>

// A colour of three bytes, as nodes, labels and tints keep it.
struct knColor3B {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;

    bool operator==(const knColor3B&) const = default;
};
static_assert(sizeof(knColor3B) == 3, "three packed bytes");
