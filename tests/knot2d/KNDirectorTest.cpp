// The director without a view: scene switching, time steps, pause and the
// order of a tick. Frames come from the virtual display clock.
#include "knot2d/KNDirector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "knot2d/KNAction.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/KNTransition.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "mxmath/mxmath.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"

namespace kn_director_test_cpp {

using platform::Ref;

namespace {

// One log shared by scenes, tickers and actions, so that a single list shows the order of events
// between them.
std::vector<std::string> gLog;
// Told of every line the scenes log, after it was logged.
std::function<void(const std::string&)> gLogHook;

// The line is stored before the hook runs, so anything the hook causes is logged after the line
// that set it off. Tickers and actions write to gLog directly and do not reach the hook.
void logLine(const std::string& line) {
    gLog.push_back(line);
    if (gLogHook) gLogHook(line);
}

// A scene that reports every running-state message it receives.
template <class Base>
class Recording : public Base {
public:
    explicit Recording(std::string name) : name(std::move(name)) {}
    // Each override logs before it calls the base class. Messages that the base passes on, as a
    // transition does to its scenes, therefore appear after the line of the one that sent them.
    void onEnter() override {
        logLine(name + " enter");
        Base::onEnter();
    }
    void onEnterTransitionDidFinish() override {
        logLine(name + " enterDone");
        Base::onEnterTransitionDidFinish();
    }
    void onExitTransitionDidStart() override {
        logLine(name + " exitStart");
        Base::onExitTransitionDidStart();
    }
    void onExit() override {
        logLine(name + " exit");
        Base::onExit();
    }
    void cleanup() override {
        logLine(name + " cleanup");
        Base::cleanup();
    }
    std::string name;
};
using Scene = Recording<KNScene>;
using Transition = Recording<KNTransitionScene>;

template <class S>
Ref<S> makeScene(const std::string& name) {
    // The constructor takes only the name, so init() has to be called separately before the scene
    // is used.
    auto scene = platform::make<S>(name);
    scene->init();
    return scene;
}

// Records the time step of every tick it is called in.
class StepRecorder : public platform::Object, public KNUpdatable {
public:
    explicit StepRecorder(std::string name = "update") : name(std::move(name)) {}
    // Keeps the time step for tests of timing and logs the name for tests of order.
    void update(double dt) override {
        steps.push_back(dt);
        gLog.push_back(name);
    }
    // Scheduled as a selector, with a line of its own that tells it from update().
    void timer(double) { gLog.push_back(name + " timer"); }
    std::string name;
    std::vector<double> steps;
};

// An action that logs each step and never ends.
class LoggingAction : public KNAction {
public:
    void step(double) override { gLog.push_back("action"); }
    // Never done, so the action manager keeps stepping it for as long as its node runs.
    bool isDone() const override { return false; }
};

class KNDirectorTest : public testing::Test {
protected:
    void SetUp() override {
        gLog.clear();
        // The director is a singleton that outlives a test, so each test drops the old one and
        // asks for a new one. Scenes, pause state and observers then cannot carry over.
        KNDirector::purgeSharedDirector();
        director = KNDirector::sharedDirector();
    }
    void TearDown() override {
        // Goes first, because purging can still send messages to scenes, and a hook left behind
        // may refer to locals of a test that has ended.
        gLogHook = nullptr;
        KNDirector::purgeSharedDirector();
        gLog.clear();
    }
    // Empties the log as it returns it, so each call yields only the lines since the last one.
    // Tests also call it just to discard the messages of their setup.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(gLog);
        return out;
    }
    // One frame of the display; the director's link fires at its interval.
    void frameAt(double t) { platform::Display::main().stepTo(t); }
    // The cast gives null if the shared director is of another kind, which the first test rules
    // out.
    KNDirectorDisplayLink* displayLinkDirector() { return dynamic_cast<KNDirectorDisplayLink*>(director); }

    // A member, so it lasts through TearDown and autoreleased objects stay valid while the
    // director is purged.
    platform::AutoreleasePool pool;
    KNDirector* director = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(KNDirectorTest, TheSharedDirectorIsADisplayLinkDirectorAndASingleton) {
    EXPECT_NE(displayLinkDirector(), nullptr);
    EXPECT_EQ(KNDirector::sharedDirector(), director);
    // The fixture already holds the one instance, so making a second must assert.
    EXPECT_EQ(knot_test::assertionReason([] { (void)platform::make<KNDirectorDisplayLink>(); }),
              "Attempted to allocate a second instance of a singleton.");
    EXPECT_EQ(director->projection(), kKNDirectorProjection3D);
    EXPECT_DOUBLE_EQ(director->animationInterval(), 1.0 / 60);
    EXPECT_EQ(knContentScaleFactor, 1.0f);
    EXPECT_NE(director->touchDispatcher(), nullptr);
    EXPECT_NE(director->scheduler(), nullptr);
    EXPECT_NE(director->actionManager(), nullptr);
}

TEST_F(KNDirectorTest, RunWithSceneEntersTheSceneBeforeReturning) {
    auto a = makeScene<Scene>("A");
    director->runWithScene(a);
    EXPECT_EQ(director->runningScene(), a.get());
    EXPECT_TRUE(a->isRunning());
    EXPECT_EQ(take(), (Lines{"A enter", "A enterDone"}));
    // runWithScene draws the first frame itself, which is why the scene has already entered when
    // the call returns.
    EXPECT_EQ(director->totalFrames(), 1u);
    EXPECT_THROW(director->runWithScene(makeScene<Scene>("B")), platform::Exception);
    EXPECT_THROW(director->runWithScene(nullptr), platform::Exception);
}

TEST_F(KNDirectorTest, SceneChangesTakeEffectAtTheNextFrameAfterTheTick) {
    auto ticker = platform::make<StepRecorder>("tick");
    // Its line in the log marks the scheduler tick, so the lists below show that a switch comes
    // after the tick of the same frame.
    director->scheduler()->scheduleUpdateForTarget(ticker, 0, false);
    auto a = makeScene<Scene>("A"), b = makeScene<Scene>("B"), c = makeScene<Scene>("C");
    director->runWithScene(a);
    take();

    // The rows build on each other: the first leaves B running, the second puts C above it, and
    // the third returns to B. They must stay in this order.
    struct Case {
        const char* what;
        std::function<void()> change;
        Lines atTheFrame;
        Scene* runningAfter;
    };
    const Case cases[] = {
        {"replace cleans up the old scene",
         [&] { director->replaceScene(b); },
         {"tick", "A exitStart", "A exit", "A cleanup", "B enter", "B enterDone"},
         b.get()},
        {"push keeps the old scene without cleanup",
         [&] { director->pushScene(c); },
         {"tick", "B exitStart", "B exit", "C enter", "C enterDone"},
         c.get()},
        {"pop cleans up the popped scene",
         [&] { director->popScene(); },
         {"tick", "C exitStart", "C exit", "C cleanup", "B enter", "B enterDone"},
         b.get()},
    };
    // This c hides the scene of the same name; the lambdas in the table captured the scene, so
    // they are not affected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KNScene* before = director->runningScene();
        c.change();
        EXPECT_EQ(take(), Lines{}) << "nothing happens inside the call";
        // The request is only noted, and the old scene keeps running until the next frame.
        EXPECT_EQ(director->runningScene(), before);
        director->drawScene();
        EXPECT_EQ(take(), c.atTheFrame);
        EXPECT_EQ(director->runningScene(), c.runningAfter);
    }
    EXPECT_THROW(director->replaceScene(nullptr), platform::Exception);
    EXPECT_THROW(director->pushScene(nullptr), platform::Exception);
}

TEST_F(KNDirectorTest, ReplaceBeforeTheFirstRunAsserts) {
    EXPECT_EQ(knot_test::assertionReason([&] { director->replaceScene(makeScene<Scene>("A")); }),
              "Use runWithScene: instead to start the director");
    // Popping needs a running scene as well, so it asserts in the same state with a message of its
    // own.
    EXPECT_EQ(knot_test::assertionReason([&] { director->popScene(); }), "A running Scene is needed");
}

TEST_F(KNDirectorTest, PoppingTheLastSceneEndsTheDirector) {
    auto a = makeScene<Scene>("A");
    director->runWithScene(a);
    director->startAnimation();
    take();
    director->popScene();
    // No frame is drawn in between: with no scene left to switch to, the exit and the cleanup
    // happen inside popScene().
    EXPECT_EQ(take(), (Lines{"A exitStart", "A exit", "A cleanup"}));
    EXPECT_EQ(director->runningScene(), nullptr);
    EXPECT_FALSE(director->isAnimating());
    EXPECT_FALSE(a->isRunning());
    // The director survives its end and can run again.
    auto b = makeScene<Scene>("B");
    // The same director object is used again here, without a purge.
    director->runWithScene(b);
    EXPECT_EQ(take(), (Lines{"B enter", "B enterDone"}));
}

TEST_F(KNDirectorTest, PopToSceneStackLevelExitsEachSceneOnce) {
    auto a = makeScene<Scene>("A"), b = makeScene<Scene>("B"), c = makeScene<Scene>("C");
    director->runWithScene(a);
    // Each push is followed by a frame, so that A, B and C have all really entered and the stack
    // holds three scenes, with C running.
    director->pushScene(b);
    director->drawScene();
    director->pushScene(c);
    director->drawScene();
    take();

    director->popToSceneStackLevel(5);
    // The stack holds exactly three scenes, so level 3 removes none of them; level 5 lies above
    // the count.
    director->popToSceneStackLevel(3);
    director->drawScene();
    EXPECT_EQ(take(), Lines{}) << "a level at or above the stack's count does nothing";

    director->popToRootScene();
    // B left the screen when C was pushed and was told to exit then, so now it gets only its
    // cleanup.
    EXPECT_EQ(take(), (Lines{"C exitStart", "C exit", "C cleanup", "B cleanup"}))
        << "only the running scene is exited; every popped scene is cleaned up";
    director->drawScene();
    EXPECT_EQ(take(), (Lines{"A enter", "A enterDone"}))
        << "the popped scene is not told to exit again at the switch, nor cleaned up twice";
    EXPECT_EQ(director->runningScene(), a.get());

    // Level 0 leaves no scene at all, so this ends the director just as popping the last scene
    // does.
    director->popToSceneStackLevel(0);
    EXPECT_EQ(take(), (Lines{"A exitStart", "A exit", "A cleanup"}));
    EXPECT_EQ(director->runningScene(), nullptr);
}

// A change asked for from a message of a pop to root waits until the pop is
// over, and is then carried out once, in the order asked.
TEST_F(KNDirectorTest, ChangesAskedForDuringAPopToRootWaitForIt) {
    struct Case {
        const char* what;
        // Takes the director and a spare scene D, which only the replace and push rows use.
        std::function<void(KNDirector*, Scene* d)> ask;
        Lines messages;  // from the pop to root on, over two frames
        const char* running;
    };
    const Case cases[] = {
        {"pop to root again",
         [](KNDirector* dr, Scene*) { dr->popToRootScene(); },
         {"C exitStart", "C exit", "C cleanup", "B cleanup", "A enter", "A enterDone"},
         "A"},
        {"pop",
         [](KNDirector* dr, Scene*) { dr->popScene(); },
         {"C exitStart", "C exit", "C cleanup", "B cleanup", "A cleanup"},
         nullptr},
        {"replace",
         [](KNDirector* dr, Scene* d) { dr->replaceScene(d); },
         {"C exitStart", "C exit", "C cleanup", "B cleanup", "A cleanup", "D enter", "D enterDone"},
         "D"},
        {"push",
         [](KNDirector* dr, Scene* d) { dr->pushScene(d); },
         {"C exitStart", "C exit", "C cleanup", "B cleanup", "D enter", "D enterDone"},
         "D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = makeScene<Scene>("A"), b = makeScene<Scene>("B"), cs = makeScene<Scene>("C");
        auto d = makeScene<Scene>("D");
        // The rows share one director. The row that pops A ends it, so the next row has to start
        // with runWithScene; after the others a scene is still running and is replaced by the new
        // A.
        if (!director->runningScene()) {
            director->runWithScene(a);
        } else {
            director->replaceScene(a);
            director->drawScene();
        }
        director->pushScene(b);
        director->drawScene();
        director->pushScene(cs);
        director->drawScene();
        // Drops the messages of the setup, including the cleanup of the scene left over from the
        // previous row.
        take();
        // Asked for from C's exit, while the pop to root takes C and B off.
        gLogHook = [&, asked = false](const std::string& line) mutable {
            // Asks once only. The flag lives in the lambda, hence mutable, and keeps a later exit
            // of C from making a second request.
            if (asked || line != "C exit") return;
            asked = true;
            // Runs from inside C's exit, before B has been cleaned up. In each row "B cleanup"
            // still comes before any effect of the request.
            c.ask(director, d.get());
        };
        director->popToRootScene();
        director->drawScene();
        // A second frame, so that a request carried out twice, or one frame late, would show up in
        // the messages.
        director->drawScene();
        gLogHook = nullptr;
        EXPECT_EQ(take(), c.messages);
        KNScene* running = director->runningScene();
        // With no running scene both sides become an empty string, which avoids reading a name
        // through null.
        EXPECT_EQ(running ? static_cast<Scene*>(running)->name : "", c.running ? c.running : "");
    }
}

TEST_F(KNDirectorTest, ATransitionTakesOverTheExitAndEntryOfTheScenesAroundIt) {
    auto a = makeScene<Scene>("A"), b = makeScene<Scene>("B");
    director->runWithScene(a);
    take();
    auto t = platform::make<Transition>("T");
    // B is the incoming scene; the outgoing one is whatever runs when the transition takes over,
    // here A.
    ASSERT_TRUE(t->initWithDuration(1, b));

    director->replaceScene(t);
    director->drawScene();
    // The director sends "T enter", and the transition's own entry produces the two lines after
    // it. A keeps running for the length of the transition, so there is no "A exit" yet.
    EXPECT_EQ(take(), (Lines{"T enter", "A exitStart", "B enter", "T enterDone"}))
        << "the director tells only the transition, which tells the scenes around it";
    EXPECT_FALSE(director->touchDispatcher()->dispatchEvents()) << "no touches while a transition runs";

    // What a finished transition does: replace itself by the incoming scene.
    t->setNewScene(0);
    // The transition came in by replaceScene, so the outgoing scene is to be cleaned up as well,
    // which gives the "A cleanup" line below.
    EXPECT_TRUE(director->sendCleanupToScene());
    director->drawScene();
    // T's exit is what ends A and completes B's entry, so both lines follow "T exit". The cleanups
    // come last.
    EXPECT_EQ(take(), (Lines{"T exitStart", "T exit", "A exit", "B enterDone", "T cleanup", "A cleanup"}))
        << "the incoming scene, entered already, does not enter again";
    EXPECT_TRUE(director->touchDispatcher()->dispatchEvents());
    EXPECT_EQ(director->runningScene(), b.get());
    EXPECT_TRUE(b->isRunning());
}

TEST_F(KNDirectorTest, TimeStepsFollowTheDisplayLinkTimestamps) {
    auto recorder = platform::make<StepRecorder>();
    director->scheduler()->scheduleUpdateForTarget(recorder, 0, false);
    director->runWithScene(makeScene<Scene>("A"));
    director->startAnimation();
    auto* d = displayLinkDirector();

    // One frame for each row: an optional action before it, the display's timestamp, and the time
    // step expected from it. Each step depends on the timestamp of the row before, so the order
    // matters.
    struct Step {
        const char* what;
        std::function<void()> before;
        double at;
        double dt;
    };
    // A normal step is the difference of two stamps, as 100.05 - 100.02 = 0.03. Going back to
    // 100.01 gives 0 and not -0.04, but that stamp becomes the new reference: 100.04 - 100.01 =
    // 0.03. Changing the interval or restarting the link makes the next step 0, so the gap is not
    // counted.
    const Step steps[] = {
        {"the first frame after start", nullptr, 100.0, 0.0},
        {"a normal frame", nullptr, 100.02, 0.02},
        {"another", nullptr, 100.05, 0.03},
        {"a timestamp going back", nullptr, 100.01, 0.0},
        {"forward again from the earlier stamp", nullptr, 100.04, 0.03},
        {"after setNextDeltaTimeZero", [&] { director->setNextDeltaTimeZero(true); }, 101.0, 0.0},
        {"then normal", nullptr, 101.5, 0.5},
        {"after setAnimationInterval on a running link", [&] { d->setAnimationInterval(1.0 / 60); }, 102.0, 0.0},
        {"after stop and start",
         [&] {
             d->stopAnimation();
             d->startAnimation();
         },
         103.0, 0.0},
        {"then normal again", nullptr, 103.25, 0.25},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        recorder->steps.clear();
        if (s.before) s.before();
        frameAt(s.at);
        // Exactly one tick for each display frame, and a safe index for the comparison below.
        ASSERT_EQ(recorder->steps.size(), 1u);
        // Differences of stamps near 100 are not exact in binary, hence the tolerance.
        EXPECT_NEAR(recorder->steps[0], s.dt, 1e-9);
    }
}

TEST_F(KNDirectorTest, PauseSlowsTheLoopStopsTheTickAndNotifies) {
    auto recorder = platform::make<StepRecorder>();
    director->scheduler()->scheduleUpdateForTarget(recorder, 0, false);
    director->runWithScene(makeScene<Scene>("A"));
    director->startAnimation();
    auto* d = displayLinkDirector();
    ASSERT_NE(d->displayLink(), nullptr);
    EXPECT_EQ(d->displayLink()->frameInterval(), 1);

    std::vector<std::string> notices;
    // Observers are called twice for each change. The prior call carries the state before the
    // change and the other the state after it, so pausing reads "will running", "did paused".
    const auto token = director->addPausedObserver([&](bool prior, bool paused) {
        notices.push_back(std::string(prior ? "will " : "did ") + (paused ? "paused" : "running"));
    });
    double t = 200.0;
    frameAt(t);
    director->pause();
    director->pause();  // a second pause changes nothing
    EXPECT_TRUE(director->isPaused());
    EXPECT_DOUBLE_EQ(director->animationInterval(), 0.25);
    // A quarter of a second is 15 frames of a display with 60 a second.
    EXPECT_EQ(d->displayLink()->frameInterval(), 15);
    EXPECT_EQ(notices, (Lines{"will running", "did paused"}));

    recorder->steps.clear();
    const auto framesBefore = director->totalFrames();
    // Thirty display frames at one draw in 15 make two draws.
    for (int i = 0; i < 30; ++i) frameAt(t += 1.0 / 60);
    EXPECT_EQ(director->totalFrames() - framesBefore, 2u) << "drawing goes on at four frames a second";
    EXPECT_TRUE(recorder->steps.empty()) << "the scheduler is not ticked while paused";

    director->resume();
    EXPECT_FALSE(director->isPaused());
    EXPECT_DOUBLE_EQ(director->animationInterval(), 1.0 / 60);
    EXPECT_EQ(d->displayLink()->frameInterval(), 1);
    EXPECT_EQ(notices, (Lines{"will running", "did paused", "will paused", "did running"}));
    // Half a second passes before this frame, and the step is still 0. Time spent around a pause
    // must not reach the scheduler as one large jump.
    frameAt(t += 0.5);
    frameAt(t += 0.1);
    ASSERT_EQ(recorder->steps.size(), 2u);
    EXPECT_EQ(recorder->steps[0], 0.0) << "the first frame after resume has no time step";
    EXPECT_NEAR(recorder->steps[1], 0.1, 1e-9);

    // The token from adding the observer is what removes it; the pause after this leaves the count
    // at four notices.
    director->removePausedObserver(token);
    director->pause();
    EXPECT_EQ(notices.size(), 4u);
}

TEST_F(KNDirectorTest, TheFrameIntervalIsTheFloorOfTheAnimationIntervalInDisplayFrames) {
    auto* d = displayLinkDirector();
    d->startAnimation();
    // The interval is multiplied by 60 and rounded down: 1/40 gives 1.5 and so 1, while 1/30 gives
    // 2. Rounding down draws too often rather than too rarely.
    const std::pair<double, int> cases[] = {{1.0 / 60, 1}, {0.25, 15}, {1.0 / 40, 1}, {1.0 / 30, 2}};
    for (const auto& [interval, frames] : cases) {
        d->setAnimationInterval(interval);
        EXPECT_EQ(d->displayLink()->frameInterval(), frames) << interval;
    }
}

TEST_F(KNDirectorTest, ActionsStepFirstThenUpdatesThenTimersAndPauseWithTheirNode) {
    auto a = makeScene<Scene>("A");
    director->runWithScene(a);
    auto node = platform::make<KNNode>(&KNNode::init);
    a->addChild(node);
    auto late = platform::make<StepRecorder>("update -100");
    // A priority of -100 puts this ahead of ordinary updates, yet actions still step before it.
    director->scheduler()->scheduleUpdateForTarget(late, -100, false);
    // With an interval of 0 the timer fires on each tick once it is armed, and arming it uses up
    // one tick.
    director->scheduler()->scheduleSelector(KN_SEL(StepRecorder::timer), late, 0, false);
    auto action = platform::make<LoggingAction>(&LoggingAction::init);
    node->runAction(action);
    take();

    director->drawScene();
    EXPECT_EQ(take(), (Lines{"action", "update -100"})) << "a timer is armed by its first tick";
    director->drawScene();
    EXPECT_EQ(take(), (Lines{"action", "update -100", "update -100 timer"}));

    // Affects only what belongs to the node. The recorder is scheduled for itself and goes on.
    node->pauseSchedulerAndActions();
    director->drawScene();
    EXPECT_EQ(take(), (Lines{"update -100", "update -100 timer"})) << "a paused node's actions do not step";
    // Resumed before the director is paused, so that the empty log below is due to the director
    // alone.
    node->resumeSchedulerAndActions();
    director->pause();
    director->drawScene();
    EXPECT_EQ(take(), Lines{}) << "a paused director ticks nothing";
}

TEST_F(KNDirectorTest, EndExitsTheSceneEmptiesTheStackAndDropsTheTouchDelegates) {
    class Delegate : public platform::Object, public KNTouchAllAtOnceDelegate {};
    auto delegate = platform::make<Delegate>();
    // Registered only to show that end() removes it from the dispatcher.
    director->touchDispatcher()->addStandardDelegate(delegate, 0);
    auto a = makeScene<Scene>("A"), b = makeScene<Scene>("B");
    director->runWithScene(a);
    director->pushScene(b);
    director->drawScene();
    director->startAnimation();
    take();

    director->end();
    // B was running and gets the full exit. A had exited when B was pushed, so only its cleanup is
    // left to do.
    EXPECT_EQ(take(), (Lines{"B exitStart", "B exit", "B cleanup", "A cleanup"}))
        << "the scene the stack kept below is let go of too, cleaned up";
    EXPECT_EQ(director->runningScene(), nullptr);
    EXPECT_FALSE(director->isAnimating());
    EXPECT_TRUE(director->touchDispatcher()->standardHandlers().empty());
    director->drawScene();
    EXPECT_EQ(take(), Lines{}) << "the stack is empty: nothing is switched to";
}

TEST_F(KNDirectorTest, WindowSizeAndProjectionsWithoutAView) {
    // Stands in for the size a view would report. At a content scale of 1, points and pixels
    // agree.
    director->reshapeProjection({1024, 768});
    EXPECT_EQ(director->winSize(), (platform::Size{1024, 768}));
    EXPECT_EQ(director->winSizeInPixels(), (platform::Size{1024, 768}));
    // About 664, the distance from which a vertical view of 60 degrees just covers 768 points.
    EXPECT_NEAR(director->getZEye(), 768 / 1.1566, 1e-3);

    // 3D, the default: perspective of 60 degrees and a camera on the centre.
    mxMat4 projection, modelview;
    mxGLReadMatrix(MX_GL_PROJECTION, &projection);
    mxGLReadMatrix(MX_GL_MODELVIEW, &modelview);
    const float zEye = director->getZEye();
    EXPECT_NEAR(projection.mat[5], 1.0 / std::tan(30.0 * M_PI / 180.0), 1e-4) << "60 degrees of vertical view";
    // The horizontal scale is the vertical one divided by the aspect ratio: 1.732 * 0.75 = 1.299.
    EXPECT_NEAR(projection.mat[0], projection.mat[5] * 768.0 / 1024.0, 1e-5);
    const float m10 = projection.mat[10];
    // Solves the depth entry of a perspective matrix for the far plane, with the near plane at
    // 0.1. For entry m, far = near * (m - 1) / (m + 1), about 1328 here. The wide tolerance allows
    // for m lying so close to -1 that float rounding shows.
    EXPECT_NEAR(0.1 * (m10 - 1) / (m10 + 1), 2.0 * zEye, 0.5) << "the far plane is twice the eye distance";
    // The camera stands over the middle of the window, so the world shifts by half of 1024 and
    // half of 768.
    EXPECT_NEAR(modelview.mat[12], -512, 1e-3);
    EXPECT_NEAR(modelview.mat[13], -384, 1e-3);
    EXPECT_NEAR(modelview.mat[14], -zEye, 1e-2);

    // 2D: the window in points, depth -1024 .. 1024.
    director->setProjection(kKNDirectorProjection2D);
    mxGLReadMatrix(MX_GL_PROJECTION, &projection);
    mxGLReadMatrix(MX_GL_MODELVIEW, &modelview);
    EXPECT_FLOAT_EQ(projection.mat[0], 2.0f / 1024);
    EXPECT_FLOAT_EQ(projection.mat[5], 2.0f / 768);
    // The depth range is 2048 long, and the sign is negative because the view looks along -z.
    EXPECT_FLOAT_EQ(projection.mat[10], -2.0f / 2048);
    EXPECT_FLOAT_EQ(projection.mat[12], -1);
    EXPECT_FLOAT_EQ(projection.mat[13], -1);
    // The 2D projection needs no camera, so the modelview returns to the identity.
    EXPECT_FLOAT_EQ(modelview.mat[0], 1);
    EXPECT_FLOAT_EQ(modelview.mat[12], 0);
    EXPECT_EQ(director->projection(), kKNDirectorProjection2D);

    auto scene = makeScene<Scene>("A");
    EXPECT_EQ(scene->contentSize(), (platform::Size{1024, 768})) << "a new scene covers the window";
}

TEST_F(KNDirectorTest, CustomProjectionAndContentScaleFactor) {
    struct Delegate : KNDirectorDelegate {
        int projections = 0;
        void updateProjection() override { ++projections; }
        // Agrees to one orientation only, so the answer for Portrait shows whether the delegate
        // was asked.
        bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation o) override {
            return o == platform::InterfaceOrientation::LandscapeLeft;
        }
    } delegate;
    auto* ios = dynamic_cast<KNDirectorIOS*>(director);
    // With no delegate the director allows the orientation itself.
    EXPECT_TRUE(ios->shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation::Portrait));
    director->setDelegate(&delegate);
    EXPECT_FALSE(ios->shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation::Portrait))
        << "the delegate answers";
    director->reshapeProjection({480, 320});
    director->setProjection(kKNDirectorProjectionCustom);
    // For the custom projection the director sets no matrix of its own choosing but calls the
    // delegate, once for each change.
    EXPECT_EQ(delegate.projections, 1);

    ios->setContentScaleFactor(1.0);
    EXPECT_EQ(delegate.projections, 1) << "an equal factor changes nothing";
    ios->setContentScaleFactor(2.0);
    EXPECT_EQ(delegate.projections, 2);
    EXPECT_EQ(knContentScaleFactor, 2.0f);
    EXPECT_EQ(ios->contentScaleFactor(), 2.0f);
    // The scale multiplies the pixel size only: 480 * 2 = 960 and 320 * 2 = 640, while the size in
    // points stays.
    EXPECT_EQ(director->winSizeInPixels(), (platform::Size{960, 640}));
    EXPECT_EQ(director->winSize(), (platform::Size{480, 320}));
    EXPECT_FALSE(ios->enableRetinaDisplay(false)) << "no view to show another scale";
    // The scale factor is a global that other tests read, so it is put back to 1.
    ios->setContentScaleFactor(1.0);
    // The delegate is a local and ends with this test, while the director lives on until TearDown,
    // so the pointer has to be cleared.
    director->setDelegate(nullptr);
}

TEST_F(KNDirectorTest, StatisticsCountFramesWithoutLabels) {
    director->setDisplayStats(true);
    director->runWithScene(makeScene<Scene>("A"));
    director->startAnimation();
    double t = 300.0;
    for (int i = 0; i < 10; ++i) {
        // Stands in for the draw calls of a frame; any value other than 0 shows the reset.
        knDrawCallCount = 7;
        frameAt(t += 0.02);
        EXPECT_EQ(knDrawCallCount, 0u) << "the count is shown and reset every frame";
    }
    // Frames: the first of runWithScene, one of 0 s after the start, then
    // steps of 0.02 s; the count passes 0.1 s at the eighth frame.
    EXPECT_NEAR(director->frameRate(), 8 / 0.12, 1e-6);
    director->setDisplayStats(false);
    knDrawCallCount = 7;
    frameAt(t += 0.02);
    // With the statistics off nobody resets the counter, so it keeps its value.
    EXPECT_EQ(knDrawCallCount, 7u);
    // The counter is global, so it is cleared for the tests that follow.
    knDrawCallCount = 0;
}

}  // namespace

namespace {

// A director of the game's own, asking for itself.
class GameDirector : public KNDirectorDisplayLink {
public:
    // Hides the base function of the same name, so asking through this class passes the class
    // along. If no director exists yet, one of this class is made.
    static GameDirector* sharedDirector() { return KNDirector::sharedDirector<GameDirector>(); }
};

// Only ever asked for while another director exists, so that the mismatch asserts.
class OtherDirector : public KNDirectorDisplayLink {};

// Records which thread ticks it.
class ThreadRecorder : public platform::Object, public KNUpdatable {
public:
    void update(double) override {
        // The worker appends while the test's own thread owns the recorder, so both sides take the
        // mutex.
        std::lock_guard lock(mutex);
        threads.push_back(platform::Thread::currentThread());
    }
    std::mutex mutex;
    std::vector<platform::Thread*> threads;
};

}  // namespace

TEST_F(KNDirectorTest, TheDefaultClassAndSubclassesThatAskForThemselves) {
    EXPECT_EQ(KNDirector::defaultDirector(), KNDirector::directorClass<KNDirectorDisplayLink>());
    EXPECT_FALSE(KNDirector::defaultDirector() == KNDirector::directorClass<GameDirector>());
    // Compares the type recorded in the default class with the dynamic type of the director the
    // fixture got.
    EXPECT_EQ(*KNDirector::defaultDirector().type, typeid(*director));

    // The fixture's director has to go first, as the class is settled by the first ask after a
    // purge.
    KNDirector::purgeSharedDirector();
    GameDirector* game = GameDirector::sharedDirector();
    ASSERT_NE(game, nullptr);
    // Asking through the base names no class, so it accepts whichever director is there.
    EXPECT_EQ(KNDirector::sharedDirector(), game) << "every later ask finds the game's director";
    EXPECT_EQ(GameDirector::sharedDirector(), game);
    EXPECT_NE(game->touchDispatcher(), nullptr) << "initialised as any director";
    EXPECT_EQ(knot_test::assertionReason([] { KNDirector::sharedDirector<OtherDirector>(); }),
              "The shared director is of another class");
    // The old pointer went stale with the purge above, so the fixture is pointed at the live
    // director.
    director = game;  // purged by TearDown
}

TEST_F(KNDirectorTest, TheOrientationDelegateChangesNothing) {
    auto* ios = dynamic_cast<KNDirectorIOS*>(director);
    Ref<platform::Object> someone = platform::make<platform::Object>();
    ios->setInterfaceOrientationDelegate(someone);
    EXPECT_EQ(director->delegate(), nullptr);
    EXPECT_TRUE(ios->shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation::Portrait));
    // The count is still the one held by this test, so the director took no reference.
    EXPECT_EQ(someone->retainCount(), 1u) << "not kept";
}

// The loop can run from a thread of its own: the thread turns its run loop,
// and frames delivered there draw there.
TEST_F(KNDirectorTest, ThreadMainLoopTurnsTheCallingThreadsRunLoop) {
    director->runWithScene(makeScene<Scene>("A"));
    director->startAnimation();
    Ref<ThreadRecorder> recorder = platform::make<ThreadRecorder>();
    director->scheduler()->scheduleUpdateForTarget(recorder, 0, false);

    auto* link = displayLinkDirector();
    std::atomic<bool> returned{false};
    Ref<platform::Thread> worker = platform::Thread::thread([link, &returned] {
        // Blocks the worker, turning its run loop until that loop is stopped. Only then is the
        // flag below set.
        link->threadMainLoop();
        returned = true;
    });
    // The worker has to be started before work is handed to it, as the calls below wait for that
    // work to finish.
    worker->start();
    // The frames come from the display, stepped on the worker.
    ASSERT_TRUE(platform::performOnThread(
        worker, [] { platform::Display::main().step(); }, true));
    // A second frame, to show that the loop goes on after the first. Waiting for each call keeps
    // the two frames in order and finished before the stop.
    ASSERT_TRUE(platform::performOnThread(
        worker, [] { platform::Display::main().step(); }, true));
    // Ends the loop from outside, which lets threadMainLoop() return and the thread finish.
    worker->runLoop()->stop();
    // The limit of 10 seconds turns a loop that does not stop into a failed test rather than a
    // hang.
    ASSERT_TRUE(worker->waitUntilFinished(10));
    EXPECT_TRUE(returned);
    std::lock_guard lock(recorder->mutex);
    // Two frames give two entries, both naming the worker: the tick runs on the thread that
    // delivers the frame, not on the one that started the animation.
    EXPECT_EQ(recorder->threads, (std::vector<platform::Thread*>{worker.get(), worker.get()}));
    director->scheduler()->unscheduleUpdateForTarget(recorder);
}

}  // namespace kn_director_test_cpp
