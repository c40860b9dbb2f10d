#include "knot2d/knMacros.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// -1 until the environment was read.
std::atomic<int> gKNDebugSwitch{-1};

}  // namespace

bool knDebug() {
    int on = gKNDebugSwitch.load(std::memory_order_relaxed);
    if (on < 0) {
        const char* value = std::getenv("KNOT2D_DEBUG");
        int fromEnvironment = value && *value && std::strcmp(value, "0") != 0 ? 1 : 0;
        // A program that set the switch meanwhile keeps its value.
        gKNDebugSwitch.compare_exchange_strong(on, fromEnvironment, std::memory_order_relaxed);
        on = gKNDebugSwitch.load(std::memory_order_relaxed);
    }
    return on == 1;
}

void knSetDebug(bool on) { gKNDebugSwitch.store(on ? 1 : 0, std::memory_order_relaxed); }
