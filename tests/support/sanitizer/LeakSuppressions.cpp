// What the leak check at exit leaves out, in every test and fuzz program
// (cmake/KnotModules.cmake, knot_leak_suppressions): both are kept for the
// whole process on purpose. The font library keeps what it read of the
// system's font configuration (the text never hands it back: threads may
// still draw while the program exits) and drops its last reference to some
// of it; the platform's URL connections keep one transfer engine per run
// loop; SDL's audio, which the sound output starts and leaves to the end of
// the process with its devices, keeps its drivers' state.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:platform::URLTransferEngine::forRunLoop\n"
           "leak:libSDL2\n";
}
