/*
 * Checks how labels measure and draw their text, plain or as attributed runs, and how shadows are
 * drawn for labels and button titles. Looks are checked as named panels, while sizes are compared
 * with the font's line height and with what sizeWithFont gives for the same text, so the label and
 * the text code must agree. The last test compares the ink of a label's own rendering with the
 * same text drawn straight into a bitmap.
 */
#include "platform/widgets/Label.h"

#include <gtest/gtest.h>

#include "WidgetTestSupport.h"
#include "platform/widgets/Button.h"

namespace label_test_cpp {

using namespace platform;
using widget_test::makeView;
using widget_test::panelMatches;
using widget_test::ProfileScope;

namespace {

// The white fill makes the label's box visible on a panel. A test that needs the ground to show
// through, or only the text's own pixels, has to clear it with an empty style.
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
        // Zero means no limit on the number of lines.
        para->setNumberOfLines(0);
        para->setLineBreakMode(LineBreakMode::WordWrap);
        root->addSubview(para);
        // The line-break mode is left at its default here, unlike in the paragraph before it.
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
    // The helper sets no font, so the label starts at 17 points. A factor of 0.2 allows sizes down
    // to 3.4 points, low enough for the width of 100 to decide the size and not the minimum.
    Font* small = l->drawnFont();
    ASSERT_NE(small, nullptr);
    EXPECT_LT(small->pointSize(), 17);
    // The huge box keeps the text on one line, so this is its full width at the shrunken size.
    EXPECT_LE(sizeWithFont(l->text(), small, {1e9, 1e9}, LineBreakMode::Clip).width, 100);
    l->setMinimumScaleFactor(0.9);
    // The text would need a smaller font than this to fit, so the size stops exactly at the
    // minimum, 17 * 0.9 = 15.3 points, and the fit is given up.
    EXPECT_DOUBLE_EQ(l->drawnFont()->pointSize(), 17 * 0.9);

    auto para = label({{0, 0}, {80, 400}}, "one two three four five six seven eight nine ten");
    para->setLineBreakMode(LineBreakMode::WordWrap);
    para->setNumberOfLines(2);
    const double line = para->font()->lineHeight();
    // The extra point allows for rounding of the measured height.
    EXPECT_LE(para->textSize(80).height, 2 * line + 1);
    para->setNumberOfLines(0);
    EXPECT_GT(para->textSize(80).height, 2 * line + 1);
    para->sizeToFit();
    // The label is 80 wide, and sizeToFit wraps the text at that width rather than laying it out
    // on one line.
    EXPECT_EQ(para->bounds().size, para->textSize(80));

    auto one = label({{0, 0}, {10, 10}}, "Fits");
    one->sizeToFit();
    // A label of one line is not held to its present width: it grows from 10 to what the text
    // needs.
    EXPECT_GT(one->bounds().width(), 10);
    EXPECT_NEAR(one->bounds().height(), one->font()->lineHeight(), 1);
}

TEST(LabelTest, AttributedRunsShareLinesAndBaselines) {
    Font* bold = Font::fontWithName("DejaVu Sans Bold", 10);
    Font* big = Font::systemFontOfSize(24);
    // The panel's lambda and the runs use both fonts, and a null font in a run stands for the
    // label's own, so a missing one would change what is measured without failing here.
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
        // The newlines in the text end lines by themselves and count towards the limit, so the
        // third line is dropped.
        right->setNumberOfLines(2);
        right->setTextAlignment(TextAlignment::Right);
        right->setAttributedText(
            {{"Right aligned, two lines at most\nthen a second line\nand a third cut off", nullptr}});
        root->addSubview(right);
    }));

    auto l = label({{0, 0}, {200, 40}}, "plain");
    l->setAttributedText(tagged);
    // Setting runs replaces the plain text, and text() gives the runs joined in order, with
    // nothing put between them.
    EXPECT_EQ(l->text(), "Tagline and the message that follows it");
    // A width of 1e9 leaves no reason to wrap, so this is the size on one line.
    const Size oneLine = l->textSize(1e9);
    EXPECT_NEAR(oneLine.height, bold->lineHeight(), 1);
    EXPECT_NEAR(oneLine.width, sizeWithFont(l->text(), bold, {1e9, 1e9}, LineBreakMode::Clip).width, 1);
    l->setNumberOfLines(0);
    EXPECT_NEAR(l->textSize(80).height, sizeWithFont(l->text(), bold, {80, 1e9}, LineBreakMode::WordWrap).height, 1)
        << "wrapped between words as plain text wraps";
    // A tall run makes its line tall.
    l->setAttributedText({{"a ", nullptr}, {"B", big}});
    // The line takes the height of its tallest run, the 24-point one, though the other run uses
    // the label's smaller font.
    EXPECT_NEAR(l->textSize(1e9).height, big->lineHeight(), 1);
    // Plain text and runs replace each other: setting the text drops the runs.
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
        // The coloured ground goes in first so that the labels and buttons are drawn over it and
        // both light and dark shadows show.
        auto ground = makeView({{0, 0}, {320, 150}});
        ground->setBackgroundColor(Color{0.23, 0.35, 0.6, 1});
        root->addSubview(ground);
        auto up = label({{10, 10}, {145, 30}}, "One point up");
        // Without this the helper's white fill would hide the white text.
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
            // The buttons start at 10 and 165, in line with the two labels above.
            b->setFrame({{10.0 + i * 155, 60}, {145, 40}});
            b->setStyle({.cornerRadius = 8});
            b->setFillColor({0.85, 0.87, 0.9, 1}, ControlState::Normal);
            b->setTitle("Silver", ControlState::Normal);
            b->setTitleColor({0.29, 0.32, 0.39, 1}, ControlState::Normal);
            b->setTitleShadowColor({1, 1, 1, 1}, ControlState::Normal);
            b->setTitleShadowOffset({0, 1});
            // The second button is drawn highlighted with a shadow colour of its own for that
            // state. The offset takes no state, so one value serves the whole button.
            if (i == 1) {
                b->setTitleShadowColor({0.9, 0.2, 0.2, 1}, ControlState::Highlighted);
                b->setTitleShadowOffset({2, 2});
                b->setHighlighted(true);
            }
            root->addSubview(b);
        }
    }));
}

// A label only as tall as its font's line, showing names whose marks reach
// beyond that line (Thai tone marks stacked over vowels, vowels below, Latin
// letters with two marks): the text reaches out of the bounds rather than
// lose the marks, all of its ink as the text code draws it, as plain text
// and as attributed runs, whose runs share the baseline. A label whose text
// fits draws within its bounds as before.
TEST(LabelTest, MarksBeyondTheLineAreNotCutAtTheBounds) {
    // The profile has to be in force before the labels render, as it sets how many pixels they
    // draw for each point. It stays so until the test ends.
    ProfileScope scope("iphone-retina");
    // This has to match the profile's scale: the reference text is drawn at 16 * 2 = 32 points in
    // a bitmap of plain pixels, to come out as large as the label's.
    const double scale = 2;
    Font* font = Font::systemFontOfSize(16);
    ASSERT_NE(font, nullptr);
    // The sum of all alpha values, and the first and last rows that have any; -1 stands for no ink
    // at all.
    struct Ink {
        double sum = 0;
        int top = -1, bottom = -1;
    };
    // Reads the last byte of each pixel, at step - 1: offset 0 in a one-byte coverage map, offset
    // 3, the alpha, in RGBA. The stride is the length of a row in bytes, so it is w for the first
    // and four times the width for the second.
    auto inkOf = [](const std::vector<std::uint8_t>& alpha, int w, int h, int stride, int step) {
        Ink ink;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (const int a = alpha[std::size_t(y) * stride + std::size_t(x) * step + (step - 1)]; a > 0) {
                    ink.sum += a;
                    // Rows are visited from the top, so the first hit fixes the top while the
                    // bottom moves on with each later one.
                    if (ink.top < 0) ink.top = y;
                    ink.bottom = y;
                }
        return ink;
    };
    for (const char* name : {"\u0e17\u0e35\u0e48\u0e19\u0e35\u0e48 \u0e19\u0e49\u0e33\u0e43\u0e08",
                             "\u0e0d\u0e39\u0e0e\u0e38 \u0e1b\u0e39\u0e48", "\u1eaa\u1ec4 Nguy\u1ec5n"}) {
        SCOPED_TRACE(name);
        // The whole of the ink, drawn apart in a wide margin.
        const int w = 600, h = 120;
        std::vector<std::uint8_t> coverage(std::size_t(w) * h, 0);
        Bitmap bitmap{coverage.data(), w, h, w, Bitmap::Gray8};
        drawInRect(bitmap, std::string("Name ") + name, {{20, 20}, {w - 40.0, h - 40.0}},
                   Font::systemFontOfSize(16 * scale), LineBreakMode::Clip, TextAlignment::Left, {});
        const Ink whole = inkOf(coverage, w, h, w, 1);
        // The sum is a divisor below, so it must not be zero.
        ASSERT_GT(whole.sum, 0);

        auto plain = label({{0, 0}, {280, 20}}, std::string("Name ") + name);
        // The marks are all in the second run, so the reach beyond the line has to be found over
        // every run and not just the first.
        auto runs = label({{0, 0}, {280, 20}}, "");
        runs->setAttributedText({{"Name ", nullptr}, {name, nullptr}});
        Ink drawn[2];
        int i = 0;
        for (Label* l : {plain.get(), runs.get()}) {
            // A fill has alpha of its own over the whole box and would be counted as ink.
            l->setStyle({});
            l->setFont(font);
            const Picture& picture = l->render();
            ASSERT_FALSE(picture.empty());
            drawn[i++] = inkOf(picture.pixels, picture.width, picture.height, picture.width * 4, 4);
        }
        // Sums are compared, not positions, because the label's picture and the bitmap have
        // different sizes and margins. A cut mark would lower the label's sum; one percent is left
        // for small differences in drawing.
        EXPECT_NEAR(drawn[0].sum / whole.sum, 1, 0.01) << "plain text";
        EXPECT_NEAR(drawn[1].sum / whole.sum, 1, 0.01) << "attributed runs";
        // The same rows in both pictures mean that splitting the text into runs moved nothing up
        // or down.
        EXPECT_EQ(drawn[1].top, drawn[0].top) << "on one baseline";
        EXPECT_EQ(drawn[1].bottom, drawn[0].bottom) << "on one baseline";
    }
    auto fits = label({{0, 0}, {200, 20}}, "Plain words");
    fits->setFont(font);
    const Picture& picture = fits->render();
    // When no ink leaves the bounds the picture is exactly the bounds in pixels, 400 x 40, with no
    // margin added.
    EXPECT_EQ(picture.width, int(200 * scale));
    EXPECT_EQ(picture.height, int(20 * scale));
}

}  // namespace

}  // namespace label_test_cpp
