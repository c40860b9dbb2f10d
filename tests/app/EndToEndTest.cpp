// The game from end to end, headless, as the program plays an input script:
// splash, inflation, the four blur stages, moves, the pump's pop and the next
// animal's inflation, on the tablet (swiping and scribbling) and on a phone
// (blowing into the microphone, played by a sound file, and shaking); and the
// balloon-babies screen, which nothing in the game shows, put up in place of
// the splash. Every clock of the program is on frame time from before the
// launch on, as in a run that keeps its pictures: the engine, the timers, the
// sounds and the microphone file move on by 1/60 s a frame however busy the
// machine is, so each state is pictured once, a little after it begins, at
// the same moment of the game every run.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/shell/HeadlessShell.h"
#include "app/shell/InputScript.h"
#include "game/AnimalsData.h"
#include "game/InflationLayer.h"
#include "game/InflationMoviePlayer.h"
#include "game/InflationScene.h"
#include "game/MovesPopLayer.h"
#include "game/MovesPopScene.h"
#include "game/SplashScene.h"
#include "game/extras/InflationBabiesLayer.h"
#include "golden/Golden.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioRecorder.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace end_to_end_test_cpp {

namespace {

// What the running scene shows: "splash", "inflation", "blur N", "babies",
// "babies blur N", "moves" or "pop".
std::string gameState() {
    KNScene* scene = KNDirector::sharedDirector()->runningScene();
    if (dynamic_cast<SplashScene*>(scene)) return "splash";
    if (auto* babies = scene ? dynamic_cast<InflationBabiesLayer*>(scene->getChildByTag(kInflationLayerTag)) : nullptr)
        return babies->moviePlayerType() == 1 ? "babies blur " + std::to_string(babies->blurStage()) : "babies";
    if (dynamic_cast<InflationScene*>(scene)) {
        auto* layer = dynamic_cast<InflationLayer*>(scene->getChildByTag(kInflationLayerTag));
        if (layer && layer->moviePlayerType() == 1) return "blur " + std::to_string(layer->blurStage());
        return "inflation";
    }
    if (dynamic_cast<MovesPopScene*>(scene)) {
        auto* layer = dynamic_cast<MovesPopLayer*>(scene->getChildByTag(MovesPopScene::kLayerTag));
        return layer && layer->popModeActivated() ? "pop" : "moves";
    }
    return "other";
}

// Whether the running inflation screen's balloon has slid in and is at rest:
// its clip paused at the start, not puffed up or leaking out.
bool balloonAtRest() {
    KNScene* scene = KNDirector::sharedDirector()->runningScene();
    auto* layer = scene ? dynamic_cast<InflationLayer*>(scene->getChildByTag(kInflationLayerTag)) : nullptr;
    InflationMoviePlayer* clip = layer ? layer->inflationMoviePlayer() : nullptr;
    return clip && !clip->isPlaying() && clip->currentTime().seconds() < 0.05;
}

struct Seen {
    std::string state;
    double at;           // seconds since the start of the run
    std::string animal;  // the current animal when the state began
};

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    }
    void TearDown() override { platform::AudioInput::setInputFile(""); }

    // Plays `script` on `profile` for `seconds` in a fresh home; the states
    // seen, in order. Each state's picture is checked against its reference
    // (prefix + state) the given delay after the state began.
    std::vector<Seen> play(const char* profile, const std::string& script, double seconds,
                           const std::string& picturePrefix, const std::function<void()>& afterLaunch = {}) {
        const knot_test::TempDir home;
        app_test::ShellScope scope(profile, home.str());
        // The scope lets go of the main bundle at the end of each play.
        EXPECT_TRUE(knot_test::useGeneratedBundle());
        // The launch starts the game's clocks: on frame time from there on,
        // and back on the wall clock (going on from the last frame) however
        // the play ends, before the scope lets go of the game.
        platform::RunLoop::startFrameTime();
        struct EndFrameTime {
            ~EndFrameTime() { platform::RunLoop::endFrameTime(); }
        } endFrameTime;
        platform::Result<InputScript> loaded = InputScript::load(script);
        EXPECT_TRUE(loaded) << script;
        if (!loaded) return {};
        Shell shell;
        EXPECT_TRUE(shell.launch());
        // The same order of animals every run (the sheep comes first anyway).
        AnimalShuffleEngine random(1);
        AnimalsData::sharedAnimalsdata()->loadAnimalsData(random);
        if (afterLaunch) afterLaunch();
        EXPECT_FALSE(loaded->checkFits(shell.compositor().pictureSize(shell.window())));
        InputScriptPlayer player(*loaded, shell);
        std::vector<Seen> seen;
        std::map<std::string, bool> pictured;
        const double start = platform::Display::main().now();
        ShellOptions options;
        options.frames = static_cast<std::uint64_t>(seconds * 60);
        options.pace = ShellOptions::Pace::FrameTime;
        options.afterFrame = [&](std::uint64_t) {
            const double now = platform::Display::main().now() - start;
            const std::string state = gameState();
            if (seen.empty() || seen.back().state != state) {
                const Animal* animal = AnimalsData::sharedAnimalsdata()->currentAnimal();
                seen.push_back({state, now, animal ? animal->name() : ""});
                std::printf("%7.3f  %s\n", now, state.c_str());
                std::fflush(stdout);
            }
            // The first time in each state, once it has settled.
            std::string name = state;
            for (char& c : name) c = c == ' ' ? '_' : c;
            // The pump's last taps may land on the next balloon, and puff it
            // up a little, depending on when the pop came: it is pictured
            // once it has leaked back to rest.
            const bool next = seen.size() > 2 && state == "inflation";
            if (next) name = "next_inflation";
            if (!pictured[name] && now - seen.back().at >= pictureDelay(state) && (!next || balloonAtRest())) {
                pictured[name] = true;
                EXPECT_TRUE(knot_test::matchesGolden(shell.composeFrame(), picturePrefix + name, tolerance(state)))
                    << state << " at " << now;
            }
            player.advanceTo(now);
        };
        EXPECT_EQ(HeadlessShell().run(shell, options), 0);
        if (seen.size() > 2 && seen.back().state == "inflation") {
            EXPECT_TRUE(pictured["next_inflation"]) << "the next balloon never came to rest";
        }
        return seen;
    }

    // Where the frames wait on sounds, a state begins within a frame or two
    // of the same time from run to run: a balloon at rest or a played stage
    // shows the same, while the animal's clip may be a frame on or back.
    static knot_test::GoldenTolerance tolerance(const std::string& state) {
        if (state == "moves" || state == "pop") return {8, 0.06};
        return {8, 0.02};
    }

    // Seconds into a state at which it is pictured: the splash's balloon on
    // its way in, a balloon at rest, a stage played, the animal standing.
    static double pictureDelay(const std::string& state) {
        if (state == "splash") return 2.0;
        if (state == "inflation" || state == "babies") return 2.0;
        if (state == "moves") return 2.0;
        if (state == "pop") return 0.3;
        // The babies screen's last clip has faded out; "balloonDone" plays
        // for about a second before the moves scene.
        if (state == "babies blur 4") return 0.5;
        // The game's own "blur 4" only hands over to the moves scene, within
        // a second on a quiet machine but not always on a loaded one: it is
        // not pictured.
        if (state == "blur 4") return std::numeric_limits<double>::infinity();
        return 1.0;  // blur stages
    }

    // The phone's turn and the babies screen on a phone; each writes its own
    // microphone file to the same path.
    void playPhoneTurn();
    void playBabiesScreenOnAPhone();

    knot_test::TempDir dir;
};

std::vector<std::string> statesOf(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(s.state);
    return out;
}

// The four blur stages show as "blur 0" (none done yet) to "blur 4" (all
// done, before the moves scene takes over).
// When `state` began, or a negative time when it never did.
double beganAt(const std::vector<Seen>& seen, const std::string& state) {
    for (const Seen& s : seen)
        if (s.state == state) return s.at;
    return -1;
}

const std::vector<std::string> kOneTurn = {"splash", "inflation", "blur 0", "blur 1", "blur 2",
                                           "blur 3", "blur 4",    "moves",  "pop",    "inflation"};

TEST_F(EndToEndTest, TheTabletSwipesAndScribblesThroughATurn) {
    // The first of the script's two animals, to the second's balloon.
    const std::vector<Seen> seen =
        play("ipad", (knot_test::fixturesDir() / "play" / "two-animals.txt").string(), 46, "play_ipad_");
    EXPECT_EQ(statesOf(seen), kOneTurn);
}

void EndToEndTest::playPhoneTurn() {
    // Quiet until the balloon has slid in, then a long breath at the level
    // of a normal one (-23 dBFS). The file plays from the launch: the noise
    // meter (from the launch) and the blowing recorder (from the balloon's
    // arrival) hear the breath at the same moment.
    const std::string mic = dir.file("blowing.wav");
    media_test::writeWav(mic, std::vector<media_test::Stretch>{{10, 0}, {12, 0.1, 300}, {40, 0}});
    platform::AudioInput::setInputFile(mic);
    const std::vector<Seen> seen =
        play("iphone", (knot_test::fixturesDir() / "play" / "one-animal-phone.txt").string(), 53, "play_iphone_");
    EXPECT_EQ(statesOf(seen), kOneTurn);
    // The file is heard on the frames' timeline: the balloon is blown up
    // (its first blur stage comes) while the breath lasts, not before.
    const double blown = beganAt(seen, "blur 0");
    EXPECT_GE(blown, 10.0);
    EXPECT_LT(blown, 22.0);
}

TEST_F(EndToEndTest, APhoneBlowsIntoTheMicrophoneAndShakesThroughATurn) { playPhoneTurn(); }

// The babies screen in place of the splash: the layer in a scene of its own.
void showBabiesScreen() {
    auto* scene = KNScene::node();
    auto* layer = new InflationBabiesLayer;
    if (layer->initWithFirstBalloonSliding(false)) scene->addChild(layer, 1, kInflationLayerTag);
    layer->release();
    KNDirector::sharedDirector()->replaceScene(scene);
}

const std::vector<std::string> kBabiesTurn = {"babies",        "babies blur 0", "babies blur 1", "babies blur 2",
                                              "babies blur 3", "babies blur 4", "moves"};

TEST_F(EndToEndTest, TheBabiesScreenOnTheTabletSwipesToAnotherAnimalThenInflatesAndScribbles) {
    std::string first, next;
    const std::vector<Seen> seen =
        play("ipad", (knot_test::fixturesDir() / "play" / "babies-tablet.txt").string(), 32, "play_babies_ipad_", [&] {
            AnimalsData* data = AnimalsData::sharedAnimalsdata();
            first = data->currentAnimal()->name();
            next = data->nextAnimalName();
            showBabiesScreen();
        });
    EXPECT_EQ(statesOf(seen), kBabiesTurn);
    // The sideways swipe chose the next animal, which went through the stages.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].animal, first);
    EXPECT_EQ(seen[1].animal, next);
    EXPECT_NE(first, next);
}

void EndToEndTest::playBabiesScreenOnAPhone() {
    // Quiet while the clip comes into place, then a long blow.
    const std::string mic = dir.file("blowing.wav");
    media_test::writeWav(mic, std::vector<media_test::Stretch>{{5, 0}, {12, 0.6, 300}, {40, 0}});
    platform::AudioInput::setInputFile(mic);
    const std::vector<Seen> seen = play("iphone", (knot_test::fixturesDir() / "play" / "babies-phone.txt").string(), 35,
                                        "play_babies_iphone_", showBabiesScreen);
    EXPECT_EQ(statesOf(seen), kBabiesTurn);
    const double blown = beganAt(seen, "babies blur 0");
    EXPECT_GE(blown, 5.0);
    EXPECT_LT(blown, 17.0);
}

TEST_F(EndToEndTest, TheBabiesScreenOnAPhoneBlowsIntoTheMicrophoneAndShakes) { playBabiesScreenOnAPhone(); }

// A run leaves nothing behind that changes the next one in the same process
// (the game's shared microphone meter, the microphone file read before):
// each plays as it does on its own, in either order.
TEST_F(EndToEndTest, APhoneTurnLeavesNothingThatChangesTheBabiesScreenAfterIt) {
    playPhoneTurn();
    playBabiesScreenOnAPhone();
}

TEST_F(EndToEndTest, TheBabiesScreenOnAPhoneLeavesNothingThatChangesAPhoneTurnAfterIt) {
    playBabiesScreenOnAPhone();
    playPhoneTurn();
}

}  // namespace

}  // namespace end_to_end_test_cpp
