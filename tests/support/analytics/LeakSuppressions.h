// The platform's URL connections keep one transfer engine per run loop for
// the life of the process, on purpose; LeakSanitizer reports it at exit. This
// suppression covers that one allocation and nothing else.
#pragma once

#define ANALYTICS_TEST_LEAK_SUPPRESSIONS                  \
    extern "C" const char* __lsan_default_suppressions(); \
    extern "C" const char* __lsan_default_suppressions() { return "leak:platform::URLTransferEngine::forRunLoop\n"; }
