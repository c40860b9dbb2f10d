// Linked into every fuzz target. The font library keeps what it reads of
// the system's font configuration for the whole process and drops its last
// reference to some of it on purpose; that happens once, on the first text
// laid out (a web page, the engine's labels), and is not this program's.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
