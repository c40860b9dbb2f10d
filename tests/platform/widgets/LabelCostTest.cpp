// What a label's text costs: measuring and drawing it, plain or as
// attributed runs, take time in proportion to its length (4,000 code points
// against 16,000) in every script, every line-break mode and box height (the
// sanitizers' builds lay each mode out in one of the heights, by turns, and
// attributed text once for each height); and the label lays its text out
// once for all the measuring and drawing it does until the text or a setting
// changes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/widgets/Label.h"
#include "support/CostComparison.h"
#include "support/LongTexts.h"
#include "support/TestSupport.h"

namespace label_cost_test_cpp {

using namespace platform;
using widget_test::makeView;

namespace {

// The lengths compared, in code points.
constexpr std::size_t kShorter = 4'000, kLonger = 16'000;
// The label's width: a tile's name on the parents' pages, in points.
constexpr double kWidth = 280;

using knot_test::Script;

std::string nameOf(const ::testing::TestParamInfo<Script>& info) { return info.param.identifier(); }

const std::vector<Script>& scripts() { return knot_test::longTextScripts(); }

// Costs are compared in the normal build. The sanitizers' builds, many
// times slower and with ratios that swing with the machine's load, lay the
// shorter text out once, for what they check of memory.
void expectLinearInTheNormalBuild(const std::function<void(std::size_t)>& run) {
    if (knot_test::kUnderSanitizer) return run(kShorter);
    knot_test::expectLinear({kShorter, kLonger}, run);
}

std::vector<LineBreakMode> modes() {
    return {LineBreakMode::WordWrap,     LineBreakMode::CharacterWrap,  LineBreakMode::Clip,
            LineBreakMode::TruncateHead, LineBreakMode::TruncateMiddle, LineBreakMode::TruncateTail};
}

// A box one line high, or one that shows several lines.
struct Height {
    const char* name;
    int lines;  // the label's line limit
    double height;
};
const Height kHeights[] = {{"one line", 1, 20}, {"several lines", 0, 200}};

Ref<Label> labelWith(const std::string& text, LineBreakMode mode, const Height& height) {
    auto l = makeView<Label>({{0, 0}, {kWidth, height.height}});
    l->setNumberOfLines(height.lines);
    l->setLineBreakMode(mode);
    l->setText(text);
    return l;
}

// Runs of `units`, one a unit, their colours by turns (so that each is a
// segment of its own), or one run of them all.
enum class Looks { One, ByTurns };
AttributedText runsOf(const std::vector<std::string>& units, Looks looks) {
    AttributedText runs;
    if (looks == Looks::One) {
        std::string all;
        for (const std::string& u : units) all += u;
        runs.push_back({all, nullptr});
        return runs;
    }
    for (std::size_t i = 0; i < units.size(); ++i)
        runs.push_back({units[i], nullptr, i % 2 ? Color{0.8, 0.1, 0.1, 1} : Color{0, 0, 0, 1}});
    return runs;
}

class LabelCostTest : public ::testing::TestWithParam<Script> {};

// A label's plain text, measured and drawn: each in time linear in the
// length, in every mode and box height.
TEST_P(LabelCostTest, PlainTextIsMeasuredAndDrawnInLinearTime) {
    const Script& script = GetParam();
    std::map<std::size_t, std::string> texts;
    for (std::size_t n : {kShorter, kLonger}) texts[n] = script.text(n);
    for (std::size_t h = 0; h < std::size(kHeights); ++h) {
        const Height& height = kHeights[h];
        const std::vector<LineBreakMode> all = modes();
        for (std::size_t m = 0; m < all.size(); ++m) {
            const LineBreakMode mode = all[m];
            if (knot_test::kUnderSanitizer && h != m % 2) continue;
            SCOPED_TRACE(std::string(height.name) + ", mode " + std::to_string(static_cast<int>(mode)));
            expectLinearInTheNormalBuild([&](std::size_t n) {
                Ref<Label> l = labelWith(texts.at(n), mode, height);
                EXPECT_GT(l->textSize(kWidth).height, 0);
            });
            expectLinearInTheNormalBuild([&](std::size_t n) {
                Ref<Label> l = labelWith(texts.at(n), mode, height);
                EXPECT_FALSE(l->render().empty());
            });
        }
    }
}

// Attributed text, one run or a run a word in colours by turns, sized on
// one line (as a tooltip is) and wrapped in the box, and drawn.
TEST_P(LabelCostTest, AttributedTextIsMeasuredAndDrawnInLinearTime) {
    const Script& script = GetParam();
    for (Looks looks : {Looks::ByTurns, Looks::One}) {
        std::map<std::size_t, AttributedText> runs;
        for (std::size_t n : {kShorter, kLonger}) runs[n] = runsOf(script.units(n), looks);
        for (std::size_t h = 0; h < std::size(kHeights); ++h) {
            const Height& height = kHeights[h];
            if (knot_test::kUnderSanitizer && (h == 0) != (looks == Looks::ByTurns)) continue;
            SCOPED_TRACE(std::string(height.name) + (looks == Looks::One ? ", one run" : ", runs by turns"));
            auto label = [&](std::size_t n) {
                Ref<Label> l = labelWith("", LineBreakMode::WordWrap, height);
                l->setAttributedText(runs.at(n));
                return l;
            };
            expectLinearInTheNormalBuild([&](std::size_t n) {
                Ref<Label> l = label(n);
                EXPECT_GT(l->textSize(height.lines == 1 ? 1e9 : kWidth).height, 0);
            });
            expectLinearInTheNormalBuild([&](std::size_t n) {
                Ref<Label> l = label(n);
                EXPECT_FALSE(l->render().empty());
            });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, LabelCostTest, ::testing::ValuesIn(scripts()), nameOf);

// Measuring again, in the same box, and the draw that follows (its height,
// its reach out of the bounds) take what the first measurement laid out: a
// hundred of them cost less than the first. Then any change of the text or
// of a setting that shapes it lays the text out anew.
TEST(LabelLayoutTest, OneLayoutServesMeasuringAndDrawingUntilSomethingChanges) {
    const std::string text = scripts()[0].text(kLonger);
    const AttributedText runs = runsOf(scripts()[0].units(kLonger), Looks::ByTurns);
    struct Case {
        const char* name;
        std::function<void(Label&)> set;
    } cases[] = {
        {"plain text", [&](Label& l) { l.setText(text); }},
        {"attributed text", [&](Label& l) { l.setAttributedText(runs); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Label> label;
        const double first = knot_test::costOf(
            [&] {
                label = labelWith("", LineBreakMode::TruncateTail, kHeights[1]);
                c.set(*label);
                label->textSize(kWidth);
            },
            1);
        const double again = knot_test::costOf(
            [&] {
                for (int i = 0; i < 100; ++i) label->textSize(kWidth);
            },
            1);
        EXPECT_LT(again, first) << "measuring again laid the text out again";
    }
}

// Whatever changes the layout is not answered from the kept one: after each
// change the label measures as a new label with the same settings does.
TEST(LabelLayoutTest, EveryChangeThatShapesTheTextIsMeasuredAnew) {
    Font* big = Font::systemFontOfSize(30);
    ASSERT_NE(big, nullptr);
    const std::string words = "one two three four five six seven eight nine ten eleven twelve";
    struct Change {
        const char* name;
        std::function<void(Label&)> apply;
    } changes[] = {
        {"text", [](Label& l) { l.setText("short"); }},
        {"font", [&](Label& l) { l.setFont(big); }},
        {"line limit", [](Label& l) { l.setNumberOfLines(1); }},
        {"line-break mode", [](Label& l) { l.setLineBreakMode(LineBreakMode::CharacterWrap); }},
        {"shrinking",
         [](Label& l) {
             l.setNumberOfLines(1);
             l.setAdjustsFontSizeToFitWidth(true);
         }},
        {"minimum scale",
         [](Label& l) {
             l.setNumberOfLines(1);
             l.setAdjustsFontSizeToFitWidth(true);
             l.textSize(80);
             l.setMinimumScaleFactor(0.9);
         }},
        {"attributed text",
         [&](Label& l) {
             l.setAttributedText({{words, big}});
         }},
        {"attributed then plain",
         [&](Label& l) {
             l.setAttributedText({{words, big}});
             l.textSize(80);
             l.setText(words);
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        auto setUp = [&](Label& l) {
            l.setNumberOfLines(0);
            l.setLineBreakMode(LineBreakMode::WordWrap);
            l.setText(words);
        };
        auto kept = makeView<Label>({{0, 0}, {80, 400}});
        setUp(*kept);
        kept->textSize(80);
        kept->render();
        c.apply(*kept);
        auto fresh = makeView<Label>({{0, 0}, {80, 400}});
        setUp(*fresh);
        c.apply(*fresh);
        EXPECT_EQ(kept->textSize(80), fresh->textSize(80));
        ASSERT_TRUE(kept->drawnFont() && fresh->drawnFont());
        EXPECT_EQ(kept->drawnFont()->name(), fresh->drawnFont()->name());
        EXPECT_EQ(kept->drawnFont()->pointSize(), fresh->drawnFont()->pointSize());
        EXPECT_EQ(kept->render().pixels, fresh->render().pixels);
    }
}

// Words measured one by one add up to what measuring the whole line gives:
// a long line of words, sized on one line, is as wide as the text code
// measures it, and wraps into as many lines as plain text does.
TEST(LabelLayoutTest, WordsMeasuredOneByOneAddUpToTheWholeLine) {
    for (const std::string& unit : {std::string("Wavy lines "), std::string("ab "), std::string("T.o AV, ")}) {
        SCOPED_TRACE(unit);
        std::string text;
        for (int i = 0; i < 300; ++i) text += unit;
        text.pop_back();  // no space at the end
        auto l = makeView<Label>({{0, 0}, {kWidth, 400}});
        l->setAttributedText({{text, nullptr}});
        Font* font = l->font();
        EXPECT_NEAR(l->textSize(1e9).width, sizeWithFont(text, font, {1e9, 1e9}, LineBreakMode::Clip).width, 1);
        l->setNumberOfLines(0);
        EXPECT_EQ(l->textSize(kWidth).height, sizeWithFont(text, font, {kWidth, 1e9}, LineBreakMode::WordWrap).height);
    }
}

}  // namespace

}  // namespace label_cost_test_cpp
