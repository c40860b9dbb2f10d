/*
 * Checks how a text of timed touches, shakes and blowing is read into steps, and how those steps
 * are then played on a shell. The reading tests hand text to parse, or a temporary file to load,
 * and compare the steps, the end frame or the whole error message. The playing test runs a
 * headless shell and tells the player the time elapsed after each frame, so that a step takes
 * effect at the first frame whose time has reached it. The last test uses no script: it shakes the
 * shell directly, to settle which responder receives the motion.
 */
#include "app/shell/InputScript.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "AppTestSupport.h"
#include "app/shell/HeadlessShell.h"
#include "app/shell/Shell.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioRecorder.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"

namespace input_script_test_cpp {

using Action = InputScript::Action;

TEST(InputScript, ReadsStepsWithAbsoluteAndRelativeTimesAndSplitsATimedBlow) {
    const std::string text =
        "# a child's first second\n"
        "\n"
        "0.5 down 0 100 200   # lands\n"
        "+0.25 move 0 120.5 200\n"
        "0.75 up 0 120.5 210\n"
        "1 blow 0.5\n"
        "1.2 shake\n"
        "1.5 down 1 0 0\n"
        "+0 cancel 1\n"
        "2 blow start\n"
        "3 blow stop\n"
        "3 end\n";
    platform::Result<InputScript> script = InputScript::parse(text, "child.txt");
    ASSERT_TRUE(script) << script.error().localizedDescription();
    struct Want {
        double time;
        Action action;
        int finger;
        double x, y;
        // The script's line the step came from, counted from 1 with comments and blank lines
        // included, so the first step here has 3. Both halves of a timed blow carry the line of
        // the blow, 6.
        int line;
    };
    const Want want[] = {
        {0.5, Action::Down, 0, 100, 200, 3},  {0.75, Action::Move, 0, 120.5, 200, 4},
        {0.75, Action::Up, 0, 120.5, 210, 5}, {1, Action::BlowStart, 0, 0, 0, 6},
        {1.2, Action::Shake, 0, 0, 0, 7},     {1.5, Action::BlowStop, 0, 0, 0, 6},
        {1.5, Action::Down, 1, 0, 0, 8},      {1.5, Action::Cancel, 1, 0, 0, 9},
        {2, Action::BlowStart, 0, 0, 0, 10},  {3, Action::BlowStop, 0, 0, 0, 11},
        {3, Action::End, 0, 0, 0, 12},
    };
    // Fatal, because the loop below indexes the steps by the table's length and would read past
    // the end of a shorter list.
    ASSERT_EQ(script->steps().size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const InputScript::Step& s = script->steps()[i];
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(s.time, want[i].time);
        EXPECT_EQ(s.action, want[i].action);
        EXPECT_EQ(s.finger, want[i].finger);
        EXPECT_DOUBLE_EQ(s.point.x, want[i].x);
        EXPECT_DOUBLE_EQ(s.point.y, want[i].y);
        EXPECT_EQ(s.line, want[i].line);
    }
    EXPECT_DOUBLE_EQ(script->endTime(), 3);
    // A timed blow at the end of a script still stops.
    platform::Result<InputScript> tail = InputScript::parse("1 blow 2\n", "t");
    ASSERT_TRUE(tail);
    ASSERT_EQ(tail->steps().size(), 2u);
    EXPECT_EQ(tail->steps()[1].action, Action::BlowStop);
    // The text's one time is 1, but the end time takes in the stop made from the blow's length: 1
    // + 2 = 3.
    EXPECT_DOUBLE_EQ(tail->endTime(), 3);
}

// Pins the wording of each refusal as well as the refusal itself, so a changed message in the
// parser needs the same change in this table.
TEST(InputScript, BadLinesAreRefusedWithTheFileAndLine) {
    struct Case {
        const char* text;
        const char* error;  // the whole message
    };
    // The latest time is tested along three paths: 86401 written outright, 86000 + 401 reached by
    // a relative step, whose message quotes the +401 as written, and a blow from 86399 lasting 2
    // s, whose stop would fall at 86401. Finger and blowing errors depend on the lines before: a
    // blow of 2 s from 1 s lasts until 3 s, so a stop at 2 s falls inside it.
    const Case cases[] = {
        {"0 jump", "s.txt:1: unknown action 'jump' (down, move, up, cancel, shake, blow, end)"},
        {"# x\nsoon shake", "s.txt:2: 'soon' is not a time in seconds"},
        {"-1 shake", "s.txt:1: '-1' is not a time in seconds"},
        {"nan shake", "s.txt:1: 'nan' is not a time in seconds"},
        {"1e3 shake", "s.txt:1: '1e3' is not a time in seconds"},
        {"2 shake\n1 shake", "s.txt:2: time 1 s comes before the previous step's 2 s"},
        {"86401 shake", "s.txt:1: 86401 s is later than the latest time, 86400 s"},
        {"86000 shake\n+401 shake", "s.txt:2: +401 s is later than the latest time, 86400 s"},
        {"1", "s.txt:1: a time needs an action after it"},
        {"1 shake now", "s.txt:1: 'shake' takes 0 arguments, not 1"},
        {"1 down 0 10", "s.txt:1: 'down' takes 3 arguments, not 2"},
        {"1 down 10 1 1", "s.txt:1: '10' is not a finger (0 to 9)"},
        {"1 down 0 -5 1", "s.txt:1: '-5 1' is not a point in pixels (two numbers, 0 or more)"},
        {"1 down 0 20000 1", "s.txt:1: (20000, 1) is outside any picture"},
        {"1 move 0 1 1", "s.txt:1: finger 0 is not down"},
        {"1 down 0 1 1\n2 down 0 1 1", "s.txt:2: finger 0 is already down"},
        {"1 down 0 1 1\n2 up 0 1 1\n3 cancel 0", "s.txt:3: finger 0 is not down"},
        {"1 blow stop", "s.txt:1: 'blow stop' without blowing"},
        {"1 blow start\n2 blow 1", "s.txt:2: blowing already, since line 1"},
        {"1 blow 2\n2 blow stop", "s.txt:2: 'blow stop' during a timed blow"},
        {"1 blow soon", "s.txt:1: 'blow' takes 'start', 'stop' or a number of seconds above 0, not 'soon'"},
        {"1 blow 0", "s.txt:1: 'blow' takes 'start', 'stop' or a number of seconds above 0, not '0'"},
        {"86399 blow 2", "s.txt:1: the blowing ends later than the latest time"},
        // What cannot be seen in a file is spelt out in the message.
        {"1 shake\n\xEF\xBB\xBF"
         "2 shake",
         "s.txt:2: '\\xEF\\xBB\\xBF2' is not a time in seconds"},
        {"1 sha\x01ke", "s.txt:1: unknown action 'sha\\x01ke' (down, move, up, cancel, shake, blow, end)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        platform::Result<InputScript> script = InputScript::parse(c.text, "s.txt");
        // Fatal, since the checks below read the error, which a script that parsed does not have.
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error().domain(), kInputScriptErrorDomain);
        EXPECT_EQ(script.error().localizedDescription(), c.error);
    }
}

// The frame after which the player plays the "end" step, and so the last
// frame of the run, at 60 frames a second.
TEST(InputScript, TheEndStepsFrameIsTheOneThePlayerPlaysItAfter) {
    struct Case {
        const char* text;
        // Empty when the script has no end step, which leaves the length of the run to something
        // else.
        std::optional<std::uint64_t> frame;
    };
    // Frames count from 1, so an end at 0 s still gives frame 1. A time between frames goes to the
    // later one: 0.51 x 60 = 30.6 gives 31. A whole product must stay whole: 84 s is 5040, and a
    // rounding error in the division may not push it to 5041. The end step decides alone, so
    // neither a shake after it nor a blow that would stop at 4 s moves the frame.
    const Case cases[] = {
        {"0.5 shake\n", std::nullopt},
        {"0 end\n", 1},
        {"0.5 end\n", 30},
        {"0.51 end\n", 31},
        {"84 end\n", 5040},
        {"1 end\n2 shake\n", 60},
        {"1 blow 3\n2 end\n", 120},
        {"+0.25 shake\n+0.25 end", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        platform::Result<InputScript> script = InputScript::parse(c.text, "s.txt");
        ASSERT_TRUE(script) << script.error().localizedDescription();
        EXPECT_EQ(script->endFrame(1.0 / 60), c.frame);
    }
}

// Editors on some desktops start a UTF-8 file with a byte-order mark.
TEST(InputScript, AByteOrderMarkAtTheStartIsAccepted) {
    knot_test::TempDir dir;
    // Binary mode keeps the carriage returns as written. The literal is split after the mark
    // because a hex escape takes in the hex digits that follow it, and the 0 of 0.5 would be read
    // as part of it.
    std::ofstream(dir.file("marked.txt"), std::ios::binary) << "\xEF\xBB\xBF"
                                                               "0.5 down 0 1 2\r\n1 up 0 1 2\r\n";
    platform::Result<InputScript> script = InputScript::load(dir.file("marked.txt"));
    ASSERT_TRUE(script) << script.error().localizedDescription();
    ASSERT_EQ(script->steps().size(), 2u);
    EXPECT_EQ(script->steps()[0].action, Action::Down);
    EXPECT_DOUBLE_EQ(script->steps()[0].time, 0.5);
    EXPECT_EQ(script->steps()[0].line, 1);
    // The mark is dropped by parse too, not by load alone, and a text with no steps is still a
    // valid script. A mark on a later line is refused, as the table of bad lines shows.
    EXPECT_TRUE(InputScript::parse("\xEF\xBB\xBF# only a comment\n", "s.txt"));
}

// A script saved as UTF-16 (some editors' "Unicode") is refused as such,
// not with its bytes quoted as a time that is no time.
TEST(InputScript, AUTF16FileIsRefusedAsUTF16) {
    const std::string line = "0.5 shake\n";
    // Widens the line by putting a zero byte before each character (big-endian) or after it
    // (little-endian), which is correct UTF-16 because the line is plain ASCII. The digit 0
    // becomes 00 30 or 30 00.
    const auto utf16 = [&](bool bigEndian, bool mark) {
        std::string out = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
        for (char c : line) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    };
    // The last two have no byte-order mark, so the encoding has to be recognised from the zero
    // bytes.
    const std::string cases[] = {utf16(false, true), utf16(true, true), utf16(false, false), utf16(true, false)};
    knot_test::TempDir dir;
    for (const std::string& text : cases) {
        // Printed in escaped form because the text holds zero bytes. The first four bytes are
        // enough to tell the four cases apart.
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 4)));
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before load reads it. Each pass overwrites the same file.
        std::ofstream(dir.file("wide.txt"), std::ios::binary) << text;
        platform::Result<InputScript> script = InputScript::load(dir.file("wide.txt"));
        ASSERT_FALSE(script);
        EXPECT_EQ(script.error().localizedDescription(),
                  dir.file("wide.txt") + ": the file is UTF-16 text; an input script must be UTF-8");
    }
    // The same line in UTF-8 is a script.
    EXPECT_TRUE(InputScript::parse(line, "s.txt"));
}

TEST(InputScript, FilesArePlainTextOfBoundedSizeAndPointsMustLieOnThePicture) {
    knot_test::TempDir dir;
    // The point is the last pixel of a 1024 x 768 picture, since coordinates start at 0.
    std::ofstream(dir.file("ok.txt")) << "0.5 down 0 1023 767\n1 up 0 1023 767\n";
    platform::Result<InputScript> ok = InputScript::load(dir.file("ok.txt"));
    ASSERT_TRUE(ok);
    // checkFits returns an error or nothing, so a false value here means that the points fit.
    EXPECT_FALSE(ok->checkFits({1024, 768}));
    // Both lines of the script lie outside this smaller picture; the message names the first.
    std::optional<platform::Error> outside = ok->checkFits({480, 320});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->localizedDescription(),
              dir.file("ok.txt") + ":1: (1023, 767) is outside the picture of 480 x 320 pixels");

    EXPECT_EQ(InputScript::load(dir.file("none.txt")).error().localizedDescription(),
              dir.file("none.txt") + ": no such file");
    EXPECT_FALSE(InputScript::load(dir.str()));  // a folder
    {
        std::ofstream big(dir.file("big.txt"));
        // A line is 9 bytes and is written once more than an eighth of the limit, so the file is
        // sure to pass it: for 1048576 bytes, 131073 lines make 1179657. The lines are comments,
        // so size is the one reason to refuse the file. The block closes the stream before load is
        // called.
        for (std::uintmax_t i = 0; i <= InputScript::kMaxFileBytes / 8; ++i) big << "# ......\n";
    }
    EXPECT_EQ(InputScript::load(dir.file("big.txt")).error().localizedDescription(),
              dir.file("big.txt") + ": it is larger than 1048576 bytes");
}

// Plays one script from first touch to end step and looks at each thing it drives: the touches the
// view saw, the accelerometer, the motions at the root controller and the microphone's level.
// Whatever must be seen while the script is under way is sampled in the frame callback; the rest
// is checked after the run.
TEST(InputScript, AScriptPlaysTouchesShakesAndBlowingHeadlessOnTheVirtualClock) {
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    platform::AudioInput::setInputFile("");
    app_test::RecordingDelegate program;
    app_test::AccelerationRecorder readings;
    platform::Accelerometer::sharedAccelerometer()->setDelegate(&readings);
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    program.fill();

    // At 60 frames a second the touches at 0.1, 0.15 and 0.2 s belong to frames 6, 9 and 12. The
    // blowing lasts from 0.6 to 1.1 s.
    platform::Result<InputScript> script = InputScript::parse(
        "0.1 down 3 40.5 30.5\n"
        "+0.05 move 3 60.5 30.5\n"
        "+0.05 up 3 60.5 50.5\n"
        "0.5 shake\n"
        "0.6 blow 0.5\n"
        "1.5 end\n",
        "play.txt");
    ASSERT_TRUE(script) << script.error().localizedDescription();
    ASSERT_FALSE(script->checkFits(shell.compositor().pictureSize(shell.window())));

    // A meter like the game's, listening to the microphone stand-in.
    const bool silentMicrophone = platform::AudioInput::currentSource() == platform::AudioInput::Source::Silence;
    // The recording itself is thrown away; the recorder is there for its level readings.
    platform::Ref<platform::AudioRecorder> meter = platform::AudioRecorder::audioRecorderWithURL(
        "/dev/null", platform::Value::Dictionary{{platform::kAudioSettingSampleRate, 12000.0}});
    ASSERT_TRUE(meter);
    meter->setMeteringEnabled(true);
    ASSERT_TRUE(meter->record());
    // The meter hears at the real-time pace: let a reading's worth of input
    // in before each reading.
    auto level = [&] {
        // The condition never holds, so the loop turns for the full two metering windows.
        platform::RunLoop::main()->runUntil([] { return false; }, 2 * platform::kMeteringWindow);
        meter->updateMeters();
        return meter->averagePowerForChannel(0);
    };

    InputScriptPlayer player(*script, shell);
    // The player takes times from the start of the script, while the display's clock may already
    // have advanced, so the callback subtracts this.
    const double start = platform::Display::main().now();
    std::optional<float> whileBlowing, afterBlowing;
    std::vector<std::uint64_t> touchFrames;
    ShellOptions options;
    // An upper limit of 10 s, well past the end step. Reaching it would show in the frame count
    // checked below.
    options.frames = 600;
    options.afterFrame = [&](std::uint64_t frame) {
        // Counted just before the player advances, so that growth afterwards is a touch the player
        // delivered in this frame.
        const std::size_t before = program.view->seen.size();
        player.advanceTo(platform::Display::main().now() - start);
        if (program.view->seen.size() > before) touchFrames.push_back(frame);
        // The two readings fall on either side of the blow's stop at 1.1 s: frame 54 is 0.3 s into
        // the blowing, frame 72 is 0.1 s after it.
        if (frame == 54) whileBlowing = level();  // 0.9 s
        if (frame == 72) afterBlowing = level();  // 1.2 s
    };
    HeadlessShell headless;
    ASSERT_EQ(headless.run(shell, options), 0);
    meter->stop();

    // "end" at 1.5 s: the run stopped after frame 90.
    EXPECT_EQ(headless.framesRun(), 90u);
    EXPECT_TRUE(player.isFinished());
    // Touches at the frames of their times, in the view's points.
    EXPECT_EQ(touchFrames, (std::vector<std::uint64_t>{6, 9, 12}));
    ASSERT_EQ(program.view->seen.size(), 3u);
    EXPECT_EQ(program.view->seen[0].phase, platform::TouchPhase::Began);
    EXPECT_NEAR(program.view->seen[1].location.x, 60.5, 1e-9);
    EXPECT_NEAR(program.view->seen[2].location.y, 50.5, 1e-9);
    EXPECT_EQ(program.view->seen[2].phase, platform::TouchPhase::Ended);
    // One shake: the accelerometer's readings and a shake motion through the
    // responder chain to the root controller.
    EXPECT_GE(readings.strongest(), Shell::kShakeStrength);
    // One shake makes two motions, its beginning and its end, in that order.
    ASSERT_EQ(program.controller->motions.size(), 2u);
    EXPECT_TRUE(program.controller->motions[0].began);
    EXPECT_FALSE(program.controller->motions[1].began);
    EXPECT_EQ(program.controller->motions[1].subtype, platform::EventSubtype::MotionShake);
    // Blowing: loud while it lasts, silence after; never left on.
    EXPECT_FALSE(platform::AudioInput::isBlowing());
    // Each reading is set only if its frame was reached, so this has to hold before they are
    // dereferenced.
    ASSERT_TRUE(whileBlowing && afterBlowing);
    // With another input source the level would include whatever that source supplies, so the
    // loudness is compared only over silence.
    if (silentMicrophone) {
        EXPECT_GT(*whileBlowing, -20.0f);
        EXPECT_EQ(*afterBlowing, platform::kMeterSilence);
    }
}

// Shakes the same shell with three first responders in turn: a view that consumes motions, one
// that does not handle them, and one that has since been removed. The controller's list is never
// cleared, so its expected sizes are running totals.
TEST(InputScript, AFirstResponderTakesMotionsBeforeTheRootControllerAndMayPassThemOn) {
    knot_test::TempDir home;
    app_test::ShellScope scope("iphone", home.str());
    app_test::RecordingDelegate program;
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    program.fill();

    // A view that keeps shakes to itself, and one that lets them climb.
    struct Taker : platform::View {
        int shakes = 0;
        // Empty on purpose: overriding it consumes the beginning of the shake, which would
        // otherwise climb to the controller and leave a motion in its list.
        void motionBegan(platform::EventSubtype, platform::Event*) override {}
        void motionEnded(platform::EventSubtype m, platform::Event*) override {
            // Counting at the end of the motion alone makes one shake count once.
            if (m == platform::EventSubtype::MotionShake) ++shakes;
        }
    };
    platform::Ref<Taker> taker = platform::make<Taker>([](Taker& v) { return v.initWithFrame({{0, 0}, {10, 10}}); });
    program.view->addSubview(taker);
    shell.window()->setFirstResponder(taker);
    shell.shake();
    EXPECT_EQ(taker->shakes, 1);
    EXPECT_TRUE(program.controller->motions.empty());
    // The recording view handles none: its motions climb to its controller.
    shell.window()->setFirstResponder(program.view);
    shell.shake();
    EXPECT_EQ(program.controller->motions.size(), 2u);
    // A first responder that is gone: the root controller again.
    shell.window()->setFirstResponder(taker);
    taker->removeFromSuperview();
    // Removing the view gives up its parent's hold and this line the test's own, so the window's
    // first responder is gone before the next shake.
    taker = nullptr;
    shell.shake();
    // Two motions from the shake before and two from this one.
    EXPECT_EQ(program.controller->motions.size(), 4u);
    shell.terminate();
}

}  // namespace input_script_test_cpp
