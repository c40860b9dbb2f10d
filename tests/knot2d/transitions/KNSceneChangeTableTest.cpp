// Scene changes asked for from the messages of other scene changes, checked
// against a small model of the stack: every first change (replace, push,
// pop, pop to root; plainly, by a transition, during or after a pushed
// transition) x every message of the scenes it concerns x every request
// asked for from that message (replace, push, pop, pop to root, end), for
// every transition kind. The director and the model must agree on the scene
// that runs, the scenes the stack holds, the messages each scene got and
// where touches go; the model's messages must also come in a sane order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TransitionKinds.h"
#include "knot2d/KNLayer.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/device/KNTouchHandler.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_scene_change_table_test_cpp {

namespace {

using knot2d_transitions_test::kTransitions;
using knot2d_transitions_test::TransitionCase;
using Names = std::vector<std::string>;

enum Message { kEnter, kEntered, kExitStarts, kExit, kCleanup };
const char* const kMessageNames[] = {"enter", "entered", "exit starts", "exit", "cleanup"};

enum class Request { None, Replace, Push, Pop, PopToRoot, End };
const char* const kRequestNames[] = {"nothing", "replace", "push", "pop", "pop to root", "end"};

// What one case asks for from one message: `request` the first time `scene`
// gets `message` after the first change was asked for.
struct Hook {
    std::string scene;
    Message message = kEnter;
    Request request = Request::None;
};

// --- The model -------------------------------------------------------------
//
// Scenes by name; a transition is a name with an incoming and an outgoing
// scene. Changes go one at a time: a change asked for from a message waits
// until the change that sent the message is over. Replace, push and pop only
// change the stack; the scene on top runs at the next frame. A pop to root
// exits the running scene at once when the stack lets go of it; an end exits
// it and drops the stack and whatever waits. A scene that ran is cleaned up
// once, when it is neither in the stack nor run (directly or by the running
// transition). A transition tells its outgoing scene that its exit starts
// and makes its incoming scene enter; when it is left, the outgoing scene
// exits, and the incoming scene's entry finishes if it runs next (or the
// next transition starts from it), else it exits too.
class Model {
public:
    struct Transition {
        std::string in, out;
    };

    std::string makeTransition(const std::string& in) {
        const std::string name = "T" + std::to_string(transitions.size() + 1);
        std::string out = running;
        while (transitions.count(out)) out = transitions[out].in;
        transitions[name] = {in, out};
        return name;
    }

    void replace(const std::string& scene) {
        if (busy()) return queue.push_back({Request::Replace, scene});
        if (stack.empty()) {
            stack.push_back(scene);
        } else {
            stack.back() = scene;
        }
        pending = true;
    }
    void push(const std::string& scene) {
        if (busy()) return queue.push_back({Request::Push, scene});
        stack.push_back(scene);
        pending = true;
    }
    void pop() {
        if (busy()) return queue.push_back({Request::Pop, ""});
        stack.pop_back();
        if (stack.empty()) return end();
        pending = true;
    }
    void popToRoot() {
        if (busy()) return queue.push_back({Request::PopToRoot, ""});
        if (stack.size() <= 1) return;
        ++depth;
        stack.resize(1);
        pending = true;
        const bool kept = contains(stack, running);
        if (!kept && live.count(running)) leave(running, stack.back());
        cleanUp(kept ? running : "");
        --depth;
        applyWaiting();
    }
    void end() {
        if (busy()) return queue.push_back({Request::End, ""});
        ++depth;
        if (live.count(running)) leave(running, "");
        stack.clear();
        std::vector<std::string> left(entered.rbegin(), entered.rend());
        entered.clear();
        if (contains(left, running)) say(running, kCleanup);
        for (const std::string& s : left)
            if (s != running) say(s, kCleanup);
        running.clear();
        pending = false;
        --depth;
        queue.clear();
    }

    // One frame: the switch when one is pending, else the running
    // transition's handover.
    bool frame() {
        if (!pending && transitions.count(running) && live.count(running)) replace(transitions[running].in);
        if (!pending) return false;
        ++depth;
        pending = false;
        const std::string previous = running, next = stack.back();
        if (next != previous) {
            const bool takenOver = transitions.count(next) && transitions[next].out == previous;
            running = next;
            if (!takenOver && live.count(previous)) leave(previous, next);
        }
        for (std::string& scene : stack) {
            if (scene == running) continue;
            while (transitions.count(scene)) scene = transitions[scene].in;
        }
        cleanUp(next);
        if (!live.count(next)) enter(next);
        --depth;
        applyWaiting();
        return true;
    }

    void settle() {
        for (int i = 0; i < 40 && frame(); ++i) {
        }
    }

    bool dispatchEvents() const {
        return std::none_of(live.begin(), live.end(), [&](const std::string& s) { return transitions.count(s); });
    }

    std::vector<std::string> stack, entered;
    std::string running;
    std::set<std::string> live;
    std::map<std::string, Transition> transitions;
    std::map<std::string, std::vector<Message>> log;
    std::function<void(const std::string&, Message)> heard;

private:
    struct Waiting {
        Request request;
        std::string scene;
    };

    static bool contains(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
    bool busy() const { return depth > 0; }

    void say(const std::string& scene, Message message) {
        if (message == kCleanup) std::erase(entered, scene);
        if (transitions.count(scene)) return;
        log[scene].push_back(message);
        if (heard) heard(scene, message);
    }

    void enter(const std::string& scene) {
        if (!contains(entered, scene)) entered.push_back(scene);
        live.insert(scene);
        if (transitions.count(scene)) {
            Transition& t = transitions[scene];
            // An outgoing scene that no longer runs is stood in for.
            if (!live.count(t.out)) t.out.clear();
            if (!t.out.empty()) say(t.out, kExitStarts);
            if (!live.count(t.in)) {
                live.insert(t.in);
                say(t.in, kEnter);
            }
            if (!contains(entered, t.in)) entered.push_back(t.in);
            return;
        }
        say(scene, kEnter);
        say(scene, kEntered);
    }

    void leave(const std::string& scene, const std::string& next) {
        live.erase(scene);
        if (!transitions.count(scene)) {
            say(scene, kExitStarts);
            say(scene, kExit);
            return;
        }
        const Transition t = transitions[scene];
        if (live.count(t.out)) {
            live.erase(t.out);
            say(t.out, kExit);
        }
        const bool stays = next == t.in || (transitions.count(next) && transitions[next].out == t.in);
        if (!live.count(t.in)) return;
        if (stays) return say(t.in, kEntered);
        live.erase(t.in);
        say(t.in, kExitStarts);
        say(t.in, kExit);
    }

    void cleanUp(const std::string& kept) {
        std::vector<std::string> left;
        for (auto it = entered.rbegin(); it != entered.rend(); ++it) {
            const std::string& s = *it;
            const bool held = contains(stack, s) || s == kept ||
                              (transitions.count(kept) && (transitions[kept].in == s || transitions[kept].out == s));
            if (!held) left.push_back(s);
        }
        for (const std::string& s : left) say(s, kCleanup);
    }

    void applyWaiting() {
        if (depth > 0 || applying) return;
        applying = true;
        while (!queue.empty()) {
            const Waiting w = queue.front();
            queue.pop_front();
            switch (w.request) {
                case Request::Replace: replace(w.scene); break;
                case Request::Push: push(w.scene); break;
                case Request::Pop: pop(); break;
                case Request::PopToRoot: popToRoot(); break;
                case Request::End: end(); break;
                case Request::None: break;
            }
        }
        applying = false;
    }

    int depth = 0;
    bool applying = false;
    bool pending = false;
    std::deque<Waiting> queue;
};

// Whether a scene's messages make sense one after the other: each run is
// enter, entered, exit starts, exit (a transition's incoming scene may leave
// before its entry finished), and a cleanup comes last, after the exit, once.
std::string insaneOrder(const std::vector<Message>& log) {
    enum { Idle, Entering, Running, Exiting } state = Idle;
    bool cleaned = false;
    for (Message m : log) {
        bool fits = !cleaned;
        switch (m) {
            case kEnter: fits = fits && state == Idle, state = Entering; break;
            case kEntered: fits = fits && state == Entering, state = Running; break;
            case kExitStarts: fits = fits && (state == Entering || state == Running), state = Exiting; break;
            case kExit: fits = fits && state == Exiting, state = Idle; break;
            case kCleanup: fits = fits && state == Idle, cleaned = true; break;
        }
        if (!fits) return std::string("unexpected ") + kMessageNames[m];
    }
    return "";
}

std::string join(const std::vector<Message>& log) {
    std::string out;
    for (Message m : log) out += std::string(out.empty() ? "" : ", ") + kMessageNames[m];
    return "{" + out + "}";
}

// --- The real scenes ----------------------------------------------------

std::function<void(const std::string&, Message)> gHeard;

class TableLayer : public KNLayer {
public:
    void knTouchesBegan(const platform::TouchSet&, platform::Event*) override {}
};

class TableScene : public KNScene {
public:
    static TableScene* make(const std::string& name) {
        TableScene* s = platform::makeAutoreleased<TableScene>(&TableScene::init);
        s->name = name;
        TableLayer* layer = platform::makeAutoreleased<TableLayer>(&TableLayer::init);
        layer->setTouchEnabled(true);
        s->addChild(layer);
        return s;
    }
    void onEnter() override {
        KNScene::onEnter();
        add(kEnter);
    }
    void onEnterTransitionDidFinish() override {
        KNScene::onEnterTransitionDidFinish();
        add(kEntered);
    }
    void onExitTransitionDidStart() override {
        KNScene::onExitTransitionDidStart();
        add(kExitStarts);
    }
    void onExit() override {
        KNScene::onExit();
        add(kExit);
    }
    void cleanup() override {
        KNScene::cleanup();
        add(kCleanup);
    }

    std::string name;
    std::vector<Message> log;
    bool recording = true;

private:
    void add(Message m) {
        if (!recording) return;
        log.push_back(m);
        if (gHeard) gHeard(name, m);
    }
};

// --- The table -----------------------------------------------------------

// Where the first change starts from: A, B and C pushed one over the other
// plainly; C pushed by a transition that has finished; or one still running.
enum class StartingPoint { Plain, AfterTransition, DuringTransition };
const char* const kSetupNames[] = {"plain", "after a pushed transition", "during a pushed transition"};

enum class Change { Replace, ReplaceByTransition, Push, PushByTransition, Pop, PopToRoot };
const char* const kChangeNames[] = {"replace",    "replace by a transition", "push", "push by a transition", "pop",
                                    "pop to root"};

bool usesTransition(StartingPoint setup, Change change) {
    return setup != StartingPoint::Plain || change == Change::ReplaceByTransition || change == Change::PushByTransition;
}

const char* const kSceneNames[] = {"A", "B", "C", "D", "E"};

class KNSceneChangeTableTest : public knsprite_test::DirectorTest {
protected:
    platform::Size viewSize() const override { return {24, 16}; }

    void SetUp() override {
        knsprite_test::DirectorTest::SetUp();
        // An end lets go of the view; the next case runs in it again.
        keptView = view;
    }

    void TearDown() override {
        gHeard = nullptr;
        knsprite_test::DirectorTest::TearDown();
        keptView = nullptr;
    }

    // The model's messages for the case without any request: the hooks that
    // fire after the first change.
    std::vector<std::pair<std::string, Message>> hooksOf(StartingPoint setup, Change change) {
        Model model;
        std::vector<std::pair<std::string, Message>> heard;
        bool armed = false;
        model.heard = [&](const std::string& s, Message m) {
            if (!armed || s == "E") return;
            if (std::find(heard.begin(), heard.end(), std::make_pair(s, m)) == heard.end()) heard.emplace_back(s, m);
        };
        runModel(model, setup, change, [&] { armed = true; });
        return heard;
    }

    // The setup and the first change in the model; `asked` runs just before
    // the change.
    static void runModel(Model& model, StartingPoint setup, Change change, const std::function<void()>& asked) {
        model.push("A");
        model.settle();
        model.push("B");
        model.settle();
        if (setup == StartingPoint::Plain) {
            model.push("C");
            model.settle();
        } else {
            model.push(model.makeTransition("C"));
            if (setup == StartingPoint::AfterTransition) {
                model.settle();
            } else {
                model.frame();
            }
        }
        asked();
        switch (change) {
            case Change::Replace: model.replace("D"); break;
            case Change::ReplaceByTransition: model.replace(model.makeTransition("D")); break;
            case Change::Push: model.push("D"); break;
            case Change::PushByTransition: model.push(model.makeTransition("D")); break;
            case Change::Pop: model.pop(); break;
            case Change::PopToRoot: model.popToRoot(); break;
        }
        model.settle();
    }

    // Frames until no transition runs and the last frame switched nothing.
    void settle() {
        KNScene* last = nullptr;
        int quiet = 0;
        for (int i = 0; i < 60 && quiet < 2; ++i) {
            step();
            KNScene* now = director->runningScene();
            quiet = (now == last && !dynamic_cast<KNTransitionScene*>(now)) ? quiet + 1 : 0;
            last = now;
        }
    }

    void step() { platform::Display::main().stepTo(now += 0.1); }

    // The director afresh, running A alone (with a view again after an end).
    void startWith(TableScene* a) {
        if (!director->runningScene()) {
            director->setView(view);
            director->setProjection(kKNDirectorProjection2D);
            director->runWithScene(a);
            director->startAnimation();
        } else {
            director->popToRootScene();
            director->replaceScene(a);
            step();
        }
    }

    // Runs one case and reports every difference from the model under its
    // name. Returns whether it agreed.
    bool runCase(StartingPoint setup, Change change, const TransitionCase* kind, const Hook& hook) {
        std::ostringstream name;
        name << kSetupNames[int(setup)] << " / " << kChangeNames[int(change)] << " / "
             << (kind ? kind->name : "no transition") << " / " << kRequestNames[int(hook.request)];
        if (hook.request != Request::None) name << " from " << hook.scene << " " << kMessageNames[hook.message];

        // The model.
        Model model;
        bool armed = false, asked = false;
        model.heard = [&](const std::string& s, Message m) {
            if (!armed || asked || s != hook.scene || m != hook.message || hook.request == Request::None) return;
            asked = true;
            switch (hook.request) {
                case Request::Replace: model.replace("E"); break;
                case Request::Push: model.push("E"); break;
                case Request::Pop: model.pop(); break;
                case Request::PopToRoot: model.popToRoot(); break;
                case Request::End: model.end(); break;
                case Request::None: break;
            }
        };
        runModel(model, setup, change, [&] { armed = true; });

        // The director.
        std::map<std::string, TableScene*> scenes;
        for (const char* n : kSceneNames) scenes[n] = TableScene::make(n);
        auto make = [&](KNScene* in) -> KNScene* { return kind->make(0.25, in); };
        gHeard = nullptr;
        startWith(scenes["A"]);
        director->pushScene(scenes["B"]);
        step();
        if (setup == StartingPoint::Plain) {
            director->pushScene(scenes["C"]);
            step();
        } else {
            director->pushScene(make(scenes["C"]));
            if (setup == StartingPoint::AfterTransition) {
                settle();
            } else {
                step();
                step();
            }
        }
        bool realAsked = false;
        gHeard = [&](const std::string& s, Message m) {
            if (realAsked || s != hook.scene || m != hook.message || hook.request == Request::None) return;
            realAsked = true;
            switch (hook.request) {
                case Request::Replace: director->replaceScene(scenes["E"]); break;
                case Request::Push: director->pushScene(scenes["E"]); break;
                case Request::Pop: director->popScene(); break;
                case Request::PopToRoot: director->popToRootScene(); break;
                case Request::End: director->end(); break;
                case Request::None: break;
            }
        };
        try {
            switch (change) {
                case Change::Replace: director->replaceScene(scenes["D"]); break;
                case Change::ReplaceByTransition: director->replaceScene(make(scenes["D"])); break;
                case Change::Push: director->pushScene(scenes["D"]); break;
                case Change::PushByTransition: director->pushScene(make(scenes["D"])); break;
                case Change::Pop: director->popScene(); break;
                case Change::PopToRoot: director->popToRootScene(); break;
            }
            settle();
        } catch (const std::exception& e) {
            ADD_FAILURE() << name.str() << ": threw " << e.what();
        }
        gHeard = nullptr;

        // The comparison.
        std::ostringstream diff;
        if (asked != realAsked) diff << "\n  asked: model " << asked << ", director " << realAsked;
        KNScene* running = director->runningScene();
        const std::string runningName =
            running ? (dynamic_cast<TableScene*>(running) ? static_cast<TableScene*>(running)->name : "a transition")
                    : "";
        if (runningName != model.running)
            diff << "\n  running: model '" << model.running << "', director '" << runningName << "'";
        std::set<std::string> registered;
        for (const auto& handler : director->touchDispatcher()->standardHandlers()) {
            auto* layer = dynamic_cast<KNNode*>(handler->delegate());
            auto* scene = layer ? dynamic_cast<TableScene*>(layer->parent()) : nullptr;
            registered.insert(scene ? scene->name : "?");
        }
        std::set<std::string> modelLive;
        for (const std::string& s : model.live)
            if (!model.transitions.count(s)) modelLive.insert(s);
        if (registered != modelLive) diff << "\n  touch layers registered differ from the scenes the model runs";
        if (director->touchDispatcher()->dispatchEvents() != model.dispatchEvents())
            diff << "\n  touch delivery: model " << model.dispatchEvents() << ", director "
                 << director->touchDispatcher()->dispatchEvents();
        for (const char* n : kSceneNames) {
            TableScene* s = scenes[n];
            const bool modelStacked = std::find(model.stack.begin(), model.stack.end(), n) != model.stack.end();
            if (director->isInSceneStack(s) != modelStacked)
                diff << "\n  " << n << " in the stack: model " << modelStacked << ", director "
                     << director->isInSceneStack(s);
            if (s->isRunning() != (model.live.count(n) > 0))
                diff << "\n  " << n << " runs: model " << model.live.count(n) << ", director " << s->isRunning();
            if (s->isRunning() && s != running) diff << "\n  " << n << " runs outside the tree";
            const std::vector<Message>& expected = model.log[n];
            if (s->log != expected)
                diff << "\n  " << n << ": model " << join(expected) << ", director " << join(s->log);
            const std::string insane = insaneOrder(expected);
            if (!insane.empty()) diff << "\n  " << n << ": the model's messages are not sane: " << insane;
            const bool ran = std::count(expected.begin(), expected.end(), kEnter) > 0;
            if (ran && !modelStacked && !model.live.count(n) && expected.back() != kCleanup)
                diff << "\n  " << n << ": let go of without a cleanup in the model";
            s->recording = false;
        }
        if (!diff.str().empty()) ADD_FAILURE() << name.str() << diff.str();
        return diff.str().empty();
    }

    double now = 100;
    platform::Ref<KNGLView> keptView;
};

// One case for each starting point and first change, so that each has its
// own time allowance and a failure names where it is.
class KNSceneChangeTable : public KNSceneChangeTableTest,
                           public ::testing::WithParamInterface<std::tuple<StartingPoint, Change>> {};

TEST_P(KNSceneChangeTable, ChangesAskedForFromTheMessagesOfAChangeFollowTheModel) {
    const auto [setup, change] = GetParam();
    const Request requests[] = {Request::Replace, Request::Push, Request::Pop, Request::PopToRoot, Request::End};
    int cases = 0, failed = 0;
    const auto hooks = hooksOf(setup, change);
    std::vector<const TransitionCase*> kinds;
    if (usesTransition(setup, change)) {
        // AddressSanitizer's build, many times slower, plays every fourth
        // kind here, a different fourth in each case of the table: every kind
        // still runs there, and each runs whole in the transition tests.
        const std::size_t turn = static_cast<std::size_t>(setup) * 6 + static_cast<std::size_t>(change);
        for (std::size_t k = 0; k < std::size(kTransitions); ++k)
            if (!knot_test::kUnderSanitizer || k % 4 == turn % 4) kinds.push_back(&kTransitions[k]);
    } else {
        kinds.push_back(nullptr);
    }
    for (const TransitionCase* kind : kinds) {
        std::srand(1);
        ++cases;
        if (!runCase(setup, change, kind, Hook{})) ++failed;
        for (const auto& [scene, message] : hooks) {
            for (Request request : requests) {
                ++cases;
                if (!runCase(setup, change, kind, Hook{scene, message, request})) ++failed;
                pool.drain();
                ASSERT_LT(failed, 40) << "stopped after 40 cases that differ";
            }
        }
    }
    EXPECT_EQ(failed, 0) << failed << " of " << cases << " cases differ from the model";
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<StartingPoint, Change>>& info) {
    std::string name =
        std::string(kSetupNames[int(std::get<0>(info.param))]) + " then " + kChangeNames[int(std::get<1>(info.param))];
    std::string out;
    bool upper = true;
    for (char c : name) {
        if (c == ' ') {
            upper = true;
        } else {
            out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStartAndChange, KNSceneChangeTable,
                         ::testing::Combine(::testing::Values(StartingPoint::Plain, StartingPoint::AfterTransition,
                                                              StartingPoint::DuringTransition),
                                            ::testing::Values(Change::Replace, Change::ReplaceByTransition,
                                                              Change::Push, Change::PushByTransition, Change::Pop,
                                                              Change::PopToRoot)),
                         caseName);

}  // namespace

}  // namespace kn_scene_change_table_test_cpp
