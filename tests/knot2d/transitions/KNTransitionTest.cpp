// Transitions run by the director: one frame in the middle of every kind,
// the handover with the enter and exit messages in order, the outgoing scene
// released or kept for a pop, and scene changes asked for during a
// transition.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TransitionKinds.h"
#include "golden/Golden.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNCamera.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNTransitionProgress.h"
#include "knot2d/KNTransitions.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_transition_test_cpp {

using platform::Size;

namespace {

using Log = std::vector<std::string>;

// A scene that records its enter and exit messages.
class LoggingScene : public KNScene {
public:
    static LoggingScene* scene(const std::string& name, Log* log) {
        LoggingScene* s = platform::makeAutoreleased<LoggingScene>(&LoggingScene::init);
        s->name = name;
        s->log = log;
        return s;
    }
    void onEnter() override {
        KNScene::onEnter();
        add("enter");
    }
    void onEnterTransitionDidFinish() override {
        KNScene::onEnterTransitionDidFinish();
        add("entered");
    }
    void onExitTransitionDidStart() override {
        KNScene::onExitTransitionDidStart();
        add("exit starts");
    }
    void onExit() override {
        KNScene::onExit();
        add("exit");
    }
    void cleanup() override {
        KNScene::cleanup();
        add("cleanup");
    }

    std::string name;
    Log* log = nullptr;
    // Told of each message after it was logged (a scene that asks for a
    // change from one of its callbacks).
    std::function<void(const std::string& what)> heard;

private:
    void add(const std::string& what) {
        if (log) log->push_back(name + " " + what);
        if (heard) heard(what);
    }
};

class KNTransitionTest : public knsprite_test::DirectorTest {
protected:
    // A coloured scene with a small square off-centre, so that moves, turns
    // and scales show.
    LoggingScene* coloured(const std::string& name, knColor4B background, knColor4B square) {
        LoggingScene* s = LoggingScene::scene(name, &log);
        s->addChild(KNLayerColor::layerWithColor(background));
        KNLayerColor* mark = KNLayerColor::layerWithColor(square, 20, 12);
        mark->setPosition({8, 40});
        s->addChild(mark);
        return s;
    }

    void step(double seconds) { frameAt(now += seconds); }

    double now = 100;
    Log log;
};

using knot2d_transitions_test::kTransitions;
using knot2d_transitions_test::TransitionCase;

TEST_F(KNTransitionTest, EveryTransitionHalfWayAndHandedOver) {
    std::srand(1);
    director->runWithScene(coloured("first", {40, 40, 40, 255}, {0, 0, 0, 255}));
    director->startAnimation();
    step(0.1);
    for (const TransitionCase& c : kTransitions) {
        SCOPED_TRACE(c.name);
        KNScene* out = coloured("out", {230, 120, 30, 255}, {255, 255, 255, 255});
        director->replaceScene(out);
        step(0.1);
        ASSERT_EQ(director->runningScene(), out);
        KNScene* in = coloured("in", {30, 90, 220, 255}, {60, 230, 60, 255});
        std::srand(7);
        KNTransitionScene* transition = c.make(1.0, in);
        ASSERT_NE(transition, nullptr);
        director->replaceScene(transition);
        step(0.1);  // the transition enters; its actions take their first tick next
        step(0.1);
        // Four tenths of the way: the exact middle is an empty frame for the
        // flips, the roto-zoom, the jump-zoom and the splits.
        for (int i = 0; i < 4; ++i) step(0.1);
        const platform::Picture* frame = view->layer()->lastFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(knot_test::matchesGolden(*frame, std::string("transition_") + c.name));

        for (int i = 0; i < 9; ++i) step(0.1);
        ASSERT_EQ(director->runningScene(), in);
        EXPECT_TRUE(in->visible());
        EXPECT_EQ(in->position(), (platform::Point{0, 0}));
        EXPECT_EQ(in->scale(), 1.0f);
        EXPECT_EQ(in->rotation(), 0.0f);
        EXPECT_FALSE(in->camera()->dirty());
        EXPECT_TRUE(out->visible());
    }
}

TEST_F(KNTransitionTest, TheHandoverHappensOnceWithTheMessagesInOrder) {
    LoggingScene* a = coloured("A", {230, 120, 30, 255}, {255, 255, 255, 255});
    director->runWithScene(a);
    director->startAnimation();
    step(0.1);
    log.clear();
    platform::Ref<LoggingScene> watchA = a;
    LoggingScene* b = coloured("B", {30, 90, 220, 255}, {60, 230, 60, 255});
    KNTransitionScene* t = KNTransitionMoveInL::transitionWithDuration(0.3, b);
    platform::Ref<KNTransitionScene> watchT = t;
    EXPECT_EQ(t->outScene(), a);
    director->replaceScene(t);
    step(0.1);
    EXPECT_EQ(log, (Log{"A exit starts", "B enter"}));
    for (int i = 0; i < 8; ++i) step(0.1);
    EXPECT_EQ(director->runningScene(), b);
    EXPECT_EQ(log, (Log{"A exit starts", "B enter", "A exit", "B entered", "A cleanup"}));
    // The transition and the outgoing scene are let go of by the engine.
    pool.drain();
    EXPECT_EQ(watchT->retainCount(), 1u);
    EXPECT_EQ(watchA->retainCount(), 2u);  // ours and the transition's
    watchT = nullptr;
    EXPECT_EQ(watchA->retainCount(), 1u);
}

TEST_F(KNTransitionTest, APushedTransitionKeepsTheOutgoingSceneForAPop) {
    LoggingScene* a = coloured("A", {230, 120, 30, 255}, {255, 255, 255, 255});
    director->runWithScene(a);
    director->startAnimation();
    step(0.1);
    LoggingScene* b = coloured("B", {30, 90, 220, 255}, {60, 230, 60, 255});
    log.clear();
    director->pushScene(KNTransitionFade::transitionWithDuration(0.3, b));
    for (int i = 0; i < 8; ++i) step(0.1);
    EXPECT_EQ(director->runningScene(), b);
    EXPECT_EQ(log, (Log{"A exit starts", "B enter", "A exit", "B entered"}));  // no cleanup of A
    log.clear();
    director->popScene();
    step(0.1);
    EXPECT_EQ(director->runningScene(), a);
    EXPECT_TRUE(a->visible());
}

TEST_F(KNTransitionTest, ASceneAskedForDuringATransitionFollowsIt) {
    LoggingScene* a = coloured("A", {230, 120, 30, 255}, {255, 255, 255, 255});
    director->runWithScene(a);
    director->startAnimation();
    step(0.1);
    LoggingScene* b = coloured("B", {30, 90, 220, 255}, {60, 230, 60, 255});
    LoggingScene* c = coloured("C", {90, 200, 90, 255}, {0, 0, 0, 255});
    director->replaceScene(KNTransitionCrossFade::transitionWithDuration(0.3, b));
    step(0.1);
    step(0.1);
    // Replaced mid-way: the transition goes at the next switch, and its own
    // handover, if it still comes, does not bring B back over C.
    director->replaceScene(c);
    for (int i = 0; i < 8; ++i) step(0.1);
    EXPECT_EQ(director->runningScene(), c);
}

// A scene that counts the ticks of an action it runs from its entry on: it
// shows that the scene not only became the running one but runs.
class TickingScene : public LoggingScene {
public:
    static TickingScene* scene(const std::string& name, Log* log) {
        TickingScene* s = platform::makeAutoreleased<TickingScene>(&TickingScene::init);
        s->name = name;
        s->log = log;
        return s;
    }
    void onEnter() override {
        LoggingScene::onEnter();
        runAction(KNRepeatForever::actionWithAction(static_cast<KNActionInterval*>(KNSequence::actions(
            KNDelayTime::actionWithDuration(0.05), KNCallFunc::actionWithTarget(this, KN_SEL(TickingScene::tick))))));
    }
    void tick() { ++ticks; }
    int ticks = 0;
};

TEST_F(KNTransitionTest, ASceneAskedForDuringATransitionEntersAndRuns) {
    struct Case {
        const char* what;
        bool push;
    };
    for (const Case& c : {Case{"replaced", false}, Case{"pushed over", true}}) {
        SCOPED_TRACE(c.what);
        LoggingScene* a = coloured("A", {230, 120, 30, 255}, {255, 255, 255, 255});
        director->runWithScene(a);
        director->startAnimation();
        step(0.1);
        TickingScene* b = TickingScene::scene("B", &log);
        director->replaceScene(KNTransitionRotoZoom::transitionWithDuration(1.0, b));
        step(0.1);
        step(0.1);
        ASSERT_TRUE(b->isRunning());
        EXPECT_FALSE(director->touchDispatcher()->dispatchEvents());
        log.clear();

        TickingScene* c2 = TickingScene::scene("C", &log);
        if (c.push) {
            director->pushScene(c2);
        } else {
            director->replaceScene(c2);
        }
        for (int i = 0; i < 5; ++i) step(0.1);
        EXPECT_EQ(director->runningScene(), c2);
        EXPECT_TRUE(c2->isRunning()) << "the scene entered";
        EXPECT_GT(c2->ticks, 0) << "its actions run";
        EXPECT_FALSE(b->isRunning()) << "the transition's incoming scene left with it";
        EXPECT_TRUE(director->touchDispatcher()->dispatchEvents()) << "touches are back";
        const Log expected =
            c.push ? Log{"A exit", "B exit starts", "B exit", "A cleanup", "C enter", "C entered"}
                   : Log{"A exit", "B exit starts", "B exit", "B cleanup", "A cleanup", "C enter", "C entered"};
        EXPECT_EQ(log, expected);

        if (c.push) {
            // The pop comes back to the transition's incoming scene, running
            // and whole, not to a transition that can no longer finish.
            log.clear();
            const int before = b->ticks;
            director->popScene();
            for (int i = 0; i < 5; ++i) step(0.1);
            EXPECT_EQ(director->runningScene(), b);
            EXPECT_TRUE(b->isRunning());
            EXPECT_GT(b->ticks, before);
            EXPECT_EQ(b->scale(), 1.0f) << "the roto-zoom's animation is gone";
            EXPECT_EQ(b->rotation(), 0.0f);
            EXPECT_TRUE(b->visible());
            EXPECT_TRUE(director->touchDispatcher()->dispatchEvents());
            EXPECT_EQ(log, (Log{"C exit starts", "C exit", "C cleanup", "B enter", "B entered"}));
        }
        director->end();
        log.clear();
    }
}

TEST_F(KNTransitionTest, EveryTransitionRunsItsIncomingSceneAloneWhenNothingRunsBefore) {
    std::srand(1);
    for (const TransitionCase& c : kTransitions) {
        SCOPED_TRACE(c.name);
        KNDirector::purgeSharedDirector();
        director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
        director->setView(view);
        director->setProjection(kKNDirectorProjection2D);
        TickingScene* in = TickingScene::scene("in", &log);
        in->addChild(KNLayerColor::layerWithColor({30, 90, 220, 255}));
        KNTransitionScene* transition = c.make(0.5, in);
        ASSERT_NE(transition, nullptr);
        ASSERT_NE(transition->outScene(), nullptr);
        director->runWithScene(transition);
        director->startAnimation();
        for (int i = 0; i < 12 && director->runningScene() != in; ++i) step(0.1);
        ASSERT_EQ(director->runningScene(), in);
        EXPECT_TRUE(in->isRunning());
        EXPECT_TRUE(in->visible());
        EXPECT_EQ(in->scale(), 1.0f);
        EXPECT_TRUE(director->touchDispatcher()->dispatchEvents());
        step(0.1);
        EXPECT_GT(in->ticks, 0);
        // The whole window shows the incoming scene.
        const platform::Picture* frame = view->layer()->lastFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->pixel(frame->width / 2, frame->height / 2), (platform::Picture::RGBA{30, 90, 220, 255}));
        director->end();
        log.clear();
    }
}

// How a transition meets another scene change: asked for while another one
// runs, two asked for in one frame, given a transition as its incoming
// scene, asked for from a callback of a scene that a change enters or
// leaves, or pushes, replacements and pops mixed in one frame.
enum class Meeting { DuringAnother, TwoInOneFrame, IntoATransition };

// The scene callback that asks for the next change.
enum class Callback { Enter, Entered, ExitStarts, Exit };

// The scene changes asked for in one frame.
enum class Ask { PushB, PushC, ReplaceB, ReplaceC, Pop };

class KNTransitionMeetingTest : public KNTransitionTest {
protected:
    // A fresh director running A; B and C wait to be asked for, C in the
    // blue that the last frame shows.
    void startWithA() {
        KNDirector::purgeSharedDirector();
        director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
        director->setView(view);
        director->setProjection(kKNDirectorProjection2D);
        a = TickingScene::scene("A", &log);
        b = TickingScene::scene("B", &log);
        c = TickingScene::scene("C", &log);
        for (TickingScene* s : {a, b, c}) s->addChild(KNLayerColor::layerWithColor(colourOf(s)));
        director->runWithScene(a);
        director->startAnimation();
        step(0.1);
    }

    static knColor4B colourOf(TickingScene* s) {
        if (s->name == "A") return {230, 120, 30, 255};
        if (s->name == "B") return {60, 230, 60, 255};
        return {30, 90, 220, 255};
    }

    // Runs A, then the meeting of two transitions of one kind on the way to
    // C, which must end up running alone.
    void meet(Meeting meeting, const TransitionCase& kind) {
        startWithA();
        switch (meeting) {
            case Meeting::DuringAnother:
                director->replaceScene(kind.make(0.5, b));
                step(0.1);
                step(0.1);
                ASSERT_NE(dynamic_cast<KNTransitionScene*>(director->runningScene()), nullptr);
                director->replaceScene(kind.make(0.5, c));
                break;
            case Meeting::TwoInOneFrame:
                director->replaceScene(kind.make(0.5, b));
                director->replaceScene(kind.make(0.5, c));
                break;
            case Meeting::IntoATransition: director->replaceScene(kind.make(0.5, kind.make(0.5, c))); break;
        }
        expectRunsAlone(c);
        expectLeftScenesCleanedUp("C");
    }

    // A is left for B, plainly or by a transition of the kind; one callback
    // of the scene entered or left then asks for a transition of the kind to
    // C, which must end up running alone.
    void askFrom(Callback callback, bool byTransition, const TransitionCase& kind) {
        startWithA();
        static const char* const kHeard[] = {"enter", "entered", "exit starts", "exit"};
        TickingScene* asking = callback == Callback::Enter || callback == Callback::Entered ? b : a;
        const std::string when = kHeard[static_cast<int>(callback)];
        bool asked = false;
        asking->heard = [&, when](const std::string& what) {
            if (what != when || asked) return;
            asked = true;
            director->replaceScene(kind.make(0.5, c));
        };
        director->replaceScene(byTransition ? kind.make(0.5, b) : static_cast<KNScene*>(b));
        expectRunsAlone(c);
        expectLeftScenesCleanedUp("C");
        EXPECT_TRUE(asked);
        asking->heard = nullptr;
    }

    // From A, the changes asked for in one frame, each of B and C by a
    // transition of the kind; `last` must end up running alone, and each of
    // `below`, popped to in turn, must run again whole (never cleaned up
    // while the stack held it).
    void askInOneFrame(const std::vector<Ask>& asks, char last, const std::string& below, const TransitionCase& kind) {
        startWithA();
        for (Ask ask : asks) {
            switch (ask) {
                case Ask::PushB: director->pushScene(kind.make(0.5, b)); break;
                case Ask::PushC: director->pushScene(kind.make(0.5, c)); break;
                case Ask::ReplaceB: director->replaceScene(kind.make(0.5, b)); break;
                case Ask::ReplaceC: director->replaceScene(kind.make(0.5, c)); break;
                case Ask::Pop: director->popScene(); break;
            }
        }
        expectRunsAlone(scene(last));
        expectLeftScenesCleanedUp(std::string(1, last) + below);
        for (char name : below) {
            SCOPED_TRACE(std::string("popped back to ") + name);
            EXPECT_EQ(std::count(log.begin(), log.end(), std::string(1, name) + " cleanup"), 0);
            director->popScene();
            expectRunsAlone(scene(name));
        }
    }

    // Every scene that ran, and that neither runs nor waits in the stack
    // (named in `kept`), was cleaned up once: the engine holds none of it.
    void expectLeftScenesCleanedUp(const std::string& kept) {
        for (TickingScene* s : {a, b, c}) {
            if (kept.find(s->name) != std::string::npos) continue;
            if (std::count(log.begin(), log.end(), s->name + " enter") == 0) continue;
            EXPECT_EQ(std::count(log.begin(), log.end(), s->name + " cleanup"), 1) << s->name;
        }
    }

    TickingScene* scene(char name) const { return name == 'A' ? a : name == 'B' ? b : c; }

    // The scene runs alone, whole, its actions ticking, touches on, and the
    // window shows it.
    void expectRunsAlone(TickingScene* last) {
        for (int i = 0; i < 30 && !(director->runningScene() == last && last->isRunning()); ++i) step(0.1);
        ASSERT_EQ(director->runningScene(), last);
        step(0.1);
        const int ticks = last->ticks;
        step(0.1);
        EXPECT_TRUE(last->isRunning());
        EXPECT_GT(last->ticks, ticks) << "its actions run";
        EXPECT_TRUE(last->visible());
        EXPECT_EQ(last->position(), (platform::Point{0, 0}));
        EXPECT_EQ(last->scale(), 1.0f);
        EXPECT_EQ(last->rotation(), 0.0f);
        EXPECT_TRUE(director->touchDispatcher()->dispatchEvents()) << "touches are back";
        for (TickingScene* other : {a, b, c}) {
            if (other != last) {
                EXPECT_FALSE(other->isRunning()) << other->name;
            }
        }
        const platform::Picture* frame = view->layer()->lastFrame();
        ASSERT_NE(frame, nullptr);
        const knColor4B colour = colourOf(last);
        EXPECT_EQ(frame->pixel(frame->width / 2, frame->height / 2),
                  (platform::Picture::RGBA{colour.r, colour.g, colour.b, colour.a}));
    }

    void endRun() {
        director->end();
        log.clear();
    }

    TickingScene* a = nullptr;
    TickingScene* b = nullptr;
    TickingScene* c = nullptr;
};

TEST_F(KNTransitionMeetingTest, EveryTransitionFinishesWhenTransitionsMeet) {
    const std::pair<const char*, Meeting> meetings[] = {
        {"asked for during another", Meeting::DuringAnother},
        {"two in one frame", Meeting::TwoInOneFrame},
        {"into a transition", Meeting::IntoATransition},
    };
    std::srand(1);
    for (const auto& [what, meeting] : meetings) {
        for (const TransitionCase& kind : kTransitions) {
            SCOPED_TRACE(std::string(what) + ": " + kind.name);
            meet(meeting, kind);
            endRun();
        }
    }
}

TEST_F(KNTransitionMeetingTest, EveryTransitionFinishesWhenAskedForFromASceneCallback) {
    const std::pair<const char*, Callback> callbacks[] = {
        {"the entered scene's onEnter", Callback::Enter},
        {"the entered scene's onEnterTransitionDidFinish", Callback::Entered},
        {"the left scene's onExitTransitionDidStart", Callback::ExitStarts},
        {"the left scene's onExit", Callback::Exit},
    };
    std::srand(1);
    for (const auto& [what, callback] : callbacks) {
        for (bool byTransition : {false, true}) {
            for (const TransitionCase& kind : kTransitions) {
                SCOPED_TRACE(std::string("from ") + what + (byTransition ? ", by a transition: " : ", plainly: ") +
                             kind.name);
                askFrom(callback, byTransition, kind);
                endRun();
            }
        }
    }
}

TEST_F(KNTransitionMeetingTest, EveryTransitionFinishesWhenPushReplaceAndPopMeetInOneFrame) {
    struct Case {
        const char* name;
        std::vector<Ask> asks;
        char last;
        const char* below;  // the scenes the stack holds under it, top first
    };
    const Case cases[] = {
        {"push, push", {Ask::PushB, Ask::PushC}, 'C', "BA"},
        {"push, replace", {Ask::PushB, Ask::ReplaceC}, 'C', "A"},
        {"replace, push", {Ask::ReplaceB, Ask::PushC}, 'C', "B"},
        {"push, pop", {Ask::PushB, Ask::Pop}, 'A', ""},
        {"push, push, pop", {Ask::PushB, Ask::PushC, Ask::Pop}, 'B', "A"},
        {"push, replace, pop", {Ask::PushB, Ask::ReplaceC, Ask::Pop}, 'A', ""},
        {"replace, push, pop", {Ask::ReplaceB, Ask::PushC, Ask::Pop}, 'B', ""},
    };
    std::srand(1);
    for (const Case& c : cases) {
        for (const TransitionCase& kind : kTransitions) {
            SCOPED_TRACE(std::string(c.name) + ": " + kind.name);
            askInOneFrame(c.asks, c.last, c.below, kind);
            endRun();
        }
    }
}

// The running transition is finished at once and hands its incoming scene,
// still running with its own actions, to the new transition as its outgoing
// scene; every scene gets its messages once, and the engine lets go of all.
TEST_F(KNTransitionTest, ATransitionAskedForDuringAnotherStartsFromItsIncomingScene) {
    TickingScene* a = TickingScene::scene("A", &log);
    director->runWithScene(a);
    director->startAnimation();
    step(0.1);
    TickingScene* b = TickingScene::scene("B", &log);
    TickingScene* c = TickingScene::scene("C", &log);
    platform::Ref<KNScene> watchA = a, watchB = b;
    director->replaceScene(KNTransitionSlideInL::transitionWithDuration(1.0, b));
    step(0.1);
    step(0.1);
    log.clear();
    KNTransitionScene* second = KNTransitionSlideInR::transitionWithDuration(0.5, c);
    EXPECT_EQ(second->outScene(), b);
    director->replaceScene(second);
    step(0.1);
    EXPECT_EQ(log, (Log{"A exit", "B entered", "A cleanup", "B exit starts", "C enter"}));
    EXPECT_EQ(b->position(), (platform::Point{0, 0})) << "the first slide is off B";
    const int ticks = b->ticks;
    step(0.1);
    EXPECT_GT(b->ticks, ticks) << "B's own actions go on";
    for (int i = 0; i < 8 && director->runningScene() != c; ++i) step(0.1);
    EXPECT_EQ(director->runningScene(), c);
    EXPECT_EQ(
        log, (Log{"A exit", "B entered", "A cleanup", "B exit starts", "C enter", "B exit", "C entered", "B cleanup"}));
    pool.drain();
    EXPECT_EQ(watchA->retainCount(), 1u);
    EXPECT_EQ(watchB->retainCount(), 1u);
}

// A director that ended has no window to draw into: every kind still hands
// over, without a render texture or a grid of no size.
TEST_F(KNTransitionTest, EveryTransitionHandsOverWhenTheDirectorHasEnded) {
    platform::Ref<KNGLView> keptView = view;
    for (const TransitionCase& c : kTransitions) {
        SCOPED_TRACE(c.name);
        director->end();
        ASSERT_EQ(director->winSize().width, 0);
        LoggingScene* a = coloured("A", {230, 120, 30, 255}, {255, 255, 255, 255});
        LoggingScene* b = coloured("B", {30, 90, 220, 255}, {60, 230, 60, 255});
        director->runWithScene(a);
        director->startAnimation();
        director->replaceScene(c.make(0.3, b));
        // No view, so no frame is presented: the display clock drives the loop.
        EXPECT_NO_THROW(
            for (int i = 0; i < 8 && director->runningScene() != b; ++i) platform::Display::main().stepTo(now += 0.1));
        EXPECT_EQ(director->runningScene(), b);
        EXPECT_TRUE(b->isRunning());
        EXPECT_TRUE(director->touchDispatcher()->dispatchEvents());
    }
}

TEST_F(KNTransitionTest, BadScenesAreRefused) {
    LoggingScene* a = coloured("A", {230, 120, 30, 255}, {255, 255, 255, 255});
    director->runWithScene(a);
    EXPECT_EQ(knot_test::assertionReason([&] { KNTransitionFade::transitionWithDuration(1, nullptr); }),
              "Argument scene must be non-nil");
    EXPECT_EQ(knot_test::assertionReason([&] { KNTransitionFade::transitionWithDuration(1, a); }),
              "Incoming scene must be different from the outgoing scene");
    EXPECT_EQ(knot_test::assertionReason([&] {
                  KNTransitionProgress::transitionWithDuration(1, coloured("B", {}, {}))
                      ->progressTimerNodeWithRenderTexture(nullptr);
              }),
              "override me - abstract class");
}

}  // namespace

}  // namespace kn_transition_test_cpp
