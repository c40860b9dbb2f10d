// Statics and the end of the process. Exit destroys statics while threads may
// still use them, so a static with a destructor is made with `new` and never
// deleted, or lives in a platform::SharedInstance (docs/conventions.md); the
// clang builds refuse any other (-Werror=exit-time-destructors). One whose
// destructor must run where it is, such as a thread_local slot that only its
// own thread reads and that goes when the thread ends, stands between these
// two, with the reason beside it:
//
//   // Only its own thread reads it.
//   PLATFORM_DESTROYED_AT_EXIT_BEGIN
//   thread_local std::vector<const void*> tStack;
//   PLATFORM_DESTROYED_AT_EXIT_END
#pragma once

#if defined(__clang__)
#define PLATFORM_DESTROYED_AT_EXIT_BEGIN \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")
#define PLATFORM_DESTROYED_AT_EXIT_END _Pragma("clang diagnostic pop")
#else
#define PLATFORM_DESTROYED_AT_EXIT_BEGIN
#define PLATFORM_DESTROYED_AT_EXIT_END
#endif
