/*
 * Exercises node trees against a real scheduler and action manager, without a director. The
 * fixture installs both through the director hooks, and time moves when a test calls tick(). Probe
 * nodes write their callbacks into one shared log, and many tests compare that log, or the draw
 * lines in it, with an expected sequence. Tables of cases cover drawing order, callbacks that
 * change the children during a walk, transforms and colour cascading. The hooks and the matrix
 * stacks are global state, so the fixture sets them up before each test and puts them back or
 * frees them afterwards.
 */
#include "knot2d/KNNode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNCamera.h"
#include "knot2d/KNGrid.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/support/KNArray.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "support/TestSupport.h"

namespace kn_node_test_cpp {

using platform::AffineTransform;
using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

using Log = std::vector<std::string>;

// A node that writes what happens to it into a shared log and counts its
// timer and update calls.
struct Probe : KNNode {
    // The name and log are filled in after init has run, so the probe can write nothing useful
    // before make returns. The node is autoreleased: a test that needs it beyond the pool, or
    // needs exact counts, must hold its own reference.
    static Probe* make(const std::string& name, Log* log) {
        Probe* p = platform::makeAutoreleased<Probe>(&Probe::init);
        p->name = name;
        p->log = log;
        return p;
    }
    void draw() override { write("draw " + name); }
    void onEnter() override {
        // Each lifecycle override writes its line before calling the base method. The base method
        // passes the message on to the children, so a parent's line comes before theirs. It also
        // means a hook acting on this line runs before the base class has handled the message for
        // this node.
        write("enter " + name);
        KNNode::onEnter();
    }
    void onEnterTransitionDidFinish() override {
        write("entered " + name);
        KNNode::onEnterTransitionDidFinish();
    }
    void onExitTransitionDidStart() override {
        write("exiting " + name);
        KNNode::onExitTransitionDidStart();
    }
    void onExit() override {
        write("exit " + name);
        KNNode::onExit();
    }
    void cleanup() override {
        write("cleanup " + name);
        KNNode::cleanup();
    }
    // The step length is ignored: tests count how often the scheduler calls this, and so can tell
    // a paused node from a running one.
    void update(double) override { ++updates; }
    // Target of KN_SEL(Probe::tick). It is counted apart from update() because a timer needs an
    // arming step before it fires, while per-frame updates do not.
    void tick(double elapsed) {
        ++ticks;
        tickTime += elapsed;
    }
    void write(const std::string& line) {
        // A null log turns recording off, but the hook below still runs. The line is stored before
        // the hook is called, so whatever the hook causes is logged after its trigger.
        if (log) log->push_back(line);
        if (onWrite) onWrite(line);
    }

    // Writes straight into the position field, bypassing the dirty flags,
    // to observe when the cached transform is recomputed.
    void pokePosition(const Point& p) { _position = p; }

    std::string name;
    Log* log = nullptr;
    // Runs after each line is logged: lets a test act from inside a callback.
    std::function<void(const std::string&)> onWrite;
    int updates = 0;
    int ticks = 0;
    double tickTime = 0;
};

// An interval action that counts its updates.
struct CountingAction : KNActionInterval {
    static CountingAction* make(double d) {
        return platform::makeAutoreleased<CountingAction>([d](CountingAction& a) { return a.initWithDuration(d); });
    }
    // Replaces the base update, so stepping has no effect beyond the two recorded values. The
    // count goes up once for each step the action manager gives the action, including the first
    // one, where no time has passed yet.
    void update(double t) override {
        ++updates;
        last = t;
    }
    int updates = 0;
    double last = -1;
};

// The fixture is the director's part: one scheduler ticking the action
// manager first, handed to every node made during the test.
KNScheduler* gScheduler = nullptr;
// The hook lambdas in SetUp capture nothing and read these two globals. They must be set while the
// hooks are installed, and they own nothing: the fixture's Ref members keep both objects alive.
KNActionManager* gActionManager = nullptr;

class KNNodeTest : public testing::Test {
protected:
    void SetUp() override {
        // The hooks belong to the KNNode class, not to one node, so the previous set is kept and
        // restored in TearDown. Otherwise later tests would be handed this fixture's objects after
        // they are gone.
        saved = KNNode::directorHooks();
        scheduler = platform::make<KNScheduler>(&KNScheduler::init);
        actionManager = platform::make<KNActionManager>();
        // INT_MIN is the smallest priority there is, which places the manager ahead of node
        // updates at 0 or 5. The last argument registers it unpaused; a paused entry would leave
        // every action standing still.
        scheduler->scheduleUpdateForTarget(actionManager, INT_MIN, false);
        gScheduler = scheduler;
        gActionManager = actionManager;
        KNNodeDirectorHooks hooks;
        hooks.scheduler = [] { return gScheduler; };
        hooks.actionManager = [] { return gActionManager; };
        KNNode::setDirectorHooks(hooks);
        // Matrix stacks outlive a test, so they are dropped here to start from a fresh one.
        // Model-view is then selected because the transform and camera tests load and read that
        // stack.
        mxGLFreeStacks();
        mxGLMatrixMode(MX_GL_MODELVIEW);
    }
    void TearDown() override {
        // Entries retain their nodes and nodes retain the scheduler.
        scheduler->unscheduleAll();
        actionManager->removeAllActions();
        // The old hooks go back before the globals are cleared, so no installed hook can return a
        // pointer that has just been nulled.
        KNNode::setDirectorHooks(saved);
        gScheduler = nullptr;
        gActionManager = nullptr;
        mxGLFreeStacks();
    }
    // One step of 0.1 by default. The expected counts and elapsed times below are worked out from
    // this length, so changing it changes them.
    void tick(double dt = 0.1) { scheduler->update(dt); }

    // A running root, as the director makes its scene.
    Probe* runningRoot(const std::string& name = "root") {
        Probe* root = Probe::make(name, &log);
        // Sends the two messages in the order addChild gives them to a child of a running parent.
        // The log is cleared afterwards, so a test's expected log starts with its own first
        // action.
        root->onEnter();
        root->onEnterTransitionDidFinish();
        log.clear();
        return root;
    }

    KNNodeDirectorHooks saved;
    Ref<KNScheduler> scheduler;
    Ref<KNActionManager> actionManager;
    Log log;
};

// Keeps the lines that begin with "draw " and strips those five characters, so "draw P" gives "P"
// while "enter P" is skipped. rfind with position 0 tests the prefix alone and does not search the
// rest of the line.
std::vector<std::string> drawsOf(const Log& log) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.rfind("draw ", 0) == 0) out.push_back(line.substr(5));
    return out;
}

// --- Defaults ----------------------------------------------------------------

TEST_F(KNNodeTest, NewNodeHasTheDefaultsAndTheDirectorsSchedulerAndActionManager) {
    KNNode* n = KNNode::node();
    EXPECT_EQ(n->rotationX(), 0.0f);
    EXPECT_EQ(n->rotationY(), 0.0f);
    EXPECT_EQ(n->scaleX(), 1.0f);
    EXPECT_EQ(n->scaleY(), 1.0f);
    EXPECT_EQ(n->vertexZ(), 0.0f);
    EXPECT_EQ(n->position(), (Point{0, 0}));
    EXPECT_EQ(n->anchorPoint(), (Point{0, 0}));
    EXPECT_EQ(n->contentSize(), (Size{0, 0}));
    EXPECT_EQ(n->zOrder(), 0);
    EXPECT_EQ(n->tag(), kKNNodeTagInvalid);
    // A new node has no children array at all, rather than an empty one. Code that walks
    // children() must therefore handle null before the first addChild.
    EXPECT_EQ(n->children(), nullptr);
    EXPECT_EQ(n->parent(), nullptr);
    EXPECT_EQ(n->grid(), nullptr);
    EXPECT_EQ(n->shaderProgram(), nullptr);
    EXPECT_EQ(n->userObject(), nullptr);
    EXPECT_EQ(n->orderOfArrival(), 0u);
    EXPECT_TRUE(n->visible());
    EXPECT_FALSE(n->isRunning());
    EXPECT_FALSE(n->ignoreAnchorPointForPosition());
    EXPECT_EQ(n->scheduler(), scheduler.get());
    EXPECT_EQ(n->actionManager(), actionManager.get());
    EXPECT_TRUE(n->nodeToParentTransform().isIdentity());
}

TEST_F(KNNodeTest, DescriptionNamesClassAddressAndTag) {
    KNNode* n = KNNode::node();
    n->setTag(42);
    char expected[96];
    // The address differs from run to run, so the expected text is formatted from the same pointer
    // with %p instead of being written out.
    std::snprintf(expected, sizeof expected, "<KNNode = %p | Tag = 42>", static_cast<void*>(n));
    EXPECT_EQ(n->description(), expected);
}

// --- Children order ------------------------------------------------------------

struct OrderCase {
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique there and made of letters, digits or underscores.
    const char* name;
    // Steps: "+K0" adds K with z 0, "+L-1" adds L with z -1, "zK0" calls
    // setZOrder(0) on K, "v" visits (and clears the log).
    std::vector<std::string> steps;
    std::vector<std::string> expected;  // draws of the final visit; P is the parent
};

class KNNodeOrderTest : public KNNodeTest, public testing::WithParamInterface<OrderCase> {};

// Runs the steps as a small script and compares the draws of the visit after the last step.
// Children with a negative z are drawn before the parent and the others after it. Equal z values
// fall back to the order of arrival.
TEST_P(KNNodeOrderTest, ChildrenDrawInZOrderThenArrival) {
    const OrderCase& c = GetParam();
    Probe* parent = Probe::make("P", &log);
    std::map<std::string, Probe*> nodes;
    for (const std::string& step : c.steps) {
        if (step == "v") {
            parent->visit();
            // An intermediate visit settles the order and resets the arrival numbers of the
            // visited children. Its draws are thrown away, so the comparison sees the final visit
            // alone.
            log.clear();
        } else if (step[0] == '+') {
            // A node name is exactly one character and everything after it is the z value: "+L-1"
            // gives "L" and -1. A longer name would end up in the number and make stoll throw.
            const std::string name = step.substr(1, 1);
            nodes[name] = Probe::make(name, &log);
            parent->addChild(nodes[name], std::stoll(step.substr(2)));
        } else if (step[0] == 'z') {
            // Setting the z a node already has is not a no-op: it counts as a new arrival and
            // moves the node behind its equals. Several rows of the table depend on this.
            nodes.at(step.substr(1, 1))->setZOrder(std::stoll(step.substr(2)));
        }
    }
    parent->visit();
    EXPECT_EQ(drawsOf(log), c.expected);
}

// MixedZ: L has z -1 and comes before P, K and M share 0 and keep the order they were added in, N
// has 1 and is last. In VisitedSiblingsKeepTheirPlace, setting B to 5 again leaves A, B. The
// second visit resets the arrivals without disturbing that order, and then A gets a newer arrival
// than B, which gives B, A.
INSTANTIATE_TEST_SUITE_P(
    Table, KNNodeOrderTest,
    testing::Values(
        OrderCase{"MixedZ", {"+K0", "+L-1", "+M0", "+N1"}, {"L", "P", "K", "M", "N"}},
        OrderCase{"EqualZKeepsArrival", {"+A0", "+B0", "+C0"}, {"P", "A", "B", "C"}},
        OrderCase{"NegativesSortedBeforeParent", {"+A-1", "+B-3", "+C-2"}, {"B", "C", "A", "P"}},
        OrderCase{"DescendingZ", {"+A3", "+B2", "+C1"}, {"P", "C", "B", "A"}},
        OrderCase{"ReorderSameZAfterVisitGoesBehind", {"+A0", "+B0", "+C0", "v", "zA0"}, {"P", "B", "C", "A"}},
        OrderCase{"ReorderSameZBeforeVisitGoesBehind", {"+A0", "+B0", "zA0"}, {"P", "B", "A"}},
        OrderCase{"ReorderToNegative", {"+A0", "+B0", "v", "zB-1"}, {"B", "P", "A"}},
        OrderCase{"AddedAfterVisitGoesBehindEqualZ", {"+A0", "+B1", "v", "+C0"}, {"P", "A", "C", "B"}},
        OrderCase{"VisitedSiblingsKeepTheirPlace", {"+A5", "+B5", "v", "zB5", "v", "zA5"}, {"P", "B", "A"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(KNNodeTest, VisitResetsOwnArrivalAndKeepsTheMatrixStackBalanced) {
    Probe* parent = Probe::make("P", &log);
    Probe* child = Probe::make("C", &log);
    parent->addChild(child, 0);
    // addChild hands out a non-zero arrival number, while 0 marks a node that has been visited
    // since. The check at the end of this test needs this starting value to mean anything.
    EXPECT_GT(child->orderOfArrival(), 0u);
    mxMat4 before, after;
    mxGLReadMatrix(MX_GL_MODELVIEW, &before);
    parent->setPosition({3, 4});
    child->setPosition({5, 6});
    parent->visit();
    mxGLReadMatrix(MX_GL_MODELVIEW, &after);
    // Compares raw bytes, so the visit has to restore the saved matrix itself. Undoing the
    // translations by arithmetic could leave rounding differences, and these would add up from
    // frame to frame.
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
    EXPECT_EQ(child->orderOfArrival(), 0u);
}

TEST_F(KNNodeTest, InvisibleNodeSkipsItsWholeSubtree) {
    Probe* root = Probe::make("R", &log);
    Probe* hidden = Probe::make("H", &log);
    Probe* grandchild = Probe::make("G", &log);
    root->addChild(hidden);
    hidden->addChild(grandchild);
    // The flag is set on the middle node alone. The grandchild is still visible by its own flag,
    // so its missing draw shows that the visit stops at the hidden node and does not test each
    // node separately.
    hidden->setVisible(false);
    root->visit();
    EXPECT_EQ(drawsOf(log), (std::vector<std::string>{"R"}));
}

// --- Tags and tree edits -----------------------------------------------------

TEST_F(KNNodeTest, TagsFindTheFirstMatchAndRemoveByTag) {
    KNNode* parent = KNNode::node();
    EXPECT_EQ(parent->getChildByTag(7), nullptr);  // no children array yet
    KNNode* a = KNNode::node();
    KNNode* b = KNNode::node();
    KNNode* c = KNNode::node();
    parent->addChild(a, 0, 7);
    // Tags need not be unique among siblings. With a and b both tagged 7, lookup goes by position
    // in the array and finds a.
    parent->addChild(b, 0, 7);
    c->setTag(9);
    parent->addChild(c, 2);  // keeps its own tag
    EXPECT_EQ(parent->getChildByTag(7), a);
    EXPECT_EQ(parent->getChildByTag(9), c);
    EXPECT_EQ(c->zOrder(), 2);
    EXPECT_EQ(parent->getChildByTag(8), nullptr);
    parent->removeChildByTag(7);
    // Removal by tag takes out one match per call, so b is still there and is now the first with
    // tag 7. To clear all nodes with a tag, a caller has to repeat the call.
    EXPECT_EQ(parent->getChildByTag(7), b);
    EXPECT_EQ(a->parent(), nullptr);
    parent->removeChildByTag(8);  // nothing has it
    // Three were added and one was removed. The call with the unknown tag 8 neither asserts nor
    // removes anything, unlike the call with the invalid tag in the next test.
    EXPECT_EQ(parent->children()->count(), 2u);
}

TEST_F(KNNodeTest, PreconditionsAssertWithTheirMessages) {
    using knot_test::assertionReason;
    KNNode* parent = KNNode::node();
    KNNode* child = KNNode::node();
    parent->addChild(child);
    // Each call breaks one precondition and must stop with exactly the given text. The NaN
    // interval is a case of its own: NaN compares false with everything, so a check for "less than
    // zero" would let it through, and the code has to insist on "zero or more". The child in the
    // fourth row already has a parent, which is enough to refuse it even for a different one.
    const struct {
        std::function<void()> call;
        const char* reason;
    } cases[] = {
        {[&] { parent->addChild(nullptr); }, "Argument must be non-nil"},
        {[&] { parent->addChild(nullptr, 1); }, "Argument must be non-nil"},
        {[&] { parent->addChild(nullptr, 1, 2); }, "Argument must be non-nil"},
        {[&] { KNNode::node()->addChild(child); }, "child already added. It can't be added again"},
        {[&] { parent->getChildByTag(kKNNodeTagInvalid); }, "Invalid tag"},
        {[&] { parent->removeChildByTag(kKNNodeTagInvalid); }, "Invalid tag"},
        {[&] { parent->reorderChild(nullptr, 1); }, "Child must be non-nil"},
        {[&] { parent->runAction(nullptr); }, "Argument must be non-nil"},
        {[&] { parent->stopActionByTag(kKNActionTagInvalid); }, "Invalid tag"},
        {[&] { parent->getActionByTag(kKNActionTagInvalid); }, "Invalid tag"},
        {[&] { parent->schedule(platform::Selector()); }, "Argument must be non-nil"},
        {[&] { parent->schedule(KN_SEL(Probe::tick), -1.0); }, "Arguemnt must be positive"},
        {[&] { parent->schedule(KN_SEL(Probe::tick), std::nan("")); }, "Arguemnt must be positive"},
    };
    for (const auto& c : cases) EXPECT_EQ(assertionReason(c.call), c.reason);

    child->setRotationX(10);
    child->setRotationY(20);
    // The single getter has one value to return for two axes, so it asserts when they differ.
    // Callers that set the axes separately must read them separately as well.
    EXPECT_EQ(assertionReason([&] { (void)child->rotation(); }),
              "KNNode#rotation. RotationX != RotationY. Don't know which one to return");
    child->setScaleX(1);
    child->setScaleY(2);
    EXPECT_EQ(assertionReason([&] { (void)child->scale(); }),
              "KNNode#scale. ScaleX != ScaleY. Don't know which one to return");
    // The combined setters write both axes, which makes the combined getters usable again after
    // the mismatch above.
    child->setRotation(5);
    child->setScale(3);
    EXPECT_EQ(child->rotation(), 5.0f);
    EXPECT_EQ(child->scale(), 3.0f);
}

TEST_F(KNNodeTest, RemovingWhatIsNotAChildDoesNothing) {
    KNNode* parent = KNNode::node();
    // Null is accepted here, whereas addChild asserts on it. Removal is lenient so that callers
    // need not check first.
    parent->removeChild(nullptr);
    parent->removeChild(KNNode::node());  // no children array yet
    KNNode* child = KNNode::node();
    KNNode* stranger = KNNode::node();
    KNNode* elsewhere = KNNode::node();
    parent->addChild(child);
    // This child has a parent, just not the one it is removed from below. A removal that merely
    // tested for "has a parent" would cut the wrong link, which the check on its parent afterwards
    // would show.
    KNNode::node()->addChild(elsewhere);
    parent->removeChild(stranger);
    parent->removeChild(elsewhere);
    EXPECT_EQ(parent->children()->count(), 1u);
    EXPECT_NE(elsewhere->parent(), nullptr);
    stranger->removeFromParent();  // no parent: nothing
}

TEST_F(KNNodeTest, ChildrenAreRetainedByTheArrayAndUnlinkedWhenTheParentGoes) {
    // platform::make leaves one count, held by the Ref, and no pool holds another, so the counts
    // can be checked exactly: 1 alone and 2 once the children array holds the child too.
    Ref<KNNode> child = platform::make<KNNode>(&KNNode::init);
    {
        Ref<KNNode> parent = platform::make<KNNode>(&KNNode::init);
        parent->addChild(child);
        EXPECT_EQ(child->retainCount(), 2u);
        EXPECT_EQ(child->parent(), parent.get());
    }
    // The child does not keep its parent alive, so the dying parent has to clear this pointer.
    // Left as it was, it would point to freed memory.
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_EQ(child->retainCount(), 1u);
}

// --- Running state -------------------------------------------------------------

TEST_F(KNNodeTest, EnterAndExitReachTheSubtreeInOrder) {
    Probe* root = runningRoot("R");
    Probe* a = Probe::make("A", &log);
    Probe* b = Probe::make("B", &log);
    a->addChild(b);
    root->addChild(a);
    // Two full passes: the whole subtree enters before any node hears that the transition has
    // finished. An onEnterTransitionDidFinish may therefore rely on the nodes below it being
    // entered already.
    EXPECT_EQ(log, (Log{"enter A", "enter B", "entered A", "entered B"}));
    EXPECT_TRUE(a->isRunning());
    EXPECT_TRUE(b->isRunning());
    log.clear();
    // Passing false leaves out the clean-up, so no "cleanup" lines appear and registered work
    // would stay for a later re-adding. The exit messages are sent all the same, because the
    // parent is running.
    a->removeFromParentAndCleanup(false);
    EXPECT_EQ(log, (Log{"exiting A", "exiting B", "exit A", "exit B"}));
    EXPECT_FALSE(a->isRunning());
    EXPECT_FALSE(b->isRunning());
    EXPECT_EQ(a->parent(), nullptr);

    // Adding to a parent that does not run sends nothing.
    log.clear();
    // Q was never entered. A child's running state follows its parent's, so adding a to it neither
    // sends messages nor sets the flag.
    Probe::make("Q", &log)->addChild(a);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(a->isRunning());
}

TEST_F(KNNodeTest, RemoveAllChildrenExitsAndCleansEveryChild) {
    Probe* root = runningRoot("R");
    Probe* a = Probe::make("A", &log);
    Probe* b = Probe::make("B", &log);
    root->addChild(a);
    root->addChild(b);
    Ref<Probe> keepA(a), keepB(b);
    log.clear();
    root->removeAllChildren();
    // Each child goes through its complete removal before the next one starts. This differs from
    // the exit of a subtree above, where each message is a pass of its own.
    EXPECT_EQ(log, (Log{"exiting A", "exit A", "cleanup A", "exiting B", "exit B", "cleanup B"}));
    EXPECT_EQ(root->children()->count(), 0u);
    EXPECT_EQ(a->parent(), nullptr);
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(a->retainCount(), 2u);  // the test's pool and `keepA`

    log.clear();
    root->addChild(a);
    // Without clean-up the log ends at "exit A". The enter lines come from adding A back to a root
    // that is still running.
    root->removeAllChildrenWithCleanup(false);
    EXPECT_EQ(log, (Log{"enter A", "entered A", "exiting A", "exit A"}));
}

// --- Walks whose callees change the children ----------------------------------

struct WalkCase {
    const char* name;
    // The walk over P's children: "enter", "entered" (transition finished),
    // "exiting" (transition started), "exit", "cleanup", "removeAll" (with
    // clean-up) or "visit". P runs before the walk except for enter and visit.
    std::string walk;
    // The line of B's log on which B changes P's children, once.
    std::string trigger;
    // "-A" removes A with clean-up, "-B" B removes itself, "-C", "+X" adds a
    // new child X, "-A+A" removes A and adds it back.
    std::string change;
    // Compared line by line with what all the nodes wrote, so a child that is skipped and a child
    // that is reached twice both make the case fail.
    Log expected;  // the whole log of the walk
};

// GoogleTest calls this to print the parameter of a failing case. Without it the struct would be
// shown as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class KNNodeWalkTest : public KNNodeTest, public testing::WithParamInterface<WalkCase> {
protected:
    // A child whose only count is P's children array, so that a removal
    // frees it at once unless someone holds it.
    Probe* child(KNNode* parent, const std::string& name) {
        // new gives the first count, addChild adds the array's and release drops the first, which
        // leaves the array's alone. The returned pointer is borrowed: once the child is removed it
        // may dangle, so a caller that goes on using it must take a Ref first.
        auto* p = new Probe();
        p->init();
        p->name = name;
        p->log = &log;
        parent->addChild(p);
        p->release();
        return p;
    }
};

// Builds P with children A to D, lets B change the children from inside one of its callbacks, and
// compares the full log. The walk under test has to cope with an array that shrinks or grows while
// it is being read.
TEST_P(KNNodeWalkTest, EveryChildStillThereWhenItsTurnComesIsReachedOnce) {
    const WalkCase& c = GetParam();
    Probe* p = Probe::make("P", &log);
    Probe* a = child(p, "A");
    Probe* b = child(p, "B");
    Probe* cc = child(p, "C");
    child(p, "D");
    // Enter and visit start from a parent that has not entered. For the other walks P runs
    // already, which decides whether a removal during the walk also sends exit messages.
    if (c.walk != "enter" && c.walk != "visit") {
        p->onEnter();
        p->onEnterTransitionDidFinish();
    }
    bool fired = false;
    // Installed after P has entered, so lines written during that preparation cannot trigger the
    // change. The hook captures the locals by reference and must not run after this test body has
    // ended.
    b->onWrite = [&](const std::string& line) {
        if (fired || line != c.trigger) return;
        // Set before the change is made, because the change can make B write the same line again.
        // With "-B" on "cleanup B", the removal sends B a second "cleanup B", which would
        // otherwise start the removal anew from inside itself.
        fired = true;
        if (c.change == "-A") p->removeChild(a, true);
        if (c.change == "-B") b->removeFromParentAndCleanup(true);
        if (c.change == "-C") p->removeChild(cc, true);
        if (c.change == "+X") child(p, "X");
        if (c.change == "-A+A") {
            // The array holds A's sole count, so removing A would free it before it could be added
            // back. This reference bridges the gap until addChild takes a new count.
            Ref<Probe> keep(a);
            p->removeChild(a, true);
            p->addChild(a);
        }
    };
    log.clear();
    if (c.walk == "enter") p->onEnter();
    if (c.walk == "entered") p->onEnterTransitionDidFinish();
    if (c.walk == "exiting") p->onExitTransitionDidStart();
    if (c.walk == "exit") p->onExit();
    if (c.walk == "cleanup") p->cleanup();
    if (c.walk == "removeAll") p->removeAllChildrenWithCleanup(true);
    if (c.walk == "visit") p->visit();
    // A misspelt trigger would never match and the walk would run undisturbed. This check catches
    // such a row even if its expected log happened to fit.
    EXPECT_TRUE(fired);
    EXPECT_EQ(log, c.expected);
    // What stays is consistent: every child in the array names P.
    for (platform::Object* o : *p->children()) EXPECT_EQ(static_cast<KNNode*>(o)->parent(), p);
    if (c.walk == "removeAll") {
        // Must hold even in the case where X is added during the removal: the call goes on until
        // the array is empty, not just until the children it started with are gone.
        EXPECT_EQ(p->children()->count(), 0u);
    }
}

// What a running parent's removal with clean-up sends a child.
Log removed(const std::string& n) { return {"exiting " + n, "exit " + n, "cleanup " + n}; }

// Takes the left side by value and appends to that copy, so rows can chain pieces such as
// removed("A") + Log{"exiting B"} in the order they should appear.
Log operator+(Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a removal sends depends on whether P counts as running at that moment. While P is entering
// it does not yet, and while it is exiting it no longer does, so a removed child gets "cleanup"
// alone. In the entered, exiting and cleanup walks P still runs and the child gets all three
// lines. X follows the same rule: added during enter, it hears nothing from addChild and is
// reached by the walk itself. When A is put back during exit, it must not get a second "exit A".
INSTANTIATE_TEST_SUITE_P(
    Table, KNNodeWalkTest,
    testing::Values(
        WalkCase{"EnterRemovesEarlier",
                 "enter",
                 "enter B",
                 "-A",
                 {"enter P", "enter A", "enter B", "cleanup A", "enter C", "enter D"}},
        WalkCase{
            "EnterRemovesLater", "enter", "enter B", "-C", {"enter P", "enter A", "enter B", "cleanup C", "enter D"}},
        WalkCase{"EnterRemovesItself",
                 "enter",
                 "enter B",
                 "-B",
                 {"enter P", "enter A", "enter B", "cleanup B", "enter C", "enter D"}},
        WalkCase{"EnterAddsChild",
                 "enter",
                 "enter B",
                 "+X",
                 {"enter P", "enter A", "enter B", "enter C", "enter D", "enter X"}},
        WalkCase{"EnteredRemovesEarlier", "entered", "entered B", "-A",
                 Log{"entered P", "entered A", "entered B"} + removed("A") + Log{"entered C", "entered D"}},
        // Added to a running parent, X has had both messages from addChild.
        WalkCase{"EnteredAddsChild",
                 "entered",
                 "entered B",
                 "+X",
                 {"entered P", "entered A", "entered B", "enter X", "entered X", "entered C", "entered D"}},
        WalkCase{"ExitingRemovesEarlier", "exiting", "exiting B", "-A",
                 Log{"exiting P", "exiting A", "exiting B"} + removed("A") + Log{"exiting C", "exiting D"}},
        WalkCase{"ExitRemovesEarlier",
                 "exit",
                 "exit B",
                 "-A",
                 {"exit P", "exit A", "exit B", "cleanup A", "exit C", "exit D"}},
        WalkCase{"ExitRemovesItself",
                 "exit",
                 "exit B",
                 "-B",
                 {"exit P", "exit A", "exit B", "cleanup B", "exit C", "exit D"}},
        WalkCase{"ExitRemovesEarlierAndAddsItBack",
                 "exit",
                 "exit B",
                 "-A+A",
                 {"exit P", "exit A", "exit B", "cleanup A", "exit C", "exit D"}},
        WalkCase{"CleanupRemovesEarlier", "cleanup", "cleanup B", "-A",
                 Log{"cleanup P", "cleanup A", "cleanup B"} + removed("A") + Log{"cleanup C", "cleanup D"}},
        WalkCase{"CleanupRemovesItself", "cleanup", "cleanup B", "-B",
                 Log{"cleanup P", "cleanup A", "cleanup B"} + removed("B") + Log{"cleanup C", "cleanup D"}},
        // A has left already: removing it again does nothing.
        WalkCase{"RemoveAllRemovesEarlier", "removeAll", "cleanup B", "-A",
                 removed("A") + removed("B") + removed("C") + removed("D")},
        WalkCase{"RemoveAllRemovesLater", "removeAll", "exit B", "-C",
                 removed("A") + Log{"exiting B", "exit B"} + removed("C") + Log{"cleanup B"} + removed("D")},
        // B's removal is under way: asking for it again changes nothing.
        WalkCase{"RemoveAllRemovesItself", "removeAll", "exit B", "-B",
                 removed("A") + removed("B") + removed("C") + removed("D")},
        WalkCase{"RemoveAllAddsChild", "removeAll", "exit B", "+X",
                 removed("A") + Log{"exiting B", "exit B", "enter X", "entered X", "cleanup B"} + removed("C") +
                     removed("D") + removed("X")},
        WalkCase{"VisitRemovesEarlier",
                 "visit",
                 "draw B",
                 "-A",
                 {"draw P", "draw A", "draw B", "cleanup A", "draw C", "draw D"}},
        WalkCase{"VisitRemovesItself",
                 "visit",
                 "draw B",
                 "-B",
                 {"draw P", "draw A", "draw B", "cleanup B", "draw C", "draw D"}},
        WalkCase{
            "VisitAddsChild", "visit", "draw B", "+X", {"draw P", "draw A", "draw B", "draw C", "draw D", "draw X"}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// A running action that never ends.
KNAction* endless() { return KNRepeatForever::actionWithAction(CountingAction::make(1)); }

// B's callback removes its earlier sibling A while P walks its children. The
// walk must still reach C: otherwise C is left running, or linked to a parent
// that no longer holds it, and touching C after P is gone reads freed memory.
TEST_F(KNNodeTest, AChildRemovingAnEarlierSiblingDoesNotHideTheNextOne) {
    for (const std::string walk : {"removeAll", "exit", "cleanup", "enter"}) {
        SCOPED_TRACE(walk);
        Ref<Probe> p = platform::make<Probe>();
        p->init();
        std::vector<Probe*> kids;
        for (const char* name : {"A", "B", "C", "D"}) {
            auto* k = new Probe();
            k->init();
            k->name = name;
            p->addChild(k);
            // Started before the parent runs, so the action waits in a paused state until the
            // child enters. Because it never ends by itself, a count of 0 later on can come from
            // nothing but an explicit stop.
            k->runAction(endless());
            k->release();
            kids.push_back(k);
        }
        Probe* a = kids[0];
        // Holds C beyond the life of P, so the link and the running state can still be inspected
        // after the parent is gone.
        Ref<Probe> c(kids[2]);
        // fired lives inside the lambda, which is why the lambda has to be mutable. It limits the
        // removal of A to one time, since B writes several lines in one round.
        kids[1]->onWrite = [&, fired = false](const std::string&) mutable {
            if (!fired) p->removeChild(a, true);
            fired = true;
        };
        kids[1]->log = &log;  // B writes, so its hook runs on each of its callbacks
        if (walk != "enter") p->onEnter();
        if (walk == "removeAll") p->removeAllChildrenWithCleanup(true);
        if (walk == "exit") p->onExit();
        if (walk == "cleanup") p->cleanup();
        if (walk == "enter") p->onEnter();
        tick();

        if (walk == "removeAll") {
            EXPECT_EQ(c->parent(), nullptr);
            EXPECT_FALSE(c->isRunning());
            EXPECT_EQ(c->numberOfRunningActions(), 0u);
        } else {
            EXPECT_EQ(c->parent(), p.get());
            // Exit is the one walk here that clears the running flag. Clean-up stops the actions
            // but leaves C a running child, and exit merely pauses them, so the endless action is
            // still counted after exit and after enter.
            EXPECT_EQ(c->isRunning(), walk != "exit");
            EXPECT_EQ(c->numberOfRunningActions(), walk == "cleanup" ? 0u : 1u);
        }
        p = nullptr;  // P goes; C must not point at it
        EXPECT_EQ(c->parent(), nullptr);
        c->removeFromParentAndCleanup(true);
        // C has no parent by now, so the removal just above does nothing, clean-up included. After
        // the enter and exit walks its endless action is still registered and has to be stopped by
        // hand before the next round.
        c->stopAllActions();
        log.clear();
    }
}

TEST_F(KNNodeTest, WorkRegisteredBeforeEnterIsPausedUntilEnterAndPausedAgainOnExit) {
    Probe* root = runningRoot();
    Probe* n = Probe::make("N", &log);
    auto* action = CountingAction::make(10);
    // All three kinds of work are accepted by a node that is not running. They are registered as
    // paused, so the two steps that follow reach none of them.
    n->runAction(action);
    n->schedule(KN_SEL(Probe::tick));
    n->scheduleUpdate();
    tick();
    tick();
    EXPECT_EQ(action->updates, 0);
    EXPECT_EQ(n->ticks, 0);
    EXPECT_EQ(n->updates, 0);
    // Paused actions are included in this number despite its name, so it tells whether work is
    // registered and not whether it advances.
    EXPECT_EQ(n->numberOfRunningActions(), 1u);

    root->addChild(n);
    tick();  // arms the timer, starts the action
    tick();
    // The action is updated on both steps. The timer uses up the first one for arming and fires on
    // the second, while the per-frame update needs no arming. That gives 2, 1 and 2.
    EXPECT_EQ(action->updates, 2);
    EXPECT_EQ(n->ticks, 1);
    EXPECT_EQ(n->updates, 2);

    n->removeFromParentAndCleanup(false);
    tick();
    tick();
    EXPECT_EQ(action->updates, 2);
    EXPECT_EQ(n->ticks, 1);
    EXPECT_EQ(n->updates, 2);
    // The entry is still present and paused, not deleted. That is the difference from a removal
    // with clean-up, and the reason re-adding needs no new scheduling.
    EXPECT_TRUE(scheduler->isTargetPaused(n));
    EXPECT_EQ(n->numberOfRunningActions(), 1u);

    // Re-added: resumes where it was.
    root->addChild(n);
    tick();
    EXPECT_EQ(action->updates, 3);
    // The first step starts the action at 0 and the next two add 0.1 each. The two steps taken
    // while the node was out of the tree add nothing. The timer fires at once as well, because it
    // was armed before the pause.
    EXPECT_NEAR(action->elapsed(), 0.2, 1e-12);
    EXPECT_EQ(n->ticks, 2);
    EXPECT_EQ(n->updates, 3);
}

TEST_F(KNNodeTest, CleanupStopsActionsTimersAndUpdatesInTheWholeSubtree) {
    Probe* root = runningRoot();
    Probe* a = Probe::make("A", &log);
    Probe* b = Probe::make("B", &log);
    Probe* c = Probe::make("C", &log);
    root->addChild(a);
    a->addChild(b);
    b->addChild(c);
    // Taken before any work is registered. Returning to these numbers at the end proves that
    // neither the scheduler nor the action manager still holds a node.
    const std::vector<std::uint32_t> countsInTree{a->retainCount(), b->retainCount(), c->retainCount()};
    std::vector<CountingAction*> actions;
    for (Probe* p : {a, b, c}) {
        actions.push_back(static_cast<CountingAction*>(p->runAction(CountingAction::make(10))));
        p->schedule(KN_SEL(Probe::tick));
        p->scheduleUpdate();
    }
    // One step updates the actions and the per-frame updates once, and it arms the timers without
    // firing them. This is why ticks must still be 0 at the end while updates stays at 1.
    tick();
    Ref<Probe> keep(a);
    // Called on a alone: the clean-up has to travel down to b and c, which keep their parents
    // throughout.
    a->removeFromParent();
    for (Probe* p : {a, b, c}) {
        EXPECT_EQ(p->numberOfRunningActions(), 0u) << p->name;
        EXPECT_EQ(p->updates, 1) << p->name;
    }
    tick();
    tick();
    for (Probe* p : {a, b, c}) {
        EXPECT_EQ(p->ticks, 0) << p->name;
        EXPECT_EQ(p->updates, 1) << p->name;
    }
    for (CountingAction* action : actions) EXPECT_EQ(action->updates, 1);
    // The scheduler and the action manager let go of the nodes (`keep` now
    // holds the count that root's children array held).
    EXPECT_EQ(a->retainCount(), countsInTree[0]);
    EXPECT_EQ(b->retainCount(), countsInTree[1]);
    EXPECT_EQ(c->retainCount(), countsInTree[2]);
}

TEST_F(KNNodeTest, ScheduleVariantsFireAsRequested) {
    Probe* n = runningRoot("N");
    n->scheduleOnce(KN_SEL(Probe::tick), 0.25);
    // Ten steps cover 1.0, four times the delay of 0.25, so a timer that wrongly repeated would be
    // seen.
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(n->ticks, 1);

    n->ticks = 0;
    n->schedule(KN_SEL(Probe::tick), 0.3, 2, 0);  // repeat 2: three firings
    // Three firings at 0.3 need about 0.9, and twenty steps cover 2.0. The surplus shows that the
    // timer stops by itself after the last repeat.
    for (int i = 0; i < 20; ++i) tick();
    EXPECT_EQ(n->ticks, 3);

    n->ticks = 0;
    // An interval of 0 means every step once the timer is armed, so three steps give two firings.
    n->schedule(KN_SEL(Probe::tick), 0.0);
    tick();  // arming step
    tick();
    tick();
    EXPECT_EQ(n->ticks, 2);
    n->unschedule(KN_SEL(Probe::tick));
    // An empty selector is ignored here, whereas schedule asserts on it.
    n->unschedule(platform::Selector());  // nothing
    tick();
    EXPECT_EQ(n->ticks, 2);

    n->scheduleUpdateWithPriority(5);
    tick();
    // A single step is enough, as per-frame updates have no arming step.
    EXPECT_EQ(n->updates, 1);
    n->unscheduleUpdate();
    tick();
    EXPECT_EQ(n->updates, 1);
}

TEST_F(KNNodeTest, ActionsByTagAndStop) {
    KNNode* n = runningRoot("N");
    auto* first = CountingAction::make(1);
    auto* second = CountingAction::make(1);
    // Both actions share a tag on purpose. Lookup and stopping by tag each act on the one that was
    // added first, so stopping once uncovers the second.
    first->setTag(3);
    second->setTag(3);
    EXPECT_EQ(n->runAction(first), first);
    n->runAction(second);
    EXPECT_EQ(n->getActionByTag(3), first);
    EXPECT_EQ(n->getActionByTag(4), nullptr);
    n->stopActionByTag(3);
    EXPECT_EQ(n->getActionByTag(3), second);
    n->stopAction(second);
    EXPECT_EQ(n->numberOfRunningActions(), 0u);
    n->runAction(CountingAction::make(1));
    n->runAction(CountingAction::make(1));
    n->stopAllActions();
    EXPECT_EQ(n->numberOfRunningActions(), 0u);
}

TEST_F(KNNodeTest, ChangingSchedulerOrActionManagerDropsWorkFromTheOldOne) {
    Probe* n = runningRoot("N");
    n->schedule(KN_SEL(Probe::tick));
    n->runAction(CountingAction::make(1));
    Ref<KNScheduler> other = platform::make<KNScheduler>(&KNScheduler::init);
    Ref<KNActionManager> otherManager = platform::make<KNActionManager>();
    // Swapping the scheduler drops the node's timers from the old one and does not carry them
    // over. A caller that wants them to go on must schedule them again, as happens further down.
    n->setScheduler(other);
    n->setActionManager(otherManager);
    EXPECT_EQ(actionManager->numberOfRunningActionsInTarget(n), 0u);
    // Steps the fixture's scheduler, which is now the old one. Two steps would be enough to arm
    // and fire a timer left behind there.
    tick();
    tick();
    EXPECT_EQ(n->ticks, 0);
    EXPECT_EQ(n->scheduler(), other.get());
    n->schedule(KN_SEL(Probe::tick));
    other->update(0.1);
    other->update(0.1);
    EXPECT_EQ(n->ticks, 1);
    // TearDown clears the fixture's scheduler, not this second one. Its entry retains n while n
    // retains the scheduler, so the two would keep each other alive if the entry stayed.
    n->unscheduleAllSelectors();
}

TEST_F(KNNodeTest, WithoutADirectorSchedulingAndActionsDoNothing) {
    // Empty hooks stand for a program without a director. They are set before the node is made,
    // and TearDown restores the saved hooks whatever a test installs.
    KNNode::setDirectorHooks(KNNodeDirectorHooks{});
    Probe* n = Probe::make("N", &log);
    EXPECT_EQ(n->scheduler(), nullptr);
    EXPECT_EQ(n->actionManager(), nullptr);
    auto* action = CountingAction::make(1);
    // The action comes back even though nothing will run it, so code that chains on the return
    // value works with and without a manager.
    EXPECT_EQ(n->runAction(action), action);
    n->schedule(KN_SEL(Probe::tick));
    n->scheduleUpdate();
    n->onEnter();
    n->onExit();
    n->cleanup();
    EXPECT_EQ(n->numberOfRunningActions(), 0u);
    EXPECT_EQ(n->getActionByTag(1), nullptr);
    n->visit();
}

// --- Transforms ----------------------------------------------------------------

struct TransformCase {
    const char* name;
    Point position;
    Point anchor;
    Size size;
    float scaleX, scaleY;
    // Rotations and skews are in degrees. Equal rotations on both axes turn the node clockwise,
    // while unequal ones slant it.
    float rotationX, rotationY;
    float skewX, skewY;
    bool ignoreAnchor;
    // The fields are a, b, c, d, tx, ty: a point maps to x' = a*x + c*y + tx and y' = b*x + d*y +
    // ty.
    AffineTransform expected;
};

class KNNodeTransformTest : public KNNodeTest, public testing::WithParamInterface<TransformCase> {};

TEST_P(KNNodeTransformTest, NodeToParentMatchesTheKnownMatrix) {
    const TransformCase& c = GetParam();
    KNNode* n = KNNode::node();
    n->setContentSize(c.size);
    n->setAnchorPoint(c.anchor);
    n->setPosition(c.position);
    n->setScaleX(c.scaleX);
    n->setScaleY(c.scaleY);
    n->setRotationX(c.rotationX);
    n->setRotationY(c.rotationY);
    n->setSkewX(c.skewX);
    n->setSkewY(c.skewY);
    n->setIgnoreAnchorPointForPosition(c.ignoreAnchor);
    const AffineTransform t = n->nodeToParentTransform();
    // The linear part is held to 1e-6 and the translation to 1e-5, because the latter is built
    // from products with sizes and positions up to 100, where single-precision errors are larger.
    EXPECT_NEAR(t.a, c.expected.a, 1e-6);
    EXPECT_NEAR(t.b, c.expected.b, 1e-6);
    EXPECT_NEAR(t.c, c.expected.c, 1e-6);
    EXPECT_NEAR(t.d, c.expected.d, 1e-6);
    EXPECT_NEAR(t.tx, c.expected.tx, 1e-5);
    EXPECT_NEAR(t.ty, c.expected.ty, 1e-5);

    // The inverse undoes it.
    const AffineTransform back = t.concat(n->parentToNodeTransform());
    EXPECT_NEAR(back.a, 1, 1e-6);
    EXPECT_NEAR(back.d, 1, 1e-6);
    EXPECT_NEAR(back.tx, 0, 1e-4);
    EXPECT_NEAR(back.ty, 0, 1e-4);
}

const double kCos30 = std::cos(M_PI / 6);

// The translation is the position minus the transformed anchor. AnchorAtCentre: the anchor is (50,
// 25) in points, so 10 - 50 = -40 and 20 - 25 = -5. Rotation90AboutAnchor: the anchor (5, 10)
// turns into (10, -5), so 50 - 10 = 40 and 50 + 5 = 55. SkewScaleAnchor has b = 1 and not 2, which
// shows that a point is skewed first and scaled afterwards; its anchor (10, 0) maps to (20, 10),
// giving -20 and -10.
INSTANTIATE_TEST_SUITE_P(
    Table, KNNodeTransformTest,
    testing::Values(
        TransformCase{"Identity", {0, 0}, {0, 0}, {0, 0}, 1, 1, 0, 0, 0, 0, false, {1, 0, 0, 1, 0, 0}},
        TransformCase{
            "AnchorAtCentre", {10, 20}, {0.5, 0.5}, {100, 50}, 1, 1, 0, 0, 0, 0, false, {1, 0, 0, 1, -40, -5}},
        TransformCase{"AnchorIgnored", {10, 20}, {0.5, 0.5}, {100, 50}, 1, 1, 0, 0, 0, 0, true, {1, 0, 0, 1, 10, 20}},
        TransformCase{
            "ScaleAboutAnchor", {0, 0}, {0.5, 0.5}, {10, 10}, 2, 3, 0, 0, 0, 0, false, {2, 0, 0, 3, -10, -15}},
        TransformCase{"Rotation90Clockwise", {0, 0}, {0, 0}, {0, 0}, 1, 1, 90, 90, 0, 0, false, {0, -1, 1, 0, 0, 0}},
        TransformCase{
            "Rotation90AboutAnchor", {50, 50}, {0.5, 0.5}, {10, 20}, 1, 1, 90, 90, 0, 0, false, {0, -1, 1, 0, 40, 55}},
        TransformCase{"RotationalSkewX", {0, 0}, {0, 0}, {0, 0}, 1, 1, 30, 0, 0, 0, false, {1, 0, 0.5, kCos30, 0, 0}},
        TransformCase{"ScaledRotation", {5, 6}, {0, 0}, {0, 0}, 2, 2, 180, 180, 0, 0, false, {-2, 0, 0, -2, 5, 6}},
        TransformCase{"SkewX45", {0, 0}, {0, 0}, {0, 0}, 1, 1, 0, 0, 45, 0, false, {1, 0, 1, 1, 0, 0}},
        TransformCase{"SkewY45", {0, 0}, {0, 0}, {0, 0}, 1, 1, 0, 0, 0, 45, false, {1, 1, 0, 1, 0, 0}},
        TransformCase{
            "SkewAboutAnchor", {100, 100}, {0.5, 0.5}, {10, 10}, 1, 1, 0, 0, 45, 0, false, {1, 0, 1, 1, 90, 95}},
        TransformCase{"SkewScaleAnchor", {0, 0}, {1, 0}, {10, 10}, 2, 1, 0, 0, 0, 45, false, {2, 1, 0, 1, -20, -10}}),
    [](const testing::TestParamInfo<TransformCase>& info) { return std::string(info.param.name); });

TEST_F(KNNodeTest, PositionsNarrowToSinglePrecisionInTheTransform) {
    KNNode* n = KNNode::node();
    // Near 1e9 neighbouring single-precision values are 64 apart, so 1e9 + 3 becomes 1e9. 0.1
    // changes in its later digits. The expected values pass through float in the same way, so
    // exact comparison is right.
    n->setPosition({0.1, 1e9 + 3});
    const AffineTransform t = n->nodeToParentTransform();
    EXPECT_EQ(t.tx, double(0.1f));
    EXPECT_EQ(t.ty, double(float(1e9 + 3)));
}

TEST_F(KNNodeTest, TheCachedTransformChangesOnlyWhenAPlacementChanges) {
    Probe* n = Probe::make("N", nullptr);
    n->setContentSize({10, 10});
    n->setAnchorPoint({0.5, 0.5});
    // Fills the cache with 0 - 0.5 * 10 = -5. The rest of the test tells a cached value from a
    // recomputed one by changing the position field behind the node's back.
    EXPECT_EQ(n->nodeToParentTransform().tx, -5);

    // Equal values leave the cache as it was.
    n->pokePosition({100, 0});
    n->setAnchorPoint({0.5, 0.5});
    n->setContentSize({10, 10});
    n->setIgnoreAnchorPointForPosition(false);
    n->setVertexZ(7);
    // A recomputation would have picked up the poked 100 and given 95. vertexZ is set as well
    // because it is not part of the two-dimensional transform and must not invalidate it.
    EXPECT_EQ(n->nodeToParentTransform().tx, -5);

    // Any change recomputes, with the anchor in points re-derived.
    n->setContentSize({20, 10});
    EXPECT_EQ(n->anchorPointInPoints(), (Point{10, 5}));
    // The poked position finally shows: 100 minus the new anchor offset of 0.5 * 20 = 10.
    EXPECT_EQ(n->nodeToParentTransform().tx, 90);
    // Most of these setters are given the value the node already has, yet they must mark the
    // transform as changed. They differ in this from the anchor, size and ignore-anchor setters
    // above, which skip equal values.
    for (auto change : std::vector<std::function<void(Probe*)>>{
             [](Probe* p) { p->setRotation(0); }, [](Probe* p) { p->setRotationX(0); },
             [](Probe* p) { p->setRotationY(0); }, [](Probe* p) { p->setScale(1); }, [](Probe* p) { p->setScaleX(1); },
             [](Probe* p) { p->setScaleY(1); }, [](Probe* p) { p->setSkewX(0); }, [](Probe* p) { p->setSkewY(0); },
             [](Probe* p) {
                 p->setPosition({200, 0});
             },
             [](Probe* p) {
                 p->setAnchorPoint({0.5, 0});
             }}) {
        n->pokePosition({300, 0});
        (void)n->nodeToParentTransform();
        (void)n->parentToNodeTransform();
        // Both transforms have just been read, so neither is waiting to be recomputed. If the
        // change below failed to mark one of them, it would miss this new position.
        n->pokePosition({400, 0});
        change(n);
        // Poked again because the setPosition case overwrites the field with 200. All cases can
        // then expect 400 - 10 = 390, and -390 for the inverse.
        n->pokePosition({400, 0});
        EXPECT_EQ(n->nodeToParentTransform().tx, 390);
        EXPECT_EQ(n->parentToNodeTransform().tx, -390);
    }
}

TEST_F(KNNodeTest, TransformWritesTheMatrixWithVertexZ) {
    KNNode* n = KNNode::node();
    n->setPosition({3, 4});
    n->setScaleX(2);
    n->setVertexZ(-5);
    mxGLLoadIdentity();
    n->transform();
    mxMat4 m;
    mxGLReadMatrix(MX_GL_MODELVIEW, &m);
    // The matrix is stored column by column: the x scale of 2 is at index 0 and the translation at
    // 12 to 14. vertexZ appears at 14, as the two-dimensional transform has no place for it.
    const float expected[16] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, -5, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m.mat[i], expected[i]) << i;

    // transformAncestors applies the root first: parent translation then child.
    KNNode* parent = KNNode::node();
    parent->setPosition({10, 0});
    parent->addChild(n);
    mxGLLoadIdentity();
    n->transformAncestors();
    mxGLReadMatrix(MX_GL_MODELVIEW, &m);
    // The node's own transform is left out: with it the x translation would be 13 and the x scale
    // 2. A caller that needs the full matrix has to call transform() on the node afterwards.
    EXPECT_EQ(m.mat[12], 10);
    EXPECT_EQ(m.mat[0], 1);
}

TEST_F(KNNodeTest, WorldConversionsRoundTripThroughNestedNodes) {
    KNNode* root = KNNode::node();
    KNNode* mid = KNNode::node();
    KNNode* leaf = KNNode::node();
    root->addChild(mid);
    mid->addChild(leaf);
    // Every level contributes something different (scale, rotation about an anchor, skew with an
    // uneven scale), so a wrong order of multiplication cannot cancel out on the way back.
    root->setPosition({100, 50});
    root->setScale(2);
    mid->setContentSize({40, 20});
    mid->setAnchorPoint({0.5, 0.5});
    mid->setPosition({10, 10});
    mid->setRotation(30);
    leaf->setContentSize({8, 8});
    leaf->setAnchorPoint({0.25, 0.75});
    leaf->setPosition({-3, 7});
    leaf->setSkewX(10);
    leaf->setScaleY(0.5f);

    for (Point p : {Point{0, 0}, Point{1, 2}, Point{-30.5, 12.25}, Point{1000, -400}}) {
        const Point world = leaf->convertToWorldSpace(p);
        const Point back = leaf->convertToNodeSpace(world);
        EXPECT_NEAR(back.x, p.x, 1e-3);
        EXPECT_NEAR(back.y, p.y, 1e-3);
        const Point worldAR = leaf->convertToWorldSpaceAR(p);
        const Point backAR = leaf->convertToNodeSpaceAR(worldAR);
        EXPECT_NEAR(backAR.x, p.x, 1e-3);
        EXPECT_NEAR(backAR.y, p.y, 1e-3);
        // AR points are relative to the anchor.
        const Point viaAnchor = leaf->convertToWorldSpace(p + leaf->anchorPointInPoints());
        EXPECT_NEAR(worldAR.x, viaAnchor.x, 1e-9);
        EXPECT_NEAR(worldAR.y, viaAnchor.y, 1e-9);
    }

    // The leaf's world transform is its own, then each ancestor's.
    const AffineTransform expected =
        leaf->nodeToParentTransform().concat(mid->nodeToParentTransform()).concat(root->nodeToParentTransform());
    // Compared exactly: the same products taken in the same order give the same bits. Grouping the
    // multiplications differently could break this without being wrong beyond rounding.
    EXPECT_EQ(leaf->nodeToWorldTransform(), expected);
    // Mid's anchor lands on its position, which the root scales by 2 and moves.
    const Point anchorInWorld = mid->convertToWorldSpace(mid->anchorPointInPoints());
    // The anchor stays at mid's position (10, 10) whatever its rotation. The root then gives 10 *
    // 2 + 100 = 120 and 10 * 2 + 50 = 70.
    EXPECT_NEAR(anchorInWorld.x, 120, 1e-4);
    EXPECT_NEAR(anchorInWorld.y, 70, 1e-4);
}

TEST_F(KNNodeTest, ASingularTransformKeepsConversionsFinite) {
    KNNode* n = KNNode::node();
    n->setPosition({5, 5});
    // Scale 0 makes the determinant 0, so no inverse exists and dividing by it would give infinity
    // or NaN. The test asks for finite results and leaves their values open, so callers should not
    // read a meaning into them.
    n->setScale(0);
    const Point p = n->convertToNodeSpace({10, 10});
    EXPECT_TRUE(std::isfinite(p.x));
    EXPECT_TRUE(std::isfinite(p.y));
    EXPECT_TRUE(std::isfinite(n->parentToNodeTransform().tx));
}

TEST_F(KNNodeTest, BoundingBoxIsTheTransformedContentInTheParentsSpace) {
    KNNode* n = KNNode::node();
    n->setContentSize({100, 50});
    n->setAnchorPoint({0.5, 0.5});
    n->setPosition({10, 20});
    platform::Rect box = n->boundingBox();
    EXPECT_EQ(box, (platform::Rect{{-40, -5}, {100, 50}}));
    n->setRotation(90);
    box = n->boundingBox();
    // The centre stays at (10, 20) while width and height change places, so the origin is (10 -
    // 25, 20 - 50). The comparison allows a tolerance because the cosine of 90 degrees does not
    // come out as exactly 0.
    EXPECT_NEAR(box.origin.x, -15, 1e-4);
    EXPECT_NEAR(box.origin.y, -30, 1e-4);
    EXPECT_NEAR(box.size.width, 50, 1e-4);
    EXPECT_NEAR(box.size.height, 100, 1e-4);
}

// --- Grid and camera in the visit ------------------------------------------------

struct RecordingGrid : KNGridBase {
    bool active() const override { return on; }
    void beforeDraw() override { log->push_back("grid before"); }
    // Keeps the node it is handed, so the test can check that the grid is told whose drawing it
    // has wrapped. Like beforeDraw it uses log without a check, so log must be set before a visit
    // with this grid active.
    void afterDraw(KNNode* target) override {
        log->push_back("grid after");
        this->target = target;
    }
    bool on = true;
    Log* log = nullptr;
    KNNode* target = nullptr;
};

TEST_F(KNNodeTest, AnActiveGridWrapsTheNodesDrawing) {
    Probe* n = Probe::make("N", &log);
    Probe* child = Probe::make("C", &log);
    n->addChild(child, 1);
    auto grid = platform::make<RecordingGrid>();
    grid->log = &log;
    n->setGrid(grid);
    // One count belongs to the test and one to the node. The count drops back to 1 when the node's
    // grid is set to null at the end.
    EXPECT_EQ(grid->retainCount(), 2u);
    n->visit();
    // The children are inside the wrapping too: "grid after" must wait for the whole subtree and
    // not just for N's own draw.
    EXPECT_EQ(log, (Log{"grid before", "draw N", "draw C", "grid after"}));
    EXPECT_EQ(grid->target, n);

    log.clear();
    // The grid stays attached but inactive. The visit must ask active() each time, as having a
    // grid is not enough to call its hooks.
    grid->on = false;
    n->visit();
    EXPECT_EQ(log, (Log{"draw N", "draw C"}));
    n->setGrid(nullptr);
    EXPECT_EQ(grid->retainCount(), 1u);
}

// Reads the model-view matrix while the node draws.
struct MatrixProbe : KNNode {
    // Reads the matrix at the moment of drawing, since the visit restores the stack before it
    // returns and nothing would be left to look at.
    void draw() override { mxGLReadMatrix(MX_GL_MODELVIEW, &seen); }
    mxMat4 seen{};
};

TEST_F(KNNodeTest, TheCameraIsAppliedAroundTheAnchorUnlessAGridIsActive) {
    auto n = platform::make<MatrixProbe>(&MatrixProbe::init);
    n->setContentSize({10, 20});
    n->setAnchorPoint({0.5, 0.5});
    n->setPosition({100, 100});

    mxGLLoadIdentity();
    n->visit();
    EXPECT_EQ(n->seen.mat[12], 100 - 5);  // no camera: the node transform alone

    // An orbiting eye: the look-at turns the space, so the anchor matters.
    n->camera()->setEyeX(10, 0, 0);
    // No identity is loaded before this visit: it relies on the previous one having left the stack
    // balanced.
    n->visit();
    mxMat4 nodeM, shift, look, unshift, expected;
    const AffineTransform t = n->nodeToParentTransform();
    mxMat4SetIdentity(&nodeM);
    // The node has no scale, rotation or skew, so its translation (95, 90) is all that has to be
    // copied into the identity matrix.
    nodeM.mat[12] = float(t.tx);
    nodeM.mat[13] = float(t.ty);
    mxMat4Translation(&shift, 5, 10, 0);
    mxMat4Translation(&unshift, -5, -10, 0);
    mxVec3 eye{10, 0, 0}, centre{0, 0, 0}, up{0, 1, 0};
    mxMat4LookAt(&look, &eye, &centre, &up);
    // The products build node * shift * look * unshift. A point is therefore first moved by (-5,
    // -10) to bring the anchor to the origin, then turned by the camera, moved back, and finally
    // placed by the node.
    mxMat4Multiply(&expected, &nodeM, &shift);
    mxMat4Multiply(&expected, &expected, &look);
    mxMat4Multiply(&expected, &expected, &unshift);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(n->seen.mat[i], expected.mat[i], 1e-4) << i;
    EXPECT_FALSE(n->camera()->dirty());

    auto grid = platform::make<RecordingGrid>();
    grid->log = &log;
    n->setGrid(grid);
    n->visit();
    // With an active grid the node must not apply its camera, although the camera still holds the
    // moved eye. What is left is the plain node matrix, bit for bit.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(n->seen.mat[i], nodeM.mat[i]) << i;
}

// --- Colour and opacity ----------------------------------------------------------

struct CascadeCase {
    const char* name;
    bool parentCascades;
    std::uint8_t parentOpacity;
    knColor3B parentColor;
    std::uint8_t childOpacity;
    knColor3B childColor;
    // Own value times the parent's displayed value divided by 255, with the fraction cut off, if
    // the parent cascades; otherwise the child's own value.
    std::uint8_t expectedOpacity;
    knColor3B expectedColor;
};

class KNNodeCascadeTest : public KNNodeTest, public testing::WithParamInterface<CascadeCase> {};

TEST_P(KNNodeCascadeTest, DisplayedValuesMultiplyDownTheTree) {
    const CascadeCase& c = GetParam();
    KNNodeRGBA* parent = KNNodeRGBA::node();
    KNNodeRGBA* child = KNNodeRGBA::node();
    parent->addChild(child);
    child->setOpacity(c.childOpacity);
    child->setColor(c.childColor);
    // The flags come before the parent's values because it is setting the values that pushes them
    // down to the child. Turning a flag on afterwards would leave the child's displayed values as
    // they were.
    parent->setCascadeOpacityEnabled(c.parentCascades);
    parent->setCascadeColorEnabled(c.parentCascades);
    parent->setOpacity(c.parentOpacity);
    parent->setColor(c.parentColor);
    EXPECT_EQ(parent->displayedOpacity(), c.parentOpacity);
    // The child's own value must survive the cascade. Overwriting it with the product would
    // multiply again at each later change and fade the child step by step.
    EXPECT_EQ(child->opacity(), c.childOpacity);
    EXPECT_EQ(child->displayedOpacity(), c.expectedOpacity);
    EXPECT_EQ(child->color(), c.childColor);
    EXPECT_EQ(child->displayedColor(), c.expectedColor);
}

// Truncates: opacity 100 * 128 / 255 = 50.2 gives 50. For the colour, 200 * 255 / 255 stays 200,
// 200 * 128 / 255 = 100.4 gives 100, and 200 * 1 / 255 = 0.8 gives 0, where rounding would give 1.
INSTANTIATE_TEST_SUITE_P(
    Table, KNNodeCascadeTest,
    testing::Values(CascadeCase{"FullChild", true, 128, {255, 128, 0}, 255, {255, 255, 255}, 128, {255, 128, 0}},
                    CascadeCase{"Truncates", true, 128, {255, 128, 1}, 100, {200, 200, 200}, 50, {200, 100, 0}},
                    CascadeCase{"Opaque", true, 255, {255, 255, 255}, 77, {1, 2, 3}, 77, {1, 2, 3}},
                    CascadeCase{"Transparent", true, 0, {0, 0, 0}, 200, {9, 9, 9}, 0, {0, 0, 0}},
                    CascadeCase{"NoCascade", false, 128, {0, 0, 0}, 100, {200, 200, 200}, 100, {200, 200, 200}}),
    [](const testing::TestParamInfo<CascadeCase>& info) { return std::string(info.param.name); });

TEST_F(KNNodeTest, CascadingReachesOnlyNodesThatHaveColourAndOpacity) {
    KNNodeRGBA* root = KNNodeRGBA::node();
    KNNode* plain = KNNode::node();
    KNNodeRGBA* underPlain = KNNodeRGBA::node();
    KNNodeRGBA* child = KNNodeRGBA::node();
    KNNodeRGBA* grandchild = KNNodeRGBA::node();
    root->addChild(plain);
    plain->addChild(underPlain);
    root->addChild(child);
    child->addChild(grandchild);
    root->setCascadeOpacityEnabled(true);
    child->setCascadeOpacityEnabled(true);
    root->setOpacity(102);
    EXPECT_EQ(child->displayedOpacity(), 102);
    EXPECT_EQ(grandchild->displayedOpacity(), 102);
    // The plain node has no opacity to pass on and so ends the cascade, even though the node below
    // it could take part. Putting a plain node between two coloured ones cuts them off from each
    // other.
    EXPECT_EQ(underPlain->displayedOpacity(), 255);

    // A child that cascades itself picks up its parent's displayed value.
    grandchild->setCascadeOpacityEnabled(true);
    grandchild->setOpacity(200);
    EXPECT_EQ(grandchild->displayedOpacity(), 80);  // 200 * 102 / 255
    // Without its own flag it shows its own value.
    grandchild->setCascadeOpacityEnabled(false);
    grandchild->setOpacity(200);
    EXPECT_EQ(grandchild->displayedOpacity(), 200);

    // Changing a flag recomputes nothing.
    child->setCascadeOpacityEnabled(false);
    // Still the product from before the flag changed. A caller that wants the new setting to show
    // has to set the opacity or colour again.
    EXPECT_EQ(child->displayedOpacity(), 102);
}

// --- The follow action on nodes ---------------------------------------------------

TEST_F(KNNodeTest, AFollowActionMovesItsNodeToKeepTheFollowedNodeCentred) {
    // Fixes the window size, whose centre is (240, 160), so the expected position does not depend
    // on a real window. The source is shared by all follow actions, so the test sets it back to
    // null when it is done.
    KNFollow::setWindowSizeSource([] { return Size{480, 320}; });
    KNNode* root = runningRoot("R");
    KNNode* layer = KNNode::node();
    KNNode* hero = KNNode::node();
    root->addChild(layer);
    layer->addChild(hero);
    hero->setPosition({300, 100});
    layer->runAction(KNFollow::actionWithTarget(hero));
    tick();
    // Moving the layer to (-60, 60) puts the hero, which sits at (300, 100) inside it, at the
    // window's centre. The layer moves and the hero keeps its own position.
    EXPECT_EQ(layer->position(), (Point{240 - 300, 160 - 100}));
    // Done once the followed node stops running.
    hero->removeFromParentAndCleanup(false);
    // The action finds out that its target has stopped on its next step, so one more step is
    // needed before the manager drops it.
    tick();
    EXPECT_EQ(layer->numberOfRunningActions(), 0u);
    KNFollow::setWindowSizeSource(nullptr);
}

}  // namespace

}  // namespace kn_node_test_cpp
