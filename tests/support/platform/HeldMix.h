// Holds an OpenAL loopback device's mix inside the library, its device lock
// taken, as a sound card's mixer is held by a sink that takes no more sound
// (a stopped sound server, a pipe nobody reads). A thread of its own renders
// the mix into a page it may not write; the library's first write there
// faults, and the fault handler waits, inside the render, until release().
// Every call that takes the device's lock (a source's stop or start, a
// context's end) then waits as long.
//
//   knot_test::HeldMix held(device);
//   ASSERT_TRUE(held.waitUntilHeld());
//   ... what must not wait for the device ...
//   held.release();
//
// One at a time in a process. The thread that renders counts as a call of
// the sound library (a SoundCall) while it is held: a process ending then
// ends without the library's teardown.
#pragma once

#include <AL/alc.h>
#include <AL/alext.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/media/SoundLibrary.h"
#include "support/TestSupport.h"

namespace knot_test {

namespace held_mix {
inline int gPipe[2] = {-1, -1};
inline void* gPage = nullptr;
inline std::size_t gSize = 0;
inline std::atomic<int> gStage{0};  // 1: held inside, 2: let go
inline struct sigaction gPrevious {};

extern "C" inline void onFault(int signal, siginfo_t* info, void* context) {
    const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
    const auto* page = static_cast<const std::uint8_t*>(gPage);
    if (!page || address < page || address >= page + gSize) {
        // Not ours: as before.
        sigaction(SIGSEGV, &gPrevious, nullptr);
        (void)signal, (void)context;
        return;
    }
    gStage.store(1);
    char byte;
    while (read(gPipe[0], &byte, 1) < 0) {
    }
    mprotect(gPage, gSize, PROT_READ | PROT_WRITE);
    gStage.store(2);
}
}  // namespace held_mix

class HeldMix {
public:
    explicit HeldMix(ALCdevice* device, int frames = 1024) {
        using namespace held_mix;
        auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        if (!device || !render || pipe(gPipe) != 0) return;
        gSize = static_cast<std::size_t>(frames) * 2 * sizeof(float) + 4096;
        gPage = mmap(nullptr, gSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        gStage.store(0);
        struct sigaction action {};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &gPrevious);
        _mixer = std::thread([device, render, frames] {
            platform::SoundCall call;
            if (call) render(device, gPage, frames);
        });
    }
    ~HeldMix() {
        // An abandoned mixer stays held, on its page and its pipe, for good.
        if (_abandoned) return;
        release();
        using namespace held_mix;
        if (_mixer.joinable()) _mixer.join();
        sigaction(SIGSEGV, &gPrevious, nullptr);
        if (gPage) munmap(gPage, gSize);
        gPage = nullptr;
        for (int& fd : gPipe) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    HeldMix(const HeldMix&) = delete;
    HeldMix& operator=(const HeldMix&) = delete;

    // Until the mixer is held inside the library.
    bool waitUntilHeld(double seconds = kEventWait) const {
        return _mixer.joinable() && waitUntil([] { return held_mix::gStage.load() == 1; }, seconds);
    }
    bool isHeld() const { return held_mix::gStage.load() == 1; }
    // Lets the mix go on (once).
    void release() {
        if (_released || !_mixer.joinable()) return;
        _released = true;
        const char byte = 1;
        (void)!write(held_mix::gPipe[1], &byte, 1);
    }
    // Lets the mixing thread go with the process (it stays held): for a
    // process that ends while the mix is held.
    void abandon() {
        _released = _abandoned = true;
        if (_mixer.joinable()) _mixer.detach();
    }

private:
    std::thread _mixer;
    bool _released = false;
    bool _abandoned = false;
};

}  // namespace knot_test
