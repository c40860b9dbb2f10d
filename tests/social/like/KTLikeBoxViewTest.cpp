// The like-count box and the social sentence: their insets, sizes and
// updates, and the box's outline with its caret on each side, drawn.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/ViewAnimation.h"
#include "social/ui/KTLikeBoxView.h"
#include "support/platform/UITestSupport.h"

namespace kt_like_box_view_test_cpp {

namespace {

using ui_test::makeView;

// The scale is set on the border view as well as on the box, because the insets checked below are
// read from the border view itself.
platform::Ref<KTLikeBoxView> box(std::uint64_t caret, std::uint64_t count, double scale = 1) {
    auto b = makeView<KTLikeBoxView>({});
    b->setContentScaleFactor(scale);
    b->borderView()->setContentScaleFactor(scale);
    b->setCaretPosition(caret);
    b->setLikeCount(count);
    return b;
}

// The order top, left, bottom, right matters: the tables below fill this by position, so {4.5,
// 10.5, 4.5, 4.5} means 10.5 on the left.
struct EdgeCase {
    double top, left, bottom, right;
};

void expectInsets(const platform::EdgeInsets& got, const EdgeCase& want) {
    EXPECT_DOUBLE_EQ(got.top, want.top);
    EXPECT_DOUBLE_EQ(got.left, want.left);
    EXPECT_DOUBLE_EQ(got.bottom, want.bottom);
    EXPECT_DOUBLE_EQ(got.right, want.right);
}

}  // namespace

// The expected insets fit 4 points plus half the border width, rounded up to a whole device pixel,
// with 6 more on the caret's side. A border of 1 gives 4.5 at scale 2 but 5 at scale 1, where half
// a point is no whole pixel; a border of 3 at scale 1 gives 4 + 2 = 6, and 12 beside the caret.
TEST(KTLikeBoxViewTest, TheCaretSideKeepsItsBandAndTheBorderWholeDevicePixels) {
    platform::AutoreleasePool pool;
    struct Case {
        std::uint64_t caret;
        double scale, borderWidth;
        EdgeCase content;
    };
    const std::vector<Case> cases{
        {KTLikeBoxCaretPositionLeft, 2, 1, {4.5, 10.5, 4.5, 4.5}},
        {KTLikeBoxCaretPositionTop, 2, 1, {10.5, 4.5, 4.5, 4.5}},
        {KTLikeBoxCaretPositionBottom, 1, 1, {5, 5, 11, 5}},
        {KTLikeBoxCaretPositionRight, 1, 3, {6, 6, 6, 12}},
        {7, 1, 1, {5, 5, 5, 5}},  // no caret
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caret);
        auto b = box(c.caret, 1, c.scale);
        // The width changes after the box is set up, so the insets must follow the border's
        // present width.
        b->borderView()->setBorderWidth(c.borderWidth);
        expectInsets(b->borderView()->contentInsets(), c.content);
    }
}

TEST(KTLikeBoxViewTest, TheCountShowsItsPlainDigitsAndTheBoxSizesAroundThem) {
    platform::AutoreleasePool pool;
    auto b = box(KTLikeBoxCaretPositionLeft, 0);
    EXPECT_EQ(b->likeCountLabel()->text(), "");  // never changed from 0
    b->setLikeCount(1234);
    EXPECT_EQ(b->likeCountLabel()->text(), "1234");
    // The huge width limit keeps the digits from wrapping, so this is their size on one line.
    const platform::Size digits = b->likeCountLabel()->textSize(1e9);
    const platform::Size size = b->sizeThatFits({200, 100});
    // With the caret on the left at scale 1, the insets are 11 on the left and 5 on the right; the
    // height adds 5 above and 5 below.
    EXPECT_DOUBLE_EQ(size.width, digits.width + 11 + 5);
    EXPECT_DOUBLE_EQ(size.height, digits.height + 10);
    EXPECT_EQ(b->intrinsicContentSize(), size);

    // Laid out, the label keeps away from the caret's side, and moves when it changes.
    b->setFrame({{0, 0}, size});
    // Layout is forced from the outer view inwards, since the label's frame is read at once,
    // without a turn of the run loop.
    b->layoutIfNeeded();
    b->borderView()->layoutIfNeeded();
    EXPECT_DOUBLE_EQ(b->likeCountLabel()->frame().minX(), 11);
    // The wide band only changes sides, so the width is still digits + 16 and the frame set above
    // still fits.
    b->setCaretPosition(KTLikeBoxCaretPositionRight);
    b->layoutIfNeeded();
    b->borderView()->layoutIfNeeded();
    EXPECT_DOUBLE_EQ(b->likeCountLabel()->frame().minX(), 5);
    EXPECT_EQ(b->borderView()->caretPosition(), KTLikeBoxCaretPositionRight);
}

TEST(KTLikeBoxViewTest, TheOutlineWithItsCaretOnEachSide) {
    platform::AutoreleasePool pool;
    struct Case {
        const char* name;
        std::uint64_t caret;
    };
    for (const Case& c : std::vector<Case>{{"top", KTLikeBoxCaretPositionTop},
                                           {"left", KTLikeBoxCaretPositionLeft},
                                           {"bottom", KTLikeBoxCaretPositionBottom},
                                           {"right", KTLikeBoxCaretPositionRight}}) {
        SCOPED_TRACE(c.name);
        // The scale goes to the views and the compositor alike and ends the image's name, as in
        // "like_box_top_x2"; the cast to int keeps decimals out of that name.
        for (double scale : {1.0, 2.0}) {
            auto root = makeView({{0, 0}, {60, 40}});
            root->setBackgroundColor(platform::Color{0.93, 0.93, 0.95, 1});
            auto b = box(c.caret, 42, scale);
            b->setFrame({{10, 8}, b->sizeThatFits({60, 40})});
            root->addSubview(b.get());
            root->layoutIfNeeded();
            b->layoutIfNeeded();
            b->borderView()->layoutIfNeeded();
            platform::Compositor compositor({.scale = scale});
            EXPECT_TRUE(knot_test::matchesGolden(
                compositor.compose(root.get()), std::string("like_box_") + c.name + "_x" + std::to_string(int(scale))));
        }
    }
}

TEST(KTSocialSentenceViewTest, SameTextChangesNothingAndAnAnimatedChangeShrinksAndGrows) {
    platform::AutoreleasePool pool;
    auto s = makeView<KTSocialSentenceView>({{0, 0}, {200, 30}});
    s->setText("10 people like this.");
    EXPECT_EQ(s->textLabel()->text(), "10 people like this.");
    // The count is not tied to this view, so it is compared with its earlier value and not with
    // zero.
    const std::size_t running = platform::ViewAnimation::runningCount();
    s->setText("10 people like this.", true);
    EXPECT_EQ(platform::ViewAnimation::runningCount(), running);

    // The anchor point is what a scaling transform holds still, so right-aligned text keeps its
    // right edge in place while it shrinks and grows.
    s->setTextAlignment(platform::TextAlignment::Right);
    EXPECT_EQ(s->textLabel()->anchorPoint(), (platform::Point{1.0, 0.5}));
    s->setTextAlignment(platform::TextAlignment::Left);
    EXPECT_EQ(s->textLabel()->anchorPoint(), (platform::Point{0.0, 0.5}));

    // The view's own text is the new one at once, while its label lags behind until the shrinking
    // is over.
    s->setText("You and 10 others like this.", true);
    EXPECT_EQ(s->text(), "You and 10 others like this.");
    // The old words stay while they shrink...
    EXPECT_EQ(s->textLabel()->text(), "10 people like this.");
    platform::Display& display = platform::Display::main();
    // Time is moved by hand, so the checks fall at known moments: 0.1 s is within the shrinking,
    // 0.26 s is past the change of words, and by 0.56 s the label is back at full size.
    display.stepTo(display.now() + 0.1);
    EXPECT_LT(s->textLabel()->transform().a, 1.0);
    EXPECT_GT(s->textLabel()->transform().a, 0.1);
    // ...and the new ones grow back from a tenth.
    display.stepTo(display.now() + 0.15);
    display.stepTo(display.now() + 0.01);
    EXPECT_EQ(s->textLabel()->text(), "You and 10 others like this.");
    display.stepTo(display.now() + 0.3);
    EXPECT_DOUBLE_EQ(s->textLabel()->transform().a, 1.0);
}

TEST(KTSocialSentenceViewTest, ItsSizeIsTheTextOnOneLine) {
    platform::AutoreleasePool pool;
    auto s = makeView<KTSocialSentenceView>({});
    // Without text the size is zero, whatever room is offered.
    EXPECT_EQ(s->sizeThatFits({100, 100}), (platform::Size{0, 0}));
    s->setText("You like this.");
    // The room offered is narrower than the sentence, and the width still exceeds it: measuring
    // does not wrap the text, although the label itself may use two lines.
    const platform::Size one = s->sizeThatFits({10, 10});
    EXPECT_GT(one.width, 10);
    EXPECT_EQ(one.width, std::ceil(one.width));
    EXPECT_EQ(s->textLabel()->numberOfLines(), 2);
}

}  // namespace kt_like_box_view_test_cpp
