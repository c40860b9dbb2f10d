// What a TrueType label's text costs: rendering its texture takes time in
// proportion to the text's length (4,000 code points against 16,000) in
// every script, every line-break mode, in a box of one line and of several,
// placed at the box's top (drawn) or in its middle (measured, then drawn),
// plain and with a stroke and a shadow. The sanitizers' builds render each
// mode once, in one of the boxes and placings by turns.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "knot2d/KNLabelTTF.h"
#include "support/CostComparison.h"
#include "support/LongTexts.h"
#include "support/TestSupport.h"
#include "support/knot2d/LabelFixtures.h"

namespace kn_label_ttf_cost_test_cpp {

using knot_test::Script;
using platform::Size;

namespace {

constexpr std::size_t kShorter = 4'000, kLonger = 16'000;

// Costs are compared in the normal build. The sanitizers' builds, many
// times slower and with ratios that swing with the machine's load, render
// the shorter text once, for what they check of memory.
void expectLinearInTheNormalBuild(const std::function<void(std::size_t)>& run) {
    if (knot_test::kUnderSanitizer) return run(kShorter);
    knot_test::expectLinear({kShorter, kLonger}, run);
}

std::vector<KNLineBreakMode> modes() {
    return {kKNLineBreakModeWordWrap,       kKNLineBreakModeCharacterWrap,    kKNLineBreakModeClip,
            kKNLineBreakModeHeadTruncation, kKNLineBreakModeMiddleTruncation, kKNLineBreakModeTailTruncation};
}

struct Box {
    const char* name;
    Size size;  // points
};
const Box kBoxes[] = {{"one line", {480, 40}}, {"several lines", {480, 300}}};

class KNLabelTTFCostTest : public label_test::LabelTest, public ::testing::WithParamInterface<Script> {};

TEST_P(KNLabelTTFCostTest, TheTextureIsRenderedInLinearTime) {
    std::map<std::size_t, std::string> texts;
    for (std::size_t n : {kShorter, kLonger}) texts[n] = GetParam().text(n);
    for (std::size_t b = 0; b < std::size(kBoxes); ++b) {
        const Box& box = kBoxes[b];
        const std::vector<KNLineBreakMode> all = modes();
        for (std::size_t m = 0; m < all.size(); ++m) {
            const KNLineBreakMode mode = all[m];
            for (KNVerticalTextAlignment v : {kKNVerticalTextAlignmentTop, kKNVerticalTextAlignmentCenter}) {
                const bool top = v == kKNVerticalTextAlignmentTop;
                if (knot_test::kUnderSanitizer && (b != m % 2 || top != (m / 2 % 2 == 0))) continue;
                SCOPED_TRACE(std::string(box.name) + ", mode " + std::to_string(mode) +
                             (v == kKNVerticalTextAlignmentTop ? ", at the top" : ", in the middle"));
                expectLinearInTheNormalBuild([&](std::size_t n) {
                    KNLabelTTF* label = KNLabelTTF::labelWithString(texts.at(n), "DejaVu Sans", 24, box.size,
                                                                    kKNTextAlignmentCenter, v, mode);
                    ASSERT_NE(label, nullptr);
                    EXPECT_NE(label->texture(), nullptr);
                });
            }
        }
    }
    // Styled: the font definition's path, with its own measuring.
    SCOPED_TRACE("with a stroke and a shadow");
    expectLinearInTheNormalBuild([&](std::size_t n) {
        KNLabelTTF* label =
            KNLabelTTF::labelWithString(texts.at(n), "DejaVu Sans", 24, kBoxes[1].size, kKNTextAlignmentCenter,
                                        kKNVerticalTextAlignmentCenter, kKNLineBreakModeTailTruncation);
        ASSERT_NE(label, nullptr);
        label->enableStrokeWithColor({120, 20, 20}, 1, KNUpdateImage::No);
        label->enableShadowWithOffset({2, -2}, 0.8f, 1, KNUpdateImage::Yes);
        EXPECT_NE(label->texture(), nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(Scripts, KNLabelTTFCostTest, ::testing::ValuesIn(knot_test::longTextScripts()),
                         [](const ::testing::TestParamInfo<Script>& info) { return info.param.identifier(); });

}  // namespace

}  // namespace kn_label_ttf_cost_test_cpp
