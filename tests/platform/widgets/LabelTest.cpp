#include "platform/widgets/Label.h"

#include <gtest/gtest.h>

#include "WidgetTestSupport.h"
#include "platform/widgets/Button.h"

namespace label_test_cpp {

using namespace platform;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

Ref<Label> label(const Rect& frame, const std::string& text) {
    auto l = makeView<Label>(frame);
    l->setText(text);
    l->setStyle({.fill = Color{1, 1, 1, 1}});
    return l;
}

TEST(LabelTest, AlignmentLinesTruncationAndShrinking) {
    EXPECT_TRUE(panelMatches("widgets_labels", {320, 260}, [](View* root) {
        root->addSubview(label({{10, 10}, {300, 30}}, "Left, one line"));
        auto centred = label({{10, 50}, {300, 30}}, "Centred");
        centred->setTextAlignment(TextAlignment::Center);
        centred->setTextColor({0.8, 0.1, 0.1, 1});
        root->addSubview(centred);
        auto right = label({{10, 90}, {300, 30}}, "Right aligned and cut at the end because it is far too long");
        right->setTextAlignment(TextAlignment::Right);
        root->addSubview(right);
        auto para = label({{10, 130}, {145, 80}}, "Several lines of words that wrap inside the box.");
        para->setNumberOfLines(0);
        para->setLineBreakMode(LineBreakMode::WordWrap);
        root->addSubview(para);
        auto two = label({{165, 130}, {145, 80}}, "At most two lines of words, the rest is cut off here");
        two->setNumberOfLines(2);
        two->setFont(Font::systemFontOfSize(14));
        root->addSubview(two);
        auto shrunk = label({{10, 220}, {150, 30}}, "Shrinks to fit the width");
        shrunk->setAdjustsFontSizeToFitWidth(true);
        shrunk->setMinimumScaleFactor(0.3);
        root->addSubview(shrunk);
    }));
}

TEST(LabelTest, ShrinkingStopsAtTheMinimumAndLinesAreLimited) {
    auto l = label({{0, 0}, {100, 30}}, "A rather long line of text");
    EXPECT_EQ(l->drawnFont(), l->font());  // not asked to shrink
    l->setAdjustsFontSizeToFitWidth(true);
    l->setMinimumScaleFactor(0.2);
    Font* small = l->drawnFont();
    ASSERT_NE(small, nullptr);
    EXPECT_LT(small->pointSize(), 17);
    EXPECT_LE(sizeWithFont(l->text(), small, {1e9, 1e9}, LineBreakMode::Clip).width, 100);
    l->setMinimumScaleFactor(0.9);
    EXPECT_DOUBLE_EQ(l->drawnFont()->pointSize(), 17 * 0.9);

    auto para = label({{0, 0}, {80, 400}}, "one two three four five six seven eight nine ten");
    para->setLineBreakMode(LineBreakMode::WordWrap);
    para->setNumberOfLines(2);
    const double line = para->font()->lineHeight();
    EXPECT_LE(para->textSize(80).height, 2 * line + 1);
    para->setNumberOfLines(0);
    EXPECT_GT(para->textSize(80).height, 2 * line + 1);
    para->sizeToFit();
    EXPECT_EQ(para->bounds().size, para->textSize(80));

    auto one = label({{0, 0}, {10, 10}}, "Fits");
    one->sizeToFit();
    EXPECT_GT(one->bounds().width(), 10);
    EXPECT_NEAR(one->bounds().height(), one->font()->lineHeight(), 1);
}

TEST(LabelTest, AttributedRunsShareLinesAndBaselines) {
    Font* bold = Font::fontWithName("DejaVu Sans Bold", 10);
    Font* big = Font::systemFontOfSize(24);
    ASSERT_TRUE(bold && big);
    const Color blue{0.43, 0.53, 0.78, 1};
    const AttributedText tagged = {{"Tagline ", bold, blue},
                                   {"and the message that follows it", bold, Color{1, 1, 1, 1}}};
    EXPECT_TRUE(panelMatches("widgets_attributed_labels", {320, 150}, [&](View* root) {
        auto banner = label({{10, 10}, {300, 30}}, "");
        banner->setStyle({.fill = Color{0.2, 0.2, 0.25, 1}});
        banner->setAttributedText(tagged);
        root->addSubview(banner);
        auto mixed = label({{10, 50}, {140, 90}}, "");
        mixed->setNumberOfLines(0);
        mixed->setAttributedText(
            {{"Small then ", nullptr}, {"BIG", big, Color{0.8, 0.1, 0.1, 1}}, {" words wrap on", nullptr}});
        root->addSubview(mixed);
        auto right = label({{160, 50}, {150, 90}}, "");
        right->setNumberOfLines(2);
        right->setTextAlignment(TextAlignment::Right);
        right->setAttributedText(
            {{"Right aligned, two lines at most\nthen a second line\nand a third cut off", nullptr}});
        root->addSubview(right);
    }));

    auto l = label({{0, 0}, {200, 40}}, "plain");
    l->setAttributedText(tagged);
    EXPECT_EQ(l->text(), "Tagline and the message that follows it");
    const Size oneLine = l->textSize(1e9);
    EXPECT_NEAR(oneLine.height, bold->lineHeight(), 1);
    EXPECT_NEAR(oneLine.width, sizeWithFont(l->text(), bold, {1e9, 1e9}, LineBreakMode::Clip).width, 1);
    l->setNumberOfLines(0);
    EXPECT_NEAR(l->textSize(80).height, sizeWithFont(l->text(), bold, {80, 1e9}, LineBreakMode::WordWrap).height, 1)
        << "wrapped between words as plain text wraps";
    // A tall run makes its line tall.
    l->setAttributedText({{"a ", nullptr}, {"B", big}});
    EXPECT_NEAR(l->textSize(1e9).height, big->lineHeight(), 1);
    l->setText("plain again");
    EXPECT_TRUE(l->attributedText().empty());
}

// A shadow is a sharp copy of the text beneath it, moved by the offset; the
// default offset is one point up. A button's title shadow takes its colour
// from the state, the normal state's where the state has none.
TEST(LabelTest, TextShadowsOfLabelsAndButtonTitles) {
    auto plain = makeView<Label>({{0, 0}, {10, 10}});
    EXPECT_FALSE(plain->shadowColor().has_value());
    EXPECT_EQ(plain->shadowOffset(), (Size{0, -1}));
    Ref<Button> probe(Button::buttonWithType(Button::Type::Custom));
    EXPECT_FALSE(probe->titleShadowColor(ControlState::Normal).has_value());
    probe->setTitleShadowColor({1, 0, 0, 1}, ControlState::Normal);
    EXPECT_EQ(probe->titleShadowColor(ControlState::Highlighted), (Color{1, 0, 0, 1}));

    EXPECT_TRUE(panelMatches("widgets_text_shadows", {320, 150}, [](View* root) {
        auto ground = makeView({{0, 0}, {320, 150}});
        ground->setBackgroundColor(Color{0.23, 0.35, 0.6, 1});
        root->addSubview(ground);
        auto up = label({{10, 10}, {145, 30}}, "One point up");
        up->setStyle({});
        up->setTextColor({1, 1, 1, 1});
        up->setShadowColor(Color{0, 0, 0, 1});
        root->addSubview(up);
        auto far = label({{165, 10}, {145, 30}}, "Far down right");
        far->setStyle({});
        far->setTextColor({1, 1, 1, 1});
        far->setShadowColor(Color{0.9, 0.2, 0.2, 1});
        far->setShadowOffset({3, 4});
        root->addSubview(far);
        for (int i = 0; i < 2; ++i) {
            Ref<Button> b(Button::buttonWithType(Button::Type::Custom));
            b->setFrame({{10.0 + i * 155, 60}, {145, 40}});
            b->setStyle({.cornerRadius = 8});
            b->setFillColor({0.85, 0.87, 0.9, 1}, ControlState::Normal);
            b->setTitle("Silver", ControlState::Normal);
            b->setTitleColor({0.29, 0.32, 0.39, 1}, ControlState::Normal);
            b->setTitleShadowColor({1, 1, 1, 1}, ControlState::Normal);
            b->setTitleShadowOffset({0, 1});
            if (i == 1) {
                b->setTitleShadowColor({0.9, 0.2, 0.2, 1}, ControlState::Highlighted);
                b->setTitleShadowOffset({2, 2});
                b->setHighlighted(true);
            }
            root->addSubview(b);
        }
    }));
}

}  // namespace

}  // namespace label_test_cpp
