#include "app/shell/InputScript.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/Shell.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

namespace {

platform::Error scriptError(const std::string& name, int line, const std::string& what) {
    return platform::Error(
        kInputScriptErrorDomain, static_cast<std::int64_t>(InputScriptError::Refused),
        line > 0 ? platform::format("%s:%d: %s", name.c_str(), line, what.c_str()) : name + ": " + what);
}

// A word as a message quotes it: bytes that show nothing (control bytes, a
// byte-order mark) are spelt out as \xNN, so that the reader sees why a word
// that looks right was refused.
std::string visible(const std::string& word) {
    static const auto& kMark = *new std::string("\xEF\xBB\xBF");
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto byte = static_cast<unsigned char>(word[i]);
        const bool mark = word.compare(i, kMark.size(), kMark) == 0;
        if (byte >= 0x20 && byte != 0x7F && !mark) {
            out += word[i];
            continue;
        }
        for (std::size_t j = 0; j < (mark ? kMark.size() : 1); ++j)
            out += platform::format("\\x%02X", static_cast<unsigned char>(word[i + j]));
        if (mark) i += kMark.size() - 1;
    }
    return out;
}

// A plain decimal number: digits with an optional point, no sign, no
// exponent, no "inf" or "nan".
bool parseNumber(const std::string& text, double& out) {
    if (text.empty() || text.size() > 32) return false;
    bool digit = false, point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digit) return false;
    errno = 0;
    out = std::strtod(text.c_str(), nullptr);
    return errno == 0 && std::isfinite(out);
}

bool parseFinger(const std::string& text, int& out) {
    if (text.size() != 1 || text[0] < '0' || text[0] - '0' > InputScript::kMaxFinger) return false;
    out = text[0] - '0';
    return true;
}

// Whether `text` is UTF-16 rather than UTF-8: it starts with a UTF-16
// byte-order mark of either order, or, without one, with a character that
// takes two bytes of which one is zero (any character a script starts with,
// a digit or '#', in UTF-16).
bool isUTF16(const std::string& text) {
    if (text.size() < 2) return false;
    const auto first = static_cast<unsigned char>(text[0]), second = static_cast<unsigned char>(text[1]);
    if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) return true;
    return (first == 0) != (second == 0);
}

// A byte-order mark, which some editors put at the start of a UTF-8 file,
// is no part of the first line.
std::string withoutByteOrderMark(const std::string& text) {
    const std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    return std::string_view(text).substr(0, kByteOrderMark.size()) == kByteOrderMark
               ? text.substr(kByteOrderMark.size())
               : text;
}

// Reads a script a line at a time into its steps, keeping what a line is
// checked against from the lines before it: the previous step's time, the
// fingers that are down and the blowing under way.
class ScriptReader {
public:
    using Action = InputScript::Action;
    using Step = InputScript::Step;

    explicit ScriptReader(std::string name) : _name(std::move(name)) {}

    // The step of one line, if it holds one; the error names the line.
    [[nodiscard]] std::optional<platform::Error> readLine(const std::string& raw, int lineNumber);
    // The steps, once every line is read: a timed blow still under way stops.
    std::vector<Step> finish() {
        placePendingStop(InputScript::kMaxTime);
        return std::move(_steps);
    }

private:
    platform::Error fail(const std::string& what) const { return scriptError(_name, _line, what); }
    // The line's time, absolute or after the previous step's.
    [[nodiscard]] std::optional<platform::Error> readTime(const std::string& word, double& time);
    [[nodiscard]] std::optional<platform::Error> expectArguments(const std::vector<std::string>& words,
                                                                 std::size_t count) const;
    // down, move, up and cancel.
    [[nodiscard]] std::optional<platform::Error> readTouch(const std::vector<std::string>& words, Step& step);
    // blow start, blow stop, blow SECONDS.
    [[nodiscard]] std::optional<platform::Error> readBlow(const std::string& what, Step& step);
    // A timed blow stops before any step later than its stop.
    void placePendingStop(double upTo);

    const std::string _name;
    int _line = 0;
    std::vector<Step> _steps;
    double _previous = 0;
    std::map<int, bool> _down;  // fingers down at this point of the script
    int _blowingSince = 0;      // the line that started blowing, 0 when none
    double _blowStopAt = -1;    // a timed blow's stop still to be placed
    int _blowStopLine = 0;
};

std::optional<platform::Error> ScriptReader::readLine(const std::string& raw, int lineNumber) {
    _line = lineNumber;
    std::istringstream words(raw.substr(0, raw.find('#')));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) return std::nullopt;

    Step step;
    step.line = lineNumber;
    if (auto problem = readTime(w[0], step.time)) return problem;
    if (w.size() < 2) return fail("a time needs an action after it");
    const std::string& action = w[1];
    if (action == "down" || action == "move" || action == "up" || action == "cancel") {
        if (auto problem = readTouch(w, step)) return problem;
    } else if (action == "shake" || action == "end") {
        if (auto problem = expectArguments(w, 0)) return problem;
        step.action = action == "shake" ? Action::Shake : Action::End;
    } else if (action == "blow") {
        if (auto problem = expectArguments(w, 1)) return problem;
        if (auto problem = readBlow(w[2], step)) return problem;
    } else {
        return fail(platform::format("unknown action '%s' (down, move, up, cancel, shake, blow, end)",
                                     visible(action).c_str()));
    }
    _steps.push_back(step);
    return std::nullopt;
}

std::optional<platform::Error> ScriptReader::readTime(const std::string& word, double& time) {
    const bool relative = !word.empty() && word[0] == '+';
    if (!parseNumber(relative ? word.substr(1) : word, time))
        return fail(platform::format("'%s' is not a time in seconds", visible(word).c_str()));
    if (relative) time += _previous;
    if (time > InputScript::kMaxTime)
        return fail(
            platform::format("%s s is later than the latest time, %g s", visible(word).c_str(), InputScript::kMaxTime));
    if (time < _previous)
        return fail(platform::format("time %g s comes before the previous step's %g s", time, _previous));
    _previous = time;
    placePendingStop(time);
    return std::nullopt;
}

std::optional<platform::Error> ScriptReader::expectArguments(const std::vector<std::string>& words,
                                                             std::size_t count) const {
    const std::size_t given = words.size() - 2;
    if (given == count) return std::nullopt;
    return fail(platform::format("'%s' takes %zu argument%s, not %zu", visible(words[1]).c_str(), count,
                                 count == 1 ? "" : "s", given));
}

std::optional<platform::Error> ScriptReader::readTouch(const std::vector<std::string>& words, Step& step) {
    const std::string& action = words[1];
    const bool cancel = action == "cancel";
    if (auto problem = expectArguments(words, cancel ? 1 : 3)) return problem;
    if (!parseFinger(words[2], step.finger))
        return fail(
            platform::format("'%s' is not a finger (0 to %d)", visible(words[2]).c_str(), InputScript::kMaxFinger));
    if (!cancel) {
        double x = 0, y = 0;
        if (!parseNumber(words[3], x) || !parseNumber(words[4], y))
            return fail(platform::format("'%s %s' is not a point in pixels (two numbers, 0 or more)",
                                         visible(words[3]).c_str(), visible(words[4]).c_str()));
        if (x >= InputScript::kMaxCoordinate || y >= InputScript::kMaxCoordinate)
            return fail(platform::format("(%g, %g) is outside any picture", x, y));
        step.point = {x, y};
    }
    const bool isDown = _down[step.finger];
    if (action == "down") {
        if (isDown) return fail(platform::format("finger %d is already down", step.finger));
        step.action = Action::Down;
        _down[step.finger] = true;
        return std::nullopt;
    }
    if (!isDown) return fail(platform::format("finger %d is not down", step.finger));
    step.action = action == "move" ? Action::Move : action == "up" ? Action::Up : Action::Cancel;
    if (step.action != Action::Move) _down[step.finger] = false;
    return std::nullopt;
}

std::optional<platform::Error> ScriptReader::readBlow(const std::string& what, Step& step) {
    if (what == "stop") {
        if (!_blowingSince) return fail("'blow stop' without blowing");
        if (_blowStopAt >= 0) return fail("'blow stop' during a timed blow");
        step.action = Action::BlowStop;
        _blowingSince = 0;
        return std::nullopt;
    }
    if (_blowingSince) return fail(platform::format("blowing already, since line %d", _blowingSince));
    step.action = Action::BlowStart;
    _blowingSince = _line;
    if (what == "start") return std::nullopt;
    double seconds = 0;
    if (!parseNumber(what, seconds) || !(seconds > 0))
        return fail(platform::format("'blow' takes 'start', 'stop' or a number of seconds above 0, not '%s'",
                                     visible(what).c_str()));
    if (step.time + seconds > InputScript::kMaxTime) return fail("the blowing ends later than the latest time");
    _blowStopAt = step.time + seconds;
    _blowStopLine = _line;
    return std::nullopt;
}

void ScriptReader::placePendingStop(double upTo) {
    if (_blowStopAt < 0 || _blowStopAt > upTo) return;
    _steps.push_back({_blowStopAt, Action::BlowStop, 0, {}, _blowStopLine});
    _blowStopAt = -1;
    _blowingSince = 0;
}

}  // namespace

platform::Result<InputScript> InputScript::parse(const std::string& text, const std::string& name) {
    if (isUTF16(text)) return scriptError(name, 0, "the file is UTF-16 text; an input script must be UTF-8");
    ScriptReader reader(name);
    std::istringstream lines(withoutByteOrderMark(text));
    int lineNumber = 0;
    for (std::string raw; std::getline(lines, raw);)
        if (std::optional<platform::Error> problem = reader.readLine(raw, ++lineNumber)) return *problem;
    InputScript script;
    script._name = name;
    script._steps = reader.finish();
    return script;
}

platform::Result<InputScript> InputScript::load(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return scriptError(path, 0, "no such file");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return scriptError(path, 0, "cannot read it: " + ec.message());
    if (size > kMaxFileBytes)
        return scriptError(path, 0, platform::format("it is larger than %ju bytes", kMaxFileBytes));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return scriptError(path, 0, "cannot read it");
    return parse(text.str(), path);
}

std::optional<std::uint64_t> InputScript::endFrame(double frameInterval) const {
    for (const Step& s : _steps) {
        if (s.action != Action::End) continue;
        // As the player reads the clock: a step is played after the first
        // frame whose time has reached the step's, to within a nanosecond.
        const double frames = std::ceil((s.time - 1e-9) / frameInterval);
        return std::max<std::uint64_t>(1, frames > 0 ? static_cast<std::uint64_t>(frames) : 0);
    }
    return std::nullopt;
}

std::optional<platform::Error> InputScript::checkFits(const platform::Size& size) const {
    for (const Step& s : _steps) {
        if (s.action != Action::Down && s.action != Action::Move && s.action != Action::Up) continue;
        if (s.point.x >= size.width || s.point.y >= size.height)
            return scriptError(_name, s.line,
                               platform::format("(%g, %g) is outside the picture of %g x %g pixels", s.point.x,
                                                s.point.y, size.width, size.height));
    }
    return std::nullopt;
}

void InputScriptPlayer::advanceTo(double seconds) {
    using Action = InputScript::Action;
    const auto& steps = _script.steps();
    while (_next < steps.size() && steps[_next].time <= seconds + 1e-9) {
        const InputScript::Step& s = steps[_next++];
        switch (s.action) {
            case Action::Down: _shell.touch(s.finger, platform::TouchPhase::Began, s.point); break;
            case Action::Move: _shell.touch(s.finger, platform::TouchPhase::Moved, s.point); break;
            case Action::Up: _shell.touch(s.finger, platform::TouchPhase::Ended, s.point); break;
            case Action::Cancel: _shell.touch(s.finger, platform::TouchPhase::Cancelled, {}); break;
            case Action::Shake: _shell.shake(); break;
            case Action::BlowStart: _shell.setBlowing(true); break;
            case Action::BlowStop: _shell.setBlowing(false); break;
            case Action::End: _shell.requestEnd(); break;
        }
    }
}
