// The leak check that ends every test program under AddressSanitizer must
// survive the thread-local blocks of libraries loaded at run time, wherever
// the allocator happens to put them (tests/support/SanitizerOptions.cpp).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LEAK_CHECK_TEST_ASAN 1
#endif
#ifdef LEAK_CHECK_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace leak_check_test_cpp {

namespace {

constexpr std::uintptr_t kPage = 4096;
// Where a block must not confuse the check: 16 bytes into a page, the place
// of a block behind the header that an old C library wrote.
constexpr std::uintptr_t kOnTheEdge = 16;

using Block = void* (*)();
using Release = void (*)();

// On a thread of its own, makes the library's block of that thread start 16
// bytes into a page, and keeps the thread (and with it the block) until
// release(). Small allocations of one size come one after another out of a
// run of equal chunks: the thread takes chunks of the block's size until
// the next one starts at such a place, then lets the library make its block,
// which takes that chunk. A thread whose block lands elsewhere (the run
// ended, another thread took the chunk) ends, and the next one tries again.
class BlockOnThePageEdge {
public:
    BlockOnThePageEdge(Block block, Release release) : _block(block), _release(release) {}
    ~BlockOnThePageEdge() { release(); }

    // Whether a thread holds its block at the place; after 100 threads
    // that could not, false.
    bool place() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            _thread = std::thread([this] { hold(); });
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [&] { return _placed.has_value(); });
            if (*_placed) return true;
            lock.unlock();
            _thread.join();
            _placed.reset();
        }
        return false;
    }

    void release() {
        {
            std::lock_guard lock(_mutex);
            _released = true;
        }
        _changed.notify_all();
        if (_thread.joinable()) _thread.join();
    }

private:
    void hold() {
        constexpr std::size_t kBlockSize = 3 * sizeof(void*);
        std::vector<void*> taken;
        taken.reserve(1 << 16);
        std::uintptr_t step = 0;
        for (int i = 0; i < (1 << 16); ++i) {
            void* chunk = std::malloc(kBlockSize);
            const auto at = reinterpret_cast<std::uintptr_t>(chunk);
            if (!taken.empty()) step = at - reinterpret_cast<std::uintptr_t>(taken.back());
            taken.push_back(chunk);
            if (step != 0 && step < kPage && (at + step) % kPage == kOnTheEdge) break;
        }
        const bool placed = reinterpret_cast<std::uintptr_t>(_block()) % kPage == kOnTheEdge;
        for (void* chunk : taken) std::free(chunk);
        std::unique_lock lock(_mutex);
        _placed = placed;
        _changed.notify_all();
        if (placed) _changed.wait(lock, [&] { return _released; });
        lock.unlock();
        _release();
    }

    Block _block;
    Release _release;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<bool> _placed;
    bool _released = false;
};

// Run by the test below in a process of its own: the check's tracer, when it
// dies, ends the whole program.
TEST(LeakCheckProcess, DISABLED_ChecksWithABlockOnThePageEdge) {
#ifdef LEAK_CHECK_TEST_ASAN
    void* module = dlopen(knot_test::foundationTestThreadLocalModule(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto block = reinterpret_cast<Block>(dlsym(module, "knotTestThreadLocalBlock"));
    auto release = reinterpret_cast<Release>(dlsym(module, "knotTestThreadLocalRelease"));
    ASSERT_TRUE(block && release);
    BlockOnThePageEdge edge(block, release);
    ASSERT_TRUE(edge.place()) << "no thread's block started 16 bytes into a page";
    std::printf("placed\n");
    std::fflush(stdout);
    // What the block holds is found: nothing leaks.
    const int leaked = __lsan_do_recoverable_leak_check();
    std::printf("checked, leaks found: %d\n", leaked);
    std::fflush(stdout);
    edge.release();
#endif
}

TEST(LeakCheckTest, SurvivesAThreadLocalBlockOfALoadedLibraryOnThePageEdge) {
#ifndef LEAK_CHECK_TEST_ASAN
    GTEST_SKIP() << "the leak check runs under AddressSanitizer only";
#else
    auto child = knot_test::ChildProcess::start("LeakCheckProcess.DISABLED_ChecksWithABlockOnThePageEdge",
                                                {"ASAN_OPTIONS=detect_leaks=1"});
    ASSERT_TRUE(child.started());
    std::vector<std::string> lines;
    while (auto line = child.readLine()) lines.push_back(*line);
    const std::optional<int> status = child.wait();
    auto said = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(said("placed")) << "the child could not set the case up";
    EXPECT_TRUE(said("checked, leaks found: 0"))
        << "the leak check died, or found a leak (the child's report is above)";
    EXPECT_EQ(status, 0);
#endif
}

}  // namespace

}  // namespace leak_check_test_cpp
