// Runs the program with no display: the display clock is virtual and steps
// by one refresh interval (1/60 s) per frame, so every run of the same
// program shows the same frames, as far as they do not wait on sounds or the
// microphone, which keep the real-time pace unless the run is on frame time
// (ShellOptions::pace keeps the frames in step with them, or them in step
// with the frames). Each frame's picture goes to the screenshot folder when
// one is given.
//
//   Shell shell;
//   ShellOptions options;
//   options.frames = 120;
//   options.screenshotDir = "shots";
//   int status = HeadlessShell().run(shell, options);   // 0 when all went well
#pragma once

#include <cstdint>

#include "app/shell/Shell.h"

class HeadlessShell {
public:
    // Launches `shell` (unless it is launched), runs the frames, terminates
    // it. 0 on success, and when a stop signal ended the launch; 1 when the
    // launch failed or a screenshot could not be written (the run stops
    // there).
    int run(Shell& shell, const ShellOptions& options);

    std::uint64_t framesRun() const { return _frames; }

private:
    std::uint64_t _frames = 0;
};
