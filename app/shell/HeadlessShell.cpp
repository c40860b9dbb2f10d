#include "app/shell/HeadlessShell.h"

#include <chrono>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "platform/ui/DisplayLink.h"

int HeadlessShell::run(Shell& shell, const ShellOptions& options) {
    _frames = 0;
    // On frame time from the launch on (or earlier, when the caller put the
    // clock on it before launching).
    const bool onFrameTime = options.pace == ShellOptions::Pace::FrameTime;
    const double clockStart = onFrameTime ? platform::RunLoop::startFrameTime() : 0;
    const bool launched = shell.launch();
    // The launch's turn ends before the first frame's.
    shell.endLaunchTurn();
    if (!launched) {
        // A launch a stop signal cut short ends as a run does.
        const int status = shell.launchStopped() ? 0 : 1;
        shell.terminate();
        if (onFrameTime) platform::RunLoop::endFrameTime();
        return status;
    }
    const std::uint64_t count = options.frames.value_or(ShellOptions::kDefaultHeadlessFrames);
    platform::Display& display = platform::Display::main();
    const double virtualStart = display.now();
    const auto wallStart = std::chrono::steady_clock::now();
    int status = 0;
    for (std::uint64_t i = 1; i <= count; ++i) {
        const double next = display.now() + display.refreshInterval();
        if (onFrameTime) {
            platform::RunLoop::setFrameTime(clockStart + (next - virtualStart));
            platform::AudioOutput::shared().catchUp();
        }
        if (options.pace == ShellOptions::Pace::WallClock) {
            const auto due = wallStart + std::chrono::duration<double>(next - virtualStart);
            for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
                platform::AutoreleasePool pool;
                platform::RunLoop::main()->runOnce(std::chrono::duration<double>(due - now).count());
            }
        }
        // The frame, its picture and what the caller does after it are one
        // turn of the main loop for the stall detector, and let go of what
        // they autoreleased at its end, as a window's frame does: composing
        // a picture autoreleases (each label's text drawn at the screen's
        // scale opens a font of that size), and a run that records every
        // frame would otherwise keep all of it to the end.
        platform::RunLoop::MainTurn turn("a frame");
        platform::AutoreleasePool pool;
        shell.stepFrame(next);
        ++_frames;
        if (!shell.outputFrame(options, i)) {
            status = 1;
            break;
        }
        if (options.afterFrame) {
            platform::RunLoop::TurnWork work("the frame's follower", options.afterFrame.target_type());
            options.afterFrame(i);
        }
        if (shell.endRequested()) break;
    }
    if (!shell.finishRecording()) status = 1;
    shell.terminate();
    if (onFrameTime) platform::RunLoop::endFrameTime();
    return status;
}
