// The like button: its proportions, its size for either title, and the pop
// of its icon when the selection changes, drawn at a few moments.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/ViewAnimation.h"
#include "social/ui/KTLikeButton.h"
#include "support/platform/UITestSupport.h"

namespace kt_like_button_test_cpp {

namespace {

using ui_test::makeView;

// Sizes the button for a nearly unbounded space, so neither side limits it. The origin (8, 6)
// matches the margins that picture() adds on the right and below. Layout is forced here because
// the tests read the icon's frame straight away.
platform::Ref<KTLikeButton> fittedButton() {
    auto b = makeView<KTLikeButton>({});
    b->setFrame({{8, 6}, b->sizeThatFits({1e9, 1e9})});
    b->layoutIfNeeded();
    return b;
}

// Lends the button to a temporary root just long enough to draw it. Taking it out again before the
// root goes lets a test draw the same button several times, in the middle of an animation too.
platform::Picture picture(platform::View* button) {
    auto root = makeView({{0, 0}, {button->frame().maxX() + 8, button->frame().maxY() + 6}});
    root->setBackgroundColor(platform::Color{0.93, 0.93, 0.95, 1});
    root->addSubview(button);
    platform::Compositor compositor({.scale = 2});
    platform::Picture p = compositor.compose(root.get());
    button->removeFromSuperview();
    return p;
}

// Moves the display's clock on from wherever it stands, so a test decides by itself which moment
// of an animation it sees.
void step(double seconds) {
    platform::Display& display = platform::Display::main();
    display.stepTo(display.now() + seconds);
}

}  // namespace

// The two functions are not inverses. Content 14 high gets 6 on each side, which makes 26; a
// height of 26 is laid out with 7 above and 7 below, 14/26 or seven thirteenths, leaving 12 for
// the icon. The right inset is then 0.
TEST(KTLikeButtonTest, InsetsKeepTheProportionsOfSevenThirteenths) {
    const platform::EdgeInsets sizing = KTLikeButton::contentEdgeInsetsForContentHeight(14);
    EXPECT_EQ(sizing, (platform::EdgeInsets{6, 6, 6, 6}));
    const platform::EdgeInsets laidOut = KTLikeButton::contentEdgeInsetsForHeight(26);
    EXPECT_EQ(laidOut, (platform::EdgeInsets{7, 7, 7, 0}));
}

TEST(KTLikeButtonTest, TheSizeFitsBothTitlesAndTheIconIsASquareOfTheContentHeight) {
    platform::AutoreleasePool pool;
    auto b = makeView<KTLikeButton>({});
    EXPECT_EQ(b->title(platform::ControlState::Normal), "Like");
    EXPECT_EQ(b->title(platform::ControlState::Selected), "Liked");
    // Taken while the title is "Like", then compared after selecting: a toggle must not change the
    // size the button asks for.
    const platform::Size unselected = b->sizeThatFits({300, 100});
    b->setSelected(true);
    EXPECT_EQ(b->sizeThatFits({300, 100}), unselected);
    // The longer title decides; its own size is that of "Liked".
    EXPECT_EQ(b->intrinsicContentSize(), unselected);
    b->setSelected(false);
    EXPECT_LT(b->intrinsicContentSize().width, unselected.width);

    b->setFrame({{0, 0}, unselected});
    b->layoutIfNeeded();
    const platform::EdgeInsets insets = KTLikeButton::contentEdgeInsetsForHeight(unselected.height);
    const platform::Rect icon = b->iconImageView()->frame();
    EXPECT_EQ(icon.origin, (platform::Point{insets.left, insets.top}));
    EXPECT_EQ(icon.width(), unselected.height - insets.top - insets.bottom);
    EXPECT_EQ(icon.width(), icon.height());
    // The title starts one inset after the icon.
    const platform::Rect title = b->titleRectForContentRect(insets.inset(b->bounds()));
    EXPECT_EQ(title.minX(), icon.maxX() + insets.left);
}

TEST(KTLikeButtonTest, TheSameSelectionChangesNothing) {
    platform::AutoreleasePool pool;
    auto b = fittedButton();
    // Compared with the count beforehand rather than with zero, so animations left by other tests
    // do not matter.
    const std::size_t running = platform::ViewAnimation::runningCount();
    b->setSelected(false, true);
    EXPECT_EQ(platform::ViewAnimation::runningCount(), running);
    EXPECT_FALSE(b->isPopping());
}

TEST(KTLikeButtonTest, NormalAndSelected) {
    platform::AutoreleasePool pool;
    auto b = fittedButton();
    EXPECT_TRUE(knot_test::matchesGolden(picture(b.get()), "like_button_normal"));
    b->setSelected(true);
    EXPECT_TRUE(knot_test::matchesGolden(picture(b.get()), "like_button_selected"));
}

TEST(KTLikeButtonTest, ThePopShrinksTheIconSwapsItAndSpringsBack) {
    platform::AutoreleasePool pool;
    auto b = fittedButton();
    const platform::Rect rest = b->iconImageView()->frame();
    b->setSelected(true, true);
    EXPECT_TRUE(b->isPopping());
    EXPECT_FALSE(b->isSelected());  // the title changes when the icon is smallest

    // Moments away from whole pixels, so that a last bit of rounding of the
    // clock cannot move an edge.
    step(0.07);
    EXPECT_LT(b->iconImageView()->frame().width(), rest.width());
    // A layout pass meanwhile leaves the icon to the animation.
    const platform::Rect during = b->iconImageView()->frame();
    b->setNeedsLayout();
    b->layoutIfNeeded();
    EXPECT_EQ(b->iconImageView()->frame(), during);
    EXPECT_TRUE(knot_test::matchesGolden(picture(b.get()), "like_button_pop_shrinking"));

    // The clock now stands at 0.07 + 0.13 + 0.01 = 0.21 s after the start. The selection has
    // flipped by then, and the icon has been swapped with it.
    step(0.13);
    step(0.01);
    EXPECT_TRUE(b->isSelected());
    EXPECT_TRUE(knot_test::matchesGolden(picture(b.get()), "like_button_pop_swapped"));

    step(0.13);
    EXPECT_TRUE(knot_test::matchesGolden(picture(b.get()), "like_button_pop_springing"));

    // Ten steps at most, one more second: a pop that never ended would fail the check below
    // instead of hanging the test. The last picture is the golden of the unanimated change, so
    // both ways must end in the same look.
    for (int i = 0; i < 10 && b->isPopping(); ++i) step(0.1);
    EXPECT_FALSE(b->isPopping());
    b->layoutIfNeeded();
    EXPECT_EQ(b->iconImageView()->frame(), rest);
    EXPECT_TRUE(knot_test::matchesGolden(picture(b.get()), "like_button_selected"));
}

}  // namespace kt_like_button_test_cpp
