#include "app/shell/HeadlessShell.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "AppTestSupport.h"
#include "game/Animal.h"
#include "game/KnotterbeastAppDelegate.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/MovieDecoder.h"
#include "platform/store/Database.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/PhotoAlbum.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace headless_shell_test_cpp {

using platform::InterfaceOrientation;
using platform::Picture;
using RGBA = platform::Picture::RGBA;
using platform::Value;

namespace {

constexpr RGBA kGreen{0, 255, 0, 255};
constexpr RGBA kBlue{0, 0, 255, 255};

}  // namespace

TEST(HeadlessShell, TheGameShowsTheTurnedGLViewOverWhatLiesBelowIt) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    struct Case {
        const char* profile;
        InterfaceOrientation orientation;
        int width, height;  // of the picture, landscape
    };
    const Case cases[] = {
        {"ipad", InterfaceOrientation::LandscapeRight, 1024, 768},
        {"iphone", InterfaceOrientation::LandscapeLeft, 480, 320},
        {"iphone-4inch", InterfaceOrientation::LandscapeLeft, 1136, 640},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        knot_test::TempDir home, shots;
        app_test::ShellScope scope(k.profile, home.str());
        auto game = platform::make<KnotterbeastAppDelegate>();
        Shell shell(game.get());
        ASSERT_TRUE(shell.launch());
        KNDirector* director = KNDirector::sharedDirector();
        ASSERT_NE(director->view(), nullptr);
        EXPECT_EQ(shell.orientation(), k.orientation);
        // The splash makes way for an empty scene, its lock bar goes, and
        // below the GL view, which the engine clears to transparent black,
        // the root view is blue.
        app_test::showEmptySceneOverBlue(shell, *game);
        app_test::GreenCorner::addToRunningScene();

        ShellOptions options;
        options.frames = 3;
        options.screenshotDir = shots.str();
        const double start = platform::Display::main().now();
        HeadlessShell headless;
        ASSERT_EQ(headless.run(shell, options), 0);
        EXPECT_EQ(headless.framesRun(), 3u);
        EXPECT_DOUBLE_EQ(platform::Display::main().now(), start + 3.0 / 60);
        EXPECT_FALSE(shell.isLaunched());
        EXPECT_FALSE(std::filesystem::exists(shots.file("frame-000004.png")));

        auto shot = Picture::readPNG(shots.file("frame-000003.png"));
        ASSERT_TRUE(shot);
        ASSERT_EQ(shot->width, k.width);
        ASSERT_EQ(shot->height, k.height);
        const int cw = k.width / 4, ch = k.height / 4;
        EXPECT_EQ(shot->pixel(0, 0), kGreen);
        EXPECT_EQ(shot->pixel(cw - 1, ch - 1), kGreen);
        EXPECT_EQ(shot->pixel(cw, 0), kBlue);
        EXPECT_EQ(shot->pixel(0, ch), kBlue);
        EXPECT_EQ(shot->pixel(k.width - 1, k.height - 1), kBlue);
    }
}

TEST(HeadlessShell, TouchesOnThePictureReachTheViewUnderThem) {
    // Each orientation turns the root view one way and the picture back the
    // other, so a click lands on the same spot of the landscape view.
    for (const char* profile : {"ipad", "iphone"}) {
        SCOPED_TRACE(profile);
        knot_test::TempDir home;
        app_test::ShellScope scope(profile, home.str());
        app_test::RecordingDelegate program;
        Shell shell(&program);
        ASSERT_TRUE(shell.launch());
        program.fill();

        ShellOptions options;
        options.frames = 3;
        options.afterFrame = [&](std::uint64_t frame) {
            if (frame == 1) shell.touch(7, platform::TouchPhase::Began, {40.5, 30.5});
            if (frame == 2) shell.touch(7, platform::TouchPhase::Moved, {60.5, 30.5});
            if (frame == 3) shell.touch(7, platform::TouchPhase::Ended, {60.5, 50.5});
        };
        ASSERT_EQ(HeadlessShell().run(shell, options), 0);
        EXPECT_TRUE(program.terminated);
        ASSERT_EQ(program.view->seen.size(), 3u);
        const platform::Point want[] = {{40.5, 30.5}, {60.5, 30.5}, {60.5, 50.5}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(program.view->seen[i].location.x, want[i].x, 1e-9) << i;
            EXPECT_NEAR(program.view->seen[i].location.y, want[i].y, 1e-9) << i;
        }
        EXPECT_EQ(program.view->seen[0].phase, platform::TouchPhase::Began);
        EXPECT_EQ(program.view->seen[2].phase, platform::TouchPhase::Ended);
    }
}

TEST(HeadlessShell, ARecordedRunIsAMovieWithAFrameForEveryFrameOfTheRun) {
    knot_test::TempDir home, out;
    app_test::ShellScope scope("ipad", home.str());
    app_test::RecordingDelegate program;
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    program.fill();
    const std::string movie = out.file("run.mp4");
    ASSERT_FALSE(shell.startRecording(movie));
    ShellOptions options;
    options.frames = 45;
    // Halfway the view turns red: the movie shows what the run showed when.
    options.afterFrame = [&](std::uint64_t frame) {
        if (frame == 20) program.view->setBackgroundColor(platform::Color{1, 0, 0, 1});
        EXPECT_FALSE(std::filesystem::exists(movie)) << "the movie appears when it is complete";
    };
    ASSERT_EQ(HeadlessShell().run(shell, options), 0);
    EXPECT_FALSE(std::filesystem::exists(movie + ".partial"));

    auto decoder = platform::MovieDecoder::open(movie);
    ASSERT_TRUE(decoder) << decoder.error().description();
    EXPECT_EQ((*decoder)->frameCount(), 45u);
    EXPECT_EQ((*decoder)->width(), 1024);
    EXPECT_EQ((*decoder)->height(), 768);
    EXPECT_NEAR((*decoder)->nominalFrameRate(), 60, 0.01);
    auto near = [](const platform::Picture::RGBA& got, int r, int g, int b) {
        return std::abs(got.r - r) <= 12 && std::abs(got.g - g) <= 12 && std::abs(got.b - b) <= 12;
    };
    for (const auto& [index, red] : {std::pair{std::size_t{0}, false},
                                     {std::size_t{18}, false},
                                     {std::size_t{20}, true},
                                     {std::size_t{44}, true}}) {
        SCOPED_TRACE(index);
        auto frame = (*decoder)->frame(index);
        ASSERT_TRUE(frame);
        const platform::Picture::RGBA middle = frame->pixel(512, 384);
        EXPECT_TRUE(red ? near(middle, 255, 0, 0) : near(middle, 0, 0, 255))
            << int(middle.r) << ", " << int(middle.g) << ", " << int(middle.b);
    }
}

TEST(HeadlessShell, EndingTheRunSavesTheUserDefaults) {
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    app_test::RecordingDelegate program;
    {
        Shell shell(&program);
        ASSERT_TRUE(shell.launch());
        platform::UserDefaults::standardUserDefaults()->setInteger(3, "lunchTime");
        ShellOptions options;
        options.frames = 1;
        ASSERT_EQ(HeadlessShell().run(shell, options), 0);
    }
    platform::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey("lunchTime"), 3);
}

// A run steps through the same frame times, to the last bit, whatever ran
// before it in the process: timers that fall due on a frame's boundary fire
// on the same frame in every run.
TEST(HeadlessShell, EveryRunStepsTheFrameTimesOfTheFirst) {
    std::vector<std::vector<double>> runs;
    for (int run = 0; run < 2; ++run) {
        knot_test::TempDir home;
        app_test::ShellScope scope("ipad", home.str());
        app_test::RecordingDelegate program;
        Shell shell(&program);
        ASSERT_TRUE(shell.launch());
        std::vector<double>& times = runs.emplace_back();
        ShellOptions options;
        options.frames = 90;
        options.afterFrame = [&](std::uint64_t) { times.push_back(platform::Display::main().now()); };
        ASSERT_EQ(HeadlessShell().run(shell, options), 0);
    }
    ASSERT_EQ(runs[0].size(), 90u);
    EXPECT_EQ(runs[0], runs[1]);
}

// A photo asked for just before the end is finished, and its completion
// (where the game records it as saved) runs before the run ends: a record
// left unsaved would make the next run save the same picture again. The end
// waits a quarter of a second for the saves (FileWriter::kEndWaitSeconds):
// under ThreadSanitizer on two cores shared with other tests and busy loops
// a save had not even begun by then. There the end is checked to say so of
// each picture whose completion did not run, and to have recorded the ones
// whose completion ran; the normal build checks that both ran.
TEST(HeadlessShell, EndingTheRunFinishesAPhotoAndReportsItSaved) {
    knot_test::TempDir home;
    app_test::ShellScope scope("iphone", home.str());
    app_test::RecordingDelegate program;
    std::vector<std::string> reported;
    platform::LogCapture log;
    {
        Shell shell(&program);
        ASSERT_TRUE(shell.launch());
        Picture picture;
        picture.width = picture.height = 512;
        picture.pixels.assign(512 * 512 * 4, 200);
        for (int i = 0; i < 2; ++i)
            platform::PhotoAlbum::saveImage(picture,
                                            [&](const std::optional<platform::Error>& error, const std::string& path) {
                                                EXPECT_FALSE(error);
                                                reported.push_back(path);
                                                // The records are kept after the completions have run.
                                                platform::UserDefaults::standardUserDefaults()->setInteger(
                                                    static_cast<std::int64_t>(reported.size()), "photosSaved");
                                            });
        shell.terminate();
    }
    const std::vector<std::string> atTheEnd = reported;
    // What the end left is finished before the home goes.
    ASSERT_TRUE(platform::PhotoAlbum::finishPendingSaves());
    const std::vector<std::string> album = platform::PhotoAlbum::savedImages();
    ASSERT_EQ(album.size(), 2u);
    for (const auto& entry : std::filesystem::directory_iterator(platform::PhotoAlbum::directory()))
        EXPECT_EQ(entry.path().extension(), ".png") << "left behind: " << entry.path();
    platform::UserDefaults::resetStandardUserDefaults();
    const std::int64_t recorded = platform::UserDefaults::standardUserDefaults()->integerForKey("photosSaved");
    if (knot_test::kUnderSanitizer && atTheEnd.size() < 2) {
        EXPECT_TRUE(log.contains("shell: the picture being saved could not be saved"))
            << "a picture's completion did not run before the end, which did not say so";
        EXPECT_EQ(recorded, static_cast<std::int64_t>(atTheEnd.size()));
        for (const std::string& path : atTheEnd)
            EXPECT_NE(std::find(album.begin(), album.end(), path), album.end()) << path;
        return;
    }
    EXPECT_EQ(atTheEnd, album);
    EXPECT_EQ(recorded, 2);
}

// Temporary files of a save cut short by a kill go at the next launch;
// pictures and other files stay.
TEST(HeadlessShell, TheLaunchRemovesTemporaryFilesOfUnfinishedPhotos) {
    knot_test::TempDir home;
    app_test::ShellScope scope("iphone", home.str());
    const std::string album = platform::PhotoAlbum::directory();
    for (const char* name : {"Picture-0001.png", "Picture-0002.png.a1B2c3", "Picture-0003.png.zzzzzz",
                             "notes.txt.a1B2c3", "Picture-0004.png.toolongname"})
        std::ofstream(album + "/" + name) << "";
    app_test::RecordingDelegate program;
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(album)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Picture-0001.png", "Picture-0004.png.toolongname", "notes.txt.a1B2c3"}));
}

TEST(HeadlessShell, AFailedLaunchOrAnUnwritableFolderFailsTheRun) {
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    platform::ApplicationDelegate nothing;  // makes no window
    Shell empty(&nothing);
    {
        platform::LogCapture quiet;
        EXPECT_EQ(HeadlessShell().run(empty, {}), 1);
        EXPECT_TRUE(quiet.contains("no key window"));
    }
    platform::Application::purgeSharedApplication();  // a launch happens once per application

    app_test::RecordingDelegate program;
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    // A file where the folder should be.
    const std::string blocked = home.file("shots");
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ShellOptions options;
    options.frames = 5;
    options.screenshotDir = blocked;
    HeadlessShell headless;
    platform::LogCapture quiet;
    EXPECT_EQ(headless.run(shell, options), 1);
    EXPECT_EQ(headless.framesRun(), 1u) << "the run stops at the first screenshot it cannot write";
    EXPECT_FALSE(shell.isLaunched());
}

// A stop asked in the middle of the game's launch (as a stop signal asks
// it) ends the launch before its next step: the splash scene never runs, no
// frame is made, and the run ends as a run does, with status 0 and what the
// launch changed saved (the launch count, set in the step the stop came in).
TEST(HeadlessShell, AStopDuringTheLaunchEndsItBetweenTwoStepsAndSavesWhatThereIs) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    struct ClearStop {
        ~ClearStop() { platform::Application::clearStopRequest(); }
    } clearStop;
    // The animal table's step sets the launch count: the stop comes then.
    const platform::ObserverToken stopping = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kUserDefaultsDidChangeNotification, nullptr, nullptr,
        [](platform::Notification*) { platform::Application::requestStop(SIGTERM); });
    Shell shell;
    HeadlessShell headless;
    platform::LogCapture log;
    EXPECT_EQ(headless.run(shell, {}), 0);
    platform::NotificationCenter::defaultCenter()->removeObserver(stopping);
    EXPECT_TRUE(shell.launchStopped());
    EXPECT_TRUE(log.contains("a stop signal ended the launch"));
    EXPECT_EQ(headless.framesRun(), 0u);
    EXPECT_EQ(KNDirector::sharedDirector()->runningScene(), nullptr) << "the splash scene's step ran";
    EXPECT_TRUE(shell.unsaved().empty()) << shell.unsaved().front().what;
    EXPECT_EQ(Shell::stopLine(SIGTERM, shell.unsaved()), "knotterbeast: SIGTERM: the run ended, its state saved");
    platform::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey(kLaunchCountKey), 1);
}

// The stop's last line: the same words whenever all was saved, else what was
// not, grouped by why, in the order the end met them.
TEST(Shell, TheStopsLineSaysWhatWasNotSavedAndWhy) {
    using platform::Error;
    const Error full(platform::kPOSIXErrorDomain, ENOSPC, "No space left on device");
    const Error sqliteFull(platform::kSQLiteErrorDomain, 1034,
                           Value::Dictionary{{platform::kUnderlyingSystemErrorKey, ENOSPC}});
    const Error slow(platform::kFileWriterErrorDomain,
                     static_cast<std::int64_t>(platform::FileWriterError::StillWriting), "not ended");
    const Error locked(platform::kSQLiteErrorDomain, 5, "database is locked");
    const Error other(platform::kPOSIXErrorDomain, EACCES, "Permission denied");
    struct Case {
        int signal;
        std::vector<Shell::Unsaved> unsaved;
        std::string line;
    };
    const std::vector<Case> cases = {
        {SIGTERM, {}, "knotterbeast: SIGTERM: the run ended, its state saved"},
        {SIGINT, {}, "knotterbeast: SIGINT: the run ended, its state saved"},
        {SIGTERM,
         {{"the defaults", full}, {"the game data list", full}, {"the cache", sqliteFull}},
         "knotterbeast: SIGTERM: the run ended, but not all its state was saved: the defaults, the game data list "
         "and the cache (the disk is full)"},
        {SIGTERM,
         {{"the defaults", slow}, {"the cache", locked}, {"the game data list", slow}},
         "knotterbeast: SIGTERM: the run ended, but not all its state was saved: the defaults and the game data "
         "list (the disk had not finished writing); the cache (another program held the file locked)"},
        {SIGINT,
         {{"the defaults", other}},
         "knotterbeast: SIGINT: the run ended, but not all its state was saved: the defaults (Permission denied)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Shell::stopLine(c.signal, c.unsaved), c.line);
}

TEST(HeadlessShell, AWallClockPacedRunKeepsStepWithTheRunLoopsTimers) {
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    app_test::RecordingDelegate program;
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    // A timer on the run loop's (real-time) clock, as sounds and the
    // microphone keep: a paced run has turned the loop past it by the frame
    // whose virtual time is later.
    bool fired = false;
    platform::Timer::scheduledTimer(0.25, false, [&](platform::Timer*) { fired = true; });
    std::uint64_t firedBy = 0;
    ShellOptions options;
    options.frames = 20;
    options.pace = ShellOptions::Pace::WallClock;
    options.afterFrame = [&](std::uint64_t frame) {
        if (fired && !firedBy) firedBy = frame;
    };
    ASSERT_EQ(HeadlessShell().run(shell, options), 0);
    ASSERT_NE(firedBy, 0u);
    EXPECT_LE(firedBy, 16u) << "frame 16 is 0.267 s in";
}

// A run that keeps its pictures runs on frame time: the platform's timers
// and the sounds move on by 1/60 s a frame, however fast or slowly the
// frames are made (here much faster than the wall clock), so a one-second
// timer fires and a one-second sound ends on the 60th frame. After the run
// the clock is the wall clock again.
TEST(HeadlessShell, OnFrameTimeTimersAndSoundsMoveOnWithTheFrames) {
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    app_test::RecordingDelegate program;
    platform::LogCapture quiet;
    struct Ended : platform::AudioPlayerDelegate {
        bool ended = false;
        void audioPlayerDidFinishPlaying(platform::AudioPlayer*, bool) override { ended = true; }
    } sound;
    const std::string tone = home.file("tone.wav");
    media_test::writeWav(tone, std::vector<media_test::Stretch>{{1.0, 0.5}}, 22050);

    Shell shell(&program);
    const double start = platform::RunLoop::startFrameTime();
    ASSERT_TRUE(shell.launch());
    bool fired = false;
    platform::Timer::scheduledTimer(1.0, false, [&](platform::Timer*) { fired = true; });
    platform::Ref<platform::AudioPlayer> player =
        platform::make<platform::AudioPlayer>([&](platform::AudioPlayer& p) { return p.initWithContentsOfFile(tone); });
    ASSERT_TRUE(player);
    player->setDelegate(&sound);
    ASSERT_TRUE(player->play());

    std::uint64_t firedAt = 0, endedAt = 0;
    std::vector<double> clock;
    ShellOptions options;
    options.frames = 90;
    options.pace = ShellOptions::Pace::FrameTime;
    options.afterFrame = [&](std::uint64_t frame) {
        clock.push_back(platform::RunLoop::now() - start);
        if (fired && !firedAt) firedAt = frame;
        if (sound.ended && !endedAt) endedAt = frame;
    };
    ASSERT_EQ(HeadlessShell().run(shell, options), 0);
    EXPECT_FALSE(platform::RunLoop::isOnFrameTime());

    ASSERT_EQ(clock.size(), 90u);
    for (std::size_t i = 0; i < clock.size(); ++i)
        ASSERT_NEAR(clock[i], static_cast<double>(i + 1) / 60, 1e-6) << "frame " << i + 1;
    EXPECT_GE(firedAt, 60u);
    EXPECT_LE(firedAt, 61u);
    // The sound output's lines say why a sound ended late (a sound thread
    // taken for one that stood still).
    std::string outputLines;
    for (const std::string& line : quiet.lines())
        if (line.find("AudioOutput") != std::string::npos) outputLines += line + "\n";
    EXPECT_GE(endedAt, 60u) << outputLines;
    EXPECT_LE(endedAt, 62u) << outputLines;
}

}  // namespace headless_shell_test_cpp
