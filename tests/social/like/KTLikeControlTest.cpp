// The like control on the graph server playing the like service: its
// layout in every style, position and alignment (drawn, liked and not), the
// updates it follows, its taps and its hiding while likes are disabled.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "platform/ui/Compositor.h"
#include "social/LikeTestSupport.h"
#include "social/ui/KTLikeControl.h"
#include "support/platform/UITestSupport.h"

namespace kt_like_control_test_cpp {

using social_test::LikeService;

namespace {

using ui_test::makeView;

// The order matters: the index here is the row in the golden pictures, and the index in
// kAlignments is the column.
constexpr std::uint64_t kPositions[] = {KTLikeControlAuxiliaryPositionBeside, KTLikeControlAuxiliaryPositionAbove,
                                        KTLikeControlAuxiliaryPositionBelow};
constexpr std::uint64_t kAlignments[] = {KTLikeControlHorizontalAlignmentLeft, KTLikeControlHorizontalAlignmentCenter,
                                         KTLikeControlHorizontalAlignmentRight};

// Serves two objects to every test. "kite" has a count and both sentences, so either style has
// something to show beside the button; "quiet" has a count of 0 and no sentence, so neither has.
class KTLikeControlTest : public social_test::LikeTest {
protected:
    void SetUp() override {
        LikeTest::SetUp();
        addObject("kite", {.verifiedID = "9001",
                           .count = 10,
                           .sentenceWithLike = "You and 10 others",
                           .sentenceWithoutLike = "10 like this"});
        addObject("quiet", {.verifiedID = "9002", .count = 0});
    }

    // The default width of 240 is what the centring and right-edge checks below calculate with, so
    // changing it means changing them.
    platform::Ref<KTLikeControl> control(const std::string& objectID, std::uint64_t style,
                                         std::uint64_t position = KTLikeControlAuxiliaryPositionBeside,
                                         std::uint64_t alignment = KTLikeControlHorizontalAlignmentLeft,
                                         platform::Size size = {240, 60}) {
        auto c = makeView<KTLikeControl>({{0, 0}, size});
        c->setLikeControlStyle(style);
        c->setLikeControlAuxiliaryPosition(position);
        c->setLikeControlHorizontalAlignment(alignment);
        c->setObjectID(objectID);
        return c;
    }
    // Runs until the object's controller has loaded.
    bool loaded(const std::string& objectID) {
        // Asking for the controller opens a content access on it, which endContentAccess() closes
        // again on success and on timeout alike. Without that, the access counts in the two-tap
        // test would be one too high. The result is false when the wait runs out.
        platform::Ref<KTLikeActionController> c(KTLikeActionController::likeActionControllerForObjectID(objectID));
        const bool done = platform::RunLoop::main()->runUntil(
            [&] { return c->state() == KTLikeActionController::StateLoaded; }, knot_test::kEventWait);
        c->endContentAccess();
        return done;
    }

    // As a member it is drained only when the fixture is destroyed, after the test's own local
    // references are gone.
    platform::AutoreleasePool pool;
};

}  // namespace

TEST_F(KTLikeControlTest, EveryStylePositionAndAlignmentLikedAndNot) {
    struct Case {
        const char* name;
        std::uint64_t style;
        bool liked;
    };
    const std::vector<Case> cases{
        {"sentence", KTLikeControlStyleSocialSentence, false},
        {"sentence_liked", KTLikeControlStyleSocialSentence, true},
        {"box", KTLikeControlStyleLikeCountBox, false},
        {"box_liked", KTLikeControlStyleLikeCountBox, true},
    };
    const platform::Size cell{240, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object ID is the same in each case while the served like differs, so the controllers
        // of the case before must go or their state would be shown again.
        KTLikeActionController::reset();
        addObject("kite", {.verifiedID = "9001",
                           .count = 10,
                           .sentenceWithLike = "You and 10 others",
                           .sentenceWithoutLike = "10 like this",
                           .likes = c.liked ? std::vector<social_test::ServedLike>{{"like-5", "4242"}}
                                            : std::vector<social_test::ServedLike>{}});
        logIn(false);
        // One picture per case: positions down, alignments across.
        auto root = makeView({{0, 0}, {3 * (cell.width + 8) + 8, 3 * (cell.height + 8) + 8}});
        root->setBackgroundColor(platform::Color{0.93, 0.93, 0.95, 1});
        std::vector<platform::Ref<KTLikeControl>> controls;
        // Cells of 240 x 64 with gaps of 8: the last column starts at 8 + 2 * 248 = 504 and ends
        // at 744, and the last row ends at 8 + 2 * 72 + 64 = 216. With a margin of 8 the root is
        // 752 x 224.
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column) {
                auto like = control("kite", c.style, kPositions[row], kAlignments[column], cell);
                like->setFrame({{8 + column * (cell.width + 8), 8 + row * (cell.height + 8)}, cell});
                like->setBackgroundColor(platform::Color{1, 1, 1, 1});
                root->addSubview(like.get());
                controls.push_back(like);
            }
        // One wait serves all nine controls, since they show the same object. Layout is then
        // forced on each before the drawing, because the loaded sentence or count changes what has
        // to be placed.
        ASSERT_TRUE(loaded("kite"));
        for (auto& like : controls) {
            EXPECT_EQ(like->likeButton()->isSelected(), c.liked);
            like->layoutIfNeeded();
        }
        platform::Compositor compositor({.scale = 1});
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), std::string("like_control_") + c.name));
    }
}

TEST_F(KTLikeControlTest, TheSentenceStyleSitsEightPointsFromTheButton) {
    logIn(false);
    // No sentence: the control is the button.
    auto quiet = control("quiet", KTLikeControlStyleSocialSentence);
    ASSERT_TRUE(loaded("quiet"));
    EXPECT_FALSE(quiet->_auxiliaryView());
    EXPECT_EQ(quiet->sizeThatFits({240, 60}), quiet->likeButton()->sizeThatFits({240, 60}));

    auto beside = control("kite", KTLikeControlStyleSocialSentence);
    ASSERT_TRUE(loaded("kite"));
    beside->layoutIfNeeded();
    const platform::Rect button = beside->likeButtonContainer()->frame();
    const platform::Rect sentence = beside->socialSentenceView()->frame();
    EXPECT_FALSE(beside->socialSentenceView()->isHidden());
    EXPECT_TRUE(beside->likeBoxView()->isHidden());
    EXPECT_EQ(sentence.minX(), button.maxX() + 8);
    EXPECT_GE(sentence.height(), button.height());

    auto above = control("kite", KTLikeControlStyleSocialSentence, KTLikeControlAuxiliaryPositionAbove,
                         KTLikeControlHorizontalAlignmentCenter);
    // No wait is needed here: "kite" has already been loaded for the control above, which is still
    // alive.
    above->layoutIfNeeded();
    const platform::Rect b = above->likeButtonContainer()->frame();
    const platform::Rect s = above->socialSentenceView()->frame();
    EXPECT_EQ(s.minY(), 0);
    EXPECT_EQ(b.minY(), s.maxY() + 8);
    // Centred positions are rounded down to whole points. A button 101 wide would start at
    // floor(69.5) = 69.
    EXPECT_EQ(b.minX(), std::floor((240 - b.width()) / 2));
    EXPECT_EQ(s.minX(), std::floor((240 - s.width()) / 2));
}

TEST_F(KTLikeControlTest, TheBoxShowsOnlyWithACountAndPointsAtTheButton) {
    logIn(false);
    auto none = control("quiet", KTLikeControlStyleLikeCountBox);
    ASSERT_TRUE(loaded("quiet"));
    none->layoutIfNeeded();
    EXPECT_TRUE(none->likeBoxView()->isHidden());

    struct Case {
        std::uint64_t position, alignment, caret;
    };
    // The caret is on the side of the box that faces the button. Beside the button the box stands
    // on its right for left and centre alignment, so the caret is on the left; right alignment
    // turns the two round. Above and below, the alignment has no say.
    for (const Case& c : std::vector<Case>{
             {KTLikeControlAuxiliaryPositionBeside, KTLikeControlHorizontalAlignmentLeft, KTLikeBoxCaretPositionLeft},
             {KTLikeControlAuxiliaryPositionBeside, KTLikeControlHorizontalAlignmentCenter, KTLikeBoxCaretPositionLeft},
             {KTLikeControlAuxiliaryPositionBeside, KTLikeControlHorizontalAlignmentRight, KTLikeBoxCaretPositionRight},
             {KTLikeControlAuxiliaryPositionAbove, KTLikeControlHorizontalAlignmentRight, KTLikeBoxCaretPositionBottom},
             {KTLikeControlAuxiliaryPositionBelow, KTLikeControlHorizontalAlignmentLeft, KTLikeBoxCaretPositionTop}}) {
        SCOPED_TRACE(std::to_string(c.position) + "/" + std::to_string(c.alignment));
        auto like = control("kite", KTLikeControlStyleLikeCountBox, c.position, c.alignment);
        ASSERT_TRUE(loaded("kite"));
        like->layoutIfNeeded();
        EXPECT_FALSE(like->likeBoxView()->isHidden());
        EXPECT_EQ(like->likeBoxView()->caretPosition(), c.caret);
        EXPECT_EQ(like->likeBoxView()->likeCount(), 10u);
        if (c.position == KTLikeControlAuxiliaryPositionBeside &&
            c.alignment == KTLikeControlHorizontalAlignmentRight) {
            // Left of the button, with no gap: the caret's band is the gap.
            EXPECT_EQ(like->likeBoxView()->frame().maxX(), like->likeButtonContainer()->frame().minX());
            // With right alignment it is the button that touches the control's edge, at the full
            // width of 240, and the box is placed inwards from it.
            EXPECT_EQ(like->likeButtonContainer()->frame().maxX(), 240);
        }
    }
}

TEST_F(KTLikeControlTest, ItFollowsItsOwnObjectAndTellsItsTargets) {
    logIn(true);
    auto like = control("kite", KTLikeControlStyleLikeCountBox);
    auto other = control("quiet", KTLikeControlStyleLikeCountBox);
    int changed = 0, otherChanged = 0, tapped = 0;
    bool likedWhenTapped = false;
    like->addAction(platform::ControlEvent::ValueChanged, [&](platform::Control*) { ++changed; });
    other->addAction(platform::ControlEvent::ValueChanged, [&](platform::Control*) { ++otherChanged; });
    // The closure captures the control's Ref by reference, so the control does not come to hold
    // itself through its own action. It reads the controller during the tap, to show that the
    // toggle comes before the targets are told.
    like->addAction(platform::ControlEvent::TouchUpInside, [&](platform::Control*) {
        ++tapped;
        likedWhenTapped = like->likeActionController()->objectIsLiked();
    });
    ASSERT_TRUE(loaded("kite"));
    ASSERT_TRUE(loaded("quiet"));
    // Loading counts as one change for each control. Both loads have finished here, so a control
    // that listened to the other's object would stand at 2.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(otherChanged, 1);

    // The tap is sent to the inner button, yet the action was added to the control, which has to
    // pass it on. The run loop does not turn before the checks below, so the step from 10 to 11 is
    // made without waiting for the service.
    like->likeButton()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    EXPECT_EQ(tapped, 1);
    EXPECT_TRUE(likedWhenTapped);                  // the toggle had started
    EXPECT_TRUE(like->likeButton()->isPopping());  // towards "Liked"
    EXPECT_EQ(like->likeBoxView()->likeCount(), 11u);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(otherChanged, 1);
}

// Two quick taps like and withdraw the like, and leave no content access
// open: once the control is gone, the cache may let the controller go.
TEST_F(KTLikeControlTest, TwoQuickTapsLikeAndTakeBackAndLeaveNoAccessOpen) {
    logIn(true);
    auto like = control("kite", KTLikeControlStyleLikeCountBox);
    ASSERT_TRUE(loaded("kite"));
    // Holding a Ref keeps the controller alive past the control, but it is no content access: the
    // count stays at the control's own 1.
    platform::Ref<KTLikeActionController> controller(like->likeActionController());
    EXPECT_EQ(controller->contentAccessCount(), 1u) << "the control's own";
    like->likeButton()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    // Sent before the run loop can turn, so the first like is still unanswered. The second toggle
    // is queued, and the object stays liked for the moment.
    like->likeButton()->sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
    EXPECT_TRUE(controller->objectIsLiked()) << "liked at once; the second tap waits for the like";
    EXPECT_TRUE(controller->hasQueuedToggle());
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    settle();
    EXPECT_FALSE(controller->objectIsLiked());
    EXPECT_FALSE(like->likeButton()->isSelected());
    EXPECT_EQ(like->likeBoxView()->likeCount(), 10u);
    // The withdrawal names the like that the first tap created, by the id the service gave it.
    // That is why the second toggle has to wait for the first one's answer.
    EXPECT_EQ(service->deletedPaths, std::vector<std::string>{"/v2.0/like-1"});
    EXPECT_EQ(openedCount(), 0u) << "no dialog";
    EXPECT_EQ(controller->contentAccessCount(), 1u);

    // Releasing the control closes its content access. Only with the count at 0 may the controller
    // discard its content, which the next lines check.
    like = nullptr;
    EXPECT_EQ(controller->contentAccessCount(), 0u);
    controller->discardContentIfPossible();
    EXPECT_TRUE(controller->isContentDiscarded());
}

TEST_F(KTLikeControlTest, AZeroFrameSizesToFitAndDisabledLikesHideEverything) {
    logIn(false);
    auto like = makeView<KTLikeControl>({});
    // An empty frame makes the control size itself on creation. With no object set there is
    // nothing beside the button, so the size is the button's own.
    EXPECT_EQ(like->bounds().size, like->likeButton()->sizeThatFits({0, 0}));
    like->setObjectID("kite");
    ASSERT_TRUE(loaded("kite"));

    // The switch belongs to the process, not to this control, so it has to be turned on again
    // before the test ends.
    KTSettings::disableBetaFeature(4);
    like->layoutIfNeeded();
    // The casts give the elements one common type, which a braced list in a range-based for needs.
    for (platform::View* v :
         {static_cast<platform::View*>(like->likeButton()), like->likeButtonContainer(),
          static_cast<platform::View*>(like->likeBoxView()), static_cast<platform::View*>(like->socialSentenceView())})
        EXPECT_TRUE(v->isHidden());
    KTSettings::enableBetaFeature(4);
    // Hiding and showing are decided during layout, so the control must be marked for another pass
    // before it notices the switch. No style was set on it, and the sentence appears: that is the
    // default style.
    like->setNeedsLayout();
    like->layoutIfNeeded();
    EXPECT_FALSE(like->likeButton()->isHidden());
    EXPECT_FALSE(like->socialSentenceView()->isHidden());
}

}  // namespace kt_like_control_test_cpp
