/*
 * Checks how scenes take their size and anchor from the window, and how a transition scene
 * switches event dispatch while it runs. The fixture replaces the director hooks with lambdas that
 * read and write file-level globals, so a test sets the window through gWinSize and reads the
 * dispatch calls back from gDispatchSwitches. The hooks are shared by all nodes, so the fixture
 * saves them before each test and restores them afterwards.
 */
#include "knot2d/KNScene.h"

#include <gtest/gtest.h>

#include <vector>

#include "knot2d/KNTransition.h"

namespace kn_scene_test_cpp {

using platform::Point;
using platform::Size;

namespace {

Size gWinSize{1024, 768};
std::vector<bool> gDispatchSwitches;
bool gSwitchSawRunning = false;
KNNode* gWatched = nullptr;

class KNSceneTest : public testing::Test {
protected:
    void SetUp() override {
        saved = KNNode::directorHooks();
        gWinSize = {1024, 768};
        gDispatchSwitches.clear();
        gWatched = nullptr;
        KNNodeDirectorHooks hooks;
        hooks.winSize = [] { return gWinSize; };
        hooks.setDispatchEvents = [](bool on) {
            gDispatchSwitches.push_back(on);
            // Samples the watched node at the moment of the call, which lets a test check the
            // order of the switch and the enter or exit. With no watched node the result is false.
            gSwitchSawRunning = gWatched && gWatched->isRunning();
        };
        KNNode::setDirectorHooks(hooks);
    }
    void TearDown() override { KNNode::setDirectorHooks(saved); }
    KNNodeDirectorHooks saved;
};

TEST_F(KNSceneTest, ASceneCoversTheWindowAndTurnsAboutItsCentre) {
    KNScene* scene = KNScene::node();
    EXPECT_TRUE(scene->ignoreAnchorPointForPosition());
    EXPECT_EQ(scene->anchorPoint(), (Point{0.5, 0.5}));
    EXPECT_EQ(scene->contentSize(), (Size{1024, 768}));
    EXPECT_EQ(scene->anchorPointInPoints(), (Point{512, 384}));
    EXPECT_EQ(scene->position(), (Point{0, 0}));

    // Position (0, 0) puts the lower-left corner at the window's.
    EXPECT_EQ(scene->convertToWorldSpace({0, 0}), (Point{0, 0}));
    EXPECT_EQ(scene->convertToWorldSpace({1024, 768}), (Point{1024, 768}));

    // Scaled or turned, the centre stays put.
    scene->setScale(0.5f);
    scene->setRotation(90);
    const Point centre = scene->convertToWorldSpace({512, 384});
    EXPECT_NEAR(centre.x, 512, 1e-3);
    EXPECT_NEAR(centre.y, 384, 1e-3);
    const Point corner = scene->convertToWorldSpace({0, 0});
    // The corner lies (-512, -384) from the centre, which halves to (-256, -192). A clockwise
    // quarter turn maps (x, y) to (y, -x), giving (-192, 256), so the corner lands at (320, 640).
    EXPECT_NEAR(corner.x, 512 - 384 * 0.5, 1e-3);
    EXPECT_NEAR(corner.y, 384 + 512 * 0.5, 1e-3);
}

TEST_F(KNSceneTest, TheSizeIsTheWindowsAtCreationOnly) {
    KNScene* scene = KNScene::node();
    gWinSize = {480, 320};
    EXPECT_EQ(scene->contentSize(), (Size{1024, 768}));
    EXPECT_EQ(KNScene::node()->contentSize(), (Size{480, 320}));
}

TEST_F(KNSceneTest, WithoutADirectorASceneHasNoSize) {
    // Default hooks replace the fixture's, so no window size is supplied; TearDown still restores
    // the saved set.
    KNNode::setDirectorHooks(KNNodeDirectorHooks{});
    KNScene* scene = KNScene::node();
    EXPECT_EQ(scene->contentSize(), (Size{0, 0}));
    EXPECT_TRUE(scene->ignoreAnchorPointForPosition());
    EXPECT_EQ(scene->anchorPoint(), (Point{0.5, 0.5}));
}

TEST_F(KNSceneTest, ATransitionIsRecognisedByItsClass) {
    KNScene* plain = KNScene::node();
    KNScene* transition = KNTransitionScene::node();
    EXPECT_EQ(dynamic_cast<KNTransitionScene*>(plain), nullptr);
    EXPECT_NE(dynamic_cast<KNTransitionScene*>(transition), nullptr);
    EXPECT_EQ(transition->contentSize(), (Size{1024, 768}));
}

TEST_F(KNSceneTest, ARunningTransitionSwitchesTouchDeliveryOff) {
    KNTransitionScene* transition = KNTransitionScene::node();
    KNNode* child = KNNode::node();
    transition->addChild(child);
    // Watching the child rather than the transition shows that enter and exit have already reached
    // the children when the switch is called.
    gWatched = child;

    transition->onEnter();
    EXPECT_EQ(gDispatchSwitches, (std::vector<bool>{false}));
    EXPECT_TRUE(gSwitchSawRunning);  // after the node's own enter
    EXPECT_TRUE(transition->isRunning());

    transition->onExit();
    EXPECT_EQ(gDispatchSwitches, (std::vector<bool>{false, true}));
    EXPECT_FALSE(gSwitchSawRunning);  // after the node's own exit
    EXPECT_FALSE(transition->isRunning());

    // A plain scene leaves delivery alone.
    KNScene* plain = KNScene::node();
    plain->onEnter();
    plain->onExit();
    // The two entries are the transition's own off and on.
    EXPECT_EQ(gDispatchSwitches.size(), 2u);
}

}  // namespace

}  // namespace kn_scene_test_cpp
