// Instant actions: visibility, flips, place, and the call-back actions: each
// calls once, in order, with the right arguments, and releases what it
// retains when it ends or is removed. Also the action manager with actions
// that other actions create while they run.
#include "knot2d/KNActionInstant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActionTestSupport.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNSprite.h"
#include "knot2d/knMacros.h"

namespace kn_action_instant_test_cpp {

using knaction_test::Log;
using platform::Object;
using platform::Point;
using platform::Ref;

namespace {

using knot_test::assertionReason;

// A callback object that notes every call.
class Listener : public Object {
public:
    void fired() { log.push_back("fired"); }
    void firedWithNode(KNNode* node) { log.push_back("node " + std::to_string(node->tag())); }
    void firedWithSprite(KNSprite* sprite) { log.push_back("sprite " + std::to_string(sprite->tag())); }
    void firedWithObject(Object* object) { log.push_back(object ? "object " + object->className() : "object nil"); }
    void firedWithNodeAndData(KNNode* node, std::string* data) {
        log.push_back("node " + std::to_string(node->tag()) + " data " + *data);
        *data += "!";
    }
    void firedWithNodeAndNumber(KNNode*, int*) {}

    Log log;
};

struct Payload : Object {};

class KNInstantTest : public knaction_test::ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        listener = platform::make<Listener>();
        node->setTag(7);
    }

    Ref<Listener> listener;
};

TEST_F(KNInstantTest, VisibilityFlipsAndPlaceAndTheirReverses) {
    node->setVisible(false);
    KNShow* show = KNShow::action();
    show->startWithTarget(node);
    show->step(0.5);
    EXPECT_TRUE(node->visible());
    KNFiniteTimeAction* hide = show->reverse();
    EXPECT_NE(dynamic_cast<KNHide*>(hide), nullptr);
    hide->startWithTarget(node);
    hide->update(1);
    EXPECT_FALSE(node->visible());
    EXPECT_NE(dynamic_cast<KNShow*>(hide->reverse()), nullptr);

    // Toggling twice leaves the node as it was.
    node->runAction(KNToggleVisibility::action());
    frame(0.1);
    EXPECT_TRUE(node->visible());
    node->runAction(KNToggleVisibility::action());
    frame(0.1);
    EXPECT_FALSE(node->visible());

    KNPlace* place = KNPlace::actionWithPosition({3, 4});
    node->runAction(place);
    frame(0);
    EXPECT_EQ(node->position(), (Point{3, 4}));
    auto* placeBack = dynamic_cast<KNPlace*>(place->reverse());
    ASSERT_NE(placeBack, nullptr);
    node->setPosition(Point{0, 0});
    node->runAction(placeBack);
    frame(0);
    EXPECT_EQ(node->position(), (Point{3, 4}));

    Ref<KNSprite> sprite = platform::make<KNSprite>([](KNSprite& s) { return s.init(); });
    KNFlipX* flip = KNFlipX::actionWithFlipX(true);
    flip->startWithTarget(sprite);
    flip->update(1);
    EXPECT_TRUE(sprite->flipX());
    KNFiniteTimeAction* unflip = flip->reverse();
    unflip->startWithTarget(sprite);
    unflip->update(1);
    EXPECT_FALSE(sprite->flipX());
    KNFlipY* flipY = KNFlipY::actionWithFlipY(true);
    auto flipYCopy = Ref<KNFlipY>::adopt(flipY->copy());
    flipYCopy->startWithTarget(sprite);
    flipYCopy->update(1);
    EXPECT_TRUE(sprite->flipY());
    KNFlipX* onANode = KNFlipX::actionWithFlipX(true);
    onANode->startWithTarget(node);
    EXPECT_NE(assertionReason([&] { onANode->update(1); }).find("KNFlipX runs on a KNSprite"), std::string::npos);
    KNFlipX::actionWithFlipX(true)->update(1);  // no target: nothing to do
}

TEST_F(KNInstantTest, InstantActionsAreDoneAtOnceAndHaveNoDuration) {
    KNShow* show = KNShow::action();
    EXPECT_EQ(show->duration(), 0.0);
    EXPECT_TRUE(show->isDone());
    node->runAction(show);
    EXPECT_EQ(node->numberOfRunningActions(), 1u);
    frame(0.1);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
}

TEST_F(KNInstantTest, CallBacksFireOnceInOrderWithTheirArguments) {
    auto payload = platform::make<Payload>();
    std::string data = "d";
    Log blocks;
    Ref<KNSprite> sprite = platform::make<KNSprite>([](KNSprite& s) { return s.init(); });
    sprite->setTag(9);
    sprite->setActionManager(manager);
    sprite->onEnter();

    node->runAction(KNSequence::actions(
        KNCallFunc::actionWithTarget(listener, KN_SEL(Listener::fired)),
        KNCallFuncN::actionWithTarget(listener, KN_SEL(Listener::firedWithNode)),
        KNCallFuncO::actionWithTarget(listener, KN_SEL(Listener::firedWithObject), payload),
        KNCallFuncND::actionWithTarget(listener, KN_SEL(Listener::firedWithNodeAndData), &data),
        KNCallBlock::actionWithBlock([&] { blocks.push_back("block"); }),
        KNCallBlockN::actionWithBlock([&](KNNode* n) { blocks.push_back("blockN " + std::to_string(n->tag())); }),
        KNCallBlockO::actionWithBlock([&](Object* o) { blocks.push_back("blockO " + o->className()); }, payload)));
    frames(8, 0.1);
    // The node's callback sets one argument: a method of a node subclass gets it cast.
    sprite->runAction(KNCallFuncN::actionWithTarget(listener, KN_SEL(Listener::firedWithSprite)));
    frames(2, 0.1);
    EXPECT_EQ(listener->log,
              (Log{"fired", "node 7", "object kn_action_instant_test_cpp::(anonymous namespace)::Payload",
                   "node 7 data d", "sprite 9"}));
    EXPECT_EQ(blocks, (Log{"block", "blockN 7", "blockO kn_action_instant_test_cpp::(anonymous namespace)::Payload"}));
    EXPECT_EQ(data, "d!");
}

TEST_F(KNInstantTest, ASequenceCallsBackOnceWhenItsDelayEnds) {
    node->runAction(KNSequence::actions(KNDelayTime::actionWithDuration(1),
                                        KNCallFunc::actionWithTarget(listener, KN_SEL(Listener::fired))));
    frame(0);
    frames(3, 0.25);
    EXPECT_TRUE(listener->log.empty());
    frame(0.25);  // the progress reaches the split, here the end
    EXPECT_EQ(listener->log, (Log{"fired"}));
    frames(5, 0.25);
    EXPECT_EQ(listener->log, (Log{"fired"}));
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
}

// Whose counts: a call-function action retains its callback object, the
// object variants their argument, from init until the action goes away.
TEST_F(KNInstantTest, CallBacksReleaseWhatTheyRetainWhenTheyEnd) {
    auto payload = platform::make<Payload>();
    const std::uint32_t listenerBase = listener->retainCount();
    const std::uint32_t payloadBase = payload->retainCount();
    {
        platform::AutoreleasePool inner;
        node->runAction(KNCallFuncO::actionWithTarget(listener, KN_SEL(Listener::firedWithObject), payload));
        node->runAction(KNCallBlockO::actionWithBlock([](Object*) {}, payload));
        EXPECT_EQ(listener->retainCount(), listenerBase + 1);
        EXPECT_EQ(payload->retainCount(), payloadBase + 2);
    }
    frame(0.1);  // both fire, are done, and leave the manager
    EXPECT_EQ(listener->log.size(), 1u);
    EXPECT_EQ(listener->retainCount(), listenerBase);
    EXPECT_EQ(payload->retainCount(), payloadBase);
}

TEST_F(KNInstantTest, CallBacksReleaseWhatTheyRetainWhenRemoved) {
    auto payload = platform::make<Payload>();
    const std::uint32_t listenerBase = listener->retainCount();
    const std::uint32_t payloadBase = payload->retainCount();
    {
        platform::AutoreleasePool inner;
        node->runAction(
            KNSequence::actions(KNDelayTime::actionWithDuration(1),
                                KNCallFuncO::actionWithTarget(listener, KN_SEL(Listener::firedWithObject), payload)));
        node->runAction(KNSequence::actions(KNDelayTime::actionWithDuration(1),
                                            KNCallFunc::actionWithTarget(listener, KN_SEL(Listener::fired))));
    }
    frame(0.1);
    EXPECT_EQ(listener->retainCount(), listenerBase + 2);
    EXPECT_EQ(payload->retainCount(), payloadBase + 1);
    node->stopAllActions();
    EXPECT_TRUE(listener->log.empty());
    EXPECT_EQ(listener->retainCount(), listenerBase);
    EXPECT_EQ(payload->retainCount(), payloadBase);
}

// The object argument may have no other owner: the action keeps it alive.
TEST_F(KNInstantTest, AnArgumentWithNoOtherOwnerIsStillDelivered) {
    {
        platform::AutoreleasePool inner;
        auto* payload = new Payload();
        node->runAction(KNCallFuncO::actionWithTarget(listener, KN_SEL(Listener::firedWithObject), payload));
        payload->release();
    }
    frame(0.1);
    EXPECT_EQ(listener->log, (Log{"object kn_action_instant_test_cpp::(anonymous namespace)::Payload"}));
}

// A node that calls back to itself stays alive until its action has left
// the manager, even when the node's last other owner lets go meanwhile.
TEST_F(KNInstantTest, ANodeCallingBackToItselfLivesUntilTheActionIsGone) {
    class SelfCalling : public KNNodeRGBA {
    public:
        void done() { ++calls; }
        int calls = 0;
    };
    platform::WeakRef<SelfCalling> weak;
    {
        platform::AutoreleasePool inner;
        auto self = platform::make<SelfCalling>([](SelfCalling& n) { return n.init(); });
        weak = self.get();
        self->setActionManager(manager);
        self->onEnter();
        self->runAction(KNCallFunc::actionWithTarget(self, KN_SEL(SelfCalling::done)));
    }
    ASSERT_NE(weak.get(), nullptr);
    EXPECT_EQ(weak.get()->calls, 0);
    frame(0.1);
    EXPECT_EQ(weak.get(), nullptr);
}

TEST_F(KNInstantTest, CopiesCallTheSameTargetsWithTheSameArguments) {
    auto payload = platform::make<Payload>();
    std::string data = "x";
    std::vector<Object*> seen;
    KNCallBlockO* blockO = KNCallBlockO::actionWithBlock([&](Object* o) { seen.push_back(o); }, payload);
    KNCallFuncND* nd = KNCallFuncND::actionWithTarget(listener, KN_SEL(Listener::firedWithNodeAndData), &data);
    KNCallFuncO* o = KNCallFuncO::actionWithTarget(listener, KN_SEL(Listener::firedWithObject), payload);
    for (KNActionInstant* a : std::vector<KNActionInstant*>{blockO, nd, o}) {
        auto copy = Ref<KNActionInstant>::adopt(a->copy());
        EXPECT_EQ(copy->className(), a->className());
        node->runAction(copy);
        node->runAction(a->reverse());  // a copy too
    }
    frame(0.1);
    EXPECT_EQ(seen, (std::vector<Object*>{payload.get(), payload.get()}));
    EXPECT_EQ(data, "x!!");
    EXPECT_EQ(listener->log.size(), 4u);
    EXPECT_EQ(nd->data(), &data);
    EXPECT_EQ(nd->description().find("selector = firedWithNodeAndData>") != std::string::npos, true);
}

// The data pointer keeps its type: a method that does not take it, or a
// callback object without the method, is refused when the action is made.
TEST_F(KNInstantTest, ACallWithDataChecksTheMethodOnceWhenMade) {
    std::string data;
    double number = 0;
    EXPECT_EQ(assertionReason(
                  [&] { KNCallFuncND::actionWithTarget(listener, KN_SEL(Listener::firedWithNodeAndNumber), &data); }),
              "KNCallFuncND: 'firedWithNodeAndNumber' does not take (KNNode*, std::__cxx11::basic_string<char, "
              "std::char_traits<char>, std::allocator<char> >*)");
    EXPECT_NE(assertionReason(
                  [&] { KNCallFuncND::actionWithTarget(listener, KN_SEL(Listener::firedWithNodeAndData), &number); }),
              "");
    auto payload = platform::make<Payload>();
    EXPECT_NE(assertionReason([&] {
                  KNCallFuncND::actionWithTarget(payload, KN_SEL(Listener::firedWithNodeAndData), &data);
              }).find("does not respond to 'firedWithNodeAndData'"),
              std::string::npos);
}

TEST_F(KNInstantTest, ACallBackToAMethodOfAnotherNodeClassAssertsWhenItFires) {
    KNCallFuncN* call = KNCallFuncN::actionWithTarget(listener, KN_SEL(Listener::firedWithSprite));
    call->startWithTarget(node);
    EXPECT_NE(assertionReason([&] { call->update(1); }).find("is not of the class the method takes"),
              std::string::npos);
}

// --- Actions made by other actions ---------------------------------------------------------

// A call-back may run new actions (a reverse, a copy) on its own node or on
// another one while the manager steps: they start at once and are stepped in
// the same frame when their node is not yet past.
TEST_F(KNInstantTest, ActionsRunFromACallBackStepInTheSameFrame) {
    Ref<KNNodeRGBA> later = newNode();
    KNNode* self = node;
    KNNode* other = later;
    KNMoveBy* move = KNMoveBy::actionWithDuration(1, {10, 0});
    node->runAction(KNSequence::actions(move, KNCallBlockN::actionWithBlock([=](KNNode* n) {
                                            EXPECT_EQ(n, self);
                                            n->runAction(move->reverse());
                                            other->runAction(Ref<KNAction>::adopt(move->copy()));
                                        })));
    frame(0);
    frame(1.0);  // the move ends and the call-back runs the new actions
    EXPECT_EQ(node->position(), (Point{10, 0}));
    EXPECT_EQ(node->numberOfRunningActions(), 1u);
    EXPECT_EQ(later->numberOfRunningActions(), 1u);
    frame(0.5);
    EXPECT_EQ(node->position(), (Point{5, 0}));
    EXPECT_EQ(later->position(), (Point{5, 0}));
    frame(0.5);
    EXPECT_EQ(node->position(), (Point{0, 0}));
    EXPECT_EQ(later->position(), (Point{10, 0}));
    EXPECT_EQ(manager->numberOfRunningActionsInTarget(node), 0u);
    EXPECT_EQ(manager->numberOfRunningActionsInTarget(later), 0u);
}

// A call-back that stops every action of its own node, its own sequence
// included, is not destroyed before it returns, and a new action it runs
// keeps the node in the manager.
TEST_F(KNInstantTest, ACallBackThatStopsItsOwnSequenceAndStartsAnother) {
    int finished = 0;
    KNNode* self = node;
    node->runAction(KNSequence::actions(KNCallBlock::actionWithBlock([=, &finished] {
                                            self->stopAllActions();
                                            self->runAction(KNSequence::actions(
                                                KNDelayTime::actionWithDuration(0.5),
                                                KNCallBlock::actionWithBlock([&finished] { ++finished; })));
                                        }),
                                        KNMoveBy::actionWithDuration(1, {50, 0})));
    frame(0);
    EXPECT_EQ(node->numberOfRunningActions(), 1u);
    EXPECT_EQ(node->position(), (Point{0, 0}));
    frames(7, 0.1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
}

}  // namespace

}  // namespace kn_action_instant_test_cpp
