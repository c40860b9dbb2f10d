// What the sanitizer runtimes of every test program assume before they read
// the environment (ASAN_OPTIONS still overrides each setting).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KNOT_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KNOT_TEST_ADDRESS_SANITIZER 1
#endif

#ifdef KNOT_TEST_ADDRESS_SANITIZER
// The thread-local blocks of libraries loaded at run time (Mesa's driver and
// its compiler) are allocated per thread on first use. The runtime records
// each one for the leak check and guesses its extent from a header the C
// library wrote long ago and writes no more: a block that happens to start 16
// bytes into a page is taken for one with that header, the check's tracer
// scans the made-up range it reads there, and dies at exit after every case
// passed ("Tracer caught signal 11"). Where a block lands follows the whole
// allocation history of the program (its paths, the order its threads ran
// in), so the crash came and went with the checkout and the machine's load.
// Unrecorded, the blocks are still found, through each thread's own table of
// them, which the check reaches from the thread's static storage.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
