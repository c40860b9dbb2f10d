// The actions that change how their node shows: blink, fades and tints, at
// t = 0, a middle time and t = 1 and reversed, against values worked out by
// hand; then the blink's restore on stop.
#include <gtest/gtest.h>

#include "ActionTestSupport.h"
#include "knot2d/KNActionInterval.h"

namespace kn_action_interval_color_test_cpp {

using knaction_test::ActionRow;

namespace {

std::vector<double> opacity(KNNodeRGBA* n) { return {double(n->opacity())}; }
std::vector<double> color(KNNodeRGBA* n) { return {double(n->color().r), double(n->color().g), double(n->color().b)}; }
std::vector<double> visible(KNNodeRGBA* n) { return {n->visible() ? 1.0 : 0.0}; }

auto withOpacity(std::uint8_t o) {
    return [o](KNNodeRGBA* n) { n->setOpacity(o); };
}
auto withColor(knColor3B c) {
    return [c](KNNodeRGBA* n) { n->setColor(c); };
}

TEST(KNIntervalActions, OpacityColourAndVisibilityAtStartMiddleAndEndAndReversed) {
    const std::vector<ActionRow> rows = {
        // 255 x 0.5 = 127.5, truncated.
        {"FadeIn",
         nullptr,
         [] { return KNFadeIn::actionWithDuration(1); },
         opacity,
         0.5,
         {{0}, {127}, {255}},
         {{255}, {127}, {0}}},
        {"FadeOut",
         nullptr,
         [] { return KNFadeOut::actionWithDuration(1); },
         opacity,
         0.5,
         {{255}, {127}, {0}},
         {{0}, {127}, {255}}},
        {"FadeTo",
         withOpacity(200),
         [] { return KNFadeTo::actionWithDuration(1, 100); },
         opacity,
         0.5,
         {{200}, {150}, {100}},
         {}},
        {"FadeTo up",
         withOpacity(10),
         [] { return KNFadeTo::actionWithDuration(1, 250); },
         opacity,
         0.3,
         {{10}, {82}, {250}},
         {}},
        // 255 - 127.5 and 100 + 77.5, truncated toward zero.
        {"TintTo",
         withColor({255, 0, 100}),
         [] { return KNTintTo::actionWithDuration(1, 0, 128, 255); },
         color,
         0.5,
         {{255, 0, 100}, {127, 64, 177}, {0, 128, 255}},
         {}},
        {"TintBy",
         withColor({200, 100, 0}),
         [] { return KNTintBy::actionWithDuration(1, -100, 50, 10); },
         color,
         0.5,
         {{200, 100, 0}, {150, 125, 5}, {100, 150, 10}},
         {{100, 150, 10}, {150, 125, 5}, {200, 100, 0}}},
        // A channel pushed past its end stays at the end.
        {"TintBy past the end",
         withColor({250, 5, 0}),
         [] { return KNTintBy::actionWithDuration(1, 10, -10, 0); },
         color,
         0.5,
         {{250, 5, 0}, {255, 0, 0}, {255, 0, 0}},
         {{255, 0, 0}, {250, 5, 0}, {245, 10, 0}}},
        // Five blinks: hidden in the first half of each fifth, shown in the second.
        {"Blink",
         nullptr,
         [] { return KNBlink::actionWithDuration(1, 5); },
         visible,
         0.15,
         {{0}, {1}, {1}},
         {{0}, {1}, {1}}},
    };
    knaction_test::runActionTable(rows);
}

class KNColorActionTest : public knaction_test::ManagerTest {};

TEST_F(KNColorActionTest, BlinkShowsEachSecondHalfAndRestoresVisibilityAtTheEnd) {
    for (bool initially : {true, false}) {
        SCOPED_TRACE(initially);
        node->setVisible(initially);
        KNBlink* blink = KNBlink::actionWithDuration(1, 5);
        blink->startWithTarget(node);
        for (double t : {0.05, 0.25, 0.45, 0.65, 0.85}) {
            blink->update(t);
            EXPECT_FALSE(node->visible()) << t;
        }
        for (double t : {0.15, 0.35, 0.55, 0.75, 0.95}) {
            blink->update(t);
            EXPECT_TRUE(node->visible()) << t;
        }
        blink->stop();
        EXPECT_EQ(node->visible(), initially);
    }
    // Run by the manager it ends with the node as it was.
    node->setVisible(true);
    node->runAction(KNBlink::actionWithDuration(0.5, 2));
    frame(0);
    frame(0.1);
    EXPECT_FALSE(node->visible());
    frames(10, 0.1);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
    EXPECT_TRUE(node->visible());
}

TEST_F(KNColorActionTest, FadeInRunsFromZeroInItsFirstFrameToFullInItsLast) {
    node->runAction(KNFadeIn::actionWithDuration(0.5));
    frame(0.3);
    EXPECT_EQ(node->opacity(), 0);
    frame(0.25);
    EXPECT_EQ(node->opacity(), 127);
    frame(0.25);
    EXPECT_EQ(node->opacity(), 255);
    EXPECT_EQ(node->numberOfRunningActions(), 0u);
}

}  // namespace

}  // namespace kn_action_interval_color_test_cpp
