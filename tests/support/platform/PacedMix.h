// The mix of the sound output's loopback device (AudioOutput::Open::Loopback),
// pulled by a thread of its own at the real clock's pace, 10 ms at a time, as
// a sound card pulls it. While it stands still nothing is pulled, and nothing
// is made up for afterwards: the device goes on from where it stood, as one
// whose sound server was stopped, or killed and started again, does.
//
//   knot_test::PacedMix mix(static_cast<ALCdevice*>(output.loopbackDevice()));
//   mix.standStill(true);    // ... a second later:
//   mix.standStill(false);
//
// Each pull is a call of the sound library (a SoundCall), as the sound
// thread's are; the thread ends with the object.
#pragma once

#include <AL/alc.h>
#include <AL/alext.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/media/SoundLibrary.h"

namespace knot_test {

class PacedMix {
public:
    explicit PacedMix(ALCdevice* device)
        : _thread([this, device] {
              auto render =
                  reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
              std::vector<float> mix(441 * 2);
              auto next = std::chrono::steady_clock::now();
              while (_mixing) {
                  next += std::chrono::milliseconds(10);
                  std::this_thread::sleep_until(next);
                  if (_standing) continue;
                  platform::SoundCall call;
                  if (call) render(device, mix.data(), 441);
              }
          }) {}
    ~PacedMix() {
        _mixing = false;
        _thread.join();
    }
    PacedMix(const PacedMix&) = delete;
    PacedMix& operator=(const PacedMix&) = delete;

    void standStill(bool standing) { _standing = standing; }

private:
    std::atomic<bool> _mixing{true};
    std::atomic<bool> _standing{false};
    std::thread _thread;
};

}  // namespace knot_test
