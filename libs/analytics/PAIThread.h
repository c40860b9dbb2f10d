// The analytics thread, "PAIThread": where the hit store, the dispatch timer
// and the collector connections live. It is made and started on first use
// and then turns its run loop until the process ends. Other threads hand it
// work and, where they need the outcome, wait for it.
//
//   PAIPerformOnAnalyticsThread([&] { store->save(); }, true);   // waits
#pragma once

#include <functional>

#include "platform/foundation/Thread.h"

platform::Thread* PAIAnalyticsThread();
bool PAIIsAnalyticsThread();
// Runs `block` on the analytics thread; at once when called there.
bool PAIPerformOnAnalyticsThread(std::function<void()> block, bool waitUntilDone);
