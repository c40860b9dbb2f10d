// What the leak check at exit leaves out, in every test and fuzz program
// (cmake/KnotModules.cmake, knot_leak_suppressions): what is kept for the
// whole process on purpose, and what a library loses on its own. The font
// library keeps what it read of the system's font configuration (the text
// never hands it back: threads may still draw while the program exits) and
// drops its last reference to some of it; the platform's URL connections
// keep one transfer engine per run loop; the sound server's client library,
// which only SDL's audio drives (nothing of ours holds its objects), keeps a
// query for each device SDL's watcher thread hears of, whose reference SDL
// drops. Its allocations are named by the client library itself: its code
// has no frame pointers, so the leak check's quick walk of the stack ends
// there.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:platform::URLTransferEngine::forRunLoop\n"
           "leak:libpulse.so\n";
}
