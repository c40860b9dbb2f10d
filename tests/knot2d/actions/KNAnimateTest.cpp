// Frame animation: the frame a sprite shows at known times, loops, the
// original frame given back on stop, notifications of frames with user info,
// and the reverse and copy of the action.
#include <gtest/gtest.h>

#include "DirectorTestSupport.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteFrame.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/TestSupport.h"

namespace kn_animate_test_cpp {

using platform::Ref;
using platform::Value;

namespace {

class KNAnimateTest : public knaction_test::DirectorTest {
protected:
    void SetUp() override {
        DirectorTest::SetUp();
        texture = quadrantTexture(24);
        whole = KNSpriteFrame::frameWithTexture(texture, {{0, 0}, {24, 24}});
        for (int i = 0; i < 4; ++i) {
            cells.push_back(KNSpriteFrame::frameWithTexture(texture, {{12.0 * (i % 2), 12.0 * (i / 2)}, {12, 12}}));
        }
        manager = platform::make<KNActionManager>();
        sprite = KNSprite::spriteWithSpriteFrame(whole);
        sprite->setActionManager(manager);
        sprite->onEnter();
    }

    void TearDown() override {
        manager->removeAllActions();
        DirectorTest::TearDown();
    }

    // 4 frames of one unit each, 0.1 s a unit.
    KNAnimation* animation(std::uint64_t loops, bool restore, Value userInfo = {}) {
        KNAnimation::AnimationFrames frames;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            auto entry = platform::make<KNAnimationFrame>();
            entry->initWithSpriteFrame(cells[i], 1, i == 2 ? userInfo : Value());
            frames.push_back(entry);
        }
        KNAnimation* a = KNAnimation::animationWithAnimationFrames(frames, 0.1f, loops);
        a->setRestoreOriginalFrame(restore);
        return a;
    }

    // Which cell the sprite shows: 0..3, 4 for the whole texture, -1 other.
    int shown() const {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (sprite->isFrameDisplayed(cells[i])) return int(i);
        }
        return sprite->isFrameDisplayed(whole) ? 4 : -1;
    }

    KNTexture2D* texture = nullptr;
    KNSpriteFrame* whole = nullptr;
    std::vector<KNSpriteFrame*> cells;
    Ref<KNActionManager> manager;
    KNSprite* sprite = nullptr;
};

// Two loops of four frames over 0.8 s: a frame every 0.1 s, the first again
// at 0.4 s, the last one at the end; then the original frame comes back.
TEST_F(KNAnimateTest, ShowsTheRightFrameAtKnownTimesAndRestoresTheOriginal) {
    KNAnimate* animate = KNAnimate::actionWithAnimation(animation(2, true));
    EXPECT_FLOAT_EQ(static_cast<float>(animate->duration()), 0.8f);
    EXPECT_EQ(animate->splitTimes(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
    sprite->runAction(animate);
    EXPECT_EQ(shown(), 4);
    struct Moment {
        double dt;
        int cell;
    } moments[] = {{0.0, 0}, {0.05, 0}, {0.1, 1}, {0.1, 2},  {0.1, 3},
                   {0.1, 0}, {0.1, 1},  {0.1, 2}, {0.02, 2}, {0.06, 3}};
    double elapsed = 0;
    for (const Moment& m : moments) {
        elapsed += m.dt;
        manager->update(m.dt);
        EXPECT_EQ(shown(), m.cell) << "at " << elapsed;
    }
    manager->update(0.1);  // the end: the last frame, then stop gives the original back
    EXPECT_EQ(manager->numberOfRunningActionsInTarget(sprite), 0u);
    EXPECT_EQ(shown(), 4);
}

TEST_F(KNAnimateTest, WithoutRestoreTheLastFrameStays) {
    sprite->runAction(KNAnimate::actionWithAnimation(animation(1, false)));
    manager->update(0);
    manager->update(0.45);  // late: every frame that fell due shows, the last stays
    EXPECT_EQ(shown(), 3);
    EXPECT_EQ(manager->numberOfRunningActionsInTarget(sprite), 0u);
}

TEST_F(KNAnimateTest, AFrameWithUserInfoIsAnnouncedOncePerLoop) {
    std::vector<std::string> seen;
    auto* center = platform::NotificationCenter::defaultCenter();
    platform::ObserverToken token = center->addObserver(
        "KNAnimationFrameDisplayedNotification", sprite, nullptr,
        [&](platform::Notification* n) { seen.push_back(n->userInfo().isDictionary() ? "frame 2" : "?"); });
    sprite->runAction(KNAnimate::actionWithAnimation(animation(3, true, Value::Dictionary{{"frame", Value(2)}})));
    manager->update(0);
    for (int i = 0; i < 14; ++i) manager->update(0.1);
    center->removeObserver(token);
    EXPECT_EQ(seen, (std::vector<std::string>{"frame 2", "frame 2", "frame 2"}));
}

// An observer that changes the frames while the action walks them: the walk
// goes on over the new list (here: stops, as it is shorter), never over the
// frames the change let go of.
TEST_F(KNAnimateTest, AnObserverMayChangeTheFramesOfTheRunningAnimation) {
    KNAnimation* a = animation(1, false, Value::Dictionary{{"frame", Value(2)}});
    auto* center = platform::NotificationCenter::defaultCenter();
    int announced = 0;
    platform::ObserverToken token =
        center->addObserver("KNAnimationFrameDisplayedNotification", sprite, nullptr, [&](platform::Notification*) {
            ++announced;
            KNAnimation::AnimationFrames one;
            auto entry = platform::make<KNAnimationFrame>();
            entry->initWithSpriteFrame(whole, 1, Value());
            one.push_back(entry);
            a->setFrames(one);  // the old list and its entries go
        });
    sprite->runAction(KNAnimate::actionWithAnimation(a));
    manager->update(0);
    manager->update(0.35);  // frames 0 to 3 fall due at once; frame 2 is announced
    center->removeObserver(token);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(shown(), 2) << "the frames past the new list's end are not shown";
    manager->update(0.2);
    EXPECT_EQ(manager->numberOfRunningActionsInTarget(sprite), 0u);
}

TEST_F(KNAnimateTest, TheReversePlaysTheFramesBackwardsAndTheCopyAlike) {
    KNAnimate* animate = KNAnimate::actionWithAnimation(animation(1, false));
    KNAnimate* back = animate->reverse();
    EXPECT_FALSE(back->animation()->restoreOriginalFrame());
    EXPECT_EQ(back->animation()->loops(), 1u);
    std::vector<int> order;
    sprite->runAction(back);
    manager->update(0);
    for (int i = 0; i < 4; ++i) {
        order.push_back(shown());
        manager->update(0.1);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));

    auto copy = Ref<KNAnimate>::adopt(animate->copy());
    EXPECT_NE(copy->animation(), animate->animation());
    EXPECT_EQ(copy->splitTimes(), animate->splitTimes());
    EXPECT_EQ(knot_test::assertionReason([] { KNAnimate::actionWithAnimation(nullptr); }),
              "Animate: argument Animation must be non-nil");
}

}  // namespace

}  // namespace kn_animate_test_cpp
