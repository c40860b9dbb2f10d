// A library with thread-local storage of its own, for the leak-check test
// to load at run time (LeakCheckTest.cpp).
#include <cstdlib>

namespace {
// Three words, as small as the blocks Mesa's libraries make per thread; the
// first holds memory that only this block points to.
thread_local void* tWords[3];
}  // namespace

extern "C" {

// The calling thread's block of this library, made on the first call.
void* knotTestThreadLocalBlock();
// Frees what the calling thread's block holds.
void knotTestThreadLocalRelease();

void* knotTestThreadLocalBlock() {
    if (!tWords[0]) tWords[0] = std::malloc(64);
    return tWords;
}

void knotTestThreadLocalRelease() {
    std::free(tWords[0]);
    tWords[0] = nullptr;
}
}
