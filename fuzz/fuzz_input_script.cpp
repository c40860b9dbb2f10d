// The --input script reader on arbitrary files: it reads a script or refuses
// it with an error naming the file (and the line, when a line is at fault),
// and what it reads keeps its own rules: steps in time order within a day,
// fingers 0 to 9 that are down before they move or lift, points on the
// picture's bounds.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/shell/InputScript.h"
#include "fuzz/TempInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string path = fuzz_support::writeScratch(bytes, size);
    platform::Result<InputScript> script = InputScript::load(path);
    if (!script) {
        const platform::Error& error = script.error();
        if (error.domain() != kInputScriptErrorDomain || error.localizedDescription().rfind(path, 0) != 0) std::abort();
        return 0;
    }
    double previous = 0;
    std::map<int, bool> down;
    for (const InputScript::Step& step : script->steps()) {
        if (step.time < previous || step.time > InputScript::kMaxTime || step.line <= 0) std::abort();
        previous = step.time;
        if (step.finger < 0 || step.finger > InputScript::kMaxFinger) std::abort();
        switch (step.action) {
            case InputScript::Action::Down:
                if (down[step.finger]) std::abort();
                down[step.finger] = true;
                break;
            case InputScript::Action::Move:
                if (!down[step.finger]) std::abort();
                break;
            case InputScript::Action::Up:
            case InputScript::Action::Cancel:
                if (!down[step.finger]) std::abort();
                down[step.finger] = false;
                break;
            default: break;
        }
        if (step.action == InputScript::Action::Down || step.action == InputScript::Action::Move ||
            step.action == InputScript::Action::Up) {
            if (step.point.x < 0 || step.point.y < 0 || step.point.x > InputScript::kMaxCoordinate ||
                step.point.y > InputScript::kMaxCoordinate)
                std::abort();
        }
    }
    if (script->endTime() != previous) std::abort();
    // Whether the points fit a tablet's picture held sideways.
    (void)script->checkFits({1024, 768});
    return 0;
}
