#include "app/shell/HeadlessShell.h"

#include "platform/foundation/Log.h"
#include "platform/ui/DisplayLink.h"

int HeadlessShell::run(Shell& shell, const ShellOptions& options) {
    _frames = 0;
    if (!shell.launch()) return 1;
    const std::uint64_t count = options.frames.value_or(ShellOptions::kDefaultHeadlessFrames);
    platform::Display& display = platform::Display::main();
    int status = 0;
    for (std::uint64_t i = 1; i <= count; ++i) {
        shell.stepFrame(display.now() + display.refreshInterval());
        ++_frames;
        if (!options.screenshotDir.empty()) {
            shell.composeFrame();
            if (!shell.writeScreenshot(options.screenshotDir, i)) {
                platform::log("shell: stopping after frame %llu: its screenshot could not be written",
                              static_cast<unsigned long long>(i));
                status = 1;
                break;
            }
        }
        if (options.afterFrame) options.afterFrame(i);
        if (shell.endRequested()) break;
    }
    shell.terminate();
    return status;
}
