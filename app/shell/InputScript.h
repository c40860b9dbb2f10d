// A timed script of what a child does: touches, shakes and blowing, played
// on the shell's clock through the same paths as a person's input (the
// mouse, the S key, the B key), as --mic plays the part of the microphone.
// The run command takes one with --input FILE.
//
//   platform::Result<InputScript> script = InputScript::load("two-animals.txt");
//   if (!script) ...script.error().localizedDescription()...   // "two-animals.txt:12: ..."
//   InputScriptPlayer player(*script, shell);
//   options.afterFrame = [&](std::uint64_t) { player.advanceTo(secondsSinceStart); };
//
// The format, one step a line:
//
//   # a comment, from '#' to the end of the line; blank lines are skipped
//   TIME ACTION [ARGUMENTS]
//
// TIME is seconds on the shell's clock from the start of the run ("2.5"),
// or "+SECONDS" after the previous step ("+0.25"); steps never go back in
// time, and no step comes later than kMaxTime. The actions:
//
//   down FINGER X Y    a finger (0 to 9) touches the picture at pixel (X, Y),
//                      counted from the top left of the picture as shown
//   move FINGER X Y    a finger that is down moves there
//   up FINGER X Y      a finger that is down lifts there
//   cancel FINGER      a finger that is down is called off
//   shake              the device is shaken (as the S key)
//   blow start         blowing into the microphone begins (as holding B)
//   blow stop          ... and ends
//   blow SECONDS       blowing for that long (a start now and a stop later)
//   end                the run ends after this step's frame
//
// A step is played after the first frame whose time has reached the step's
// time, before the next frame. Anything else (an unknown action, a missing
// or extra argument, a number that is not one, a coordinate outside the
// picture, a finger that is not down, blowing that overlaps) is an error
// naming the file and line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Geometry.h"

class Shell;

inline constexpr const char* kInputScriptErrorDomain = "InputScriptErrorDomain";
enum class InputScriptError : std::int64_t {
    Refused = 1,  // the file cannot be read, or is no script; the description says why and where
};

class InputScript {
public:
    // The latest time a step may have: a day.
    static constexpr double kMaxTime = 86400;
    // The largest picture coordinate a step may name, before the picture's
    // own size is known.
    static constexpr double kMaxCoordinate = 16384;
    static constexpr int kMaxFinger = 9;
    // Scripts larger than this are refused unread.
    static constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

    enum class Action { Down, Move, Up, Cancel, Shake, BlowStart, BlowStop, End };
    struct Step {
        double time = 0;
        Action action = Action::Shake;
        int finger = 0;
        platform::Point point;
        int line = 0;  // where the step was written
    };

    // The script in `text`; `name` goes into error messages ("NAME:LINE: what").
    static platform::Result<InputScript> parse(const std::string& text, const std::string& name);
    static platform::Result<InputScript> load(const std::string& path);

    const std::vector<Step>& steps() const { return _steps; }
    // The time of the last step (0 for an empty script).
    double endTime() const { return _steps.empty() ? 0 : _steps.back().time; }
    // The frame, counted from 1 at the start of the run, after which the
    // first "end" step is played when frames come `frameInterval` seconds
    // apart; nothing for a script without one.
    std::optional<std::uint64_t> endFrame(double frameInterval) const;

    // An error for the first step whose point lies outside a picture of
    // `size` pixels; nothing when all fit.
    [[nodiscard]] std::optional<platform::Error> checkFits(const platform::Size& size) const;

private:
    std::string _name;
    std::vector<Step> _steps;  // in time order
};

// Plays a script into a shell as the shell's clock advances.
class InputScriptPlayer {
public:
    InputScriptPlayer(const InputScript& script, Shell& shell) : _script(script), _shell(shell) {}

    // Plays every step due by `seconds` since the start of the run.
    void advanceTo(double seconds);
    bool isFinished() const { return _next >= _script.steps().size(); }

private:
    const InputScript& _script;
    Shell& _shell;
    std::size_t _next = 0;
};
