#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"

namespace text_cost_test_cpp {

using namespace platform;

namespace {

constexpr double kHuge = 1e9;
// The lengths compared, in code points.
constexpr std::size_t kShorter = 10'000, kLonger = 100'000;
// Costs are compared in the normal build only: a sanitizer's allocator takes
// large blocks from the system afresh each time (so that a larger size costs
// more a byte for that alone), and its checks slow the layout's own code many
// times over.
constexpr const char* kNormalBuildOnly = "costs are compared in the normal build";

Font* sans() { return Font::fontWithName("DejaVu Sans", 20); }

std::size_t codePoints(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// A kind of text and the box it is laid out in: `unit` repeated between
// `lead` and `tail`.
struct Mix {
    const char* name;
    std::string unit;
    double width;  // of the box
    // A box one line high, or one that holds every line, which are many or
    // one.
    enum Lines { One, Many, All } lines;
    LineBreakMode mode;
    std::string lead = {}, tail = {};

    // The text of at least `length` code points.
    std::string text(std::size_t length) const {
        const std::size_t perUnit = codePoints(unit);
        std::string out = lead;
        out.reserve(unit.size() * (length / perUnit + 1) + tail.size());
        for (std::size_t n = codePoints(lead) + codePoints(tail); n < length; n += perUnit) out += unit;
        return out + tail;
    }
};

// Each way text comes apart into lines: paragraphs (every kind of line end),
// line separators, words wrapped in a narrow box, a line of one paragraph
// longer than any box, characters of both directions, the controls that
// start another paragraph for the bidirectional algorithm, and a line cut
// short by each mode that cuts. Characters without width (which shaping
// hides) come in a long run of them where layout tries places to end a line
// one after another: between characters, in a line that comes out wider on
// its own than in its paragraph (a "T" kerned to the "o" after the run in
// the paragraph, but not once the "o" goes to the next line), and in a line
// cut in the middle.
const std::vector<Mix>& mixes() {
    static const auto& all = *new std::vector<Mix>{
        {"paragraphs", "ab\n", kHuge, Mix::Many, LineBreakMode::WordWrap},
        {"paragraphs ended by CR LF", "ab\r\n", kHuge, Mix::Many, LineBreakMode::WordWrap},
        {"paragraph separators", "ab\u2029", kHuge, Mix::Many, LineBreakMode::WordWrap},
        {"line separators", "ab\u2028", kHuge, Mix::Many, LineBreakMode::WordWrap},
        {"paragraphs of separated lines", "ab\u2028cd\u2028ef\n", kHuge, Mix::Many, LineBreakMode::WordWrap},
        {"words wrapped one a line", "ab ", 30, Mix::Many, LineBreakMode::WordWrap},
        {"words wrapped between characters", "abcd ", 30, Mix::Many, LineBreakMode::CharacterWrap},
        {"words, separators and paragraphs", "ab cd\u2028ef gh ij\nkl ", 45, Mix::Many, LineBreakMode::WordWrap},
        {"one long line", "ab cd ", kHuge, Mix::All, LineBreakMode::WordWrap},
        {"words of both directions", "ab \u05d0\u05d1 ", 30, Mix::Many, LineBreakMode::WordWrap},
        {"bidirectional paragraph ends", "ab\u0085cd\u001c", 30, Mix::Many, LineBreakMode::WordWrap},
        {"a line of characters without width, wider alone", "\u200b", 11, Mix::All, LineBreakMode::CharacterWrap, "T",
         "o"},
        {"a line cut at the tail", "ab cd ", 200, Mix::One, LineBreakMode::TruncateTail},
        {"a line cut at the head", "ab cd ", 200, Mix::One, LineBreakMode::TruncateHead},
        {"a line cut in the middle", "ab cd ", 200, Mix::One, LineBreakMode::TruncateMiddle},
        {"characters without width cut in the middle", "\u200b", 200, Mix::One, LineBreakMode::TruncateMiddle, "a",
         " and the words after them, wider than the box"},
        {"a clipped line", "ab cd ", 200, Mix::One, LineBreakMode::Clip},
        {"Latin and ideographs, a face change in every word", "ab\u4e2d ", 30, Mix::Many, LineBreakMode::WordWrap},
        {"Latin and Greek, a script change in every word", "ab \u03b1\u03b2 ", 30, Mix::Many, LineBreakMode::WordWrap},
    };
    return all;
}

}  // namespace

// Measuring text costs in proportion to its length, however it comes apart
// into lines: 10,000 code points against 100,000 of each mix. (A search for
// the next line separator that ran on to the end of the text for each
// paragraph made 100,000 code points of paragraphs cost five times their
// share; 300,000 cost twenty times.)
TEST(TextCostTest, MeasuringIsLinearInTheLengthOfEveryMix) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    Font* font = sans();
    ASSERT_NE(font, nullptr);
    const std::vector<std::size_t> sizes = {kShorter, kLonger};
    for (const Mix& mix : mixes()) {
        SCOPED_TRACE(mix.name);
        std::map<std::size_t, std::string> texts;
        for (std::size_t n : sizes) texts[n] = mix.text(n);
        const Size box{mix.width, mix.lines == Mix::One ? font->lineHeight() : kHuge};
        // Laid out as the mix says: many lines, or one (three for the
        // kerned one: the "T", the run, the "o").
        const Size small = sizeWithFont(texts.at(sizes[0]), font, box, mix.mode);
        if (mix.lines == Mix::Many)
            EXPECT_GT(small.height, 1000 * font->lineHeight());
        else
            EXPECT_LT(small.height, 4 * font->lineHeight());
        knot_test::expectLinear(sizes, [&](std::size_t n) { sizeWithFont(texts.at(n), font, box, mix.mode); });
    }
}

// Drawing costs in proportion to the length of the text too, in a box that
// holds all of it, where most lines fall outside the buffer: the same lines
// as measuring, then only those the buffer shows are rendered.
TEST(TextCostTest, DrawingIsLinearInTheLengthOfTheText) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    Font* font = sans();
    ASSERT_NE(font, nullptr);
    const std::vector<std::size_t> sizes = {kShorter, kLonger};
    std::vector<std::uint8_t> pixels(64 * 64);
    Bitmap bitmap{pixels.data(), 64, 64, 64, Bitmap::Gray8};
    for (const char* name : {"paragraphs", "line separators", "words, separators and paragraphs",
                             "words of both directions", "a line cut in the middle"}) {
        SCOPED_TRACE(name);
        const Mix& mix =
            *std::find_if(mixes().begin(), mixes().end(), [&](const Mix& m) { return m.name == std::string(name); });
        std::map<std::size_t, std::string> texts;
        for (std::size_t n : sizes) texts[n] = mix.text(n);
        const Rect rect{{0, 0}, {mix.width, mix.lines == Mix::One ? font->lineHeight() : kHuge}};
        knot_test::expectLinear(sizes, [&](std::size_t n) {
            drawInRect(bitmap, texts.at(n), rect, font, mix.mode, TextAlignment::Left, {});
        });
        // What the buffer shows is drawn.
        EXPECT_GT(*std::max_element(pixels.begin(), pixels.end()), 128);
    }
}

}  // namespace text_cost_test_cpp
