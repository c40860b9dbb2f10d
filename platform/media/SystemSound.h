// System sounds by number, with completion callbacks. The one this program
// plays is the vibration (4095): a desktop cannot shake, so a vibration is
// logged and recorded, lasts kVibrationDuration seconds, and then completes
// like a real one, so code that chains vibrations behaves as it would on a
// device.
//
//   platform::SystemSound::addCompletion(platform::kSystemSoundVibrate, [](platform::SystemSoundID id) {
//       platform::SystemSound::removeCompletion(id);      // called on the main thread
//   });
//   platform::SystemSound::play(platform::kSystemSoundVibrate);
//
// One completion per sound, looked up when the sound ends: a completion
// removed or replaced meanwhile is not called. Play may be called from any
// thread; completions run on the main run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

using SystemSoundID = std::uint32_t;
inline constexpr SystemSoundID kSystemSoundVibrate = 4095;
// How long one vibration lasts, in seconds.
inline constexpr double kVibrationDuration = 0.4;

class SystemSound {
public:
    using Completion = std::function<void(SystemSoundID sound)>;

    // Starts the sound. False (and a log line) for a sound this system
    // does not have.
    static bool play(SystemSoundID sound);
    // Sets the callback for the ends of `sound`, replacing an earlier one.
    static void addCompletion(SystemSoundID sound, Completion completion);
    static void removeCompletion(SystemSoundID sound);

    // The vibrations started so far: their run-loop start times, oldest first.
    static std::vector<double> vibrations();
    // Forgets the record and the completions (tests).
    static void reset();

    SystemSound() = delete;
};

}  // namespace platform
