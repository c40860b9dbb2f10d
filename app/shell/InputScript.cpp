#include "app/shell/InputScript.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "app/shell/Shell.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

namespace {

platform::Error scriptError(const std::string& name, int line, const std::string& what) {
    return platform::Error(
        kInputScriptErrorDomain, 1,
        line > 0 ? platform::format("%s:%d: %s", name.c_str(), line, what.c_str()) : name + ": " + what);
}

// A word as a message quotes it: bytes that show nothing (control bytes, a
// byte-order mark) are spelt out as \xNN, so that the reader sees why a word
// that looks right was refused.
std::string visible(const std::string& word) {
    static const std::string kMark = "\xEF\xBB\xBF";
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

}  // namespace

platform::Result<InputScript> InputScript::parse(const std::string& text, const std::string& name) {
    InputScript script;
    script._name = name;
    // A byte-order mark, which some editors put at the start of a UTF-8
    // file, is no part of the first line.
    const std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::istringstream lines(std::string_view(text).substr(0, kByteOrderMark.size()) == kByteOrderMark
                                 ? text.substr(kByteOrderMark.size())
                                 : text);
    std::string raw;
    int lineNumber = 0;
    double previous = 0;
    std::map<int, bool> down;  // fingers down at this point of the script
    int blowingSince = 0;      // the line that started blowing, 0 when none
    double blowStopAt = -1;    // a timed blow's stop still to be placed
    int blowStopLine = 0;
    auto placePendingStop = [&](double upTo) {
        // A timed blow stops before any step later than its stop.
        if (blowStopAt >= 0 && blowStopAt <= upTo) {
            script._steps.push_back({blowStopAt, Action::BlowStop, 0, {}, blowStopLine});
            blowStopAt = -1;
            blowingSince = 0;
        }
    };

    while (std::getline(lines, raw)) {
        ++lineNumber;
        const std::string line = raw.substr(0, raw.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        auto fail = [&](const std::string& what) { return scriptError(name, lineNumber, what); };

        // The time.
        std::string timeText = w[0];
        const bool relative = !timeText.empty() && timeText[0] == '+';
        if (relative) timeText.erase(0, 1);
        double t = 0;
        if (!parseNumber(timeText, t))
            return fail(platform::format("'%s' is not a time in seconds", visible(w[0]).c_str()));
        if (relative) t += previous;
        if (t > kMaxTime)
            return fail(platform::format("%s s is later than the latest time, %g s", visible(w[0]).c_str(), kMaxTime));
        if (t < previous) return fail(platform::format("time %g s comes before the previous step's %g s", t, previous));
        previous = t;
        placePendingStop(t);
        if (w.size() < 2) return fail("a time needs an action after it");

        const std::string& action = w[1];
        const std::size_t args = w.size() - 2;
        auto expectArgs = [&](std::size_t n) -> std::optional<platform::Error> {
            if (args == n) return std::nullopt;
            return fail(platform::format("'%s' takes %zu argument%s, not %zu", visible(action).c_str(), n,
                                         n == 1 ? "" : "s", args));
        };
        Step step;
        step.time = t;
        step.line = lineNumber;
        if (action == "down" || action == "move" || action == "up" || action == "cancel") {
            const bool cancel = action == "cancel";
            if (auto e = expectArgs(cancel ? 1 : 3)) return *e;
            if (!parseFinger(w[2], step.finger))
                return fail(platform::format("'%s' is not a finger (0 to %d)", visible(w[2]).c_str(), kMaxFinger));
            if (!cancel) {
                double x = 0, y = 0;
                if (!parseNumber(w[3], x) || !parseNumber(w[4], y))
                    return fail(platform::format("'%s %s' is not a point in pixels (two numbers, 0 or more)",
                                                 visible(w[3]).c_str(), visible(w[4]).c_str()));
                if (x >= kMaxCoordinate || y >= kMaxCoordinate)
                    return fail(platform::format("(%g, %g) is outside any picture", x, y));
                step.point = {x, y};
            }
            const bool isDown = down[step.finger];
            if (action == "down") {
                if (isDown) return fail(platform::format("finger %d is already down", step.finger));
                step.action = Action::Down;
                down[step.finger] = true;
            } else {
                if (!isDown) return fail(platform::format("finger %d is not down", step.finger));
                step.action = action == "move" ? Action::Move : action == "up" ? Action::Up : Action::Cancel;
                if (step.action != Action::Move) down[step.finger] = false;
            }
        } else if (action == "shake") {
            if (auto e = expectArgs(0)) return *e;
            step.action = Action::Shake;
        } else if (action == "end") {
            if (auto e = expectArgs(0)) return *e;
            step.action = Action::End;
        } else if (action == "blow") {
            if (auto e = expectArgs(1)) return *e;
            const std::string& what = w[2];
            if (what == "stop") {
                if (!blowingSince) return fail("'blow stop' without blowing");
                if (blowStopAt >= 0) return fail("'blow stop' during a timed blow");
                step.action = Action::BlowStop;
                blowingSince = 0;
            } else {
                if (blowingSince) return fail(platform::format("blowing already, since line %d", blowingSince));
                step.action = Action::BlowStart;
                blowingSince = lineNumber;
                if (what != "start") {
                    double seconds = 0;
                    if (!parseNumber(what, seconds) || !(seconds > 0))
                        return fail(
                            platform::format("'blow' takes 'start', 'stop' or a number of seconds above 0, not '%s'",
                                             visible(what).c_str()));
                    if (t + seconds > kMaxTime) return fail("the blowing ends later than the latest time");
                    blowStopAt = t + seconds;
                    blowStopLine = lineNumber;
                }
            }
        } else {
            return fail(platform::format("unknown action '%s' (down, move, up, cancel, shake, blow, end)",
                                         visible(action).c_str()));
        }
        script._steps.push_back(step);
    }
    placePendingStop(kMaxTime);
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
